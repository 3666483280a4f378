// The dancing pair's cost on the page's main thread, on the party card: the main thread's busy
// time per display frame with the flat pair running, and with it stopped (which should be
// nothing). Run: node bench/mascots_bench.mjs [seconds per phase, default 5]
// (needs scripts/setup.sh: Chromium and the page tests' playwright-core).

import { INIT, launch, open, party, serve } from '../tests/web/harness.mjs';

const seconds = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 5;

// Main-thread busy time (ms) and frames drawn by the page over `ms` of real time.
async function measure(page, cdp, ms) {
  const busy = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value * 1000;
  const frames = () => page.evaluate(() => window.__frames);
  const [b0, f0] = [await busy(), await frames()];
  await new Promise((ok) => setTimeout(ok, ms));
  const [b1, f1] = [await busy(), await frames()];
  return { busyMs: b1 - b0, frames: f1 - f0 };
}

const server = await serve();
const browser = await launch();
try {
  const p = await open(browser, server.url, {
    before: () => {
      // every display frame, counted whether or not the pair draws in it
      window.__frames = 0;
      const tick = () => { window.__frames++; requestAnimationFrame(tick); };
      requestAnimationFrame(tick);
    },
  });
  await p.rx(INIT);
  await p.rx(party());
  await p.rx({ m: 'clock', g: 100000, off: 0, q: 0, ready: true });
  // the three-dimensional pair gives way on these machines; the flat one dances
  for (let i = 0; i < 100 && (await p.page.evaluate(() => __broxMascots.mode())) !== 'off'; i++) await p.page.waitForTimeout(100);
  const cdp = await p.page.context().newCDPSession(p.page);
  await cdp.send('Performance.enable');

  await p.page.evaluate(() => __broxMascots.start());
  await measure(p.page, cdp, 1000); // warm up
  const running = await measure(p.page, cdp, seconds * 1000);
  await p.page.evaluate(() => __broxMascots.stop());
  await measure(p.page, cdp, 500);
  const stopped = await measure(p.page, cdp, seconds * 1000);

  const per = (r) => (r.frames > 0 ? r.busyMs / r.frames : NaN);
  console.log('pair on the party card, main-thread busy time per display frame (whole page):');
  console.log('  flat pair running: %s ms over %d frames (%s ms a frame)', running.busyMs.toFixed(1), running.frames, per(running).toFixed(3));
  console.log('  pair stopped:      %s ms over %d frames (%s ms a frame)', stopped.busyMs.toFixed(1), stopped.frames, per(stopped).toFixed(3));
  console.log('  the pair itself:   %s ms a frame', (per(running) - per(stopped)).toFixed(3));
  await p.close();
} finally {
  await browser.close();
  await server.close();
}

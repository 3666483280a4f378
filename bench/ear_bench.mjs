// The page's ear on recorded rounds: the correction it finds for a device whose burst is 20, 40
// and 120 ms late (sub-millisecond placements, the room's noise differing each round), as its
// error's mean and 95th percentile against a goal of one bin (4.99 ms at 44 100 Hz), and the
// time its detection takes for a round recorded over 18 s. The bursts are laid from the sound
// module's own chirp, so this measures the ear's arithmetic, not a room.
// Run: node bench/ear_bench.mjs [rounds per lateness, default 40]
// (needs scripts/setup.sh: Chromium and the page tests' playwright-core).

import { launch, webAnswer } from '../tests/web/harness.mjs';

const HOST = 'https://palimbrosa.invalid';
const rounds = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 40;

const browser = await launch();
try {
  const context = await browser.newContext();
  await context.route(HOST + '/**', (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path === '/ear.html') return route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>ear</title>' });
    return route.fulfill(webAnswer(path));
  });
  const page = await context.newPage();
  await page.goto(HOST + '/ear.html');
  await page.addScriptTag({ url: HOST + '/stage/audio.js' });
  await page.addScriptTag({ url: HOST + '/stage/mic.js' });

  const result = await page.evaluate(({ rounds }) => {
    const rate = 44100;
    const chirp = window.broxAudio.burstSamples(rate);
    let seed = 12345;
    const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    // A round of n slots: this PC on time, every other device late by lateMs (fractional ms).
    function record(n, lateMs, leadMs) {
      const out = new Float32Array(Math.ceil(((n * 1500 + 3400) * rate) / 1000));
      for (let i = 0; i < out.length; i++) out[i] = (rnd() - 0.5) * 0.02;
      for (let k = 0; k < n; k++) {
        const at = ((leadMs + k * 1500 + (k ? lateMs : 0)) * rate) / 1000;
        const i0 = Math.floor(at);
        const f = at - i0;
        const g = 0.3 + 0.7 * rnd();
        for (let i = 0; i < chirp.length; i++) {
          out[i0 + i] += chirp[i] * (1 - f) * g;
          out[i0 + i + 1] += chirp[i] * f * g;
        }
      }
      return out;
    }
    const stats = {};
    for (const late of [20, 40, 120]) {
      const errs = [];
      let missed = 0;
      for (let r = 0; r < rounds; r++) {
        const exact = late + rnd() - 0.5;
        const rec = record(2, exact, 500 + rnd() * 1000);
        const found = window.broxMic.detect(rec, rate, 2, 1500, 1000);
        const c = window.broxMic.corrections(found.rows, ['A', 'B'], 0, {});
        if (typeof c.adj.B !== 'number') missed++;
        else errs.push(Math.abs(c.adj.B - exact));
      }
      errs.sort((a, b) => a - b);
      const mean = errs.reduce((s, x) => s + x, 0) / Math.max(1, errs.length);
      stats[late] = { mean, p95: errs[Math.min(errs.length - 1, Math.floor(errs.length * 0.95))] ?? NaN, missed };
    }
    // 18 s: ten slots of 1500 ms with the tail and pad.
    const long = record(10, 40, 700);
    const times = [];
    for (let i = 0; i < 5; i++) {
      const t = performance.now();
      window.broxMic.detect(long, rate, 10, 1500, 700);
      times.push(performance.now() - t);
    }
    times.sort((a, b) => a - b);
    return { stats, seconds: long.length / rate, median: times[2], worst: times[4], bin: window.broxMic.binMs(rate) };
  }, { rounds });

  console.log('the ear\'s correction against the lateness laid in the recording (%d rounds each, goal within a bin of %s ms):', rounds, result.bin.toFixed(3));
  for (const [late, s] of Object.entries(result.stats))
    console.log('  %s ms late: mean error %s ms, p95 %s ms, not found %d', late.padStart(3), s.mean.toFixed(2), s.p95.toFixed(2), s.missed);
  console.log('detection of a %s s recording: median %s ms, worst of 5 %s ms', result.seconds.toFixed(1), result.median.toFixed(0), result.worst.toFixed(0));
} finally {
  await browser.close();
}

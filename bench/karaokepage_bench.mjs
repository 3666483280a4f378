// What karaoke adds to the page's cost on the processor: the whole browser (every one of its
// processes) as a share of one core while this PC hosts a party with a song on the stage, once without
// karaoke and once with karaoke on, somebody else singing, the voice level ("vlev") coming ten
// times a second, the lyrics showing over the picture, the dock open with its live meter and the
// floating microphone breathing. The goal: karaoke costs at most 3 points of one core more.
//
// The browser, its window, its X server and the page are those of bench/pagecpu_bench.mjs; the
// native side is played by the benchmark. The two phases alternate within each run, each run a
// fresh browser; the figures of all runs are pooled.
//
// It runs itself inside a network namespace of its own (scripts/in-netns.sh):
//   node bench/karaokepage_bench.mjs [seconds per phase, default 20] [runs, default 3]
// (needs scripts/setup.sh: Chromium, Xvfb and the page tests' playwright-core).

import { inOwnNetns } from './netns.mjs';

const seconds = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 20;
const runs = Number(process.argv[3]) > 0 ? Math.round(Number(process.argv[3])) : 3;
const GOAL = 0.03;

inOwnNetns(import.meta.url);

const { INIT, SONG, chromiumPath, party } = await import('../tests/web/harness.mjs');
const { chromium } = await import('../tests/web/node_modules/playwright-core/index.mjs');
const { PROGRAM_FLAGS, mean, openPage, share, sleep, spread, startX } = await import('./pagecpu.mjs');

const ECHO = 'a1b2c3';
const CLOCK = { m: 'clock', g: 100000, off: 0, q: 0, ready: true };
// A song held half a minute in, its line showing: a playing video's own cost on this machine
// (its frame, without the site it would stream from, reloading its player) swings by more than
// the goal from one window to the next, so both phases leave it paused.
const PLAYING = { ...SONG, playing: false, posMs: 30000, anchorMs: 0 };
const LINES = Array.from({ length: 120 }, (_, i) => ({ t: i * 2000, x: 'Line ' + (i + 1) + ' of the song, sung along' }));
const KARAOKE = {
  m: 'karaoke',
  state: { on: true, singer: ECHO, singerName: 'Lady Echo', requests: [{ id: 'c3', name: 'Cleo' }] },
  me: { voiceHere: true, nativeOut: true, listening: true, native: true },
};
const OFF = { m: 'karaoke', state: { on: false }, me: {} };

const phases = ['a song on the stage, no karaoke', 'the same with karaoke and a singer'];
const figures = Object.fromEntries(phases.map((p) => [p, []]));

for (let r = 0; r < runs; r++) {
  const { x, display } = startX();
  try {
    const env = { ...process.env, DISPLAY: await display };
    const browser = await chromium.launch({ executablePath: chromiumPath(), headless: false, args: PROGRAM_FLAGS, env });
    try {
      const p = await openPage(browser);
      await p.page.evaluate(() => localStorage.setItem('brox.fmicHint', '1'));
      await p.rx(INIT);
      await p.rx(party());
      await p.rx(CLOCK);
      await p.rx({ m: 'sync', s: 0, span: null });
      await p.rx({ m: 'state', state: PLAYING });
      await sleep(8000); // the opening and the frame's first load
      const measure = async (phase) => {
        await sleep(3000);
        if (!(await p.seen())) throw new Error('the window is not seen during "' + phase + '"');
        figures[phase].push(await share(seconds * 1000, x.pid));
      };
      for (let k = 0; k < 2; k++) {
        await p.rx(OFF);
        await measure(phases[0]);

        await p.rx(KARAOKE);
        await p.rx({ m: 'lyrics', k: 'y:' + SONG.videoId, lines: LINES, shownDefault: true });
        await p.page.evaluate(() => {
          if (document.getElementById('karaokeDock').hidden) document.getElementById('micFab').click();
        });
        // The voice level of the singer here, ten times a second, breathing like a voice.
        let n = 0;
        const vlev = setInterval(() => {
          n++;
          p.rx({ m: 'vlev', v: Math.round((0.35 + 0.3 * Math.sin(n / 3)) * 1000) / 1000 }).catch(() => {});
        }, 100);
        try {
          await measure(phases[1]);
        } finally {
          clearInterval(vlev);
        }
      }
      await p.page.context().close();
    } finally {
      await browser.close();
    }
  } finally {
    x.kill();
  }
}

console.log('the whole browser with its window seen, as a share of one core, %d runs of twice %d s each:', runs, seconds);
for (const phase of phases) console.log('  %s %s', (phase + ':').padEnd(40), spread(figures[phase]));
const extra = mean(figures[phases[1]]) - mean(figures[phases[0]]);
console.log('  karaoke costs %s points of a core more (goal: at most %s)%s', (extra * 100).toFixed(1), (GOAL * 100).toFixed(0),
  extra > GOAL ? '  over the goal' : '');
process.exitCode = extra > GOAL ? 1 : 0;

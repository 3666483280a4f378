// What the page costs the processor while nothing plays, with its window seen: the whole browser
// (every one of its processes: renderers, the GPU process, the browser itself) as a share of one
// core, on the first screen, hosting a party, as a member of one, and hosting again after a song
// has played and ended; a song playing is measured too, for comparison. The goal for every idle
// figure is at most 10 % of a core. Then the games: their column open at a timed chess table on
// this PC's move (the clocks ticking, the button's rings turning), at most 10 % too, the column
// closed with that move still waiting (the rings alone), at most 10 %, and the column closed with
// the button idle, which may add at most 2 % to hosting after a song.
//
// The browser is Debian's Chromium with the flags the program gives it, in a window on an X
// server of the benchmark's own (Xvfb: no GPU, so everything is drawn in software, as on a PC
// without a usable graphics driver), showing the real page with its stage page and the dancing
// pair's library, served at the made-up address the program serves it from. The native side is
// played by the benchmark: it hands the page the messages the program would. Each run is a fresh
// browser; the figures of all runs are pooled.
//
// It runs itself inside a network namespace of its own (scripts/in-netns.sh), so the page never
// reaches this machine's network:
//   node bench/pagecpu_bench.mjs [seconds per phase, default 20] [runs, default 3]
// (needs scripts/setup.sh: Chromium, Xvfb and the page tests' playwright-core).

import { inOwnNetns } from './netns.mjs';

const seconds = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 20;
const runs = Number(process.argv[3]) > 0 ? Math.round(Number(process.argv[3])) : 3;
const GOAL = 0.1;

inOwnNetns(import.meta.url);

const { INIT, SONG, chromiumPath, party } = await import('../tests/web/harness.mjs');
const { chromium } = await import('../tests/web/node_modules/playwright-core/index.mjs');
const { PROGRAM_FLAGS, mean, openPage, pct, share, sleep, spread, startX } = await import('./pagecpu.mjs');
const { atTable, chessView, pic } = await import('../tests/web/games/games_pictures.mjs');

const CLOCK = { m: 'clock', g: 100000, off: 0, q: 0, ready: true };
const HOSTING = party();
const MEMBER = party({
  role: 2, hostName: 'Lady Echo', hostIp: '192.168.1.31', djId: 'a1b2c3',
  members: HOSTING.members.map((m) => ({ ...m, isHost: m.id === 'a1b2c3', isDj: m.id === 'a1b2c3' })),
});
const ENDED = { ...SONG, playing: false, posMs: 0, seq: SONG.seq + 2 };

const GAMES_OPEN = 'games column, timed chess';
const GAMES_MOVE = 'games button, this PC\'s move';
const GAMES_IDLE = 'games button idle';
const phases = ['first screen', 'hosting, nothing played yet', 'a member, nothing playing', 'hosting, after a song', 'a song playing',
  GAMES_OPEN, GAMES_MOVE, GAMES_IDLE];
const IDLE_EXTRA = 0.02;
// This PC's move at a chess table with ten-minute clocks, one of them running.
const CHESS = atTable({ mm: true, legal: ['e2e4', 'd2d4', 'g1f3'], v: chessView({ ts: 99000 }) });
const figures = Object.fromEntries(phases.map((p) => [p, []]));

for (let r = 0; r < runs; r++) {
  // A fresh X server and browser each run: nothing of one run's windows is left to the next.
  const { x, display } = startX();
  try {
    const env = { ...process.env, DISPLAY: await display };
    const browser = await chromium.launch({ executablePath: chromiumPath(), headless: false, args: PROGRAM_FLAGS, env });
    try {
      const p = await openPage(browser);
      const measure = async (phase, settleMs = 3000) => {
        await sleep(settleMs);
        if (!(await p.seen())) throw new Error('the window is not seen during "' + phase + '"');
        figures[phase].push(await share(seconds * 1000, x.pid));
      };
      // The opening plays at boot, then the native side's answer to "ready"; the search for
      // parties has gone quiet by the time a person looks at the first screen for long.
      await p.rx(INIT);
      await p.rx(party({ role: 0, members: [], nets: null }));
      await p.rx({ m: 'nearby', list: [] });
      await sleep(8000);
      await p.rx({ m: 'scanQuiet' });
      await measure('first screen');

      await p.rx(HOSTING);
      await p.rx(CLOCK);
      await p.rx({ m: 'sync', s: 0, span: null });
      await measure('hosting, nothing played yet');

      await p.rx(MEMBER);
      await measure('a member, nothing playing');

      await p.rx(HOSTING);
      await p.rx({ m: 'state', state: SONG });
      await measure('a song playing');
      await p.rx({ m: 'state', state: ENDED });
      await measure('hosting, after a song');

      await p.rx(CHESS);
      await p.page.evaluate(() => window.BroxGames.toggle(true));
      await measure(GAMES_OPEN);
      // The column closed while the table waits for this PC's move: the button's rings turn.
      await p.page.evaluate(() => window.BroxGames.toggle(false));
      await measure(GAMES_MOVE);
      await p.rx(pic());
      await measure(GAMES_IDLE);
      await p.page.context().close();
    } finally {
      await browser.close();
    }
  } finally {
    x.kill();
  }
}

console.log('the whole browser with its window seen, as a share of one core, %d runs of %d s each (goal for idle: at most %s):',
  runs, seconds, pct(GOAL));
let over = 0;
for (const phase of phases) {
  const list = figures[phase];
  const idle = phase !== 'a song playing';
  let verdict = idle ? (mean(list) > GOAL ? '  over the goal' : '') : '  (not idle)';
  if (phase === GAMES_IDLE) {
    const extra = mean(list) - mean(figures['hosting, after a song']);
    verdict = '  ' + (extra >= 0 ? '+' : '') + pct(extra) + ' over hosting after a song' + (extra > IDLE_EXTRA ? ', over the goal' : '');
    if (extra > IDLE_EXTRA) over++;
  } else if (idle && mean(list) > GOAL) over++;
  console.log('  %s %s%s', (phase + ':').padEnd(30), spread(list), verdict);
}
process.exitCode = over ? 1 : 0;

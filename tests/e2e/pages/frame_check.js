// Loaded after app.js in a copy of the real page: drives the real bridge as the person and the
// program would, and tells the test what the page saw through the page's own log line.
'use strict';
(() => {
  const LINES = 12;
  const say = (line) => window.brox.send({ m: 'log', ch: 'UI', line: 'frame check: ' + line });

  // The numbers of the "order i" lines as the recorder's echoes reach the page, in arrival order.
  const echoed = [];
  const rx = window.brox.rx;
  window.brox.rx = (o) => {
    const m = o && o.m === 'log' && typeof o.line === 'string' ? /\border (\d+)$/.exec(o.line) : null;
    if (m) echoed.push(Number(m[1]));
    rx(o);
  };

  const frame = () => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
  const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
  async function until(cond, ms) {
    for (const end = Date.now() + ms; !cond() && Date.now() < end;) await sleep(100);
    return cond();
  }
  const shown = (id) => !document.getElementById(id).hidden;
  const goAhead = async () => (await fetch('frame-go.txt', { cache: 'no-store' })).ok;

  async function run() {
    // The home screen as the person finds it: "init" heard and the opening over.
    await until(() => window.brox.state.version !== '' && !shown('opening'), 30000);
    await frame();
    say('home screen up');
    // The test answers once it has its picture.
    for (const end = Date.now() + 60000; Date.now() < end; await sleep(100)) {
      if (await goAhead().catch(() => false)) break;
    }
    for (let i = 1; i <= LINES; i++) window.brox.send({ m: 'log', ch: 'UI', line: 'order ' + i });
    window.brox.send({ m: 'createParty', partyName: 'Neon Lagoon', lock: true });
    const party = await until(() => shown('party') && window.brox.state.party?.role === 1, 30000);
    await until(() => echoed.includes(LINES), 10000);
    await sleep(500);
    await frame();
    say('page got order ' + echoed.join(',') + '; party screen ' + (party ? 'shown' : 'not shown'));
  }
  run().catch((e) => say('failed: ' + e));
})();

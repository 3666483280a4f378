// The stage frame's bridge and the main page's relays, served as the program serves them: both
// pages at the made-up page host, answered by request interception. The test plays the native
// side: it reads what the main page posts and answers through brox.rx.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { INIT, launch, party, stopClock, webAnswer } from '../harness.mjs';

const HOST = 'https://palimbrosa.invalid';
const NONE = -9007199254740991;

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// The main page in a party of the given role, with its stage frame loaded. Options: clock (the
// page's clock stands still until runFor moves it), memory (the stage memory's text before the
// frame loads).
async function stagePage({ role = 1, clock = false, memory } = {}) {
  const context = await browser.newContext();
  await context.route(HOST + '/**', (route) => route.fulfill(webAnswer(new URL(route.request().url()).pathname)));
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.addInitScript((mem) => {
    if (window.top !== window) return;
    window.__sent = [];
    window.broxTestBridge = (text) => window.__sent.push({ ...JSON.parse(text), at: performance.now() });
    if (mem !== undefined) sessionStorage.setItem('brox.stage.v1', mem);
  }, memory);
  if (clock) await stopClock(page);
  await page.goto(HOST + '/index.html');
  await page.evaluate(() => document.getElementById('openingSkip').click());
  await page.evaluate((msgs) => msgs.forEach((m) => window.brox.rx(m)), [INIT, party({ role })]);
  // The first party puts the stage page in the frame.
  const frame = async () => {
    for (;;) {
      const f = page.frames().find((x) => x.url().endsWith('/player.html'));
      if (f && (await f.evaluate(() => !!window.broxPlayer).catch(() => false))) return f;
      await page.waitForTimeout(20);
    }
  };
  const f = await frame();
  // What the engine was asked, for the calls a test looks at.
  await f.evaluate(() => {
    window.__calls = [];
    const e = window.broxPlayer.engine;
    for (const n of ['applyState', 'applyOffsetNow']) {
      const real = e[n].bind(e);
      e[n] = (...a) => {
        window.__calls.push([n, ...a]);
        return real(...a);
      };
    }
  });
  const api = {
    page,
    errors,
    frame: f,
    sent: (name) => page.evaluate((n) => window.__sent.filter((m) => m.m === n), name),
    clear: () => page.evaluate(() => { window.__sent.length = 0; }),
    rx: (msg) => page.evaluate((m) => window.brox.rx(m), msg),
    inFrame: (fn, arg) => api.frame.evaluate(fn, arg),
    calls: (name) => api.frame.evaluate((n) => window.__calls.filter((c) => c[0] === n), name),
    close: () => context.close(),
  };
  return api;
}

describe('the party clock in the frame', () => {
  test('12 probes 120 ms apart, then one a second', async () => {
    const p = await stagePage();
    await p.page.waitForFunction(() => window.__sent.filter((m) => m.m === 'clockProbe').length >= 14, null, { timeout: 15000 });
    const probes = await p.sent('clockProbe');
    assert.ok(probes.length >= 14, 'probes: ' + probes.length);
    const gaps = probes.slice(1).map((m, i) => m.at - probes[i].at);
    for (const g of gaps.slice(0, 11)) assert.ok(g >= 110 && g < 400, 'burst gap ' + g);
    for (const g of gaps.slice(11)) assert.ok(g >= 990 && g < 1600, 'later gap ' + g);
    assert.ok(probes.every((m) => typeof m.p === 'number'));
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a timeline before the first answer carries no t0; after it, t0 on the native clock', async () => {
    const p = await stagePage();
    const report = () => p.inFrame(() => window.broxPlayer.engine.listener.onTimelineReport(1000.4, 12.6, -30, 250.2));
    await report();
    let tl = await p.sent('timeline');
    assert.equal(tl.length, 1);
    assert.deepEqual({ ...tl[0], at: 0 }, { m: 'timeline', t0: NONE, spread: 13, trim: -30, lead: 250, at: 0 });
    // The native side answers a probe at once: its clock reads 500000 ms ahead of the page's.
    const probe = (await p.sent('clockProbe')).at(-1);
    const waited = await p.page.evaluate((pr) => {
      const late = performance.now() - pr.at;
      window.brox.rx({ m: 'clock', p: pr.p, g: Math.round(pr.p + 500000), off: 7000, q: 0, ready: true });
      return late;
    }, probe);
    const c = await p.inFrame(() => ({ ...window.broxClock }));
    assert.equal(c.mapped, true);
    assert.equal(c.hostOff, 7000);
    // The frame takes the answer as given halfway through the round trip, so a busy machine that
    // answers late moves the reading by up to half of that wait.
    assert.ok(Math.abs(c.pageToGo - 500000) < waited / 2 + 20, `pageToGo ${c.pageToGo} after ${waited} ms`);
    await report();
    tl = await p.sent('timeline');
    // The engine's clock is the page's shifted to start above 100000 ms; t0 leaves without the shift.
    const shift = await p.inFrame(() => window.broxPlayer.engine.clockShiftMs());
    assert.equal(tl[1].t0, Math.round(1000.4 - shift + c.pageToGo));
    // A push without p moves the offset and readiness only.
    await p.rx({ m: 'clock', g: 1, off: -5, q: 2, ready: false });
    const d = await p.inFrame(() => ({ ...window.broxClock }));
    assert.deepEqual([d.hostOff, d.ready, d.pageToGo, d.samples], [-5, false, c.pageToGo, c.samples]);
    await p.close();
  });

  test('the frame\'s party clock reads the native party clock of the same instant', async () => {
    const p = await stagePage({ role: 2 });
    // The test's native clock: the main page's own clock shifted, so both sides can be read at once.
    const answer = () => p.page.evaluate(() => {
      for (const pr of window.__sent.filter((m) => m.m === 'clockProbe' && !m.answered)) {
        pr.answered = true;
        window.brox.rx({ m: 'clock', p: pr.p, g: Math.floor(performance.now() + 123456), off: 40000, q: 0, ready: true });
      }
    });
    for (let i = 0; i < 10; i++) {
      await answer();
      await p.page.waitForTimeout(130);
    }
    const [frameParty, nativeParty, bestRtt] = await p.page.evaluate(() => {
      const f = document.getElementById('stage').contentWindow;
      const native = Math.floor(performance.now() + 123456) + 40000;
      return [f.broxPlayer.engine.hostNow(), native, f.broxClock.bestRtt];
    });
    // The mapping can be off by at most half the round trip of the slowest answer it reads (the
    // answer's instant within it; it reads those within a ms of the best) and the whole millisecond
    // the answer drops; how small that error is on an idle PC is measured by the clock benchmark,
    // not here.
    const bound = bestRtt / 2 + 2;
    assert.ok(Math.abs(frameParty - nativeParty) < bound, `apart by ${frameParty - nativeParty}, bound ${bound}`);
    assert.equal(await p.inFrame(() => window.broxPlayer.engine.clockReady()), true);
    await p.close();
  });
});

describe('the frame\'s messages', () => {
  test('a nudge of 40 then 60 after 100 ms: 60 at once, one apply 420 ms after the second', async () => {
    const p = await stagePage({ clock: true });
    const handle = (m) => p.inFrame((msg) => window.broxPlayer.handle(msg), m);
    await handle({ m: 'nudge', ms: 40 });
    await p.page.clock.runFor(100);
    await handle({ m: 'nudge', ms: 60 });
    assert.equal(await p.inFrame(() => window.broxPlayer.engine.getNudgeMs()), 60);
    await p.page.clock.runFor(419);
    assert.equal((await p.calls('applyOffsetNow')).length, 0);
    await p.page.clock.runFor(1);
    assert.deepEqual(await p.calls('applyOffsetNow'), [['applyOffsetNow', true]]);
    await p.page.clock.runFor(2000);
    assert.equal((await p.calls('applyOffsetNow')).length, 1);
    await p.close();
  });

  test('a start lead is taken only by an engine that learned none', async () => {
    const p = await stagePage();
    const lead = (ms) => p.inFrame((v) => {
      window.broxPlayer.handle({ m: 'startLead', ms: v });
      return window.broxPlayer.engine.startLeadMs();
    }, ms);
    assert.equal(await lead(-3), 0);
    assert.equal(await lead('300'), 0);
    assert.equal(await lead(180.7), 180);
    assert.equal(await lead(300), 180);
    await p.close();
  });

  test('one status line twice within 4 s gives one "log", again after 4 s; other lines stay', async () => {
    const p = await stagePage({ clock: true });
    const say = (s) => p.inFrame((line) => window.broxPlayer.engine.listener.onDebugStatus(line), s);
    await say('⏱ caught up 12 ms');
    await say('⏱ caught up 12 ms');
    await say('📺 the player reloads');
    await say('🎤 Ana sings');
    await say('just a status');
    await p.page.clock.runFor(3999);
    await say('⏱ caught up 12 ms');
    await p.page.clock.runFor(1);
    await say('⏱ caught up 12 ms');
    // The stage page's own readiness line and the main page's line on the video site's missing
    // player script are not the engine's.
    const logs = (await p.sent('log')).filter((m) => !/^(🎬|▶)/u.test(m.line)).map((m) => [m.ch, m.line]);
    assert.deepEqual(logs, [
      ['SYNC', '⏱ caught up 12 ms'],
      ['NET', '📺 the player reloads'],
      ['PARTY', '🎤 Ana sings'],
      ['SYNC', '⏱ caught up 12 ms'],
    ]);
    await p.close();
  });

  test('a test sound without a sound module or an ear fails with what to tell the person', async () => {
    const p = await stagePage();
    await p.page.evaluate(() => { window.brox.send = (m) => window.__direct = [...(window.__direct || []), m]; });
    await p.inFrame(() => {
      delete window.broxAudio;
      delete window.broxMic;
      window.broxPlayer.handle({ m: 'calStart', t0: 1, slot: 0, slotMs: 1500, nudge: 0, mic: true });
    });
    await p.inFrame(() => {
      window.broxAudio = { chirp: (...a) => { window.__chirp = a.length; } };
      window.broxPlayer.handle({ m: 'calStart', t0: 1, slot: 0, slotMs: 1500, nudge: 0 });
    });
    assert.deepEqual(await p.page.evaluate(() => window.__direct), [
      { m: 'calFail', error: 'This PC could not play the test sound: the stage page has no sound module' },
      { m: 'calFail', error: 'The stage page could not load the ear (mic.js did not arrive).' },
    ]);
    assert.equal(await p.inFrame(() => window.__chirp), 5);
    await p.close();
  });

  test('the viewport goes straight to the native side', async () => {
    const p = await stagePage();
    const vp = await p.sent('vp');
    assert.equal(vp.length, 1);
    assert.ok(vp[0].w > 0 && vp[0].h > 0 && vp[0].dpr > 0);
    await p.close();
  });
});

describe('the stage memory', () => {
  for (const [what, memory, restored] of [
    ['a list', '[]', {}],
    ['5000 characters', JSON.stringify({ duck: 50, pad: 'x'.repeat(4980) }), {}],
    ['bad JSON', '{"duck":', {}],
    ['a wait past its top', '{"readyWaitMs":999999}', { readyWaitMs: 120000 }],
    ['a wait below its floor', '{"readyWaitMs":5.5}', { readyWaitMs: 20000 }],
    ['the duck and the primes', JSON.stringify({ duck: 33.6, primes: [1, -1, 70000, 'x', 2.9, 3, 4, 5, 6, 7, 8], reloads: 2e9 }),
      { duck: 34, primes: [3, 4, 5, 6, 7, 8], reloads: 1000000 }],
  ]) {
    test(what + ' restores as ' + JSON.stringify(restored), async () => {
      const p = await stagePage({ memory });
      assert.deepEqual(await p.inFrame(() => window.broxPlayer.engine.restored), restored);
      await p.close();
    });
  }

  test('a reload 10 s ago: the fresh frame is its product and takes whether music was wanted', async () => {
    const p = await stagePage();
    const r = await p.inFrame(() => window.broxPlayer.stageRestore({ reloadAt: 1000000, wantMusic: true }, 1010000));
    assert.deepEqual(r, { reloadAgoMs: 10000, freshFromReload: true, wantMusic: true });
    const old = await p.inFrame(() => window.broxPlayer.stageRestore({ reloadAt: 1000000, wantMusic: true }, 1030000));
    assert.deepEqual(old, { reloadAgoMs: 30000 });
    await p.close();
  });
});

describe('the main page\'s relays', () => {
  const SONG = { source: 'yt', videoId: 'dQw4w9WgXcQ', title: 'Song', playing: true, posMs: 0, anchorMs: 900000, seq: 3 };

  // What the main page hands the frame, by message name, from now on.
  const watch = (p) => p.inFrame(() => {
    const player = window.broxPlayer;
    const handle = player.handle;
    window.__handed = [];
    player.handle = (m) => {
      window.__handed.push(m.m);
      handle(m);
    };
  });
  const handed = (p) => p.inFrame(() => window.__handed);

  test('a member holds a song back until a clock says ready; the clock goes first', async () => {
    const p = await stagePage({ role: 2 });
    await watch(p);
    await p.rx({ m: 'clock', g: 1000, off: 0, q: 2, ready: false });
    await p.rx({ m: 'state', state: SONG });
    assert.deepEqual(await handed(p), ['clock']);
    await p.rx({ m: 'clock', g: 1500, off: 4000, q: 0, ready: true });
    assert.deepEqual(await handed(p), ['clock', 'clock', 'state']);
    assert.deepEqual(await p.calls('applyState'), [['applyState', SONG]]);
    await p.close();
  });

  test('a host hands a state on at once', async () => {
    const p = await stagePage({ role: 1 });
    await watch(p);
    await p.rx({ m: 'state', state: SONG });
    assert.deepEqual(await handed(p), ['state']);
    await p.close();
  });

  test('"playerReady" hands the fresh frame its context in order, the state, then the DJ panel\'s words', async () => {
    const p = await stagePage({ role: 2 });
    await p.rx({ m: 'clock', g: 1500, off: 4000, q: 0, ready: true });
    await p.rx({ m: 'state', state: SONG });
    await p.rx({ m: 'fine', ms: 5 });
    await p.rx({ m: 'duck', pct: 40 });
    await p.rx({ m: 'quiet', allowed: true, heard: true, speak: false });
    // The last frame learned a start lead of 900, kept as 700.
    await p.page.evaluate(() => window.broxFromPlayer({ m: 'songStart', seq: 3, nl: 900 }));
    await watch(p);
    await p.inFrame(() => window.broxPlayer.engine.listener.onPlayerReady(false));
    assert.deepEqual(await handed(p),
      ['clock', 'nudge', 'startLead', 'fine', 'volume', 'duck', 'sc', 'quietAllowed', 'room', 'state', 'djNext', 'djfxPrep',
        'djfxMeter']);
    assert.equal(await p.inFrame(() => window.broxPlayer.engine.startLeadMs()), 700);
    // The fresh frame holds the duck asked at once, not a fade toward it.
    assert.deepEqual(await p.inFrame(() => [window.broxPlayer.engine.duckWant, window.broxPlayer.engine.duckHeld]), [40, 40]);
    // The song-start report went on to the native side; "playerReady" did not.
    assert.equal((await p.sent('songStart')).length, 1);
    assert.equal((await p.sent('playerReady')).length, 0);
    await p.close();
  });

  test('the drift solve, the singer\'s lead and the totals\' question reach the frame; a flip goes on to the native side', async () => {
    const p = await stagePage();
    await watch(p);
    await p.rx({ m: 'drift', ms: 40 });
    await p.rx({ m: 'voiceLead', ms: 120.4 });
    await p.rx({ m: 'netTotals?' });
    assert.deepEqual(await handed(p), ['drift', 'voiceLead', 'netTotals?']);
    const e = () => p.inFrame(() => [window.broxPlayer.engine.timelineTrimMs(), window.broxPlayer.engine.voiceLeadMs()]);
    assert.deepEqual(await e(), [40, 120]);
    const [totals] = await p.sent('netTotals');
    assert.equal(totals.t.length, 8);
    await p.inFrame(() => window.broxPlayer.engine.listener.onNetFlip());
    assert.equal((await p.sent('netFlip'))[0].t.length, 8);
    // A fresh frame gets the lead again with the rest of its context.
    await watch(p);
    await p.inFrame(() => window.broxPlayer.engine.listener.onPlayerReady(false));
    assert.ok((await handed(p)).includes('voiceLead'));
    await p.close();
  });

  test('the party view\'s fine tune reaches the frame once per change', async () => {
    const p = await stagePage({ role: 2 });
    await watch(p);
    await p.rx(party({ role: 2, fine: 10 }));
    await p.rx(party({ role: 2, fine: 10 }));
    await p.rx(party({ role: 2, fine: -35 }));
    assert.deepEqual(await handed(p), ['fine', 'fine']);
    assert.equal(await p.inFrame(() => window.broxPlayer.engine.getFineMs()), -20);
    await p.close();
  });

  test('a player error becomes the native "playerFailed" for a song it knows of, else a record line', async () => {
    const p = await stagePage();
    const fail = (code, videoId) => p.inFrame(([c, v]) => window.broxPlayer.engine.listener.onPlayerError(c, v), [code, videoId]);
    await fail(150, 'dQw4w9WgXcQ');
    await p.rx({ m: 'state', state: SONG });
    await fail(-1, '');
    await fail(101.7, 'dQw4w9WgXcQ');
    assert.deepEqual((await p.sent('playerFailed')).map(({ at, ...m }) => m),
      [{ m: 'playerFailed', code: -1, videoId: '' }, { m: 'playerFailed', code: 101, videoId: 'dQw4w9WgXcQ' }]);
    assert.equal((await p.sent('playerError')).length, 0);
    assert.deepEqual((await p.sent('log')).filter((m) => m.line.includes('could not play')).map((m) => m.line),
      ["▶ this PC's player could not play dQw4w9WgXcQ alone (error 150)"]);
    await p.close();
  });

  test('the loading veil: up for a playing song\'s new seq or a late load, down once in step or with nothing playing', async () => {
    const p = await stagePage();
    const veil = () => p.page.evaluate(() => {
      const v = document.querySelector('#stageOverlays .stage-veil');
      return !!v && !v.hidden;
    });
    const tell = (name, ...a) => p.inFrame(([n, args]) => window.broxPlayer.engine.listener[n](...args), [name, a]);
    assert.equal(await veil(), false);
    await p.rx({ m: 'state', state: SONG });
    assert.equal(await veil(), true);
    await tell('onInStep', 3);
    assert.equal(await veil(), false);
    await p.rx({ m: 'state', state: SONG });
    assert.equal(await veil(), false, 'the same state again');
    await p.rx({ m: 'state', state: { ...SONG, seq: 4, posMs: 60000 } });
    assert.equal(await veil(), true, 'a seek');
    await p.rx({ m: 'state', state: { ...SONG, seq: 5, playing: false } });
    assert.equal(await veil(), false, 'paused');
    await tell('onLateLoad', 6, 0);
    assert.equal(await veil(), true);
    assert.equal((await p.sent('inStep')).length, 0);
    assert.equal((await p.sent('lateLoad')).length, 1);
    await p.close();
  });

  test('the tap-for-sound chip: shown while the page\'s own play is muted, a tap unmutes it', async () => {
    const p = await stagePage();
    const chip = () => p.page.evaluate(() => {
      const c = document.querySelector('#stageOverlays .stage-chip');
      return c && !c.hidden ? c.textContent : null;
    });
    await p.inFrame(() => {
      window.__unmuted = 0;
      window.broxPlayer.unmuteNow = () => { window.__unmuted++; };
    });
    const tell = (name, ...a) => p.inFrame(([n, args]) => window.broxPlayer.engine.listener[n](...args), [name, a]);
    await tell('onAutoMuted', true);
    assert.equal(await chip(), '🔈 Tap for sound');
    await p.page.click('#stageOverlays .stage-chip');
    assert.equal(await chip(), null);
    assert.equal(await p.inFrame(() => window.__unmuted), 1);
    await tell('onAutoMuted', true);
    await tell('onAutoPlaying');
    assert.equal(await chip(), null);
    await tell('onAutoMuted', true);
    await tell('onAutoMuted', false);
    assert.equal(await chip(), null);
    assert.deepEqual([...await p.sent('autoMuted'), ...await p.sent('autoPlaying')], []);
    await p.close();
  });

  test('a repeated "ended" is dropped', async () => {
    const p = await stagePage();
    await p.inFrame(() => {
      const l = window.broxPlayer.engine.listener;
      l.onTrackEnded(3, 'dQw4w9WgXcQ', 212000.4);
      l.onTrackEnded(3, 'dQw4w9WgXcQ', 212000.4);
      l.onTrackEnded('x');
    });
    assert.deepEqual((await p.sent('ended')).map(({ at, ...m }) => m),
      [{ m: 'ended', seq: 3, vid: 'dQw4w9WgXcQ', len: 212000 }, { m: 'ended' }]);
    await p.close();
  });
});

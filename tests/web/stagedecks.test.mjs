// The file player's DJ parts in Chromium: a party file playing on the stage page's own element
// moves onto an effects deck when its first effect comes on, without a gap and with its position
// told as before; a roll asked before the move is refused and moves the file.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { extname, join, normalize } from 'node:path';
import { FIXTURES, WEB, launch } from './harness.mjs';

const HOST = 'https://palimbrosa.invalid';
// The main page: it answers the frame's clock probes with its own clock (the party's now is the
// main page's performance.now()) and keeps every message.
const MAIN = `<!DOCTYPE html><meta charset="utf-8"><body><script>
window.__sent = [];
window.broxFromPlayer = (m) => {
  window.__sent.push({ ...m, at: performance.now() });
  if (m.m === 'clockProbe') {
    const f = document.getElementById('stage').contentWindow;
    f.broxPlayer.handle({ m: 'clock', p: m.p, g: performance.now(), off: 0, q: 0, ready: true });
  }
};
</script><iframe id="stage" src="player.html" style="width:640px;height:360px"></iframe></body>`;
const CLICKS = readFileSync(join(FIXTURES, 'audio', 'click128.wav'));

function media(route, body) {
  const range = /bytes=(\d+)-(\d*)/.exec(route.request().headers().range || '');
  if (!range) return route.fulfill({ status: 200, contentType: 'audio/wav', body });
  const from = Number(range[1]);
  const to = range[2] ? Math.min(Number(range[2]), body.length - 1) : body.length - 1;
  return route.fulfill({
    status: 206,
    headers: { 'Content-Type': 'audio/wav', 'Content-Range': `bytes ${from}-${to}/${body.length}`, 'Accept-Ranges': 'bytes' },
    body: body.subarray(from, to + 1),
  });
}

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

async function stage() {
  const context = await browser.newContext();
  const asked = [];
  await context.route(HOST + '/**', (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path === '/main.html') return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: MAIN });
    if (path.startsWith('/media/')) {
      asked.push(path);
      return media(route, CLICKS);
    }
    const file = join(WEB, normalize(path));
    if (!file.startsWith(WEB) || !existsSync(file)) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ status: 200, contentType: extname(file) === '.js' ? 'text/javascript' : 'text/html; charset=utf-8', body: readFileSync(file) });
  });
  await context.route(/^https:\/\/(www\.)?youtube\.com\//, (route) => route.abort('blockedbyclient'));
  const page = await context.newPage();
  await page.goto(HOST + '/main.html');
  let f;
  for (;;) {
    f = page.frames().find((x) => x.url().endsWith('/player.html'));
    if (f && (await f.evaluate(() => !!window.broxPlayer && window.broxStage.isReady()).catch(() => false))) break;
    await page.waitForTimeout(50);
  }
  await page.waitForFunction(() => window.__sent.some((m) => m.m === 'playerReady'));
  const api = {
    page,
    f,
    asked,
    handle: (msg) => f.evaluate((m) => window.broxPlayer.handle(m), msg),
    lines: () => page.evaluate(() => window.__sent.filter((m) => m.m === 'log').map((m) => m.line)),
    // The file plays from its start now, on the party's clock, on that element.
    async play(on = 'vplayer') {
      await api.handle({ m: 'fileUrl', fileId: 'c1', url: HOST + '/media/c1.wav' });
      await page.evaluate(() => {
        const s = document.getElementById('stage').contentWindow;
        s.broxPlayer.handle({ m: 'state', state: { source: 'file', fileId: 'c1', title: 'Clicks', playing: true, posMs: 0, anchorMs: Math.round(performance.now()) + 300, seq: 2 } });
      });
      await api.until(() => f.evaluate((id) => {
        const v = document.getElementById(id);
        return v && !v.paused && v.currentTime > 0.3;
      }, on), 'the file playing on ' + on);
    },
    // Where each element is and what the player tells, with the party's place.
    where: () => f.evaluate(() => {
      const el = (id) => {
        const e = document.getElementById(id);
        return e ? { paused: e.paused, t: e.currentTime, src: e.getAttribute('src') || '' } : null;
      };
      return { vplayer: el('vplayer'), vfx: el('vfx'), told: window.broxStage.player.getCurrentTime(), party: window.broxPlayer.engine.partyPlaceMs() / 1000, L: _fx.latSec() };
    }),
    async until(fn, what, ms = 10000) {
      const end = Date.now() + ms;
      for (;;) {
        const v = await fn();
        if (v) return v;
        if (Date.now() > end) throw new Error('waited in vain for ' + what);
        await page.waitForTimeout(50);
      }
    },
    close: () => context.close(),
  };
  return api;
}

describe('a party file and the effects\' decks', () => {
  test('its first effect moves it onto deck A while it plays; its place is told without the route', async () => {
    const p = await stage();
    try {
      await p.play();
      // When "vplayer" is emptied, is deck A already playing?
      await p.f.evaluate(() => {
        window.__gaps = [];
        document.getElementById('vplayer').addEventListener('emptied', () => {
          const d = document.getElementById('vfx');
          window.__gaps.push(!d || d.paused);
        });
      });
      await p.handle({ m: 'djfx', fx: 'lpf', on: true, v: 0.3, inMs: 0, bpm: 128 });
      const w = await p.until(async () => {
        const x = await p.where();
        return x.vfx && !x.vfx.paused && x.vplayer.paused && x.vplayer.src === '' ? x : null;
      }, 'the file on deck A and vplayer let go');
      assert.deepEqual(await p.f.evaluate(() => window.__gaps), [false], 'vplayer let go only once the deck played');
      assert.ok(w.L > 0, 'the route has a latency');
      // The deck runs L ahead; the player tells the party's place.
      assert.ok(Math.abs(w.vfx.t - w.L - w.told) < 0.03, JSON.stringify(w));
      assert.ok(Math.abs(w.told - w.party) < 0.12, JSON.stringify(w));
    } finally {
      await p.close();
    }
  });

  test('a roll while the file plays on vplayer is refused and moves the file onto a deck', async () => {
    const p = await stage();
    try {
      await p.play();
      await p.handle({ m: 'djfx', fx: 'roll', on: true, div: 1, bpm: 128, inMs: 0 });
      await p.until(async () => {
        const x = await p.where();
        return x.vfx && !x.vfx.paused && x.vplayer.paused;
      }, 'the file on deck A');
      const lines = await p.lines();
      assert.ok(lines.some((l) => l.startsWith('🎚 roll refused')), lines.join('\n'));
    } finally {
      await p.close();
    }
  });

  test('a roll right after a seek is refused until its length and 20 ms were heard through the route', async () => {
    const p = await stage();
    try {
      await p.handle({ m: 'djfxPrep', on: true }); // the DJ set is open: the file plays on a deck
      await p.play('vfx');
      // The party moves in the song: a new state of the same file.
      await p.page.evaluate(() => {
        const s = document.getElementById('stage').contentWindow;
        s.broxPlayer.handle({ m: 'state', state: { source: 'file', fileId: 'c1', title: 'Clicks', playing: true, posMs: 4000, anchorMs: Math.round(performance.now()), seq: 3 } });
      });
      const refusals = async () => (await p.lines()).filter((l) => l.startsWith('🎚 roll refused: the effects have not heard')).length;
      await p.handle({ m: 'djfx', fx: 'roll', on: true, div: 1, bpm: 128, inMs: 0 });
      assert.equal(await refusals(), 1, (await p.lines()).join('\n'));
      await p.page.waitForTimeout(800);
      await p.handle({ m: 'djfx', fx: 'roll', on: true, div: 1, bpm: 128, inMs: 0 });
      assert.equal(await refusals(), 1, 'heard 489 ms of it by now: the roll runs');
    } finally {
      await p.close();
    }
  });

  test('the brake slows the file to a stop in 600 + 1400v ms, its volume falling only after 37.5 %', async () => {
    const p = await stage();
    try {
      await p.play();
      for (const [v, D] of [[0, 600], [1, 2000]]) {
        const t0 = await p.f.evaluate((vv) => {
          const el = document.getElementById('vplayer');
          window.__br = [];
          window.__brTimer = setInterval(() => window.__br.push([performance.now(), el.playbackRate, el.volume]), 10);
          const now = performance.now();
          window.broxPlayer.handle({ m: 'djfx', fx: 'brake', on: true, v: vv });
          return now;
        }, v);
        await p.page.waitForTimeout(D + 300);
        const samples = await p.f.evaluate(() => {
          clearInterval(window.__brTimer);
          return window.__br;
        });
        await p.handle({ m: 'djfx', fx: 'brake', on: false });
        for (const [t, rate, volume] of samples) {
          const at = t - t0;
          assert.ok(rate >= 0.07 - 1e-9, `rate ${rate} at ${at} ms`);
          if (at < 0.375 * D - 40) assert.equal(volume, 1, `v ${v}: volume ${volume} at ${at.toFixed(0)} ms, before 37.5 %`);
          if (at > 0.375 * D + 60) assert.ok(volume < 1, `v ${v}: volume ${volume} at ${at.toFixed(0)} ms, after 37.5 %`);
          if (at > D + 60) assert.deepEqual([rate, volume], [0.07, 0], `v ${v}: at ${at.toFixed(0)} ms, past ${D} ms`);
          if (at < 0.9 * D) assert.ok(rate > 0.07, `v ${v}: stopped already at ${at.toFixed(0)} ms`);
        }
        // Let go, the file takes this PC's volume and the engine's rate back (the engine may be
        // speeding up to catch the party again).
        const [rate, volume] = await p.f.evaluate(() => [document.getElementById('vplayer').playbackRate, document.getElementById('vplayer').volume]);
        assert.equal(volume, 1);
        assert.ok(rate >= 1 && rate <= 2, `rate ${rate} after the brake`);
      }
    } finally {
      await p.close();
    }
  });

  test('meters flow only while wanted and a routed song plays, at most 20 a second', async () => {
    const p = await stage();
    try {
      await p.play();
      await p.handle({ m: 'djfxMeter', on: true });
      await p.page.waitForTimeout(400);
      const meters = () => p.page.evaluate(() => window.__sent.filter((m) => m.m === 'djMeter'));
      assert.equal((await meters()).length, 0, 'no meter while the song plays off the route');

      await p.handle({ m: 'djfx', fx: 'lpf', on: true, v: 0.2, inMs: 0, bpm: 128 });
      await p.until(async () => (await meters()).length > 0, 'a meter once the song plays through the route');
      await p.page.waitForTimeout(1500);
      await p.handle({ m: 'djfxMeter', on: false });
      const got = await meters();
      const ats = got.map((m) => m.at);
      for (let i = 1; i < ats.length; i++) assert.ok(ats[i] - ats[i - 1] >= 24, `two meters ${ats[i] - ats[i - 1]} ms apart`);
      for (const at of ats) assert.ok(ats.filter((x) => x >= at && x < at + 1000).length <= 20, 'more than 20 in a second');
      for (const m of got) {
        assert.equal(m.bands.length, 8);
        for (const x of [m.l, m.r, m.peak, ...m.bands]) {
          assert.ok(x >= 0 && x <= 1 && Math.abs(x * 1000 - Math.round(x * 1000)) < 1e-6, JSON.stringify(m));
        }
      }
      assert.ok(got.some((m) => m.l > 0.3), 'the clicks show on the meter');
      await p.page.waitForTimeout(300);
      assert.equal((await meters()).length, got.length, 'none after "djfxMeter" off');
    } finally {
      await p.close();
    }
  });

  test('the queue\'s next file waits on the free deck and its song starts from there without a new load', async () => {
    const p = await stage();
    try {
      await p.handle({ m: 'djfxPrep', on: true }); // the DJ set is open: files play on the decks
      await p.play('vfx');
      // The playing file is not "next": nothing waits.
      await p.handle({ m: 'djNext', fileId: 'f:c1', url: HOST + '/media/c1.wav', bpm: 128 });
      await p.page.waitForTimeout(200);
      assert.equal(await p.f.evaluate(() => document.getElementById('vfxB')?.getAttribute('src') || ''), '');

      await p.handle({ m: 'djNext', fileId: 'c2', url: HOST + '/media/c2.wav', bpm: 128 });
      await p.until(() => p.f.evaluate(() => document.getElementById('vfxB')?.readyState >= 1), 'c2 waiting on deck B');
      assert.equal(await p.f.evaluate(() => document.getElementById('vfxB').paused), true, 'it waits paused');
      const loads = p.asked.filter((x) => x === '/media/c2.wav').length;

      await p.handle({ m: 'fileUrl', fileId: 'c2', url: HOST + '/media/c2.wav' });
      await p.page.evaluate(() => {
        const s = document.getElementById('stage').contentWindow;
        s.broxPlayer.handle({ m: 'state', state: { source: 'file', fileId: 'c2', title: 'Next', playing: true, posMs: 0, anchorMs: Math.round(performance.now()) + 300, seq: 3 } });
      });
      await p.until(() => p.f.evaluate(() => {
        const b = document.getElementById('vfxB');
        return !b.paused && b.currentTime > 0.2;
      }), 'c2 playing on deck B');
      assert.equal(p.asked.filter((x) => x === '/media/c2.wav').length, loads, 'no new load of c2');
    } finally {
      await p.close();
    }
  });
});

// The video element engine in Chromium, driven as the program drives it: a main page that answers
// the stage frame's clock probes at once and records what the frame sends, the stage page with its
// engine, and the films and party files answered through interception: a catalogue film's real
// address and the page host's media folder both serve a short click track made by sox.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { WEB, launch } from '../harness.mjs';

const HOST = 'https://palimbrosa.invalid';
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };
// The main page: the frame, a party clock that is the main page's own clock (so a test reads the
// party's now with performance.now()), every message kept.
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

let browser;
let dir;
let click;
before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'palimbrosa-video-'));
  const wav = join(dir, 'click.wav');
  // 30 s of 120 BPM clicks: a 10 ms tone every 500 ms.
  execFileSync('sox', ['-n', '-r', '48000', '-c', '1', wav, 'synth', '0.01', 'sine', '1000', 'pad', '0', '0.49',
    'repeat', '59']);
  click = readFileSync(wav);
  browser = await launch();
});
after(async () => {
  await browser?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// Answers a media request with ranges, as the page host does.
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

// The stage with its engine mapped to the main page's clock. `films`: the film addresses that
// answer, by address; any other film address answers 404. Requests to film addresses are kept.
async function stage({ films = [] } = {}) {
  const context = await browser.newContext();
  const asked = [];
  const holder = {};
  await context.route(HOST + '/**', (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path === '/main.html') return route.fulfill({ status: 200, contentType: TYPES['.html'], body: MAIN });
    if (path.startsWith('/media/')) return media(route, click);
    const file = join(WEB, normalize(path));
    if (!file.startsWith(WEB) || !existsSync(file)) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ status: 200, contentType: TYPES[extname(file)] || 'application/octet-stream', body: readFileSync(file) });
  });
  for (const host of ['https://archive.org/**', 'https://video.blender.org/**']) {
    await context.route(host, async (route) => {
      const url = route.request().url();
      // Where the page starts it, and where the party is, while the request is still open.
      const place = await holder.frame?.evaluate(() => [window.broxStage.player.getCurrentTime(),
        window.broxPlayer.engine.partyPlaceMs()]).catch(() => null);
      asked.push({ url, place });
      return films.includes(url) ? media(route, click) : route.fulfill({ status: 404, body: '' });
    });
  }
  // Nothing else leaves the machine: the video site's script fails, and the page plays without it.
  await context.route(/^https:\/\/(www\.)?youtube\.com\//, (route) => route.abort('blockedbyclient'));
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.clock.install({ time: 0 });
  await page.goto(HOST + '/main.html');
  const frame = async () => {
    for (;;) {
      const f = page.frames().find((x) => x.url().endsWith('/player.html'));
      if (f && (await f.evaluate(() => !!window.broxPlayer && window.broxStage.isReady()).catch(() => false))) return f;
      await page.waitForTimeout(50);
    }
  };
  const f = await frame();
  holder.frame = f;
  await page.waitForFunction(() => window.__sent.some((m) => m.m === 'playerReady'));
  // Every state code the page raises for the engine.
  await f.evaluate(() => {
    const e = window.broxPlayer.engine;
    window.__codes = [];
    const onState = e.onState.bind(e);
    e.onState = (c) => {
      window.__codes.push(c);
      onState(c);
    };
  });
  const api = {
    page,
    frame: f,
    errors,
    asked,
    sent: (name) => page.evaluate((n) => window.__sent.filter((m) => m.m === n), name),
    lines: async () => (await api.sent('log')).map((m) => m.line),
    codes: () => f.evaluate(() => window.__codes),
    // A state whose anchor is `at` ms from the party's now.
    state: (s, at = 0) => page.evaluate(([st, a]) => {
      const f = document.getElementById('stage').contentWindow;
      f.broxPlayer.handle({ m: 'state', state: { ...st, anchorMs: Math.round(performance.now()) + a } });
    }, [s, at]),
    handle: (msg) => f.evaluate((m) => window.broxPlayer.handle(m), msg),
    partyNow: () => page.evaluate(() => performance.now()),
    vs: (fn, arg) => f.evaluate(fn, arg),
    until: async (fn, what, ms = 10000) => {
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

const filmId = (address) => 'u:' + encodeURIComponent(address).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
const FILM_1 = 'https://archive.org/download/his_girl_friday/his_girl_friday.mp4';
const FILM_2 = 'https://video.blender.org/object-storage/web_videos/bf1f3fb5-b119-4f9f-9930-8e20e892b898-720.mp4';
const playing = (videoId, posMs, seq, more = {}) => ({ source: 'yt', videoId, title: 'Film', playing: true, posMs, seq, ...more });

// Stops a clock that runs on in real time, a little ahead of now (it moves while we ask it).
async function pauseNow(page) {
  for (let ahead = 50; ; ahead *= 2) {
    try {
      return await page.clock.pauseAt(await page.evaluate(() => Date.now()) + ahead);
    } catch (e) {
      if (!/to the past/.test(String(e)) || ahead > 5000) throw e;
    }
  }
}

describe('the catalogue in the page', () => {
  test('_FILMS holds the 23 films, coded as the native side codes them', async () => {
    const p = await stage();
    const films = await p.vs(() => _FILMS);
    assert.equal(films.length, 23);
    assert.equal(films[1], 'u:https%3A%2F%2Farchive.org%2Fdownload%2Fhis_girl_friday%2Fhis_girl_friday.mp4');
    assert.equal(await p.vs(() => _filmId("https://a.b/x y!é'")), "u:https%3A%2F%2Fa.b%2Fx%20y%21%C3%A9%27");
    await p.close();
  });
});

describe('films', () => {
  test('a catalogue film plays at the party\'s place and is named playing', async () => {
    const p = await stage({ films: [FILM_2] });
    await p.state(playing(filmId(FILM_2), 4000, 1), -1000);
    const named = await p.until(async () => (await p.sent('playerPlaying'))[0], 'playing');
    assert.equal(named.videoId, filmId(FILM_2));
    // The cold load aims past the party's place (5 s when the state came) by the seek lead and its
    // extra; the element then runs on from there. How far past depends on how busy the machine is.
    const t = await p.vs(() => document.getElementById('vplayer').currentTime);
    assert.ok(await p.vs(() => document.getElementById('vplayer').classList.contains('on')));
    assert.ok(t > 5, 'plays from the party\'s place, not from the start: ' + t);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  // The mean the make-ups are bent by needs many readings of the element's clock: the page reads
  // it every few ms, unrounded, while the film plays.
  test('a playing film\'s clock is read every few ms, to the fraction of a ms', async () => {
    const p = await stage({ films: [FILM_2] });
    await p.state(playing(filmId(FILM_2), 4000, 1), -1000);
    await p.until(async () => (await p.sent('playerPlaying'))[0], 'playing');
    await p.vs(() => {
      const e = window.broxPlayer.engine;
      const read = e.onClockRead.bind(e);
      window.__reads = [];
      e.onClockRead = (ms) => {
        window.__reads.push(ms);
        read(ms);
      };
    });
    await p.page.waitForTimeout(1000);
    const reads = await p.vs(() => window.__reads);
    // 5 to 8 ms apart: some 150 in a second, fewer on a busy machine
    assert.ok(reads.length >= 50, reads.length + ' readings in a second');
    assert.ok(reads.some((ms) => ms % 1 !== 0), 'whole ms only: ' + reads.slice(0, 5).join(', '));
    assert.equal(await p.vs(() => window.broxPlayer.engine.clockReadsFine()), true);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('an empty state stops the film: the element is paused and emptied', async () => {
    const p = await stage({ films: [FILM_2] });
    await p.state(playing(filmId(FILM_2), 0, 1), -200);
    await p.until(async () => (await p.sent('playerPlaying')).length === 1, 'playing');
    await p.state({ seq: 2, playing: false, posMs: 0 });
    await p.until(() => p.vs(() => window.broxStage.player.getPlayerState() === -1), 'stopped');
    const el = await p.vs(() => {
      const v = document.getElementById('vplayer');
      return { paused: v.paused, src: v.getAttribute('src') };
    });
    assert.deepEqual(el, { paused: true, src: null });
    await p.close();
  });

  test('a first "not found" tells 5 and retries 2.5 s later at the party\'s place; the second tells 100', async () => {
    const p = await stage();
    const id = filmId(FILM_1);
    await p.state(playing(id, 10000, 1), -1000);
    await p.until(async () => (await p.sent('playerError')).length === 1, 'the first error');
    assert.deepEqual((await p.sent('playerError')).map((m) => [m.code, m.videoId]), [[5, id]]);
    assert.ok((await p.lines()).includes('🎬 the film: not found — loading it again in 2.5 s at the party\'s place'));
    assert.equal(p.asked.length, 1);
    await p.page.clock.runFor(2499);
    assert.equal(p.asked.length, 1);
    await p.page.clock.runFor(1);
    // The retry's start place is where the party is then, its aim included.
    await p.until(() => p.asked.length === 2, 'the retry');
    const [startSec, partyPos] = p.asked[1].place;
    // The party's place is read when the request arrives, which a busy machine delays, and the
    // retry aims ahead by the load time the page has learned, which a busy machine lengthens; the
    // wrong places (the first load's, or the song's start) are 2.5 s and more away.
    assert.ok(Math.abs(startSec * 1000 - partyPos) < 1500, `retry at ${startSec} s, the party at ${partyPos} ms`);
    assert.ok(partyPos > 13400, 'the party moved on by the wait: ' + partyPos);
    await p.until(async () => (await p.sent('playerError')).length === 2, 'the second error');
    assert.deepEqual((await p.sent('playerError')).map((m) => m.code), [5, 100]);
    assert.ok((await p.lines()).includes('🎬 the film cannot be opened here (not found twice in this state) — silent for it'));
    assert.equal(p.asked.length, 2);
    // Silent for it in this state: a load of it again asks for nothing.
    await p.vs(() => window.broxStage.loadVideo(_FILMS[1], 0, 1));
    await p.page.clock.runFor(3000);
    assert.equal(p.asked.length, 2);
    // The next state tries it afresh.
    await p.state(playing(id, 20000, 2), -1000);
    await p.until(() => p.asked.length === 3, 'a fresh try');
    await p.close();
  });

  test('a film that played on this page is retried after 2.5, 8 and 20 s, then given up', async () => {
    const films = [FILM_2];
    const p = await stage({ films });
    const id = filmId(FILM_2);
    await p.state(playing(id, 0, 1), -200);
    await p.until(async () => (await p.sent('playerPlaying')).length === 1, 'playing');
    films.length = 0; // its source stops answering
    await p.vs((v) => window.broxStage.loadVideo(v, 0, 2), id);
    for (const [n, wait] of [[2, 2500], [3, 8000], [4, 20000]]) {
      await p.until(() => p.asked.length === n, 'load ' + n);
      const said = (m) => m.line.includes('again in ' + wait / 1000 + ' s');
      await p.until(async () => (await p.sent('log')).some(said), 'the wait of ' + wait);
      // This suite's clock runs on in real time: stop it, then go to 1 ms before the retry is due,
      // counting the time a busy machine already let pass since the wait was set.
      await pauseNow(p.page);
      const { at } = (await p.sent('log')).find(said);
      const passed = (await p.page.evaluate(() => performance.now())) - at;
      if (passed < wait - 1) {
        await p.page.clock.runFor(wait - 1 - passed);
        assert.equal(p.asked.length, n, 'not before its wait');
      }
      await p.page.clock.resume();
    }
    await p.until(() => p.asked.length === 5, 'the last try');
    await p.until(async () => (await p.sent('playerError')).some((m) => m.code === 100), 'given up');
    assert.ok((await p.lines()).includes('🎬 the film cannot be opened here (not found after 3 tries) — silent for it'));
    assert.deepEqual((await p.sent('playerError')).map((m) => m.code), [5, 100]);
    await p.close();
  });

  test('a load ordered while paused that fails is not retried', async () => {
    const p = await stage();
    await p.state({ ...playing(filmId(FILM_1), 0, 1), playing: false });
    await p.until(async () => (await p.sent('playerError')).length === 1, 'the error');
    await p.page.clock.runFor(25000);
    assert.equal(p.asked.length, 1);
    assert.ok(!(await p.lines()).some((l) => l.includes('loading it again')));
    await p.close();
  });

  test('a film id of 401 characters, or one with lower-case escapes, is never opened', async () => {
    const long = filmId(FILM_1) + '%2F' + 'a'.repeat(401 - filmId(FILM_1).length - 3);
    assert.equal(long.length, 401);
    const lower = filmId(FILM_1).replace('%2F', '%2f');
    for (const id of [long, lower]) {
      const p = await stage({ films: [FILM_1] });
      await p.vs((v) => window.broxStage.loadVideo(v, 0, 7), id);
      await p.until(async () => (await p.sent('playerError')).length === 1, 'the error');
      assert.deepEqual((await p.sent('playerError')).map((m) => m.code), [100]);
      assert.ok((await p.lines()).includes('🎬 the film cannot be opened here (not one of the catalogue\'s own films) — silent for it'));
      assert.equal(p.asked.length, 0);
      await p.close();
    }
  });
});

describe('party files', () => {
  const fileState = (posMs, seq) => ({ source: 'file', fileId: 'a1', title: 'Track', playing: true, posMs, seq });

  test('a file ordered before its address raises -1 and 3; "fileUrl" 4 s later starts it at the party\'s place then', async () => {
    const p = await stage();
    await p.state(fileState(2000, 1), -500);
    await p.until(async () => (await p.codes()).length >= 2, 'the loading codes');
    assert.deepEqual((await p.codes()).slice(0, 2), [-1, 3]);
    await p.page.clock.runFor(4000);
    const orderedAt = await p.vs(() => window.broxStage.player.getCurrentTime());
    await p.handle({ m: 'fileUrl', fileId: 'a1', url: HOST + '/media/a1.wav' });
    await p.until(async () => (await p.sent('playerPlaying')).length === 1, 'the file playing');
    const [t, place] = await Promise.all([
      p.vs(() => document.getElementById('vplayer').currentTime),
      p.frame.evaluate(() => window.broxPlayer.engine.partyPlaceMs()),
    ]);
    // The party's place moved on by the 4 s; the order's own place is left behind.
    assert.ok(t * 1000 > orderedAt * 1000 + 3000, `started at ${t} s, ordered at ${orderedAt} s`);
    assert.ok(Math.abs(t * 1000 - place) < 1000, `element ${t} s, party ${place} ms`);
    assert.deepEqual((await p.sent('playerPlaying')).map((m) => m.videoId), ['f:a1']);
    await p.close();
  });

  test('an empty address gives "this PC could not get it" and 100; a later address starts it', async () => {
    const p = await stage();
    await p.handle({ m: 'fileUrl', fileId: 'a1', url: '' });
    await p.state(fileState(0, 1), -500);
    await p.until(async () => (await p.sent('playerError')).length === 1, 'the error');
    assert.deepEqual((await p.sent('playerError')).map((m) => [m.code, m.videoId]), [[100, 'f:a1']]);
    assert.ok((await p.lines()).includes('🎬 the file cannot be opened here (this PC could not get it) — silent for it'));
    await p.handle({ m: 'fileUrl', fileId: 'a1', url: HOST + '/media/a1.wav' });
    await p.until(async () => (await p.sent('playerPlaying')).length === 1, 'the file playing');
    await p.close();
  });

  test('getCurrentTime gives the start place until the starting seek lands', async () => {
    const p = await stage();
    await p.handle({ m: 'fileUrl', fileId: 'a1', url: HOST + '/media/a1.wav' });
    await p.state({ ...fileState(5000, 1), playing: false });
    const [reported, element] = await p.vs(() => [window.broxStage.player.getCurrentTime(),
      document.getElementById('vplayer').currentTime]);
    assert.deepEqual([reported, element], [5, 0]);
    // Cued at its place once the seek lands.
    await p.until(async () => (await p.codes()).includes(5), 'cued');
    assert.ok(Math.abs((await p.vs(() => document.getElementById('vplayer').currentTime)) - 5) < 0.05);
    await p.close();
  });
});

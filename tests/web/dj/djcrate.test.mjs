// The DJ panel's crate on the real main page, with the native side's messages given by hand and
// the stage frame's handle recorded: the party files' addresses, the order in which songs are
// measured and what stops a measure (a fixture worker answers at once, for another song, or
// fails), keys and the crate's order, a copy's failure, and the panel as people see it.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { FIXTURES, INIT, outputDir, pageSuite, party, rangeAnswer } from '../harness.mjs';
import { MP3_320K, repeat } from '../audiofiles.mjs';

const TONE = join(FIXTURES, 'audio/tone.wav');
const FAKE_WORKER = join(FIXTURES, 'djscan-fake.js');
const pages = pageSuite({ '/m/tone.wav': TONE, '/fake/djscan.js': FAKE_WORKER });
const url = (id) => '/m/tone.wav?f=' + id;
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

// A crate row as the native side sends it; measured rows carry durMs and a grid.
const row = (id, over = {}) => ({ id, title: 'Song ' + id, artist: '', ext: 'wav', size: 352844, durMs: 0, bpm: 0,
  firstMs: 0, lastMs: 0, url: url(id), ...over });
const crateMsg = (rows, over = {}) => ({ m: 'dj', crate: rows, opts: {}, host: true, deck: true, inParty: true, max: 300, ...over });
const fileState = (fileId, over = {}) => ({ m: 'state', state: { source: 'file', fileId, title: 'File ' + fileId, fileSize: 352844,
  playing: true, posMs: 0, anchorMs: 1000, seq: 7, ...over } });
const fileItem = (qid, fileId) => ({ qid, source: 'file', fileId, title: 'Next ' + fileId, addedBy: 'DJ Comet' });

// A page in a party whose stage frame records what it is handed, measuring with the fixture worker.
async function djPage(over = {}) {
  const p = await pages.open({ clock: true });
  await p.rx(INIT);
  await p.rx(party(over));
  await p.rx({ m: 'clock', g: 1000, off: 0, q: 1, ready: true });
  await p.page.evaluate(() => {
    window.BroxDJ.workerUrl = '/fake/djscan.js';
    // The visuals are the songs' part; a test of them here stands in for them itself.
    window.brox.get('visuals').glOk = () => false;
    window.__frame = [];
    document.getElementById('stage').contentWindow.broxPlayer = { handle: (m) => window.__frame.push(JSON.parse(JSON.stringify(m))) };
  });
  const requests = [];
  p.page.on('request', (r) => requests.push(decodeURIComponent(new URL(r.url()).search.slice(3))));
  await p.clearSent();
  p.frame = () => p.page.evaluate(() => window.__frame);
  p.fetched = () => requests.filter(Boolean);
  p.scanned = async () => (await p.sentNamed('djScan')).map((m) => m.id);
  p.logs = async () => (await p.sentNamed('log')).map((m) => m.line);
  // Moves the page's clock in steps while the fetches, decodes and the worker run in real time.
  p.runUntil = async (fn, arg, maxMs = 40000, step = 100) => {
    for (let t = 0; t < maxMs; t += step) {
      const v = await fn(arg);
      if (v) return v;
      await p.page.clock.runFor(step);
      await sleep(10);
    }
    return fn(arg);
  };
  return p;
}

describe('the party files\' addresses', () => {
  test('kept by the rule, at most 256, and handed to a fresh stage frame before the state', async () => {
    const p = await djPage();
    const cases = [
      { name: 'an outside address', msg: { fileId: 'abc', url: 'http://192.168.1.9/abc.mp3' }, kept: false },
      { name: 'a 65-character id', msg: { fileId: 'x'.repeat(65), url: '/x.mp3' }, kept: false },
      { name: 'the media origin', msg: { fileId: 'abc', url: 'https://media.palimbrosa.invalid/abc.mp3' }, kept: true },
      { name: 'an empty url replaces it', msg: { fileId: 'abc', url: '' }, kept: true },
      { name: 'one of the application\'s own places', msg: { fileId: 'def', url: '/def.mp3' }, kept: true },
    ];
    for (const c of cases) {
      await p.page.evaluate(() => { window.__frame.length = 0; });
      await p.rx({ m: 'fileUrl', ...c.msg });
      assert.deepEqual(await p.frame(), c.kept ? [{ m: 'fileUrl', ...c.msg }] : [], c.name);
    }
    for (let i = 0; i < 256; i++) await p.page.evaluate((i) => window.brox.rx({ m: 'fileUrl', fileId: 'n' + i, url: '/n' + i }), i);
    const kept = await p.page.evaluate(() => FILEURL_KEYS.slice());
    assert.equal(kept.length, 256);
    assert.deepEqual(kept.slice(0, 2), ['n0', 'n1'], 'the two earliest were dropped');
    assert.equal(await p.page.evaluate(() => FILEURL.has('abc') || FILEURL.has('def')), false);

    await p.rx(fileState('n5'));
    await p.page.evaluate(() => { window.__frame.length = 0; window.broxFromPlayer({ m: 'playerReady' }); });
    const names = (await p.frame()).map((m) => (m.m === 'fileUrl' ? 'fileUrl:' + m.fileId : m.m));
    const firstState = names.indexOf('state');
    assert.ok(firstState > 0, names.join());
    assert.deepEqual(names.slice(0, firstState).filter((n) => n.startsWith('fileUrl')), kept.map((id) => 'fileUrl:' + id));
    assert.ok(names.includes('djNext'), 'the next file is told again');
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

describe('measuring', () => {
  test('the party\'s songs first, key-only measures last, and the songs that are never measured', async () => {
    const p = await djPage({ queue: [fileItem('q1', 'nxt')] });
    await p.rx({ m: 'djFile', fileId: 'nxt', st: 'ready', pct: 100, url: url('nxt') });
    await p.rx({ m: 'djFile', fileId: 'now', st: 'ready', pct: 100, url: url('now') });
    await p.rx(fileState('now'));
    await p.rx(crateMsg([
      row('kkk', { durMs: 2000, bpm: 120, beatPer: 500, beatMs: 0 }),
      row('aaa'),
      row('big', { size: 30 * 1048576 }),
    ]));
    await p.runUntil(async () => (await p.scanned()).length >= 4, null, 20000);
    const times = await p.page.evaluate(() => window.BroxDJ.scanOrder.slice());
    assert.deepEqual(await p.scanned(), ['nxt', 'aaa', 'now', 'kkk'],
      'the next file at once, a crate row never measured, the song playing after its 8 s, the key-only row last');
    assert.deepEqual(times, ['nxt', 'aaa', 'now', 'kkk']);
    assert.equal(p.fetched().includes('big'), false, 'the 30 MiB file is never fetched');
    await p.page.evaluate(() => window.BroxDJ.open());
    const big = await p.page.textContent('.dj-row[data-id="big"] .dj-row-sub');
    assert.equal(big, '–:––');
    const sent = (await p.sentNamed('djScan')).find((m) => m.id === 'aaa');
    assert.deepEqual(sent, { m: 'djScan', id: 'aaa', durMs: 2000, bpm: 120, firstMs: 10, lastMs: 1990, beatMs: 100, beatPer: 500,
      key: 0, keyConf: 0.8 });
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('the song playing waits 8 s after it started; a copy ready later is measured at once', async () => {
    const p = await djPage();
    await p.page.evaluate(() => {
      window.__moods = [];
      window.brox.get('mascots').react = (kind, o) => window.__moods.push([kind, o.on]);
    });
    await p.rx({ m: 'djFile', fileId: 'now', st: 'ready', pct: 100, url: url('now') });
    await p.rx(fileState('now'));
    await p.page.clock.runFor(7900);
    await sleep(300);
    assert.deepEqual(await p.scanned(), [], 'not before 8 s');
    await p.runUntil(async () => (await p.scanned()).length === 1, null, 3000);
    assert.deepEqual(await p.scanned(), ['now']);

    await p.rx(fileState('late', { seq: 8 }));
    await p.page.clock.runFor(9000);
    await sleep(200);
    assert.deepEqual(await p.scanned(), ['now'], 'no address yet');
    await p.rx({ m: 'djFile', fileId: 'late', st: 'ready', pct: 100, url: url('late') });
    await p.runUntil(async () => (await p.scanned()).length === 2, null, 1000, 20);
    assert.deepEqual(await p.scanned(), ['now', 'late']);
    await p.rx({ m: 'state', state: { source: 'yt', videoId: 'abcdefghijk', playing: true, posMs: 0, anchorMs: 1000, seq: 9 } });
    assert.deepEqual(await p.page.evaluate(() => window.__moods), [['dj', true], ['dj', false]],
      'the dancers hear when a file starts and stops playing, not at each file');
    await p.close();
  });

  test('what stops a measure: each is logged once and never tried again', async () => {
    const p = await djPage();
    // A song the probe lets through but that decodes to 21 minutes.
    await p.page.evaluate(() => {
      const real = window.BroxDJ.decode;
      window.BroxDJ.decode = function decode(bytes) {
        if (window.__long) return Promise.resolve({ duration: 21 * 60, numberOfChannels: 1, sampleRate: 11025, getChannelData: () => new Float32Array(8) });
        return real.call(this, bytes);
      };
      window.__long = true;
    });
    await p.rx(crateMsg([row('longsong')]));
    await p.runUntil(async () => (await p.logs()).some((l) => l.includes('longsong')), null, 5000);
    await p.page.evaluate(() => { window.__long = false; });

    await p.rx(crateMsg([row('longsong'), row('slow1')]));
    await p.runUntil(async () => p.fetched().includes('slow1'), null, 3000);
    await sleep(300);
    await p.page.clock.runFor(29000);
    await sleep(100);
    assert.equal((await p.logs()).some((l) => l.includes('slow1')), false, 'an answer for another song is not this one\'s');
    await p.runUntil(async () => (await p.logs()).some((l) => l.includes('slow1')), null, 2000);

    await p.rx(crateMsg([row('longsong'), row('slow1'), row('boom1'), row('after1')]));
    await p.runUntil(async () => (await p.logs()).some((l) => l.includes('boom1')), null, 5000);
    await p.page.clock.runFor(2000);
    await sleep(300);
    await p.rx(crateMsg([row('longsong'), row('slow1'), row('boom1'), row('after1'), row('after2')]));
    await p.page.clock.runFor(2000);
    await sleep(300);

    const lines = (await p.logs()).filter((l) => l.startsWith('🎧'));
    assert.deepEqual(lines, [
      '🎧 the song longsong could not be measured: too long to measure',
      '🎧 the song slow1 could not be measured: the measure took too long',
      '🎧 the song boom1 could not be measured: worker error',
    ]);
    assert.deepEqual(p.fetched().filter((id) => id === 'longsong'), ['longsong'], 'never fetched again');
    assert.equal(p.fetched().some((id) => id.startsWith('after')), false, 'a worker error stops all measuring');
    assert.deepEqual(await p.scanned(), []);
    await p.close();
  });

  test('a long file is taken in ranges where its host answers them, and decoded whole', async () => {
    const p = await djPage();
    // FNV-1a over every byte in order, here and in the page: a slice lost, doubled or out of place
    // changes it.
    const fnv = (b) => {
      let h = 0x811c9dc5;
      for (let i = 0; i < b.length; i++) h = Math.imul(h ^ b[i], 0x1000193) >>> 0;
      return h;
    };
    const files = {
      long: { body: Buffer.from(repeat(MP3_320K, 2400)), ranges: true }, // 2.4 MiB
      whole: { body: Buffer.from(repeat(MP3_320K, 1100)), ranges: false },
      empty: { body: Buffer.alloc(0), ranges: true },
    };
    const asked = {};
    await p.page.route('**/m/file.mp3?*', (route) => {
      const id = new URL(route.request().url()).searchParams.get('f');
      const range = route.request().headers().range;
      (asked[id] ??= []).push(range || 'whole');
      const f = files[id];
      return route.fulfill(f.ranges ? rangeAnswer(f.body, range, '.mp3') : { status: 200, contentType: 'audio/mpeg', body: f.body });
    });
    await p.page.evaluate(() => {
      const hash = (b) => {
        let h = 0x811c9dc5;
        for (let i = 0; i < b.length; i++) h = Math.imul(h ^ b[i], 0x1000193) >>> 0;
        return h;
      };
      const real = window.BroxDJ.decode;
      window.__decoded = {};
      window.BroxDJ.decode = function decode(bytes) {
        const b = new Uint8Array(bytes);
        window.__decoded[b.length] = hash(b);
        return real.call(this, bytes);
      };
    });
    const rows = Object.keys(files).map((id) => row(id, { url: '/m/file.mp3?f=' + id, size: files[id].body.length, ext: 'mp3' }));
    await p.rx(crateMsg(rows));
    await p.runUntil(async () => (await p.scanned()).length + (await p.logs()).filter((l) => l.startsWith('🎧')).length >= 3, null, 20000);
    assert.deepEqual(asked, {
      long: ['bytes=0-1048575', 'bytes=1048576-2097151', 'bytes=2097152-3145727'],
      whole: ['bytes=0-1048575'],
      empty: ['bytes=0-1048575', 'whole'],
    });
    const decoded = await p.page.evaluate(() => window.__decoded);
    assert.deepEqual(decoded, { [files.long.body.length]: fnv(files.long.body), [files.whole.body.length]: fnv(files.whole.body) });
    assert.deepEqual((await p.scanned()).sort(), ['long', 'whole']);
    assert.deepEqual((await p.logs()).filter((l) => l.startsWith('🎧')), ['🎧 the song empty could not be measured: not decoded (format)']);
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

describe('keys and the crate\'s order', () => {
  test('labels, hints and how two keys fit', async () => {
    const p = await djPage();
    const got = await p.page.evaluate(() => {
      const dj = window.BroxDJ;
      dj.crate = [
        { id: 'c2', key: 0, keyConf: 0.2 }, { id: 'c1', key: 0, keyConf: 0.1 }, { id: 'cm', key: 0, keyConf: 0.9 },
        { id: 'am', key: 21, keyConf: 0.9 }, { id: 'gm', key: 7, keyConf: 0.9 }, { id: 'b12', key: 4, keyConf: 0.9 },
        { id: 'b1', key: 11, keyConf: 0.9 }, { id: 'fs', key: 6, keyConf: 0.9 },
      ];
      const label = (id) => dj.keyLabel(dj.keyOf(id));
      const fit = (a, b) => dj.harmony(dj.keyOf(a), dj.keyOf(b)).why;
      return {
        labels: ['c2', 'c1', 'cm', 'am', 'gm', 'b12', 'b1'].map(label),
        fits: [fit('am', 'cm'), fit('gm', 'cm'), fit('b12', 'b1'), fit('cm', 'cm'), fit('fs', 'cm')],
        hint: dj.keyTitle(dj.keyOf('am')),
      };
    });
    assert.deepEqual(got.labels, ['8B?', '', '8B', '8A', '9B', '12B', '1B']);
    assert.deepEqual(got.fits, ['DJ_KEY_REL', 'DJ_KEY_STEP', 'DJ_KEY_STEP', 'DJ_KEY_SAME', 'DJ_KEY_CLASH']);
    assert.equal(got.hint, 'Key Am (8A on the Camelot wheel) — 90% sure');
    await p.close();
  });

  test('by tempo and by key, ties in the crate\'s order, kept across a reload', async () => {
    const rows = [
      row('t128', { durMs: 1000, bpm: 128, url: '' }), row('tnone', { durMs: 1000, url: '' }),
      row('t90', { durMs: 1000, bpm: 90, url: '' }), row('t90b', { durMs: 1000, bpm: 90, url: '' }),
      row('k2a', { durMs: 1000, key: 18, keyConf: 0.9, url: '' }), row('k1b', { durMs: 1000, key: 11, keyConf: 0.9, url: '' }),
      row('k1a', { durMs: 1000, key: 20, keyConf: 0.9, url: '' }),
    ];
    const order = (p) => p.page.$$eval('.dj-row', (els) => els.map((e) => e.dataset.id));
    const p = await djPage();
    await p.rx(crateMsg(rows));
    await p.page.evaluate(() => window.BroxDJ.open());
    assert.deepEqual(await order(p), rows.map((r) => r.id), 'as added');
    await p.page.click('.dj-sort [data-sort="bpm"]');
    assert.deepEqual((await order(p)).slice(0, 4), ['t90', 't90b', 't128', 'tnone']);
    await p.page.click('.dj-sort [data-sort="key"]');
    assert.deepEqual((await order(p)).slice(0, 3), ['k1a', 'k1b', 'k2a']);
    await p.page.reload();
    await p.page.evaluate(() => document.getElementById('openingSkip').click());
    await p.rx(INIT);
    await p.rx(party());
    await p.rx(crateMsg(rows));
    await p.page.evaluate(() => window.BroxDJ.open());
    assert.deepEqual((await order(p)).slice(0, 3), ['k1a', 'k1b', 'k2a'], 'the order is remembered');
    await p.close();
  });
});

describe('the panel', () => {
  test('a failed copy of the song playing toasts once; titles stay text', async () => {
    const p = await djPage();
    await p.rx(fileState('now'));
    const failed = (id) => p.rx({ m: 'djFile', fileId: id, st: 'failed' });
    await failed('other');
    assert.deepEqual(await p.toasts(), [], 'another file\'s failure is the console\'s to show');
    await failed('now');
    await failed('now');
    assert.deepEqual(await p.toasts(), ['🎧 This PC could not copy the song from the device that shared it']);
    await p.page.clock.runFor(5000);
    await failed('now');
    assert.deepEqual(await p.toasts(), [], 'once per file for the page\'s life');

    const evil = '<img src=x onerror="window.__owned=1">';
    await p.rx(crateMsg([row('x1', { title: evil, durMs: 1000, url: '' })]));
    await p.page.evaluate(() => window.BroxDJ.open());
    assert.equal(await p.page.textContent('.dj-row[data-id="x1"] .dj-row-name'), '🎵 ' + evil);
    assert.equal(await p.page.$$eval('.dj-sheet img', (els) => els.length), 0);
    assert.equal(await p.page.evaluate(() => window.__owned), undefined);
    await p.close();
  });
});

describe('the transport row', () => {
  test('a crate song shows the length the crate measured and fills its progress bar', async () => {
    const p = await djPage();
    await p.rx(crateMsg([row('len', { durMs: 60000, url: '' })]));
    await p.rx(fileState('len', { anchorMs: 1000 }));
    await p.page.clock.runFor(15000);
    const shown = () => p.page.evaluate(() => [document.getElementById('timeLine').textContent,
      document.getElementById('progressFill').style.width]);
    const [line, width] = await shown();
    assert.match(line, /^0:1\d \/ 1:00$/);
    assert.ok(parseFloat(width) > 20 && parseFloat(width) < 30, width);
    // A party file this PC has not measured has no length to show.
    await p.rx(fileState('other', { anchorMs: 1000, seq: 8 }));
    await p.page.clock.runFor(500);
    assert.deepEqual((await shown()).map((t) => t.replace(/^\d+:\d+ /, '')), ['/ –:––', '0%']);
    await p.close();
  });

  test('▶ on a song paused at its end plays it again from its start and says so', async () => {
    const p = await djPage();
    await p.rx(crateMsg([row('len', { durMs: 60000, url: '' })]));
    const sentTransport = async () => (await p.sent()).filter((m) => m.m === 'seek' || m.m === 'play' || m.m === 'pause');
    for (const [posMs, want] of [[60000, [{ m: 'seek', ms: 0 }, { m: 'play' }]], [30000, [{ m: 'play' }]]]) {
      await p.rx(fileState('len', { playing: false, posMs, anchorMs: 1000, seq: posMs }));
      await p.clearSent();
      await p.page.click('#btnPlay');
      assert.deepEqual(await sentTransport(), want, String(posMs));
    }
    assert.deepEqual((await p.toasts()).filter((t) => t.startsWith('▶')), ['▶ The song had ended — it plays again from the start.']);
    await p.close();
  });
});

describe('the visuals on music files', () => {
  test('the flashing-light warning comes once per page load; Close leaves the song without them, Start brings them up', async () => {
    for (const c of [{ press: 'close', up: [false, false] }, { press: 'start', up: [true, true] }]) {
      const p = await djPage();
      // The visuals themselves are the songs' part: here they only count their bring-ups.
      await p.page.evaluate(() => {
        const vis = window.brox.get('visuals');
        window.__ups = 0;
        let running = false;
        Object.assign(vis, { glOk: () => true, running: () => running, auto: () => running,
          bringUp: () => { running = true; window.__ups++; }, end: () => { running = false; } });
      });
      const warnings = () => p.page.$$eval('.sheet-back:not(.closing) .sheet', (els) => els.length);
      await p.rx(fileState('one'));
      assert.equal(await warnings(), 1, c.press + ': asked');
      await p.page.click(c.press === 'close' ? '.sheet .sheet-buttons .btn:not(.primary)' : '.sheet .sheet-buttons .btn.primary');
      const up1 = await p.page.evaluate(() => window.__ups > 0);
      await p.rx({ m: 'state', state: { source: 'yt', videoId: 'abcdefghijk', playing: true, posMs: 0, anchorMs: 1000, seq: 8 } });
      await p.rx(fileState('two', { seq: 9 }));
      const up2 = await p.page.evaluate(() => window.__ups > 1);
      assert.deepEqual([up1, up2], c.up, c.press);
      assert.equal(await warnings(), 0, c.press + ': not asked again');
      assert.equal(await p.page.evaluate(() => localStorage.getItem('vis_warned')), c.press === 'start' ? '1' : null);
      await p.close();
    }
  });

  test('the DJ console covers the visuals: their warning goes when it opens, waits under it, comes once it closed', async () => {
    const p = await djPage();
    await p.page.evaluate(() => {
      Object.assign(window.brox.get('visuals'), { glOk: () => true, running: () => false, auto: () => false });
      // The console's open state stands in for the console: this is the panel's side of it.
      window.__djcOpen = false;
      window.brox.get('dj').isOpen = () => window.__djcOpen;
    });
    const warnings = () => p.page.$$eval('.sheet-back:not(.closing) .sheet', (els) => els.length);
    await p.rx(fileState('one'));
    assert.equal(await warnings(), 1, 'asked before the console');
    await p.page.evaluate(() => {
      window.__djcOpen = true;
      window.BroxDJ.forConsole.closeDjPanel();
    });
    assert.equal(await warnings(), 0, 'closed as the console opens');
    await p.rx(fileState('two', { seq: 9 }));
    assert.equal(await warnings(), 0, 'not asked over the console');
    await p.page.evaluate(() => { window.__djcOpen = false; });
    await p.rx(fileState('two', { seq: 10, posMs: 5000 }));
    assert.equal(await warnings(), 1, 'asked again once the console closed');
    await p.close();
  });
});

describe('the panel as people see it', () => {
  const KEYS = [0, 7, 21, 2, 16, 9, 4, 11, 19, 5, 14, 1];
  const rows = KEYS.map((key, i) => row('r' + i, {
    title: ['Night Drive', 'Sunrise over the Lagoon', 'Bassline Carnival', 'Velvet', 'Cosmic Dodo', 'Mango Groove',
      'Tropical Thunder (Extended Mix)', 'Lazy Sunday', 'Neon Palace', 'Barefoot', 'Golden Cyclone', 'Disco Safari'][i],
    artist: i % 3 ? 'DJ Comet' : '', durMs: 180000 + i * 7000, bpm: 96 + i * 3, beatMs: 100, beatPer: 60000 / (96 + i * 3),
    key, keyConf: i === 5 ? 0.2 : 0.8, url: '' }));
  const measure = {
    durMs: 180000, bpm: 96, firstMs: 800, lastMs: 178000, beatMs: 100, beatPer: 625, key: 0, keyConf: 0.8, envMs: 100,
    peaks: Array.from({ length: 600 }, (_, i) => Math.round(120 + 100 * Math.sin(i / 9) * Math.sin(i / 53))),
    env: Array.from({ length: 1800 }, (_, i) => Math.round(140 + 90 * Math.sin(i / 3))),
  };

  for (const view of [{ width: 1180, height: 780 }, { width: 600, height: 900 }]) {
    test(`at ${view.width}×${view.height}: the sheet with twelve rows and the set on each tab, within the window`, async () => {
      const p = await djPage({ queue: [fileItem('q1', 'r4')] });
      await p.page.setViewportSize(view);
      await p.rx(crateMsg(rows));
      await p.rx(fileState('r0', { posMs: 42000 }));
      await p.page.evaluate((m) => window.BroxDJ.keepScan('r0', m), measure);
      await p.page.evaluate(() => window.BroxDJ.cuesOf('r0'));
      await p.page.click('#btnDjMode');
      assert.equal(await p.visible('.dj-sheet'), true);
      await p.page.click('.dj-set-head');
      for (const tab of ['deck', 'fx', 'mix', 'pads']) {
        await p.page.click(`.dj-tab[data-tab="${tab}"]`);
        await p.page.clock.runFor(500);
        const fit = await p.page.evaluate(() => {
          const sheet = document.querySelector('.dj-sheet');
          const r = sheet.getBoundingClientRect();
          const body = sheet.querySelector('.sheet-body');
          const outside = [...sheet.querySelectorAll('*')].filter((el) => {
            const b = el.getBoundingClientRect();
            return b.width > 0 && (b.left < r.left - 1 || b.right > r.right + 1);
          }).map((el) => el.className || el.tagName);
          return { inWindow: r.left >= 0 && r.right <= window.innerWidth, outside,
            sideways: body.scrollWidth > body.clientWidth || document.documentElement.scrollWidth > window.innerWidth };
        });
        assert.deepEqual(fit, { inWindow: true, outside: [], sideways: false }, tab);
        await p.page.screenshot({ path: join(outputDir(), `djpanel-${view.width}x${view.height}-${tab}.png`), fullPage: false });
        await p.page.locator('.dj-sheet .sheet-body').screenshot({ path: join(outputDir(), `djpanel-${view.width}x${view.height}-${tab}-sheet.png`) });
      }
      // A click a quarter into the waveform moves the party a quarter into the song.
      const box = await p.page.locator('.dj-wave').boundingBox();
      await p.page.mouse.click(box.x + box.width / 4, box.y + box.height / 2);
      const [seek] = await p.sentNamed('seek');
      assert.ok(Math.abs(seek.ms - 45000) <= 400, 'seek to ' + seek.ms);
      assert.deepEqual(p.errors, []);
      await p.close();
    });
  }

  test('a member\'s sheet says the song playing is the party\'s, shared by whom, above its own empty crate', async () => {
    const member = { role: 2, myId: 'a1b2c3', djId: 'pc-00112233aabbccdd', myIp: '192.168.1.31' };
    const p = await djPage(member);
    await p.rx(crateMsg([], { host: false, deck: false }));
    await p.rx(fileState('h1', { srvIp: '192.168.1.20', srvPort: 42902 }));
    await p.page.click('#btnDjMode');
    const whose = () => p.text('.dj-now .dj-now-whose');
    assert.equal(await whose(), "🔊 Playing in the party now — shared by DJ Comet, not in this PC's crate");
    await p.rx(fileState('h2', { srvIp: '192.168.1.77', seq: 8 }));
    assert.equal(await whose(), "🔊 Playing in the party now — shared by another device, not in this PC's crate");
    await p.rx(crateMsg([row('h2')], { host: false, deck: false }));
    assert.equal(await whose(), "🔊 Playing in the party now — a song from this PC's crate");
    await p.close();
  });

  test('tried as a new user would: open, add, queue, fold, move between tabs with the arrows, close', async () => {
    const p = await djPage();
    await p.rx(crateMsg([]));
    await p.page.click('#btnDjMode');
    assert.deepEqual(await p.sentNamed('djOpen'), [{ m: 'djOpen' }]);
    assert.match(await p.text('.dj-list'), /Add MP3, M4A, FLAC, OGG or WAV files/);
    assert.equal(await p.page.isDisabled('.dj-top .btn:nth-child(2)'), true, 'nothing to queue');
    await p.page.click('.dj-top .btn.primary');
    assert.deepEqual(await p.sentNamed('djAddFiles'), [{ m: 'djAddFiles', title: 'Add music to the crate' }]);
    await p.rx(crateMsg(rows.slice(0, 3)));
    await p.page.click('.dj-top .btn:nth-child(2)');
    assert.deepEqual(await p.sentNamed('djQueueAll'), [{ m: 'djQueueAll' }]);
    assert.deepEqual(await p.toasts(), ['🔥 The crate is in the queue']);
    await p.page.click('.dj-row[data-id="r1"] .dj-queue');
    assert.deepEqual(await p.sentNamed('djQueue'), [{ m: 'djQueue', id: 'r1' }]);
    assert.equal(await p.text('.dj-row[data-id="r1"] .dj-queue'), '✓');
    await p.page.click('.dj-row[data-id="r2"] .dj-play');
    assert.deepEqual(await p.sentNamed('djPlay'), [{ m: 'djPlay', id: 'r2' }]);
    await p.page.click('.dj-opt-shuffle');
    assert.deepEqual(await p.sentNamed('djOpts'), [{ m: 'djOpts', shuffle: true, loop: false, skip: false }]);

    await p.rx(fileState('r2'));
    assert.equal(await p.visible('.dj-set'), true, 'the set comes with a music file');
    await p.page.click('.dj-set-head');
    assert.equal(await p.page.evaluate(() => localStorage.getItem('dj_set_open')), '1');
    assert.deepEqual((await p.frame()).filter((m) => m.m === 'djfxMeter').at(-1), { m: 'djfxMeter', on: true });
    await p.page.click('.dj-tab[data-tab="deck"]');
    await p.page.keyboard.press('ArrowRight');
    await p.page.keyboard.press('ArrowRight');
    assert.equal(await p.page.evaluate(() => localStorage.getItem('dj_tab')), 'mix');
    assert.equal(await p.visible('.dj-page-mix'), true);
    await p.page.keyboard.press('Escape');
    await p.page.clock.runFor(300);
    assert.equal(await p.page.$('.dj-sheet'), null, 'Esc closes the panel');
    assert.deepEqual((await p.frame()).filter((m) => m.m === 'djfxMeter').at(-1), { m: 'djfxMeter', on: false });
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

describe('the console\'s window', () => {
  test('carries every entry the console reads, each answering from the page as it is now', async () => {
    const p = await djPage({ queue: [fileItem('q1', 'nx')] });
    await p.rx(crateMsg([row('cm', { durMs: 200000, bpm: 120, beatMs: 120, beatPer: 500, key: 0, keyConf: 0.9, artist: 'Tiko' }),
      row('nx', { durMs: 1000, key: 7, keyConf: 0.5, url: '/nx.wav' })]));
    await p.rx({ m: 'djFile', fileId: 'nx', st: 'fetching', pct: 140 });
    await p.rx(fileState('cm', { posMs: 61230, anchorMs: 1000 }));
    const got = await p.page.evaluate(() => {
      const c = window.BroxDJ.forConsole;
      const names = ['state', 'hostNow', 'posAt', 'beatFrom', 'send', 'toFrame', 'shadow', 'musicGain', 'w', 't', 'langCode',
        'toast', 'log', 'inParty', 'isHost', 'isDj', 'djId', 'phonesIn', 'floorNow', 'floorWord', 'crate', 'rowOf', 'nameOf',
        'gridOf', 'keyOf', 'bpmOf', 'durOf', 'scanOf', 'wantScan', 'camelot', 'harmony', 'keyTitle', 'cuesOf', 'saveCues',
        'urlOf', 'copyPct', 'copyFailed', 'nextFile', 'isFileSong', 'stageOffsetMs', 'closeDjPanel', 'cover', 'addFiles'];
      c.saveCues('cm', [1000, null, 3000]);
      return {
        missing: names.filter((n) => c[n] === undefined),
        state: c.state.fileId,
        place: c.posAt(c.state, c.hostNow()),
        beat: c.beatFrom(c.gridOf('cm'), c.state, 1000),
        who: [c.inParty(), c.isHost(), c.isDj(), c.djId(), c.phonesIn(), c.floorNow()],
        row: [c.nameOf(c.rowOf('cm')), c.crate.length, c.bpmOf('cm'), c.durOf('cm')],
        key: [c.keyOf('cm'), c.camelot(7), c.harmony(0, 7), c.keyTitle(c.keyOf('nx'))],
        cues: c.cuesOf('cm'),
        files: [c.urlOf('nx'), c.urlOf('toString'), c.copyPct('nx'), c.copyFailed('nx'), c.nextFile().id, c.isFileSong(c.state)],
        offset: Number.isNaN(c.stageOffsetMs()),
        gain: c.musicGain(),
        words: [c.w('DJ_KEY_SAME'), c.floorWord('speech'), c.langCode()],
      };
    });
    assert.deepEqual(got.missing, []);
    assert.equal(got.state, 'cm');
    assert.equal(got.place, 61230);
    assert.equal(got.beat, 1390, 'the first beat at or after the party clock now, 61,620 ms into the song');
    assert.deepEqual(got.who, [true, true, true, 'pc-00112233aabbccdd', 1, '']);
    assert.deepEqual(got.row, ['Tiko – Song cm', 2, 120, 200000]);
    assert.deepEqual(got.key, [{ key: 0, conf: 0.9 }, '9B', { ok: true, why: 'DJ_KEY_STEP' }, 'Key G (9B on the Camelot wheel) — 50% sure']);
    assert.deepEqual(got.cues, [1000, null, 3000, null, null, null, null, null]);
    assert.deepEqual(got.files, ['/nx.wav', '', 100, false, 'nx', true]);
    assert.equal(got.offset, true, 'a frame without an engine has no offset');
    assert.deepEqual(got.gain, { duck: 100, vol: 80, silent: false });
    assert.deepEqual(got.words, ['same key', 'A speech has the floor — no mix until it ends', 'en']);
    await p.close();
  });
});

// The audio probe bounds what a decoder can decode from a file's own bytes, believing no stated
// length; the main page's decoding guard takes any party file id and keeps the files a dead page
// was decoding from being decoded again.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { FIXTURES, pageSuite, INIT } from '../harness.mjs';
import {
  MP3_8K, MP3_128K, MP3_320K, SPEEX_HEAD, THEORA_HEAD, concat, flac, mp4, oggPage, repeat, withDataSize, xingFrame,
} from '../audiofiles.mjs';

const { probe, fits } = createRequire(import.meta.url)('../../../web/songs/audioprobe.js');
const fixture = (name) => new Uint8Array(readFileSync(join(FIXTURES, 'audio', name)));
const HOUR = 3600000;
const DAY = 24 * HOUR;

describe('the audio probe', () => {
  const vorbis = probe(fixture('tone.ogg'));

  const cases = [
    { name: 'an hour of 8 kbps MP3, one frame repeated', bytes: () => repeat(MP3_8K, 50000), kind: 'mp3', ms: HOUR, ch: 1, fits20: 'toolong' },
    { name: '4 minutes at 320 kbps', bytes: () => repeat(MP3_320K, Math.ceil(240000 / (1152 / 44.1))), kind: 'mp3', ms: 240000, ch: 2, fits20: '' },
    { name: 'a frame-count tag claiming 3 minutes over a day of frames', bytes: () => repeat(MP3_8K, DAY / 72 - 1, xingFrame(2500)), kind: 'mp3', ms: DAY, ch: 1 },
    { name: 'an MP3 behind an ID3 tag', bytes: () => repeat(MP3_128K, 100, concat(Uint8Array.from([0x49, 0x44, 0x33, 3, 0, 0, 0, 0, 1, 0]), new Uint8Array(128))), kind: 'mp3', ms: 100 * 1152 / 44.1, ch: 2 },
    { name: 'a FLAC whose STREAMINFO says 3 minutes over 24 hours of frames', bytes: () => flac(180 * 44100, Math.round(DAY / 1000 * 44100 / 4096)), kind: 'flac', ms: DAY, ch: 2 },
    { name: 'a FLAC with no valid frame', bytes: () => flac(180 * 44100, 0), why: 'format' },
    { name: 'Ogg with Theora and Vorbis: the Vorbis only', bytes: () => concat(oggPage(7, [THEORA_HEAD], { bos: true }), fixture('tone.ogg')), kind: 'vorbis', ms: vorbis.ms, ch: 2 },
    { name: 'Ogg with Speex', bytes: () => oggPage(9, [SPEEX_HEAD], { bos: true }), why: 'format' },
    { name: 'MP4 "mp4a" AAC: 1024 a sample', bytes: () => mp4('mp4a', 4307), kind: 'm4a', ms: 4307 * 1024 / 44.1, ch: 2 },
    { name: 'MP4 with a codec it does not know', bytes: () => mp4('zzz1', 4307), why: 'format' },
    { name: 'WAV whose data size is 0xFFFFFFFF: the rest of the file', bytes: () => withDataSize(concat(fixture('tone.wav'), new Uint8Array(44100 * 4)), 0xffffffff), kind: 'wav', ms: 3000, ch: 2 },
    { name: 'no bytes', bytes: () => new Uint8Array(0), why: 'format' },
    { name: 'bytes of no kind', bytes: () => Uint8Array.from({ length: 5000 }, (_, i) => (i * 7) & 0x7f), why: 'format' },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const r = probe(c.bytes());
      if (c.why) {
        assert.equal(r.ok, false);
        assert.equal(r.why, c.why);
        assert.equal(fits(r, 1200000), 'format');
        return;
      }
      assert.equal(r.ok, true, JSON.stringify(r));
      assert.equal(r.kind, c.kind);
      assert.ok(Math.abs(r.ms - c.ms) <= c.ms * 0.001, `${r.ms} ms, not ${c.ms}`);
      assert.equal(r.ch, c.ch);
      if ('fits20' in c) assert.equal(fits(r, 1200000), c.fits20);
    });
  }

  test('fits holds a file to the memory of a stereo file of the limit', () => {
    const table = [
      [{ ok: true, ms: 600000, ch: 6 }, 1200000, 'toolong'], // 10 min × 6 > 20 min × 2
      [{ ok: true, ms: 600000, ch: 4 }, 1200000, ''],
      [{ ok: true, ms: 600000, ch: 9 }, 1200000, 'channels'],
      [{ ok: true, ms: 600000, ch: 0 }, 1200000, 'channels'],
      [{ ok: true, ms: 1200001, ch: 1 }, 1200000, 'toolong'],
      [{ ok: false, ms: 0, ch: 0, why: 'format' }, 1200000, 'format'],
      [null, 1200000, 'format'],
    ];
    for (const [r, max, why] of table) assert.equal(fits(r, max), why, JSON.stringify(r));
  });
});

describe('the probe against the browser\'s own decoder', () => {
  const suite = pageSuite();
  test('every file probes to at least what decodeAudioData decodes of it', async () => {
    const files = {
      'tone.wav': fixture('tone.wav'),
      'tone.flac': fixture('tone.flac'),
      'tone.ogg': fixture('tone.ogg'),
      'click128.wav': fixture('click128.wav'),
      'silent.mp3': repeat(MP3_128K, 200),
      'tagged.mp3': repeat(MP3_128K, 200, xingFrame(10)),
    };
    const p = await suite.open();
    try {
      for (const [name, bytes] of Object.entries(files)) {
        const got = await p.page.evaluate(async (list) => {
          const b = Uint8Array.from(list);
          const r = window.BroxAudioProbe.probe(b);
          const ctx = new OfflineAudioContext(1, 1, 44100);
          const buf = await ctx.decodeAudioData(b.buffer.slice(0));
          return { probed: r.ms, decoded: (buf.length / buf.sampleRate) * 1000 };
        }, Array.from(bytes));
        assert.ok(got.decoded > 0, name + ' decoded nothing');
        assert.ok(got.probed >= got.decoded - 0.05, `${name}: probed ${got.probed} ms, decoded ${got.decoded} ms`);
      }
    } finally {
      await p.close();
    }
  });
});

describe('the decoding guard on the main page', () => {
  const suite = pageSuite();
  test('any party file id is reported and refused once the program lists it', async () => {
    const p = await suite.open({ clock: true });
    try {
      await p.rx(INIT);
      const ids = ['ph-0042_x', '0123456789abcdef', 'A'.repeat(64)];
      const bad = ['', 'a b', 'A'.repeat(65), 'f:abc', 42];
      await p.page.evaluate(([good, wrong]) => {
        for (const id of [...good, ...wrong]) window.BroxDecodeHook(id, true);
        window.BroxDecodeHook(good[0], false);
        window.BroxDecodeHook(good[0], 'yes');
      }, [ids, bad]);
      assert.deepEqual(await p.sentNamed('djDecode'), [
        ...ids.map((fileId) => ({ m: 'djDecode', fileId, on: true })),
        { m: 'djDecode', fileId: ids[0], on: false },
        { m: 'djDecode', fileId: ids[0], on: false },
      ]);

      // The program's list at the next load: the phone's file among this PC's own.
      await p.rx({ m: 'djDecodeNo', ids: ['ph-0042_x', '0123456789abcdef', 'no way', 7] });
      await p.rx({ m: 'djDecodeNo', ids: Array.from({ length: 70 }, (_, i) => 'n' + i) });
      const no = await p.page.evaluate(() => Object.keys(window.BroxDecodeNo).sort());
      const expected = ['ph-0042_x', '0123456789abcdef', ...Array.from({ length: 64 }, (_, i) => 'n' + i)].sort();
      assert.deepEqual(no, expected);
    } finally {
      await p.close();
    }
  });

  test('a file named as a member every object has is refused only once it is listed', async () => {
    const p = await suite.open({ clock: true });
    try {
      await p.rx(INIT);
      const names = ['constructor', 'toString', 'valueOf', 'hasOwnProperty', 'isPrototypeOf', 'toLocaleString', '__proto__'];
      const refused = () => p.page.evaluate((ids) => ids.filter((id) => !!window.BroxDecodeNo[id]), names);
      assert.deepEqual(await refused(), []);
      await p.rx({ m: 'djDecodeNo', ids: ['toString', '__proto__'] });
      assert.deepEqual(await refused(), ['toString', '__proto__']);
    } finally {
      await p.close();
    }
  });
});

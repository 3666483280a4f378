// Music files the audio probe's tests put together from a few bytes: MP3 frames repeated, FLAC
// frame headers under a STREAMINFO that lies, MP4 box trees and Ogg pages. None of them carries
// real sound; each has exactly the frames, boxes and pages a decoder would walk.

// One MPEG audio frame of silence: a header and zeros to its length.
export function mp3Frame({ b1, b2, b3 = 0x44, len }) {
  const f = new Uint8Array(len);
  f.set([0xff, b1, b2, b3]);
  return f;
}
// MPEG-2.5 layer 3, 8 kbps at 8000 Hz, mono: 72 bytes, 576 samples (72 ms).
export const MP3_8K = mp3Frame({ b1: 0xe3, b2: 0x18, b3: 0xc0, len: 72 });
// MPEG-1 layer 3, 320 kbps at 44,100 Hz, stereo, no padding: 1044 bytes, 1152 samples.
export const MP3_320K = mp3Frame({ b1: 0xfb, b2: 0xe0, len: 1044 });
// MPEG-1 layer 3, 128 kbps at 44,100 Hz, stereo: 417 bytes.
export const MP3_128K = mp3Frame({ b1: 0xfb, b2: 0x90, len: 417 });

export function repeat(frame, n, head = new Uint8Array(0)) {
  const out = new Uint8Array(head.length + frame.length * n);
  out.set(head);
  for (let i = 0; i < n; i++) out.set(frame, head.length + i * frame.length);
  return out;
}

export function concat(...parts) {
  const out = new Uint8Array(parts.reduce((s, p) => s + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

const ascii = (s) => Uint8Array.from(s, (c) => c.charCodeAt(0));
const be32 = (v) => [(v >>> 24) & 255, (v >>> 16) & 255, (v >>> 8) & 255, v & 255];
const le32 = (v) => [v & 255, (v >>> 8) & 255, (v >>> 16) & 255, (v >>> 24) & 255];

// An MP3 whose first frame holds a "Xing" tag with a frame count: what a player believes.
export function xingFrame(frames) {
  const f = MP3_8K.slice();
  // Side information of MPEG-2.5 mono is 9 bytes; the tag follows it.
  f.set([...ascii('Xing'), 0, 0, 0, 1, ...be32(frames)], 4 + 9);
  return f;
}

function crc8(bytes) {
  let crc = 0;
  for (const b of bytes) {
    crc ^= b;
    for (let k = 0; k < 8; k++) crc = crc & 0x80 ? ((crc << 1) ^ 7) & 255 : (crc << 1) & 255;
  }
  return crc;
}

// A FLAC stream: "fLaC", a STREAMINFO (44,100 Hz, stereo) whose total says `statedSamples`, and
// `frames` frame headers of 4096 samples each, 16 bytes apart.
export function flac(statedSamples, frames) {
  const info = new Uint8Array(34);
  info.set([0x10, 0x00, 0x10, 0x00]); // block sizes 4096
  // rate 44100 (20 bits), channels 2 (3 bits, less one), 16 bits a sample (5 bits, less one),
  // total samples (36 bits; the top 4 bits 0 here).
  const rate = 44100;
  info[10] = (rate >> 12) & 255;
  info[11] = (rate >> 4) & 255;
  info[12] = ((rate & 15) << 4) | (1 << 1) | 0;
  info[13] = (15 << 4) | 0;
  info.set(be32(statedSamples), 14);
  const head = concat(ascii('fLaC'), Uint8Array.from([0x80, 0, 0, 34]), info);
  const frame = new Uint8Array(16);
  const h = [0xff, 0xf8, 0xc9, 0x18, 0x00];
  frame.set([...h, crc8(h)]);
  return repeat(frame, frames, head);
}

// An MP4 box.
export function box(type, ...body) {
  const inner = concat(...body.map((b) => (b instanceof Uint8Array ? b : Uint8Array.from(b))));
  return concat(Uint8Array.from(be32(8 + inner.length)), ascii(type), inner);
}

// An MP4 with one sound track of `samples` samples whose first sample entry is `format`; an
// "mp4a" entry carries an AAC-LC AudioSpecificConfig at 44,100 Hz, stereo.
export function mp4(format, samples) {
  const entryHead = new Uint8Array(28);
  entryHead[7] = 1; // data reference index
  entryHead[17] = 2; // channels (16-bit at 24 of the entry, 16 here after its size and format)
  entryHead[19] = 16;
  entryHead.set(be32(44100 * 65536), 24);
  const asc = [(2 << 3) | (4 >> 1), ((4 & 1) << 7) | (2 << 3)]; // AAC LC, index 4, stereo
  const decSpecific = [5, asc.length, ...asc];
  const decConfig = [4, 13 + decSpecific.length, 0x40, 0x15, 0, 0, 0, ...be32(0), ...be32(0), ...decSpecific];
  const esDesc = [3, 3 + decConfig.length, 0, 1, 0, ...decConfig];
  const codec = format === 'mp4a' ? box('esds', [0, 0, 0, 0, ...esDesc]) : new Uint8Array(0);
  const entry = box(format, entryHead, codec);
  const stsd = box('stsd', [0, 0, 0, 0, ...be32(1)], entry);
  const stsz = box('stsz', [0, 0, 0, 0, ...be32(0), ...be32(samples)]);
  const hdlr = box('hdlr', [0, 0, 0, 0, 0, 0, 0, 0, ...ascii('soun'), ...new Array(12).fill(0), 0]);
  const trak = box('trak', box('mdia', hdlr, box('minf', box('stbl', stsd, stsz))));
  return concat(box('ftyp', ascii('M4A '), [0, 0, 0, 0]), box('moov', trak));
}

// An Ogg page of one stream holding whole packets.
export function oggPage(serial, packets, { bos = false, granule = 0 } = {}) {
  const lacing = [];
  for (const p of packets) {
    let n = p.length;
    while (n >= 255) {
      lacing.push(255);
      n -= 255;
    }
    lacing.push(n);
  }
  const head = [...ascii('OggS'), 0, bos ? 2 : 0, ...le32(granule), 0, 0, 0, 0, ...le32(serial), 0, 0, 0, 0, 0, 0, 0, 0, lacing.length, ...lacing];
  return concat(Uint8Array.from(head), ...packets);
}

// The header packets of a Theora stream and of a Speex stream: enough to name the codec.
export const THEORA_HEAD = concat(Uint8Array.from([0x80]), ascii('theora'), new Uint8Array(35));
export const SPEEX_HEAD = concat(ascii('Speex   '), new Uint8Array(72));

// A WAV whose data size is set to `size`.
export function withDataSize(wav, size) {
  const out = wav.slice();
  for (let p = 12; p + 8 <= out.length;) {
    const id = String.fromCharCode(...out.subarray(p, p + 4));
    const n = out[p + 4] | (out[p + 5] << 8) | (out[p + 6] << 16) | (out[p + 7] * 0x1000000);
    if (id === 'data') {
      out.set(le32(size), p + 4);
      return out;
    }
    p += 8 + n + (n & 1);
  }
  throw new Error('no data chunk');
}

// The audio probe: from a music file's own bytes, the most it can decode to, before anything is
// decoded. A whole-file decode holds every channel as 32-bit floats in the renderer, so one long
// low-bitrate recording, or a file whose header lies about its length, can take gigabytes and
// kill the page with the party's music. The probe therefore believes no stated length (an MP3's
// frame count tag, FLAC's stream total, an MP4's media duration, an Ogg stream's last position):
// it walks the frames a decoder would find and counts them, one pass of plain byte tests.
//
// BroxAudioProbe.probe(bytes) → {ok, kind, ms, ch, why}; fits(result, maxMs) → "" when the file
// may be decoded, else "format", "channels" or "toolong". Node loads it too (module.exports), for
// the benchmark.
'use strict';

(function audioProbeModule(root) {
  const mod = typeof module === 'object' && module.exports;
  const MAX_CH = 8;

  // A file that cannot be bounded: thrown inside the walks, answered as "format".
  class Unbounded extends Error {}
  const unbounded = () => { throw new Unbounded(); };

  const u16be = (b, i) => (b[i] << 8) | b[i + 1];
  const u32be = (b, i) => b[i] * 0x1000000 + ((b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3]);
  const u16le = (b, i) => b[i] | (b[i + 1] << 8);
  const u32le = (b, i) => (b[i] | (b[i + 1] << 8) | (b[i + 2] << 16)) + b[i + 3] * 0x1000000;
  const textAt = (b, i, s) => {
    if (i < 0 || i + s.length > b.length) return false;
    for (let k = 0; k < s.length; k++) if (b[i + k] !== s.charCodeAt(k)) return false;
    return true;
  };

  // What a walk found so far: seconds of sound and the most channels.
  const tally = () => ({ sec: 0, ch: 0, frames: 0 });
  const count = (t, samples, rate, ch) => {
    t.sec += samples / rate;
    t.frames++;
    if (ch > t.ch) t.ch = ch;
  };

  // ---- MPEG audio (MP3, MP2, MP1) ----

  // Kilobits a second by bitrate index: MPEG-1 layers 1, 2, 3; MPEG-2 and 2.5 layer 1, then
  // layers 2 and 3 (one table).
  const MPEG1_KBPS = [
    [0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448],
    [0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384],
    [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320],
  ];
  const MPEG2_KBPS = [
    [0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256],
    [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160],
  ];
  const MPEG_RATES = { 3: [44100, 48000, 32000], 2: [22050, 24000, 16000], 0: [11025, 12000, 8000] };

  // The frame header at i: {len, samples, rate, ch}, or null.
  function mpegHeader(b, i) {
    const b1 = b[i + 1];
    const b2 = b[i + 2];
    const version = (b1 >> 3) & 3;
    const layerCode = (b1 >> 1) & 3;
    const brIndex = b2 >> 4;
    const rateIndex = (b2 >> 2) & 3;
    if (b[i] !== 0xff || (b1 & 0xe0) !== 0xe0 || version === 1 || layerCode === 0 || brIndex === 15 || rateIndex === 3) return null;
    const layer = 4 - layerCode;
    const rate = MPEG_RATES[version][rateIndex];
    const mpeg1 = version === 3;
    const samples = layer === 1 ? 384 : layer === 2 || mpeg1 ? 1152 : 576;
    const padding = (b2 >> 1) & 1;
    const mono = b[i + 3] >> 6 === 3;
    let len;
    if (brIndex === 0) {
      // Free format: the shortest frame there can be, so the count stays a bound.
      len = 4 + (layer === 3 ? (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17)) : 1);
    } else {
      const kbps = mpeg1 ? MPEG1_KBPS[layer - 1][brIndex] : MPEG2_KBPS[layer === 1 ? 0 : 1][brIndex];
      const bitrate = kbps * 1000;
      if (layer === 1) len = Math.floor((12 * bitrate) / rate) * 4 + padding * 4;
      else if (layer === 3 && !mpeg1) len = Math.floor((72 * bitrate) / rate) + padding;
      else len = Math.floor((144 * bitrate) / rate) + padding;
    }
    if (len < 4) return null;
    return { len, samples, rate, ch: mono ? 1 : 2 };
  }

  // Every frame from `from` to `to`, resyncing byte by byte as a decoder does.
  function mpegWalk(b, from, to) {
    const t = tally();
    let i = from;
    while (i + 4 <= to) {
      if (b[i] !== 0xff) {
        i++;
        continue;
      }
      const h = mpegHeader(b, i);
      if (!h) {
        i++;
        continue;
      }
      count(t, h.samples, h.rate, h.ch);
      i += h.len;
    }
    return t;
  }

  // ---- ADTS AAC ----

  const MP4_RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350];
  const adtsSync = (b, i) => b[i] === 0xff && (b[i + 1] & 0xf6) === 0xf0;
  // A channel configuration as ADTS and AudioSpecificConfig count it: 0 and 7 and above as 8.
  const configChannels = (c) => (c >= 1 && c <= 6 ? c : 8);

  function adtsWalk(b, from) {
    const t = tally();
    let i = from;
    while (i + 7 <= b.length) {
      if (!adtsSync(b, i)) {
        i++;
        continue;
      }
      const rateIndex = (b[i + 2] >> 2) & 15;
      const len = ((b[i + 3] & 3) << 11) | (b[i + 4] << 3) | (b[i + 5] >> 5);
      if (rateIndex > 12 || len < 7) {
        i++;
        continue;
      }
      const blocks = (b[i + 6] & 3) + 1;
      count(t, 1024 * blocks, MP4_RATES[rateIndex], configChannels(((b[i + 2] & 1) << 2) | (b[i + 3] >> 6)));
      i += len;
    }
    return t;
  }

  // ---- FLAC ----

  const CRC8 = new Uint8Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 0x80 ? ((c << 1) ^ 0x07) & 0xff : (c << 1) & 0xff;
    CRC8[n] = c;
  }
  const FLAC_RATES = [0, 88200, 176400, 192000, 8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000];
  // Continuation bytes of the UTF-8-coded frame number by its lead byte; -1 for no lead.
  function utf8Continuations(lead) {
    if (lead < 0x80) return 0;
    if (lead >= 0xc0 && lead <= 0xdf) return 1;
    if (lead >= 0xe0 && lead <= 0xef) return 2;
    if (lead >= 0xf0 && lead <= 0xf7) return 3;
    if (lead >= 0xf8 && lead <= 0xfb) return 4;
    if (lead >= 0xfc && lead <= 0xfd) return 5;
    if (lead === 0xfe) return 6;
    return -1;
  }

  // The frame header at i: {samples, rate, ch}, or null. Frames carry no length, so every
  // position is tried.
  function flacHeader(b, i, infoRate) {
    const n = b.length;
    if (b[i] !== 0xff || (b[i + 1] & 0xfe) !== 0xf8) return null;
    const bsCode = b[i + 2] >> 4;
    const rateCode = b[i + 2] & 15;
    const assign = b[i + 3] >> 4;
    if (bsCode === 0 || rateCode === 15 || assign > 10 || ((b[i + 3] >> 1) & 7) === 3 || b[i + 3] & 1) return null;
    const more = utf8Continuations(b[i + 4]);
    if (more < 0) return null;
    let q = i + 5;
    for (let k = 0; k < more; k++, q++) if (q >= n || (b[q] & 0xc0) !== 0x80) return null;
    let samples;
    if (bsCode === 1) samples = 192;
    else if (bsCode <= 5) samples = 576 << (bsCode - 2);
    else if (bsCode === 6) {
      if (q + 1 > n) return null;
      samples = b[q++] + 1;
    } else if (bsCode === 7) {
      if (q + 2 > n) return null;
      samples = u16be(b, q) + 1;
      q += 2;
    } else samples = 256 << (bsCode - 8);
    let rate;
    if (rateCode === 0) rate = infoRate || 8000;
    else if (rateCode <= 11) rate = FLAC_RATES[rateCode];
    else if (rateCode === 12) {
      if (q + 1 > n) return null;
      rate = b[q++] * 1000;
    } else {
      if (q + 2 > n) return null;
      rate = u16be(b, q) * (rateCode === 14 ? 10 : 1);
      q += 2;
    }
    if (rate <= 0 || q >= n) return null;
    let crc = 0;
    for (let k = i; k < q; k++) crc = CRC8[crc ^ b[k]];
    if (crc !== b[q]) return null;
    return { samples, rate, ch: assign < 8 ? assign + 1 : 2 };
  }

  function flacWalk(b, from) {
    const n = b.length;
    let p = from + 4;
    let infoRate = 0;
    for (;;) {
      if (p + 4 > n) unbounded();
      const type = b[p] & 0x7f;
      const last = b[p] & 0x80;
      const len = (b[p + 1] << 16) | (b[p + 2] << 8) | b[p + 3];
      if (type === 0 && len >= 18 && p + 4 + len <= n) {
        const s = p + 4;
        infoRate = (b[s + 10] << 12) | (b[s + 11] << 4) | (b[s + 12] >> 4);
      }
      p += 4 + len;
      if (last) break;
    }
    const t = tally();
    for (let i = p; i + 6 <= n; i++) {
      if (b[i] !== 0xff) continue;
      const h = flacHeader(b, i, infoRate);
      if (!h) continue;
      count(t, h.samples, h.rate, h.ch);
      i += 5;
    }
    if (!t.frames) unbounded();
    return t;
  }

  // ---- Ogg: Opus and Vorbis ----

  const OPUS_MS = (config) => {
    if (config < 12) return [10, 20, 40, 60][config & 3];
    if (config < 16) return [10, 20][config & 1];
    return [2.5, 5, 10, 20][config & 3];
  };

  // A stream's packet is done: its first packet names the codec, the rest count.
  function oggPacket(s, p) {
    const h = p.head;
    if (!s.codec) {
      if (p.len >= 19 && textAt(h, 0, 'OpusHead')) {
        Object.assign(s, { codec: 'opus', ch: h[9], headers: 1 });
      } else if (p.len >= 30 && h[0] === 1 && textAt(h, 1, 'vorbis')) {
        const exp = h[28] >> 4;
        const rate = u32le(h, 12);
        if (exp >= 6 && exp <= 13 && rate > 0) Object.assign(s, { codec: 'vorbis', ch: h[11], rate, half: (1 << exp) / 2, headers: 2 });
        else s.codec = 'other';
      } else if ((p.len >= 7 && h[0] === 0x80 && textAt(h, 1, 'theora')) || (p.len >= 8 && textAt(h, 0, 'fishead'))) {
        s.codec = 'ignore';
      } else s.codec = 'other';
      return;
    }
    if (s.codec === 'opus') {
      if (s.headers > 0) s.headers--;
      else if (p.len > 0) {
        const code = h[0] & 3;
        const frames = code === 0 ? 1 : code < 3 ? 2 : p.len >= 2 ? h[1] & 0x3f : 48;
        s.sec += Math.min(120, OPUS_MS(h[0] >> 3) * frames) / 1000;
      }
    } else if (s.codec === 'vorbis') {
      if (s.headers > 0 && h[0] & 1) s.headers--;
      else if (p.len > 0 && !(h[0] & 1)) s.sec += s.half / s.rate;
    }
  }

  function oggWalk(b) {
    const n = b.length;
    const streams = new Map();
    let pages = 0;
    let i = 0;
    const end = (s) => {
      if (s.open) oggPacket(s, s.open);
      s.open = null;
    };
    while (i + 27 <= n) {
      if (b[i] !== 0x4f || !textAt(b, i, 'OggS') || b[i + 4] !== 0) {
        i++;
        continue;
      }
      const segs = b[i + 26];
      let at = i + 27 + segs;
      if (at > n) break;
      let size = 0;
      for (let k = 0; k < segs; k++) size += b[i + 27 + k];
      if (at + size > n) break;
      pages++;
      const serial = u32le(b, i + 14);
      let s = streams.get(serial);
      if (!s) streams.set(serial, (s = { codec: '', sec: 0, ch: 0, open: null }));
      if (!(b[i + 5] & 1)) end(s);
      for (let k = 0; k < segs; k++) {
        const v = b[i + 27 + k];
        if (!s.open) s.open = { len: 0, head: new Uint8Array(32) };
        const take = Math.min(v, 32 - Math.min(32, s.open.len));
        if (take > 0) s.open.head.set(b.subarray(at, at + take), s.open.len);
        s.open.len += v;
        at += v;
        if (v < 255) end(s);
      }
      i = at;
    }
    if (!pages) return null;
    for (const s of streams.values()) end(s);
    const t = tally();
    let kind = '';
    for (const s of streams.values()) {
      if (s.codec === 'other' || s.codec === '') return null;
      if (s.codec === 'ignore') continue;
      t.sec += s.sec;
      t.ch = Math.max(t.ch, s.ch);
      kind = s.codec;
    }
    return kind ? { t, kind } : null;
  }

  // ---- MP4 and M4A ----

  const WALKED = new Set(['moov', 'mdia', 'minf', 'stbl', 'moof', 'traf']);
  const typeAt = (b, i) => String.fromCharCode(b[i], b[i + 1], b[i + 2], b[i + 3]);

  // Calls fn(type, bodyStart, boxEnd) for each box between from and to.
  function boxes(b, from, to, walk, fn) {
    let p = from;
    while (p + 8 <= to) {
      if (++walk.boxes > 200000) unbounded();
      let size = u32be(b, p);
      let head = 8;
      if (size === 1) {
        if (p + 16 > to) break;
        size = u32be(b, p + 8) * 0x100000000 + u32be(b, p + 12);
        head = 16;
      } else if (size === 0) size = to - p;
      if (size < head || p + size > to) size = to - p;
      fn(typeAt(b, p + 4), p + head, p + size);
      p += size;
    }
  }

  // A descriptor of an "esds" box at i: {tag, body, end}, or null.
  function descriptor(b, i, to) {
    if (i + 2 > to) return null;
    const tag = b[i++];
    let len = 0;
    for (let k = 0; k < 4; k++) {
      if (i >= to) return null;
      const c = b[i++];
      len = len * 128 + (c & 0x7f);
      if (!(c & 0x80)) break;
    }
    return { tag, body: i, end: Math.min(to, i + len) };
  }

  // An AudioSpecificConfig read bit by bit.
  function audioSpecific(b, from, to) {
    let bit = from * 8;
    const read = (n) => {
      let v = 0;
      for (let k = 0; k < n; k++, bit++) {
        if (bit >> 3 >= to) unbounded();
        v = v * 2 + ((b[bit >> 3] >> (7 - (bit & 7))) & 1);
      }
      return v;
    };
    let type = read(5);
    if (type === 31) type = 32 + read(6);
    const rateIndex = read(4);
    const rate = rateIndex === 15 ? read(24) : MP4_RATES[rateIndex] || 0;
    const ch = configChannels(read(4));
    return { spf: type === 23 || type === 39 ? 512 : type === 42 ? 4096 : 1024, rate, ch };
  }

  // The "esds" body of an "mp4a" entry: {spf, rate, ch} by its object type.
  function esds(b, from, to, entry) {
    const es = descriptor(b, from + 4, to);
    if (!es || es.tag !== 3) unbounded();
    let p = es.body + 2;
    if (p >= es.end) unbounded();
    const flags = b[p++];
    if (flags & 0x80) p += 2;
    if (flags & 0x40) p += 1 + (p < es.end ? b[p] : 0);
    if (flags & 0x20) p += 2;
    const config = descriptor(b, p, es.end);
    if (!config || config.tag !== 4 || config.body >= config.end) unbounded();
    const type = b[config.body];
    if (type === 0x6b || type === 0x69) return { spf: 1152, rate: entry.rate, ch: entry.ch };
    if (![0x40, 0x66, 0x67, 0x68].includes(type)) unbounded();
    const info = descriptor(b, config.body + 13, config.end);
    if (!info || info.tag !== 5) unbounded();
    return audioSpecific(b, info.body, info.end);
  }

  // The first sample entry of a sound track's "stsd" body into the track.
  function sampleEntry(b, from, to, track, walk) {
    const e = from + 8;
    if (e + 36 > to) return;
    const end = Math.min(to, e + Math.max(36, u32be(b, e)));
    const format = typeAt(b, e + 4);
    const entry = { ch: u16be(b, e + 24), rate: u32be(b, e + 32) / 65536 };
    const version = u16be(b, e + 16);
    const inner = e + 36 + (version === 1 ? 16 : version === 2 ? 36 : 0);
    const child = (name) => {
      let found = null;
      boxes(b, inner, end, walk, (type, body, boxEnd) => {
        if (type === name && !found) found = { body, end: boxEnd };
      });
      if (!found) unbounded();
      return found;
    };
    let got;
    if (format === '.mp3') got = { spf: 1152 };
    else if (format === 'ac-3' || format === 'ec-3') got = { spf: 1536 };
    else if (format === 'Opus') got = { spf: 5760, rate: 48000 };
    else if (format === 'fLaC') got = { spf: 65535 };
    else if (format === 'mp4a') {
      const box = child('esds');
      got = esds(b, box.body, box.end, entry);
    } else if (format === 'alac') {
      const box = child('alac');
      const c = box.body + 4;
      if (c + 24 > box.end) unbounded();
      got = { spf: u32be(b, c), ch: Math.max(b[c + 9], entry.ch), rate: u32be(b, c + 20) || entry.rate };
    } else unbounded();
    track.spf = got.spf;
    track.rate = got.rate ?? entry.rate;
    track.ch = got.ch ?? entry.ch;
  }

  function mp4Walk(b) {
    const walk = { boxes: 0 };
    const tracks = [];
    let fragments = 0;
    const visit = (from, to, depth, track) => {
      boxes(b, from, to, walk, (type, body, end) => {
        const size = end - body;
        if (type === 'trak') {
          const t = { sound: false, samples: 0, spf: 0, rate: 0, ch: 0 };
          tracks.push(t);
          if (depth < 12) visit(body, end, depth + 1, t);
        } else if (WALKED.has(type)) {
          if (depth < 12) visit(body, end, depth + 1, track);
        } else if (type === 'trun' && size >= 8) {
          fragments += u32be(b, body + 4);
        } else if (track) {
          if (type === 'hdlr' && size >= 12) track.sound = typeAt(b, body + 8) === 'soun';
          else if (type === 'stsd' && size >= 16) track.stsd = { body, end };
          else if ((type === 'stsz' || type === 'stz2') && size >= 12) track.samples += u32be(b, body + 8);
        }
      });
    };
    visit(0, b.length, 1, null);
    const t = tally();
    let sound = 0;
    for (const track of tracks) {
      if (!track.sound) continue;
      sound++;
      // The entry is read once the handler is known, whichever box came first.
      if (track.stsd) sampleEntry(b, track.stsd.body, track.stsd.end, track, walk);
      if (!(track.spf > 0) || !(track.rate > 0)) unbounded();
      t.sec += ((track.samples + fragments) * track.spf) / track.rate;
      t.ch = Math.max(t.ch, track.ch);
    }
    if (!sound) unbounded();
    return t;
  }

  // ---- WAV ----

  function wavWalk(b) {
    const n = b.length;
    let fmt = null;
    let data = null;
    let p = 12;
    while (p + 8 <= n) {
      const id = typeAt(b, p);
      const size = u32le(b, p + 4);
      const body = p + 8;
      if (id === 'fmt ' && size >= 16 && body + size <= n) {
        fmt = { tag: u16le(b, body), ch: u16le(b, body + 2), rate: u32le(b, body + 4), align: u16le(b, body + 12), perBlock: 0 };
        if (fmt.tag === 0xfffe && size >= 40) fmt.tag = u16le(b, body + 24);
        if ((fmt.tag === 2 || fmt.tag === 0x11) && size >= 20) fmt.perBlock = u16le(b, body + 18);
      } else if (id === 'data') {
        const rest = n - body;
        data = { from: body, bytes: size === 0 || size === 0xffffffff ? rest : Math.min(size, rest) };
      }
      if (size > n) break;
      p = body + size + (size & 1);
    }
    if (!data || !fmt || !(fmt.rate > 0) || !(fmt.ch > 0)) unbounded();
    if (fmt.tag === 0x55 || fmt.tag === 0x50) {
      const t = mpegWalk(b, data.from, data.from + data.bytes);
      if (!t.frames) unbounded();
      return t;
    }
    if (!(fmt.align > 0)) unbounded();
    let frames;
    if ([1, 3, 6, 7].includes(fmt.tag)) frames = Math.floor(data.bytes / fmt.align);
    else if ((fmt.tag === 2 || fmt.tag === 0x11) && fmt.perBlock) frames = Math.ceil(data.bytes / fmt.align) * fmt.perBlock;
    else unbounded();
    const t = tally();
    t.sec = frames / fmt.rate;
    t.ch = fmt.ch;
    return t;
  }

  // ---- the probe ----

  const result = (kind, t) => {
    const ms = t.sec * 1000;
    return { ok: true, kind, ms: ms > 0 ? ms : 0, ch: t.ch, why: '' };
  };
  const refused = (kind) => ({ ok: false, kind, ms: 0, ch: 0, why: 'format' });

  function walkFile(b) {
    const n = b.length;
    if (!n) return refused('');
    if (n >= 12 && textAt(b, 0, 'RIFF') && textAt(b, 8, 'WAVE')) return result('wav', wavWalk(b));
    if (n >= 12 && textAt(b, 4, 'ftyp')) return result('m4a', mp4Walk(b));
    let p = 0;
    while (n - p >= 10 && textAt(b, p, 'ID3')) {
      const size = ((b[p + 6] & 0x7f) << 21) | ((b[p + 7] & 0x7f) << 14) | ((b[p + 8] & 0x7f) << 7) | (b[p + 9] & 0x7f);
      p += 10 + size + (b[p + 5] & 0x10 ? 10 : 0);
    }
    if (textAt(b, p, 'fLaC')) return result('flac', flacWalk(b, p));
    if (textAt(b, p, 'OggS')) {
      const ogg = p === 0 ? oggWalk(b) : null;
      return ogg ? result(ogg.kind, ogg.t) : refused('ogg');
    }
    if (textAt(b, p, 'RIFF') || textAt(b, p + 4, 'ftyp')) return refused('');
    if (p + 2 <= n && adtsSync(b, p)) {
      const t = adtsWalk(b, p);
      return t.frames ? result('aac', t) : refused('aac');
    }
    const t = mpegWalk(b, p, n);
    return t.frames ? result('mp3', t) : refused('');
  }

  // The probe result of a whole file's bytes (an ArrayBuffer, a typed array or a view). Never
  // throws: a file it cannot read is "format".
  function probe(bytes) {
    let b;
    try {
      b = bytes instanceof Uint8Array ? bytes
        : ArrayBuffer.isView(bytes) ? new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength)
          : new Uint8Array(bytes || []);
    } catch (e) {
      return refused('');
    }
    try {
      return walkFile(b);
    } catch (e) {
      // A walk that could not bound the file, or a byte test that read past a broken header.
      return refused('');
    }
  }

  // "" when the file may be decoded within maxMs (and no more memory than a stereo file of
  // maxMs), else why not.
  function fits(r, maxMs) {
    if (!r || !r.ok || !Number.isFinite(r.ms)) return 'format';
    if (!(r.ch >= 1 && r.ch <= MAX_CH)) return 'channels';
    if (r.ms > maxMs || r.ms * Math.max(2, r.ch) > maxMs * 2) return 'toolong';
    return '';
  }

  const api = { probe, fits, MAX_CH };
  root.BroxAudioProbe = api;
  if (mod) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);

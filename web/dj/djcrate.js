// The crate panel: this PC's music files as the party's DJ sees them. The native side decides
// everything about the party; this page shows the crate, sends the person's choices, tells the
// stage frame where each party file is and which file comes next, measures every party file once
// (length, sound, tempo, grid, key, waveform) and reports it, and gives the console one window
// onto all of it (forConsole). The DJ set inside the panel keeps its state in the same object
// (djset.js); the pads are djpads.js.
'use strict';

// ---------------------------------------------------------------------------------------------
// Where each party file is on this PC, for the stage frame: file id → page address ('' when
// this PC cannot get it), the ids in order of first entry, the oldest dropped past 256.

const FILEURL = new Map();
const FILEURL_KEYS = [];
const FILEURL_MAX = 256;
const DJ_FILE_ID = /^[A-Za-z0-9_-]{1,64}$/;

function onFileUrl(o) {
  const id = o && o.fileId;
  if (typeof id !== 'string' || !DJ_FILE_ID.test(id)) return;
  const url = typeof o.url === 'string' ? o.url : '';
  // Only the application's own places: its media origin and its own pages.
  if (url !== '' && !url.startsWith('https://') && !url.startsWith('/')) return;
  if (!FILEURL.has(id)) {
    FILEURL_KEYS.push(id);
    while (FILEURL_KEYS.length > FILEURL_MAX) FILEURL.delete(FILEURL_KEYS.shift());
  }
  FILEURL.set(id, url);
  toFrame({ m: 'fileUrl', fileId: id, url });
}

// A fresh stage frame learns every kept address, in order, before the state that plays one.
function fileUrlsToFrame() {
  for (const id of FILEURL_KEYS) toFrame({ m: 'fileUrl', fileId: id, url: FILEURL.get(id) });
}

// A promise that settles in a task of its own, after the page's other waiting work.
function djNextTask() {
  return new Promise((ok) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => ok();
    ch.port2.postMessage(0);
  });
}

// The first byte and the whole size of a "Content-Range: bytes a-b/total" answer, else null.
function djRange(h) {
  const m = /^bytes (\d+)-\d+\/(\d+)$/.exec(typeof h === 'string' ? h.trim() : '');
  return m ? { first: Number(m[1]), total: Number(m[2]) } : null;
}

function djJoin(parts, size) {
  const out = new Uint8Array(size);
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out.buffer;
}

// ---------------------------------------------------------------------------------------------
// The DJ section

const SCAN_KEEP = 24;
const SCAN_RATE = 11025;
const SCAN_MAX_MS = 1200000;
const SCAN_AFTER_START_MS = 8000;
const SCAN_MAX_BYTES = 26214400;
const SCAN_NOW = 0;
const SCAN_NEXT = 1;
const SCAN_CRATE = 2;
const SCAN_KEY = 3;
const KEY_MIN_CONF = 0.15;
const KEY_SURE_CONF = 0.3;
const SCAN_TIMEOUT_MS = 30000;
const SCAN_WAIT_MS = 1000;
const SCAN_GAP_MS = 250;
const SCAN_READ_SLICE = 1048576;
const SCAN_COPY_SLICE = 262144;
const WAVE_MS = 250;
const NO_GL_MS = 60000;
const KEY_NAMES = ['C', 'C♯', 'D', 'E♭', 'E', 'F', 'F♯', 'G', 'A♭', 'A', 'B♭', 'B'];
const XSTYLES = ['cut', 'fade', 'bass', 'echo'];
const SORTS = ['added', 'bpm', 'key'];

const isFileSong = (st) => !!(st && st.source === 'file' && typeof st.fileId === 'string' && st.fileId);
const songFileId = (st) => (isFileSong(st) ? st.fileId : '');

function readStore(key, allowed, dflt) {
  try {
    const v = localStorage.getItem(key);
    return allowed.includes(v) ? v : dflt;
  } catch (e) {
    return dflt;
  }
}
function writeStore(key, v) {
  try {
    localStorage.setItem(key, v);
  } catch (e) {
    // Without storage the choice lasts for this page only.
  }
}

// The wheel's number and letter of a key 0..23 (0..11 major C to B, 12..23 minor).
function camelotOf(k) {
  if (!Number.isInteger(k) || k < 0 || k > 23) return '';
  const p = k % 12;
  const m = k < 12 ? p : (p + 3) % 12;
  return String((((7 * m) % 12) + 7) % 12 + 1) + (k < 12 ? 'B' : 'A');
}

// Whether two keys fit, and the words that say how.
function harmonyOf(a, b) {
  const ka = typeof a === 'object' && a ? a.key : a;
  const kb = typeof b === 'object' && b ? b.key : b;
  const ca = camelotOf(ka);
  const cb = camelotOf(kb);
  if (!ca || !cb) return null;
  const na = parseInt(ca, 10);
  const nb = parseInt(cb, 10);
  const la = ca.slice(-1);
  const lb = cb.slice(-1);
  const apart = Math.abs(na - nb);
  if (la === lb && na === nb) return { ok: true, why: 'DJ_KEY_SAME' };
  if (la === lb && (apart === 1 || apart === 11)) return { ok: true, why: 'DJ_KEY_STEP' };
  if (la !== lb && na === nb) return { ok: true, why: 'DJ_KEY_REL' };
  return { ok: false, why: 'DJ_KEY_CLASH' };
}

const BroxDJ = {
  // ---- from the native "dj" message ----
  crate: [],
  opts: { shuffle: false, loop: false, skip: false, automix: false, xstyle: 'fade', xbeats: 8 },
  host: false,
  deck: false,
  inParty: false,
  max: 300,

  sheet: null,
  urls: new Map(),

  // ---- the measures ----
  scans: new Map(),
  scanOrder: [],
  queue: [],
  scanRank: new Map(),
  scanWaitT: 0,
  scanning: '',
  worker: null,
  workerDead: false,
  workerUrl: 'dj/djscan-worker.js',
  scanFailed: new Set(),
  job: null, // the measure in hand: {id, ok, fail, timer}

  // ---- the copies ----
  copy: new Map(),
  copyFailed: new Set(),
  copyFailSaid: new Set(),

  // ---- the visuals ----
  visOffFor: '',
  noGlUntil: 0,
  visSaid: false,
  warnAsked: false,
  warnSheet: null,

  // ---- the song ----
  lastSong: '',
  songAt: 0,
  reactOn: false,
  wave: null, // {id, canvas, box}
  waveTimer: 0,
  nowBox: null,
  setBox: null,
  listBox: null,
  optsBox: null,
  queueAllBtn: null,

  sort: 'added',
  nextSent: null,

  // ---- the floor (karaoke, a speech, a stage call) ----
  floor: { karaoke: false, speech: false, stageUntil: 0 },
  shadowOn: false,

  // ---- small readings ----

  rowOf(id) {
    return this.crate.find((r) => r.id === id) || null;
  },
  nameOf(row) {
    if (!row) return '';
    const title = cleanName(row.title, 200);
    const artist = cleanName(row.artist, 120);
    return artist ? artist + ' – ' + title : title;
  },
  scanOf(id) {
    return this.scans.get(id) || null;
  },
  canDeck() {
    return isDj() || isHost();
  },
  playingFile() {
    return inParty() ? songFileId(S.state) : '';
  },
  urlOf(id) {
    if (typeof id !== 'string' || !id) return '';
    // A crate row's address is kept in urls as the crate comes.
    return FILEURL.get(id) || this.urls.get(id) || '';
  },

  gridOf(id) {
    const sc = this.scans.get(id);
    const row = this.rowOf(id);
    let per = 0;
    let first = -1;
    if (sc && sc.beatPer > 0) {
      per = sc.beatPer;
      first = sc.beatMs;
    } else if (row && num(row.beatPer, 0) > 0) {
      per = row.beatPer;
      first = num(row.beatMs, -1);
    }
    if (!(per >= 240 && per <= 1500) || !(first >= 0)) return null;
    return { per, first, bpm: 60000 / per };
  },
  bpmOf(id) {
    const g = this.gridOf(id);
    if (g) return g.bpm;
    const sc = this.scans.get(id);
    if (sc && sc.bpm > 0) return sc.bpm;
    const row = this.rowOf(id);
    return row && num(row.bpm, 0) > 0 ? row.bpm : 0;
  },
  durOf(id) {
    const sc = this.scans.get(id);
    if (sc && sc.durMs > 0) return sc.durMs;
    const row = this.rowOf(id);
    return row && num(row.durMs, 0) > 0 ? row.durMs : 0;
  },
  nearestBeat(grid, p) {
    return Math.max(0, grid.first + Math.round((p - grid.first) / grid.per) * grid.per);
  },

  keyOf(id) {
    const sc = this.scans.get(id);
    const row = this.rowOf(id);
    let key = -1;
    let conf = 0;
    if (sc && sc.key >= 0) {
      key = sc.key;
      conf = sc.keyConf;
    } else if (row && Number.isInteger(row.key) && row.key >= 0 && row.key <= 23) {
      key = row.key;
      conf = num(row.keyConf, 0);
    }
    conf = clamp(conf, 0, 1);
    if (key < 0 || conf < KEY_MIN_CONF) return null;
    return { key, conf };
  },
  camelot: camelotOf,
  keyLabel(k) {
    if (!k) return '';
    return camelotOf(k.key) + (k.conf < KEY_SURE_CONF ? '?' : '');
  },
  keyTitle(k, conf) {
    const key = typeof k === 'object' && k ? k.key : k;
    const c = typeof k === 'object' && k ? k.conf : conf;
    const cam = camelotOf(key);
    if (!cam) return '';
    return w('DJ_KEY_HINT', { name: KEY_NAMES[key % 12] + (key >= 12 ? 'm' : ''), c: cam,
      pct: Math.round(clamp(num(c, 0), 0, 1) * 100) });
  },
  harmony: harmonyOf,

  // The queue's first item when it is a music file; a file further down is not looked at.
  nextFile() {
    const q = S.party && Array.isArray(S.party.queue) ? S.party.queue : [];
    const it = q[0];
    if (!it || it.source !== 'file' || typeof it.fileId !== 'string' || !DJ_FILE_ID.test(it.fileId)) return null;
    return { id: it.fileId, qid: it.qid, title: it.title || '', size: num(it.fileSize, 0) };
  },

  nextToFrame(always) {
    const nf = this.nextFile();
    const url = nf ? this.urlOf(nf.id) : '';
    const msg = nf && url
      ? { m: 'djNext', fileId: nf.id, url, bpm: Math.round(this.bpmOf(nf.id) * 100) / 100 }
      : { m: 'djNext', fileId: '', url: '', bpm: 0 };
    const was = this.nextSent;
    if (always || !was || was.fileId !== msg.fileId || was.url !== msg.url || was.bpm !== msg.bpm) {
      this.nextSent = msg;
      toFrame(msg);
    }
  },

  partyLook() {
    this.nextToFrame(false);
    const nf = this.nextFile();
    if (nf && this.canDeck() && this.urlOf(nf.id)) this.wantScan(nf.id, SCAN_NEXT);
  },

  // ---- the native messages ----

  rx(o) {
    switch (o.m) {
      case 'fileUrl':
        onFileUrl(o);
        break;
      case 'dj':
        this.onDj(o);
        break;
      case 'djFile':
        this.onFile(o);
        break;
      default:
        if (typeof this.setRx === 'function') this.setRx(o);
    }
    sec('dj', 'rx', o);
    if (o.m === 'dj' || o.m === 'djFile') sec('dj', 'onDj', o);
  },

  onDj(o) {
    this.crate = (Array.isArray(o.crate) ? o.crate : [])
      .filter((r) => r && typeof r === 'object' && typeof r.id === 'string' && DJ_FILE_ID.test(r.id));
    const op = o.opts && typeof o.opts === 'object' ? o.opts : {};
    this.opts = {
      shuffle: op.shuffle === true, loop: op.loop === true, skip: op.skip === true, automix: op.automix === true,
      xstyle: XSTYLES.includes(op.xstyle) ? op.xstyle : 'fade',
      xbeats: [4, 8, 16].includes(op.xbeats) ? op.xbeats : 8,
    };
    this.host = o.host === true;
    this.deck = o.deck === true;
    this.inParty = o.inParty === true;
    this.max = num(o.max, 300);
    if (!this.inParty) {
      if (typeof this.padsClose === 'function') this.padsClose();
      this.fxLocal = false;
    }
    for (const r of this.crate) {
      if (typeof r.url === 'string' && r.url) this.urls.set(r.id, r.url);
      if (!(num(r.durMs, 0) > 0) || (num(r.bpm, 0) > 0 && !(num(r.beatPer, 0) > 0))) this.wantScan(r.id, SCAN_CRATE);
      else if (!(Number.isInteger(r.key) && r.key >= 0)) this.wantScan(r.id, SCAN_KEY);
    }
    this.renderSheet();
    this.partyLook();
  },

  onFile(o) {
    const id = o.fileId;
    if (typeof id !== 'string' || !DJ_FILE_ID.test(id)) return;
    const st = o.st;
    if (st !== 'failed') this.copyFailed.delete(id);
    if (st === 'ready' && typeof o.url === 'string' && o.url) {
      this.urls.set(id, o.url);
      this.copy.delete(id);
      if (id === this.lastSong && performance.now() - this.songAt >= SCAN_AFTER_START_MS) this.wantScan(id, SCAN_NOW);
      this.partyLook();
    } else if (st === 'fetching') {
      this.copy.set(id, clamp(num(o.pct, 0), 0, 100));
    } else if (st === 'failed') {
      this.copy.delete(id);
      this.copyFailed.add(id);
      if (id === this.playingFile() && !this.copyFailSaid.has(id)) {
        this.copyFailSaid.add(id);
        toast(w('DJ_COPY_FAILED'));
      }
    }
    this.renderNow();
    this.afterTransport();
  },

  // ---- measuring ----

  wantScan(id, rank) {
    if (typeof id !== 'string' || !id || this.scans.has(id) || this.scanFailed.has(id) || this.scanning === id ||
      this.workerDead) return;
    const row = this.rowOf(id);
    const st = S.state;
    const size = row && num(row.size, 0) > 0 ? row.size : st && st.fileId === id ? num(st.fileSize, 0) : 0;
    if (size > SCAN_MAX_BYTES) {
      this.unqueue(id);
      this.scanFailed.add(id);
      this.renderList();
      return;
    }
    const no = window.BroxDecodeNo;
    if (no && no[id]) {
      this.unqueue(id);
      this.scanFailed.add(id);
      logUi('🛡 the song ' + id + ' is not measured: the page closed while it last decoded it');
      this.renderList();
      return;
    }
    if (!this.urlOf(id)) return;
    const had = this.scanRank.get(id);
    if (had !== undefined && had <= rank) return;
    this.unqueue(id);
    let at = 0;
    while (at < this.queue.length && this.scanRank.get(this.queue[at]) <= rank) at++;
    this.queue.splice(at, 0, id);
    this.scanRank.set(id, rank);
    this.scanNext();
  },

  unqueue(id) {
    const i = this.queue.indexOf(id);
    if (i >= 0) this.queue.splice(i, 1);
    this.scanRank.delete(id);
  },

  // A party song that still waits for its measure holds back the key-only ones.
  partyNeeds() {
    const needs = (id) => !!id && !this.scans.has(id) && !this.scanFailed.has(id);
    if (needs(this.playingFile())) return true;
    const nf = this.nextFile();
    return !!nf && this.canDeck() && needs(nf.id);
  },

  scanNext() {
    if (this.scanning || this.workerDead || this.scanWaitT || !this.queue.length) return;
    if (this.scanRank.get(this.queue[0]) >= SCAN_KEY && this.partyNeeds()) {
      this.scanWaitT = setTimeout(() => {
        this.scanWaitT = 0;
        this.scanNext();
      }, SCAN_WAIT_MS);
      return;
    }
    const id = this.queue.shift();
    this.scanRank.delete(id);
    const url = this.urlOf(id);
    if (!url) {
      this.scanNext();
      return;
    }
    this.scanning = id;
    this.measure(id, url).then((a) => this.keepScan(id, a), (e) => this.scanFail(id, e))
      .finally(() => {
        this.scanning = '';
        setTimeout(() => this.scanNext(), SCAN_GAP_MS);
      });
  },

  // A file's bytes in slices of SCAN_READ_SLICE, each its own answer: the whole of a long song
  // arriving in one answer held the page for 50 ms as Chromium took it in. The program's media
  // host answers ranges; a host that answers the whole file is read from that one answer.
  async fetchBytes(url) {
    const slice = (from) => ({ headers: { Range: 'bytes=' + from + '-' + (from + SCAN_READ_SLICE - 1) } });
    let res = await fetch(url, slice(0));
    const range = res.status === 206 ? djRange(res.headers.get('Content-Range')) : null;
    // An empty file has no first byte to give, and a part that does not say its place is no use.
    if (res.status === 416 || (res.status === 206 && !range)) res = await fetch(url);
    if (!res.ok) throw new Error('http ' + res.status);
    if (!range) return this.readBody(res);
    const parts = [];
    let size = 0;
    for (;;) {
      const part = new Uint8Array(await res.arrayBuffer());
      parts.push(part);
      size += part.length;
      if (size >= range.total || !part.length) break;
      res = await fetch(url, slice(size));
      const next = res.status === 206 ? djRange(res.headers.get('Content-Range')) : null;
      if (!next || next.first !== size) throw new Error('http ' + res.status);
    }
    return djJoin(parts, size);
  },

  // A response's bytes, read piece by piece with the page's other work in between.
  async readBody(res) {
    if (!res.body || typeof res.body.getReader !== 'function') return res.arrayBuffer();
    const reader = res.body.getReader();
    const parts = [];
    let size = 0;
    let sinceYield = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      parts.push(value);
      size += value.length;
      sinceYield += value.length;
      if (sinceYield >= SCAN_READ_SLICE) {
        sinceYield = 0;
        await djNextTask();
      }
    }
    return djJoin(parts, size);
  },

  // The decoded song at the measuring rate; a field, so that a test can stand in for it.
  decode(bytes) {
    return new OfflineAudioContext(1, 1, SCAN_RATE).decodeAudioData(bytes);
  },

  async measure(id, url) {
    const bytes = await this.fetchBytes(url);
    const probe = window.BroxAudioProbe;
    if (!probe) throw new Error('not decoded (the page has no audio probe)');
    const r = probe.probe(bytes);
    const why = probe.fits(r, SCAN_MAX_MS);
    if (why) {
      const parts = [why];
      if (r && r.ms > 0) parts.push(Math.floor(r.ms / 1000) + ' s');
      if (r && r.kind) parts.push(r.kind);
      throw new Error('not decoded (' + parts.join(', ') + ')');
    }
    const no = window.BroxDecodeNo;
    if (no && no[id]) throw new Error('not decoded (the page closed while it last decoded it)');
    const hook = typeof window.BroxDecodeHook === 'function' ? window.BroxDecodeHook : () => {};
    hook(id, true);
    let audio;
    try {
      audio = await this.decode(bytes);
    } finally {
      hook(id, false);
    }
    if (audio.duration * 1000 > SCAN_MAX_MS) throw new Error('too long to measure');
    // The copies are taken a slice at a time: a long song's two channels in one go, after the
    // decoder's own hand-over, held the page past 50 ms.
    const ch = [];
    for (let i = 0; i < Math.min(2, audio.numberOfChannels); i++) {
      const c = new Float32Array(audio.length);
      for (let at = 0; at < c.length; at += SCAN_COPY_SLICE) {
        await djNextTask();
        audio.copyFromChannel(c.subarray(at, at + SCAN_COPY_SLICE), i, at);
      }
      ch.push(c);
    }
    const sr = audio.sampleRate;
    // The decoded song is let go before the worker's answer: only the copies it holds remain.
    audio = null;
    return this.askWorker({ id, sr, ch });
  },

  askWorker(job) {
    return new Promise((ok, fail) => {
      let wk;
      try {
        wk = this.worker || this.startWorker();
      } catch (e) {
        this.workerDead = true;
        fail(new Error('worker error'));
        return;
      }
      const timer = setTimeout(() => {
        this.job = null;
        fail(new Error('the measure took too long'));
      }, SCAN_TIMEOUT_MS);
      this.job = { id: job.id, ok, fail, timer };
      wk.postMessage(job, job.ch.map((c) => c.buffer));
    });
  },

  startWorker() {
    const wk = new Worker(this.workerUrl);
    wk.onmessage = (e) => {
      const a = e.data;
      const job = this.job;
      // A late answer of a job that timed out is never taken for the next song's.
      if (!job || !a || a.id !== job.id) return;
      this.job = null;
      clearTimeout(job.timer);
      if (a.ok === true) job.ok(a);
      else job.fail(new Error(typeof a.why === 'string' && a.why ? a.why : 'the measure failed'));
    };
    wk.onerror = (e) => {
      if (e && typeof e.preventDefault === 'function') e.preventDefault();
      this.workerDead = true;
      this.queue = [];
      this.scanRank.clear();
      const job = this.job;
      this.job = null;
      if (job) {
        clearTimeout(job.timer);
        job.fail(new Error('worker error'));
      }
    };
    this.worker = wk;
    return wk;
  },

  scanFail(id, e) {
    this.scanFailed.add(id);
    const why = String((e && e.message) || e || 'failed');
    logUi('🎧 the song ' + id + ' could not be measured: ' + cutUnits(why, 120));
    this.renderList();
    this.renderNow();
  },

  keepScan(id, a) {
    const bytes = (v) => (ArrayBuffer.isView(v) || Array.isArray(v) ? Uint8Array.from(v) : new Uint8Array(0));
    const rec = {
      durMs: num(a.durMs, 0), bpm: num(a.bpm, 0), firstMs: num(a.firstMs, 0), lastMs: num(a.lastMs, 0),
      peaks: bytes(a.peaks), env: bytes(a.env), envMs: num(a.envMs, 100),
      beatMs: num(a.beatMs, -1) >= 0 ? a.beatMs : -1,
      beatPer: num(a.beatPer, 0) > 0 ? a.beatPer : 0,
      key: Number.isInteger(a.key) && a.key >= 0 && a.key <= 23 ? a.key : -1,
      keyConf: clamp(num(a.keyConf, 0), 0, 1),
    };
    this.scans.set(id, rec);
    const at = this.scanOrder.indexOf(id);
    if (at >= 0) this.scanOrder.splice(at, 1);
    this.scanOrder.push(id);
    while (this.scanOrder.length > SCAN_KEEP) {
      const old = this.scanOrder.shift();
      if (old !== this.playingFile()) this.scans.delete(old);
    }
    send({ m: 'djScan', id, durMs: num(a.durMs, 0), bpm: num(a.bpm, 0), firstMs: num(a.firstMs, 0),
      lastMs: num(a.lastMs, 0), beatMs: rec.beatMs, beatPer: rec.beatPer, key: rec.key, keyConf: rec.keyConf });
    this.renderList();
    this.renderNow();
    this.partyLook();
  },

  // ---- the party's state ----

  onState(st) {
    const id = inParty() ? songFileId(st) : '';
    const prev = this.lastSong;
    const fresh = id !== prev;
    if (fresh) {
      this.lastSong = id;
      this.songAt = performance.now();
      if (this.warnSheet && !this.warnSheet.closed) this.warnSheet.close();
      if (id && !this.scans.has(id)) {
        setTimeout(() => {
          if (this.lastSong === id) this.wantScan(id, SCAN_NOW);
        }, SCAN_AFTER_START_MS);
      }
    }
    const fileOn = !!id;
    if (fileOn !== this.reactOn) {
      this.reactOn = fileOn;
      if (sections.has('mascots')) {
        sec('mascots', 'react', 'dj', { on: fileOn });
      } else {
        const m = window.__broxMascots;
        try {
          if (m && typeof m.react === 'function') m.react('dj', { on: fileOn });
        } catch (e) {
          // The dancers are a nicety; the DJ goes on without them.
        }
      }
    }
    if (typeof this.setOnState === 'function') this.setOnState(st, fresh, prev);
    if (fresh) this.renderList();
    this.visAuto();
    this.renderNow();
    sec('dj', 'onState', st);
  },

  onParty() {
    if (!inParty()) {
      if (this.sheet && !this.sheet.closed) this.sheet.close();
      if (typeof this.padsClose === 'function') this.padsClose();
    }
    this.partyLook();
    this.renderSheet();
    sec('dj', 'onParty');
  },

  frameReady() {
    sec('dj', 'frameReady');
    if (this.shadowOn && sec('dj', 'isOpen') === true) toFrame({ m: 'djcShadow', on: true });
    else this.shadowOn = false;
    this.nextToFrame(true);
    if (typeof this.setFrameReady === 'function') this.setFrameReady();
  },

  // ---- the visuals on music files ----

  visAuto() {
    const id = this.playingFile();
    const st = S.state;
    const running = sec('visuals', 'running') === true;
    if (!id) {
      if (running && sec('visuals', 'auto') === true) sec('visuals', 'end');
      return;
    }
    if (!st.playing || this.visOffFor === id || running) return;
    if (sec('wall', 'panel') === true) return;
    if (tour.on || opening.on) return;
    // The console covers the visuals: their warning over it would only take the console's keys.
    if (sec('dj', 'isOpen') === true) return;
    const frame = document.getElementById('stage');
    if (!frame || !frame.getAttribute('src') || reducedMotion()) return;
    const vis = window.brox.get('visuals');
    if (!vis || typeof vis.bringUp !== 'function') return;
    if (performance.now() < this.noGlUntil) return;
    if (sec('visuals', 'glOk') !== true) {
      this.noGlUntil = performance.now() + NO_GL_MS;
      return;
    }
    if (sec('visuals', 'warned') !== true) {
      if (this.warnAsked) return;
      this.warnAsked = true;
      this.warnSheet = openSheet(w('VIS_TITLE'), (body, close) => {
        body.append(h('p', { class: 'sheet-text', text: w('VIS_WARN') }),
          h('div', { class: 'sheet-buttons' },
            h('button', { class: 'btn', type: 'button', text: w('CLOSE'), onclick: () => {
              this.visOffFor = id;
              close();
            } }),
            h('button', { class: 'btn primary', type: 'button', text: w('VIS_START'), onclick: () => {
              sec('visuals', 'rememberWarned');
              close();
              this.visAuto();
            } })));
      }, { modal: true });
      return;
    }
    sec('visuals', 'bringUp');
    if (sec('visuals', 'running') === true && !this.visSaid) {
      this.visSaid = true;
      note(w('DJ_VIS_AUTO'));
    }
  },

  personOff() {
    this.visOffFor = this.playingFile();
  },

  // The song's loudness now (0..1) from its measure, for the visuals; null when unknown.
  energyNow() {
    const id = this.playingFile();
    const sc = id && this.scans.get(id);
    if (!sc || !sc.env.length || !(sc.envMs > 0)) return null;
    const pos = posAt(S.state, hostNow());
    const i = Math.floor(pos / sc.envMs);
    return i >= 0 && i < sc.env.length ? sc.env[i] / 255 : null;
  },

  // ---- the transport line ----

  afterTransport() {
    let el = document.getElementById('djLine');
    const id = this.playingFile();
    if (!id) {
      if (el) el.hidden = true;
      return;
    }
    if (!el) {
      const now = document.querySelector('#transport .now');
      if (!now) return;
      el = h('div', { id: 'djLine', class: 'dj-line' });
      now.append(el);
    }
    let text = '🎧 ' + w(this.rowOf(id) ? 'DJ_FROM_PC' : 'DJ_FILE_SUB');
    const sc = this.scans.get(id);
    if (sc && sc.bpm > 0) text += ' · ' + Math.round(sc.bpm) + ' BPM';
    if (this.copy.has(id)) text += ' · ' + w('DJ_COPYING', { n: Math.round(this.copy.get(id)) });
    const djId = S.party && S.party.djId;
    if (djId) {
      const m = (S.party.members || []).find((x) => x.id === djId);
      text += ' · 🎛 ' + ((m && m.name) || 'DJ');
    }
    el.textContent = text;
    el.hidden = false;
  },

  // ---- the panel ----

  panelUp() {
    return !!(this.sheet && !this.sheet.closed);
  },

  open() {
    if (!inParty()) {
      toast(t('TOAST_JOIN_FIRST'));
      return;
    }
    if (this.panelUp()) {
      this.sheet.close();
      return;
    }
    send({ m: 'djOpen' });
    this.sort = readStore('dj_sort', SORTS, 'added');
    this.sheet = openSheet(w('DJ_TITLE'), (body, close) => this.build(body, close),
      { wide: true, onClose: () => this.closed() });
    this.sheet.panel.classList.add('dj-sheet');
    this.renderSheet();
    sec('visuals', 'cover', true);
    if (typeof this.setOpened === 'function') this.setOpened();
    this.waveTimer = setInterval(() => this.drawWave(), WAVE_MS);
  },

  closed() {
    clearInterval(this.waveTimer);
    this.waveTimer = 0;
    this.nowBox = this.listBox = this.optsBox = this.queueAllBtn = null;
    this.wave = null;
    if (typeof this.setClosed === 'function') this.setClosed();
    sec('visuals', 'cover', false);
  },

  addFiles() {
    send({ m: 'djAddFiles', title: w('DJ_PICK_TITLE') });
  },

  build(body) {
    this.queueAllBtn = h('button', { class: 'btn', type: 'button', text: w('DJ_QUEUE_ALL'), onclick: () => {
      send({ m: 'djQueueAll' });
      toast('🔥 ' + w('DJ_QUEUED_ALL'));
    } });
    const top = h('div', { class: 'dj-top' },
      h('button', { class: 'btn primary', type: 'button', text: w('DJ_ADD'), onclick: () => this.addFiles() }),
      this.queueAllBtn,
      h('button', { class: 'btn', type: 'button', text: w('DJ_CONSOLE'), title: w('DJ_CONSOLE_HINT') + ' (Ctrl+D)',
        onclick: () => sec('dj', 'open') }));
    this.nowBox = h('div', { class: 'dj-now' });
    this.setBox = h('div', { class: 'dj-set-slot' });
    this.listBox = h('ul', { class: 'dj-list' });
    this.optsBox = h('div', { class: 'dj-opts' });
    const sortRow = h('div', { class: 'dj-sort', role: 'group' }, h('span', { class: 'dj-sort-label', text: w('DJ_SORT') }),
      ...SORTS.map((s) => h('button', { class: 'btn small dj-sort-' + s, type: 'button', 'data-sort': s,
        text: w({ added: 'DJ_SORT_ADDED', bpm: 'DJ_SORT_BPM', key: 'DJ_SORT_KEY' }[s]), onclick: () => {
          this.sort = s;
          writeStore('dj_sort', s);
          this.renderList();
        } })));
    body.append(top, this.nowBox, this.setBox,
      h('h3', { text: w('DJ_CRATE') }), sortRow, this.listBox,
      h('h3', { text: w('DJ_OPTS') }), this.optsBox,
      h('p', { class: 'tip', text: w('DJ_OPTS_SUB') }),
      h('div', { class: 'sheet-buttons' },
        h('button', { class: 'btn', type: 'button', text: w('CLOSE'), onclick: () => this.sheet && this.sheet.close() })));
  },

  renderSheet() {
    if (!this.panelUp()) return;
    if (this.queueAllBtn) this.queueAllBtn.disabled = !this.crate.length || !inParty();
    this.renderOpts();
    this.renderList();
    this.renderNow();
  },

  renderOpts() {
    const box = this.optsBox;
    if (!box) return;
    const hosting = isHost();
    const onlyHost = w('DJ_ONLY_HOST');
    const toggle = (key, label, hostOnly, onclick) => {
      const b = h('button', { class: 'btn dj-opt dj-opt-' + key, type: 'button', 'aria-pressed': String(this.opts[key]),
        text: (this.opts[key] ? '☑ ' : '☐ ') + label, onclick });
      if (hostOnly && !hosting) {
        b.disabled = true;
        b.title = onlyHost;
      } else if (key === 'automix') {
        b.title = w('DJ_AUTOMIX_HINT');
      }
      return b;
    };
    const flip = (key) => () => {
      const o = { shuffle: this.opts.shuffle, loop: this.opts.loop, skip: this.opts.skip };
      o[key] = !o[key];
      send({ m: 'djOpts', ...o });
    };
    const labels = { loop: w('DJ_OPT_LOOP'), skip: w('DJ_OPT_SKIP'), automix: w('DJ_OPT_AUTOMIX') };
    box.replaceChildren(
      toggle('shuffle', w('DJ_OPT_SHUFFLE'), false, flip('shuffle')),
      toggle('loop', labels.loop, true, flip('loop')),
      toggle('skip', labels.skip, true, flip('skip')),
      toggle('automix', labels.automix, true, () => this.autoSet && this.autoSet(!this.opts.automix)),
      ...(hosting ? [] : [h('p', { class: 'tip dj-only-host',
        text: '↳ ' + [labels.loop, labels.skip, labels.automix].join(', ') + ': ' + onlyHost })]));
  },

  // The crate in the chosen order; ties keep the crate's order.
  sortedCrate() {
    const rows = this.crate.map((r, i) => ({ r, i }));
    const rank = (r) => {
      if (this.sort === 'bpm') {
        const b = this.bpmOf(r.id);
        return b > 0 ? b : Infinity;
      }
      if (this.sort === 'key') {
        const k = this.keyOf(r.id);
        return k ? parseInt(camelotOf(k.key), 10) * 2 + (k.key < 12 ? 1 : 0) : Infinity;
      }
      return 0;
    };
    rows.sort((a, b) => {
      const ra = rank(a.r);
      const rb = rank(b.r);
      if (ra !== rb) return ra < rb ? -1 : 1;
      return a.i - b.i;
    });
    return rows.map((x) => x.r);
  },

  lenText(id) {
    const d = this.durOf(id);
    if (d > 0) return fmtTime(d);
    return this.scanFailed.has(id) || this.workerDead ? UNKNOWN_TIME : w('DJ_MEASURING');
  },

  renderList() {
    const box = this.listBox;
    if (!box) return;
    for (const b of box.parentNode ? box.parentNode.querySelectorAll('[data-sort]') : []) {
      b.classList.toggle('on', b.dataset.sort === this.sort);
    }
    if (!this.crate.length) {
      box.replaceChildren(h('li', { class: 'dj-empty', text: w('DJ_EMPTY') }));
      return;
    }
    const playing = this.playingFile();
    const nowKey = playing ? this.keyOf(playing) : null;
    const queued = new Set((S.party && S.party.queue || []).map((it) => it.fileId).filter(Boolean));
    box.replaceChildren(...this.sortedCrate().map((r) => {
      const name = this.nameOf(r) || r.id;
      const bits = [this.lenText(r.id)];
      const bpm = this.bpmOf(r.id);
      if (bpm > 0) bits.push(Math.round(bpm) + ' BPM');
      const key = this.keyOf(r.id);
      const sub = h('div', { class: 'dj-row-sub' }, bits.join(' · '));
      if (key) {
        const fit = nowKey && r.id !== playing ? harmonyOf(key, nowKey) : null;
        const kEl = h('span', { class: 'dj-key' + (fit && fit.ok ? ' fits' : ''), text: ' · ' + this.keyLabel(key) +
          (fit && fit.ok ? ' ✓' : '') });
        kEl.title = this.keyTitle(key) + (fit && fit.ok ? ' — ' + w(fit.why) : '');
        sub.append(kEl);
      }
      const queueBtn = h('button', { class: 'btn small dj-queue', type: 'button', text: w('DJ_QUEUE') });
      if (queued.has(r.id)) {
        queueBtn.textContent = '✓';
        queueBtn.disabled = true;
      }
      queueBtn.addEventListener('click', () => {
        send({ m: 'djQueue', id: r.id });
        queueBtn.textContent = '✓';
        queueBtn.disabled = true;
        toast('🔥 ' + w('DJ_UP_NEXT') + ': ' + name);
      });
      return h('li', { class: 'dj-row' + (r.id === playing ? ' playing' : ''), 'data-id': r.id },
        h('div', { class: 'dj-row-main' },
          h('div', { class: 'dj-row-name', text: (r.id === playing ? '🔊 ' : '🎵 ') + name }), sub),
        h('div', { class: 'dj-row-buttons' },
          isDj() ? h('button', { class: 'btn small dj-play', type: 'button', text: w('DJ_PLAY_NOW'),
            onclick: () => send({ m: 'djPlay', id: r.id }) }) : null,
          queueBtn,
          h('button', { class: 'btn small dj-remove', type: 'button', text: '✕', title: w('DJ_REMOVE'),
            'aria-label': w('DJ_REMOVE'), onclick: () => send({ m: 'djRemove', id: r.id }) })));
    }));
  },

  renderNow() {
    const box = this.nowBox;
    if (!box) return;
    const id = this.playingFile();
    box.hidden = !id;
    if (this.setBox) this.setBox.hidden = !id;
    if (!id) {
      this.wave = null;
      box.replaceChildren();
      return;
    }
    const row = this.rowOf(id);
    const sc = this.scans.get(id);
    let title = (row && this.nameOf(row)) || cleanName(S.state.title, 200) || w('DJ_FILE_SUB');
    if (sc && sc.bpm > 0) title += ' · ' + Math.round(sc.bpm) + ' BPM';
    if (!this.wave || this.wave.id !== id || !box.contains(this.wave.canvas)) {
      const canvas = h('canvas', { class: 'dj-wave', width: '760', height: '64' });
      canvas.addEventListener('click', (e) => this.waveClick(e));
      this.wave = { id, canvas, whose: h('div', { class: 'dj-now-whose tip' }), title: h('div', { class: 'dj-now-title' }),
        wait: h('div', { class: 'dj-now-wait tip' }) };
      box.replaceChildren(this.wave.whose, this.wave.title, canvas, this.wave.wait);
    }
    this.wave.whose.textContent = this.whoseSong(row);
    this.wave.title.textContent = title;
    this.wave.wait.textContent = sc ? '' : this.scanFailed.has(id) ? UNKNOWN_TIME : w('DJ_MEASURING');
    this.wave.wait.hidden = !!sc;
    if (typeof this.renderSet === 'function') this.renderSet();
    this.drawWave();
  },

  // The song playing stands above this PC's own crate: it says whether it is one of the crate's
  // songs or one another device shared, so an empty crate below it does not read as a fault.
  whoseSong(row) {
    if (row) return w('DJ_NOW_CRATE');
    const ip = S.state && S.state.srvIp;
    const by = ip && S.party ? (S.party.members || []).find((m) => m && m.ip === ip) : null;
    return by && by.name ? w('DJ_NOW_SHARED', { name: cleanName(by.name, 40) }) : w('DJ_NOW_SHARED_ANON');
  },

  waveClick(e) {
    const id = this.playingFile();
    const dur = this.durOf(id);
    if (!id || !this.scans.has(id) || !(dur > 0)) return;
    if (!isDj()) {
      toast('🎛 ' + w('DJ_DJ_ONLY'));
      return;
    }
    const r = e.currentTarget.getBoundingClientRect();
    const f = clamp((e.clientX - r.left) / Math.max(1, r.width), 0, 1);
    send({ m: 'seek', ms: Math.round(f * dur) });
  },

  drawWave() {
    const wv = this.wave;
    const id = this.playingFile();
    if (!wv || wv.id !== id) return;
    const sc = this.scans.get(id);
    const g = wv.canvas.getContext('2d');
    if (!g) return;
    const W = wv.canvas.width;
    const H = wv.canvas.height;
    g.clearRect(0, 0, W, H);
    if (!sc || !sc.peaks.length) return;
    const dur = this.durOf(id);
    const pos = posAt(S.state, hostNow());
    const x = (ms) => (dur > 0 ? clamp(ms / dur, 0, 1) * W : 0);
    const played = x(pos);
    const n = sc.peaks.length;
    const bw = W / n;
    for (let i = 0; i < n; i++) {
      const v = sc.peaks[i] / 255;
      const bh = Math.max(1, v * (H - 4));
      g.fillStyle = i * bw < played ? '#ffb84d' : 'rgba(255,255,255,0.45)';
      g.fillRect(i * bw, (H - bh) / 2, Math.max(1, bw - 0.3), bh);
    }
    g.fillStyle = '#4da3ff';
    for (const ms of [sc.firstMs, sc.lastMs]) if (ms > 0) g.fillRect(x(ms), 0, 1.5, H);
    if (this.roll && this.roll.on && this.roll.id === id) {
      g.fillStyle = 'rgba(94,224,138,0.35)';
      g.fillRect(x(this.roll.startMs), 0, Math.max(2, x(this.roll.startMs + this.roll.lenMs) - x(this.roll.startMs)), H);
    }
    const cues = typeof this.cuesOf === 'function' ? this.cuesOf(id) : [];
    cues.forEach((c, i) => {
      if (c == null) return;
      g.fillStyle = DJ_CUE_COLOURS[i] || '#fff';
      g.fillRect(x(c) - 1, 0, 2, H);
    });
    if (this.mix && this.mix.armed && this.mix.barAt > 0) {
      g.fillStyle = '#ff3df2';
      g.fillRect(x(posAt(S.state, this.mix.barAt)) - 1, 0, 2, H);
    }
    g.fillStyle = '#fff';
    g.fillRect(played - 1, 0, 2, H);
  },

  applyStrings() {
    if (!this.panelUp()) return;
    const sheet = this.sheet;
    const head = sheet.panel.querySelector('.sheet-head h2');
    if (head) head.textContent = w('DJ_TITLE');
    this.wave = null;
    sheet.body.replaceChildren();
    if (typeof this.setForget === 'function') this.setForget();
    this.build(sheet.body);
    this.renderSheet();
    if (typeof this.setOpened === 'function') this.setOpened();
  },

  // ---- the floor ----

  floorNow() {
    const f = this.floor;
    if (f.speech) return 'speech';
    if (f.karaoke) return 'karaoke';
    if (f.stageUntil > performance.now()) return 'stage';
    return '';
  },
  floorWord(floor) {
    return w({ karaoke: 'DJ_FLOOR_KAR', speech: 'DJ_FLOOR_SPEECH', stage: 'DJ_FLOOR_STAGE' }[floor] || 'DJ_FLOOR_KAR');
  },
};

const DJ_CUE_COLOURS = ['#ff5c7a', '#ffb84d', '#5cd6ff', '#8dff7a', '#c38bff', '#ff8ad8', '#fff07a', '#7affe0'];

// The console's window onto the page: it keeps nothing of its own and reads through it each time.
BroxDJ.forConsole = {
  get state() {
    return S.state;
  },
  hostNow: () => hostNow(),
  posAt: (st, t) => posAt(st, t),
  beatFrom: (grid, st, t) => beatFrom(grid, st, t),
  send: (o) => send(o),
  toFrame: (o) => toFrame(o),
  shadow(on) {
    BroxDJ.shadowOn = on === true;
    toFrame({ m: 'djcShadow', on: on === true });
  },
  musicGain: () => ({ duck: num(sec('stage', 'duckPct'), 100), vol: S.volume, silent: sec('wall', 'silent') === true }),
  w: (key, vars) => w(key, vars),
  t: (key, vars) => t(key, vars),
  langCode: () => S.lang,
  toast: (text, ms) => toast(text, ms),
  log: (line) => logUi(line),
  inParty: () => inParty(),
  isHost: () => isHost(),
  isDj: () => isDj(),
  djId: () => (S.party && S.party.djId) || '',
  phonesIn: () => Math.max(0, ((S.party && S.party.members) || []).length - 1),
  floorNow: () => BroxDJ.floorNow(),
  floorWord: (f) => BroxDJ.floorWord(f),
  get crate() {
    return BroxDJ.crate;
  },
  rowOf: (id) => BroxDJ.rowOf(id),
  nameOf: (row) => BroxDJ.nameOf(row),
  gridOf: (id) => BroxDJ.gridOf(id),
  keyOf: (id) => BroxDJ.keyOf(id),
  camelot: (k) => camelotOf(k),
  harmony: (a, b) => harmonyOf(a, b),
  keyTitle: (k, conf) => BroxDJ.keyTitle(k, conf),
  bpmOf: (id) => BroxDJ.bpmOf(id),
  durOf: (id) => BroxDJ.durOf(id),
  cuesOf: (id) => (typeof BroxDJ.cuesOf === 'function' ? BroxDJ.cuesOf(id) : Array(8).fill(null)),
  saveCues: (id, list) => typeof BroxDJ.saveCues === 'function' && BroxDJ.saveCues(id, list),
  urlOf: (id) => BroxDJ.urlOf(id),
  copyPct: (id) => (BroxDJ.copy.has(id) ? BroxDJ.copy.get(id) : null),
  copyFailed: (id) => BroxDJ.copyFailed.has(id),
  scanOf: (id) => BroxDJ.scanOf(id),
  wantScan: (id) => BroxDJ.wantScan(id, SCAN_NEXT),
  nextFile: () => BroxDJ.nextFile(),
  isFileSong: (st) => isFileSong(st),
  stageOffsetMs() {
    try {
      const v = document.getElementById('stage').contentWindow.broxPlayer.engine.offsetMs();
      return typeof v === 'number' ? v : NaN;
    } catch (e) {
      return NaN;
    }
  },
  // The console covers the panel and the visuals; the visuals' warning closes with them and is
  // asked again once the console has closed.
  closeDjPanel: () => {
    if (BroxDJ.panelUp()) BroxDJ.sheet.close();
    if (BroxDJ.warnSheet && !BroxDJ.warnSheet.closed) {
      BroxDJ.warnSheet.close();
      BroxDJ.warnAsked = false;
    }
  },
  cover: (on) => sec('visuals', 'cover', on === true),
  addFiles: () => BroxDJ.addFiles(),
};

window.BroxDJ = BroxDJ;

(function crateSection() {
  for (const name of ['fileUrl', 'dj', 'djFile', 'djfx', 'djfxAll', 'djMix', 'djfxNo', 'djfxLocal', 'djAuto']) {
    on(name, (o) => BroxDJ.rx(o));
  }
  on('state', () => BroxDJ.onState(S.state));
  on('party', () => BroxDJ.onParty());
  on('karaoke', (o) => {
    BroxDJ.floor.karaoke = !!(o.state && o.state.on === true);
    if (typeof BroxDJ.renderSet === 'function') BroxDJ.renderSet();
  });
  on('speech', (o) => {
    BroxDJ.floor.speech = o.on === true;
    if (typeof BroxDJ.renderSet === 'function') BroxDJ.renderSet();
  });
  on('kstage', (o) => {
    BroxDJ.floor.stageUntil = performance.now() + Math.max(0, num(o.ms, 0));
  });
  on('kstageOff', () => {
    BroxDJ.floor.stageUntil = 0;
  });

  // The DJ button in the party screen's row, beside the button that adds music.
  const add = document.getElementById('btnAdd');
  if (add && !document.getElementById('btnDjMode')) {
    const btn = h('button', { id: 'btnDjMode', class: 'btn', type: 'button', text: '🎧 DJ' });
    btn.addEventListener('click', () => BroxDJ.open());
    add.before(btn);
  }
  const label = () => {
    const btn = document.getElementById('btnDjMode');
    if (btn) {
      btn.title = w('DJ_TITLE');
      btn.setAttribute('aria-label', btn.title);
    }
  };
  label();

  let visTick = 0;
  section('crate', {
    applyStrings() {
      label();
      BroxDJ.applyStrings();
      BroxDJ.afterTransport();
    },
    afterTransport: () => BroxDJ.afterTransport(),
    fileUrlsToFrame,
    frameReady: () => BroxDJ.frameReady(),
    fxState: (o) => BroxDJ.fxState && BroxDJ.fxState(o),
    meter: (o) => BroxDJ.meter && BroxDJ.meter(o),
    gridOf: (id) => BroxDJ.gridOf(id),
    durOf: (id) => BroxDJ.durOf(id),
    energyNow: () => BroxDJ.energyNow(),
    personOff: () => BroxDJ.personOff(),
    visAuto: () => BroxDJ.visAuto(),
    open: () => BroxDJ.open(),
    isUp: () => BroxDJ.panelUp(),
    tick(now) {
      // The visuals are looked at again now and then: a wall, a tour or missing WebGL passes.
      if (now - visTick < 15000) return;
      visTick = now;
      BroxDJ.visAuto();
    },
  });
})();

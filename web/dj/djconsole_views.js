// The console's displays, library and session record: each deck's whole-track waveform (a place
// to press to move the deck), the two zoomed waveforms with their beat grids, the level meters,
// the phase strip with the tempo difference and the key match; the crate as a list to search,
// sort, drag and load from; and the record of what was used, refused and on air, written to the
// log when the console closes. Plugs into the kernel of djconsole.js.
//
// The drawing runs at most every 30 ms, an overview is drawn again only when what lies over its
// picture moved and its picture only when the file, the size or the waveform changed.
'use strict';

(function djConsoleViews(root) {
  const api = root.BroxDJC;
  if (!api || !api.k) return;
  const K = api.k;
  const C = K.C;
  const { DECKS, isNum, clamp, cut, now, other, fmtTime, signed } = K;
  const P = () => K.party || {};
  const w = (key, vars) => K.w(key, vars);

  const FULL_MS = 30;
  const USE_MS = 400;
  const LINE_MAX = 290;
  const HINT_MS = 6000;
  const WINDOW_MS = 8000;
  const FONT = '600 11px system-ui, sans-serif';
  const CUE_COLOURS = ['#ff5c7a', '#ffb84d', '#5cd6ff', '#8dff7a', '#c38bff', '#ff8ad8', '#fff07a', '#7affe0'];
  const TINT = {
    A: { scan: 'rgba(46,230,246,.55)', env: 'rgba(46,230,246,.6)' },
    B: { scan: 'rgba(255,79,216,.55)', env: 'rgba(255,79,216,.6)' },
  };
  const LOOP_WASH = 'rgba(62,224,143,.3)';
  const LOOP_ZOOM = 'rgba(62,224,143,.22)';
  const STREAM_WASH = 'rgba(255,77,94,.22)';
  const STREAM_TEXT = '#ffd0d5';

  const arrayLike = (a) => Array.isArray(a) || ArrayBuffer.isView(a);
  const place01 = (a) => (isNum(a) && a > 0 ? clamp((20 * Math.log10(a) + 48) / 48, 0, 1) : 0);

  // ---- the engine's waveform ----

  // {lo, mid, hi, n, blockMs} from the engine's answer, or null.
  K.readWave = (wv) => {
    if (!wv || typeof wv !== 'object') return null;
    const per = isNum(wv.samplesPer) ? wv.samplesPer : 256;
    const sr = isNum(wv.sr) ? wv.sr : 48000;
    let lo;
    let mid;
    let hi;
    let n = 0;
    const b = wv.bands;
    if (Array.isArray(b) && b.length >= 3 && b.slice(0, 3).every(arrayLike) && b[0].length > 0) {
      n = Math.min(b[0].length, b[1].length, b[2].length);
      [lo, mid, hi] = b.slice(0, 3).map((a) => Uint8ClampedArray.from(a.slice(0, n)));
    } else if (arrayLike(wv.peaks) && wv.peaks.length >= 3) {
      const p = wv.peaks;
      n = Math.floor(p.length / 3);
      lo = new Uint8ClampedArray(n);
      mid = new Uint8ClampedArray(n);
      hi = new Uint8ClampedArray(n);
      const planar = wv.layout === 'planar';
      for (let i = 0; i < n; i++) {
        lo[i] = planar ? p[i] : p[3 * i];
        mid[i] = planar ? p[n + i] : p[3 * i + 1];
        hi[i] = planar ? p[2 * n + i] : p[3 * i + 2];
      }
    } else return null;
    if (!(n > 0 && per > 0 && sr > 0)) return null;
    return { lo, mid, hi, n, blockMs: (per / sr) * 1000 };
  };

  // ---- what the displays read ----

  const liveFile = () => {
    const d = P().live;
    return d && !C.decks[d].stream && C.decks[d].fileId ? d : '';
  };
  function scan(d) {
    const k = C.decks[d];
    if (!k.fileId || k.stream) return null;
    const s = K.page('scanOf', k.fileId);
    return s && typeof s === 'object' ? s : null;
  }
  // The set hot cues, as [pad index, ms].
  function cues(d) {
    const k = C.decks[d];
    const list = Array.isArray(k.hot) ? k.hot : K.page('cuesOf', k.fileId);
    const out = [];
    if (!Array.isArray(list)) return out;
    for (let i = 0; i < 8; i++) if (isNum(list[i]) && list[i] >= 0) out.push([i, list[i]]);
    return out;
  }
  function loopOf(d) {
    if (!K.looping(d)) return null;
    const e = K.entry(d);
    const l = e && e.loop;
    return l && isNum(l.inMs) && isNum(l.outMs) && l.outMs > l.inMs ? l : null;
  }

  // The three bands in columns, written as pixels: the browser
  // draws hundreds of small rectangles in software at several milliseconds a canvas, while the
  // pixels of both zoomed waveforms are written in well under one. Each pixel takes the colour
  // of the bands over it as the lows, then the mids, then the highs would paint it, and a
  // column's part pixel its share of that.
  const RGBA = {
    A: [[20, 150, 200, 0.95], [46, 230, 246, 0.9], [255, 255, 255, 0.85]],
    B: [[190, 40, 160, 0.95], [255, 79, 216, 0.9], [255, 255, 255, 0.85]],
  };
  const mixes = new Map();
  function mixTable(d, share) {
    const key = d + share;
    let t = mixes.get(key);
    if (t) return t;
    t = new Uint32Array(8);
    for (let mask = 1; mask < 8; mask++) {
      let r = 0;
      let g = 0;
      let b = 0;
      let a = 0;
      RGBA[d].forEach(([cr, cg, cb, ca], i) => {
        if (!(mask & (1 << i))) return;
        const out = ca + a * (1 - ca);
        r = (cr * ca + r * a * (1 - ca)) / out;
        g = (cg * ca + g * a * (1 - ca)) / out;
        b = (cb * ca + b * a * (1 - ca)) / out;
        a = out;
      });
      t[mask] = ((Math.round(a * share * 255) << 24) | (Math.round(b) << 16) | (Math.round(g) << 8) | Math.round(r)) >>> 0;
    }
    mixes.set(key, t);
    return t;
  }
  // `cols` is flat: x, low, mid, high for each column `cw` wide.
  const edges = new Int32Array(6);
  function bands(g, W, H, d, cols, cw) {
    const cv = g.canvas;
    if (!cv.bandImg || cv.bandImg.width !== W || cv.bandImg.height !== H) {
      cv.bandImg = new ImageData(W, H);
      cv.bandPx = new Uint32Array(cv.bandImg.data.buffer);
    }
    const px = cv.bandPx;
    px.fill(0);
    const s = (H - 2) / 255;
    const m = H / 2;
    const full = mixTable(d, 1);
    const whole = Math.floor(cw);
    const part = cw - whole;
    const tail = part > 0 ? mixTable(d, Math.round(part * 100) / 100) : null;
    for (let c = 0; c < cols.length; c += 4) {
      const x = cols[c];
      const hl = Math.max(1, cols[c + 1] * s);
      const hm = cols[c + 2] * s * 0.7;
      const hh = cols[c + 3] * s * 0.4;
      const l0 = Math.round(m - hl / 2);
      const l1 = Math.round(m + hl / 2);
      const m0 = Math.round(m - hm / 2);
      const m1 = Math.round(m + hm / 2);
      const h0 = Math.round(m - hh / 2);
      const h1 = Math.round(m + hh / 2);
      const n = Math.min(whole, W - x);
      const withTail = tail !== null && x + whole < W;
      // Between two of the six edges every row has the same bands over it.
      edges[0] = l0;
      edges[1] = l1;
      edges[2] = m0;
      edges[3] = m1;
      edges[4] = h0;
      edges[5] = h1;
      edges.sort();
      for (let j = 0; j < 5; j++) {
        const a = Math.max(0, edges[j]);
        const b = Math.min(H, edges[j + 1]);
        if (b <= a) continue;
        const y = (a + b) >> 1;
        const mask = (y >= l0 && y < l1 ? 1 : 0) | (y >= m0 && y < m1 ? 2 : 0) | (y >= h0 && y < h1 ? 4 : 0);
        if (!mask) continue;
        const v = full[mask];
        const tv = withTail ? tail[mask] : 0;
        const end = b * W + x;
        if (n === 1 && withTail && whole === 1) {
          // The zoomed waveform's usual column: one pixel and a half.
          for (let at = a * W + x; at < end; at += W) {
            px[at] = v;
            px[at + 1] = tv;
          }
          continue;
        }
        for (let at = a * W + x; at < end; at += W) {
          for (let i = 0; i < n; i++) px[at + i] = v;
          if (withTail) px[at + whole] = tv;
        }
      }
    }
    g.putImageData(cv.bandImg, 0, 0);
  }

  // ---- the overview ----

  function overPicture(d, W, H) {
    const k = C.decks[d];
    const wv = k.peaks;
    const sc = wv ? null : scan(d);
    const sp = sc && arrayLike(sc.peaks) && sc.peaks.length ? sc.peaks : null;
    const key = k.fileId + '|' + W + 'x' + H + '|' + (wv ? wv.n : sp ? -sp.length : 0);
    if (k.overview && k.overview.key === key) return k.overview;
    const pic = document.createElement('canvas');
    pic.width = W;
    pic.height = H;
    const g = pic.getContext('2d');
    if (wv) {
      const cols = [];
      const n = wv.n;
      for (let x = 0; x < W; x++) {
        const a = Math.floor((x * n) / W);
        const b = Math.min(n, Math.max(a + 1, Math.floor(((x + 1) * n) / W)));
        let lo = 0;
        let mid = 0;
        let hi = 0;
        for (let i = a; i < b; i++) {
          if (wv.lo[i] > lo) lo = wv.lo[i];
          if (wv.mid[i] > mid) mid = wv.mid[i];
          if (wv.hi[i] > hi) hi = wv.hi[i];
        }
        if (a < n) cols.push(x, lo, mid, hi);
      }
      bands(g, W, H, d, cols, 1);
    } else if (sp) {
      const count = sp.length;
      const bw = Math.max(1, W / count - 0.5);
      g.fillStyle = TINT[d].scan;
      for (let i = 0; i < count; i++) {
        const v = isNum(sp[i]) ? clamp(sp[i], 0, 255) : 0;
        const bh = Math.max(1, (v / 255) * (H - 2));
        g.fillRect((i / count) * W, (H - bh) / 2, bw, bh);
      }
    }
    k.overview = { key, pic, sig: '' };
    return k.overview;
  }

  function drawOverview(d) {
    const cv = C.canvases['over' + d];
    if (!cv) return;
    const W = cv.width;
    const H = cv.height;
    const k = C.decks[d];
    const dur = K.dur(d);
    const head = k.fileId && dur > 0 ? Math.round((K.place(d) / dur) * W) : -1;
    const lp = loopOf(d);
    const hot = k.fileId && !k.stream ? cues(d) : [];
    const ov = k.fileId && !k.stream ? overPicture(d, W, H) : null;
    const sig = W + 'x' + H + (k.stream ? 's' : k.fileId ? 'f' : '-') + head + '|' + hot.join(';') + '|' + (lp ? lp.inMs + '-' + lp.outMs : '');
    const was = C.overSig || (C.overSig = {});
    if (ov ? ov.sig === sig : was[d] === sig) return;
    was[d] = sig;
    if (ov) ov.sig = sig;
    const g = cv.getContext('2d');
    g.clearRect(0, 0, W, H);
    if (k.stream) {
      g.fillStyle = STREAM_WASH;
      g.fillRect(0, 0, W, H);
      g.fillStyle = STREAM_TEXT;
      g.font = FONT;
      g.textAlign = 'center';
      g.textBaseline = 'middle';
      g.fillText('● ' + w('DJC_LIVE_STREAM'), W / 2, H / 2);
      return;
    }
    if (!ov) return;
    g.drawImage(ov.pic, 0, 0);
    if (!(dur > 0)) return;
    g.fillStyle = 'rgba(0,0,0,.42)';
    g.fillRect(0, 0, head, H);
    if (lp) {
      const x0 = (lp.inMs / dur) * W;
      g.fillStyle = LOOP_WASH;
      g.fillRect(x0, 0, Math.max(2, ((lp.outMs - lp.inMs) / dur) * W), H);
    }
    for (const [i, ms] of hot) {
      g.fillStyle = CUE_COLOURS[i];
      g.fillRect(Math.round((ms / dur) * W) - 1, 0, 2, H);
    }
    g.fillStyle = '#fff';
    g.fillRect(head - 1, 0, 2, H);
  }

  // ---- the zoomed waveform ----

  function drawZoom(d) {
    const cv = C.canvases['wave' + d];
    if (!cv) return;
    const W = cv.width;
    const H = cv.height;
    const k = C.decks[d];
    const g = cv.getContext('2d');
    g.clearRect(0, 0, W, H);
    g.font = FONT;
    g.textBaseline = 'middle';
    g.textAlign = 'left';
    const centre = W / 2;
    if (k.stream) {
      g.fillStyle = STREAM_TEXT;
      g.fillText('● ' + w('DJC_LIVE_STREAM') + ' — ' + (k.title || w('DJC_STREAM')), 12, H / 2);
    } else if (!k.fileId) {
      g.fillStyle = 'rgba(255,255,255,.4)';
      g.fillText(d + ' · ' + w('DJC_EMPTY'), 12, H / 2);
    } else {
      const place = K.place(d);
      const rate = Math.max(0.05, Math.abs(K.rate(d)));
      const mpp = (WINDOW_MS * C.zoom) / W;
      const step = W > 1400 ? 3 : 2;
      const at = (x) => place + (x - centre) * mpp * rate;
      const xOf = (t) => centre + (t - place) / rate / mpp;
      const wv = k.peaks;
      const sc = wv ? null : scan(d);
      const env = sc && arrayLike(sc.env) && sc.env.length && sc.envMs > 0 ? sc.env : null;
      if (wv) {
        const cols = [];
        for (let x = 0; x < W; x += step) {
          const b = Math.floor(at(x) / wv.blockMs);
          if (b >= 0 && b < wv.n) cols.push(x, wv.lo[b], wv.mid[b], wv.hi[b]);
        }
        bands(g, W, H, d, cols, step - 0.5);
      } else if (env) {
        g.fillStyle = TINT[d].env;
        for (let x = 0; x < W; x += step) {
          const i = Math.floor(at(x) / sc.envMs);
          if (i < 0 || i >= env.length) continue;
          const v = isNum(env[i]) ? clamp(env[i], 0, 255) : 0;
          const bh = Math.max(1, Math.round((v / 255) * (H - 4)));
          g.fillRect(x, Math.round((H - bh) / 2), step - 0.5, bh);
        }
      } else {
        g.fillStyle = 'rgba(255,255,255,.45)';
        g.fillText(K.loaded(d) ? w('DJ_MEASURING') : w('DJC_LOADING'), 12, H / 2);
      }
      const gr = k.grid;
      if (gr && gr.period > 0) {
        const k0 = Math.max(0, Math.ceil((at(0) - gr.first) / gr.period));
        const k1 = Math.floor((at(W) - gr.first) / gr.period);
        const xs = [];
        for (let b = k0; b <= k1 && b - k0 < 4000; b++) xs.push([b, Math.round(xOf(gr.first + b * gr.period))]);
        g.fillStyle = 'rgba(255,255,255,.28)';
        for (const [b, x] of xs) if (b % 4 !== 0) g.fillRect(x, 0, 1, Math.round(H * 0.22));
        g.fillStyle = 'rgba(255,255,255,.75)';
        for (const [b, x] of xs) if (b % 4 === 0) g.fillRect(x - 1, 0, 2, H);
        g.fillStyle = 'rgba(255,255,255,.7)';
        g.textBaseline = 'top';
        for (const [b, x] of xs) if (b % 4 === 0) g.fillText(String(b / 4 + 1), x + 3, 2);
      }
      const lp = loopOf(d);
      if (lp) {
        const x0 = xOf(lp.inMs);
        g.fillStyle = LOOP_ZOOM;
        g.fillRect(x0, 0, Math.max(2, xOf(lp.outMs) - x0), H);
      }
      for (const [i, ms] of cues(d)) {
        const x = xOf(ms);
        if (x < -4 || x > W + 4) continue;
        g.fillStyle = CUE_COLOURS[i];
        g.fillRect(x - 1, 0, 2, H);
        g.beginPath();
        g.moveTo(x - 5, 0);
        g.lineTo(x + 5, 0);
        g.lineTo(x, 7);
        g.closePath();
        g.fill();
      }
    }
    g.fillStyle = P().live === d ? '#ff4d5e' : '#fff';
    g.fillRect(centre - 1, 0, 2, H);
  }

  // ---- the meters ----

  function meterBars(c, bars) {
    const sig = bars.map((b) => (b ? Math.round(b[0] * 400) + ':' + Math.round(b[1] * 400) : '-')).join('|') + '|' + c.width + 'x' + c.height;
    if (c.meterSig === sig) return;
    c.meterSig = sig;
    const W = c.width;
    const H = c.height;
    const g = c.getContext('2d');
    g.clearRect(0, 0, W, H);
    g.fillStyle = 'rgba(255,255,255,.07)';
    g.fillRect(0, 0, W, H);
    if (!c.grad || c.gradH !== H) {
      c.grad = g.createLinearGradient(0, H, 0, 0);
      c.grad.addColorStop(0, '#3ee08f');
      c.grad.addColorStop(0.75, '#ffc24d');
      c.grad.addColorStop(1, '#ff4d5e');
      c.gradH = H;
    }
    const bw = W / bars.length;
    bars.forEach((b, i) => {
      if (!b) return;
      const [rms, peak] = b;
      const rh = rms * H;
      g.fillStyle = c.grad;
      g.fillRect(i * bw, H - rh, bw, rh);
      g.fillStyle = '#fff';
      g.fillRect(i * bw, Math.min(H - 2, H - peak * H), bw, 2);
    });
  }
  const level = (rms, peak) => (isNum(rms) || isNum(peak) ? [place01(rms), place01(peak)] : null);
  function drawMeters() {
    for (const d of DECKS) {
      const c = C.canvases['vu' + d];
      if (!c) continue;
      const e = K.entry(d);
      const vu = e && e.vu && typeof e.vu === 'object' ? e.vu : null;
      meterBars(c, [vu ? level(vu.rms, vu.peak) : null]);
    }
    const c = C.canvases.masterVu;
    if (!c) return;
    const m = C.snap && C.snap.masterVu && typeof C.snap.masterVu === 'object' ? C.snap.masterVu : null;
    const side = (rms, peak) => (m ? level(isNum(rms) ? rms : m.rms, isNum(peak) ? peak : m.peak) : null);
    meterBars(c, [side(m && m.rmsL, m && m.peakL), side(m && m.rmsR, m && m.peakR)]);
  }

  // ---- the phase strip, the tempo difference and the key match ----

  function phaseOf(d) {
    const k = C.decks[d];
    if (!k.fileId || k.stream || !k.grid || !(k.grid.period > 0)) return null;
    const x = (K.place(d) - k.grid.first) / k.grid.period;
    return x - Math.floor(x);
  }
  K.phaseOff = () => {
    const r = liveFile() || 'A';
    const o = other(r);
    const a = phaseOf(r);
    const b = phaseOf(o);
    if (a === null || b === null || !K.playing(r) || !K.playing(o)) return null;
    let off = b - a;
    if (off > 0.5) off -= 1;
    if (off < -0.5) off += 1;
    return off;
  };
  function drawPhase() {
    const r = liveFile() || 'A';
    const o = other(r);
    const off = K.phaseOff();
    const dot = C.phaseDot;
    if (dot) {
      K.setHidden(dot, off === null);
      if (off !== null) {
        const left = (50 + off * 100).toFixed(1) + '%';
        if (dot.placed !== left) {
          dot.placed = left;
          dot.style.left = left;
        }
        K.setClass(dot, 'in', Math.abs(off) < 0.03);
      }
    }
    const br = K.bpm(r) * K.rate(r);
    const bo = K.bpm(o) * K.rate(o);
    K.setText(C.tempoDiff, br > 0 && bo > 0 && C.decks[r].fileId && C.decks[o].fileId ? 'Δ ' + signed(bo - br, 1) + ' BPM' : '');
    const km = C.keyMatch;
    if (!km) return;
    const kr = C.decks[r].fileId ? K.shifted(C.decks[r].key, C.decks[r].keyShift) : -1;
    const ko = C.decks[o].fileId ? K.shifted(C.decks[o].key, C.decks[o].keyShift) : -1;
    let text = '';
    let tip = '';
    let clash = false;
    if (kr >= 0 && ko >= 0) {
      const cr = K.page('camelot', kr);
      const co = K.page('camelot', ko);
      const hm = K.page('harmony', kr, ko);
      const fits = hm && typeof hm === 'object' ? hm.ok === true : null;
      text = String(cr || '') + ' → ' + String(co || '') + (fits === null ? '' : fits ? ' ✓' : ' ✗');
      tip = hm && typeof hm.why === 'string' ? w(hm.why) : '';
      clash = fits === false;
    }
    K.setText(km, text);
    K.setAttr(km, 'title', tip || null);
    K.setClass(km, 'clash', clash);
  }

  // The full drawing, at most every 30 ms.
  K.viewsDraw = () => {
    for (const d of DECKS) {
      drawOverview(d);
      drawZoom(d);
    }
    drawMeters();
    drawPhase();
  };
  K.viewsFrame = () => {
    const t = now();
    if (t - C.drawAt < FULL_MS) return;
    C.drawAt = t;
    K.viewsDraw();
  };

  // ---- a press on the whole-track waveform ----

  function overPress(d, cv) {
    let drag = null;
    const at = (ev) => {
      const r = cv.getBoundingClientRect();
      const f = clamp((ev.clientX - r.left) / Math.max(1, r.width), 0, 1);
      return Math.round(f * K.dur(d));
    };
    cv.addEventListener('pointerdown', (ev) => {
      if (ev.button !== 0) return;
      const id = d + '.wave';
      const k = C.decks[d];
      if (k.stream) return K.refuse(id, 'stream', w('DJC_STREAM_NO'));
      if (!k.fileId) return K.refuse(id, 'no track', w('DJC_NEED_TRACK', { d }));
      if (!(K.dur(d) > 0)) return K.refuse(id, 'loading', w('DJC_LOADING'));
      const live = P().live === d;
      if (live && K.call('mayDrive') !== true) {
        if (K.inParty()) K.refuse(id, 'preview', w('DJC_PREVIEW_NO'));
        else K.refuse(id, 'no party', w('DJC_NO_PARTY'));
        return;
      }
      try {
        cv.setPointerCapture(ev.pointerId);
      } catch (e) {
        // Without capture the drag ends at the canvas's edge.
      }
      drag = { live, ms: at(ev), file: k.fileId };
      K.acting_(id, () => {
        if (!live) K.eng('seek', d, drag.ms);
      });
    });
    cv.addEventListener('pointermove', (ev) => {
      if (!drag) return;
      drag.ms = at(ev);
      if (!drag.live) K.eng('seek', d, drag.ms);
    });
    cv.addEventListener('pointerup', () => {
      const dr = drag;
      drag = null;
      if (!dr || !dr.live) return;
      if (K.call('mayDrive') !== true || P().live !== d || C.decks[d].fileId !== dr.file) return;
      K.send({ m: 'djcSeek', ms: dr.ms });
      K.log('🎛 the console: the party to ' + dr.ms + ' ms (deck ' + d + '\'s waveform)');
    });
    cv.addEventListener('pointercancel', () => { drag = null; });
  }

  K.viewsBuilt = () => {
    for (const d of DECKS) {
      const ov = C.canvases['over' + d];
      if (ov) {
        ov.setAttribute('title', w('DJC_OV', { d }));
        ov.setAttribute('aria-label', w('DJC_OV', { d }));
        overPress(d, ov);
      }
      const wv = C.canvases['wave' + d];
      if (wv) {
        wv.setAttribute('title', w('DJC_WAVE', { d }));
        wv.setAttribute('aria-label', w('DJC_WAVE', { d }));
      }
    }
    C.overSig = {};
  };

  // ---- the library ----

  function crateRows() {
    const p = K.pw();
    try {
      const c = p && p.crate;
      const list = Array.isArray(c) ? c : c && Array.isArray(c.tracks) ? c.tracks : [];
      return list.filter((t) => t && typeof t === 'object' && typeof t.id === 'string' && t.id);
    } catch (e) {
      return [];
    }
  }
  const keyOrder = (id) => {
    const kk = K.readKey(id);
    const cam = kk ? K.page('camelot', kk.key) : '';
    const m = /^(\d+)([AB])$/.exec(typeof cam === 'string' ? cam : '');
    return m ? Number(m[1]) * 2 + (m[2] === 'B' ? 1 : 0) : Infinity;
  };
  const bpmOrder = (id) => {
    const b = K.page('bpmOf', id);
    return isNum(b) && b > 0 ? b : Infinity;
  };
  // The rows shown: the search over title and artist, then the sort.
  K.libRows = () => {
    const f = C.lib.filter.trim().toLowerCase();
    let rows = crateRows();
    if (f) {
      rows = rows.filter((t) => ((typeof t.title === 'string' ? t.title : '') + ' ' + (typeof t.artist === 'string' ? t.artist : ''))
        .toLowerCase().includes(f));
    }
    const by = C.lib.sort === 'bpm' ? bpmOrder : C.lib.sort === 'key' ? keyOrder : null;
    if (by) {
      const v = new Map(rows.map((t) => [t.id, by(t.id)]));
      rows = rows.slice().sort((a, b) => {
        const x = v.get(a.id);
        const y = v.get(b.id);
        return x === y ? 0 : x === Infinity ? 1 : y === Infinity ? -1 : x - y;
      });
    }
    return rows;
  };

  const liveKey = () => {
    const d = liveFile();
    return d ? K.shifted(C.decks[d].key, C.decks[d].keyShift) : -1;
  };
  // The person's load of a row: the other of the live deck, else `fallback`.
  const loadOn = (id, fallback) => {
    const live = P().live;
    K.loadDeck(live ? other(live) : fallback(), id, 'user');
  };
  const select = (id) => {
    if (C.lib.sel === id) return;
    C.lib.sel = id;
    C.lib.dirty = true;
    K.dirty();
  };

  function libRow(t, current, lk) {
    const id = t.id;
    const name = String(K.page('nameOf', t) || t.title || id);
    const li = K.h('li', { class: 'djc-librow' + (current ? ' current' : ''), draggable: 'true', 'aria-current': current ? 'true' : null });
    li.dataset.id = id;
    li.addEventListener('dragstart', (ev) => {
      if (!ev.dataTransfer) return;
      ev.dataTransfer.setData('text/x-brox-file', id);
      ev.dataTransfer.setData('text/plain', name);
      ev.dataTransfer.effectAllowed = 'copy';
    });
    const title = K.h('button', { type: 'button', class: 'djc-libname', text: (K.deckWith(id) ? '◉ ' : '') + name, title: name });
    title.addEventListener('click', () => select(id));
    title.addEventListener('dblclick', () => {
      select(id);
      loadOn(id, () => (C.decks.A.fileId || C.decks.A.stream ? 'B' : 'A'));
    });
    const dur = K.page('durOf', id);
    const bpm = K.page('bpmOf', id);
    const kk = K.readKey(id);
    const cam = kk ? K.page('camelot', kk.key) : '';
    const hm = kk && lk >= 0 ? K.page('harmony', kk.key, lk) : null;
    const fits = !!(hm && typeof hm === 'object' && hm.ok === true);
    li.append(title,
      K.h('span', { class: 'djc-libdur', text: isNum(dur) && dur > 0 ? fmtTime(dur) : '–:––' }),
      K.h('span', { class: 'djc-libbpm', text: isNum(bpm) && bpm > 0 ? bpm.toFixed(1) : '—' }),
      K.h('span', { class: 'djc-libkey' + (fits ? ' fit' : ''), text: (typeof cam === 'string' ? cam : '') + (fits ? ' ✓' : ''),
        title: fits && typeof hm.why === 'string' ? w(hm.why) : null }));
    for (const d of DECKS) {
      const words = w('DJC_LOAD_TO', { d });
      const b = K.h('button', { type: 'button', class: 'djc-btn djc-libload', text: '⤓ ' + d, title: words, 'aria-label': words + ' — ' + name });
      b.addEventListener('click', () => {
        select(id);
        K.loadDeck(d, id, 'user');
      });
      li.append(b);
    }
    return li;
  }

  K.paintLibrary = () => {
    C.lib.dirty = false;
    const list = C.libList;
    if (!list) return;
    const rows = K.libRows();
    C.lib.rows = rows.map((t) => t.id);
    if (!C.lib.rows.includes(C.lib.sel)) C.lib.sel = C.lib.rows.length ? C.lib.rows[0] : '';
    if (!rows.length) {
      const empty = crateRows().length === 0;
      list.replaceChildren(K.h('li', { class: 'djc-libnone', text: w(empty ? 'DJC_LIB_EMPTY' : 'DJC_LIB_NONE') }));
      return;
    }
    const lk = liveKey();
    let cur = null;
    list.replaceChildren(...rows.slice(0, 2000).map((t) => {
      const li = libRow(t, t.id === C.lib.sel, lk);
      if (t.id === C.lib.sel) cur = li;
      return li;
    }));
    if (cur && C.lib.scroll) cur.scrollIntoView({ block: 'nearest' });
    C.lib.scroll = false;
  };

  function moveSel(step) {
    const rows = C.lib.rows || [];
    if (!rows.length) return;
    const i = Math.max(0, rows.indexOf(C.lib.sel));
    C.lib.sel = rows[clamp(i + step, 0, rows.length - 1)];
    C.lib.scroll = true;
    K.paintLibrary();
  }
  K.libMove = moveSel;
  // The search box's keys.
  K.libKey = (ev) => {
    if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
      ev.preventDefault();
      moveSel(ev.key === 'ArrowDown' ? 1 : -1);
    } else if (ev.key === 'Enter') {
      ev.preventDefault();
      if (C.lib.sel) loadOn(C.lib.sel, () => 'A');
    } else if (ev.key === 'Escape') {
      ev.preventDefault();
      if (ev.target && typeof ev.target.blur === 'function') ev.target.blur();
      if (C.root) C.root.focus();
    }
  };
  // The selection on a deck from the keyboard.
  K.loadPick = (d) => {
    if (!C.lib.sel) {
      K.refuse('load.' + d, 'no pick', w('DJC_LIB_PICK'));
      return false;
    }
    return K.loadDeck(d, C.lib.sel, 'user');
  };

  // ---- the session record ----

  // A phone in the party: a member that is neither this device nor a PC.
  K.phoneIn = phoneIn;
  function phoneIn() {
    const b = root.brox;
    const st = b && b.state;
    const members = st && st.party && st.party.members;
    if (Array.isArray(members)) {
      const me = (st.party && st.party.myId) || st.myId;
      return members.some((m) => m && typeof m.id === 'string' && m.id !== me && !m.id.startsWith('pc-'));
    }
    const n = K.page('phonesIn');
    return isNum(n) && n > 0;
  }
  // A performance the phones do not play, from the use's id and key.
  function notOnPhones(id, key) {
    const L = liveFile();
    const m = /^([AB])\.(\w+)$/.exec(id);
    if (m && L && m[1] === L) {
      const what = m[2];
      if (what === 'jog' && C.decks[L].vinyl) return true;
      if (['censor', 'loop', 'loopIn', 'loopOut', 'reloop', 'loopHalf', 'loopDouble'].includes(what)) return true;
    }
    if (L && (key === L + '.pads:roll' || key === L + '.pads:loop')) return true;
    if (P().live && (/^[AB]\.pads:sampler$/.test(key) || /^smp[1-8]$/.test(id))) return true;
    const f = /^fx([12])\.(on|wet)$/.exec(id);
    if (f) {
      const u = C.fx[Number(f[1]) - 1];
      return u.on && (u.assign === 'M' || (!!L && u.assign === L));
    }
    return false;
  }
  function hintMaybe(id, key) {
    const r = K.rec;
    if (r.hint || !C.open || K.call('mayDrive') !== true || !notOnPhones(id, key) || !phoneIn()) return;
    r.hint = true;
    K.page('toast', w('DJC_HERE_ONLY'), HINT_MS);
    K.log('🎛 the console: the PCs-only hint said (' + id + ' on the live deck, phones in the party)');
  }

  K.noteUse = (id) => {
    const r = K.rec;
    const t = now();
    let key = String(id);
    const pad = /^([AB])\.pad[1-8]$/.exec(key);
    if (pad) key = pad[1] + '.pads:' + C.decks[pad[1]].padMode;
    const fx = /^fx([12])\./.exec(key);
    if (fx) {
      const i = Number(fx[1]) - 1;
      const u = C.fx[i];
      if (K.call('fxParty', i) === true && (u.assign === 'M' || !C.decks[u.assign].stream)) r.fxParty[i] = true;
    }
    const u = r.uses[key] || (r.uses[key] = { n: 0, at: -Infinity });
    if (t - u.at > USE_MS) u.n++;
    u.at = t;
    hintMaybe(String(id), key);
  };

  // A greyed control's refusal says its reason only in words: they are read back to a reason.
  const WORD_REASONS = [['locked', 'DJC_LOCKED'], ['locked', 'DJC_SLIP_LIVE'], ['preview', 'DJC_PREVIEW_NO'], ['preview', 'DJC_HO_PREVIEW'],
    ['no track', 'DJC_NEED_TRACK'], ['no track', 'DJC_EMPTY'], ['no track', 'DJC_HO_LOAD'], ['stream', 'DJC_STREAM_NO'],
    ['no engine', 'DJC_NO_ENGINE'], ['loading', 'DJC_LOADING'], ['no grid', 'DJ_NO_GRID'], ['no loop', 'DJC_NO_LOOP'],
    ['member', 'DJC_NO_MEMBER'], ['no party', 'DJC_NO_PARTY'], ['busy', 'DJC_HO_WAIT'], ['not playing', 'DJC_HO_PLAY'],
    ['live deck', 'DJC_LIVE_LOAD_NO'], ['midi off', 'DJC_MIDI_NEED_ON'], ['nothing learnt', 'DJC_MIDI_NOTHING']];
  function reasonOf(id, words) {
    if (!words) return 'other';
    const m = /^([AB])\./.exec(id);
    const decks = m ? [m[1], other(m[1])] : DECKS;
    for (const [why, key] of WORD_REASONS) {
      for (const d of decks) if (w(key, { d }) === words) return why;
    }
    for (const f of ['karaoke', 'speech', 'stage']) if (K.page('floorWord', f) === words) return 'floor';
    if (/\d/.test(words) && words.slice(0, 12) === w('DJC_NO_WAIT').slice(0, 12)) return 'copying';
    return 'other';
  }
  K.noteRefusal = (id, reason, words) => {
    const key = cut(id, 24);
    const why = reason === 'greyed' ? reasonOf(String(id), words) : String(reason || 'other');
    const e = K.rec.refusals[key] || (K.rec.refusals[key] = { n: 0, why: '' });
    e.n++;
    e.why = why;
  };

  K.viewsTick = () => {
    const r = K.rec;
    if (!r.open) return;
    const t = now();
    const dt = clamp(t - r.tickAt, 0, 1000);
    r.tickAt = t;
    if (K.call('mayDrive') === true) r.holdMs += dt;
    else r.previewMs += dt;
  };

  K.noteAir = () => {
    const d = P().live;
    if (!d) return;
    const k = C.decks[d];
    const entry = d + ' ' + cut(k.title || (k.stream ? w('DJC_STREAM') : k.fileId), 40);
    const air = K.rec.air;
    if (air[air.length - 1] === entry) return;
    air.push(entry);
    if (air.length > 3) air.shift();
  };

  // The uses' groups and items: each item counts the use keys its test accepts.
  const deckItem = (name, re) => [name, (key) => re.test(key)];
  const GROUPS = [
    ['decks', [deckItem('play', /^[AB]\.play$/), deckItem('cue', /^[AB]\.cue$/), deckItem('jog', /^[AB]\.jog$/),
      deckItem('hot cues', /^[AB]\.pads:hotcue$/),
      deckItem('loops', /^[AB]\.(loopIn|loopOut|reloop|loopHalf|loop|loopDouble|loopBack|loopFwd|pads:loop)$/),
      deckItem('rolls', /^[AB]\.pads:roll$/), deckItem('beat jump', /^[AB]\.(jumpBack|jumpSize|jumpFwd|pads:jump)$/),
      deckItem('tempo', /^[AB]\.(tempo|range|bendDn|bendUp)$/), deckItem('sync', /^[AB]\.sync$/), deckItem('key lock', /^[AB]\.keylock$/),
      deckItem('key', /^[AB]\.(keyDn|keyUp)$/), deckItem('censor', /^[AB]\.censor$/), deckItem('pads', /^[AB]\.mode\.\w+$/),
      deckItem('switches', /^[AB]\.(quant|slip|vinyl)$/), deckItem('waveform', /^[AB]\.wave$/)]],
    ['mixer', [deckItem('crossfader', /^(xf|xfRev|curve\.\d+)$/), deckItem('faders', /^mix\.[AB]\.fader$/),
      deckItem('EQ/kills', /^mix\.[AB]\.(eq|kill)(Hi|Mid|Lo)$/), deckItem('filter', /^mix\.[AB]\.filter$/),
      deckItem('trim', /^mix\.[AB]\.trim$/), deckItem('PFL', /^mix\.[AB]\.pfl$/), deckItem('master', /^master$/),
      deckItem('headphones', /^ph\.(mix|level|mode\.\d+)$/)]],
    ['FX1', [deckItem('on', /^fx1\.on$/), deckItem('wet', /^fx1\.wet$/), deckItem('beats', /^fx1\.beats(Dn|Up)$/), deckItem('to', /^fx1\.to\.\d+$/)]],
    ['FX2', [deckItem('on', /^fx2\.on$/), deckItem('wet', /^fx2\.wet$/), deckItem('beats', /^fx2\.beats(Dn|Up)$/), deckItem('to', /^fx2\.to\.\d+$/)]],
    ['sampler', [deckItem('pads', /^(smp[1-8]|[AB]\.pads:sampler)$/), deckItem('volume', /^smpVol$/)]],
    ['transitions', [deckItem('Go', /^trGo$/), deckItem('length', /^trBeats\.\d+$/)]],
    ['⇄', [deckItem('⇄', /^ho$/)]],
    ['take the deck', [deckItem('take the deck', /^take$/)]],
  ];
  function usesText(r, detail) {
    const parts = [];
    for (const [group, items] of GROUPS) {
      const counts = items.map(([name, test]) => {
        let n = 0;
        for (const [key, u] of Object.entries(r.uses)) if (test(key)) n += u.n;
        return [name, n];
      });
      const total = counts.reduce((a, [, n]) => a + n, 0);
      if (!total) continue;
      let s = group + ' ' + total;
      const unit = group === 'FX1' ? 0 : group === 'FX2' ? 1 : -1;
      if (unit >= 0) s += r.fxParty[unit] ? ' (the party\'s)' : ' (here)';
      if (detail && items.length > 1) {
        const top = counts.filter(([, n]) => n > 0).sort((a, b) => b[1] - a[1]).slice(0, 3);
        s += ' (' + top.map(([name, n]) => name + ' ' + n).join(', ') + ')';
      }
      parts.push(s);
    }
    if (r.asked > 0 || r.landed > 0) parts.push('handovers ' + r.asked + ' asked, ' + r.landed + ' switched on air');
    if (r.transitions > 0) parts.push('transitions run ' + r.transitions);
    if (r.loads > 0) parts.push('loads ' + r.loads);
    return parts.length ? parts.join(', ') : 'nothing';
  }
  function tailParts(r) {
    const tail = [];
    const refused = Object.entries(r.refusals).sort((a, b) => b[1].n - a[1].n);
    if (refused.length) {
      tail.push('refused: ' + refused.slice(0, 6).map(([id, e]) => id + ' ×' + e.n + ' (' + e.why + ')').join(', ')
        + (refused.length > 6 ? ', …' : ''));
    }
    if (r.hint) tail.push('hints: PCs only');
    if (r.midiMapped > 0 || r.midiNot > 0) tail.push('MIDI: ' + r.midiMapped + ' mapped/' + r.midiNot + ' not');
    if (r.keys > 0) tail.push('keys: ' + r.keys);
    return tail;
  }
  // At most 290 characters, the last one "…", never half a surrogate pair.
  function fit(s) {
    if (s.length <= LINE_MAX) return s;
    let t = s.slice(0, LINE_MAX - 1);
    if (/[\uD800-\uDBFF]$/.test(t)) t = t.slice(0, -1);
    return t + '…';
  }
  K.recordLines = (reason) => {
    const r = K.rec;
    const t = now();
    const secs = (ms) => Math.round(ms / 1000) + ' s';
    const head = '🎛 the console\'s session: ' + fmtTime(t - r.openAt) + ' — ' + secs(r.previewMs) + ' in preview, ' + secs(r.holdMs)
      + ' holding the deck' + (reason ? ' (' + reason + ')' : '');
    const air = 'on air: ' + (r.air.length ? r.air.slice(-2).join(' → ') : 'none');
    const detail = 'used: ' + usesText(r, true);
    const totals = 'used: ' + usesText(r, false);
    const tail = tailParts(r);
    const whole = [head, air, detail, ...tail].join(' · ');
    if (whole.length <= LINE_MAX) return [whole];
    const short = [head, air, totals, ...tail].join(' · ');
    if (short.length <= LINE_MAX) return [short];
    const first = [head, air, detail].join(' · ');
    const lines = [fit(first.length <= LINE_MAX ? first : [head, air, totals].join(' · '))];
    if (tail.length) lines.push(fit('🎛 the console\'s session (2): ' + tail.join(' · ')));
    return lines;
  };
  K.writeRecord = (reason) => {
    if (!K.rec.open) return;
    const lines = K.recordLines(typeof reason === 'string' ? reason : '');
    K.rec.open = false;
    for (const l of lines) K.log(l);
  };
  // A page that goes away with the console open still leaves its record.
  root.addEventListener('pagehide', () => {
    if (C.open) K.writeRecord('the page closing');
  });
})(window);

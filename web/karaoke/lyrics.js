// The playing song's lyrics over the picture: the line whose time has come and the one after
// it, on the party's timeline moved by the person's nudge and the singer's lead, and the dock's
// section that switches them and moves their timing. Nothing shows until the person asks: this
// PC's native side always sends "shownDefault" false.
'use strict';

(function lyricsSection() {
  const b = window.brox;
  const S = b.state;
  const kar = window.broxKar;
  if (!kar) return;

  const LINES_MAX = 1000;
  const T_MAX = 86400000;
  const TEXT_MAX = 200;
  const KEY_MAX = 200;
  const WAIT_MS = 20000;
  const NUDGE_STEP = 500;
  const NUDGE_MAX = 15000;
  const DRAW_MS = 100;

  function fresh() {
    return {
      k: '', lines: [], got: false, def: false, // the received lyrics
      unreached: false, // nothing came for k because the lyrics service never answered
      sw: { key: null, on: false }, // the person's switch, for one song key
      nudge: { key: '', ms: 0 }, // the person's nudge, for one song key
      wait: { key: '', at: 0 },
      idx: -3, // the line drawn; -3: nothing yet, the next draw is forced
      drawn: '', // the lyrics state drawn last
      timer: 0,
    };
  }
  let L = fresh();

  b.on('lyrics', (o) => {
    const lines = [];
    for (const e of Array.isArray(o.lines) ? o.lines : []) {
      if (lines.length >= LINES_MAX) break;
      if (!e || typeof e !== 'object' || Array.isArray(e)) continue;
      if (typeof e.t !== 'number' || !Number.isFinite(e.t) || e.t < 0 || e.t > T_MAX) continue;
      lines.push({ t: e.t, x: typeof e.x === 'string' ? cutUnits(e.x, TEXT_MAX) : '' });
    }
    lines.sort((a, c) => a.t - c.t);
    L.k = typeof o.k === 'string' ? cutUnits(o.k, KEY_MAX) : '';
    L.lines = lines;
    L.got = true;
    L.def = o.shownDefault === true;
    L.unreached = o.why === 'unreached' && lines.length === 0;
    L.idx = -3;
    kar.redraw();
  });

  // The lines received for the song playing now; null when nothing came for it yet.
  function lyricsForSong() {
    const key = kar.songKey();
    return L.got && key !== '' && L.k === key ? L.lines : null;
  }

  function lyricsShown() {
    if (!inParty() || !kar.on()) return false;
    const lines = lyricsForSong();
    if (!lines || lines.length === 0) return false;
    return L.sw.key === kar.songKey() ? L.sw.on : L.def;
  }

  function lyricsState(now = performance.now()) {
    if (!kar.on() || !hasSong()) return '';
    const lines = lyricsForSong();
    if (lines && lines.length) return 'lines';
    if (lines) return 'none';
    const key = kar.songKey();
    if (L.wait.key !== key) L.wait = { key, at: now };
    return now - L.wait.at >= WAIT_MS ? 'none' : 'wait';
  }

  const nudgeMs = () => (L.nudge.key === kar.songKey() ? L.nudge.ms : 0);

  function setLyricsShown(on) {
    L.sw = { key: kar.songKey(), on: !!on };
    L.idx = -3;
    kar.redraw();
  }

  function nudgeLyrics(dir) {
    const key = kar.songKey();
    if (L.nudge.key !== key) L.nudge = { key, ms: 0 };
    L.nudge.ms = clamp(L.nudge.ms + dir * NUDGE_STEP, -NUDGE_MAX, NUDGE_MAX);
    L.idx = -3;
    kar.redraw();
    tickNow();
  }

  // ---- the box over the picture ----

  let boxEl = null;
  function box() {
    if (!boxEl) {
      boxEl = h('div', { id: 'lyricsBox', class: 'lyrics-box', 'aria-live': 'off' },
        h('div', { class: 'lyrics-now' }), h('div', { class: 'lyrics-next' }));
      boxEl.hidden = true;
      ($('stageOverlays') || document.body).append(boxEl);
    }
    return boxEl;
  }

  // A player that refused the song stands behind a curtain: the words would sing over nothing.
  function curtainUp() {
    if (sec('stage', 'curtainUp') === true) return true;
    return !!document.querySelector('#stageWrap .stage-curtain:not([hidden])');
  }

  function showLyrics() {
    const el = box();
    const visible = lyricsShown() && !curtainUp();
    if (!visible) {
      if (!el.hidden) el.hidden = true;
      if (L.timer) {
        clearInterval(L.timer);
        L.timer = 0;
      }
      L.idx = -3;
      return;
    }
    el.hidden = false;
    place(el);
    if (!L.timer) L.timer = setInterval(lyricsTick, DRAW_MS);
    lyricsTick();
  }

  function place(el) {
    el.classList.toggle('floats', document.body.classList.contains('video-floats'));
  }

  function tickNow() {
    if (L.timer) lyricsTick();
  }

  function lyricsTick() {
    if (!lyricsShown() || curtainUp()) {
      showLyrics();
      return;
    }
    const lines = lyricsForSong();
    const pos = posAt(S.state, b.hostNow()) + nudgeMs() + kar.K.lead;
    let lo = 0;
    let hi = lines.length - 1;
    let idx = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (lines[mid].t <= pos) {
        idx = mid;
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    if (idx === L.idx) return;
    L.idx = idx;
    const el = box();
    const now = idx >= 0 ? lines[idx].x : '';
    el.querySelector('.lyrics-now').textContent = now || '♪';
    el.querySelector('.lyrics-next').textContent = idx + 1 < lines.length ? lines[idx + 1].x : '';
    el.classList.remove('turn');
    void el.offsetWidth;
    el.classList.add('turn');
  }

  // ---- the dock's section ----

  function section() {
    const state = lyricsState();
    L.drawn = state;
    if (state === '') return null;
    const kids = [h('h4', { text: b.w('KAR_LYRICS') })];
    if (state === 'lines') {
      const shown = lyricsShown();
      kids.push(kar.btn('lyr', b.w(shown ? 'KAR_LYRICS_HIDE' : 'KAR_LYRICS_SHOW'), () => setLyricsShown(!shown), { cls: 'wide' }));
      if (shown) {
        const ms = nudgeMs();
        kids.push(h('div', { class: 'kar-row lyrics-nudge' },
          h('button', { class: 'btn small', type: 'button', 'data-k': 'lyr-', text: '⏪ −0.5 s', onclick: () => { kar.mark('lyr-'); nudgeLyrics(-1); } }),
          h('span', { class: 'lyrics-nudge-v', text: (ms > 0 ? '+' : '') + (ms / 1000).toFixed(1) + ' s ' + b.w('KAR_LYRICS_NUDGE') }),
          h('button', { class: 'btn small', type: 'button', 'data-k': 'lyr+', text: '+0.5 s ⏩', onclick: () => { kar.mark('lyr+'); nudgeLyrics(1); } })),
        h('p', { class: 'kar-tip', text: b.w('KAR_LYRICS_WHICH') }));
      }
    } else {
      const none = lyricsForSong() && L.unreached ? 'KAR_LYRICS_UNREACHED' : 'KAR_LYRICS_NONE';
      kids.push(h('p', { class: 'kar-tip lyrics-state', text: b.w(state === 'wait' ? 'KAR_LYRICS_WAIT' : none) }));
    }
    return h('div', { class: 'kar-lyrics' }, ...kids);
  }

  // A new state may be another song: the box's key check and the draw follow at once.
  b.on('state', () => {
    L.idx = -3;
    showLyrics();
  });

  kar.lyrics = {
    render: showLyrics,
    // The curtain comes and goes without a message: the karaoke tick looks again.
    watch() {
      if (!L.timer && lyricsShown() && !curtainUp()) showLyrics();
    },
    section,
    stateKey: () => lyricsState(),
    karaokeOn() {
      L.wait = { key: kar.songKey(), at: performance.now() };
    },
    karaokeOff() {
      L.sw = { key: null, on: false };
    },
    leadMoved() {
      L.idx = -3;
    },
    reset() {
      if (L.timer) clearInterval(L.timer);
      L = fresh();
      if (boxEl) boxEl.hidden = true;
    },
    shown: lyricsShown,
  };
})();

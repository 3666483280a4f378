// The main page's side of the full-screen visuals: started by the person's button (this PC's own
// full screen first) after the first-time sheet about flashing light, or by themselves as the
// music's own show while a party music file plays. They run in the stage behind the stage frame,
// only in a party and never on a wall panel, and end with full screen and with the party.
'use strict';

(function visualsPageSection() {
  const b = window.brox;
  const S = b.state;
  const V = window.BroxVisuals;
  const WARNED_KEY = 'vis_warned';
  const WHY_MAX = 200;

  const vp = {
    vis: null,
    auto: false, // started by themselves for a music file
    sheet: null,
    ro: null,
  };

  const sec = (name, hook, ...args) => {
    const s = b.get(name);
    if (!s || typeof s[hook] !== 'function') return undefined;
    try {
      return s[hook](...args);
    } catch (e) {
      return undefined;
    }
  };
  const stage = () => document.getElementById('stageWrap');
  const frame = () => document.getElementById('stage');
  const inParty = () => !!S.party && S.party.role !== 0;
  const onWall = () => sec('wall', 'panel') === true;
  const lessMotion = () => !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);
  const log = (line) => b.send({ m: 'log', ch: 'UI', line });

  function warned() {
    try {
      return window.localStorage.getItem(WARNED_KEY) === '1';
    } catch (e) {
      return false;
    }
  }
  function rememberWarned() {
    try {
      window.localStorage.setItem(WARNED_KEY, '1');
    } catch (e) {
      // Without storage the sheet only comes again next time.
    }
  }

  // The party's clock while in a party with the clock known, else the page's own.
  function nowMs() {
    if (inParty() && S.clock) return b.hostNow();
    return performance.now();
  }

  // A music file's place on the party's timeline; none for a video or with nothing playing.
  function beat() {
    const st = S.state;
    if (!inParty() || !st || !st.fileId) return null;
    const grid = sec('crate', 'gridOf', st.fileId) || {};
    const pos = Number(st.posMs) || 0;
    const place = st.playing && S.clock ? Math.max(pos, pos + b.hostNow() - (Number(st.anchorMs) || 0)) : pos;
    return { pos: place, playing: st.playing === true, per: Number(grid.per) || 0, first: Number(grid.first) || 0 };
  }

  // Where the stage frame stands in the stage; none while it shows nothing.
  function playerRect() {
    const f = frame();
    if (!f || f.style.visibility === 'hidden') return null;
    const s = stage().getBoundingClientRect();
    const r = f.getBoundingClientRect();
    return { left: r.left - s.left, top: r.top - s.top, width: r.width, height: r.height };
  }

  // The stage frame in front of the visuals: a window for a picture, hidden for a music file
  // (it keeps playing the sound).
  function placeFrame() {
    const f = frame();
    if (!f) return;
    if (!vp.vis) {
      f.style.visibility = f.style.left = f.style.top = f.style.width = f.style.height = f.style.zIndex = '';
      return;
    }
    const place = V.placePlayer(stage().getBoundingClientRect(), !!S.state && !!S.state.videoId);
    f.style.zIndex = '1';
    if (place.mode === 'hidden') {
      f.style.visibility = 'hidden';
    } else if (place.mode === 'full') {
      f.style.visibility = f.style.left = f.style.top = f.style.width = f.style.height = '';
    } else {
      f.style.visibility = '';
      f.style.left = place.left + 'px';
      f.style.top = place.top + 'px';
      f.style.width = place.width + 'px';
      f.style.height = place.height + 'px';
    }
    vp.vis.relayout();
  }

  function takeDown(why) {
    const vis = vp.vis;
    if (!vis) return;
    vp.vis = null;
    if (vp.ro) vp.ro.disconnect();
    vp.ro = null;
    vis.stop();
    placeFrame();
    const msg = { m: 'visuals', on: false };
    if (why) msg.why = String(why).slice(0, WHY_MAX);
    b.send(msg);
  }

  function failed(vis, why) {
    if (vis !== vp.vis) return;
    b.toast(b.w('VIS_FAIL'));
    if (vp.auto) sec('crate', 'personOff');
    takeDown(why || 'the visuals failed');
  }

  function start(auto) {
    const opts = {
      nowMs,
      t: (key) => b.w(key),
      playerRect,
      onPicked: (look) => log('🌈 visuals: ' + (look < 0 ? 'back to the shuffle' : 'picked ' + V.lookName(look))),
      onFailed: (why) => failed(vis, why),
      onExit: () => exit(),
      beat,
      beatBreath: !lessMotion(),
      onShow: (o) => log('🌈 the show: ' + V.lookName(o.look) + ' (phrase ' + o.seg + (o.bars ? ', on the bars' : ', no beat grid') + ')'),
      onNote: (line) => log('🌈 ' + line),
    };
    if (auto && !lessMotion()) opts.energy = () => sec('stage', 'loudness') ?? sec('crate', 'energyNow');
    vp.auto = auto;
    const vis = V.start(stage(), opts);
    vp.vis = vis;
    if (auto) vis.show();
    b.send(auto ? { m: 'visuals', on: true, auto: true } : { m: 'visuals', on: true });
    if (typeof ResizeObserver === 'function') {
      vp.ro = new ResizeObserver(placeFrame);
      vp.ro.observe(stage());
    }
    placeFrame();
  }

  // Esc or the failure: leaves this PC's full screen when the button brought it, which takes them down.
  function exit() {
    if (!vp.auto && S.fullscreen) b.setFullscreen(false, true);
    if (vp.vis && vp.auto) sec('crate', 'personOff');
    takeDown();
  }

  function byButton() {
    if (vp.vis) {
      exit();
      return;
    }
    if (!inParty()) return;
    if (onWall()) {
      b.toast(b.w('VIS_WALL'));
      return;
    }
    if (warned()) {
      go();
      return;
    }
    vp.sheet = b.openSheet(b.w('VIS_TITLE'), (body, close) => {
      const text = document.createElement('p');
      text.textContent = b.w('VIS_WARN');
      const ok = document.createElement('button');
      ok.type = 'button';
      ok.className = 'btn primary';
      ok.id = 'visStart';
      ok.textContent = b.w('VIS_START');
      ok.addEventListener('click', () => {
        rememberWarned();
        close();
        go();
      });
      body.append(text, ok);
    });
  }

  function go() {
    if (!V.supported()) {
      b.toast(b.w('VIS_FAIL'));
      b.send({ m: 'visuals', on: false, why: 'no WebGL on this PC' });
      return;
    }
    if (!S.fullscreen) b.setFullscreen(true, true);
    if (vp.vis) takeDown();
    start(false);
  }

  // By themselves, for music with no picture: the crate panel decides when (djcrate.js).
  function bringUp() {
    if (vp.vis || !inParty() || onWall()) return;
    start(true);
  }

  b.on('state', () => {
    if (vp.vis) placeFrame();
  });

  document.getElementById('btnVisuals')?.addEventListener('click', byButton);

  b.section('visuals', {
    end: () => takeDown(),
    fullscreen(on) {
      if (!on && vp.vis && !vp.auto) takeDown();
    },
    // An opaque panel over the stage (the DJ console) covers them.
    cover(on) {
      if (vp.vis) vp.vis.cover(on === true);
    },
    // Esc leaves them first, and with them only the full screen they brought.
    escape() {
      if (!vp.vis) return false;
      exit();
      return true;
    },
    running: () => !!vp.vis,
    bringUp,
    glOk: () => V.supported() === true,
    warned,
    rememberWarned,
    auto: () => vp.auto,
    toggle: byButton,
  });
})();

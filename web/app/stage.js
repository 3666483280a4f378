// The main page's side of the stage frame: load() puts the stage page in it; every plain "clock"
// reaches it first; a member holds back a song's state until its party clock is
// ready; a frame that says "playerReady" is handed what it needs in a fixed order; the learned
// start lead is kept for the next frame. What the frame sends goes on to the native side
// through the page's inbox (broxFromPlayer) unless this section takes it.
'use strict';

(function stageSection() {
  const b = window.brox;
  const S = b.state;
  const FRAME_PAGE = 'player.html';
  const SC_PAGE = 'scplayer.html'; // the audio site's widget, for "sc:" songs

  const stage = {
    ready: false, // the frame said "playerReady" since it was last loaded
    clock: null, // the last plain "clock": {g, off, ready, q}
    held: null, // a member's state with a song, waiting for a ready party clock
    nl: 0, // the start lead the last frame learned, 0..700
    fine: 0,
    lead: 0, // the singer's lead, 0..800
    duck: null, // the duck the native side last asked, 0..100; null before it said one
    devHold: false, // the music muted while an output change is read again
    quiet: null, // the last "quiet": {allowed, heard, speak}
    lastEnded: '',
    kind: '', // the page in the frame: 'sc' (the audio site's) or 'yt' (the video site's); '' none yet
  };

  function frame() {
    return document.getElementById('stage');
  }

  function toFrame(msg) {
    try {
      const player = frame().contentWindow?.broxPlayer;
      if (player && typeof player.handle === 'function') player.handle(msg);
    } catch (e) {
      // A frame between two pages has no player; its "playerReady" hands it everything again.
    }
  }

  const kindOf = (s) => (s && typeof s.videoId === 'string' && s.videoId.startsWith('sc:') ? 'sc' : 'yt');

  // ---- the loading veil and the tap-for-sound chip, over the stage ----

  // The veil dims the stage from a song's state (or a stage call's switch) until the frame says it
  // plays in step; a frame that never does still shows its picture after 20 s.
  const VEIL_MAX_MS = 20000;
  const cover = { veil: null, chip: null, timer: 0, key: '' };

  function overlay(cls, tag) {
    const el = document.createElement(tag);
    el.className = cls;
    el.hidden = true;
    document.getElementById('stageOverlays')?.prepend(el);
    return el;
  }

  function veilUp() {
    cover.veil ??= overlay('stage-veil', 'div');
    cover.veil.hidden = false;
    clearTimeout(cover.timer);
    cover.timer = setTimeout(veilDown, VEIL_MAX_MS);
  }

  function veilDown() {
    clearTimeout(cover.timer);
    cover.timer = 0;
    if (cover.veil) cover.veil.hidden = true;
  }

  // A playing song under a new seq raises the veil; a state with nothing to play lowers it.
  function veilFor(s) {
    if (!hasSong(s) || s.playing !== true) {
      cover.key = '';
      veilDown();
      return;
    }
    const key = JSON.stringify([s.videoId ?? '', s.fileId ?? '', s.seq]);
    if (key === cover.key) return;
    cover.key = key;
    veilUp();
  }

  function chipShow(on) {
    if (!on) {
      if (cover.chip) cover.chip.hidden = true;
      return;
    }
    if (!cover.chip) {
      cover.chip = overlay('stage-chip', 'button');
      cover.chip.type = 'button';
      cover.chip.addEventListener('click', () => {
        chipShow(false);
        try {
          frame().contentWindow?.broxPlayer?.unmuteNow?.();
        } catch (e) {
          // A frame between two pages: its next autoplay says again whether it is muted.
        }
      });
    }
    cover.chip.textContent = b.w('TAP_FOR_SOUND');
    cover.chip.hidden = false;
  }

  // Puts the page of the given kind (by default the one the party's song needs) in the frame.
  function load(kind) {
    chipShow(false);
    stage.ready = false;
    stage.kind = kind === 'sc' || kind === 'yt' ? kind : kindOf(S.state);
    frame().src = stage.kind === 'sc' ? SC_PAGE : FRAME_PAGE;
  }

  // The other kind of page for the party's song; the fresh page's "playerReady" gets the state
  // again. Nothing of the old page survives but the engine's stage memory.
  function swapFrame(kind) {
    if (stage.kind === '' || kind === stage.kind) return;
    apiBack(watch.told);
    load(kind);
  }

  const hasSong = (s) => !!(s && (s.videoId || s.fileId));
  const isMember = () => !!S.party && S.party.role === 2;
  const clockReady = () => !!(stage.clock && stage.clock.ready);

  // The state goes to a ready frame, except a member's song before its party clock is ready:
  // the frame would place the song with an offset of 0.
  function handState(s) {
    veilFor(s);
    swapFrame(kindOf(s));
    if (isMember() && hasSong(s) && !clockReady()) {
      stage.held = s;
      return;
    }
    stage.held = null;
    // A resting PC's player stops streaming: it is handed no song until the rest ends.
    if (stage.ready) toFrame({ m: 'state', state: stage.resting ? {} : s });
  }

  function quietToFrame() {
    if (!stage.quiet) return;
    toFrame({ m: 'quietAllowed', on: stage.quiet.allowed === true });
    toFrame({ m: 'room', heard: stage.quiet.heard !== false, speak: stage.quiet.speak === true });
  }

  function handOver() {
    stage.ready = true;
    if (stage.clock) toFrame({ m: 'clock', ...stage.clock });
    toFrame({ m: 'nudge', ms: S.nudge });
    if (stage.nl > 0) toFrame({ m: 'startLead', ms: stage.nl });
    if (stage.fine !== 0) toFrame({ m: 'fine', ms: stage.fine });
    toFrame({ m: 'volume', pct: S.volume });
    if (stage.devHold) toFrame({ m: 'duck', pct: 0, now: true });
    else if (stage.duck !== null) toFrame({ m: 'duck', pct: stage.duck, now: true });
    if (stage.lead !== 0) toFrame({ m: 'voiceLead', ms: stage.lead });
    if (stage.kind !== 'sc') toFrame({ m: 'sc', on: false });
    quietToFrame();
    // The party files' addresses come before the state that plays one.
    sec('crate', 'fileUrlsToFrame');
    if (S.state) handState(S.state);
    sec('crate', 'frameReady');
  }


  b.on('clock', (o) => {
    if (typeof o.v === 'number' && o.v !== 0) return; // the voice module's own answers
    toFrame(o);
    if (o.p !== undefined) return;
    stage.clock = { g: o.g, off: o.off, ready: o.ready === true, q: o.q };
    if (stage.held && clockReady()) handState(stage.held);
  });

  b.on('state', (o) => {
    if (o.state && typeof o.state === 'object') handState(o.state);
  });

  // The lead kept from the last launch, for the first frame of this one.
  b.on('init', (o) => {
    if (typeof o.startLead === 'number' && Number.isFinite(o.startLead)) stage.nl = Math.min(700, Math.max(0, Math.round(o.startLead)));
  });

  const fineOf = (ms) => (typeof ms === 'number' && Number.isFinite(ms) ? Math.min(20, Math.max(-20, ms)) : 0);

  b.on('fine', (o) => {
    stage.fine = fineOf(o.ms);
    toFrame({ m: 'fine', ms: stage.fine });
  });

  b.on('duck', (o) => {
    if (typeof o.pct !== 'number' || !Number.isFinite(o.pct)) return;
    stage.duck = Math.min(100, Math.max(0, Math.round(o.pct)));
    toFrame({ m: 'duck', pct: stage.duck, now: o.now === true });
    sec('dj', 'onGain', o.now === true);
  });

  // This PC's own tune moved (the main page keeps it): the frame aims with it from now on.
  b.on('nudge', (o) => {
    if (typeof o.ms === 'number' && Number.isFinite(o.ms)) toFrame({ m: 'nudge', ms: S.nudge });
  });

  // The frame holds the party's players: it comes with the first party and stays for the page's
  // life (outside a party its engine has nothing to play).
  // The party view says the fine tune too: a page that missed the "fine" plays with it all the same.
  b.on('party', (o) => {
    if (S.party && S.party.role !== 0 && !frame().getAttribute('src')) load();
    const resting = !!S.party && S.party.role !== 0 && !!o.rest && (o.rest.on === true || o.rest.on === 1);
    if (resting !== !!stage.resting) {
      // The rest turned: the player stops at once, or starts where the party is.
      stage.resting = resting;
      if (S.state) handState(S.state);
    }
    if (typeof o.fine === 'number' && fineOf(o.fine) !== stage.fine) {
      stage.fine = fineOf(o.fine);
      toFrame({ m: 'fine', ms: stage.fine });
    }
  });

  b.on('voiceLead', (o) => {
    if (typeof o.ms !== 'number' || !Number.isFinite(o.ms)) return;
    stage.lead = Math.min(800, Math.max(0, Math.round(o.ms)));
    toFrame({ m: 'voiceLead', ms: stage.lead });
  });

  // The host's drift solve for this song, and the network books asking for the frame's totals.
  b.on('drift', (o) => toFrame({ m: 'drift', ms: o.ms }));
  // This PC's slice of a screen wall: the frame draws it; a reloaded frame gets it again from its "vp".
  b.on('wallView', (o) => toFrame(o));
  b.on('netTotals?', () => toFrame({ m: 'netTotals?' }));

  b.on('quiet', (o) => {
    stage.quiet = o;
    quietToFrame();
  });

  // The video site's player script did not load on the stage page. The line is written once per
  // failure; while a song that needs an outside player is wanted the page is loaded again after
  // 4 s, the wait doubling up to 120 s, until a page has its player again. A pause reloads
  // nothing, and neither does a film or a party file: the page plays those without the site, and
  // a reload would only cut them off.
  const FIRST_WAIT = 4000;
  const LAST_WAIT = 120000;
  const watch = { failed: false, told: false, wait: FIRST_WAIT, timer: 0 };
  const songWanted = () => {
    const s = S.state;
    return hasSong(s) && s.playing === true && s.source !== 'file' && !/^[uf]:/.test(String(s.videoId ?? ''));
  };

  function reloadFrame() {
    stage.ready = false;
    frame().src = frame().getAttribute('src') || FRAME_PAGE; // setting its own address reloads it
  }

  function retryApi() {
    watch.timer = 0;
    if (!watch.failed) return;
    if (songWanted()) {
      reloadFrame();
      watch.wait = Math.min(LAST_WAIT, watch.wait * 2);
    }
    watch.timer = setTimeout(retryApi, watch.wait);
  }

  function apiFailed(why) {
    watch.failed = true;
    if (!watch.told) {
      watch.told = true;
      const cut = cutUnits(String(why ?? ''), 120);
      b.send({ m: 'log', ch: 'SYNC', line: "▶ this PC's player page could not load YouTube's player (" + cut + ')' });
    }
    if (!watch.timer) watch.timer = setTimeout(retryApi, watch.wait);
  }

  // The player is back (the line may be written again), or a page of the other kind is loaded:
  // it says for itself whether its player script failed, without a line again.
  function apiBack(told = false) {
    clearTimeout(watch.timer);
    Object.assign(watch, { failed: false, told, wait: FIRST_WAIT, timer: 0 });
  }

  b.section('stage', {
    load,
    // While this PC sings, an audio device that comes or goes mutes the music until its output is
    // read again: the karaoke section holds it and lets it go.
    holdDuck(on) {
      stage.devHold = on === true;
      toFrame({ m: 'duck', pct: stage.devHold ? 0 : stage.duck ?? 100, now: true });
    },
    // Leaving the party: the player plays on at full level and without a singer's lead.
    karaokeReset() {
      stage.devHold = false;
      stage.duck = 100;
      stage.lead = 0;
      toFrame({ m: 'duck', pct: 100, now: true });
      sec('dj', 'onGain', true);
      toFrame({ m: 'voiceLead', ms: 0 });
    },
    swapFrame,
    ytFailed: () => watch.failed,
    duckPct: () => stage.duck,
    fromPlayer(o) {
      switch (o.m) {
        // The effects' route and meters are the DJ panel's to show.
        case 'djfxState':
          sec('crate', 'fxState', o);
          return true;
        case 'djMeter':
          sec('crate', 'meter', o);
          return true;
        case 'playerReady':
          // A fresh page whose player script loaded says so here, not with "ytReady".
          if (o.yt !== false) apiBack();
          // A new player page: its totals start from zero.
          b.send({ m: 'netFrame' });
          handOver();
          return true;
        case 'apiFailed':
          apiFailed(o.why);
          return true;
        case 'ytReady':
          apiBack();
          return true;
        case 'reloadStage':
          // The same page again; its "playerReady" gets the state.
          b.send({ m: 'log', ch: 'SYNC', line: 'stage reload #' + o.n + ' asked by the player: ' + String(o.why ?? '') });
          reloadFrame();
          return true;
        case 'songStart':
          if (typeof o.nl === 'number' && Number.isFinite(o.nl)) stage.nl = Math.min(700, Math.max(0, Math.round(o.nl)));
          return false;
        case 'inStep':
          veilDown();
          return true;
        case 'lateLoad':
          veilUp();
          return false;
        case 'autoMuted':
          chipShow(o.muted === true);
          return true;
        case 'autoPlaying':
          chipShow(false);
          return true;
        case 'playerError': {
          // A song the native side knows of (the party's, or a film) is its to judge and rescue;
          // the page's own play alone only leaves a line in the record.
          const code = typeof o.code === 'number' && Number.isFinite(o.code) ? Math.trunc(o.code) : 0;
          const videoId = typeof o.videoId === 'string' ? o.videoId : '';
          if (hasSong(S.state)) {
            b.send({ m: 'playerFailed', code, videoId });
          } else {
            b.send({ m: 'log', ch: 'SYNC', line: "▶ this PC's player could not play " + (videoId || 'its video') + ' alone (error ' + code + ')' });
          }
          return true;
        }
        case 'ended': {
          const key = JSON.stringify([o.seq, o.vid, o.len]);
          if (key === stage.lastEnded) return true;
          stage.lastEnded = key;
          return false;
        }
      }
      return false;
    },
  });
})();

// The file player's DJ parts: which element plays the party's file (the direct element "vplayer"
// or a deck of the effects engine, stagefx.js), and the move of a playing file onto a deck without
// a gap when its first effect comes on. A routed element runs L (the route's latency) ahead of the
// party, so the page engine, which reads positions through the file player, never sees the route.
// Used by VideoEngine (videoengine.js), loaded after stagefx.js.
'use strict';

const _DECK_MOVE_OFF_S = 0.04; // a deck this far from its place seeks again
const _DECK_MOVE_SEEKS = 2;
const _DECK_MOVE_GIVE_UP_MS = 4000; // of party play
const _DECK_STEP_MS = 10;
const _BRAKE_STEP_MS = 30;
const _BRAKE_MIN_RATE = 0.07;
// A tail on its deck until its bar line: read every tick, glided back when its last readings put
// it this far off the party's line. A routed element's clock is read late, never early
// (over a second its readings slide up to about 13 ms behind where it plays, then jump back), so
// the least late of half a second of readings is where it stands: their median put tails heard
// steady on their line 6 ms and more behind it, and their glides moved them 7 to 21 ms off it
// just before their bar lines. A change of speed costs the stretch's start some 12 to 30 ms of
// lateness whatever its size (playersound.js learns it for the party's own moves), taken here as
// a fixed 20 ms: a glide lands within about 10 ms of its aim, so only a tail further off is
// glided. The element's clock shows a glide only once the sound queued before it has played:
// readings wait that long after a glide.
// A gap a bend of at most 3 % makes up before the bar line bends the pitch instead, as a record
// sped up by hand does: no stretch, so no cost. Asked 6 to 11 ms, bends moved tails 6 to 8 ms
// where glides of the stretch moved them anywhere from 0 to 12 ms, and the stretch's start (25 to
// 28 ms, some 40 to 50, not the 20 allowed) left tails read 12 to 17 ms off standing 5 to 21 ms
// the other side at their bar lines. The bend ends by its own timer (a tick late, it would move
// the sound 1.5 ms more) and leaves the pitch bent at 1 until the tail is silent, then as it was:
// switched back at 1 while it sounds, the sound moves 4 to 8 ms. Only a tail 12 ms off is moved,
// bent or not: tails that stood on their line read 1 to 11 ms ahead of it, and bent by that they
// stood 6 to 8 ms behind it.
const _TAIL_KEEP_TICK_MS = 50;
const _TAIL_KEEP_READS = 10;
const _TAIL_KEEP_OFF_MS = 12;
const _TAIL_KEEP_GLIDE = 0.05;
const _TAIL_KEEP_GLIDE_MAX = 0.25;
const _TAIL_KEEP_HOLD_MS = 1000;
const _TAIL_KEEP_TOLL_MS = 20;
const _TAIL_KEEP_SETTLE_MS = 500;
const _TAIL_KEEP_BEND_MIN = 0.01;
const _TAIL_KEEP_BEND_MAX = 0.03;
const _TAIL_KEEP_BEND_LEAVE_MS = 100;  // a bend is over this long before the bar line

// api: vplayer() (the direct element), playing() (the held file plays now), url(), id(),
// placeSec() (the party's place now), listen(el) (the player's own element events), log(line),
// take(el, deck) (the deck becomes the playing element), element() (the playing element),
// volume() (this PC's volume, 0..1), rate() (the engine's rate), meta() (the held file has its
// metadata), muted() (the player's mute), wallSilent() (this screen is a wall's silent one),
// resume(id) (a load of that song that waited for a deck starts now), partySec() (the party's
// place now, NaN while none).
// The tail's rate: the tempos' ratio incoming / outgoing, halved or doubled into 0.75..1.5 (a
// double tempo counts as the same), used only within 0.8..1.25.
function tailRate(ibpm, obpm) {
  let r = ibpm / obpm;
  if (!(r > 0) || !Number.isFinite(r)) return 1;
  while (r >= 1.5) r /= 2;
  while (r < 0.75) r *= 2;
  return r >= 0.8 && r <= 1.25 ? r : 1;
}

// A sounding element's speed. At 1 its pitch is left as it stands (the page's small glides and
// the brake let it go): switched back there, the sound moved 4 to 8 ms, which the room heard as a
// mix began. Off 1 the pitch is kept, the switch riding on the stretch's own start.
function elementSpeed(el, r) {
  if (r !== 1) el.preservesPitch = true;
  el.playbackRate = r;
}

window.StageDecks = function StageDecks(api) {
  const fx = () => (typeof _fx === 'object' ? _fx : null);
  const guard = (fn) => {
    try {
      return fn();
    } catch (e) {
      return undefined;
    }
  };
  const refused = new Set(); // files a deck could not play: they stay on "vplayer"
  const listened = new Set();
  let routed = ''; // the song that plays through the effects, from its first effect to its end
  let hand = null; // a move in progress: {el, deck, id, url, seeks, partyMs, lastAt, timer}
  let pre = null; // the queue's next file waiting paused on a deck: {deck, el, id, url, ready}
  let playingDeck = -1; // the deck that plays the held file, -1 for "vplayer"

  let xf = null; // the armed mix: {from, div, ibpm, obpm, style, B, until}
  let tail = null; // the outgoing song sounding on: {el, id, deck, style, B, D, beat, r, toSeq, into, timers, inDeck, fade}
  const ending = new Set(); // tails fading out: their decks take no load until they are silent
  let preWant = null; // a next file waiting for a deck to free up: [fileId, url, bpm]
  let deckWait = null; // a load waiting for a deck whose tail fades out: {id, deck}
  let mixQ = null; // while a mix's incoming state is applied: {quiet, line}

  const usable = () => fx() !== null && fx().usable() === true;
  // A deck sounds for something else: a move, a tail or a tail fading out.
  const sounding = (i) => (hand && hand.deck === i) || (tail && tail.deck === i) || [...ending].some((t) => t.deck === i);
  const busy = (i) => sounding(i) || i === playingDeck;

  // The deck for a file's load: where it waits as the next song, else a free deck (A before B)
  // that holds no waiting song, else any free deck.
  function deckFor(id) {
    if (pre && pre.id === id && !sounding(pre.deck)) return pre.deck;
    for (const i of [0, 1]) if (!sounding(i) && !(pre && pre.deck === i)) return i;
    for (const i of [0, 1]) if (!sounding(i)) return i;
    return -1;
  }

  function dropPre() {
    if (!pre) return;
    const p = pre;
    pre = null;
    if (p.deck === playingDeck) return;
    guard(() => p.el.pause());
    guard(() => {
      p.el.removeAttribute('src');
      p.el.load();
    });
  }

  // The queue's next file, loaded paused on a free deck so that its load later starts at once.
  function next(fileId, url, bpm) {
    const id = typeof fileId === 'string' ? fileId.replace(/^f:/, '') : '';
    if (!usable() || !/^[A-Za-z0-9_-]{1,64}$/.test(id) || typeof url !== 'string' || url === '') {
      dropPre();
      return;
    }
    const key = 'f:' + id;
    // A file that plays now is not "next".
    if (api.id() === key) {
      dropPre();
      return;
    }
    // Nor is the outgoing song of a blend.
    if (tail && tail.id === key) {
      dropPre();
      return;
    }
    if (pre && pre.id === key && pre.url === url) return;
    const deck = pre && !busy(pre.deck) ? pre.deck : [0, 1].find((i) => !busy(i));
    preWant = null;
    if (deck === undefined) {
      preWant = [fileId, url, bpm];
      return;
    }
    dropPre();
    const el = deckEl(deck);
    if (!el) return;
    const p = { deck, el, id: key, url, bpm, ready: false };
    pre = p;
    guard(() => {
      el.pause();
      el.playbackRate = 1;
      el.preservesPitch = true;
    });
    el.addEventListener('loadedmetadata', () => {
      if (pre !== p) return;
      guard(() => {
        el.currentTime = 0;
      });
      p.ready = true;
    }, { once: true });
    el.addEventListener('error', () => pre === p && dropPre(), { once: true });
    el.src = url;
    guard(() => el.load());
  }

  function deckEl(i) {
    const el = i >= 0 ? guard(() => fx().deck(i)) : null;
    if (el && !listened.has(el)) {
      listened.add(el);
      api.listen(el);
      el.addEventListener('error', () => onDeckError(el));
    }
    return el || null;
  }

  function onDeckError(el) {
    if (hand && hand.el === el) {
      const id = hand.id;
      end('the deck failed');
      if (guard(() => fx().failed('error ' + (el.error ? el.error.code : 0))) === true) refused.add(id);
    }
  }

  // Cancels a move; the file plays on as before.
  function end(why) {
    if (!hand) return;
    const h = hand;
    hand = null;
    clearInterval(h.timer);
    guard(() => fx().hold(false));
    guard(() => h.el.pause());
    guard(() => {
      h.el.removeAttribute('src');
      h.el.load();
    });
    if (why) api.log('🎚 the file stays off the effects (' + why + ')');
  }

  // Swaps the playing file onto the deck: the route opens, "vplayer" steps down and lets go.
  function swap() {
    const h = hand;
    hand = null;
    clearInterval(h.timer);
    const v = api.vplayer();
    routed = h.id;
    playingDeck = h.deck;
    api.take(h.el, h.deck);
    guard(() => fx().activate(h.deck));
    guard(() => fx().hold(false));
    guard(() => fx().played(h.id));
    const vol = v.volume;
    let step = 0;
    const down = setInterval(() => {
      step++;
      guard(() => {
        v.volume = (vol * Math.max(0, 3 - step)) / 3;
      });
      if (step < 3) return;
      clearInterval(down);
      guard(() => v.pause());
      guard(() => {
        v.removeAttribute('src');
        v.load();
        v.volume = vol;
      });
    }, _DECK_STEP_MS);
  }

  // Each play, seek or can-play of the moving deck: in place, it takes over; off, it seeks again.
  function check() {
    const h = hand;
    if (!h || h.el.paused || h.el.readyState < 3) return;
    const want = api.placeSec() + fx().latSec(h.deck);
    if (Math.abs(h.el.currentTime - want) > _DECK_MOVE_OFF_S && h.seeks < _DECK_MOVE_SEEKS) {
      h.seeks++;
      guard(() => {
        h.el.currentTime = api.placeSec() + fx().latSec(h.deck);
      });
      return;
    }
    swap();
  }

  function handBegin() {
    const deck = deckFor(api.id());
    const el = deckEl(deck);
    if (!el) return;
    const v = api.vplayer();
    hand = { el, deck, id: api.id(), url: api.url(), seeks: 0, partyMs: 0, lastAt: performance.now(), timer: 0 };
    const h = hand;
    guard(() => fx().wake());
    guard(() => fx().hold(true));
    // The player's own mute and volume: the direct element's silence is a level, not a mute.
    el.muted = api.muted();
    el.volume = api.volume();
    el.playbackRate = v.playbackRate;
    el.preservesPitch = true;
    const onMeta = () => {
      if (hand !== h) return;
      guard(() => {
        h.el.currentTime = api.placeSec() + fx().latSec(h.deck);
      });
      const p = guard(() => h.el.play());
      if (p && typeof p.catch === 'function') p.catch(() => {});
    };
    for (const type of ['playing', 'seeked', 'canplay']) el.addEventListener(type, () => hand === h && check());
    el.addEventListener('loadedmetadata', onMeta, { once: true });
    // Only time while the party plays counts towards giving up.
    h.timer = setInterval(() => {
      const now = performance.now();
      if (api.playing()) h.partyMs += now - h.lastAt;
      h.lastAt = now;
      if (h.partyMs >= _DECK_MOVE_GIVE_UP_MS && hand === h) end('the deck did not play within 4 s');
    }, 100);
    el.src = h.url;
    guard(() => el.load());
  }

  // The brake: over 600 + 1400v ms the playing element's rate falls to a stop (pitch not kept) and
  // its volume follows from 37.5 % of the way, so the slowing is heard before it fades.
  let braking = null; // {el, timer}
  function brakeOff() {
    if (!braking) return;
    clearInterval(braking.timer);
    const el = api.element();
    for (const e of new Set([braking.el, el])) {
      guard(() => {
        elementSpeed(e, api.rate());
        e.volume = api.volume();
      });
    }
    braking = null;
  }
  function brake(on, v) {
    if (!on) {
      brakeOff();
      return;
    }
    const el = api.element();
    if (braking || !api.playing() || !el) return;
    const D = 600 + 1400 * Math.min(1, Math.max(0, Number.isFinite(v) ? v : 0));
    const r0 = el.playbackRate;
    const vol = api.volume();
    const t0 = performance.now();
    el.preservesPitch = false;
    braking = { el, timer: 0 };
    const b = braking;
    const step = () => {
      const f = Math.min(1, (performance.now() - t0) / D);
      guard(() => {
        b.el.playbackRate = Math.max(_BRAKE_MIN_RATE, r0 * (1 - f));
        b.el.volume = f >= 1 ? 0 : vol * Math.min(1, 1.6 * (1 - f));
      });
      if (f >= 1) clearInterval(b.timer);
    };
    b.timer = setInterval(step, _BRAKE_STEP_MS);
    step();
  }

  // ---- the mix: the outgoing song sounds on as a tail and blends into the incoming one ----

  const bpmIn = (x) => (typeof x === 'number' && x >= 40 && x <= 250 ? x : 0);
  const fileKey = (x) => (typeof x === 'string' && x !== '' ? (x.startsWith('f:') ? x : 'f:' + x) : '');

  function xfade(o) {
    if (!o || o.on !== true) {
      xf = null;
      guard(() => fx().holdLat(0));
      return;
    }
    const from = fileKey(o.from);
    if (from === '' || from !== api.id() || !api.url()) {
      xf = null;
      api.log('🎚 the mix is not armed on this PC (its outgoing song does not play here) — this PC cuts as the phones do');
      return;
    }
    let ibpm = bpmIn(o.bpm);
    let obpm = bpmIn(o.obpm);
    if (!ibpm) ibpm = obpm;
    if (!obpm) obpm = ibpm;
    if (!ibpm) ibpm = obpm = 120;
    const inMs = Math.min(10000, Math.max(0, Number.isFinite(o.inMs) ? o.inMs : 0));
    const B = performance.now() + inMs;
    xf = {
      from,
      div: [4, 8, 16].includes(o.div) ? o.div : 8,
      ibpm,
      obpm,
      style: ['fade', 'bass', 'echo', 'cut'].includes(o.style) ? o.style : 'fade',
      B,
      until: B + 3000,
    };
    // The incoming start's press lands by the bar line and is read within about 3 s of it.
    guard(() => fx().holdLat(xf.until));
  }

  // The armed mix may blend into this load: a new file that should play, while its "from" plays
  // here with its address and metadata, no move runs and the arming has not lapsed.
  function mayBlend(x, key, want) {
    return x !== null && want && key.startsWith('f:') && key !== api.id() && api.id() === x.from && api.url() !== ''
      && api.meta() && !hand && performance.now() <= x.until;
  }

  function noBlend(why) {
    api.log('🎚 no blend on this PC (' + why + ') — the mix cuts as before');
    return false;
  }

  // The playing element becomes the tail: it leaves the file player and sounds on by itself.
  function tailBegin(x, key, seq) {
    const el = api.element();
    const deck = playingDeck;
    if (!usable()) return noBlend('the effects\' route is not there');
    if (mixQ ? mixQ.quiet : el.muted && !api.muted()) return noBlend('the outgoing song was silent here');
    if (deck < 0 && ![0, 1].some((i) => !sounding(i))) return noBlend('no deck for the incoming song');
    const beat = 60000 / x.ibpm;
    tail = {
      el,
      id: api.id(),
      deck,
      style: deck < 0 && (x.style === 'bass' || x.style === 'echo') ? 'fade' : x.style,
      B: x.B,
      D: x.div * beat,
      beat,
      r: tailRate(x.ibpm, x.obpm),
      toSeq: seq,
      into: key,
      timers: [],
      inDeck: -1,
      fade: 1,
    };
    if (deck >= 0) guard(() => fx().activate(-1));
    const glided = el.playbackRate !== 1;
    if (glided) api.log('🎚 the mix\'s tail was at rate ' + el.playbackRate.toFixed(3) + ' when it left the player: back to 1');
    guard(() => elementSpeed(el, 1));
    tailMute();
    tailVolume();
    playingDeck = -1;
    if (deck >= 0 && mixQ && mixQ.line) tailKeepBegin(tail, mixQ.line, glided);
    return true;
  }

  // From its incoming state to its bar line the tail is still the party's song, but the page
  // engine follows the incoming state by then: the tail would carry whatever its route lost in
  // those seconds (a stalled output falls tens of ms behind) into the cut. So it is read as the
  // engine reads a routed element, its position less L, against the party's line it stood on
  // when that state came, and glided back onto it; the bar line's own rate takes over there. A
  // glide of the engine's that the tail's rate 1 cut short is read only once it has played out.
  function tailKeepBegin(t, line, glided) {
    const now = performance.now();
    const until = now + (guard(() => fx().barIn(t.B, t.deck)) ?? t.B - now);
    t.keep = {
      line,
      until,
      reads: [],
      glideTill: 0,
      settleTill: glided ? now + _TAIL_KEEP_SETTLE_MS : 0,
      timer: 0,
      unbend: 0,
    };
    t.keep.timer = setInterval(() => tailKeep(t), _TAIL_KEEP_TICK_MS);
  }

  function tailKeepEnd(t) {
    const k = t.keep;
    if (!k) return;
    t.keep = null;
    clearInterval(k.timer);
    clearTimeout(k.unbend);
    if (k.glideTill > 0) guard(() => elementSpeed(t.el, 1));
  }

  function tailKeep(t) {
    const k = t.keep;
    if (!k) return;
    const now = performance.now();
    if (tail !== t || now >= k.until - _TAIL_KEEP_TICK_MS) {
      tailKeepEnd(t);
      return;
    }
    if (now < k.glideTill) return;
    if (k.glideTill > 0) {
      k.glideTill = 0;
      guard(() => elementSpeed(t.el, 1));
      k.settleTill = now + _TAIL_KEEP_SETTLE_MS;
    }
    if (now < k.settleTill || t.el.paused) return;
    // Read by the latency rule, not on the output stamp: read that closely, a tail a planned start
    // left 12 to 16 ms late was glided by its stretch 30 ms the other way (its start cost nothing
    // like the 20 ms the glide allows for), where the rule's reading left it alone.
    const at = guard(() => t.el.currentTime - fx().latSec(t.deck));
    if (!Number.isFinite(at)) return;
    k.reads.push(at * 1000 - (k.line.ms + now - k.line.at));
    if (k.reads.length < _TAIL_KEEP_READS) return;
    const off = Math.max(...k.reads);
    k.reads.shift();
    if (Math.abs(off) < _TAIL_KEEP_OFF_MS) return;
    const bendRoom = Math.min(_TAIL_KEEP_HOLD_MS, k.until - now - _TAIL_KEEP_BEND_LEAVE_MS);
    if (Math.abs(off) <= _TAIL_KEEP_BEND_MAX * bendRoom) {
      const b =
          Math.min(_TAIL_KEEP_BEND_MAX, Math.max(_TAIL_KEEP_BEND_MIN, Math.abs(off) / bendRoom));
      const ms = Math.abs(off) / b;
      k.reads = [];
      k.glideTill = now + ms;
      api.log('🎚 the mix\'s tail read ' + Math.round(off) + ' ms off the party\'s line: bent '
        + (off < 0 ? 'faster' : 'slower') + ' by ' + b.toFixed(3) + ' for ' + Math.round(ms)
        + ' ms');
      guard(() => {
        if (!('pitch' in t)) t.pitch = t.el.preservesPitch;
        t.el.preservesPitch = false;
        t.el.playbackRate = off < 0 ? 1 + b : 1 - b;
      });
      k.unbend = setTimeout(() => t.keep === k && guard(() => elementSpeed(t.el, 1)), ms);
      return;
    }
    // Faster makes up what it holds less the stretch's cost; a step back smaller than that cost is
    // made by a short faster run too, a larger one by a slower run. The speed is held about
    // _TAIL_KEEP_HOLD_MS, or what is left before the bar line, off 1 by at least _TAIL_KEEP_GLIDE.
    const up = off < _TAIL_KEEP_TOLL_MS;
    const need = up ? -off + _TAIL_KEEP_TOLL_MS : off - _TAIL_KEEP_TOLL_MS;
    const room = Math.min(_TAIL_KEEP_HOLD_MS, k.until - now - _TAIL_KEEP_SETTLE_MS);
    if (room < _TAIL_KEEP_TICK_MS) return;
    const g = Math.min(_TAIL_KEEP_GLIDE_MAX, Math.max(_TAIL_KEEP_GLIDE, need / room));
    k.reads = [];
    k.glideTill = now + Math.min(room, need / g);
    api.log('🎚 the mix\'s tail read ' + Math.round(off) + ' ms off the party\'s line: ' + (up ? 'faster' : 'slower') + ' by '
      + g.toFixed(3) + ' for ' + Math.round(k.glideTill - now) + ' ms');
    guard(() => elementSpeed(t.el, up ? 1 + g : 1 - g));
  }

  function tailVolume() {
    if (tail) guard(() => (tail.el.volume = api.volume() * tail.fade));
  }
  // The tail's own silence: this screen silent in a wall or the DJ console's shadow on.
  function tailMute() {
    if (tail) guard(() => (tail.el.muted = api.wallSilent() === true || fx().shadowed() === true));
  }

  // Lays fn on the route's clock once it runs: a sleeping context's clock stands still while it
  // wakes, so what was laid on it before would sound as much later as the waking took.
  function onClock(t, fn) {
    const p = guard(() => fx().awake());
    if (p && typeof p.then === 'function') p.then(() => tail === t && guard(fn), () => {});
    else guard(fn);
  }

  // The incoming song's half of the blend, on its deck.
  function blendIn(t, inDeck) {
    t.inDeck = inDeck;
    if (!(inDeck >= 0 && deckEl(inDeck))) return;
    if (t.style === 'fade' || t.style === 'bass') guard(() => fx().quiet(inDeck));
    onClock(t, () => fx().blendIn(inDeck, t.style, t.B, t.D, t.beat, t.into));
  }

  // Arms the tail's blend on the bar line as this PC plays it; the incoming half once its deck
  // exists (-1: the incoming load waits for a deck and brings its half then). Its timers count
  // from the bar line's instant, read once: waking the route for the incoming half can hold this
  // call up for tens of ms, and timers counted from after it would all come that much late.
  function tailArm(inDeck) {
    const t = tail;
    if (!t) return;
    const bar = guard(() => fx().barIn(t.B, t.deck)) ?? t.B - performance.now();
    const barP = performance.now() + bar;
    t.barP = barP;
    const at = (ms, fn) => t.timers.push(setTimeout(() => tail === t && fn(), Math.max(0, barP + ms - performance.now())));
    if (t.deck >= 0) onClock(t, () => fx().blendOut(t.deck, t.style, t.B, t.D, t.beat));
    blendIn(t, inDeck);
    at(0, () => guard(() => elementSpeed(t.el, t.r)));
    if (t.deck < 0) {
      // No graph on "vplayer": the tail fades by its volume, which is heard the element's output
      // stream's delay after it is set (the route's, until the page has read that). Each step
      // takes the fade of the middle of its own step as the clock reads it, so a timer the busy
      // page runs late does not drag the fade behind.
      const lag = (guard(() => _soundLag.volumeSec()) || guard(() => fx().outSec()) || 0) * 1000;
      const fadeAt = barP - lag;
      const stepDown = (k) => at(-lag - 15 + k * _DECK_STEP_MS, () => {
        t.fade = (2 - k) / 3;
        tailVolume();
      });
      if (t.style === 'cut') [0, 1, 2].forEach(stepDown);
      else {
        for (let ms = 0; ms <= t.D; ms += _DECK_STEP_MS) {
          at(ms - lag, () => {
            const u = Math.min(1, Math.max(0, (performance.now() + _DECK_STEP_MS / 2 - fadeAt) / t.D));
            t.fade = Math.cos((u * Math.PI) / 2);
            tailVolume();
          });
        }
      }
    }
    const pauseAt = t.style === 'cut' ? 40 : t.style === 'echo' ? t.beat + 40 : t.D + 60;
    at(pauseAt, () => guard(() => t.el.pause()));
    at(t.D + 150, () => tailEnd('the blend ended'));
    at(t.D + 2000, () => tailEnd('the blend ran over', 30));
  }

  function tailEnd(why, fastMs) {
    if (!tail) return;
    const t = tail;
    tail = null;
    tailKeepEnd(t);
    for (const id of t.timers) clearTimeout(id);
    if (t.inDeck >= 0) guard(() => fx().inBack(t.inDeck));
    if (why !== 'the blend ended') api.log('🎚 the mix\'s tail ends (' + why + ')');
    if (t.deck >= 0 && fastMs) {
      guard(() => fx().fadeOut(t.deck, fastMs));
      ending.add(t);
      setTimeout(() => {
        ending.delete(t);
        tailGone(t);
      }, Math.max(4, fastMs));
      return;
    }
    tailGone(t);
  }

  // A tail's element at rest and free for the next load.
  function tailGone(t) {
    const held = t.el === api.element() || (pre && pre.el === t.el) || (hand && hand.el === t.el);
    if (!held) {
      guard(() => t.el.pause());
      guard(() => {
        t.el.removeAttribute('src');
        t.el.load();
        if ('pitch' in t) t.el.preservesPitch = t.pitch;
      });
    }
    guard(() => {
      elementSpeed(t.el, api.rate());
      t.el.volume = api.volume();
      t.el.muted = api.muted();
    });
    if (t.deck >= 0) guard(() => fx().rest(t.deck));
    // The party's song before the queue's next file: the load that waited takes the deck first.
    if (deckWait && deckWait.deck === t.deck) {
      const id = deckWait.id;
      deckWait = null;
      api.resume(id);
    }
    if (preWant && !tail) next(...preWant);
    guard(() => fx().idle());
  }

  return {
    brake,
    xfade,
    // The ms until the bar line of a mix armed on the song that plays (below 0 once it passed),
    // or null: none, or its arming lapsed.
    armedInMs() {
      const now = performance.now();
      return xf && xf.from === api.id() && !tail && now <= xf.until ? xf.B - now : null;
    },
    // The ms until the middle of the blend that song id comes in by (below 0 once it passed), or
    // null: no blend under way into it, or a cut.
    blendMiddleInMs(id) {
      const t = tail;
      if (!t || t.style === 'cut' || t.into !== id || !(t.barP > 0)) return null;
      return t.barP + t.D / 2 - performance.now();
    },
    // A new song's load: a sounding tail ends, and with a mix armed for it the playing element
    // becomes the new tail. True when the element was kept for the tail.
    loadBegin(key, want, seq) {
      tailEnd('a new song', 30);
      const x = xf;
      xf = null;
      if (!x || !mayBlend(x, key, want) || !tailBegin(x, key, seq)) return false;
      routed = key;
      guard(() => fx().newSong(key, x.B + tail.beat));
      return true;
    },
    // The load's element is chosen: the tail's blend is armed against it. A load that waited
    // for a deck brings the incoming half when it starts.
    loadEnd(deck) {
      if (!tail) return;
      if (tail.armed === true) {
        if (deck >= 0 && tail.inDeck < 0) blendIn(tail, deck);
        return;
      }
      tail.armed = true;
      if (deck < 0 && deckWait === null) {
        tailEnd('no deck for the incoming song');
        return;
      }
      tailArm(deck);
    },
    // Before the page engine applies a state: whether the armed mix may blend into it. The
    // outgoing song's own silence is taken now, before the engine's priming touches it.
    statePre(s) {
      const key = s && s.source === 'file' && s.fileId ? 'f:' + s.fileId : '';
      mixQ = null;
      if (!mayBlend(xf, key, s && s.playing === true)) return false;
      // The party's line the outgoing song stands on: the engine follows the incoming state next.
      const sec = api.partySec();
      const line = Number.isFinite(sec) ? { ms: sec * 1000, at: performance.now() } : null;
      mixQ = { quiet: api.element().muted && !api.muted(), line };
      return true;
    },
    statePost() {
      if (!mixQ) return;
      mixQ = null;
      guard(() => (api.element().muted = api.muted()));
    },
    // While a mix's incoming state is applied, the playing element's mute is left alone.
    mixing: () => mixQ !== null,
    // A state whose sequence number differs from the one the tail blends into ends it.
    stateSeen(s) {
      if (!tail || !s || s.seq === tail.toSeq) return;
      const key = s.source === 'file' && s.fileId ? 'f:' + s.fileId : s.videoId || '';
      tailEnd(key !== tail.into ? 'a new song' : 'the party moved', 30);
    },
    // The player lets go or stops: the tail and every moment of the effects end.
    stop(why) {
      xf = null;
      deckWait = null;
      tailEnd(why, 30);
      guard(() => fx().stopAll(why));
    },
    tailMute,
    tailVolume,
    tailBusy: () => tail !== null || ending.size > 0,
    // "vplayer" needed by a load: a tail sounding there ends at once.
    vplayerNeeded() {
      if (tail && tail.deck < 0) tailEnd('the direct element is needed');
    },
    braking: () => braking !== null,
    next,
    // The deck a file's load takes, or -1 for "vplayer" or for a load that waits (`waits`).
    make(id) {
      playingDeck = -1;
      deckWait = null;
      if (!id.startsWith('f:') || !usable() || refused.has(id)) return -1;
      if (routed !== id && fx().wants() !== true) return -1;
      end('a new load');
      playingDeck = deckFor(id);
      // Both decks sound for something else: a deck that only fades a tail out is free within
      // 30 ms, so the load waits for it rather than leaving the effects.
      if (playingDeck < 0) {
        const fading = [...ending].find((t) => !(tail && tail.deck === t.deck) && !(hand && hand.deck === t.deck));
        if (fading) deckWait = { id, deck: fading.deck };
      }
      return playingDeck;
    },
    // The load of this song waits for a deck; it starts through `resume`.
    waits: (id) => deckWait !== null && deckWait.id === id,
    // Whether the load of this file and address takes the file waiting on that deck as it is.
    preTake(deck, id, url) {
      if (!pre || pre.deck !== deck || pre.id !== id || pre.url !== url) return false;
      pre = null;
      return true;
    },
    deckEl,
    routedNow: (id) => routed !== '' && routed === id,
    // A new song lets the routed mark go unless it is this one.
    loaded(id) {
      if (routed !== id) routed = '';
      if (deckWait && deckWait.id !== id) deckWait = null;
      if (hand && hand.id !== id) end('a new load');
    },
    // An effect came on: the playing file moves onto a deck. On a paused or loading file, its next
    // start is on a deck.
    toFx(onDeck) {
      const id = api.id();
      if (!id.startsWith('f:') || !api.url() || onDeck || hand || refused.has(id) || !usable()) return false;
      if (!api.playing()) {
        routed = id;
        return true;
      }
      handBegin();
      return false;
    },
    // A deck that failed to play the file before the route ever played: it plays on "vplayer".
    failed(id, el) {
      if (guard(() => fx().failed('error ' + (el.error ? el.error.code : 0))) !== true) return false;
      refused.add(id);
      routed = '';
      return true;
    },
    end,
  };
};

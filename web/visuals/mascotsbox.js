// The pair's box on the page: on the home screen, on the party card while in a party, and in
// the opening's and the tour's scenes while those show. The pair dances only while its box is seen (shown, in view, the window not hidden) and the native
// side is told so ("mascots"); in a party it follows the party clock, and the heard beat when the
// person allows listening; the party's music, the heard tempo and the room's reactions go to it.
'use strict';

(function mascotsBox() {
  const b = window.brox;
  const S = b.state;
  const box = document.getElementById('mascotBox');
  const pair = () => window.__broxMascots;
  if (!box || !pair() || !pair().ok) return;

  const st = { inited: false, listen: false, told: null, inView: false, home: box.parentElement, scene: null };

  const inParty = () => !!S.party && S.party.role !== 0;
  const hasSong = (s) => !!(s && (s.videoId || s.fileId));
  const call = (name, ...args) => {
    const p = pair();
    if (typeof p[name] === 'function') p[name](...args);
  };

  // The opening and the tour each hold a spot for the pair; its drawn faces stand in when there
  // is no pair to move there.
  const SCENES = { opening: '#opening .opening-pair', tour: '#tour .tour-pair' };

  function place() {
    const card = document.querySelector('#party .party-card');
    const scene = st.scene && document.querySelector(SCENES[st.scene]);
    const target = scene || (inParty() && card ? card : st.home);
    if (box.parentElement !== target) {
      const from = box.parentElement;
      target.appendChild(box);
      if (from && from.classList) from.classList.remove('with-pair');
      if (scene) scene.classList.add('with-pair');
      if (target === st.home || st.scene === 'tour') call('seek', 0);
    }
    call('fit');
  }

  function enterScene(name) {
    st.scene = SCENES[name] ? name : null;
    place();
  }

  const opening = () => pair().opening;

  function decide() {
    const dancing = st.inView && document.visibilityState !== 'hidden';
    if (dancing) call('start');
    else call('stop');
    // the native side hears of it once it has answered the page's "ready"
    if (st.inited && dancing !== st.told) {
      st.told = dancing;
      b.send({ m: 'mascots', on: dancing });
    }
  }

  function follow() {
    pair().clock = inParty() && S.clock ? () => hostNow() : null;
    call('music', inParty() && hasSong(S.state) && !!S.state.playing);
  }

  b.on('init', (o) => {
    st.listen = o.beatListen === true;
    st.inited = true;
    decide();
  });
  b.on('beatListen', (o) => { st.listen = o.on === true; });
  b.on('party', () => { place(); follow(); greetChanges(); });
  b.on('state', follow);
  b.on('clock', () => { if (inParty() && !pair().clock) follow(); });
  b.on('beat', (o) => {
    const age = o.age;
    const ok = o.ok === true && st.listen && st.told === true && inParty() && typeof o.period === 'number' &&
      o.period >= 250 && o.period <= 1500 && typeof age === 'number' && Number.isFinite(age);
    if (ok) call('tempo', o.period, performance.now() - age);
    else call('tempo', 0, NaN);
    call('setHeardBpm', o.ok === true ? o.bpm : 0);
  });
  b.on('react', (o) => { if (o.mine === false) call('cheer'); });

  // Who came and who went since the last party view; the pair greets the one and waves the
  // other off. The first view of a party (this PC just came in) greets nobody.
  let known = null; // ids of the party's other devices, null outside a party
  function greetChanges() {
    if (!inParty()) {
      known = null;
      return;
    }
    const me = S.party.myId || S.myId;
    const now = new Map(S.party.members.filter((m) => m.id && m.id !== me).map((m) => [m.id, m.name]));
    if (known) {
      const name = (n) => n || b.w('PARTY_NAMELESS');
      for (const [id, n] of now) if (!known.has(id)) react('join', { text: b.w('MASCOT_JOIN', { name: name(n) }) });
      for (const [id, n] of known) {
        if (!now.has(id)) react('bye', { text0: b.w('MASCOT_BYE', { name: name(n) }), text1: b.w('MASCOT_BYE_2') });
      }
    }
    known = now;
  }

  // Reactions and moods reach whichever pair is seen; false when the pair did not take it.
  function react(kind, o) {
    // A wall panel's stage is one slice of a shared picture: the pair keeps its moments to itself.
    if (b.get('wall')?.panel?.() === true) return false;
    const p = pair();
    return typeof p.react === 'function' ? p.react(kind, o) === true : false;
  }

  b.section('mascots', {
    react,
    // How long the opening may wait for it, and the wait itself: cb(true) ready, cb(false) it
    // will not come, cb('late') still on its way.
    openingWaitMs: () => (opening() ? opening().waitMs() : 0),
    openingWait: (ms, cb) => {
      if (opening()) opening().wait(ms, cb);
      else cb(false);
    },
    openingEnter: () => enterScene('opening'),
    // The routine that lands the brand; three asks for the three-dimensional pair when it is ready.
    openingDance: (three, moments) => {
      const o = opening();
      if (!o) {
        call('show', true, moments);
        decide();
        return '2d';
      }
      if (three) o.show(true);
      const which = o.routine(three, moments);
      // the box comes into sight with the routine: a pair that gave up while it was hidden in
      // the opening starts only now
      decide();
      return which;
    },
    // owed: the opening went on without the three-dimensional pair, which greets once it comes.
    openingDone: (owed) => {
      if (opening()) opening().done(owed);
      else call('show', false);
      if (st.scene === 'opening') enterScene(null);
      // a pair that gave up while the opening held it back starts now, seen or not before
      decide();
    },
    tourEnter: () => enterScene('tour'),
    tourLeave: () => {
      if (st.scene !== 'tour') return;
      enterScene(null);
      call('greet', 0);
    },
  });

  new IntersectionObserver((entries) => {
    for (const e of entries) st.inView = e.isIntersecting;
    decide();
  }).observe(box);
  document.addEventListener('visibilitychange', decide);
  place();
})();

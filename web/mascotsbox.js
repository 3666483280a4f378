// The pair's box on the page: on the home screen, or on the party card while in a party. The
// pair dances only while its box is seen (shown, in view, the window not hidden) and the native
// side is told so ("mascots"); in a party it follows the party clock, and the heard beat when the
// person allows listening; the party's music, the heard tempo and the room's reactions go to it.
'use strict';

(function mascotsBox() {
  const b = window.brox;
  const S = b.state;
  const box = document.getElementById('mascotBox');
  const pair = () => window.__broxMascots;
  if (!box || !pair() || !pair().ok) return;

  const st = { inited: false, listen: false, told: null, inView: false, home: box.parentElement };

  const inParty = () => !!S.party && S.party.role !== 0;
  const hasSong = (s) => !!(s && (s.videoId || s.fileId));
  const call = (name, ...args) => {
    const p = pair();
    if (typeof p[name] === 'function') p[name](...args);
  };

  function place() {
    const card = document.querySelector('#party .party-card');
    const target = inParty() && card ? card : st.home;
    if (box.parentElement !== target) {
      target.appendChild(box);
      if (target === st.home) call('seek', 0);
    }
    call('fit');
  }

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
  b.on('party', () => { place(); follow(); });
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

  b.section('mascots', {
    // The opening waits for the three-dimensional pair only while it may still come.
    pairReady: () => typeof pair().coming !== 'function' || !pair().coming(),
  });

  new IntersectionObserver((entries) => {
    for (const e of entries) st.inView = e.isIntersecting;
    decide();
  }).observe(box);
  document.addEventListener('visibilitychange', decide);
  place();
})();

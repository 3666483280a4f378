// The transport row's own switches beside play and next: the reaction taps, which the native
// side shows here at once and passes to the room; the auto-DJ switch of a hosting PC ("setRadio",
// its state from "radio"); and the dancers' listen switch ("beatListen"), which lets Tiko & Nuna
// follow this PC's own sound. Each switch shows what the native side last said, never what was
// only asked.
'use strict';

(function transportSection() {
  const b = window.brox;
  const S = b.state;
  const { w } = b;

  const tr = {
    radio: true, // the auto-DJ's setting as the native side last told it
    listen: false, // the dancers may listen to this PC's own sound
    el: null, // {taps, radio, listen}
  };

  const inParty = () => !!S.party && S.party.role !== 0;
  const hosting = () => !!S.party && S.party.role === 1;

  function toggle(cls, onclick) {
    return h('button', { class: 'btn icon ' + cls, type: 'button', 'aria-pressed': 'false', onclick });
  }

  function build() {
    if (tr.el) return;
    const row = document.getElementById('transport');
    const add = document.getElementById('btnAdd');
    if (!row || !add) return;
    const taps = h('div', { class: 'react-taps', role: 'group' },
      ...REACT_FACES.map((face, e) => h('button', { class: 'btn icon react-tap', type: 'button', 'data-e': String(e),
        text: face, onclick: () => b.send({ m: 'react', e }) })));
    const reactions = document.getElementById('reactions');
    if (reactions) reactions.before(taps);
    else add.before(taps);
    const radio = toggle('radio-switch', () => b.send({ m: 'setRadio', on: !tr.radio }));
    const listen = toggle('listen-switch', () => b.send({ m: 'beatListen', on: !tr.listen }));
    add.before(radio, listen);
    tr.el = { taps, radio, listen };
  }

  function label(el, text) {
    el.title = text;
    el.setAttribute('aria-label', text);
  }

  function render() {
    build();
    if (!tr.el) return;
    const { taps, radio, listen } = tr.el;
    taps.setAttribute('aria-label', w('REACT_TIP'));
    for (const btn of taps.children) label(btn, w('REACT_TIP') + ' ' + btn.textContent);
    radio.hidden = !hosting();
    radio.textContent = '📻';
    radio.classList.toggle('on', tr.radio);
    radio.setAttribute('aria-pressed', String(tr.radio));
    label(radio, w(tr.radio ? 'RADIO_ON_TIP' : 'RADIO_OFF_TIP'));
    listen.hidden = !inParty();
    listen.textContent = '🕺';
    listen.classList.toggle('on', tr.listen);
    listen.setAttribute('aria-pressed', String(tr.listen));
    label(listen, w(tr.listen ? 'LISTEN_ON_TIP' : 'LISTEN_OFF_TIP'));
  }

  b.on('init', (o) => {
    tr.radio = o.radio !== false;
    tr.listen = o.beatListen === true;
    render();
  });
  b.on('radio', (o) => {
    const was = tr.radio;
    tr.radio = o.on !== false;
    if (was !== tr.radio) b.toast(w(tr.radio ? 'RADIO_ON' : 'RADIO_OFF'));
    render();
  });
  b.on('beatListen', (o) => {
    const was = tr.listen;
    tr.listen = o.on === true;
    if (was !== tr.listen) b.toast(w(tr.listen ? 'LISTEN_ON' : 'LISTEN_OFF'));
    render();
  });

  b.section('transport', {
    render,
    applyStrings: render,
  });
})();

// Asks, invitations and idle phones
//
// The deck-requests bar lists the party's open asks (to sing or speak, for the deck, the master
// offer) with the buttons this PC may use; a reminder from the native side shakes it. An
// invitation from a host is shown on a sheet; a host's side column lists the idle phones it may
// invite, asking for them again every few seconds while they are on screen.
// It comes after app.js, whose helpers it uses.
'use strict';

const IDLE_EVERY_MS = 5000;
// The host's receipt of this PC's deck ask, which comes on the line that carries refusals: it
// says the ask went out, so it is worded as such, in the person's language.
const DECK_ASK_RECEIPT = 'Asked — every phone is told, and the host decides.';

const asksView = {
  idle: [], // {name, model, ip, port, nonce}
  invited: new Set(), // "ip nonce" of the phones invited while the list was open
  idleAt: 0, // performance.now() of the last idleList sent while open
  idleShown: false,
  inviteSheet: null,

  // The open asks of the party view, read as the network gave them.
  asks() {
    const list = S.party && Array.isArray(S.party.asks) ? S.party.asks : [];
    return list
      .filter((a) => a && typeof a === 'object' && [0, 1, 2].includes(a.k) && typeof a.id === 'string' && a.id)
      .map((a) => ({ k: a.k, id: a.id, name: cleanName(a.name, 24) || w('PARTY_NAMELESS'),
        answer: a.answer === true, decline: a.decline === true, mine: a.mine === true, waits: a.waits === true,
        sp: a.sp === true, spk: a.spk === true }));
  },

  label(a) {
    if (a.k === 1) return w('ASKS_DECK', { name: a.name });
    if (a.k === 2) return w('ASKS_MASTER', { name: a.name });
    if (a.spk) return w('ASKS_SPEAK', { name: a.name });
    return w(a.sp ? 'ASKS_SPEECH' : 'ASKS_SING', { name: a.name });
  },

  renderAsks() {
    const bar = $('deckRequests');
    const rows = inParty() ? this.asks() : [];
    bar.replaceChildren(...rows.map((a) => {
      const answer = (yes) => send({ m: 'askAnswer', k: a.k, id: a.id, yes });
      const tag = a.mine ? w('ASKS_MINE') : a.waits ? w('ASKS_WAITS') : '';
      return h('div', { class: 'ask-row', 'data-k': String(a.k) },
        h('span', { class: 'ask-what', text: this.label(a) }),
        tag ? h('span', { class: 'ask-tag tip', text: ' · ' + tag }) : null,
        a.answer && !a.mine
          ? h('button', { class: 'btn small primary ask-yes', type: 'button', text: w('ASKS_YES'), disabled: a.waits,
            onclick: () => answer(true) })
          : null,
        a.decline && !a.mine
          ? h('button', { class: 'btn small ask-no', type: 'button', text: w('ASKS_NO'), onclick: () => answer(false) })
          : null);
    }));
  },

  // Draws the eye to the bar: a short shake, or with reduced motion a glow.
  remind() {
    const bar = $('deckRequests');
    if (!bar.firstChild || typeof bar.animate !== 'function') return;
    const glow = [{ boxShadow: '0 0 0 0 rgba(255, 184, 107, 0)' }, { boxShadow: '0 0 0 6px rgba(255, 184, 107, 0.7)' },
      { boxShadow: '0 0 0 0 rgba(255, 184, 107, 0)' }];
    const shake = [0, -6, 6, -4, 4, 0].map((x) => ({ transform: 'translateX(' + x + 'px)' }));
    bar.animate(reducedMotion() ? glow : shake, { duration: 600, easing: 'ease-in-out' });
  },

  // ---- the invitation to this PC ----

  showInvite(o) {
    if (typeof o.id !== 'string' || !o.id) return;
    if (this.inviteSheet && !this.inviteSheet.closed) this.inviteSheet.close();
    const party = cleanName(o.party, 32) || '—';
    const host = cleanName(o.host, 24) || (typeof o.ip === 'string' ? o.ip : '—');
    let answered = false;
    const answer = (yes, close) => {
      if (answered) return;
      answered = true;
      send({ m: 'inviteAnswer', id: o.id, yes });
      close();
    };
    this.inviteSheet = openSheet(w('INVITE_T'), (body, close) => {
      body.append(
        h('p', { class: 'sheet-text invite-text', text: w('INVITE_BODY', { host, party }) }),
        h('div', { class: 'sheet-buttons' },
          h('button', { class: 'btn invite-no', type: 'button', text: w('ASKS_NO'), onclick: () => answer(false, close) }),
          h('button', { class: 'btn primary invite-yes', type: 'button', text: w('INVITE_JOIN'),
            onclick: () => answer(true, close) })));
    }, {
      modal: true,
      // Closed without a word is a "not now": the invitation must not stay on show unseen.
      onClose: () => {
        if (!answered) {
          answered = true;
          send({ m: 'inviteAnswer', id: o.id, yes: false });
        }
      },
    });
  },

  // ---- the idle phones a host may invite ----

  idleBox() {
    let box = $('idlePhones');
    if (!box) {
      box = h('div', { id: 'idlePhones', class: 'card idle-card', hidden: true },
        h('h3', { text: w('IDLE_T') }), h('ul', { class: 'members idle-list' }));
      const partyCard = document.querySelector('#sideCol .party-card');
      if (partyCard) partyCard.after(box);
      else $('sideCol').prepend(box);
    }
    return box;
  },

  renderIdle() {
    const box = this.idleBox();
    const show = isHost() && !$('party').hidden;
    box.hidden = !show;
    const opened = show && !this.idleShown;
    this.idleShown = show;
    if (opened) {
      this.invited.clear();
      this.askIdle(performance.now());
    }
    if (!show) return;
    // A device that has just joined is in the party view before the next answer: it leaves the
    // list now, and the list is asked for again at once.
    const inParty = new Set([S.party.hostIp, ...S.party.members.map((m) => m.ip)].filter(Boolean));
    const left = this.idle.filter((p) => !inParty.has(p.ip));
    if (left.length !== this.idle.length) {
      this.idle = left;
      if (!opened) this.askIdle(performance.now());
    }
    box.querySelector('h3').textContent = w('IDLE_T');
    const list = box.querySelector('.idle-list');
    if (this.idle.length === 0) {
      list.replaceChildren(h('li', { class: 'idle-none tip', text: w('IDLE_NONE') }));
      return;
    }
    list.replaceChildren(...this.idle.map((p) => {
      const key = p.ip + ' ' + p.nonce;
      const done = this.invited.has(key);
      return h('li', { class: 'member idle-row' },
        h('span', { class: 'member-name', text: p.name }),
        h('span', { class: 'member-dev idle-model', text: p.model ? ' · ' + p.model : '' }),
        h('button', { class: 'btn small idle-invite', type: 'button', text: done ? w('IDLE_INVITED') : w('IDLE_INVITE'),
          disabled: done,
          onclick: () => {
            send({ m: 'invite', ip: p.ip, port: p.port, nonce: p.nonce, name: p.name, model: p.model });
            this.invited.add(key);
            this.renderIdle();
          } }));
    }));
  },

  onIdle(o) {
    this.idle = (Array.isArray(o.list) ? o.list : [])
      .filter((p) => p && typeof p.ip === 'string' && p.ip && typeof p.nonce === 'string' && p.nonce)
      .map((p) => ({ name: cleanName(p.name, 24) || p.ip, model: cleanName(p.model, 40), ip: p.ip,
        port: num(p.port, 0), nonce: p.nonce }));
    this.renderIdle();
  },

  render() {
    this.renderAsks();
    this.renderIdle();
  },

  askIdle(now) {
    this.idleAt = now;
    send({ m: 'idleList' });
  },

  tick(now) {
    if (this.idleShown && now - this.idleAt >= IDLE_EVERY_MS) this.askIdle(now);
  },
};

on('askRemind', () => asksView.remind());
on('invite', (o) => asksView.showInvite(o));
on('idle', (o) => asksView.onIdle(o));
section('asks', {
  denied(reason) {
    if (reason !== DECK_ASK_RECEIPT) return false;
    toast(w('ASKS_DECK_ASKED'));
    return true;
  },
  render: () => asksView.render(),
  applyStrings: () => asksView.render(),
  tick: (now) => asksView.tick(now),
});

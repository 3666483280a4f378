// The add-music sheet (the transport row's "➕ Add music" and Ctrl+L): one field for a pasted link,
// a song id or words to search for. A link goes to the native side as "resolve", whose answer
// queues the song or turns into a search; words go out as "search" and come back as rows to
// queue. A song counts as queued once the party's queue (or its stage) shows it. The sheet also
// lists this PC's recent songs and the open films, each one click from the queue, and stays open
// for the next song.
'use strict';

(function addMusicSection() {
  const b = window.brox;
  const S = b.state;
  const { w } = b;
  const FOR = 'add';
  // More adds than the queue can hold never wait for their answer.
  const MAX_WAITING = 80;

  const add = {
    sheet: null,
    el: null, // {field, status, results, recents, films}
    // What the status line tells of the person's newest ask: {kind: 'resolve' | 'search' | 'none'
    // | 'shown', text, q, n}. A newer ask replaces it, so an older answer arriving late is not shown.
    asked: null,
    asks: 0, // the person's asks so far, numbering each
    // Pasted links in paste order, {text, n}; the first is with the native side. Every answer of
    // the sheet carries the same tag, so one link at a time is what tells whose answer it is.
    links: [],
    // Songs sent to the party and not yet seen there, oldest first: {videoId, title, qids (the
    // queue's items when it was sent), playing (the stage's song then)}.
    waiting: [],
    hits: null, // the last search's answer shown: {q, hits, error}
    recents: [], // {videoId, title}
    recentsShown: 5,
    recentsAll: false,
    films: [], // {id, title, year, anim}
  };

  const inParty = () => !!S.party && S.party.role !== 0;
  const isOpen = () => !!add.sheet && !add.sheet.closed;

  // A pasted link or a bare song id; anything else is words to search for. An id of 11 letters
  // alone could be a word, so a bare id must hold something a word does not.
  function looksLikeLink(text) {
    if (/^(https?:\/\/|www\.)/i.test(text) || /\b(youtu\.?be|soundcloud\.com|spotify\.(com|link))\b/i.test(text)) return true;
    if (/^(sc|u):\S+$/.test(text)) return true;
    return /^[A-Za-z0-9_-]{11}$/.test(text) && /[0-9_-]|.[A-Z]/.test(text);
  }

  // The words as the native side searches them and names them in its answer: trimmed of
  // everything up to the blank, tabs and line feeds as blanks, other control characters gone, at
  // most `cap` UTF-16 units and never half a pair.
  function tidyWords(text, cap) {
    const trim = (x) => x.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '');
    const t = trim(text);
    let out = '';
    for (let i = 0; i < t.length && out.length < cap; i++) {
      const u = t.charCodeAt(i);
      if (u === 9 || u === 10) out += ' ';
      else if (u >= 32) out += t[i];
    }
    if (/[\uD800-\uDBFF]$/.test(out)) out = out.slice(0, -1);
    return trim(out);
  }

  function songLength(sec) {
    if (typeof sec !== 'number' || !Number.isFinite(sec) || sec <= 0) return '';
    const s = Math.round(sec);
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const ss = String(s % 60).padStart(2, '0');
    return h > 0 ? h + ':' + String(m).padStart(2, '0') + ':' + ss : m + ':' + ss;
  }

  // ---- asking ----

  function submit() {
    if (!add.el) return;
    const text = add.el.field.value.trim();
    if (!text) return;
    if (looksLikeLink(text)) resolve(cutUnits(text, 1000));
    else search(text);
  }

  function resolve(text) {
    add.asked = { kind: 'resolve', text, n: ++add.asks };
    add.hits = null;
    add.links.push({ text, n: add.asks });
    if (add.links.length === 1) b.send({ m: 'resolve', text, for: FOR });
    render();
  }

  function search(words) {
    // Asked as the native side will search them, so that its answer names the same words.
    const q = tidyWords(words, 200);
    if (!q) return;
    add.asked = { kind: 'search', text: q, q, n: ++add.asks };
    add.hits = null;
    b.send({ m: 'search', q, long: false, for: FOR });
    render();
  }

  const queueNow = () => (S.party && Array.isArray(S.party.queue) ? S.party.queue : []);
  // A karaoke version on the stage stands for the song it is the version of.
  const stageSong = () => {
    const st = S.state || {};
    if (typeof st.kv === 'string' && st.kv) return st.kv;
    return typeof st.videoId === 'string' ? st.videoId : '';
  };

  function queue(videoId, title) {
    if (typeof videoId !== 'string' || !videoId) return;
    b.send({ m: 'queueAdd', videoId, title: title || '' });
    add.waiting.push({ videoId, title: title || '', qids: new Set(queueNow().map((x) => x.qid)), playing: stageSong() });
    if (add.waiting.length > MAX_WAITING) add.waiting.shift();
  }

  // A song waiting is queued once the queue holds it under an item that was not there when it
  // was sent, or once it starts on the stage (an add to an idle party plays at once and leaves
  // the queue as it was). Each new item answers one add only.
  function seeQueued() {
    const claimed = new Set();
    const song = stageSong();
    add.waiting = add.waiting.filter((x) => {
      const item = queueNow().find((it) => it.videoId === x.videoId && !x.qids.has(it.qid) && !claimed.has(it.qid));
      if (item) claimed.add(item.qid);
      else if (!(song === x.videoId && x.playing !== song)) return true;
      b.toast(w('ADD_QUEUED', { title: x.title || x.videoId }));
      return false;
    });
  }

  // ---- answers ----

  function onResolved(o) {
    if (o.for !== FOR || add.links.length === 0) return;
    const link = add.links.shift();
    if (add.links.length > 0) b.send({ m: 'resolve', text: add.links[0].text, for: FOR });
    const newest = !!add.asked && add.asked.n === link.n;
    const kind = String(o.kind ?? '');
    if ((kind === 'yt' || kind === 'sc') && typeof o.videoId === 'string' && o.videoId) {
      // The person asked for this song, whatever was asked since.
      queue(o.videoId, typeof o.title === 'string' ? cleanName(o.title, 160) : '');
      if (add.el && add.el.field.value.trim() === link.text) add.el.field.value = '';
      if (newest) add.asked = null;
    } else if (!newest) {
      // The sheet shows a newer ask, so the choice this link needs (a search's hits, or the
      // words that it names no song) has nowhere to show: the person is told it was not added.
      b.toast(w('ADD_LINK_LEFT', { link: cleanName(link.text, 80) }));
      return;
    } else if ((kind === 'search' || kind === 'spotify') && typeof o.query === 'string' && o.query.trim()) {
      search(o.query.trim());
      return;
    } else {
      add.asked = { kind: 'none', text: link.text, n: link.n };
    }
    render();
  }

  // The party refused an add for want of room: the oldest add not yet seen is the one refused,
  // as the host answers one member's adds in the order they came. The frame shows the words.
  function onToastKey(o) {
    if (o.key === 'QUEUE_FULL') add.waiting.shift();
  }

  function onSearchResults(o) {
    if (o.for !== FOR || !add.asked || add.asked.kind !== 'search' || o.q !== add.asked.q) return;
    const hits = (Array.isArray(o.hits) ? o.hits : [])
      .filter((x) => x && typeof x === 'object' && typeof x.videoId === 'string' && x.videoId)
      .map((x) => ({ videoId: x.videoId, title: cleanName(x.title, 160) || x.videoId,
        channel: cleanName(x.channel, 80), len: songLength(x.durationSec) }));
    add.hits = { q: add.asked.q, hits, error: typeof o.error === 'string' };
    add.asked = { kind: 'shown', text: add.hits.q };
    render();
  }

  function onRecents(o) {
    add.recents = (Array.isArray(o.list) ? o.list : [])
      .filter((x) => x && typeof x.videoId === 'string' && x.videoId)
      .map((x) => ({ videoId: x.videoId, title: cleanName(x.title, 160) }));
    add.recentsShown = Number.isInteger(o.shown) && o.shown > 0 ? o.shown : 5;
    renderRecents();
  }

  function onFilms(o) {
    add.films = (Array.isArray(o.list) ? o.list : [])
      .filter((x) => x && typeof x.id === 'string' && x.id.startsWith('u:'))
      .map((x) => ({ id: x.id, title: cleanName(x.title, 80) || x.id, year: Number.isInteger(x.year) ? x.year : 0,
        anim: x.anim === true }));
    renderFilms();
  }

  // ---- the sheet ----

  function songRow(cls, title, sub, onQueue) {
    return h('li', { class: 'add-row ' + cls },
      h('span', { class: 'add-what' },
        h('span', { class: 'add-title', text: title }),
        sub ? h('span', { class: 'add-sub tip', text: sub }) : null),
      h('button', { class: 'btn small add-queue', type: 'button', text: w('ADD_QUEUE'), onclick: onQueue }));
  }

  function renderStatus() {
    const { status, results } = add.el;
    const a = add.asked;
    results.replaceChildren();
    status.replaceChildren();
    if (a && a.kind === 'resolve') status.textContent = w('ADD_RESOLVING');
    else if (a && a.kind === 'search') status.textContent = w('ADD_SEARCHING', { q: a.q });
    else if (a && a.kind === 'none') status.textContent = w('ADD_NO_SONG');
    const found = add.hits;
    if (!found || (a && a.kind !== 'shown')) return;
    if (found.error) {
      status.append(h('span', { class: 'add-failed', text: w('ADD_FAILED') + ' ' }),
        h('button', { class: 'btn small add-retry', type: 'button', text: w('ADD_RETRY'), onclick: () => search(found.q) }));
      return;
    }
    if (found.hits.length === 0) {
      status.textContent = w('ADD_NOTHING', { q: found.q });
      return;
    }
    results.append(...found.hits.map((x) =>
      songRow('add-hit', x.title, [x.channel, x.len].filter(Boolean).join(' · '), () => queue(x.videoId, x.title))));
  }

  function renderRecents() {
    if (!add.el) return;
    const box = add.el.recents;
    const list = add.recentsAll ? add.recents : add.recents.slice(0, add.recentsShown);
    box.hidden = add.recents.length === 0;
    box.replaceChildren(h('h3', { text: w('ADD_RECENTS') }),
      h('ul', { class: 'add-list' }, ...list.map((x) =>
        songRow('add-recent', x.title || w('ADD_UNTITLED'), '', () => queue(x.videoId, x.title)))));
    // replaceChildren writes a null child out as the word "null": the button is added only when due.
    if (!add.recentsAll && add.recents.length > list.length) {
      box.append(h('button', { class: 'btn small add-more', type: 'button', text: w('ADD_MORE'),
        onclick: () => { add.recentsAll = true; renderRecents(); } }));
    }
  }

  function renderFilms() {
    if (!add.el) return;
    const box = add.el.films;
    box.hidden = add.films.length === 0;
    const open = box.open;
    box.replaceChildren(h('summary', { text: w('ADD_FILMS') }),
      h('ul', { class: 'add-list' }, ...add.films.map((f) =>
        songRow('add-film', f.title, String(f.year || '') + (f.anim ? ' · ' + w('ADD_ANIMATION') : ''),
          () => queue(f.id, f.title)))));
    box.open = open;
  }

  function render() {
    if (!add.el) return;
    add.el.go.textContent = w('ADD_GO');
    add.el.field.placeholder = w('ADD_PH');
    renderStatus();
    renderRecents();
    renderFilms();
  }

  function open() {
    if (!inParty()) return;
    if (isOpen()) {
      add.el.field.focus();
      return;
    }
    add.sheet = openSheet(w('PARTY_ADD'), (body) => {
      const field = h('input', { class: 'add-field', type: 'text', maxlength: '1000', autocomplete: 'off', spellcheck: 'false' });
      const go = h('button', { class: 'btn primary add-go', type: 'submit' });
      const form = h('form', { class: 'add-form', autocomplete: 'off' }, field, go);
      form.addEventListener('submit', (e) => {
        e.preventDefault();
        submit();
      });
      const status = h('p', { class: 'sheet-text add-status', role: 'status' });
      const results = h('ul', { class: 'add-list add-results' });
      const recents = h('div', { class: 'add-recents' });
      const films = h('details', { class: 'add-films' });
      body.append(form, status, results, recents, films);
      add.el = { field, go, status, results, recents, films };
    }, { wide: true, onClose: () => { add.el = null; add.asked = null; add.hits = null; add.recentsAll = false; } });
    render();
    b.send({ m: 'recents' });
  }

  b.on('resolved', onResolved);
  b.on('searchResults', onSearchResults);
  b.on('toastKey', onToastKey);
  b.on('state', seeQueued);
  b.on('recents', onRecents);
  b.on('films', onFilms);
  // Out of the party the sheet has nothing to add to.
  b.on('party', () => {
    if (!inParty()) add.waiting = [];
    if (!inParty() && isOpen()) add.sheet.close();
    seeQueued();
  });

  b.section('add', {
    open,
    isOpen,
    applyStrings: render,
  });
})();

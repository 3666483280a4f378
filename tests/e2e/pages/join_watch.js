// Loaded after app.js in a copy of the real page: joins the address the test writes into
// join-to.txt as a person does (typed into the first screen's field), and tells the test through
// the page's own log what a person sees: which screen, the joining line, every toast.
'use strict';
(() => {
  const say = (line) => window.brox.send({ m: 'log', ch: 'UI', line: 'join watch: ' + line });
  const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
  const $ = (id) => document.getElementById(id);

  let last = '';
  function look() {
    const box = $('joiningCard');
    const joining = box && !box.hidden ? box.querySelector('.joining-where').textContent : '';
    const line = ($('party').hidden ? 'home' : 'party') + ' screen' + (joining ? ', joining: ' + joining : '');
    if (line === last) return;
    last = line;
    say(line);
    if (!joining) return;
    // Where the joining line is drawn, in the window's pixels, for the test's picture.
    const r = box.getBoundingClientRect();
    say('joining box at ' + [r.left, r.top, r.width, r.height].map(Math.round).join(','));
  }

  async function run() {
    while (!(window.brox.state.version !== '' && $('opening').hidden)) await sleep(100);
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    new MutationObserver((changes) => {
      for (const c of changes) for (const n of c.addedNodes) say('toast ' + n.textContent);
    }).observe($('toasts'), { childList: true });
    look();
    let joined = '';
    for (;;) {
      const res = await fetch('join-to.txt', { cache: 'no-store' }).catch(() => null);
      const addr = res && res.ok ? (await res.text()).trim() : '';
      if (addr && addr !== joined) {
        joined = addr;
        $('joinAddr').value = addr;
        $('joinForm').requestSubmit();
        say('asked to join ' + addr);
      }
      await sleep(200);
    }
  }
  run();
})();

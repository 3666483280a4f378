// Screens that say what is so: the stage when the video site's player cannot load (its words in
// the person's language, never the browser's broken-page picture), and a member's party card,
// which names the party's host.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { INIT, pageSuite, party, untilPage } from '../harness.mjs';

const pages = pageSuite();

// The stage frame as the main page loads it; every outside site is out of reach in these tests.
async function stageWithoutTheSite(lang) {
  const p = await pages.open({ stage: true });
  await p.rx({ ...INIT, lang });
  await p.rx(party());
  await p.rx({ m: 'state', state: { source: 'yt', videoId: 'dQw4w9WgXcQ', title: 'Song', playing: true, posMs: 0, anchorMs: 0, seq: 1 } });
  const said = await untilPage(p, () => {
    const doc = document.getElementById('stage').contentDocument;
    const box = doc && doc.getElementById('noPlayer');
    return !!box && box.classList.contains('on');
  });
  assert.equal(said, true, 'the stage never said why it has no player');
  return p;
}

// While a song is wanted the main page loads the stage again every few seconds, so a look into
// its frames can meet a page being replaced: such a look is taken again once the fresh page says
// why it has no player, and any other failure stands.
const REPLACED = /Execution context was destroyed|Frame was detached|frame got detached|navigat/i;
async function lookAtStage(p, look) {
  for (let tries = 1; ; tries++) {
    try {
      return await look();
    } catch (e) {
      if (tries === 5 || !REPLACED.test(String(e?.message))) throw e;
      await untilPage(p, () => !!document.getElementById('stage').contentDocument?.querySelector('#noPlayer.on'));
    }
  }
}

test('the stage says in words that the video site\'s player could not load, and shows no error page', async () => {
  const p = await stageWithoutTheSite('en');
  // Read whole from a page that says why (a fresh page in the frame is empty for a moment).
  const inFrame = await untilPage(p, () => {
    const doc = document.getElementById('stage').contentDocument;
    const box = doc && doc.querySelector('#noPlayer.on');
    const player = doc && doc.getElementById('player');
    if (!box || !player) return null;
    const shown = doc.defaultView.getComputedStyle(box);
    return { words: box.innerText, src: player.getAttribute('src'), hidden: player.style.visibility,
      display: shown.display };
  });
  assert.deepEqual(inFrame, {
    words: "YouTube's player could not load here — offline, or the site is blocked.\n" +
      'Films and music files still play; YouTube songs come back once it loads.',
    src: 'about:blank', hidden: 'hidden', display: 'flex',
  });
  // No frame of the page holds the browser's own error page, and none of its elements. Each reload
  // of the stage tries the site again, and for a moment the failed try may sit in the hidden player
  // frame before the page empties it: the page settles without one.
  const errorPagesNow = () => lookAtStage(p, async () => {
    const found = [];
    for (const f of p.page.frames()) {
      if (f.url().startsWith('chrome-error:')) found.push(f.url());
      else if (await f.evaluate(() => !!document.querySelector('#main-frame-error, .neterror, #main-message'))) found.push(f.url());
    }
    return found;
  });
  let errorPages = await errorPagesNow();
  for (let tries = 1; errorPages.length > 0 && tries < 5; tries++) {
    await new Promise((r) => setTimeout(r, 1000));
    errorPages = await errorPagesNow();
  }
  assert.deepEqual(errorPages, []);
  // The log still has its one line.
  const lines = (await p.sentNamed('log')).filter((m) => /could not load YouTube's player/.test(m.line));
  assert.equal(lines.length, 1);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('the stage\'s words follow the person\'s language', async () => {
  const p = await stageWithoutTheSite('fr');
  const words = await untilPage(p, () => document.getElementById('stage').contentDocument
    ?.querySelector('#noPlayer.on .what')?.textContent);
  assert.equal(words, "Le lecteur de YouTube n'a pas pu se charger ici — hors ligne, ou le site est bloqué.");
  await p.close();
});

test('a language chosen after the stage said so words it again, with no song wanted to load the stage anew', async () => {
  const p = await stageWithoutTheSite('en');
  const words = () => lookAtStage(p, () => p.page.evaluate(() => document.getElementById('stage').contentDocument
    ?.querySelector('#noPlayer.on')?.innerText));
  assert.match(await words(), /^YouTube's player could not load here/);
  // Paused, nothing loads the stage again.
  await p.rx({ m: 'state', state: { source: 'yt', videoId: 'dQw4w9WgXcQ', title: 'Song', playing: false, posMs: 0, anchorMs: 0, seq: 2 } });
  await p.page.click('#btnLang');
  await p.page.click('.lang-grid button[lang="fr"]');
  await untilPage(p, () => /^Le lecteur/.test(document.getElementById('stage').contentDocument
    ?.querySelector('#noPlayer.on .what')?.textContent ?? ''), 5000);
  assert.equal(await words(), "Le lecteur de YouTube n'a pas pu se charger ici — hors ligne, ou le site est bloqué.\n" +
    "Les films et les fichiers musicaux passent toujours ; les chansons YouTube reviennent dès qu'il se charge.");
  await p.close();
});

test('a song the site cannot play here is not shown playing, and its start that never moved is marked as the site\'s', async () => {
  const p = await stageWithoutTheSite('en');
  const row = () => p.page.textContent('#timeLine');
  assert.equal(await untilPage(p, () => document.getElementById('timeLine').textContent.startsWith('⚠')), true);
  assert.equal(await row(), "⚠ Not playing here — the site's player did not load");
  assert.equal(await p.page.evaluate(() => document.getElementById('progressFill').style.width), '0%');
  // The frame's 8 s report of a player that never moved goes on marked; one that moved as it was.
  await p.clearSent();
  await p.page.evaluate(() => {
    window.broxFromPlayer({ m: 'songStart', st: 0, seq: 1 });
    window.broxFromPlayer({ m: 'songStart', st: 1, seq: 1 });
  });
  assert.deepEqual(await p.sentNamed('songStart'), [{ m: 'songStart', st: 0, seq: 1, noSite: true },
    { m: 'songStart', st: 1, seq: 1 }]);
  // Paused, nothing is wanted of the site: the row shows the song's time again.
  await p.rx({ m: 'state', state: { source: 'yt', videoId: 'dQw4w9WgXcQ', title: 'Song', playing: false, posMs: 0, anchorMs: 0, seq: 2 } });
  assert.match(await row(), /^0:00 \//);
  await p.close();
});

test('a member\'s party card reads "Hosted by" and the host\'s name', async () => {
  const p = await pages.inParty({ role: 2, hostName: 'Hana', partyName: 'Fun', connected: true });
  assert.equal(await p.text('#partyTitle'), 'Fun');
  assert.equal(await p.text('#partyHost'), 'Hosted by Hana · 192.168.1.20:42901');
  await p.close();
});

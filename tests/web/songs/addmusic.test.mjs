// The add-music sheet and the transport row's switches on the real main page, with the native
// side's answers given by hand: what the page sends for a link, words, a retry, a recent song and
// a film; that only the newest search is shown; the keys that open and close the sheet; the
// reaction taps, the auto-DJ and listen switches; and the pair's reactions to the light and to
// who comes and goes. The same sheet against a real application is the e2e suite's AddMusicOnPage.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { FIXTURES, INIT, SONG, pageSuite, party, untilPage } from '../harness.mjs';

const sheetOpen = (p) => p.page.evaluate(() => !!document.querySelector('.sheet .add-field') &&
  !document.querySelector('.sheet-back.closing'));
const status = (p) => p.text('.add-status');
const rows = (p, cls) => p.page.$$eval('.' + cls + ' .add-title', (els) => els.map((e) => e.textContent));

async function openSheet(p) {
  await p.page.click('#btnAdd');
  await p.page.waitForSelector('.sheet .add-field');
  // The sheet gives its field the focus shortly after it opens.
  await p.page.clock.runFor(100);
}

async function typeAndGo(p, text) {
  await p.page.fill('.add-field', text);
  await p.page.press('.add-field', 'Enter');
}

const hit = (videoId, title, durationSec, channel) => ({ videoId, title, durationSec, channel });
const item = (qid, videoId, title) => ({ qid, videoId, title, addedBy: 'DJ Comet', byId: 'pc-00112233aabbccdd', at: 1 });
// A queue of the party's whole room, none of it the song about to be added.
const fullQueue = () => Array.from({ length: 80 }, (_, i) => item('full' + i, 'full' + String(i).padStart(7, '0'), 'Waiting ' + i));

describe('the add-music sheet', () => {
  const pages = pageSuite();

  test('Ctrl+L opens it in a party with the focus in its field and asks for the recents; Escape closes it', async () => {
    const p = await pages.open({ clock: true });
    await p.rx(INIT);
    assert.equal(await p.page.isDisabled('#btnAdd'), false, 'a section registered for the button');
    await p.page.keyboard.press('Control+l');
    assert.equal(await sheetOpen(p), false, 'outside a party there is nothing to add to');
    await p.rx(party({ role: 2, connected: true }));
    await p.clearSent();
    await p.page.keyboard.press('Control+l');
    await p.page.clock.runFor(100);
    assert.equal(await sheetOpen(p), true);
    assert.equal(await p.page.evaluate(() => document.activeElement.classList.contains('add-field')), true);
    assert.deepEqual(await p.sentNamed('recents'), [{ m: 'recents' }]);
    await p.page.keyboard.press('Escape');
    assert.equal(await sheetOpen(p), false);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a link is resolved and queued with its title; words are searched; the newest search alone is shown', async () => {
    const p = await pages.inParty();
    await openSheet(p);
    await typeAndGo(p, 'https://youtu.be/dQw4w9WgXcQ');
    assert.deepEqual(await p.sentNamed('resolve'), [{ m: 'resolve', text: 'https://youtu.be/dQw4w9WgXcQ', for: 'add' }]);
    assert.equal(await status(p), 'Looking at the link…');
    // Another feature's answer is not the sheet's.
    await p.rx({ m: 'resolved', for: 'play', kind: 'yt', videoId: 'zzzzzzzzzzz', title: 'Not mine' });
    await p.rx({ m: 'resolved', for: 'add', kind: 'yt', videoId: 'dQw4w9WgXcQ', title: 'Never Gonna' });
    assert.deepEqual(await p.sentNamed('queueAdd'), [{ m: 'queueAdd', videoId: 'dQw4w9WgXcQ', title: 'Never Gonna' }]);
    assert.deepEqual(await p.toasts(), [], 'not queued before the party shows it');
    await p.rx(party({ queue: [item('q1', 'dQw4w9WgXcQ', 'Never Gonna')] }));
    assert.deepEqual(await p.toasts(), ['➕ Queued: Never Gonna']);
    assert.equal(await sheetOpen(p), true, 'the sheet stays open for the next song');
    assert.equal(await p.page.inputValue('.add-field'), '');

    // Two searches in quick succession: the first's late answer is not shown.
    await typeAndGo(p, 'first words');
    await typeAndGo(p, 'second words');
    assert.deepEqual((await p.sentNamed('search')).map((m) => [m.q, m.for, m.long]),
      [['first words', 'add', false], ['second words', 'add', false]]);
    assert.equal(await status(p), 'Searching for “second words”…');
    await p.rx({ m: 'searchResults', for: 'add', q: 'second words', hits: [hit('bbbbbbbbbbb', 'Second', 225, 'Chan')] });
    await p.rx({ m: 'searchResults', for: 'add', q: 'first words', hits: [hit('aaaaaaaaaaa', 'First', 61)] });
    assert.deepEqual(await rows(p, 'add-hit'), ['Second']);
    assert.equal(await p.text('.add-hit .add-sub'), 'Chan · 3:45');
    await p.page.click('.add-hit .add-queue');
    assert.deepEqual((await p.sentNamed('queueAdd')).at(-1), { m: 'queueAdd', videoId: 'bbbbbbbbbbb', title: 'Second' });

    // A link that turns out to be words is searched with the text the native side gave.
    await typeAndGo(p, 'https://open.spotify.com/track/abc');
    await p.rx({ m: 'resolved', for: 'add', kind: 'spotify', query: 'Song Artist' });
    assert.equal((await p.sentNamed('search')).at(-1).q, 'Song Artist');
    await typeAndGo(p, 'https://example.com/nothing');
    await p.rx({ m: 'resolved', for: 'add', kind: 'none', query: 'https://example.com/nothing' });
    assert.equal(await status(p), 'That link names no song the party can play.');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a search that could not be made offers a retry; an empty answer says nothing was found', async () => {
    const p = await pages.inParty();
    await openSheet(p);
    await typeAndGo(p, 'lost song');
    await p.rx({ m: 'searchResults', for: 'add', q: 'lost song', hits: [], error: 'no network' });
    assert.equal(await status(p), 'Could not search — is this PC online? Try again');
    await p.clearSent();
    await p.page.click('.add-retry');
    assert.deepEqual(await p.sentNamed('search'), [{ m: 'search', q: 'lost song', long: false, for: 'add' }]);
    await p.rx({ m: 'searchResults', for: 'add', q: 'lost song', hits: null });
    assert.equal(await status(p), 'Nothing found for “lost song”.');
    assert.deepEqual(await rows(p, 'add-hit'), []);
    await p.close();
  });

  test('links pasted 50 ms apart are both queued, in paste order, as the stage and the queue show them', async () => {
    const p = await pages.inParty();
    await openSheet(p);
    await typeAndGo(p, 'https://youtu.be/aaaaaaaaaa1');
    await p.page.clock.runFor(50);
    await typeAndGo(p, 'https://youtu.be/bbbbbbbbbb2');
    // Every answer of the sheet carries its one tag, so the second link waits for the first's.
    await p.rx({ m: 'resolved', for: 'add', kind: 'yt', videoId: 'aaaaaaaaaa1', title: 'First' });
    await p.rx({ m: 'resolved', for: 'add', kind: 'yt', videoId: 'bbbbbbbbbb2', title: 'Second' });
    assert.deepEqual((await p.sentNamed('resolve')).map((m) => [m.text, m.for]),
      [['https://youtu.be/aaaaaaaaaa1', 'add'], ['https://youtu.be/bbbbbbbbbb2', 'add']]);
    assert.deepEqual((await p.sentNamed('queueAdd')).map((m) => [m.videoId, m.title]),
      [['aaaaaaaaaa1', 'First'], ['bbbbbbbbbb2', 'Second']]);
    assert.deepEqual(await p.toasts(), []);
    // The party was idle: the first plays at once, leaving the queue as it was; the second waits.
    await p.rx({ m: 'state', state: { ...SONG, videoId: 'aaaaaaaaaa1', title: 'First', seq: 4 } });
    await p.rx(party({ queue: [item('q2', 'bbbbbbbbbb2', 'Second')] }));
    assert.deepEqual(await p.toasts(), ['➕ Queued: First', '➕ Queued: Second']);
    assert.equal(await status(p), '');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a link that needs a choice or names no song, pasted before another, is said as not added; the other is queued', async () => {
    const answers = [
      ['https://open.spotify.com/track/4uLU6hMCjMI75M1A2tKUQC', { kind: 'spotify', query: 'Artist Song' }],
      ['https://example.com/no-song-here', { kind: 'none' }],
    ];
    for (const [link, answer] of answers) {
      const p = await pages.inParty();
      await openSheet(p);
      await typeAndGo(p, link);
      await p.page.clock.runFor(50);
      await typeAndGo(p, 'https://youtu.be/bbbbbbbbbb2');
      await p.rx({ m: 'resolved', for: 'add', ...answer });
      await p.rx({ m: 'resolved', for: 'add', kind: 'yt', videoId: 'bbbbbbbbbb2', title: 'Second' });
      assert.deepEqual(await p.toasts(), [`Not added: ${link}. Paste it again on its own.`], link);
      assert.deepEqual((await p.sentNamed('queueAdd')).map((m) => m.videoId), ['bbbbbbbbbb2'], link);
      assert.deepEqual(await p.sentNamed('search'), [], 'a search the sheet cannot show is not asked');
      assert.deepEqual(p.errors, []);
      await p.close();
    }
  });

  test('words holding a tab or a control character find their results', async () => {
    const p = await pages.inParty();
    await openSheet(p);
    // What the person types, and the words the native side searches and names in its answer.
    const cases = [
      ['two\twords', 'two words'],
      ['bell\u0007 song', 'bell song'],
      ['\u0001 edges \u001f', 'edges'],
    ];
    for (const [typed, searched] of cases) {
      await typeAndGo(p, typed);
      await p.rx({ m: 'searchResults', for: 'add', q: searched, hits: [hit('ccccccccccc', 'Found ' + searched)] });
      assert.deepEqual(await rows(p, 'add-hit'), ['Found ' + searched], JSON.stringify(typed));
    }
    assert.deepEqual((await p.sentNamed('search')).map((m) => m.q), cases.map(([, searched]) => searched));
    await p.close();
  });

  for (const [who, over] of [['a member', { role: 2 }], ['the host', { role: 1 }]]) {
    test('with 80 songs waiting, ' + who + ' is told the queue is full in the page\'s words, and nothing is queued', async () => {
      const p = await pages.inParty({ ...over, queue: fullQueue() });
      await openSheet(p);
      await typeAndGo(p, 'https://youtu.be/ddddddddddd');
      await p.rx({ m: 'resolved', for: 'add', kind: 'yt', videoId: 'ddddddddddd', title: 'No Room' });
      assert.deepEqual((await p.sentNamed('queueAdd')).map((m) => m.videoId), ['ddddddddddd']);
      // A member's PC hears the host's refusal, a host its own queue's: the page is told alike.
      await p.rx({ m: 'toastKey', key: 'QUEUE_FULL', n: 80 });
      assert.deepEqual(await p.toasts(), ['🎵 The queue is full (80 songs) — add more once some have played']);
      // Room later, and someone else adds the same song: that is not this refused add.
      const later = fullQueue().slice(1).concat([item('other', 'ddddddddddd', 'No Room')]);
      await p.rx(party({ ...over, queue: later }));
      assert.equal((await p.toasts()).some((t) => t.startsWith('➕ Queued')), false);

      await p.rx({ m: 'init', ...INIT, lang: 'fr' });
      await p.rx({ m: 'toastKey', key: 'QUEUE_FULL', n: 80 });
      assert.equal((await p.toasts()).at(-1), '🎵 La file est pleine (80 chansons) — ajoutez-en d\'autres quand certaines auront joué');
      assert.deepEqual(p.errors, []);
      await p.close();
    });
  }

  test('recent songs and films are one click from the queue', async () => {
    const p = await pages.inParty({}, { m: 'films', list: [
      { id: 'u:https%3A%2F%2Fexample.org%2Fa.mp4', title: 'Old Film', year: 1940, since: 66100 },
      { id: 'u:https%3A%2F%2Fexample.org%2Fb.mp4', title: 'Cartoon', year: 2010, since: 66100, anim: true },
    ] });
    await openSheet(p);
    const list = Array.from({ length: 7 }, (_, i) => ({ videoId: 'recent00000' + i, title: i === 1 ? '' : 'Recent ' + i }));
    await p.rx({ m: 'recents', list, shown: 5 });
    assert.deepEqual(await rows(p, 'add-recent'), ['Recent 0', 'A song without a title', 'Recent 2', 'Recent 3', 'Recent 4']);
    await p.page.click('.add-more');
    assert.equal((await rows(p, 'add-recent')).length, 7);
    await p.page.click('.add-recent:nth-child(3) .add-queue');
    assert.deepEqual(await p.sentNamed('queueAdd'), [{ m: 'queueAdd', videoId: 'recent000002', title: 'Recent 2' }]);

    await p.page.click('.add-films summary');
    assert.deepEqual(await rows(p, 'add-film'), ['Old Film', 'Cartoon']);
    assert.equal(await p.text('.add-film:nth-child(2) .add-sub'), '2010 · animation');
    await p.page.click('.add-film:nth-child(2) .add-queue');
    assert.deepEqual((await p.sentNamed('queueAdd')).at(-1),
      { m: 'queueAdd', videoId: 'u:https%3A%2F%2Fexample.org%2Fb.mp4', title: 'Cartoon' });
    await p.close();
  });
  test('the sheet never shows the word "null", whether the recent songs fit or a "more" button is due', async () => {
    const p = await pages.inParty();
    await openSheet(p);
    const recents = (n) => Array.from({ length: n }, (_, i) => ({ videoId: 'recent00000' + i, title: 'Recent ' + i }));
    const words = () => p.page.$eval('.sheet', (e) => e.innerText);
    for (const [n, more] of [[3, false], [5, false], [7, true]]) {
      await p.rx({ m: 'recents', list: recents(n), shown: 5 });
      assert.equal((await rows(p, 'add-recent')).length, Math.min(n, 5), n + ' recent songs');
      assert.equal(await p.page.isVisible('.add-more'), more, n + ' recent songs');
      assert.doesNotMatch(await words(), /null/, n + ' recent songs');
    }
    await p.page.click('.add-more');
    assert.equal((await rows(p, 'add-recent')).length, 7);
    assert.doesNotMatch(await words(), /null/, 'all seven shown');
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

describe('the transport row and the pair', () => {
  const pages = pageSuite({ '/visuals/mascots3d-worker.js': join(FIXTURES, 'mascots3d-ready.js') });

  test('reaction taps, the auto-DJ switch and the listen switch send and follow the native side', async () => {
    const p = await pages.inParty();
    for (const e of [0, 3, 4]) await p.page.click('.react-tap[data-e="' + e + '"]');
    assert.deepEqual(await p.sentNamed('react'), [0, 3, 4].map((e) => ({ m: 'react', e })));

    assert.equal(await p.page.getAttribute('.radio-switch', 'aria-pressed'), 'true');
    await p.page.click('.radio-switch');
    assert.deepEqual(await p.sentNamed('setRadio'), [{ m: 'setRadio', on: false }]);
    assert.equal(await p.page.getAttribute('.radio-switch', 'aria-pressed'), 'true', 'only the answer moves it');
    await p.rx({ m: 'radio', on: false });
    assert.equal(await p.page.getAttribute('.radio-switch', 'aria-pressed'), 'false');
    assert.match(await p.page.getAttribute('.radio-switch', 'title'), /Auto-DJ off/);
    await p.rx(party({ role: 2 }));
    assert.equal(await p.page.isHidden('.radio-switch'), true, 'the auto-DJ serves only a hosting PC');

    assert.equal(await p.page.getAttribute('.listen-switch', 'aria-pressed'), 'false');
    await p.page.click('.listen-switch');
    assert.deepEqual(await p.sentNamed('beatListen'), [{ m: 'beatListen', on: true }]);
    await p.rx({ m: 'beatListen', on: true });
    assert.equal(await p.page.getAttribute('.listen-switch', 'aria-pressed'), 'true');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('the light turning green makes the pair react together once; a newcomer is greeted, a leaver waved off', async () => {
    const record = () => {
      window.__posts = [];
      const post = Worker.prototype.postMessage;
      Worker.prototype.postMessage = function (m, transfer) {
        window.__posts.push(m && m.t === 'init' ? { t: 'init' } : m);
        return post.call(this, m, transfer);
      };
    };
    const p = await pages.open({ before: record });
    await p.rx(INIT);
    await p.rx(party());
    assert.equal(await untilPage(p, () => window.__broxMascots.mode() === '3d'), true);
    const posts = (t) => p.page.evaluate((t) => window.__posts.filter((m) => m.t === t), t);
    await p.rx({ m: 'sync', s: 2, span: 12 });
    await p.rx({ m: 'sync', s: 2, span: 10 });
    const acts = await posts('act');
    assert.deepEqual(acts.map((m) => [m.kind, m.who]), [['tada', 2]]);
    assert.equal(await p.text('#noteLine'), '✅ In step!');

    const three = party().members.concat([{ id: 'phone-9', name: 'Ana', isHost: false, isDj: false, dev: 'Phone' }]);
    await p.rx(party({ members: three }));
    assert.deepEqual((await posts('hello')).length, 1);
    await p.rx(party());
    assert.equal(await untilPage(p, async () => window.__posts.filter((m) => m.t === 'act' && m.kind === 'wave').length === 2), true);
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

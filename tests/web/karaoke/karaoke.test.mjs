// The page's karaoke: the karaoke record as the native side's messages leave it, the dock's
// buttons and what they send, the floating microphone (its caption, its gestures and where it
// rests), the device hold, leaving the party, and the countdown bands over the stage.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { INIT, SONG, outputDir, pageSuite, party } from '../harness.mjs';

const pages = pageSuite();
const ME = INIT.myId;
const ECHO = 'a1b2c3';
const kar = (state, me) => ({ m: 'karaoke', state: { on: true, ...state }, me: me || {} });
const MEMBER = { role: 2, djId: ECHO, members: party().members.map((m) => ({ ...m, isHost: m.id === ECHO, isDj: m.id === ECHO })) };

// A player in the stage frame that keeps what the main page hands it.
async function framePlayer(p) {
  await p.page.evaluate(() => {
    window.__frame = [];
    document.getElementById('stage').contentWindow.broxPlayer = { handle: (m) => window.__frame.push(m) };
  });
  return async () => p.page.evaluate(() => window.__frame.filter((m) => m.m === 'duck' || m.m === 'voiceLead'));
}

// A page in a party whose floating mic already gave its hint; docked opens the dock too.
async function hinted(over = {}, ...more) {
  const p = await pages.open({ clock: true, before: () => localStorage.setItem('brox.fmicHint', '1') });
  for (const msg of [INIT, party(over), ...more]) await p.rx(msg);
  await p.clearSent();
  return p;
}
async function docked(over = {}, ...more) {
  const p = await hinted(over, ...more);
  await p.page.click('#micFab');
  return p;
}
const dockText = (p) => p.page.innerText('#karaokeDock');
const press = (p, key) => p.page.click('#karaokeDock [data-k="' + key + '"]');

describe('the karaoke record', () => {
  test('a state of 40 asks keeps the first 32 with ids; a "me" without "master" follows the deck', async () => {
    const requests = Array.from({ length: 40 }, (_, i) => (i === 3 ? { name: 'No id' } : { id: 'p' + i, name: 'Phone ' + i }));
    const cases = [
      { over: {}, master: true, why: 'the host' },
      { over: MEMBER, master: false, why: 'a member without the deck' },
      { over: { ...MEMBER, djId: ME }, master: true, why: 'a member holding the deck' },
    ];
    for (const c of cases) {
      const p = await docked(c.over, kar({ requests }));
      const names = await p.page.$$eval('#karaokeDock .kar-req-name', (els) => els.map((e) => e.textContent));
      assert.equal(names.length, 32, c.why);
      assert.equal(names[3], '✋ Phone 4', 'the ask without an id is skipped');
      assert.equal(names[31], '✋ Phone 32');
      assert.equal(await p.page.$$eval('#karaokeDock .kar-master', (els) => els.length) === 1, c.master, c.why);
      assert.equal((await dockText(p)).includes('Only the party master controls karaoke'), !c.master, c.why);
      await p.close();
    }
  });

  test('the duck and the lead reach the frame only as numbers in their bounds; a toast key unknown is logged', async () => {
    const p = await pages.inParty();
    const frame = await framePlayer(p);
    for (const msg of [{ m: 'duck' }, { m: 'duck', pct: 'low' }, { m: 'duck', pct: 40.4 }, { m: 'duck', pct: 140, now: true },
      { m: 'voiceLead', ms: 2000 }, { m: 'voiceLead', ms: -5 }]) await p.rx(msg);
    assert.deepEqual(await frame(), [
      { m: 'duck', pct: 40, now: false }, { m: 'duck', pct: 100, now: true },
      { m: 'voiceLead', ms: 800 }, { m: 'voiceLead', ms: 0 },
    ]);

    await p.rx({ m: 'karToast', key: 'KAR_NO_SUCH' });
    await p.rx({ m: 'karToast', key: 'NET_REST' });
    assert.deepEqual(await p.toasts(), []);
    assert.deepEqual((await p.sentNamed('log')).map((l) => l.line), [
      '⚠ a karaoke toast key the page does not show: KAR_NO_SUCH',
      '⚠ a karaoke toast key the page does not show: NET_REST',
    ]);
    await p.rx({ m: 'karToast', key: 'KAR_HAS_MIC', name: 'Lady Echo with a very long name indeed' });
    await p.rx({ m: 'karToast', key: 'KAR_SPEECH_AWAY' });
    assert.deepEqual(await p.toasts(), ['🎤 Lady Echo with a very lo has the mic',
      "🎙 ? has stepped out — their speech can begin when they're back"]);
    await p.close();
  });
});

describe('the dock', () => {
  test('each button sends its command', async () => {
    const members = [...party().members, { id: 'c3', name: 'Cleo', dev: 'Phone' }];
    const requests = [{ id: ECHO, name: 'Lady Echo' }, { id: 'c3', name: 'Cleo', sp: 1 }];
    const p = await docked({ members }, kar({ requests, spr: 1 }, { speechOk: true }));
    // Each click disables its button until the next state redraws the dock.
    const again = () => p.rx(kar({ requests, spr: 1 }, { speechOk: true }));
    for (const key of ['yes:' + ECHO, 'no:' + ECHO, 'yes:c3', 'allow:' + ECHO, 'ask', 'askSp', 'all']) {
      await press(p, key);
      await again();
    }
    await p.rx(kar({ singer: ECHO, singerName: 'Lady Echo' }, { nativeOut: true, listening: true }));
    for (const key of ['vl1', 'voN']) await press(p, key);
    assert.match(await dockText(p), /The direct output didn't start on this PC/, 'a listener without native plays through the player');
    await p.rx({ m: 'voiceParts', delay: 142.4, party: 160 });
    await p.rx({ m: 'vlev', v: 0.6 });
    await p.rx(kar({ singer: ECHO, singerName: 'Lady Echo' }, { nativeOut: true, listening: true }));
    assert.match(await dockText(p), /⏱ 142 ms · 🎉 160 ms/);
    await p.page.screenshot({ path: join(outputDir(), 'karaoke-dock.png') });
    await p.rx(kar({ singer: ME, singerName: 'DJ Comet' }));
    await press(p, 'done');
    const OURS = ['karaokeCmd', 'singRequest', 'singDone', 'voiceLevel', 'voiceOut'];
    assert.deepEqual((await p.sent()).filter((m) => OURS.includes(m.m)), [
      { m: 'karaokeCmd', cmd: { approve: ECHO } },
      { m: 'karaokeCmd', cmd: { deny: ECHO } },
      { m: 'karaokeCmd', cmd: { speech: true, spk: 'c3' } },
      { m: 'karaokeCmd', cmd: { allow: { [ECHO]: false } } },
      { m: 'singRequest' },
      { m: 'singRequest', sp: 1 },
      { m: 'karaokeCmd', cmd: { on: false } },
      { m: 'voiceLevel', v: 1 },
      { m: 'voiceOut', page: false },
      { m: 'singDone' },
    ]);
    await p.close();
  });

  test('the karaoke version is looked for only when a video-site song plays', async () => {
    const cases = [
      { song: SONG, says: '🔎 Looking for a karaoke version…' },
      { song: { ...SONG, videoId: 'u:open-film/film.mp4' }, says: null, why: 'an open film' },
      { song: { ...SONG, videoId: 'sc:aHR0cHM6Ly9zb3VuZGNsb3VkLmNvbS9hL2I' }, says: null, why: 'an audio-site song' },
      { song: { ...SONG, videoId: 'f:1a2b', fileId: '1a2b', source: 'file' }, says: null, why: 'a music file' },
    ];
    for (const c of cases) {
      const p = await docked({}, kar({}));
      await p.rx({ m: 'state', state: c.song });
      const said = await p.page.$$eval('#karaokeDock .kar-ver', (els) => els.map((e) => e.textContent));
      assert.deepEqual(said, c.says ? [c.says] : [], c.why);
      await p.close();
    }
  });

  test('the singer sees why the microphone failed; a peer\'s name stays text', async () => {
    const p = await pages.open({ clock: true, before: () => {
      localStorage.setItem('brox.fmicHint', '1');
      navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('Could not start audio source', 'NotReadableError'));
    } });
    for (const msg of [INIT, party()]) await p.rx(msg);
    await p.page.click('#micFab');
    const evil = '<img src=x onerror=alert(1)>';
    const cut = '<img src=x onerror=alert'; // names are cut to 24 characters
    await p.rx(kar({ singer: ME, singerName: 'DJ Comet' }));
    await p.rx({ m: 'voiceMic', on: true });
    await p.page.clock.runFor(50);
    assert.match(await dockText(p), /🎤 The microphone could not start — Another app is using this PC's microphone\./);
    await p.rx(kar({ singer: ECHO, singerName: evil, requests: [{ id: 'c3', name: evil }] }));
    assert.doesNotMatch(await dockText(p), /could not start/, 'the failure was this turn\'s');
    assert.ok((await dockText(p)).includes('🎤 ' + cut + ' has the mic'));
    assert.ok((await dockText(p)).includes('✋ ' + cut + '\n'));
    await p.rx({ m: 'kstage', k: 'in', sq: 2, id: ECHO, name: evil, me: false, sw: false, ms: 4000 });
    assert.equal(await p.text('.kar-band-who'), 'Next up: ' + evil);
    await p.rx({ m: 'lyrics', k: 'y:' + SONG.videoId, lines: [{ t: 0, x: evil }], shownDefault: true });
    await p.rx({ m: 'clock', g: 5000, off: 0 });
    await p.rx({ m: 'state', state: SONG });
    assert.equal(await p.text('#lyricsBox .lyrics-now'), evil);
    assert.equal(await p.page.$$eval('img', (els) => els.length), 0, 'no element is made of a peer\'s text');
    await p.close();
  });
  test('the singer is told that giving the mic back with nobody waiting ends karaoke, and every page says why it went off', async () => {
    const ENDS = 'Nobody has asked to sing next: giving the mic back ends karaoke for everyone';
    const OFF = "🎤 DJ Comet's turn is over and nobody had asked to sing next, so karaoke is off. To sing next, the master switches it on again.";
    const members = [...party().members, { id: 'c3', name: 'Cleo', dev: 'Phone' }, { id: 'd4', name: 'Dora', dev: 'Phone', out: 1 }];
    const cases = [
      { requests: [], ends: true, why: 'nobody asked' },
      { requests: [{ id: 'c3', name: 'Cleo', sp: 1 }], ends: true, why: 'only an ask to speak waits' },
      { requests: [{ id: 'd4', name: 'Dora' }], ends: true, why: 'the one who asked stepped out' },
      { requests: [{ id: 'c3', name: 'Cleo' }], ends: false, why: 'Cleo waits to sing' },
    ];
    for (const c of cases) {
      const p = await docked({ members }, kar({ singer: ME, singerName: 'DJ Comet', requests: c.requests }));
      assert.equal((await dockText(p)).includes(ENDS), c.ends, c.why);
      const tip = await p.page.$eval('[data-k="big-done"]', (el) => el.title);
      assert.equal(tip.startsWith(ENDS), c.ends, c.why);
      await p.rx(c.ends ? kar({ on: false, requests: c.requests.filter((r) => r.sp) }) : kar({ requests: c.requests }));
      assert.deepEqual(await p.toasts(), c.ends ? [OFF] : [], c.why);
      await p.close();
    }
  });
});

describe('the floating microphone', () => {
  const SINGER = { singer: ME, singerName: 'DJ Comet' };
  const CAPTIONS = [
    { state: SINGER, me: { hostOutdated: true, looking: true, closer: true }, text: "🎤 The host's phone needs the Palimbrosa update before anyone can sing" },
    { state: SINGER, me: { looking: true, closer: true }, text: '⏳ Loading the karaoke version…' },
    { state: SINGER, me: { closer: true, lead: 120, route: 1 }, text: '🎤 Closer to your mouth — the room would whistle if the voice went louder' },
    { state: SINGER, me: { lead: 120, route: 1 }, text: '🎧 The song plays 120 ms early in your headphones — your voice lands on the beat.' },
    { state: SINGER, me: { lead: 90, route: 0 }, text: "🔈 The song plays 90 ms early on this PC's speakers — your voice lands on the beat." },
    { state: SINGER, me: { route: 4, ears: -1, delay: 80 }, text: /^🎧 Where does this PC's sound go\?/ },
    { state: SINGER, me: { route: 0, delay: 80 }, text: /^🎧 Plug headphones into this PC/ },
    { state: SINGER, me: {}, text: "🎤 You have the mic — click when you're done" },
    { state: { singer: ECHO, singerName: 'Lady Echo', requests: [{ id: ME, name: 'DJ Comet' }] }, me: {}, text: '🎤 Lady Echo has the mic' },
    { state: { requests: [{ id: ME, name: 'DJ Comet' }] }, me: {}, text: '✋ You asked to sing — waiting for the master' },
    { state: {}, me: {}, text: '🎤 Karaoke is on — ask to sing' },
  ];

  test('it breathes while karaoke is on and rests while the page is out of sight', async () => {
    const p = await hinted({}, kar({}));
    const moves = async (hidden) => p.page.evaluate(async (y) => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (y ? 'hidden' : 'visible') });
      document.dispatchEvent(new Event('visibilitychange'));
      let n = 0;
      const o = new MutationObserver((list) => { n += list.length; });
      o.observe(document.querySelector('#micFab .mic-fab-disc'), { attributes: true });
      await new Promise((ok) => setTimeout(ok, 1000));
      o.disconnect();
      return n;
    }, hidden);
    const seen = moves(false);
    await p.page.clock.runFor(1000);
    assert.ok((await seen) >= 5);
    const out = moves(true);
    await p.page.clock.runFor(1000);
    assert.ok((await out) <= 1, 'at most the one that puts it back at rest');
    const back = moves(false);
    await p.page.clock.runFor(1000);
    assert.ok((await back) >= 5);
    await p.close();
  });

  test('its caption follows the order of precedence, and a passing one goes after 4.5 s', async () => {
    const p = await pages.open({ clock: true, before: () => localStorage.setItem('brox.fmicHint', '1') });
    for (const msg of [INIT, party(), { m: 'state', state: SONG }]) await p.rx(msg);
    for (const c of CAPTIONS) {
      await p.rx(kar(c.state, c.me));
      const text = await p.text('#micCap');
      if (c.text instanceof RegExp) assert.match(text, c.text);
      else assert.equal(text, c.text);
    }
    await p.page.clock.runFor(4400);
    assert.equal(await p.visible('#micCap'), true);
    await p.page.clock.runFor(200);
    assert.equal(await p.visible('#micCap'), false);
    await p.rx({ m: 'karaoke', state: { on: false }, me: {} });
    assert.equal(await p.page.getAttribute('#micFab', 'data-mode'), 'idle');
    await p.close();
  });

  test('the hint comes once ever, before the first caption that does not stay', async () => {
    const p = await pages.inParty();
    await p.rx(kar({}));
    assert.equal(await p.text('#micCap'), '🎤 Click for karaoke · right-click or hold to test the mic · drag to move me');
    await p.page.clock.runFor(6600);
    assert.equal(await p.text('#micCap'), '🎤 Karaoke is on — ask to sing');
    assert.equal(await p.page.evaluate(() => localStorage.getItem('brox.fmicHint')), '1');
    await p.close();
  });

  test('a press held 500 ms, or a right-click, opens the dock and one mic check', async () => {
    const p = await pages.inParty({}, kar({}));
    const box = await p.page.locator('#micFab').boundingBox();
    await p.page.mouse.move(box.x + 48, box.y + 48);
    await p.page.mouse.down();
    await p.page.clock.runFor(480);
    assert.equal(await p.visible('#karaokeDock'), false, 'not before 500 ms');
    await p.page.clock.runFor(40);
    await p.page.mouse.up();
    assert.equal(await p.visible('#karaokeDock .kar-check.open'), true);
    assert.deepEqual(await p.sentNamed('micTest'), [{ m: 'micTest', op: 'start' }]);
    await p.page.click('#karaokeDock [data-k="checkX"]');
    await p.page.click('#micFab', { button: 'right' });
    assert.deepEqual(await p.sentNamed('micTest'), [{ m: 'micTest', op: 'start' }, { m: 'micTest', op: 'stop' },
      { m: 'micTest', op: 'start' }]);
    await p.close();
  });

  test('in a window too narrow for the side column a click brings the dock it opens into view', async () => {
    const p = await pages.inParty({}, kar({}));
    await p.page.setViewportSize({ width: 800, height: 600 });
    await p.page.click('#micFab');
    const seen = await p.page.evaluate(() => {
      const r = document.getElementById('karaokeDock').getBoundingClientRect();
      return { hidden: document.getElementById('karaokeDock').hidden, inView: r.top < innerHeight && r.bottom > 0 };
    });
    assert.deepEqual(seen, { hidden: false, inView: true });
    await p.close();
  });

  test('dropped over the stage it rests just below or above it, is remembered, and hides in full screen', async () => {
    const p = await pages.inParty({}, kar({}));
    const stage = await p.page.locator('#stageWrap').boundingBox();
    const fab = await p.page.locator('#micFab').boundingBox();
    for (const y of [stage.y + stage.height * 0.7, stage.y + stage.height * 0.2]) {
      const from = await p.page.locator('#micFab').boundingBox();
      await p.page.mouse.move(from.x + 48, from.y + 48);
      await p.page.mouse.down();
      await p.page.mouse.move(stage.x + 60, y, { steps: 4 });
      await p.page.mouse.up();
      const top = await p.page.$eval('#micFab', (el) => parseFloat(el.style.top));
      const left = await p.page.$eval('#micFab', (el) => parseFloat(el.style.left));
      assert.equal(left, -6, 'on the left edge, 6 px past it');
      // Just below the stage comes the big step, which it keeps off too.
      const big = await p.page.locator('#karBig').boundingBox();
      const below = Math.abs(top - (big.y + big.height + 4)) < 1;
      const above = Math.abs(top + 96 + 4 - stage.y) < 1;
      assert.ok(below || above, 'rests off the stage and the big step, at ' + top);
    }
    const kept = JSON.parse(await p.page.evaluate(() => localStorage.getItem('brox.fmic')));
    assert.equal(kept.side, 'left');
    assert.ok(fab.x > stage.x + stage.width, 'it started on the right');
    await p.page.keyboard.press('f');
    assert.equal(await p.visible('#micFab'), false);
    await p.page.keyboard.press('f');
    assert.equal(await p.visible('#micFab'), true);
    await p.close();
  });
});

describe('the singer beside the video and in the member lists', () => {
  test('both member lists mark the one with the mic: 🎤, 🎙 for a speech, nothing with karaoke off', async () => {
    const p = await hinted();
    const marks = () => p.page.evaluate(() => ({
      list: [...document.querySelectorAll('#memberList .member-name')].map((e) => e.textContent),
      strip: [...document.querySelectorAll('#membersStrip .member-chip')].map((e) => e.textContent),
    }));
    const cases = [
      [kar({ singer: ECHO, singerName: 'Lady Echo' }), ['DJ Comet 🏠 🎛', 'Lady Echo 🎤'], ['DJ Comet 👑', 'Lady Echo 🎤']],
      [kar({ singer: ME, singerName: 'DJ Comet', sp: 1 }), ['DJ Comet 🏠 🎛 🎙', 'Lady Echo'], ['DJ Comet 👑 🎙', 'Lady Echo']],
      [{ m: 'karaoke', state: { on: false, singer: ECHO }, me: {} }, ['DJ Comet 🏠 🎛', 'Lady Echo'], ['DJ Comet 👑', 'Lady Echo']],
    ];
    for (const [msg, list, strip] of cases) {
      await p.rx(msg);
      assert.deepEqual(await marks(), { list, strip }, JSON.stringify(msg.state));
    }
    await p.close();
  });

  test('the bar over the video names the singer and moves with the voice, dock closed; gone in full screen', async () => {
    const p = await hinted({}, kar({ singer: ECHO, singerName: 'Lady Echo' }));
    const bar = () => p.page.evaluate(() => {
      const el = document.getElementById('karVideo');
      if (!el || el.hidden) return null;
      return [el.querySelector('.kar-video-who').textContent, Number(el.querySelector('[role="meter"]').getAttribute('aria-valuenow'))];
    });
    assert.deepEqual(await bar(), ['🎤 Lady Echo has the mic', 0]);
    for (let i = 0; i < 6; i++) {
      await p.rx({ m: 'vlev', v: 0.8 });
      await p.page.clock.runFor(100);
    }
    const [, loud] = await bar();
    assert.ok(loud >= 70 && loud <= 80, 'the voice at 0.8 reads ' + loud);
    await p.page.screenshot({ path: join(outputDir(), 'karaoke-video-bar.png') });
    await p.page.clock.runFor(1500);
    assert.equal((await bar())[1], 0, 'no level for a while: the meter falls to nothing');
    await p.page.keyboard.press('f');
    assert.equal(await bar(), null);
    await p.page.keyboard.press('f');
    await p.rx(kar({}));
    assert.equal(await bar(), null, 'nobody sings');
    await p.close();
  });

  test('the step-out control under the video: out while karaoke is on, back in as long as this PC is out', async () => {
    const p = await hinted({}, kar({}));
    const big = () => p.page.$$eval('#karBig:not([hidden]) button', (els) => els.map((e) => e.dataset.k));
    assert.deepEqual(await big(), ['big-ask', 'big-stepOut']);
    await p.page.click('[data-k="big-stepOut"]');
    await p.rx(party({ stepped: true }));
    assert.deepEqual(await big(), ['big-stepIn'], 'an absent PC asks to sing no more');
    await p.rx({ m: 'karaoke', state: { on: false }, me: {} });
    assert.deepEqual(await big(), ['big-stepIn'], 'the way back stays with karaoke off');
    await p.page.click('[data-k="big-stepIn"]');
    await p.rx(party());
    assert.deepEqual(await big(), []);
    await p.rx(kar({ singer: ME, singerName: 'DJ Comet' }));
    assert.deepEqual(await big(), ['big-done', 'big-trim-', 'big-trim+'], 'the singer would give the mic back');
    assert.deepEqual(await p.sentNamed('stepOut'), [{ m: 'stepOut', on: true }, { m: 'stepOut', on: false }]);
    await p.close();
  });

  test('the trim beside − and + is the saved one from the first turn on, and after leaving the party', async () => {
    const p = await pages.open({ clock: true });
    for (const msg of [{ ...INIT, voiceTrim: -6 }, party(), kar({ singer: ME, singerName: 'DJ Comet' })]) await p.rx(msg);
    const trim = () => p.page.innerText('#karBig .kar-trim-v');
    assert.equal(await trim(), '-6 dB');
    await p.rx({ m: 'voiceTrim', db: -9 });
    assert.equal(await trim(), '-9 dB');
    await p.rx({ m: 'party', role: 0 });
    await p.rx(party());
    await p.rx(kar({ singer: ME, singerName: 'DJ Comet' }));
    assert.equal(await trim(), '-9 dB', 'a new party keeps the trim');
    await p.close();
  });
});

describe('the music around the singer', () => {
  test('a device that comes or goes mutes the music until the next duck or 3 s; leaving the party resets it', async () => {
    const p = await pages.inParty({}, kar({ singer: ME, singerName: 'DJ Comet' }, { lead: 120, route: 1 }));
    const frame = await framePlayer(p);
    await p.rx({ m: 'voiceLead', ms: 120 });
    await p.rx({ m: 'duck', pct: 30, now: true });
    const change = () => p.page.evaluate(() => navigator.mediaDevices.dispatchEvent(new Event('devicechange')));
    await change();
    await change();
    assert.equal((await p.sentNamed('audioDevices')).length, 2);
    assert.deepEqual((await p.sentNamed('log')).filter((l) => l.ch === 'PARTY').map((l) => l.line),
      ['🎧 an audio device came or went while this PC sings: its music muted until the output is read again']);
    await p.page.clock.runFor(2900);
    assert.deepEqual((await frame()).slice(-1), [{ m: 'duck', pct: 0, now: true }]);
    await p.page.clock.runFor(200);
    assert.deepEqual((await frame()).slice(-1), [{ m: 'duck', pct: 30, now: true }], 'after 3 s the duck comes back');
    await change();
    await p.rx({ m: 'duck', pct: 25 });
    assert.deepEqual((await frame()).slice(-2), [{ m: 'duck', pct: 30, now: true }, { m: 'duck', pct: 25, now: false }],
      'the next duck ends the hold');
    assert.equal((await p.sentNamed('log')).filter((l) => l.ch === 'PARTY').length, 2, 'a new hold logs again');

    await p.page.click('#micFab');
    await p.rx(party({ role: 0, members: [] }));
    assert.deepEqual((await frame()).slice(-2), [{ m: 'duck', pct: 100, now: true }, { m: 'voiceLead', ms: 0 }]);
    assert.equal(await p.visible('#karaokeDock'), false);
    assert.equal(await p.visible('#micFab'), false);
    await p.close();
  });
});

describe('the countdown bands', () => {
  const call = (over) => ({ m: 'kstage', k: 'in', sq: 7, id: ECHO, name: 'Lady Echo', me: false, sw: false, ms: 5000, later: false, ...over });
  const band = (p) => p.page.evaluate(() => {
    const el = document.querySelector('.kar-band.stage');
    return el && !el.hidden ? el.querySelector('.kar-band-n').textContent + ' ' + el.querySelector('.kar-band-who').textContent : null;
  });

  test('a call moves only later; at its end it fades and the mic shows 150 ms after', async () => {
    const p = await hinted({}, kar({ singer: ECHO, singerName: 'Lady Echo' }));
    await p.rx(call({ ms: 24500 }));
    assert.equal(await band(p), '24 Next up: Lady Echo');
    await p.rx(call({ ms: 3000 }));
    assert.equal(await band(p), '24 Next up: Lady Echo', 'an earlier end of the same call changes nothing');
    await p.rx(call({ ms: 5000, sq: 8 }));
    assert.equal(await band(p), '5 Next up: Lady Echo', 'another call starts afresh');
    await p.rx(call({ ms: 6000, sq: 8, later: true }));
    await p.page.clock.runFor(6000);
    assert.match(await band(p), /^▶ /);
    await p.page.clock.runFor(140);
    assert.equal(await p.page.$eval('#micFab', (el) => el.classList.contains('beckon')), false);
    await p.page.clock.runFor(20);
    assert.equal(await p.page.$eval('#micFab', (el) => el.classList.contains('beckon')), true);
    assert.equal(await p.text('#micCap'), '🎤 Lady Echo has the mic');
    await p.page.clock.runFor(400);
    assert.equal(await band(p), null, 'faded out in 450 ms');
    await p.page.clock.runFor(8000);
    assert.equal(await p.page.$eval('#micFab', (el) => el.classList.contains('beckon')), false);
    await p.close();
  });

  test('a band counting down writes its words once and its number once a second', async () => {
    const p = await hinted({}, kar({ singer: ECHO, singerName: 'Lady Echo' }));
    await p.rx(call({ ms: 5000 }));
    await p.page.evaluate(() => {
      window.__writes = [];
      new MutationObserver((list) => window.__writes.push(...list.map((r) => r.target.className)))
        .observe(document.querySelector('.kar-band.stage'), { childList: true, characterData: true, subtree: true });
    });
    await p.page.clock.runFor(2000);
    assert.equal(await band(p), '3 Next up: Lady Echo');
    assert.deepEqual(await p.page.evaluate(() => window.__writes), ['kar-band-n', 'kar-band-n']);
    await p.close();
  });

  test('"kstageOff" fades the call out over 450 ms; a click hides it for its later ends', async () => {
    const p = await pages.inParty({}, kar({}));
    await p.rx(call({ k: 'out', id: '', name: '', sw: true }));
    assert.equal(await band(p), '5 The karaoke turn is over');
    await p.rx({ m: 'kstageOff', sq: 6 });
    await p.rx({ m: 'kstageOff', sq: 7 });
    await p.page.clock.runFor(400);
    assert.notEqual(await band(p), null);
    await p.page.clock.runFor(60);
    assert.equal(await band(p), null);
    await p.rx(call({ sq: 9 }));
    await p.page.click('.kar-band.stage');
    await p.rx(call({ sq: 9, ms: 8000, later: true }));
    assert.equal(await band(p), null);
    await p.close();
  });

  test('a speech count-in counts once: the same number resent does not restart it', async () => {
    const speaking = (spIn) => kar({ sp: 1, singer: ECHO, singerName: 'Lady Echo' }, { spIn, spSq: 51000 });
    const p = await pages.inParty({}, speaking(3000));
    const n = () => p.page.evaluate(() => {
      const el = document.querySelector('.kar-band.speech');
      return el && !el.hidden ? el.querySelector('.kar-band-n').textContent : null;
    });
    assert.equal(await n(), '3');
    await p.page.clock.runFor(2000);
    await p.rx(speaking(3000));
    assert.equal(await n(), '1');
    await p.page.clock.runFor(1100);
    await p.rx(speaking(0));
    assert.equal(await n(), '▶');
    await p.page.clock.runFor(500);
    assert.equal(await n(), null);
    await p.close();
  });
});

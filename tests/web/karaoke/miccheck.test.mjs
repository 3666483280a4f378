// The dock's mic check with the real voice script on Chromium's fake capture of a WAV: what
// goes to the native side in each phase, the take played back between its two marks; then the
// check's record against the native side's phases, its own failure and its 20 s cap, the
// meters' fall, and the singer's timing section with its answers and trim taps.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { INIT, launchWithMic, open, party, serve } from '../harness.mjs';
import { wav } from '../stageframe.mjs';

const ME = INIT.myId;
const ECHO = 'a1b2c3';
let dir;
let server;
let browser;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'palimbrosa-miccheck-'));
  const file = join(dir, 'tone.wav');
  writeFileSync(file, wav(30, (t) => 0.2 * Math.sin(2 * Math.PI * 440 * t)));
  server = await serve();
  browser = await launchWithMic(file);
});
after(async () => {
  await browser?.close();
  await server?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const KAR = (state = {}, me = {}) => ({ m: 'karaoke', state: { on: true, ...state }, me });

// The main page in a party with karaoke on and the dock open; every post keeps its page time.
async function checkPage({ clock = true, first, me, state } = {}) {
  const p = await open(browser, server.url, {
    clock,
    before: `(() => {
      localStorage.setItem('brox.fmicHint', '1');
      window.broxTestBridge = (text) => window.__sent.push({ ...JSON.parse(text), __t: performance.now() });
      ${first || ''}
    })()`,
  });
  for (const msg of [INIT, party(), KAR(state, me)]) await p.rx(msg);
  await p.page.click('#micFab');
  await p.clearSent();
  return p;
}
const sent = async (p, name) => (await p.sentNamed(name)).map(({ __t, ...m }) => m);
const phase = (p, ph, more = {}) => p.rx({ m: 'micTest', phase: ph, ...more });
const checkText = (p) => p.page.evaluate(() => document.querySelector('#karaokeDock .kar-check')?.innerText ?? null);
const isOpen = (p) => p.page.evaluate(() => !!document.querySelector('#karaokeDock .kar-check.open'));
const startCheck = (p) => p.page.click('#karaokeDock [data-k="micTest"]');

describe('the mic check on a real capture', () => {
  test('blocks of 640 bytes flow every 20 ms in "ready" and "recording", and the take plays back between two marks', async () => {
    const p = await checkPage({ clock: false });
    await startCheck(p);
    assert.deepEqual(await sent(p, 'micTest'), [{ m: 'micTest', op: 'start' }]);
    await new Promise((ok) => setTimeout(ok, 400));
    assert.deepEqual(await sent(p, 'micTestIn'), [], 'nothing before the native side is ready');

    await phase(p, 'ready', { meter: 0.3 });
    await p.page.waitForFunction(() => window.__sent.some((m) => m.m === 'micTestIn'), null, { timeout: 10000 });
    await phase(p, 'recording', { meter: 0.5 });
    const from = await p.page.evaluate(() => performance.now());
    await new Promise((ok) => setTimeout(ok, 1500));
    const blocks = (await p.page.evaluate(() => window.__sent)).filter((m) => m.m === 'micTestIn' && m.__t >= from + 200 && m.__t < from + 1200);
    assert.ok(blocks.length >= 40 && blocks.length <= 60, blocks.length + ' blocks in a second');
    for (const b of blocks) {
      assert.equal(b.rate, 16000);
      assert.equal(Buffer.from(b.pcm, 'base64').length, 640);
    }
    assert.equal(await p.page.$eval('#karaokeDock .kar-check-verdict', (el) => el.textContent), '🔴 Recording… keep talking');

    await phase(p, 'playing');
    await p.page.waitForFunction(() => window.__sent.filter((m) => m.m === 'micTestPlay').length === 2, null, { timeout: 8000 });
    const marks = (await p.page.evaluate(() => window.__sent)).filter((m) => m.m === 'micTestPlay');
    assert.deepEqual(marks.map((m) => m.on), [true, false]);
    // The take is what was recorded, at most 3 s, and its end waits 250 ms more.
    const played = marks[1].__t - marks[0].__t;
    assert.ok(played > 1000 && played < 3700, 'played for ' + played + ' ms');

    await phase(p, 'done', { verdict: 3 });
    const doneAt = await p.page.evaluate(() => performance.now());
    await new Promise((ok) => setTimeout(ok, 300));
    const late = (await p.page.evaluate(() => window.__sent)).filter((m) => m.m === 'micTestIn' && m.__t > doneAt + 50);
    assert.deepEqual(late, [], 'the microphone is let go when the check is done');
    assert.match(await checkText(p), /✅ Sounds great — the room will hear you/);
    await p.close();
  });
});

describe('the check against the native side', () => {
  test('a phase after the check closed reopens nothing; a check with no answer closes at 20 s', async () => {
    const p = await checkPage();
    await startCheck(p);
    await p.page.click('#karaokeDock [data-k="checkX"]');
    await phase(p, 'ready');
    assert.equal(await isOpen(p), false);

    await startCheck(p);
    await p.page.clock.runFor(19990);
    assert.equal(await isOpen(p), true);
    await p.page.clock.runFor(20);
    assert.equal(await isOpen(p), false);
    assert.deepEqual(await sent(p, 'micTest'), [{ m: 'micTest', op: 'start' }, { m: 'micTest', op: 'stop' },
      { m: 'micTest', op: 'start' }, { m: 'micTest', op: 'stop' }]);
    await p.close();
  });

  test('the page\'s own failure shows its words and holds against later phases', async () => {
    const p = await checkPage({ first: `navigator.mediaDevices.getUserMedia = () =>
      Promise.reject(new DOMException('Permission denied by system', 'NotAllowedError'));` });
    await startCheck(p);
    await phase(p, 'ready');
    await p.page.clock.runFor(50);
    const failed = await checkText(p);
    assert.match(failed, /🎙 The microphone is busy — close other apps using it and try again/);
    assert.match(failed, /The browser did not let Palimbrosa use the microphone/);
    assert.match(failed, /🔁 Test again/);
    await phase(p, 'recording', { meter: 0.9 });
    assert.equal(await checkText(p), failed);
    assert.deepEqual(await sent(p, 'micTest'), [{ m: 'micTest', op: 'start' }, { m: 'micTest', op: 'stop' }]);
    await p.close();
  });

  const OFFS = [
    { why: 'after "done" on a PC that does not sing', before: ['ready', 'recording', 'done'], open: true, text: /🎤 Closer to your mouth[\s\S]*🔁 Test again/ },
    { why: 'in "recording"', before: ['ready', 'recording'], open: false },
    { why: 'after "done" on the singer\'s PC', before: ['ready', 'done'], open: false, singer: true },
  ];
  for (const c of OFFS) {
    test('"off" ' + c.why + (c.open ? ' keeps the result' : ' closes the check'), async () => {
      const p = await checkPage({ first: 'navigator.mediaDevices.getUserMedia = () => new Promise(() => {});',
        state: c.singer ? { singer: ME, singerName: 'DJ Comet' } : {} });
      await startCheck(p);
      for (const ph of c.before) await phase(p, ph, { verdict: 2 });
      await phase(p, 'off');
      assert.equal(await isOpen(p), c.open);
      if (c.text) assert.match(await checkText(p), c.text);
      assert.equal((await sent(p, 'micTest')).filter((m) => m.op === 'stop').length, 0, 'the native side closed it itself');
      await p.close();
    });
  }

  test('a meter that stops falls to nothing: the check\'s after 0.5 s, the live one\'s after 0.6 s', async () => {
    const p = await checkPage({ first: 'navigator.mediaDevices.getUserMedia = () => new Promise(() => {});' });
    await startCheck(p);
    const level = (cls) => p.page.$eval('#karaokeDock .kar-meter.' + cls + ' .kar-meter-bar', (el) => Number(el.getAttribute('aria-valuenow')));
    await phase(p, 'recording', { meter: 0.8 });
    await p.page.clock.runFor(450);
    const held = await level('check');
    assert.ok(held >= 78, 'up while the value is fresh: ' + held);
    await p.page.clock.runFor(150);
    assert.ok((await level('check')) < held, 'falling after half a second');
    await p.page.clock.runFor(1000);
    assert.equal(await level('check'), 0);

    await p.page.click('#karaokeDock [data-k="checkX"]');
    await p.rx(KAR({ singer: ECHO, singerName: 'Lady Echo' }));
    await p.rx({ m: 'vlev', v: 0.8 });
    await p.page.clock.runFor(550);
    const live = await level('live');
    assert.ok(live >= 78, 'the live meter holds a value 600 ms: ' + live);
    assert.equal(await p.page.$eval('#karaokeDock .kar-meter.live .kar-meter-glyph', (el) => el.textContent), '🔊');
    await p.page.clock.runFor(150);
    assert.ok((await level('live')) < live);
    await p.page.clock.runFor(1000);
    assert.equal(await level('live'), 0);
    assert.equal(await p.page.$eval('#karaokeDock .kar-meter.live .kar-meter-glyph', (el) => el.textContent), '🔈');
    await p.close();
  });

  test('a live meter moving with the voice changes no text, and one whose level holds stays still', async () => {
    const p = await checkPage();
    await p.rx(KAR({ singer: ECHO, singerName: 'Lady Echo' }));
    await p.rx({ m: 'vlev', v: 0.4 });
    await p.page.clock.runFor(300);
    await p.page.evaluate(() => {
      window.__writes = [];
      new MutationObserver((list) => window.__writes.push(...list.map((r) => r.target.className || r.target.nodeName)))
        .observe(document.body, { childList: true, characterData: true, subtree: true });
    });
    for (let i = 0; i < 10; i++) {
      await p.rx({ m: 'vlev', v: 0.4 + 0.04 * i });
      await p.page.clock.runFor(100);
    }
    assert.ok((await p.page.$eval('#karaokeDock .kar-meter.live .kar-meter-bar', (el) => Number(el.getAttribute('aria-valuenow')))) > 60);
    assert.deepEqual(await p.page.evaluate(() => window.__writes), []);

    // A level that holds: once the fill has reached it, it is not moved again.
    const held = async (ms) => {
      for (let t = 0; t < ms; t += 100) {
        await p.rx({ m: 'vlev', v: 0.5 });
        await p.page.clock.runFor(100);
      }
    };
    await held(1500);
    await p.page.evaluate(() => {
      window.__fills = 0;
      const o = new MutationObserver((list) => { window.__fills += list.length; });
      for (const f of document.querySelectorAll('.kar-meter-fill')) o.observe(f, { attributes: true });
    });
    await held(1000);
    assert.equal(await p.page.evaluate(() => window.__fills), 0);
    await p.close();
  });
});

describe('the singer\'s timing', () => {
  const SINGER = { singer: ME, singerName: 'DJ Comet' };
  const timing = (p) => p.page.$$eval('#karaokeDock .kar-timing > *', (els) => els.map((e) => e.textContent));

  test('each route shows its own answers', async () => {
    const cases = [
      {
        why: 'headphones or a line out not yet answered',
        me: { route: 4, ears: -1, delay: 140, outName: 'USB Audio <Line>' },
        want: ['⏱ Your voice reaches the room 140 ms after you sing.',
          "🎧 Where does this PC's sound go? Headphones: the song plays early in them so your voice lands on the beat. A speaker: it stays silent beside your mic.",
          '🔈 USB Audio <Line>', '🎧 Headphones🔊 A speaker'],
      },
      {
        why: 'its own speakers at 20 % with the delay known and a trim that took the lead to 0',
        me: { route: 0, ownSpeaker: true, othersPlay: true, speakerPct: 20, delay: 140, lead: 0, trim: -140 },
        want: ['⏱ Your voice reaches the room 140 ms after you sing.',
          "🔈 The song on this PC's speakers while you sing — quiet, and early so your voice lands on the beat:",
          '🔇 Off🔈 20 %🔈 40 %',
          "🔇 This PC's speakers stay off while you sing — its microphone would pick up the song and every other device would play it again, late.",
          'Still off the beat? Fine-tune:− 10 ms-140 ms+ 10 ms',
          '🎧 Plug headphones into this PC: the song then plays early in your ears, and your voice lands on the beat.'],
      },
      {
        why: 'Bluetooth earphones with the early music on',
        me: { route: 2, lead: 210, trim: 20 },
        want: ['🎧 Early music in my headphones: ON',
          '🎧 The song plays 210 ms early in your headphones — your voice lands on the beat.',
          'Still off the beat? Fine-tune:− 10 ms+20 ms+ 10 ms',
          'Bluetooth headphones add their own delay — if your voice still sounds late, click +10 ms until it sits on the beat.'],
      },
      {
        why: 'a room speaker that is not this PC\'s own',
        me: { route: 0, ownSpeaker: false },
        want: ['🔇 This output is a speaker for the room: the song stays off on it while you sing.',
          '🎧 Plug headphones into this PC: the song then plays early in your ears, and your voice lands on the beat.'],
      },
    ];
    const p = await checkPage({ state: SINGER });
    for (const c of cases) {
      await p.rx(KAR(SINGER, c.me));
      assert.deepEqual(await timing(p), c.want, c.why);
    }
    assert.equal(await p.page.$$eval('#karaokeDock .kar-timing *', (els) => els.filter((e) => e.children.length === 0 && /</.test(e.textContent) && e.tagName !== 'P').length), 0);
    await p.close();
  });

  test('an answer given can be changed: the pair stays, the answer pressed, beside its route', async () => {
    const p = await checkPage({ state: SINGER, me: { route: 0, rawRoute: 4, ears: 0, ownSpeaker: false } });
    const pressed = () => p.page.$$eval('#karaokeDock [data-k^="ears"]', (els) => els.map((e) => e.dataset.k + ':' + e.getAttribute('aria-pressed')));
    assert.deepEqual(await pressed(), ['earsYes:false', 'earsNo:true']);
    await p.page.click('#karaokeDock [data-k="earsYes"]');
    await p.rx(KAR(SINGER, { route: 1, rawRoute: 4, ears: 1, lead: 100, leadOn: true }));
    assert.deepEqual(await pressed(), ['earsYes:true', 'earsNo:false', 'earsLead:true']);
    assert.deepEqual((await p.sentNamed('earsAnswer')).map(({ __t, ...m }) => m), [{ m: 'earsAnswer', earphones: true }]);
    await p.close();
  });

  test('the answers go back, and ten quick taps of the trim are ten "leadTrim"', async () => {
    const p = await checkPage({ state: SINGER, me: { route: 3, ears: 1, lead: 100 } });
    await p.page.click('#karaokeDock [data-k="earsNo"]');
    await p.rx(KAR(SINGER, { route: 1, lead: 100, leadOn: true }));
    await p.page.click('#karaokeDock [data-k="earsLead"]');
    await p.rx(KAR(SINGER, { route: 0, ownSpeaker: true, othersPlay: true, speakerPct: 40, lead: 100 }));
    await p.page.click('#karaokeDock [data-k="spk20"]');
    for (let i = 0; i < 7; i++) await p.page.click('#karaokeDock [data-k="trim10"]');
    for (let i = 0; i < 3; i++) await p.page.click('#karaokeDock [data-k="trim-10"]');
    const msgs = (await p.sent()).filter((m) => ['earsAnswer', 'earsLead', 'singerSpeaker', 'leadTrim'].includes(m.m)).map(({ __t, ...m }) => m);
    assert.deepEqual(msgs, [
      { m: 'earsAnswer', earphones: false },
      { m: 'earsLead', on: false },
      { m: 'singerSpeaker', pct: 20 },
      ...Array(7).fill({ m: 'leadTrim', d: 10 }),
      ...Array(3).fill({ m: 'leadTrim', d: -10 }),
    ]);
    await p.close();
  });
});

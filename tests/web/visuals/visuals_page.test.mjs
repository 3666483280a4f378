// The visuals on the main page: the button (the first-time sheet, full screen first), Esc, the
// automatic show for a party music file, walls, less motion, no WebGL, and leaving the party.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { INIT, launch, open, party, serve } from '../harness.mjs';
import { launchGL } from './visuals_gl.mjs';

let server;
let glBrowser;
let plainBrowser;
before(async () => {
  server = await serve();
  glBrowser = await launchGL();
});
after(async () => {
  await glBrowser?.close();
  await plainBrowser?.close();
  await server?.close();
});

async function inParty(options = {}, browser = glBrowser) {
  const p = await open(browser, server.url, { clock: true, ...options });
  for (const msg of [INIT, party(), { m: 'clock', g: 2 ** 30, off: 0 }]) await p.rx(msg);
  await p.clearSent();
  return p;
}

const visualsSent = async (p) => (await p.sentNamed('visuals')).map(({ m, ...rest }) => rest);
// The page's clock stands still, so clicks go straight to the element.
const pressButton = (p) => p.page.evaluate(() => document.getElementById('btnVisuals').click());
const canvasCount = (p) => p.page.$$eval('#stageWrap > canvas.brox-visuals', (els) => els.length);
const FILE_SONG = { source: 'file', fileId: 'ab12cd34', title: 'Night Drive', playing: true, posMs: 120000, anchorMs: 2 ** 30, seq: 3 };

describe('by the button', () => {
  test('the first time the sheet is accepted, full screen comes first, Esc takes them down', async () => {
    const p = await inParty();
    await pressButton(p);
    assert.equal(await p.text('.sheet h2'), '⚠️ Flashing lights');
    assert.deepEqual(await visualsSent(p), [], 'nothing before the sheet is accepted');
    await p.page.evaluate(() => document.getElementById('visStart').click());
    assert.equal(await p.page.evaluate(() => localStorage.getItem('vis_warned')), '1');
    const sent = (await p.sent()).filter((m) => ['window', 'visuals', 'fullscreen'].includes(m.m));
    assert.deepEqual(sent, [{ m: 'window', op: 'fullscreen', on: true }, { m: 'visuals', on: true }]);
    assert.equal(await canvasCount(p), 1);
    assert.equal(await p.page.$eval('#stageWrap', (el) => el.firstElementChild.className), 'brox-visuals');

    await p.clearSent();
    await p.page.keyboard.press('Escape');
    await p.page.waitForFunction(() => window.__sent.some((m) => m.m === 'visuals' && m.on === false));
    const down = (await p.sent()).filter((m) => ['window', 'visuals', 'fullscreen'].includes(m.m));
    assert.deepEqual(down, [{ m: 'window', op: 'fullscreen', on: false }, { m: 'visuals', on: false }]);
    assert.equal(await canvasCount(p), 0);

    // Remembered: no sheet the second time; leaving the party takes them down.
    await p.clearSent();
    await pressButton(p);
    assert.equal(await p.page.$$eval('.sheet-back:not(.closing)', (els) => els.length), 0);
    assert.deepEqual(await visualsSent(p), [{ on: true }]);
    await p.rx(party({ role: 0 }));
    assert.deepEqual(await visualsSent(p), [{ on: true }, { on: false }]);
    assert.equal(await canvasCount(p), 0);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a failure shows the words and takes them down with its reason', async () => {
    const p = await inParty({ before: () => localStorage.setItem('vis_warned', '1') });
    await pressButton(p);
    await p.page.evaluate(() => document.querySelector('canvas.brox-visuals').getContext('webgl')
      .getExtension('WEBGL_lose_context').loseContext());
    await p.page.clock.runFor(50);
    assert.deepEqual(await p.toasts(), ['🌈 The visuals can\'t run on this PC']);
    assert.deepEqual(await visualsSent(p), [{ on: true }, { on: false, why: 'the WebGL context was lost' }]);
    assert.equal(await canvasCount(p), 0);
    await p.close();
  });

  test('never on a wall panel', async () => {
    const p = await inParty({ before: () => localStorage.setItem('vis_warned', '1') });
    await p.page.evaluate(() => window.brox.section('wall', { panel: () => true }));
    await pressButton(p);
    assert.deepEqual(await p.toasts(), ['🧲 This screen is part of a wall — ⏏ Split it first to start the visuals']);
    assert.deepEqual(await visualsSent(p), []);
    await p.close();
  });

  test('no WebGL: the words and the reason to the native side', async () => {
    plainBrowser = await launch();
    const p = await inParty({ before: () => localStorage.setItem('vis_warned', '1') }, plainBrowser);
    const supported = await p.page.evaluate(() => window.BroxVisuals.supported());
    if (supported) {
      // This Chromium draws WebGL even with the GPU off: take it away for the page.
      await p.page.evaluate(() => { window.BroxVisuals.supported = () => false; });
    }
    await pressButton(p);
    assert.deepEqual(await p.toasts(), ['🌈 The visuals can\'t run on this PC']);
    assert.deepEqual(await visualsSent(p), [{ on: false, why: 'no WebGL on this PC' }]);
    await p.close();
  });
});

describe('by themselves', () => {
  test('a party music file gets the music\'s own show in the stage, not again once taken down', async () => {
    // The flashing-light warning was accepted before (the DJ panel's tests ask it).
    const p = await inParty({ before: () => localStorage.setItem('vis_warned', '1') });
    await p.rx({ m: 'state', state: FILE_SONG });
    assert.deepEqual(await visualsSent(p), [{ on: true, auto: true }]);
    assert.deepEqual(await p.sentNamed('window'), [], 'no full screen');
    const look = await p.page.evaluate(() => ({
      frame: document.getElementById('stage').style.visibility,
      mode: window.brox.get('visuals').running() && window.brox.get('visuals').auto(),
    }));
    assert.deepEqual(look, { frame: 'hidden', mode: true });

    await p.page.keyboard.press('Escape');
    assert.deepEqual(await visualsSent(p), [{ on: true, auto: true }, { on: false }]);
    assert.equal(await p.page.evaluate(() => document.getElementById('stage').style.visibility), '');
    await p.rx({ m: 'state', state: { ...FILE_SONG, posMs: 130000, seq: 4 } });
    assert.equal((await visualsSent(p)).length, 2, 'not again during the same song');
    await p.rx({ m: 'state', state: { ...FILE_SONG, fileId: 'ee12cd34', seq: 5 } });
    assert.deepEqual((await visualsSent(p)).at(-1), { on: true, auto: true }, 'the next song brings them back');
    await p.rx({ m: 'state', state: { source: 'yt', videoId: 'zbcdefghijk', playing: true, posMs: 0, anchorMs: 2 ** 30, seq: 6 } });
    assert.deepEqual((await visualsSent(p)).at(-1), { on: false }, 'a video ends them');
    await p.close();
  });

  test('not when the system asks for less motion', async () => {
    const p = await inParty({ reducedMotion: true });
    await p.rx({ m: 'state', state: FILE_SONG });
    assert.deepEqual(await visualsSent(p), []);
    await p.close();
  });
});

// The screen wall in the pages: the party screen's wall panel against a scripted native side, the
// stage page drawing its slice, and a reloaded stage frame getting its slice back.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { INIT, launch, pageSuite, party, webAnswer } from '../harness.mjs';
import { stageSuite } from '../player_site.mjs';

const ME = INIT.myId;
const OTHERS = ['p1', 'p2', 'p3', 'p4'];
const MEMBERS = [
  { id: ME, name: 'DJ Comet', isHost: true, isDj: true, dev: 'LIVINGROOM-PC' },
  ...OTHERS.map((id, i) => ({ id, name: ['Lady Echo', 'Major Bass', 'Doctor Vibe', 'Lord Pixel'][i], dev: 'Phone' })),
];

// A "wall" message as the native side sends it; `over` replaces keys.
function wallMsg(over = {}) {
  return {
    m: 'wall', on: false, ids: [], gx: [], gy: [], idx: -1, n: 0, myGx: -1, myGy: -1, seam: 24, fill: false,
    fillPct: 50, initiator: '', mine: false, sound: false, soundIdx: -1, cover: 1, coverX: 1, mm: false,
    guides: false, can: OTHERS, max: 4, dims: {}, waiting: [], vp: {}, ...over,
  };
}
// This PC the first panel of a row of two with Lady Echo.
const STANDING = wallMsg({ on: true, ids: [ME, 'p1'], gx: [0, 1], gy: [0, 0], idx: 0, n: 2, myGx: 0, myGy: 0,
  sound: true, soundIdx: 0, can: ['p2', 'p3', 'p4'], mine: true, initiator: ME });

const pages = pageSuite();

// The party screen with the wall panel open after the given messages.
async function panelPage(partyOver = {}, ...msgs) {
  const p = await pages.inParty({ members: MEMBERS, ...partyOver }, ...msgs);
  await p.page.click('#btnWall');
  await p.clearSent();
  return p;
}

const tick = (p, id) => p.page.click(`#wallBody input.wall-pick[data-id="${id}"]`);
const sentOf = async (p, name) => (await p.sent()).filter((m) => m.m === name);

// Sets a slider of the panel and lets it go, as a hand does.
const release = (p, cls, v) => p.page.evaluate(([c, val]) => {
  const input = document.querySelector('#wallBody input.' + c);
  input.value = String(val);
  input.dispatchEvent(new Event('input'));
  input.dispatchEvent(new Event('change'));
}, [cls, v]);

describe('picking the screens', () => {
  test('a fourth tick is taken back with the limit\'s toast; the three stay ticked', async () => {
    const p = await panelPage({}, wallMsg());
    for (const id of ['p1', 'p2', 'p3']) await tick(p, id);
    await tick(p, 'p4');
    const checked = await p.page.$$eval('#wallBody input.wall-pick', (els) => els.filter((e) => e.checked).map((e) => e.dataset.id));
    assert.deepEqual(checked, ['p1', 'p2', 'p3']);
    assert.ok((await p.toasts()).includes('Up to 4 screens can merge.'), JSON.stringify(await p.toasts()));
    // A ticked device that leaves frees its place.
    await p.rx(wallMsg({ can: ['p1', 'p2', 'p4'] }));
    await tick(p, 'p4');
    const now = await p.page.$$eval('#wallBody input.wall-pick', (els) => els.filter((e) => e.checked).map((e) => e.dataset.id));
    assert.deepEqual(now, ['p1', 'p2', 'p4']);
    await p.close();
  });

  test('the shapes\' cells for the ticked count plus this PC; a grid needs three screens', async () => {
    const cases = [
      // [ticked, shape, the cells sent, or null when the shape's button is disabled]
      [['p1', 'p2', 'p3'], 'grid', { gx: [0, 1, 0, 1], gy: [0, 0, 1, 1] }],
      [['p1', 'p2'], 'grid', { gx: [0, 1, 0], gy: [0, 0, 1] }],
      [['p1'], 'grid', null],
      [['p1', 'p2'], 'stack', { gx: [0, 0, 0], gy: [0, 1, 2] }],
      [['p2', 'p1'], 'row', { gx: [0, 1, 2], gy: [0, 0, 0] }],
    ];
    const p = await panelPage({}, wallMsg());
    for (const [ticked, shape, cells] of cases) {
      for (const id of await p.page.$$eval('#wallBody input.wall-pick:checked', (els) => els.map((e) => e.dataset.id))) await tick(p, id);
      for (const id of ticked) await tick(p, id);
      await p.clearSent();
      const button = `#wallBody button.wall-shape[data-shape="${shape}"]`;
      if (cells === null) {
        assert.equal(await p.page.isDisabled(button), true, shape + ' with ' + (ticked.length + 1));
        continue;
      }
      await p.page.click(button);
      await p.page.click('#wallBody button.wall-go');
      // The ids in the candidates' order, this PC first; the seam slider's start.
      assert.deepEqual(await sentOf(p, 'wallStart'), [{ m: 'wallStart', ids: [ME, ...OTHERS.filter((id) => ticked.includes(id))],
        ...cells, seam: 24 }], shape + ' with ' + (ticked.length + 1));
    }
    await p.close();
  });

  test('nothing ticked: the merge button is disabled', async () => {
    const p = await panelPage({}, wallMsg());
    assert.equal(await p.page.isDisabled('#wallBody button.wall-go'), true);
    await p.close();
  });
});

describe('the screen\'s diagonal', () => {
  test('a decimal comma is a point; out of range puts the field back; empty clears', async () => {
    const p = await panelPage({}, wallMsg());
    const cases = [
      // [typed, the field after, what is sent]
      ['15,6', '15,6', [{ m: 'wallScreen', inches: 15.6 }]],
      ['200', '15.6', []],
      ['', '', [{ m: 'wallScreen', inches: 0 }]],
    ];
    for (const [typed, field, want] of cases) {
      await p.clearSent();
      await p.page.fill('#wallInches', typed);
      await p.page.click('#wallBody .wall-screen button');
      assert.equal(await p.page.inputValue('#wallInches'), field, typed);
      assert.deepEqual(await sentOf(p, 'wallScreen'), want, typed);
    }
    await p.close();
  });

  test('a stored diagonal is sent again at every start of the page', async () => {
    const p = await pages.open({ clock: true, before: () => localStorage.setItem('brox.screenIn', '15.6') });
    await p.rx(INIT);
    assert.deepEqual(await sentOf(p, 'wallScreen'), [{ m: 'wallScreen', inches: 15.6 }]);
    await p.close();
  });
});

describe('the standing wall', () => {
  test('a wall message while the seam is dragged leaves the panel alone until the hand lets go', async () => {
    const p = await panelPage({}, STANDING);
    await p.page.evaluate(() => {
      const s = document.querySelector('#wallBody input.wall-seam');
      window.__held = s;
      s.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
    });
    await p.rx({ ...STANDING, ids: [ME, 'p1', 'p2'], gx: [0, 1, 2], gy: [0, 0, 0], n: 3 });
    assert.equal(await p.page.evaluate(() => window.__held.isConnected), true, 'the slider under the hand stays');
    assert.equal(await p.text('#wallSub'), 'Merged — 2 screens, one picture');
    await p.page.evaluate(() => window.dispatchEvent(new PointerEvent('pointerup')));
    await p.page.clock.runFor(1);
    assert.equal(await p.page.evaluate(() => window.__held.isConnected), false, 'rebuilt once let go');
    assert.equal(await p.text('#wallSub'), 'Merged — 3 screens, one picture');
    await p.close();
  });

  test('a released seam re-arranges with the wall\'s own cells; a shape sends at once', async () => {
    const p = await panelPage({}, STANDING);
    await release(p, 'wall-seam', 40);
    await p.page.click('#wallBody button.wall-shape[data-shape="stack"]');
    assert.deepEqual(await sentOf(p, 'wallArrange'), [
      { m: 'wallArrange', gx: [0, 1], gy: [0, 0], seam: 40 },
      { m: 'wallArrange', gx: [0, 0], gy: [0, 1], seam: 40 },
    ]);
    await p.close();
  });

  test('the highlighted shape is the standing wall\'s own, whoever arranged it', async () => {
    const p = await panelPage({}, STANDING);
    const lit = () => p.page.evaluate(() =>
      [...document.querySelectorAll('#wallBody button.wall-shape.primary')].map((b) => b.dataset.shape));
    for (const [gx, gy, want] of [
      [[0, 0, 0], [0, 1, 2], ['stack']],
      [[0, 1, 0], [0, 0, 1], ['grid']],
      [[0, 1, 2], [0, 0, 0], ['row']],
      [[0, 2, 1], [0, 0, 1], []],
    ]) {
      await p.rx({ ...STANDING, ids: [ME, 'p1', 'p2'], gx, gy, n: 3 });
      assert.deepEqual(await lit(), want, JSON.stringify([gx, gy]));
    }
    await p.close();
  });

  test('a released nudge sends its own value with the other two as the last slice had them', async () => {
    const p = await panelPage({}, STANDING);
    const view = { m: 'wallView', idx: 0, n: 2, dx: 0, dy: 0, wallW: 800, seam: 24, sound: true, voff: 5, hoff: -3, scale: 110, guides: false };
    const cases = [
      ['wall-voff', 12, { voff: 12, hoff: -3, scale: 110 }],
      ['wall-hoff', -60, { voff: 5, hoff: -60, scale: 110 }],
      ['wall-scale', 95, { voff: 5, hoff: -3, scale: 95 }],
    ];
    for (const [cls, v, want] of cases) {
      await p.rx(view);
      await p.clearSent();
      await release(p, cls, v);
      assert.deepEqual(await sentOf(p, 'wallCal'), [{ m: 'wallCal', id: ME, ...want }], cls);
    }
    await p.close();
  });

  test('fill, its percentage, the guides and the split', async () => {
    const p = await panelPage({}, STANDING);
    await p.page.click('#wallBody button.wall-fill');
    await p.rx({ ...STANDING, fill: true, fillPct: 0 });
    await release(p, 'wall-fill-pct', 80);
    await p.page.click('#wallBody button.wall-guides');
    await p.page.click('#wallBody button.wall-split');
    const sent = (await p.sent()).filter((m) => m.m.startsWith('wall'));
    assert.deepEqual(sent, [
      { m: 'wallFill', on: true, pct: 50 },
      { m: 'wallFill', on: true, pct: 80 },
      { m: 'wallGuides', on: true },
      { m: 'wallSplit' },
    ]);
    await p.close();
  });

  test('the map, the panel line and who plays the sound; the audio site\'s line with its song', async () => {
    const p = await panelPage({}, { ...STANDING, sound: false, soundIdx: 1, waiting: ['p1'] },
      { m: 'state', state: { videoId: 'sc:12345', title: 'Song', playing: true, posMs: 0, anchorMs: 0, seq: 1 } });
    assert.deepEqual(await p.page.$$eval('#wallBody .wall-cell', (els) => els.map((e) => e.textContent)), ['you', 'Lady E']);
    assert.equal(await p.text('#wallBody .wall-panel-of'), 'Panel 1 of 2');
    assert.equal(await p.text('#wallBody .wall-sound'), '🔇 Lady Echo plays the sound');
    assert.equal(await p.text('#wallBody .wall-waiting'), 'Waiting for 1 screen(s) to report their size');
    assert.equal(await p.visible('#wallBody .wall-no-picture'), true);
    await p.rx({ m: 'state', state: { videoId: 'dQw4w9WgXcQ', title: 'Song', playing: true, posMs: 0, anchorMs: 0, seq: 2 } });
    await p.rx(STANDING);
    assert.equal(await p.page.$('#wallBody .wall-no-picture'), null);
    await p.close();
  });

  test('a panel the fitted picture leaves empty says why and points at the fill; the toggles say on or off', async () => {
    const p = await panelPage({}, STANDING);
    const cases = [
      // [what the wall says of this screen, the line shown (null: none), the fill stands out]
      [{ cover: 1, coverX: 0 }, 'The picture keeps its shape inside the wall, so it covers 0 % of this screen. ' +
        '🖼 Fill the screens spreads it over every screen, cutting its top and bottom.', true],
      [{ cover: 0.5, coverX: 0.9 }, 'The picture keeps its shape inside the wall, so it covers 45 % of this screen. ' +
        '🖼 Fill the screens spreads it over every screen, cutting its top and bottom.', true],
      [{ cover: 1, coverX: 0.8 }, null, false],
      [{ cover: 1, coverX: 0, fill: true, fillPct: 40 }, null, false],
      [{ cover: 1, coverX: 0, ids: ['p1', 'p2'], idx: -1 }, null, false],
    ];
    for (const [over, line, stands] of cases) {
      await p.rx({ ...STANDING, ...over });
      const el = await p.page.$('#wallBody .wall-cover');
      assert.equal(el && (await el.textContent()), line, JSON.stringify(over));
      assert.equal(await p.page.$eval('#wallBody button.wall-fill', (b) => b.classList.contains('primary')), stands,
        JSON.stringify(over));
    }
    const toggles = () => p.page.$$eval('#wallBody button.wall-toggle', (els) => els.map((e) => e.textContent));
    await p.rx(STANDING);
    assert.deepEqual(await toggles(), ['🖼 Fill the screens — off', '📐 Show the alignment grid — off']);
    await p.rx({ ...STANDING, fill: true, guides: true });
    assert.deepEqual(await toggles(), ['🖼 Fill the screens ✓ on', '📐 Show the alignment grid ✓ on']);
    await p.close();
  });

  test('the DJ console reads this screen as silent while it is a panel that keeps no sound', async () => {
    const p = await panelPage({}, STANDING);
    const view = (o) => ({ m: 'wallView', n: 2, dx: 0, dy: 0, wallW: 2000, seam: 24, voff: 0, hoff: 0, scale: 100, ...o });
    const silent = () => p.page.evaluate(() => window.BroxDJ.forConsole.musicGain().silent);
    for (const [o, want] of [[{ idx: 1, sound: false }, true], [{ idx: 0, sound: true }, false], [{ idx: -1, sound: false }, false]]) {
      await p.rx(view(o));
      assert.equal(await silent(), want, JSON.stringify(o));
    }
    await p.close();
  });

  test('a device outside the wall may ask to join while there is room; its panel-only controls are off', async () => {
    const outside = { ...STANDING, ids: ['p1', 'p2'], idx: -1, myGx: -1, myGy: -1, sound: false, soundIdx: 0, can: ['p3', 'p4'] };
    const p = await panelPage({}, outside);
    assert.equal(await p.page.isDisabled('#wallBody button.wall-fill'), true);
    assert.equal(await p.page.isDisabled('#wallBody input.wall-voff'), true);
    await p.page.click('#wallBody button.wall-join');
    assert.deepEqual(await sentOf(p, 'wallJoin'), [{ m: 'wallJoin' }]);
    await p.rx({ ...outside, ids: ['p1', 'p2', 'p3', 'p4'], gx: [0, 1, 0, 1], gy: [0, 0, 1, 1], n: 4 });
    assert.equal(await p.page.$('#wallBody button.wall-join'), null, 'a full wall');
    await p.close();
  });
});

describe('who may raise a wall', () => {
  test('the master\'s line only for a member without the deck in a locked party whose host keeps the wall', async () => {
    const member = { role: 2, myId: ME, djId: 'p1', locked: true, wa: false, connected: true };
    const cases = [
      [member, true],
      [{ ...member, role: 1 }, false],
      [{ ...member, locked: false }, false],
      [{ ...member, djId: ME }, false],
      [{ ...member, wa: true }, false],
    ];
    const p = await panelPage({}, wallMsg());
    for (const [over, locked] of cases) {
      await p.rx(party({ members: MEMBERS, ...over }));
      const what = JSON.stringify(over);
      assert.equal(!!(await p.page.$('#wallBody .wall-locked')), locked, what);
      assert.equal(!!(await p.page.$('#wallBody input.wall-pick')), !locked, what);
    }
    await p.close();
  });

  test('the panel opens in sight in a short window whose side column shows its buttons', async () => {
    const p = await pages.inParty({ members: MEMBERS }, STANDING);
    await p.page.setViewportSize({ width: 1180, height: 560 });
    await p.page.evaluate(() => document.getElementById('btnWall').scrollIntoView({ block: 'end' }));
    await p.page.click('#btnWall');
    // As much of the panel as the column's height holds is in sight, from its head down.
    const seen = await p.page.evaluate(() => {
      const col = document.getElementById('sideCol').getBoundingClientRect();
      const el = document.getElementById('wallPanel').getBoundingClientRect();
      return { top: el.top, bottom: el.bottom, colTop: Math.max(0, col.top), colBottom: Math.min(window.innerHeight, col.bottom) };
    });
    assert.ok(seen.top >= seen.colTop - 2 && (seen.top <= seen.colTop + 8 || seen.bottom <= seen.colBottom), JSON.stringify(seen));
    await p.close();
  });

  test('outside a party the button says to join one first', async () => {
    const p = await pages.open({ clock: true });
    await p.rx(INIT);
    await p.page.evaluate(() => document.getElementById('btnWall').click());
    assert.deepEqual(await p.toasts(), ['Join a party first']);
    await p.close();
  });
});

describe('join asks', () => {
  test('one sheet per asking id, the name as text; letting in answers for that id', async () => {
    const p = await panelPage({}, STANDING);
    await p.rx({ m: 'wallAsk', id: 'p2', name: '<b>x</b>' });
    await p.rx({ m: 'wallAsk', id: 'p2', name: '<b>x</b>' });
    await p.rx({ m: 'wallAsk', id: '', name: 'nobody' });
    await p.rx({ m: 'wallAsk', id: 'p3', name: '' });
    const asks = await p.page.$$eval('#sheets .wall-ask', (els) => els.map((e) => [e.textContent, e.querySelector('b') === null]));
    assert.deepEqual(asks, [['<b>x</b> wants to join the wall', true], ['? wants to join the wall', true]]);
    await p.page.click('#sheets .sheet-back:last-child .wall-not-now');
    await p.page.clock.runFor(200);
    await p.page.click('#sheets .sheet-back .wall-let-in');
    assert.deepEqual(await sentOf(p, 'wallAccept'), [{ m: 'wallAccept', id: 'p2' }]);
    await p.close();
  });

  test('leaving the party forgets the wall, the ticks and the open asks', async () => {
    const p = await panelPage({}, wallMsg());
    await tick(p, 'p1');
    await p.rx({ m: 'wallAsk', id: 'p2', name: 'Major Bass' });
    await p.rx(party({ role: 0, members: [] }));
    await p.page.clock.runFor(200);
    assert.equal(await p.page.$$eval('#sheets .wall-ask', (els) => els.length), 0);
    await p.rx(party({ members: MEMBERS }));
    await p.page.click('#btnWall');
    assert.equal(await p.page.$('#wallBody input.wall-pick'), null, 'no wall message since');
    await p.rx(wallMsg());
    assert.equal(await p.page.isChecked('#wallBody input.wall-pick[data-id="p1"]'), false);
    await p.close();
  });
});

describe('the full screen', () => {
  test('told to the party only while holding the deck; the host\'s ask is not told back', async () => {
    const cases = [
      // [party, what reaches the native side after "f" and after the host's ask]
      [{}, [{ m: 'window', op: 'fullscreen', on: true }, { m: 'fullscreen', on: true }]],
      [{ role: 2, djId: 'p1' }, [{ m: 'window', op: 'fullscreen', on: true }]],
    ];
    for (const [over, want] of cases) {
      const p = await pages.inParty({ members: MEMBERS, ...over });
      await p.page.keyboard.press('f');
      assert.deepEqual((await p.sent()).filter((m) => /fullscreen/.test(m.op ?? m.m)), want, JSON.stringify(over));
      await p.clearSent();
      await p.rx({ m: 'fullscreenAsked', on: false });
      assert.deepEqual(await p.sent(), [{ m: 'window', op: 'fullscreen', on: false }]);
      await p.close();
    }
  });

  test('a panel takes the visuals down and keeps the pair\'s moments to itself', async () => {
    const p = await panelPage({}, STANDING);
    await p.page.click('#btnVisuals');
    assert.deepEqual(await p.toasts(), ['🧲 This screen is part of a wall — ⏏ Split it first to start the visuals']);
    assert.equal(await p.page.evaluate(() => window.brox.get('mascots')?.react('together', {})), false);
    await p.close();
  });
});

// ---- the stage page ----

const stages = stageSuite();

describe('the stage draws its slice', () => {
  // A 640 × 360 stage, the right half of a picture 640 px wide: laid out at 1280 × 720 and halved.
  const RIGHT = [1, 2, 320, 0, 640, 24, false];

  async function slicePage() {
    const p = await stages.open({ clock: true });
    await p.until(() => window.__bridge.some((c) => c[0] === 'onReady'));
    await p.inStage(() => { window.__yt.post = () => {}; });
    await p.clearBridge();
    return p;
  }
  const view = (p, args) => p.inStage((a) => window.broxStage.mergeView(...a), args);
  const wallStyle = (p) => p.inStage(() => {
    const s = document.getElementById('wall').style;
    return [s.width, s.height, s.transformOrigin, s.transform];
  });
  const kicks = async (p) => (await p.bridge('onKickSeek')).length;

  test('the layout, the transform from the top-left, the guides in the picture; whole again, centred, when it ends', async () => {
    const p = await slicePage();
    await p.inStage(() => window.broxStage.mergeGuides(true));
    await view(p, RIGHT);
    assert.deepEqual(await wallStyle(p), ['1280px', '720px', '0px 0px', 'translate3d(-320px, 0px, 0px) scale(0.5)']);
    const guides = await p.inStage(() => {
      const layer = document.querySelector('#wall .wall-guides');
      return [layer.style.display, layer.children.length, [...layer.querySelectorAll('.wall-guide-caption')].map((c) => c.textContent)];
    });
    assert.deepEqual(guides, ['', 8, ['⇄ line up the lines across the screens', '⇄ line up the lines across the screens']]);
    await view(p, [-1, 0, 0, 0, 0, 0, true]);
    // The kept layout shown whole: 1280 × 720 at 0.5 fills the stage.
    assert.deepEqual(await wallStyle(p), ['1280px', '720px', '0px 0px', 'translate3d(0px, 0px, 0px) scale(0.5)']);
    assert.equal(await p.inStage(() => document.querySelector('#wall .wall-guides').style.display), 'none');
    await p.close();
  });

  test('the kick: 600 ms after the first slice while music is wanted, once per 5 s; the same geometry twice is one', async () => {
    const p = await slicePage();
    await p.inStage(() => window.broxStage.loadVideo('abcdefghijk', 0, 1));
    await view(p, RIGHT);
    await p.run(599);
    assert.equal(await kicks(p), 0);
    await p.run(1);
    assert.equal(await kicks(p), 1);
    const lines = (await p.bridge('onMergeState')).length;
    await view(p, RIGHT);
    await p.run(1000);
    assert.equal((await p.bridge('onMergeState')).length, lines, 'nothing applied again');
    // A viewport jump of more than 50 px while a slice kicks, but not within 5 s of the last.
    await p.inStage(() => window.broxStage.setVp(700, 360));
    await p.run(1000);
    assert.equal(await kicks(p), 1);
    await p.run(4000);
    await p.inStage(() => window.broxStage.setVp(640, 360));
    await p.run(700);
    assert.equal(await kicks(p), 2);
    // A jump of 50 px is none; and a paused party is not kicked.
    await p.run(5000);
    await p.inStage(() => window.broxStage.setVp(690, 360));
    await p.run(700);
    assert.equal(await kicks(p), 2, '50 px');
    await p.inStage(() => window.broxStage.pause());
    await p.inStage(() => window.broxStage.setVp(800, 360));
    await p.run(700);
    assert.equal(await kicks(p), 2, 'paused');
    await p.close();
  });

  test('the formation sweep 900 ms after a wall forms, gone after 2.1 s', async () => {
    const p = await slicePage();
    await view(p, RIGHT);
    const bars = () => p.inStage(() => document.querySelectorAll('#wall .wall-sweep').length);
    await p.run(899);
    assert.equal(await bars(), 0);
    await p.run(1);
    assert.equal(await bars(), 1);
    await p.run(2100);
    assert.equal(await bars(), 0);
    await p.close();
  });
});

// ---- the main page and its stage frame together ----

describe('a reloaded stage frame', () => {
  const HOST = 'https://palimbrosa.invalid';
  let browser;
  before(async () => {
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
  });

  test('its "vp" brings the slice back', async () => {
    const context = await browser.newContext({ viewport: { width: 1180, height: 780 } });
    await context.route(HOST + '/**', (route) => route.fulfill(webAnswer(new URL(route.request().url()).pathname)));
    const page = await context.newPage();
    // The native side answers every "vp" with this PC's slice, as it does for a panel.
    await page.addInitScript(() => {
      if (window.top !== window) return;
      window.__vps = 0;
      window.broxTestBridge = (text) => {
        const o = JSON.parse(text);
        if (o.m !== 'vp') return;
        window.__vps++;
        setTimeout(() => window.brox.rx({ m: 'wallView', idx: 0, n: 2, dx: 0, dy: 0, wallW: 400, seam: 24, sound: true,
          voff: 0, hoff: 0, scale: 100, guides: false }), 0);
      };
    });
    await page.goto(HOST + '/index.html');
    await page.evaluate(() => document.getElementById('openingSkip').click());
    await page.evaluate((msgs) => msgs.forEach((m) => window.brox.rx(m)), [INIT, party()]);
    const sliced = () => page.waitForFunction(() => {
      const f = document.getElementById('stage').contentDocument;
      const el = f && f.getElementById('wall');
      return !!el && el.style.width === '800px' && /scale\(0\.5\)/.test(el.style.transform);
    }, null, { timeout: 15000 });
    await sliced();
    await page.evaluate(() => { document.getElementById('stage').src = 'player.html'; });
    await page.waitForFunction(() => window.__vps >= 2, null, { timeout: 15000 });
    await sliced();
    await context.close();
  });
});

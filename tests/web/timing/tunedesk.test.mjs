// The tuning desk: quick taps, runs of changes and their undo, the slider's drag and tap, the held
// step, the chips, the questions and their keys, waiting devices and names from the network.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite, party } from '../harness.mjs';

const pages = pageSuite();

const ME = 'pc-00112233aabbccdd';
const ECHO = 'a1b2c3';
const row = (p, id) => p.page.locator('.desk-row[data-id="' + id + '"]');
const part = (p, id, sel) => row(p, id).locator(sel);
const value = (p, id) => part(p, id, '.desk-value').textContent();
const moves = async (p) => (await p.sentNamed('deskTune')).map((m) => m.ms);
const logs = async (p) => (await p.sentNamed('log')).filter((m) => m.ch === 'HUMAN').map((m) => m.line);

// The native side's answer to the desk's last move: the table with that value.
async function echo(p, tunes) {
  const sent = await p.sentNamed('deskTune');
  const last = sent[sent.length - 1];
  tunes[last.id] = [last.ms, last.lk ? 1 : 0];
  await p.rx({ m: 'tunes', t: { ...tunes } });
}

async function deskWith(tunes, over = {}, ...more) {
  const p = await pages.inParty(over, { m: 'tunes', t: tunes }, ...more);
  await row(p, ECHO).scrollIntoViewIfNeeded();
  return p;
}

// Where a value sits on a slider's track, for the mouse.
async function sliderAt(p, id) {
  const box = await part(p, id, '.desk-slider').boundingBox();
  return (v) => ({ x: box.x + 8 + ((box.width - 16) * (v + 800)) / 1600, y: box.y + box.height / 2 });
}

describe('the tuning desk', () => {
  test('is shown to the deck holder of a party of two, with every row and refusal as text', async () => {
    const members = [
      ...party().members,
      { id: 'b1', name: '<b>x</b>', isHost: false, isDj: false, ip: '192.168.1.32', dev: 'Galaxy S24 Ultra Limited Edition 5G' },
      { id: 'b2', name: '<B>X</B>', isHost: false, isDj: false, ip: '192.168.1.33', dev: '', out: 1 },
    ];
    const p = await deskWith({ [ECHO]: [-40, 1] }, { members, fine: 10 }, { m: 'nudge', ms: 35 },
      { m: 'tunes', t: { [ECHO]: [-40, 1] }, f: { b1: -5 } });
    assert.equal(await p.text('#desk .desk-title'), '🎚 Tune the party');
    assert.equal(await p.text('#desk .desk-sub'),
      'Hear a device lagging? Move it here. 🔒 stops the auto-tuner touching it. Every device\'s offset on one screen');
    const names = await p.page.$$eval('#desk .desk-name', (els) => els.map((e) => e.textContent));
    assert.deepEqual(names, ['💻 this PC', 'Lady Echo', '<b>x</b> (Galaxy S24 Ultra Limited)', '🔇 <B>X</B>']);
    assert.equal(await p.page.$$eval('#desk b', (els) => els.length), 0, 'a name never becomes markup');
    assert.equal(await part(p, 'b1', '.desk-fine').textContent(), '🎧 -5 ms');
    assert.equal(await part(p, ME, '.desk-fine').textContent(), '🎧 +10 ms');
    assert.equal(await value(p, ME), '+35 ms');
    assert.equal(await value(p, ECHO), '-40 ms');
    assert.equal(await part(p, ECHO, '.desk-hold').textContent(), 'HELD');
    assert.equal(await value(p, 'b1'), '0 ms', 'a device missing from the table counts as 0');

    await p.rx({ m: 'denied', reason: '<i>Only</i> the master may tune others' });
    await p.rx({ m: 'denied', reason: '🚫 Not allowed.' });
    assert.deepEqual(await p.toasts(), ['🚫 <i>Only</i> the master may tune others', '🚫 Not allowed.']);
    assert.equal(await p.page.$$eval('#toasts i', (els) => els.length), 0, 'a refusal never becomes markup');

    await p.rx(party({ djId: ECHO }));
    assert.equal(await p.visible('#desk .desk-title'), false, 'only the deck holder');
    await p.rx(party({ members: party().members.slice(0, 1) }));
    assert.equal(await p.visible('#desk .desk-title'), false, 'a party of one has nothing to tune');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('quick steps build on what was sent; a run of changes undoes as one, a later one as another', async () => {
    const tunes = { [ECHO]: [100, 0] };
    const p = await deskWith(tunes);
    const plus = part(p, ECHO, '.desk-step:has-text("+25")');
    await plus.click();
    await plus.click();
    assert.deepEqual(await moves(p), [125, 150], 'the second tap starts from the first, not from the echo');
    await echo(p, tunes);

    await p.page.clock.runFor(10000);
    await plus.click();
    await echo(p, tunes);
    assert.deepEqual(await moves(p), [125, 150, 175]);
    await part(p, ECHO, '.desk-undo').click();
    assert.deepEqual((await p.sentNamed('deskTune')).pop(), { m: 'deskTune', id: ECHO, ms: 100, lk: false });
    assert.ok((await p.toasts()).includes('↶ Lady Echo: back to how it was'));
    assert.equal(await part(p, ECHO, '.desk-undo').count(), 0, 'the record is gone once used');
    await echo(p, tunes);

    await plus.click();
    await echo(p, tunes);
    await p.page.clock.runFor(16000);
    await plus.click();
    await echo(p, tunes);
    await part(p, ECHO, '.desk-undo').click();
    assert.equal((await p.sentNamed('deskTune')).pop().ms, 125, 'the change 16 s later opened its own run');

    await plus.click();
    // Three minutes in one jump: nothing between matters here, and running every animation frame
    // of them costs the browser most of this test's time.
    await p.page.clock.fastForward(179000);
    assert.equal(await part(p, ECHO, '.desk-undo').count(), 1);
    await p.page.clock.runFor(1250);
    assert.equal(await part(p, ECHO, '.desk-undo').count(), 0, 'kept for 3 minutes');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('the slider sends once when let go; a tap on its track goes back and sends nothing', async () => {
    const p = await deskWith({ [ECHO]: [100, 0] });
    const at = await sliderAt(p, ECHO);
    await p.page.mouse.move(at(100).x, at(100).y);
    await p.page.mouse.down();
    for (let v = 70; v >= -190; v -= 40) await p.page.mouse.move(at(v).x, at(v).y);
    await p.page.mouse.move(at(-190).x, at(-190).y);
    assert.deepEqual(await moves(p), [], 'nothing while the finger is down');
    // A table arriving mid-drag leaves the dragged row alone.
    await p.rx({ m: 'tunes', t: { [ECHO]: [100, 0] } });
    await p.page.mouse.up();
    assert.deepEqual(await p.sentNamed('deskTune'), [{ m: 'deskTune', id: ECHO, ms: -190, lk: false }]);

    const q = await deskWith({ [ECHO]: [100, 0] });
    const at2 = await sliderAt(q, ECHO);
    await q.page.mouse.click(at2(-800).x - 6, at2(-800).y);
    assert.deepEqual(await moves(q), []);
    assert.equal(await part(q, ECHO, '.desk-slider').inputValue(), '100');
    assert.deepEqual(await q.toasts(), ['A tap on the slider is not a move — drag it, or use −25 / +25.']);
    assert.equal((await logs(q)).length, 1);
    assert.deepEqual([...p.errors, ...q.errors], []);
    await p.close();
    await q.close();
  });

  test('a held +25 goes further step by step and sends once, where it landed', async () => {
    const p = await deskWith({ [ECHO]: [100, 0], b1: [700, 0] });
    const plus = part(p, ECHO, '.desk-step:has-text("+25")');
    await plus.hover();
    await p.page.mouse.down();
    await p.page.clock.runFor(450 + 150 * 10);
    assert.equal(await value(p, ECHO), '+700 ms', 'eleven steps: four of 25, four of 50, three of 100');
    assert.deepEqual(await moves(p), []);
    await p.page.mouse.up();
    assert.deepEqual(await moves(p), [700], 'one move, and the click of the release is not a second');

    // Held against the end of the span it stops there; a hold that goes away sends nothing.
    await p.page.clock.runFor(1000);
    await plus.hover();
    await p.page.mouse.down();
    await p.page.clock.runFor(450 + 150 * 3);
    assert.equal(await value(p, ECHO), '+800 ms');
    await p.page.mouse.move(5, 5);
    await p.page.mouse.up();
    assert.deepEqual(await moves(p), [700]);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('the offer and together chips show only where they would change something', async () => {
    const members = [...party().members,
      { id: 'b1', name: 'Major Bass', isHost: false, isDj: false, ip: '192.168.1.32', dev: 'Moto G' },
      { id: 'b2', name: 'Chief Vibe', isHost: false, isDj: false, ip: '192.168.1.33', dev: 'iPhone' }];
    const p = await deskWith({ [ECHO]: [100, 0], b1: [40, 1], b2: [0, 0] }, { members },
      { m: 'deskProps', p: { [ECHO]: 100, b1: 80, b2: 60.4 } },
      { m: 'deskTogether', g: { [ECHO]: 150, b1: 200, b2: 80, [ME]: 300 } });
    const chips = async (id) => part(p, id, '.desk-chips button').allTextContents();
    assert.deepEqual(await chips(ECHO), ['↩ 150 ms — where it last played together'], 'an offer equal to the tune shows none');
    assert.deepEqual(await chips('b1'), [], 'a held device shows none');
    assert.deepEqual(await chips('b2'), [
      '🎤 The rounds hear it best at 60 ms — tap to set it. Left alone, it moves there by itself after 2 min if they still agree (🔒 keeps it).',
    ], 'a together mark within 40 ms of the offer is left out');
    assert.deepEqual(await chips(ME), [], 'this PC has no together chip');

    await part(p, 'b2', '.desk-offer').click();
    await part(p, ECHO, '.desk-together').click();
    assert.deepEqual(await p.sentNamed('deskTune'), [
      { m: 'deskTune', id: 'b2', ms: 60, lk: false },
      { m: 'deskTune', id: ECHO, ms: 150, lk: false },
    ]);
    assert.deepEqual(await logs(p), [
      '🎛 desk: Chief Vibe set where the rounds hear it (60 ms, was 0)',
      '🎯 desk: Lady Echo put back where it last played together (150 ms, was 100)',
    ]);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('its thresholds, each read on both sides: the 4 px tap, the 600 ms click guard, 40 ms together', async () => {
    const rows = [
      ['a press on the track that moved up to 4 px is a tap, not a move', async (px) => {
        const p = await deskWith({ [ECHO]: [100, 0] });
        const at = await sliderAt(p, ECHO);
        await p.page.mouse.move(at(-800).x - 6, at(-800).y);
        await p.page.mouse.down();
        await p.page.mouse.move(at(-800).x - 6 + px, at(-800).y);
        await p.page.mouse.up();
        return [p, (await moves(p)).length ? 'move' : 'tap'];
      }, [[4, 'tap'], [5, 'move']]],
      ['a click up to 600 ms after a held step let go is the hold\'s own', async (ms) => {
        const p = await deskWith({ [ECHO]: [100, 0] });
        const plus = part(p, ECHO, '.desk-step:has-text("+25")');
        await plus.hover();
        await p.page.mouse.down();
        await p.page.clock.runFor(450 + 150 * 10);
        await p.page.mouse.up();
        await p.page.clock.runFor(ms);
        await plus.click();
        return [p, await moves(p)];
      }, [[590, [700]], [610, [700, 725]]]],
      ['a device 40 ms or more from where it last played together is offered the way back', async (ms) => {
        const p = await deskWith({ [ECHO]: [100, 0] }, {}, { m: 'deskTogether', g: { [ECHO]: 100 + ms } });
        return [p, await part(p, ECHO, '.desk-together').count()];
      }, [[40, 1], [-40, 1], [39, 0], [-39, 0]]],
    ];
    for (const [what, run, cases] of rows) {
      for (const [x, want] of cases) {
        const [p, got] = await run(x);
        assert.deepEqual(got, want, `${what}: at ${x}`);
        assert.deepEqual(p.errors, []);
        await p.close();
      }
    }
  });

  test('the reference asks once a party; while a question is open only Escape is a page key', async () => {
    const p = await deskWith({ [ECHO]: [100, 0] });
    await part(p, ECHO, '.desk-step:has-text("+25")').click();
    assert.deepEqual(await moves(p), [125], 'a member\'s row never asks');

    await part(p, ME, '.desk-step:has-text("+25")').click();
    assert.deepEqual(await moves(p), [125], 'this PC hosts: the rounds measure against it');
    assert.equal(await part(p, ME, '.desk-q-title').textContent(), 'Move the reference?');
    assert.equal(await p.page.evaluate(() => document.activeElement.textContent), 'Cancel');
    await p.rx({ m: 'tunes', t: { [ECHO]: [125, 0] } });
    assert.equal(await p.page.evaluate(() => document.activeElement.textContent), 'Cancel', 'a redraw keeps the focus');
    await p.page.keyboard.press('ArrowUp');
    await p.page.keyboard.press('AudioVolumeUp');
    assert.deepEqual(await p.sentNamed('setVolume'), [], 'the page\'s keys rest');
    assert.deepEqual(await p.sentNamed('volumeStep'), [], 'the volume keys rest too');
    assert.deepEqual(await p.toasts(), []);
    await p.page.keyboard.press('Escape');
    assert.equal(await part(p, ME, '.desk-q').count(), 0);

    await part(p, ME, '.desk-step:has-text("+25")').click();
    await part(p, ME, '.desk-q-go').click();
    await part(p, ME, '.desk-step:has-text("+25")').click();
    assert.deepEqual(await moves(p), [125, 25, 50], 'asked once');

    await p.rx(party({ role: 0, members: [] }));
    await p.rx(party());
    await part(p, ME, '.desk-step:has-text("−25")').click();
    assert.equal(await part(p, ME, '.desk-q').count(), 1, 'a new party asks again');
    await p.page.keyboard.press('Enter');
    assert.equal(await part(p, ME, '.desk-q').count(), 0, 'Enter answers with the focused Cancel');
    assert.deepEqual(await moves(p), [125, 25, 50]);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a device catching up asks first; a resting or silent one waits with its reason', async () => {
    const members = [...party().members,
      { id: 'b1', name: 'Major Bass', isHost: false, isDj: false, ip: '192.168.1.32', dev: 'Moto G', rs: 1 },
      { id: 'b2', name: 'Chief Vibe', isHost: false, isDj: false, ip: '192.168.1.33', dev: 'iPhone' }];
    const p = await deskWith({ [ECHO]: [100, 0], b1: [0, 0], b2: [20, 0] },
      { members, nets: { m: [{ id: 'b2', qn: 1 }] } },
      { m: 'desync', v: JSON.stringify({ v: [{ id: ECHO, ms: 180, lv: 1, cu: 1 }, { id: 'b2', ms: 0, lv: 2, cu: 0 }] }) });
    assert.equal(await part(p, ECHO, '.desk-badge').textContent(), '⏳ catching up');
    await part(p, ECHO, '.desk-step:has-text("+25")').click();
    assert.equal(await part(p, ECHO, '.desk-q-title').textContent(), '⏳ Lady Echo is catching up after a stall');
    assert.equal(await p.page.evaluate(() => document.activeElement.textContent), 'Wait');
    await part(p, ECHO, '.desk-q-stay').click();
    assert.deepEqual(await moves(p), []);
    await part(p, ECHO, '.desk-step:has-text("+25")').click();
    assert.equal(await part(p, ECHO, '.desk-q-go').textContent(), 'Tune anyway · +125 ms');
    await part(p, ECHO, '.desk-q-go').click();
    await part(p, ECHO, '.desk-step:has-text("+25")').click();
    assert.deepEqual(await moves(p), [125, 150], 'answered for as long as it catches up');
    assert.deepEqual(await logs(p), ['🎚 desk: Lady Echo tuned while catching up after a stall (asked, and tuned anyway)']);
    await p.rx({ m: 'desync', v: JSON.stringify([{ id: ECHO, ms: 0, lv: 0, cu: 0 }]) });
    await p.rx({ m: 'desync', v: JSON.stringify([{ id: ECHO, ms: 90, lv: 2, cu: 1 }]) });
    await part(p, ECHO, '.desk-step:has-text("+25")').click();
    assert.equal(await part(p, ECHO, '.desk-q').count(), 1, 'a new stall asks again');

    assert.equal(await value(p, 'b1'), '😴');
    assert.equal(await value(p, 'b2'), '🔇 catching up');
    // Their controls look off, but a press still says why.
    await part(p, 'b1', '.desk-step:has-text("+25")').click({ force: true });
    await part(p, 'b2', '.desk-hold').click({ force: true });
    assert.deepEqual(await moves(p), [125, 150]);
    assert.deepEqual(await p.toasts(), [
      'Major Bass — 😴 resting — its music stopped to give the network room',
      'Chief Vibe — 🔇 catching up',
    ]);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('the host\'s own move of a device can be put back in one tap; the hold flips with the slider\'s value', async () => {
    const p = await deskWith({ [ECHO]: [300, 0] }, {}, { m: 'deskAuto', id: ECHO, was: 950, nu: 300 });
    await part(p, ECHO, '.desk-undo').click();
    assert.deepEqual(await p.sentNamed('deskTune'), [{ m: 'deskTune', id: ECHO, ms: 800, lk: false }]);
    await p.rx({ m: 'tunes', t: { [ECHO]: [800, 0] } });
    await part(p, ECHO, '.desk-hold').click();
    assert.deepEqual((await p.sentNamed('deskTune')).pop(), { m: 'deskTune', id: ECHO, ms: 800, lk: true });
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

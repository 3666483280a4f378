// The room's reactions, the applause and the 3D-sound switch on the page: names from other
// devices are shown as text, never as markup.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite } from '../harness.mjs';

const pages = pageSuite();
const markup = '<img src=x onerror="window.hit=1">Bo';

describe('reactions and the stage', () => {
  test('a room batch shows its faces and who sent them; own taps show no name', async () => {
    const p = await pages.inParty();
    await p.rx({ m: 'react', c: [0, 2, 0, 0, 1], by: markup, mine: false, all: 3 });
    await p.rx({ m: 'react', c: [1, 0, 0, 0, 0], by: 'Alice', mine: true });
    await p.rx({ m: 'react', c: [0, 0, 0, 0, 0], by: 'Bo', mine: false, all: 1 });
    const rows = await p.page.$$eval('#reactions .reaction', (els) => els.map((e) => e.textContent));
    assert.deepEqual(rows, ['🔥🔥🎉' + markup, '❤️']);
    assert.equal(await p.page.$$eval('#reactions img', (els) => els.length), 0);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('the applause, the report and the switch read their names as text', async () => {
    const p = await pages.inParty();
    const cases = [
      [{ m: 'applause', name: markup, me: false }, '👏 Applause for ' + markup],
      [{ m: 'applause', name: 'Alice', me: true }, '👏 The room applauds you!'],
      [{ m: 'stageReport', sec: 15, reacts: 3, whistles: 1 }, '🎤 You sang 15 s · 3 reactions · 1 whistles caught'],
      [{ m: 'stageAll', on: true, by: markup }, '🎛 ' + markup + ' switched 3D sound on for every phone'],
      [{ m: 'stageAll', on: false }, '🎛 DJ switched 3D sound off for every phone'],
    ];
    for (const [msg, want] of cases) {
      await p.rx(msg);
      assert.equal(await p.text('#noteLine'), want, JSON.stringify(msg));
    }
    assert.equal(await p.page.evaluate(() => window.hit), undefined);
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

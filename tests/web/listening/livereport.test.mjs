// The listening round's card: the host's words with the devices' names shown as text, never as
// markup, under the plain title, fading after 70 ms a character between 6 and 12 s.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageSuite } from '../harness.mjs';

const pages = pageSuite();

test('the round card shows the report as text and fades', async () => {
  const p = await pages.open({ clock: true });
  const words = 'Pixel<img src=x onerror="window.hit=1">: in place ✓\nBob: moved 40 ms';
  await p.rx({ m: 'liveReport', report: '\u00020,0,0,0,0,0\nIn sync.\n\n' + words });
  const card = () =>
    p.page.evaluate(() => {
      const el = document.querySelector('#toasts .live-report');
      return el && { title: el.firstChild.textContent, body: el.lastChild.textContent, imgs: el.querySelectorAll('img').length };
    });
  assert.deepEqual(await card(), { title: 'Listening round', body: 'In sync.\n\n' + words, imgs: 0 });
  assert.equal(await p.page.evaluate(() => window.hit), undefined);
  await p.page.clock.runFor(5900);
  assert.notEqual(await card(), null, 'a short report stays 6 s');
  await p.page.clock.runFor(200);
  assert.equal(await card(), null);
  await p.close();
});

// The look: both screens fit the program's window side by side and stack on a narrow one, with
// pictures of them left for people to look at; and the round buttons' marks and ripples.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { FIXTURES, INIT, outputDir, pageSuite, party } from '../harness.mjs';

const pages = pageSuite({
  '/brand/social_facebook.svg': join(FIXTURES, 'social_mark.svg'),
  '/brand/social_instagram.png': join(FIXTURES, 'social_mark.png'),
});

// The boxes of the given elements, and whether the page scrolls sideways.
function boxes(page, ids) {
  return page.evaluate((ids) => ({
    sideways: document.scrollingElement.scrollWidth > window.innerWidth,
    ...Object.fromEntries(ids.map((id) => [id, document.getElementById(id).getBoundingClientRect().toJSON()])),
  }), ids);
}

const inside = (r, w, h) => r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 && r.right <= w && r.bottom <= h;

describe('the screens', () => {
  test('home and party fit 1180×780 side by side', async () => {
    const p = await pages.open();
    await p.rx(INIT);
    await p.rx({ m: 'nearby', list: [{ name: 'Midnight Riddim', ip: '192.168.1.40', port: 42901 }] });
    let b = await boxes(p.page, ['btnCreate', 'nearbyTitle', 'btnAllLogs', 'status', 'btnHelp']);
    assert.equal(b.sideways, false);
    for (const id of ['btnCreate', 'nearbyTitle', 'btnAllLogs', 'status', 'btnHelp']) assert.ok(inside(b[id], 1180, 780), id);
    await p.page.screenshot({ path: join(outputDir(), 'home-1180x780.png') });

    await p.rx(party({ queue: [
      { qid: 'q1', title: 'Sunset Groove (extended mix)', videoId: 'abcdefghijk', addedBy: 'Lady Echo' },
      { qid: 'q2', title: 'Bassline Safari', videoId: 'bbcdefghijk', addedBy: 'DJ Comet' },
    ] }));
    await p.rx({ m: 'state', state: { source: 'yt', videoId: 'zbcdefghijk', title: 'Tropical Carnival', playing: false, posMs: 83000, anchorMs: 0, seq: 4 } });
    await p.rx({ m: 'toast', text: '🎛 You have the deck' });
    b = await boxes(p.page, ['stageWrap', 'transport', 'sideCol', 'btnPlay', 'btnLeave2', 'toasts']);
    assert.equal(b.sideways, false);
    for (const id of ['stageWrap', 'transport', 'btnPlay', 'btnLeave2']) assert.ok(inside(b[id], 1180, 780), id);
    assert.ok(b.sideCol.left >= b.stageWrap.right, 'the side column stands beside the stage');
    const toast = await p.page.$eval('.toast', (e) => e.getBoundingClientRect().toJSON());
    assert.ok(toast.left >= b.stageWrap.right, 'the toast keeps off the stage');
    assert.equal(await p.text('#timeLine'), '1:23 / –:––');
    await p.page.screenshot({ path: join(outputDir(), 'party-1180x780.png') });
    await p.close();
  });

  test('a narrow window stacks the columns without scrolling sideways', async () => {
    const p = await pages.open();
    await p.page.setViewportSize({ width: 600, height: 900 });
    await p.rx(INIT);
    let b = await boxes(p.page, ['btnCreate']);
    assert.equal(b.sideways, false);
    await p.rx(party());
    b = await boxes(p.page, ['stageWrap', 'sideCol']);
    assert.equal(b.sideways, false);
    assert.ok(b.sideCol.top >= b.stageWrap.bottom, 'the side column comes under the stage');
    await p.page.screenshot({ path: join(outputDir(), 'party-600x900.png'), fullPage: true });
    await p.close();
  });
});

describe('the round buttons', () => {
  test('a brand\'s mark replaces its emoji, SVG first, then PNG; without one the emoji stays', async () => {
    const p = await pages.open();
    await p.page.waitForSelector('[data-brand="instagram"] img', { timeout: 15000 });
    const shown = await p.page.$$eval('.round[data-brand]', (els) =>
      els.map((e) => [e.dataset.brand, e.querySelector('img') ? new URL(e.querySelector('img').src).pathname : e.textContent]));
    assert.deepEqual(shown, [
      ['web', '🌐'],
      ['facebook', '/brand/social_facebook.svg'],
      ['instagram', '/brand/social_instagram.png'],
      ['tiktok', '🎵'],
      ['youtube', '▶️'],
    ]);
    await p.close();
  });

  test('a press ripples from its point, unless the system asks for reduced motion; it opens the place', async () => {
    for (const reducedMotion of [false, true]) {
      const p = await pages.open({ reducedMotion });
      await p.clearSent();
      // The ripple lives half a second: count it as it comes.
      await p.page.$eval('[data-place="youtube"]', (btn) => {
        window.__ripples = [];
        new MutationObserver((list) => {
          for (const m of list) for (const n of m.addedNodes) if (n.classList.contains('ripple')) window.__ripples.push(n.style.left);
        }).observe(btn, { childList: true });
      });
      await p.page.click('[data-place="youtube"]', { position: { x: 10, y: 12 } });
      const ripples = await p.page.evaluate(() => window.__ripples);
      assert.equal(ripples.length, reducedMotion ? 0 : 1, 'reduced motion: ' + reducedMotion);
      // Centred on the point: 10 px into a 50 px disc puts its left edge about 15 px outside.
      for (const left of ripples) assert.ok(Math.abs(parseFloat(left) + 15) <= 2, left);
      assert.deepEqual(await p.sent(), [{ m: 'openExternal', url: 'https://www.youtube.com/@palimbrosa' }]);
      await p.close();
    }
  });
});

describe('what a person reads and presses stays in sight', () => {
  // Three PCs with long names (24 characters is the most a name keeps) and long device names.
  const members = [
    { id: 'pc-00112233aabbccdd', name: 'Professor Thunder', isHost: true, isDj: true, ip: '192.168.1.20', dev: 'LIVINGROOM-PC-WITH-A-LONG-NAME' },
    { id: 'a1b2c3', name: 'Captain Panther Falcon', isHost: false, isDj: false, ip: '192.168.1.31', dev: 'DESKTOP-7Q2M3K9-KITCHEN-CORNER' },
    { id: 'a1b2c4', name: 'Electric Cyclone', isHost: false, isDj: false, ip: '192.168.1.32', dev: 'Pixel 8 Pro' },
  ];
  const queue = (n) => Array.from({ length: n }, (_, i) => ({ qid: 'q' + i, title: 'Song number ' + i, videoId: 'abcdefghij' + i, addedBy: 'Electric Cyclone' }));
  const asHost = (n) => party({ members, hostName: 'Professor Thunder', queue: queue(n) });
  const asMember = (n) => party({ members, hostName: 'Professor Thunder', role: 2, myId: 'a1b2c4', queue: queue(n) });

  test('names are shown whole beside long device names', async () => {
    const p = await pages.open();
    await p.rx(INIT);
    for (const width of [1180, 1000]) {
      await p.page.setViewportSize({ width, height: 780 });
      await p.rx(asHost(1));
      await p.rx({ m: 'idle', list: [{ name: 'Golden Comet Velvet', model: 'SM-G991B Galaxy S21 5G', ip: '192.168.1.40', port: 42902, nonce: 'n1' }] });
      const cut = await p.page.$$eval('#memberList .member-name, #idlePhones .member-name', (els) =>
        els.filter((e) => e.scrollWidth > e.clientWidth + 1).map((e) => e.textContent));
      assert.deepEqual(cut, [], 'at ' + width + ' px');
    }
    await p.close();
  });

  test('the floating microphone and the games button never cover Leave', async () => {
    const p = await pages.open();
    await p.rx(INIT);
    const covered = [];
    for (const [name, view] of [['host', asHost], ['member', asMember]]) {
      for (const n of [0, 2, 4]) {
        for (const scrolled of [false, true]) {
          await p.rx(view(n));
          await p.page.evaluate((scrolled) => { const c = document.getElementById('sideCol'); c.scrollTop = scrolled ? c.scrollHeight : 0; }, scrolled);
          // The microphone snaps in 260 ms and the games button follows it.
          await new Promise((ok) => setTimeout(ok, 700));
          const hits = await p.page.evaluate(() => {
            const out = [];
            for (const id of ['btnLeave', 'btnLeave2']) {
              const e = document.getElementById(id);
              const b = e.getBoundingClientRect();
              for (let i = 1; i < 6; i++) for (let j = 1; j < 4; j++) {
                const x = b.left + (b.width * i) / 6;
                const y = b.top + (b.height * j) / 4;
                if (b.width === 0 || y < 0 || y >= innerHeight) continue;
                const at = document.elementFromPoint(x, y);
                if (at && at.closest('#micFab, #gamesFab')) out.push(id + ' under ' + at.closest('#micFab, #gamesFab').id);
              }
            }
            return [...new Set(out)];
          });
          if (hits.length) covered.push(name + ', ' + n + ' songs queued' + (scrolled ? ', scrolled' : '') + ': ' + hits.join(', '));
        }
      }
    }
    assert.deepEqual(covered, []);
    await p.close();
  });
});

// The frame's road with the native side: boot, "init", "party", the screens, the status line, the
// opening and the tour.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { INIT, pageSuite, party } from '../harness.mjs';

const pages = pageSuite();

describe('boot and the bridge', () => {
  test('boot sends "ready" once, and nothing else before the native side answers', async () => {
    const p = await pages.open();
    assert.deepEqual(await p.sent(), [{ m: 'ready' }]);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('the receiver ignores what is not a message object and goes on working', async () => {
    const p = await pages.open();
    for (const junk of [null, 5, 'toast', [], ['toast'], { m: 'noSuchMessage' }, { text: 'no name' }]) {
      await p.rx(junk);
    }
    await p.rx({ m: 'toast', text: 'still here' });
    assert.deepEqual(await p.toasts(), ['still here']);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a page host with WebView2\'s channel gets the posts instead of the substitute', async () => {
    const p = await pages.open({
      before: () => {
        window.__host = [];
        window.chrome = { webview: { postMessage: (text) => window.__host.push(JSON.parse(text)) } };
      },
    });
    assert.deepEqual(await p.page.evaluate(() => window.__host), [{ m: 'ready' }]);
    assert.deepEqual(await p.sent(), []);
    await p.close();
  });

  test('the stage frame\'s lines go on with their channel, SYNC when they have none, cut to 300', async () => {
    const p = await pages.open();
    await p.clearSent();
    await p.page.evaluate(() => {
      window.broxFromPlayer({ m: 'log', line: 'x'.repeat(400) });
      window.broxFromPlayer({ m: 'log', ch: 'DRIFT', line: 'drift line' });
      window.broxFromPlayer({ m: 'videoTitle', videoId: 'abcdefghijk', title: 'Song' });
      window.broxFromPlayer('not an object');
    });
    assert.deepEqual(await p.sent(), [
      { m: 'log', ch: 'SYNC', line: 'x'.repeat(300) },
      { m: 'log', ch: 'DRIFT', line: 'drift line' },
      { m: 'videoTitle', videoId: 'abcdefghijk', title: 'Song' },
    ]);
    await p.close();
  });

  test('the player\'s idle touch asks for a move over the centre of the stage, a pixel apart each time', async () => {
    const p = await pages.open();
    await p.page.evaluate(() => window.broxFromPlayer({ m: 'idleTouch', n: 1 }));
    assert.deepEqual(await p.sentNamed('idleTouch'), [], 'no stage on screen, no touch');
    await p.rx(party());
    await p.clearSent();
    await p.page.evaluate(() => {
      window.broxFromPlayer({ m: 'idleTouch', n: 2 });
      window.broxFromPlayer({ m: 'idleTouch', n: 3 });
    });
    const r = await p.page.$eval('#stage', (e) => e.getBoundingClientRect().toJSON());
    const x = Math.round(r.left + r.width / 2);
    const y = Math.round(r.top + r.height / 2);
    assert.deepEqual(await p.sent(), [{ m: 'idleTouch', n: 2, x, y }, { m: 'idleTouch', n: 3, x: x + 1, y: y + 1 }]);
    await p.close();
  });
});

describe('init and party', () => {
  test('"init" fills the home screen and starts the search for parties', async () => {
    const p = await pages.open();
    await p.rx({ ...INIT, partyName: '' });
    assert.equal(await p.page.inputValue('#myName'), 'DJ Comet');
    // An empty party name is replaced by a drawn one: two words of the lists.
    assert.match(await p.page.inputValue('#partyName'), /^\S+ \S+( \S+)?$/);
    assert.deepEqual(await p.sentNamed('scan'), [{ m: 'scan', on: true }]);
    assert.deepEqual(await p.sentNamed('setLang'), [], '"init" sets the language without sending it back');
    await p.close();
  });

  test('the help sheet names the program, its version and this PC', async () => {
    const p = await pages.open();
    await p.rx(INIT);
    await p.page.click('#btnHelp');
    const small = await p.page.$$eval('.sheet .small', (els) => els.map((e) => e.textContent));
    assert.ok(small.includes('Palimbrosa for Linux 6.65.1 · LIVINGROOM-PC'), JSON.stringify(small));
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test('a "party" with role 1 shows the party screen and stops the search once', async () => {
    const p = await pages.open();
    await p.rx(INIT);
    await p.clearSent();
    await p.rx(party());
    assert.equal(await p.visible('#party'), true);
    assert.equal(await p.visible('#home'), false);
    await p.rx(party({ queue: [{ qid: 'q1', title: 'Second song', videoId: 'abcdefghijk', addedBy: 'Lady Echo' }] }));
    // Features may ask for their own views on entering; the search is stopped once.
    assert.deepEqual(await p.sentNamed('scan'), [{ m: 'scan', on: false }]);
    assert.equal(await p.text('#status'), 'Hosting · 2 in the party');
    assert.match(await p.text('#queueList'), /Second song/);

    // Out of the party: home again, and the nearby list is searched for anew.
    await p.rx(party({ role: 0, members: [], queue: [] }));
    assert.equal(await p.visible('#home'), true);
    assert.equal(await p.visible('#btnLeave'), false);
    assert.deepEqual(await p.sentNamed('scan'), [{ m: 'scan', on: false }, { m: 'scan', on: true }]);
    await p.close();
  });

  test('the status line follows the role, the line and the hold', async () => {
    const p = await pages.open();
    await p.rx(INIT);
    const member = { role: 2, djId: 'a1b2c3' };
    const steps = [
      [{ role: 0, members: [] }, 'Not in a party yet', 'status'],
      [{ ...member, connected: false }, 'Connecting…', 'status busy'],
      [{ ...member, connected: true }, 'In the party · 2', 'status live'],
      [{ ...member, connected: false }, 'Reconnecting…', 'status busy'],
      [{ ...member, connected: false, netHold: true }, 'Holding the party while the network is away…', 'status busy'],
      [{ role: 1 }, 'Hosting · 2 in the party', 'status live'],
    ];
    for (const [over, text, cls] of steps) {
      await p.rx(party(over));
      assert.equal(await p.text('#status'), text, JSON.stringify(over));
      assert.equal(await p.page.getAttribute('#status', 'class'), cls);
    }
    await p.close();
  });

  test('names from the network are shown as text, cleaned and cut', async () => {
    const p = await pages.open();
    await p.rx(INIT);
    await p.rx(party({
      partyName: '<img src=x onerror="window.__owned=1">',
      members: [
        { id: 'x', name: 'Evil\u202Etxt.exe\u0007 with a long name', isHost: true },
        // 23 letters and a family: the cut at 24 characters keeps the family whole.
        { id: 'y', name: 'a'.repeat(23) + '👨\u200D👩\u200D👧' + 'zz' },
        // Nothing left after cleaning: named in the person's language.
        { id: 'z', name: '\u202E\u0007' },
      ],
    }));
    assert.equal(await p.page.$('#partyTitle img'), null);
    assert.equal(await p.page.evaluate(() => window.__owned), undefined);
    assert.deepEqual(await p.page.$$eval('#memberList .member-name', (els) => els.map((e) => e.textContent)),
      ['Eviltxt.exe with a long 🏠', 'a'.repeat(23) + '👨\u200D👩\u200D👧', 'Phone']);
    await p.close();
  });

  test('a page that boots into a running party skips the opening', async () => {
    const p = await pages.open({ skipOpening: false });
    assert.equal(await p.visible('#opening'), true);
    await p.rx(INIT);
    await p.rx(party());
    await p.page.waitForSelector('#opening', { state: 'hidden' });
    await p.close();
  });
});

describe('the opening and the tour', () => {
  test('an "init" for a person not yet onboarded starts the tour once the opening ends', async () => {
    const p = await pages.open({ clock: true, skipOpening: false });
    await p.rx({ ...INIT, onboarded: false, tourSeen: 0 });
    assert.equal(await p.visible('#tour'), false, 'not over the opening');
    await p.page.clock.runFor(6100);
    assert.equal(await p.visible('#opening'), false);
    assert.equal(await p.visible('#tour'), true);
    assert.equal(await p.text('#tourTitle'), 'Welcome to Palimbrosa!');
    await p.close();
  });

  test('the tour walks its six steps, shows each step\'s screen and says "onboarded" once', async () => {
    const p = await pages.open({ clock: true });
    await p.rx({ ...INIT, onboarded: false, tourSeen: 0 });
    await p.page.clock.runFor(100);
    const seen = [];
    for (let i = 0; i < 6; i++) {
      await p.page.clock.runFor(50);
      seen.push([await p.text('#tourTitle'), await p.visible('#party'), await p.visible('#tourSpot')]);
      await p.page.keyboard.press(i === 2 ? 'Enter' : 'ArrowRight');
    }
    assert.deepEqual(seen, [
      ['Welcome to Palimbrosa!', false, false],
      ['Start a party', false, true],
      ['The sync light', true, true],
      ['Sync', true, true],
      ['Add music', true, true],
      ["You're ready!", false, false],
    ]);
    assert.equal(await p.visible('#tour'), false);
    assert.equal(await p.visible('#home'), true, 'the tour ends on the screen it started on');
    assert.deepEqual(await p.sentNamed('onboarded'), [{ m: 'onboarded' }]);

    // Again from the 🐾 button, skipped with Escape: nothing more to tell.
    await p.page.click('#btnTour');
    await p.page.keyboard.press('ArrowRight');
    await p.page.keyboard.press('ArrowLeft');
    assert.equal(await p.text('#tourTitle'), 'Welcome to Palimbrosa!');
    await p.page.keyboard.press('Escape');
    assert.equal(await p.visible('#tour'), false);
    assert.deepEqual(await p.sentNamed('onboarded'), [{ m: 'onboarded' }]);
    await p.close();
  });

  test('the opening lands the brand and ends by itself within 6 s; any key ends it at once', async () => {
    const p = await pages.open({ clock: true, skipOpening: false });
    await p.page.clock.runFor(3000);
    assert.equal(await p.visible('#opening'), true);
    assert.equal(await p.page.$eval('#opening', (e) => e.classList.contains('landed')), false);
    await p.page.clock.runFor(1000);
    assert.equal(await p.page.$eval('#opening', (e) => e.classList.contains('landed')), true);
    await p.page.clock.runFor(2000);
    assert.equal(await p.visible('#opening'), false);

    const q = await pages.open({ clock: true, skipOpening: false });
    await q.page.keyboard.press('Shift');
    await q.page.clock.runFor(400);
    assert.equal(await q.visible('#opening'), false);
    await p.close();
    await q.close();
  });
});

describe('the song\'s time', () => {
  test('a paused song shows its length once the player measures it; a playing one moves with the clock', async () => {
    const p = await pages.inParty();
    const song = { source: 'yt', videoId: 'abcdefghijk', title: 'Song', playing: false, posMs: 83000, anchorMs: 0, seq: 1 };
    await p.rx({ m: 'state', state: song });
    await p.page.evaluate(() => window.broxFromPlayer({ m: 'duration', videoId: 'abcdefghijk', ms: 200000 }));
    assert.equal(await p.text('#timeLine'), '1:23 / 3:20');
    await p.rx({ m: 'clock', g: 500000, off: 0 });
    await p.rx({ m: 'state', state: { ...song, playing: true, anchorMs: 500000 } });
    await p.page.clock.runFor(2000);
    assert.equal(await p.text('#timeLine'), '1:25 / 3:20');
    await p.close();
  });
});

// The lyrics over the picture: which song's lines count, what the dock says while they are
// looked for, the line drawn at the party's position moved by the person's nudge and the
// singer's lead, the curtain, and the received list's bounds.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { INIT, SONG, pageSuite, party } from '../harness.mjs';

const pages = pageSuite();
const KEY = 'y:' + SONG.videoId;
const KAR = { m: 'karaoke', state: { on: true }, me: {} };
const LINES = [{ t: 2000, x: 'one' }, { t: 4000, x: 'two' }, { t: 6000, x: 'three' }];

// A page in a party with karaoke on, the song playing and the dock open.
async function singing(...more) {
  const p = await pages.open({ clock: true, before: () => localStorage.setItem('brox.fmicHint', '1') });
  for (const msg of [INIT, party(), { m: 'clock', g: 0, off: 0 }, { m: 'state', state: SONG }, KAR, ...more]) await p.rx(msg);
  await p.page.click('#micFab');
  await p.clearSent();
  return p;
}
const section = (p) => p.page.$$eval('#karaokeDock .kar-lyrics > *', (els) => els.map((e) => e.textContent).join('\n'));
// The box's two lines once the party's position is `ms` (the draw ticks every 100 ms).
async function at(p, ms) {
  await p.rx({ m: 'clock', g: ms - 100, off: 0 });
  await p.page.clock.runFor(100);
  return p.page.evaluate(() => {
    const box = document.getElementById('lyricsBox');
    return box && !box.hidden ? box.querySelector('.lyrics-now').textContent + ' / ' + box.querySelector('.lyrics-next').textContent : null;
  });
}
const show = (p) => p.page.click('#karaokeDock [data-k="lyr"]');

describe('the lyrics', () => {
  test('the dock looks for the song\'s own lyrics for 20 s; an empty list says none at once', async () => {
    const p = await singing({ m: 'lyrics', k: 'y:another', lines: LINES, shownDefault: true });
    assert.equal(await section(p), 'Lyrics on this PC\n📝 Looking for the lyrics…');
    assert.equal(await at(p, 2500), null, 'lines of another song do not show');
    await p.page.clock.runFor(19600);
    assert.match(await section(p), /Looking for the lyrics/);
    await p.page.clock.runFor(400);
    assert.equal(await section(p), 'Lyrics on this PC\nNo lyrics found for this song');

    await p.rx({ m: 'state', state: { ...SONG, videoId: 'otherSong01', seq: 4 } });
    await p.rx({ m: 'lyrics', k: 'y:otherSong01', lines: [], shownDefault: false });
    assert.equal(await section(p), 'Lyrics on this PC\nNo lyrics found for this song');
    // Without the internet the host's page says so rather than that the song has none.
    await p.rx({ m: 'lyrics', k: 'y:otherSong01', lines: [], shownDefault: false, why: 'unreached' });
    assert.equal(await section(p), 'Lyrics on this PC\nNo lyrics: the lyrics service could not be reached — it needs the internet');
    await p.close();
  });

  test('the line at the party\'s position, moved by the nudge and the singer\'s lead', async () => {
    const p = await singing({ m: 'lyrics', k: KEY, lines: LINES, shownDefault: false });
    assert.equal(await at(p, 2500), null, 'nothing shows until the person asks');
    await show(p);
    const cases = [
      { pos: 1500, want: '♪ / one', why: 'before the first line' },
      { pos: 2100, want: 'one / two' },
      { pos: 6100, want: 'three / ', why: 'after the last line' },
    ];
    for (const c of cases) assert.equal(await at(p, c.pos), c.want, c.why || String(c.pos));

    await p.page.click('#karaokeDock [data-k="lyr+"]');
    await p.page.click('#karaokeDock [data-k="lyr+"]');
    assert.match(await section(p), /\+1\.0 s timing/);
    assert.equal(await at(p, 1050), 'one / two', 'a nudge of +1.0 s shows each line 1 s earlier');
    assert.equal(await at(p, 900), '♪ / one');
    await p.page.click('#karaokeDock [data-k="lyr-"]');
    await p.page.click('#karaokeDock [data-k="lyr-"]');
    await p.rx({ m: 'voiceLead', ms: 300 });
    assert.equal(await at(p, 1750), 'one / two', 'a lead of 300 ms shows the lines 300 ms early');
    assert.equal(await at(p, 1650), '♪ / one');
    await p.rx({ m: 'voiceLead', ms: 0 });

    // The curtain of a player that refused the song hides the words.
    await p.page.evaluate(() => document.getElementById('stageWrap').append(Object.assign(document.createElement('div'), { className: 'stage-curtain' })));
    assert.equal(await at(p, 2500), null);
    await p.page.evaluate(() => document.querySelector('.stage-curtain').remove());
    await p.page.clock.runFor(250);
    assert.equal(await at(p, 2500), 'one / two');

    // The nudge and the switch belong to their song.
    await p.page.click('#karaokeDock [data-k="lyr+"]');
    const next = { ...SONG, videoId: 'otherSong01', seq: 4 };
    await p.rx({ m: 'state', state: next });
    await p.rx({ m: 'lyrics', k: 'y:otherSong01', lines: LINES, shownDefault: false });
    await show(p);
    assert.match(await section(p), /0\.0 s timing/);
    assert.equal(await at(p, 1900), '♪ / one');
    await p.rx({ m: 'karaoke', state: { on: false }, me: {} });
    assert.equal(await at(p, 2500), null);
    await p.rx(KAR);
    assert.equal(await at(p, 2500), null, 'the switch is forgotten when karaoke goes off');
    await p.close();
  });

  test('a list is read to 1,000 lines of times within a day, each cut to 200 characters', async () => {
    const long = 'x'.repeat(250);
    const lines = [{ t: 86400001, x: 'too late' }, { t: -1, x: 'before' }, 'not a line', { t: '5', x: 'text' },
      ...Array.from({ length: 1001 }, (_, i) => ({ t: i * 10, x: i === 999 ? long : 'line ' + i }))];
    const p = await singing({ m: 'lyrics', k: KEY, lines, shownDefault: true });
    assert.equal(await at(p, 20000), 'x'.repeat(200) + ' / ', 'line 1000 of the list and the bad ones are left out');
    assert.equal(await at(p, 15), 'line 1 / line 2');
    await p.close();
  });
});

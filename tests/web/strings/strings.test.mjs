// The string tables: their lookup and fallbacks in the page, the language choice, and the tables
// against their translation sources.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { FIXTURES, INIT, REPO, WEB, launch, open, party, serve } from '../harness.mjs';
import { CODES, build, merged, problems, readSource } from '../../../tools/strings/gen.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

describe('lookup in the page', () => {
  let server;
  before(async () => {
    server = await serve({ '/strings/lang.js': join(FIXTURES, 'lang.js'), '/strings/winlang.js': join(FIXTURES, 'winlang.js') });
  });
  after(async () => server?.close());

  test('a key missing from the language falls back to English, then to the key itself', async () => {
    const p = await open(browser, server.url);
    await p.rx({ ...INIT, lang: 'fr' });
    const got = await p.page.evaluate(() => {
      const { t, w } = window.brox;
      return {
        both: t('BOTH', { name: 'Nuna' }),
        enOnly: t('EN_ONLY'),
        shortRow: t('SHORT_ROW'),
        missing: t('NO_SUCH_KEY'),
        wBoth: w('W_BOTH', { n: 3, name: 'Tiko' }),
        wEnOnly: w('W_EN_ONLY'),
        wMissing: w('W_NO_SUCH_KEY'),
        proto: w('constructor'),
      };
    });
    assert.deepEqual(got, {
      both: 'Les deux, Nuna',
      enOnly: 'English only',
      shortRow: 'Short row',
      missing: 'NO_SUCH_KEY',
      wBoth: '3 partis, Tiko reste, {other} attend',
      wEnOnly: 'English only',
      wMissing: 'W_NO_SUCH_KEY',
      proto: 'constructor',
    });
    await p.close();
  });
});

describe('the language', () => {
  let server;
  before(async () => {
    server = await serve();
  });
  after(async () => server?.close());

  test('"init" sets the language without sending it; the sheet changes every text at once and tells', async () => {
    const p = await open(browser, server.url);
    await p.rx({ ...INIT, lang: 'ja' });
    assert.equal(await p.text('#btnCreate'), '🎉 パーティーを始める');
    assert.equal(await p.text('#btnLang'), '🇯🇵 日本語');
    await p.rx({ ...INIT, lang: 'xx' });
    assert.equal(await p.text('#btnCreate'), '🎉 パーティーを始める', 'an unknown code changes nothing');

    await p.page.click('#btnLang');
    assert.equal(await p.page.locator('.lang-grid .btn').count(), 11);
    await p.page.click('.lang-grid .btn[lang="fr"]');
    assert.equal(await p.text('#btnCreate'), '🎉 Lancer une fête');
    assert.equal(await p.text('#status'), 'Pas encore dans une fête');
    assert.equal(await p.page.getAttribute('#btnHelp', 'title'), 'Aide');
    assert.equal(await p.page.getAttribute('html', 'lang'), 'fr');
    await p.rx(party());
    assert.equal(await p.text('#status'), 'Vous animez · 2 dans la fête');
    assert.deepEqual(await p.sentNamed('setLang'), [{ m: 'setLang', code: 'fr' }]);
    await p.close();
  });

  test('every text the page names has its string in the PC table', () => {
    const html = readFileSync(join(WEB, 'index.html'), 'utf8');
    // The frame and the features that grew up inside it.
    const js = ['app/app.js', 'party/asks.js', 'party/volume.js', 'timing/sync.js'].map((f) => readFileSync(join(WEB, f), 'utf8')).join('\n');
    const named = new Set([
      ...[...html.matchAll(/data-w(?:-title|-ph)?="([A-Z0-9_]+)"/g)].map((m) => m[1]),
      ...[...js.matchAll(/\bw\('([A-Z0-9_]+)'[,)]/g)].map((m) => m[1]),
      ...[...js.matchAll(/label: '([A-Z0-9_]+)'/g)].map((m) => m[1]),
      ...[1, 2, 3, 4, 5, 6].flatMap((n) => ['TOUR_T' + n, 'TOUR_B' + n]),
    ]);
    // A table's strings: its main source and the features' own files beside it.
    const pc = merged('pc').strings;
    const phone = merged('phone').strings;
    assert.deepEqual([...named].filter((k) => !(k in pc)), []);
    const phoneNamed = [...js.matchAll(/\bt\('([A-Z0-9_]+)'[,)]/g)].map((m) => m[1]);
    const toastKeys = /PHONE_TOAST_KEYS = new Set\(\[([^\]]+)\]/.exec(js)[1].match(/[A-Z_]+/g);
    assert.deepEqual([...phoneNamed, ...toastKeys].filter((k) => !(k in phone)), []);
  });
});

// The keys of the strings the main page's scripts and the stage page's words name: every quoted
// key of upper-case words joined by _ (the tour's numbered keys spelt out) and every marked text
// of the document.
const GAMES_SCRIPTS = ['games/games.js', 'games/games-board.js'];

function keysThePagesUse() {
  const html = readFileSync(join(WEB, 'index.html'), 'utf8');
  const scripts = [...html.matchAll(/<script src="([^"]+)"/g)].map((m) => m[1])
    .filter((f) => f !== 'strings/lang.js' && f !== 'strings/winlang.js');
  const keys = new Set([...html.matchAll(/data-[wt](?:-title|-ph)?="([A-Z0-9_]+)"/g)].map((m) => m[1]));
  for (const file of [...scripts, 'stage/facade.js']) {
    const js = readFileSync(join(WEB, file), 'utf8');
    // The games' scripts name their phrases without the "G_" of their keys; a PC string they
    // show goes through the page's w(…).
    const prefix = GAMES_SCRIPTS.includes(file) ? 'G_' : '';
    for (const m of js.matchAll(/(\bw\(\s*)?['"]([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)['"]/g)) keys.add((m[1] ? '' : prefix) + m[2]);
  }
  keys.delete('TOUR_T');
  keys.delete('TOUR_B');
  for (const n of [1, 2, 3, 4, 5, 6]) keys.add('TOUR_T' + n).add('TOUR_B' + n);
  return [...keys];
}

describe('every string the pages use', () => {
  test('is in the PC or the phone table, in all eleven languages', () => {
    const pc = merged('pc').strings;
    const phone = merged('phone').strings;
    const used = keysThePagesUse();
    assert.ok(used.length > 150, 'the walk found the pages\' keys');
    const missing = [];
    for (const key of used) {
      const texts = pc[key] || phone[key];
      if (!texts) missing.push(key);
      else for (const code of CODES) if (typeof texts[code] !== 'string' || !texts[code].trim()) missing.push(key + ' ' + code);
    }
    assert.deepEqual(missing, []);
  });

  describe('in French', () => {
    let server;
    before(async () => {
      server = await serve();
    });
    after(async () => server?.close());

    test('the sync panel, the desk and the transport row show no English words of theirs', async () => {
      const p = await open(browser, server.url, { clock: true });
      await p.rx({ ...INIT, lang: 'fr', micEnabled: true });
      await p.rx(party());
      await p.rx({ m: 'tunes', t: { a1b2c3: [-40, 1] } });
      await p.rx({ m: 'sync', s: 1, span: 120 });
      await p.page.click('#btnSync');
      const lining = await p.text('.sync-head');
      await p.rx({ m: 'sync', s: 2, span: 12 });
      const shown = lining + '\n' + (await p.page.innerText('.sheet')) + '\n' + (await p.page.innerText('#desk')) + '\n' +
        (await p.page.evaluate(() => [...document.querySelectorAll('#transport [title], #desk [title]')]
          .map((e) => e.title).join('\n')));
      const ours = { ...readSource('pc.syncpanel.json').strings, ...readSource('pc.music.json').strings };
      const english = Object.entries(ours)
        .filter(([, t]) => t.fr !== t.en && /[a-z]{3}/.test(t.en))
        .map(([, t]) => t.en.replace(/\{[a-z]+\}.*$/, '').trim())
        .filter((e) => e.length > 4 && shown.includes(e));
      assert.deepEqual(english, []);
      assert.match(lining, /Alignement des lecteurs… \(120 ms d'écart\)/);
      assert.match(shown, /Régler la fête/);
      assert.match(shown, /Vert mais ça sonne faux \? Dites-le/);
      assert.match(shown, /Laisser ce PC écouter/);
      assert.equal(await p.text('#noteLine'), '✅ En rythme !');
      await p.close();
    });

    test('the opening says "Skip" in the language last chosen from its first frame', async () => {
      const p = await open(browser, server.url, { skipOpening: false, before: () => localStorage.setItem('brox.lang', 'fr') });
      assert.equal(await p.page.evaluate(() => !document.getElementById('opening').hidden), true);
      assert.equal(await p.text('#openingSkip'), 'Passer');
      await p.close();
    });
  });
});

describe('the tables and their sources', () => {
  test('web/strings/lang.js and web/strings/winlang.js are what the sources give', () => {
    const { bad, files } = build();
    assert.deepEqual(bad, []);
    for (const [path, text] of Object.entries(files)) {
      assert.equal(readFileSync(join(REPO, path), 'utf8'), text, path + ': run node tools/strings/gen.mjs');
    }
  });

  test('lang.js reads the way the native side reads it', () => {
    const text = readFileSync(join(WEB, 'strings/lang.js'), 'utf8');
    const start = text.indexOf('window.BROX_LANG = ');
    const end = text.lastIndexOf(';');
    assert.ok(start >= 0 && end > start);
    const table = JSON.parse(text.slice(start + 'window.BROX_LANG = '.length, end));
    assert.deepEqual(table.codes, CODES);
    assert.equal(table.keyCount, table.t.length);
    assert.equal(Object.keys(table.keys).length, table.t.length);
    for (const row of table.t) assert.equal(row.length, CODES.length);
  });

  test('a source with a gap or a stray placeholder is refused', () => {
    const all = (text) => Object.fromEntries(CODES.map((c) => [c, text]));
    const cases = [
      [{ K: { ...all('x'), ru: '' } }, ['K: no ru text']],
      [{ K: { ...all('x'), th: undefined } }, ['K: no th text']],
      [{ K: { ...all('{n} x'), vi: '{name} x' } }, ['K: the vi text has placeholders {name}, English has {n}']],
      [{ K: { ...all('x'), de: 'x' } }, ['K: unknown language de']],
      [{ 'lower_case': all('x') }, ['lower_case: keys are upper-case words joined by _']],
      [{ K: all('{n} and {name}') }, []],
    ];
    for (const [strings, want] of cases) {
      assert.deepEqual(problems({ codes: CODES, strings }, { withFlags: false }), want, JSON.stringify(strings));
    }
    assert.deepEqual(problems({ codes: ['en'], strings: {} }, { withFlags: true }), [
      '"codes" must be ' + CODES.join(' '),
      '"flag" needs one text per language',
      '"native" needs one text per language',
    ]);
  });
});

// The native side's sources that word things for the person: src/app and src/party.
function nativeSources() {
  const out = [];
  const walk = (dir) => {
    for (const e of readdirSync(join(REPO, dir), { withFileTypes: true })) {
      const path = dir + '/' + e.name;
      if (e.isDirectory()) walk(path);
      else if (/\.(cpp|h)$/.test(e.name)) out.push([path, readFileSync(join(REPO, path), 'utf8')]);
    }
  };
  walk('src/app');
  walk('src/party');
  return out;
}

describe('the native side\'s words', () => {
  const pc = merged('pc').strings;
  const phone = merged('phone').strings;
  const placeholders = (text) => [...new Set([...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]))].sort();

  test('every toast and note goes as a key with values for exactly its placeholders', () => {
    const bad = [];
    let calls = 0;
    for (const [path, text] of nativeSources()) {
      // A key written where it is sent, with the values given beside it.
      const sent = /\b(?:toastKey|noteKey|toastWords|noteWords|toast\(h,)\(?\s*"([A-Z][A-Z0-9_]*)"((?:[^;]|;(?!\n))*?)\);/g;
      for (const [, key, rest] of text.matchAll(sent)) {
        calls++;
        if (!pc[key]) {
          bad.push(path + ': ' + key + ' is not a PC string');
          continue;
        }
        const given = [...new Set([...rest.matchAll(/\{"([A-Za-z0-9_]+)",/g)].map((m) => m[1]))].sort();
        const wanted = placeholders(pc[key].en);
        // The crate's toasts always carry both "n" and "name", the one form the crate's page reads.
        const crateForm = key.startsWith('DJ_') && given.join() === 'n,name' && wanted.every((w) => given.includes(w));
        if (given.join() !== wanted.join() && !crateForm) bad.push(path + ': ' + key + ' is given {' + given + '} for {' + wanted + '}');
      }
      // Nothing builds a toast or a note of English text beside the one builder of words.
      if (/\{"m",\s*"(?:toast|note)"\}/.test(text)) bad.push(path + ': a toast or note built as text');
    }
    assert.ok(calls > 40, 'the walk found the sends (' + calls + ')');
    assert.deepEqual(bad, []);
  });

  test('every key in the sources that send words is in a table, in all eleven languages', () => {
    const missing = [];
    let keys = 0;
    for (const [path, text] of nativeSources()) {
      if (!/\b(?:toastKey|noteKey|toastWords|noteWords|karToast|OnHostError)\(|"toastKey"/.test(text)) continue;
      for (const m of text.matchAll(/"([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)"/g)) {
        // The host's announcements carry words of its own phrase book, in the host's language.
        if (/(?:hostWords\(|[!=]= )$/.test(text.slice(Math.max(0, m.index - 12), m.index))) continue;
        const key = m[1];
        keys++;
        const texts = pc[key] || phone[key];
        if (!texts) missing.push(path + ': ' + key);
        else for (const code of CODES) if (!texts[code]?.trim()) missing.push(path + ': ' + key + ' ' + code);
      }
    }
    assert.ok(keys > 60, 'the walk found the keys (' + keys + ')');
    assert.deepEqual(missing, []);
  });
});

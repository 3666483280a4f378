// The page's song-start record against the same table as the native one: one wording, one set
// of clamps, one next-lead rule on both sides.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { SongStart, SongStartFromJSON, NextLeadMs, UNKNOWN } = require('../../../web/stage/songstart.js');
const cases = JSON.parse(readFileSync(new URL('../../engine/songstart_cases.json', import.meta.url), 'utf8'));

// Keys in one order, so two written reports compare as the native side's encoder writes them.
const sorted = (o) => Object.fromEntries(Object.entries(o).sort(([a], [b]) => (a < b ? -1 : 1)));

describe('the song-start record in the page', () => {
  test('describes each kind of start as the native side does', () => {
    for (const c of cases.describe) {
      const [s, ok] = SongStartFromJSON(c.report);
      assert.ok(ok);
      assert.equal(s.describe(), c.line, JSON.stringify(c.report));
    }
  });

  test('clamps every value on reading and writes back only what is known', () => {
    for (const c of cases.read) {
      const [s] = SongStartFromJSON(c.report);
      assert.deepEqual(sorted(s.toJSON()), sorted(c.written), JSON.stringify(c.report));
    }
    const [none, ok] = SongStartFromJSON(undefined);
    assert.equal(ok, false);
    assert.equal(none.leadMs, 0);
    assert.equal(none.seq, 0);
    assert.equal(new SongStart().leadMs, UNKNOWN);
  });

  test('a story the engine fills in is sent as the wire form', () => {
    const s = new SongStart();
    Object.assign(s, { seq: 12, leadMs: 5000, primeMs: 3200, slackMs: 1800, started: true, lockMs: 4700 });
    assert.equal(JSON.stringify(s), '{"seq":12,"lu":0,"la":0,"hs":0,"tn":0,"st":1,"ld":5000,"pr":3200,"sl":1800,"lk":4700}');
  });

  test('the next lead', () => {
    for (const [used, slack, late, want] of cases.nextLead) {
      assert.equal(NextLeadMs(used, slack === null ? UNKNOWN : slack, late), want, JSON.stringify([used, slack, late]));
    }
  });
});

// sox's chirp for the ear's tests: the 180 ms linear sweep 1200..3500 Hz under a Hann fade that
// the sound module plays, made by sox itself, as numbers in -1..1.

import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

// A 16-bit mono WAV's samples as numbers in -1..1.
export function wavSamples(path) {
  const b = readFileSync(path);
  let at = 12;
  while (at < b.length) {
    const id = b.toString('ascii', at, at + 4);
    const size = b.readUInt32LE(at + 4);
    if (id === 'data') {
      const out = [];
      for (let i = 0; i + 1 < size; i += 2) out.push(b.readInt16LE(at + 8 + i) / 32768);
      return out;
    }
    at += 8 + size + (size % 2);
  }
  throw new Error('no data in ' + path);
}

// sox's sweep at `rate`, made in the folder dir.
export function soxSweep(dir, rate) {
  const wav = join(dir, 'sweep.wav');
  execFileSync('sox', ['-n', '-r', String(rate), '-c', '1', '-b', '16', wav, 'synth', '0.18', 'sine', '1200-3500', 'fade', 'h', '0.09', '0.18', '0.09', 'vol', '0.85']);
  return wavSamples(wav);
}

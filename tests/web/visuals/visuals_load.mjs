// Loads the visuals' page scripts into a fresh context under node, as the page would load them.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { WEB } from '../harness.mjs';

export function loadVisuals(files = ['visuals/visuals_plan.js']) {
  // Each call gets a window of its own, so the page-wide walk starts afresh.
  const window = {};
  for (const f of files) new Function('window', readFileSync(join(WEB, f), 'utf8') + '\n//# sourceURL=' + f)(window);
  return window.BroxVisuals;
}

// The bit pattern of a single-precision float, as Java's Float.floatToRawIntBits gives it.
export function floatBits(x) {
  const f = new Float32Array([x]);
  return new Int32Array(f.buffer)[0];
}

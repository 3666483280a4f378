// A page benchmark runs itself again inside a network namespace of its own (scripts/in-netns.sh),
// so that its browser never reaches this machine's network: outside one, this runs the calling
// script there with the same arguments and ends with its status.

import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

export function inOwnNetns(scriptUrl) {
  if (process.env.PALIMBROSA_IN_NETNS === '1') return;
  const repo = fileURLToPath(new URL('../', import.meta.url));
  const self = fileURLToPath(scriptUrl);
  const r = spawnSync(join(repo, 'scripts/in-netns.sh'), [process.execPath, self, ...process.argv.slice(2)], { stdio: 'inherit' });
  process.exit(r.status ?? 1);
}

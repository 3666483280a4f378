#!/usr/bin/env bash
# Runs a command inside a network namespace of its own with only loopback up. The first screen
# sweeps the local /24 for parties, and the machine's own network is not ours to sweep: the
# tests and benchmarks run in here, so nothing they send can leave the machine. Tests that make
# namespaces of their own (veth pairs, bridges) make them from inside this one.
set -euo pipefail
if [ "$#" -eq 0 ]; then
  echo "usage: scripts/in-netns.sh command [args...]" >&2
  exit 2
fi
if [ "${PALIMBROSA_IN_NETNS:-}" = 1 ]; then
  exec "$@"
fi
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo --preserve-env); fi
exec "${sudo_cmd[@]}" unshare --net -- env PALIMBROSA_IN_NETNS=1 bash -c '
  ip link set lo up
  echo "== in a network namespace of its own: $(ip -o link show | cut -d: -f2 | tr -d " " | paste -sd " ") (nothing leaves this machine)"
  exec "$@"' in-netns "$@"

#!/usr/bin/env bash
# Runs every test of build/test through ctest, JOBS at a time.
#
# Many tests play real sound, drive a real browser or run whole programs against real time; on
# a machine busy with the rest of the suite one of them now and then misses a deadline that it
# keeps alone. A failed test therefore gets one more run, alone and one at a time, and the run
# passes only if it passes then; both runs' output stays in the log, and the flaky ones are named
# last. More than a handful of failures is not a busy machine: those fail the run at once.
set -uo pipefail
jobs="${1:-$(nproc)}"
max_again=5
cd "$(dirname "$0")/../build/test" || exit 2

ctest --output-on-failure -j "$jobs" --timeout 600
rc=$?
[ "$rc" -eq 0 ] && exit 0

failed_log=Testing/Temporary/LastTestsFailed.log
if [ ! -s "$failed_log" ]; then
  echo "== ctest failed (exit $rc) without naming a failed test" >&2
  exit "$rc"
fi
failed=$(cut -d: -f2- "$failed_log")
count=$(wc -l < "$failed_log")
if [ "$count" -gt "$max_again" ]; then
  echo "== $count tests failed: more than $max_again is not a busy machine; not running them again" >&2
  exit "$rc"
fi

echo "== $count test(s) failed under load; once more, alone and one at a time:"
echo "$failed" | sed 's/^/   /'
ctest --rerun-failed --output-on-failure -j 1 --timeout 600
rc=$?
if [ "$rc" -eq 0 ]; then
  echo "== passed alone after failing under load (flaky on a busy machine):"
  echo "$failed" | sed 's/^/   /'
fi
exit "$rc"

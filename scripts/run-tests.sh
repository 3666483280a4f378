#!/usr/bin/env bash
# Runs every test of build/test through ctest: the serial tier alone, then the rest JOBS at a time.
#
# Many tests play real sound, drive a real browser or run whole programs against real time; on
# a machine busy with the rest of the suite one of them now and then misses a deadline that it
# keeps alone. A failed test therefore gets one more run, alone and one at a time, and the run
# passes only if it passes then; both runs' output stays in the log, and the flaky ones are named
# last. More failures than a starved machine gives are not a busy machine: those fail the run at
# once. (With every core taken by the parallel tier, seven tests that keep real time were seen to
# miss a deadline in one run; on a machine at half its usual speed, thirteen, across the voice,
# network and page suites. Each had passed in the runs before.)
set -uo pipefail
jobs="${1:-$(nproc)}"
max_again=20
cd "$(dirname "$0")/../build/test" || exit 2
failed_log=Testing/Temporary/LastTestsFailed.log

# The serial tier (label "serial": tests that read milliseconds off real sound or real time) runs
# first and on its own, one test at a time, then the rest JOBS at a time. Inside one ctest run a
# serial test waits until every running test has ended and starts nothing beside it, so the
# cores stood idle behind the longest page suite two dozen times a run.
failed=""
ctest --output-on-failure -L serial -j 1 --timeout 600
rc_serial=$?
[ "$rc_serial" -ne 0 ] && failed=$(cut -d: -f2- "$failed_log" 2>/dev/null)
ctest --output-on-failure -LE serial -j "$jobs" --timeout 600
rc_rest=$?
[ "$rc_rest" -ne 0 ] && failed=$(printf '%s\n%s' "$failed" "$(cut -d: -f2- "$failed_log" 2>/dev/null)")
[ "$rc_serial" -eq 0 ] && [ "$rc_rest" -eq 0 ] && exit 0

failed=$(printf '%s\n' "$failed" | sed '/^$/d')
if [ -z "$failed" ]; then
  echo "== ctest failed (exit $rc_serial, $rc_rest) without naming a failed test" >&2
  exit 1
fi
count=$(printf '%s\n' "$failed" | wc -l)
if [ "$count" -gt "$max_again" ]; then
  echo "== $count tests failed: more than $max_again is not a busy machine; not running them again" >&2
  exit 1
fi

echo "== $count test(s) failed under load; once more, alone and one at a time:"
echo "$failed" | sed 's/^/   /'
# Test names are letters, digits, underscores and dots; the dots are matched as themselves.
regex="^($(printf '%s\n' "$failed" | sed 's/\./\\./g' | paste -sd '|'))\$"
ctest -R "$regex" --output-on-failure -j 1 --timeout 600
rc=$?
if [ "$rc" -eq 0 ]; then
  echo "== passed alone after failing under load (flaky on a busy machine):"
  echo "$failed" | sed 's/^/   /'
fi
exit "$rc"

#!/usr/bin/env bash
# Runs the race tests of one ThreadSanitizer binary: race-tests.sh BINARY 'Filter.*:Other.*'.
# Each pattern of the filter must name at least one test, so a race test whose file is missing
# from its folder's race binary (palimbrosa_race_tests in tests/<pkg>/CMakeLists.txt) fails the
# run instead of silently not running; and each race test the binary holds must be in the filter.
#
# A race the thread checker reports fails the run at once: that is what these tests are for, and
# a second run that happens not to meet it proves nothing. A test that failed an assertion gets
# one more run alone, as scripts/run-tests.sh gives the rest of the suite: the tests wait for
# what they need far longer than any machine takes, yet the whole binary shares a busy machine.
# It is named either way; failing again fails the run. A binary that hangs past the bound below
# is a deadlock, and said so.
set -uo pipefail
bin="$1"
filter="$2"
max_again=3
hang_after=30m
name=$(basename "$bin")
IFS=':' read -ra patterns <<< "$filter"
for p in "${patterns[@]}"; do
  if ! "$bin" --gtest_list_tests --gtest_filter="$p" | grep -q '^  '; then
    echo "== no race test in $name matches '$p': is its file among that folder's race test files (tests/*/CMakeLists.txt)?" >&2
    exit 1
  fi
done

# Every race test the binary holds (a suite named ...Race, or a case named Racing...) is in the
# filter: one left out would never meet the thread checker, and nothing else would say so.
listed() {
  "$bin" --gtest_list_tests "$@" | awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }' | sort
}
left_out=$(comm -23 <(listed | grep -E '^[A-Za-z0-9_]+Race\.|\.Racing') \
  <(listed --gtest_filter="$filter"))
if [ -n "$left_out" ]; then
  echo "== race tests in $name that the race phase leaves out (add them to its filter in the Makefile):" >&2
  echo "$left_out" | sed 's/^/   /' >&2
  exit 1
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT

# Runs the binary on a filter, its output both shown and kept in $log; its exit status.
run() {
  TSAN_OPTIONS=halt_on_error=1 timeout --signal=ABRT "$hang_after" "$bin" --gtest_filter="$1" \
    2>&1 | tee "$log"
  return "${PIPESTATUS[0]}"
}
# The test that was running when the binary stopped: the last one started and not ended.
running() {
  awk '/^\[ RUN      \]/ { t = $4 } /^\[       OK \]|^\[  FAILED  \]/ { t = "" } END { print t }' "$log"
}
# Stops the run when the binary did not end by itself with failed assertions: a race, a
# deadlock past the bound, or a crash. Returns when only assertions failed.
fatal() {
  local rc="$1"
  if grep -q 'WARNING: ThreadSanitizer' "$log"; then
    echo "== $name: ThreadSanitizer reported a race in $(running); a race is not run again" >&2
    exit 1
  fi
  if [ "$rc" -eq 124 ]; then
    echo "== $name: deadlock — $(running) had not ended after $hang_after" >&2
    exit 1
  fi
  if ! grep -q '^\[  FAILED  \] .* ([0-9]* ms)$' "$log"; then
    echo "== $name ended with exit status $rc in $(running), with no failed assertion: a crash" >&2
    exit 1
  fi
}

run "$filter"
rc=$?
[ "$rc" -eq 0 ] && exit 0
fatal "$rc"

failed=$(sed -n 's/^\[  FAILED  \] \([A-Za-z0-9_./]*\) ([0-9]* ms)$/\1/p' "$log" | sort -u)
count=$(printf '%s\n' "$failed" | wc -l)
if [ "$count" -gt "$max_again" ]; then
  echo "== $name: $count race tests failed: more than $max_again is not a busy machine; not running them again" >&2
  exit 1
fi
echo "== $name: $count race test(s) failed; once more, alone and one at a time:"
echo "$failed" | sed 's/^/   /'
while read -r t; do
  run "$t"
  rc=$?
  if [ "$rc" -ne 0 ]; then
    fatal "$rc"
    echo "== $name: $t failed twice" >&2
    exit 1
  fi
done <<< "$failed"
echo "== $name: passed alone after failing in the whole run (slow on a busy machine):"
echo "$failed" | sed 's/^/   /'
exit 0

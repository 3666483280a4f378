#!/usr/bin/env bash
# Runs one tier of the tests of build/test through ctest, or runs again alone those that failed:
#
#   scripts/run-tests.sh serial JOBS   the serial tier (label "serial": tests that read
#                                      milliseconds off real sound or real time)
#   scripts/run-tests.sh rest JOBS     every other test: those that drive a browser (label
#                                      "browser") JOBS at a time, the rest beside them half
#                                      as many at a time
#   scripts/run-tests.sh unit JOBS     of the rest, those that drive no browser, JOBS at a time
#   scripts/run-tests.sh browser JOBS  of the rest, those that drive a browser, three at a time
#                                      however few the cores (on a small machine)
#   scripts/run-tests.sh again         the tests either tier named as failed, alone
#   scripts/run-tests.sh lanes JOBS    how many lanes the serial tier runs in (0: alone)
#
# The serial tier runs in lanes of four cores each, a lane's tests one after another and held to
# its own cores (each test has its own sound server, browsers and namespaces): no serial test
# takes the processor from another, and each has more of it than alone on a small machine. On a
# machine of fewer than four cores it runs one test at a time on them all. On four or more,
# scripts/test-phases.sh runs the rest beside it in the scheduler's idle class.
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
tier="${1:?usage: scripts/run-tests.sh serial|rest|unit|browser JOBS, or scripts/run-tests.sh again}"
jobs="${2:-$(nproc)}"
max_again=20
# The cores of a lane of the serial tier: twice what the smallest machine gives a serial test.
lane_cores=4
cd "$(dirname "$0")/../build/test" || exit 2
# The names of each tier's failed tests, one a line. Both tiers run at once in this folder, so
# each keeps its own list rather than ctest's one LastTestsFailed.log.
failed_list() { echo "Testing/failed-$1.txt"; }

# The serial tier's page suites need nothing built, so make test starts the tier with them while
# its binaries are built beside it: scripts/test-phases.sh keeps "building" in this file until
# that build ends, then its exit status. Waits for it; succeeds when that build succeeded, or when
# there is no such file (the tier run by hand on a build already made).
serial_built=.serial-built
wait_serial_build() {
  while [ "$(cat "$serial_built" 2>/dev/null)" = building ]; do sleep 1; done
  [ ! -e "$serial_built" ] || [ "$(cat "$serial_built")" = 0 ] && return 0
  echo "== the serial tier's build failed: its tests that need it are not run" >&2
  return 1
}

# Runs ctest with the arguments, its output shown; writes the names it says failed to $1's list.
# Its exit status.
run_tier() {
  local name="$1"
  shift
  local log
  log=$(mktemp)
  ctest --output-on-failure --timeout 600 "$@" 2>&1 | tee "$log"
  local rc="${PIPESTATUS[0]}"
  # ctest ends with "The following tests FAILED:" and a line "<tab> 12 - Suite.Case (Failed)"
  # for each.
  sed -n '/^The following tests FAILED:/,$ s/^[[:space:]]*[0-9]* - \([^ ]*\) (.*)$/\1/p' "$log" \
    >"$(failed_list "$name")"
  rm -f "$log"
  # A run that failed without naming a test (ctest itself failed) cannot be run again.
  if [ "$rc" -ne 0 ] && [ ! -s "$(failed_list "$name")" ]; then
    echo "== ctest failed (exit $rc) without naming a failed test" >&2
    echo '!unnamed' >"$(failed_list "$name")"
  fi
  return "$rc"
}

# The processors this process may run on, one a line.
allowed_cpus() {
  local part
  for part in $(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr ',' ' '); do
    if [[ "$part" == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}

# How many lanes of the serial tier JOBS and the processors this process may use give; none on a
# machine of fewer than four cores, where the tier runs alone on them all.
lanes() {
  local cpus
  cpus=$(allowed_cpus | wc -l)
  [ "$jobs" -lt "$cpus" ] && cpus=$jobs
  echo $(( cpus / lane_cores ))
}

# Takes the first line off the queue file (under its lock) and prints it; nothing when it is empty.
queue_pop() { flock "$1.lock" bash -c 'head -1 "$1"; sed -i 1d "$1"' pop "$1"; }

# Runs the one test NAME through a ctest run of its own, after the command in the further
# arguments (a lane's taskset), its output kept in OUT: prints its result line headed by HEAD,
# or its whole output, and adds its name to the failed list LIST when it failed. Its status.
#   run_alone NAME HEAD LIST OUT [command...]
run_alone() {
  local name="$1" head="$2" list="$3" out="$4"
  shift 4
  "$@" ctest -R "^${name//./\\.}\$" --output-on-failure --timeout 600 >"$out" 2>&1
  # A name ctest matched to no test would pass having run nothing.
  if [ $? -eq 0 ] && grep -qE '^ *1/1 Test' "$out"; then
    echo "$head$(grep -E '^ *1/1 Test' "$out" | sed 's/^ *1\/1 //')"
    return 0
  fi
  echo "$head$name failed; its output:"
  cat "$out"
  # One short line appended at once: the runs beside it cannot interleave with it.
  echo "$name" >>"$list"
  return 1
}

# The serial tier in lanes of $lane_cores cores: each lane takes the next test from a shared queue (the
# page suites, the longest, first) and runs it held to the lane's cores. A test's output is
# shown whole once it ends, so that the lanes' lines do not interleave.
serial_in_lanes() {
  local lanes="$1"
  local cpus
  mapfile -t cpus < <(allowed_cpus)
  local queue
  queue=$(mktemp)
  # The page suites first (the longest, and they need nothing built), then a mark: the lane that
  # reaches it waits for the serial build and puts the tier's other tests in its place, which
  # ctest knows of only once their binaries are built.
  serial_names() { ctest -N -L serial "$@" | sed -n 's/^ *Test *#[0-9]*: \([^ ]*\)$/\1/p'; }
  { serial_names -R '^web_'; echo '@built'; } >"$queue"
  echo "== the serial tier in $lanes lanes of $lane_cores cores: its page suites, then its other tests"
  : >"$(failed_list serial)"
  : >"$(failed_list serial-pages)"
  : >"$queue.count"
  local k
  for ((k = 0; k < lanes; k++)); do
    local cores
    cores=$(printf '%s\n' "${cpus[@]:$((lane_cores * k)):lane_cores}" | paste -sd,)
    (
      local name out
      out=$(mktemp)
      # Takes the first name off the queue; fails when it is empty. At the mark, waits for the
      # serial build and puts the other tests in the mark's place (the first lane there does).
      next() {
        while [ "$(flock "$queue.lock" head -1 "$queue")" = '@built' ]; do
          wait_serial_build || return 1
          local rest
          rest=$(serial_names -E '^web_')
          flock "$queue.lock" bash -c '[ "$(head -1 "$1")" = "@built" ] || exit 0
            { sed 1d "$1"; printf "%s\n" "$2"; } >"$1.new" && mv "$1.new" "$1"' put "$queue" "$rest"
        done
        queue_pop "$queue"
      }
      while true; do
        if ! name=$(next); then
          flock "$queue.lock" bash -c 'echo "$1" >>"$2"' add '!unnamed' "$(failed_list serial)"
          break
        fi
        [ -n "$name" ] || break
        echo "$name" >>"$queue.count"
        run_alone "$name" "[cores $cores] " "$(failed_list serial)" "$out" taskset -c "$cores"
      done
      rm -f "$out"
    ) &
  done
  wait
  local count failed
  count=$(wc -l <"$queue.count")
  rm -f "$queue" "$queue.lock" "$queue.count"
  failed=$(wc -l <"$(failed_list serial)")
  echo "== the serial tier: $((count - failed)) of $count tests passed"
  [ "$failed" -eq 0 ]
}

# The rest's browser tests from a queue, each through its own ctest run: while the serial tier
# runs beside them, as many at once as ctest gave them (a third of JOBS: each took three or four
# of its slots), and three quarters of JOBS once it has ended. On eight cores the serial tier and
# every other test had ended by 723 s and the browser tests ran on two at a time to 1,001 s, the
# end of make test, beside nothing. scripts/test-phases.sh keeps $serial_running while the tier
# runs; without it (this tier run by hand) three quarters of JOBS start at once. A test's output
# is shown whole once it ends, so that the runs' lines do not interleave.
serial_running=.serial-running
browser_pool() {
  local few=$(( jobs / 3 > 1 ? jobs / 3 : 1 ))
  local many=$(( 3 * jobs / 4 > few ? 3 * jobs / 4 : few ))
  local queue
  queue=$(mktemp)
  ctest -N -L browser -LE serial | sed -n 's/^ *Test *#[0-9]*: \([^ ]*\)$/\1/p' >"$queue"
  local count
  count=$(wc -l <"$queue")
  echo "== $count browser tests, $few at a time beside the serial tier and $many once it has ended"
  : >"$(failed_list rest-browser)"
  local k
  for ((k = 0; k < many; k++)); do
    (
      local name out
      out=$(mktemp)
      # A mark left behind by a make test cut short holds them only while the queue lasts.
      if [ "$k" -ge "$few" ]; then
        while [ -e "$serial_running" ] && [ -s "$queue" ]; do sleep 2; done
      fi
      while true; do
        name=$(queue_pop "$queue")
        [ -n "$name" ] || break
        run_alone "$name" "" "$(failed_list rest-browser)" "$out"
      done
      rm -f "$out"
    ) &
  done
  wait
  rm -f "$queue" "$queue.lock"
  local failed
  failed=$(wc -l <"$(failed_list rest-browser)")
  echo "== the browser tests: $((count - failed)) of $count passed"
  [ "$failed" -eq 0 ]
}

# The rest of the suite in two runs at once. A browser test takes three or four of ctest's
# job slots, and ctest starts a test only when its slots are free together: in one run with the
# unit tests, which take one slot each and end within a second, every slot was taken again as
# soon as it came free, and the browser tests all ran at the end, two or three at a time with
# the cores half idle. The unit tests run beside them with half as many slots of their own (the
# browser tests given half as many again smeared the serial tier beside them: on eight cores
# five of its 48 tests missed their bounds, where one or two did with these). Both
# runs' output is shown once both have ended. On a machine of fewer than four cores the whole
# rest runs in one ctest run.
rest_tiers() {
  local out
  out=$(mktemp -d)
  local unit_jobs=$(( jobs / 2 > 1 ? jobs / 2 : 1 ))
  browser_pool >"$out/browser.log" 2>&1 &
  local browser=$!
  run_tier rest-unit -LE 'serial|browser' -j "$unit_jobs" >"$out/unit.log" 2>&1 &
  local unit=$!
  wait "$browser"
  local rc_browser=$?
  wait "$unit"
  local rc_unit=$?
  echo "== the tests that drive a browser:"
  cat "$out/browser.log"
  echo "== the other tests, $unit_jobs job slots:"
  cat "$out/unit.log"
  rm -rf "$out"
  [ "$rc_browser" -eq 0 ] && [ "$rc_unit" -eq 0 ]
}

# A browser suite spends most of its time waiting on its pages and takes about half a core while
# it runs, yet asks ctest for three or four slots: on two cores, given as many slots as cores,
# each ran alone, and the 103 of them took half an hour one after another with a core and a half
# idle. On a small machine they are given nine slots, two to three at once, whatever the cores.
small_browser_slots=9

case "$tier" in
  lanes) lanes; exit 0 ;;
  unit) run_tier rest-unit -LE 'serial|browser' -j "$jobs"; exit $? ;;
  browser)
    slots=$jobs
    [ "$(lanes)" -lt 1 ] && [ "$slots" -lt "$small_browser_slots" ] && slots=$small_browser_slots
    run_tier rest-browser -L browser -LE serial -j "$slots"
    exit $? ;;
  serial)
    n=$(lanes)
    if [ "$n" -ge 1 ]; then serial_in_lanes "$n"; exit $?; fi
    run_tier serial-pages -L serial -R '^web_' -j 1
    rc=$?
    if wait_serial_build; then
      run_tier serial -L serial -E '^web_' -j 1 || rc=1
    else
      echo '!unnamed' >"$(failed_list serial)"
      rc=1
    fi
    exit $rc ;;
  # Where the tier has no lanes a browser test takes every slot and runs alone, as it must there.
  rest) if [ "$(lanes)" -ge 1 ]; then rest_tiers; else
      : >"$(failed_list rest-browser)"
      run_tier rest-unit -LE serial -j "$jobs"
    fi
    exit $? ;;
  again) ;;
  *) echo "scripts/run-tests.sh: no tier '$tier' (serial, rest, unit, browser, again or lanes)" >&2; exit 2 ;;
esac

failed=$(cat "$(failed_list serial-pages)" "$(failed_list serial)" "$(failed_list rest-browser)" "$(failed_list rest-unit)" \
  2>/dev/null | sed '/^$/d')
if [ -z "$failed" ] || grep -q '^!unnamed' <<<"$failed"; then
  echo "== a tier failed without naming its failed tests: nothing to run again" >&2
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

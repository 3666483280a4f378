#!/usr/bin/env bash
# make test once the test build is configured: every build and every test, and the wall time of
# each phase printed last.
#
#   scripts/test-phases.sh JOBS STARTED
#
# STARTED is when make test began (seconds since the epoch): its set-up's phase ends now.
#
# The serial tier (scripts/run-tests.sh) reads milliseconds off real sound and spends most of its
# time waiting for that sound to play: alone, it left the processor idle for the better part of
# twenty minutes. On a machine of four cores or more, where the tier's tests run in lanes of four
# cores each, everything else therefore runs beside it in the scheduler's idle class, which is
# given a core only when no serial test wants one, and in the idle class for the disk too: the
# rest of the test build and then the rest of the suite, the ThreadSanitizer build and its race
# tests, the fuzz build and its smoke run. On a smaller machine a serial test has every core and
# no more, and the browser suites beside it smeared what it read (two cores: four of its 48
# tests missed their bounds, and a whole-program test took 162 s where it takes 67 alone): there
# only what drives no browser runs beside the tier in the idle class (the builds, the unit tests,
# the race tests and the fuzz smoke run), and the browser suites once the tier has ended. A test
# that failed runs once more afterwards, alone.
set -uo pipefail
jobs="${1:?usage: scripts/test-phases.sh JOBS STARTED}"
started="${2:?usage: scripts/test-phases.sh JOBS STARTED}"
cd "$(dirname "$0")/.."
times=$(mktemp)
# A make test cut short leaves no serial build to wait for.
trap 'rm -f "$times" build/test/.serial-running; [ "$(cat build/test/.serial-built 2>/dev/null)" = building ] && echo 1 >build/test/.serial-built' EXIT
echo "set-up $started $(date +%s) 0" >>"$times"

# Runs the command as the phase NAME and records its start, end and exit status in $times.
phase() {
  local name="$1"
  shift
  local t0
  t0=$(date +%s)
  "$@"
  local rc=$?
  echo "$name $t0 $(date +%s) $rc" >>"$times"
  return "$rc"
}

# As phase, with the command's output kept in build/LOG.log and shown whole once it ends, so
# that what runs beside the serial tier does not interleave with its lines. A build's output is
# shown only when it failed.
logged() {
  local name="$1" log="build/$2.log"
  shift 2
  phase "$name" "$@" >"$log" 2>&1
  local rc=$?
  if [ "$rc" -ne 0 ] || [[ "$name" != *build ]]; then
    echo "== $name (its output, kept in $log):"
    cat "$log"
  fi
  return "$rc"
}

# The idle class of the processor and of the disk, or the lowest niceness where the idle class
# is not allowed; idle runs a command there.
if chrt --idle 0 ionice -c 3 true 2>/dev/null; then
  idle_class=(chrt --idle 0 ionice -c 3)
elif chrt --idle 0 true 2>/dev/null; then
  idle_class=(chrt --idle 0)
else
  idle_class=(nice -n 19)
fi
idle() { "${idle_class[@]}" "$@"; }

races() {
  local b=build/tsan/tests
  scripts/race-names.sh $b/party/party_race_tests $b/app/app_race_tests \
    $b/filesrv/filesrv_race_tests $b/voice/voice_race_tests $b/games/games_race_tests \
    $b/midi/midi_race_tests &&
    idle scripts/in-netns.sh scripts/race-tests.sh $b/party/party_race_tests "$RACE_TESTS" &&
    idle scripts/in-netns.sh scripts/race-tests.sh $b/app/app_race_tests "$APP_RACE_TESTS" &&
    idle scripts/in-netns.sh scripts/race-tests.sh $b/filesrv/filesrv_race_tests "$FILESRV_RACE_TESTS" &&
    idle scripts/in-netns.sh scripts/race-tests.sh $b/voice/voice_race_tests "$VOICE_RACE_TESTS" &&
    idle scripts/in-netns.sh scripts/race-tests.sh $b/games/games_race_tests "$GAMES_RACE_TESTS" &&
    idle scripts/in-netns.sh scripts/race-tests.sh $b/midi/midi_race_tests "$MIDI_RACE_TESTS"
}

# A sanitizer build's compiler runs take a gigabyte or more each: the ThreadSanitizer and fuzz
# builds, which run at once beside the suite's browsers and programs, take half the cores each.
build_jobs=$(( jobs / 2 > 1 ? jobs / 2 : 1 ))

# The serial tier starts at once with its page suites, which need nothing built; its other tests
# wait for its binaries (scripts/run-tests.sh), built beside those suites in the idle class.
echo building >build/test/.serial-built
( logged "serial-build" serial-build idle cmake --build build/test -j "$jobs" --target serial_tier
  echo $? >build/test/.serial-built ) &
# Waits for the serial build; succeeds when it succeeded.
serial_build_ok() {
  while [ "$(cat build/test/.serial-built)" = building ]; do sleep 1; done
  [ "$(cat build/test/.serial-built)" = 0 ]
}

if [ "$(scripts/run-tests.sh lanes "$jobs")" -ge 1 ]; then
  # The rest's browser tests run more at once when this file has gone (scripts/run-tests.sh).
  touch build/test/.serial-running
  ( phase "serial-tier" scripts/in-netns.sh scripts/run-tests.sh serial "$jobs"
    rm -f build/test/.serial-running ) &
  # The race and fuzz builds start once the test build has ended, so that no more than one
  # build's compiler runs share the machine's memory with the tests.
  (
    serial_build_ok || exit 1
    logged "test-build" test-build idle cmake --build build/test -j "$jobs" || exit 1
    ( logged "race-build" tsan-build idle make -s build-tsan JOBS="$build_jobs" &&
        logged "races" races races ) &
    ( logged "fuzz-build" fuzz-build idle make -s build-fuzz JOBS="$build_jobs" &&
        logged "fuzz" fuzz-smoke idle \
          scripts/in-netns.sh fuzz/run.sh 140 --shared --smoke --jobs "$jobs" ) &
    logged "the-rest" rest-tier idle scripts/in-netns.sh scripts/run-tests.sh rest "$jobs"
    wait
  ) &
  wait
else
  # A small machine: one serial test at a time on every core, and beside it in the idle class
  # only what drives no browser (the builds, the unit tests, the race tests and the fuzz smoke
  # run); the browser suites, which smeared what the serial tests read, run once it has ended.
  phase "serial-tier" scripts/in-netns.sh scripts/run-tests.sh serial "$jobs" &
  serial=$!
  built=0
  serial_build_ok &&
    logged "test-build" test-build idle cmake --build build/test -j "$jobs" && built=1
  if [ "$built" = 1 ]; then
    ( logged "race-build" tsan-build idle make -s build-tsan JOBS="$build_jobs" &&
        logged "races" races races ) &
    ( logged "fuzz-build" fuzz-build idle make -s build-fuzz JOBS="$build_jobs" &&
        logged "fuzz" fuzz-smoke idle \
          scripts/in-netns.sh fuzz/run.sh 140 --shared --smoke --jobs "$jobs" ) &
    logged "unit-tests" unit-tier idle scripts/in-netns.sh scripts/run-tests.sh unit "$jobs" &
  fi
  wait "$serial"
  [ "$built" = 1 ] &&
    logged "browser-tests" browser-tier scripts/in-netns.sh scripts/run-tests.sh browser "$jobs"
  wait
fi

status() { grep "^$1 " "$times" | cut -d' ' -f4; }
ok=1
for p in set-up serial-build test-build race-build races fuzz-build fuzz; do
  [ "$(status "$p")" = 0 ] || ok=0
done
# The tiers that ran: the serial tier and the rest, or on a small machine the rest's two halves.
tiers=(serial-tier the-rest)
[ -n "$(status unit-tests)$(status browser-tests)" ] && tiers=(serial-tier unit-tests browser-tests)
tier_failed=0 tier_missing=0
for t in "${tiers[@]}"; do
  case "$(status "$t")" in
    0) ;;
    "") tier_missing=1 ;;
    *) tier_failed=1 ;;
  esac
done
if [ "$tier_failed" = 1 ] || [ "$tier_missing" = 1 ]; then
  # A tier that never ran (its build failed) has nothing to run again.
  if [ "$tier_missing" = 0 ]; then
    phase "again" scripts/in-netns.sh scripts/run-tests.sh again || ok=0
  else
    ok=0
  fi
fi

echo "== make test: wall time of each phase, in seconds from the start of make test"
ended=$(date +%s)
while read -r name t0 t1 rc; do
  result=passed
  [ "$rc" -ne 0 ] && result="failed ($rc)"
  printf '   %-14s %5d to %5d: %5d s  %s\n' "${name//-/ }" $((t0 - started)) $((t1 - started)) \
    $((t1 - t0)) "$result"
done <"$times"
echo "== make test: $((ended - started)) s in all (wall time)"
[ "$ok" = 1 ]

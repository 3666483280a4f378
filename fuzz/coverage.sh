#!/usr/bin/env bash
# What the unit tests reach of each fuzz target's reader beside what the target's committed corpus
# reaches: the lines of the reader's files (clang's source-based coverage) run by the unit tests
# of its package, by the corpus, and by either. Needs the coverage build:
#
#   cmake -S . -B build/cov -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DPALIMBROSA_FUZZ=ON \
#         -DPALIMBROSA_TESTS=ON -DPALIMBROSA_COVERAGE=ON
#   cmake --build build/cov --target fuzzers app_reader_tests <the packages' test binaries below>
#   scripts/in-netns.sh fuzz/coverage.sh [--jobs N] [target...]
#
# The unit tests run once: each package's binary whole, and of the App's only the files that
# test its readers (app_reader_tests).
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=4
if [ "${1:-}" = --jobs ]; then
  jobs="${2:?fuzz/coverage.sh: --jobs needs a number}"
  shift 2
fi
cov=build/cov
prof="$cov/prof"
mkdir -p "$prof"

# Each target's reader files.
files_of() {
  case "$1" in
    codec) echo src/wire/decode.cpp src/wire/readers.cpp src/wire/encode.cpp src/wire/value.cpp ;;
    state) echo src/wire/playback_state.cpp ;;
    queue_item) echo src/wire/queue_item.cpp ;;
    members) echo src/wire/member.cpp ;;
    karaoke) echo src/wire/karaoke_state.cpp src/wire/kar_stage.cpp ;;
    links) echo src/wire/urlparse.cpp src/wire/opencinema.cpp src/playable/web.cpp ;;
    text) echo src/wire/guard.cpp src/wire/guard_name.cpp src/karaoke/textparts.cpp ;;
    datagrams) echo src/discovery/datagrams.cpp ;;
    mdns) echo src/discovery/mdns.cpp src/discovery/mdnsbook.cpp ;;
    responder) echo src/discovery/advertiser.cpp ;;
    netreport) echo src/netbook/report.cpp src/netbook/view.cpp ;;
    rounds) echo src/livesync/envelope.cpp src/livesync/facts.cpp ;;
    lyrics) echo src/karaoke/lyrics.cpp ;;
    oembed) echo src/playable/probe.cpp ;;
    search) echo src/app/songs/search.cpp ;;
    lyrics_service) echo src/app/karaoke/lyrics.cpp ;;
    dispatch) echo src/app/core/dispatch.cpp ;;
    tunes | timeline | round_lines) echo src/party/timing_lines.cpp ;;
    djfx) echo src/wire/djfx.cpp ;;
    voice) echo src/voice/frame.cpp ;;
    file_request) echo src/filesrv/server.cpp ;;
    file_answer) echo src/filesrv/fetch.cpp ;;
    tags) echo src/filesrv/tags.cpp ;;
    midi) echo src/midi/midi.cpp src/midi/alsa.cpp ;;
    game_lines) echo src/party/game_lines.cpp ;;
    game_hub) echo src/games/hub.cpp src/games/messages.cpp src/games/mirror.cpp ;;
    wall_lines) echo src/party/wall_lines.cpp src/party/wall_door.cpp ;;
    host_lines) echo src/party/line.cpp src/party/admission.cpp src/party/karaoke.cpp \
                     src/party/playback.cpp src/party/dispatch.cpp ;;
    member_lines) echo src/party/client_lines.cpp src/party/member_lines.cpp src/clock/sync.cpp ;;
    crate) echo src/app/dj/crate.cpp ;;
    radio_lists) echo src/app/songs/radiolists.cpp ;;
    link_pages) echo src/app/songs/links.cpp ;;
    dj_pages) echo src/app/dj/crate.cpp src/app/dj/fxmix.cpp src/app/dj/console.cpp \
                   src/app/dj/decodeguard.cpp ;;
    games_page) echo src/app/games/page.cpp ;;
    calibration_pages) echo src/app/listening/miccal.cpp ;;
    voice_page) echo src/app/karaoke/voicesteps.cpp ;;
    radio_page) echo src/app/songs/radioapp.cpp ;;
  esac
}

# The unit test binaries of the readers' packages, whole but for the App's.
packages=(wire discovery netbook livesync karaoke playable filesrv midi games voice clock party)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in "$cov"/fuzz/*_fuzz; do targets+=("$(basename "$t" _fuzz)"); done
fi

# The unit tests, jobs processes at a time, the longer binaries in shards; each process writes a
# profile of its own.
if [ ! -f "$prof/tests.profdata" ]; then
  rm -f "$prof"/tests-*.profraw
  runs=()
  for p in "${packages[@]}"; do
    if [ "$p" = party ]; then
      for i in 0 1 2 3; do runs+=("$cov/tests/party/party_tests 4 $i"); done
    else
      runs+=("$cov/tests/$p/${p}_tests 1 0")
    fi
  done
  for i in 0 1 2; do runs+=("$cov/tests/app/app_reader_tests 3 $i"); done
  for r in "${runs[@]}"; do
    read -r exe shards index <<<"$r"
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
    log="$prof/$(basename "$exe")-$index.log"
    ( LLVM_PROFILE_FILE="$PWD/$prof/tests-%p.profraw" GTEST_TOTAL_SHARDS=$shards \
        GTEST_SHARD_INDEX=$index "$exe" >"$log" 2>&1
      echo "coverage: $(basename "$exe") $index/$shards: $(grep -E '^\[  (PASSED|FAILED)  \]' "$log" | head -2 | paste -sd' ')" ) &
  done
  wait
  llvm-profdata merge -sparse "$prof"/tests-*.profraw -o "$prof/tests.profdata"
fi
test_objects=()
for p in "${packages[@]}"; do test_objects+=(-object "$cov/tests/$p/${p}_tests"); done
test_objects+=(-object "$cov/tests/app/app_reader_tests")

# Lines covered of the files, as "covered/total".
lines() {
  llvm-cov export -summary-only "$@" 2>/dev/null |
    python3 -c 'import json,sys; t=json.load(sys.stdin)["data"][0]["totals"]["lines"]; print("%d/%d" % (t["covered"], t["count"]))'
}

printf '%-18s %14s %14s %14s\n' target unit-tests corpus either
for t in "${targets[@]}"; do
  exe="$cov/fuzz/${t}_fuzz"
  read -r -a files <<<"$(files_of "$t")"
  [ -x "$exe" ] && [ ${#files[@]} -gt 0 ] || continue
  rm -f "$prof/$t".*.profraw
  LLVM_PROFILE_FILE="$PWD/$prof/$t.%p.profraw" "$exe" -runs=0 -max_len=8192 "fuzz/corpus/$t" \
    >"$prof/$t.log" 2>&1
  llvm-profdata merge -sparse "$prof/$t".*.profraw -o "$prof/$t.profdata"
  llvm-profdata merge -sparse "$prof/tests.profdata" "$prof/$t.profdata" -o "$prof/$t.both.profdata"
  by_tests=$(lines "${test_objects[@]:1}" -instr-profile="$prof/tests.profdata" "${files[@]}")
  by_corpus=$(lines "$exe" -instr-profile="$prof/$t.profdata" "${files[@]}")
  by_either=$(lines "$exe" "${test_objects[@]}" -instr-profile="$prof/$t.both.profdata" "${files[@]}")
  printf '%-18s %14s %14s %14s\n' "$t" "$by_tests" "$by_corpus" "$by_either"
done

#!/usr/bin/env bash
# Runs the fuzz targets of build/fuzz one after another, each for SECONDS, and prints per target:
# executions per second, edges reached by the committed seeds alone and at the end, the corpus
# size, and the findings (crashes, sanitizer reports, bounded-work failures, timeouts, memory
# blow-ups), which libFuzzer keeps in build/fuzz/findings/.
#
#   fuzz/run.sh SECONDS [--shared] [--smoke] [--jobs N] [target...]
#
# A run grows its own corpus in build/fuzz/corpus/<target> from the committed one in
# fuzz/corpus/<target>, and at its end merges into the committed one the grown inputs that reach
# something it does not (libFuzzer's set-cover merge: about the fewest inputs that reach it
# all), so the next run starts where this one ended; commit what it adds. --smoke grows a throw-away one
# and merges nothing, so that make test leaves nothing behind, and then shows that the time
# bound per input byte catches a reader made quadratic (fuzzing.h's seam).
# --shared makes SECONDS the time of all the targets together, split evenly (at least 1 s each):
# the smoke run's time stays what it is as targets are added.
# --jobs runs N targets at a time (each fuzzes on one core); one at a time by default.
# The exit status is 1 when any target found something.
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: fuzz/run.sh SECONDS [--shared] [--smoke] [--jobs N] [target...]}
shift
smoke=0
shared=0
jobs=1
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1; shift ;;
    --shared) shared=1; shift ;;
    --jobs) jobs="${2:?fuzz/run.sh: --jobs needs a number}"; shift 2 ;;
    *) break ;;
  esac
done
bin=build/fuzz/fuzz
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in "$bin"/*_fuzz; do targets+=("$(basename "$t" _fuzz)"); done
fi
if [ "$shared" = 1 ]; then
  seconds=$((seconds / ${#targets[@]}))
  [ "$seconds" -lt 1 ] && seconds=1
fi

# The dictionary of a target's format, where one helps.
dict_of() {
  case "$1" in
    codec | state | queue_item | members | karaoke) echo fuzz/dict/wire.dict ;;
    netreport) echo fuzz/dict/netreport.dict ;;
    dispatch) echo fuzz/dict/dispatch.dict ;;
    datagrams | responder) echo fuzz/dict/datagrams.dict ;;
    lyrics | lyrics_service) echo fuzz/dict/lyrics.dict ;;
    tunes | timeline | round_lines) echo fuzz/dict/timing.dict ;;
    djfx) echo fuzz/dict/djfx.dict ;;
    game_lines | game_hub) echo fuzz/dict/games.dict ;;
    wall_lines) echo fuzz/dict/wall.dict ;;
    host_lines | member_lines) echo fuzz/dict/lines.dict ;;
    dj_pages | games_page | calibration_pages | voice_page | radio_page) echo fuzz/dict/pages.dict ;;
  esac
}

# The edges, corpus and speed of a libFuzzer status line such as
# "#4096 DONE cov: 1366 ft: 2919 corp: 613/3996b lim: 21 exec/s: 2474 rss: 245Mb".
field() { sed -n "s|.* $1: \([^ ]*\).*|\1|p" <<<"$2"; }

findings_dir=build/fuzz/findings
mkdir -p "$findings_dir"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Fuzzes target $1 and writes its row of the summary to $scratch/$1.row; its output goes to
# $scratch/$1.out, shown once it has ended. Fails when the target found something.
fuzz_one() {
  local t="$1"
  local exe="$bin/${t}_fuzz"
  local seeds="fuzz/corpus/$t"
  local out="$scratch/$t.out"
  if [ ! -x "$exe" ] || [ ! -d "$seeds" ]; then
    echo "fuzz: no target $exe or no seeds in $seeds" >"$out"
    return 1
  fi
  local work
  if [ "$smoke" = 1 ]; then work="$scratch/$t"; else work="build/fuzz/corpus/$t"; fi
  mkdir -p "$work"
  local opts=(-timeout=10 -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1)
  local dict
  dict=$(dict_of "$t")
  [ -n "$dict" ] && opts+=("-dict=$dict")
  # What the committed seeds alone reach, as the tests' own lines do; the smoke run skips it.
  local seeded=
  if [ "$smoke" = 0 ]; then
    seeded=$("$exe" -runs=0 "${opts[@]}" "$seeds" 2>&1 | grep -E '^#[0-9]+[[:space:]]+INITED' | tail -1)
  fi
  local log="$scratch/$t.log"
  # Each target's findings carry its name, so targets running at once count only their own.
  local before after
  before=$(ls "$findings_dir" | grep -c "^$t-" || true)
  echo "== fuzz: $t for ${seconds} s" >"$out"
  "$exe" -max_total_time="$seconds" "${opts[@]}" -artifact_prefix="$findings_dir/$t-" \
    "$work" "$seeds" >"$log" 2>&1
  local rc=$?
  after=$(ls "$findings_dir" | grep -c "^$t-" || true)
  # What the run reached beyond the committed corpus goes into it, in as few inputs as reach it.
  local added=0
  if [ "$smoke" = 0 ] && [ $rc -eq 0 ] && [ "$after" -eq "$before" ]; then
    local had
    had=$(ls "$seeds" | wc -l)
    "$exe" -set_cover_merge=1 "${opts[@]}" "$seeds" "$work" >"$scratch/$t.merge" 2>&1 ||
      { echo "fuzz: $t: merging its corpus failed:"; tail -5 "$scratch/$t.merge"; } >>"$out"
    added=$(($(ls "$seeds" | wc -l) - had))
  fi
  local last
  last=$(grep -E '^#[0-9]+[[:space:]]' "$log" | tail -1)
  local found=$((after - before))
  local bad=0
  if [ $rc -ne 0 ] || [ $found -gt 0 ]; then
    bad=1
    [ $found -eq 0 ] && found=1
    grep -E -A12 '^==[0-9]+==ERROR|fuzz check failed|runtime error|^SUMMARY' "$log" | head -40 >>"$out"
    echo "fuzz: $t found something; its input is in $findings_dir/$t-*" >>"$out"
  fi
  printf '%-16s %9s %11s %11s %9s %8s %8s\n' "$t" "$(field exec/s "$last")" \
    "$(field cov "$seeded")" "$(field cov "$last")" "$(field corp "$last" | cut -d/ -f1)" \
    "$added" "$found" >"$scratch/$t.row"
  return $bad
}

# Shows a finished target's output; marks the run failed when the target found something.
failed=0
finished() {
  cat "$scratch/$1.out"
  [ "$2" -ne 0 ] && failed=1
}

declare -A pid_of=()
for t in "${targets[@]}"; do
  while [ ${#pid_of[@]} -ge "$jobs" ]; do
    wait -n -p done_pid
    rc=$?
    for k in "${!pid_of[@]}"; do
      if [ "${pid_of[$k]}" = "$done_pid" ]; then
        finished "$k" "$rc"
        unset "pid_of[$k]"
      fi
    done
  done
  fuzz_one "$t" &
  pid_of[$t]=$!
done
for k in "${!pid_of[@]}"; do
  wait "${pid_of[$k]}"
  finished "$k" $?
done

printf '%-16s %9s %11s %11s %9s %8s %8s\n' target exec/s seed-edges edges corpus merged \
  findings
for t in "${targets[@]}"; do
  cat "$scratch/$t.row" 2>/dev/null
done

# The time bound at work: a line of 8 KiB the codec reads in a fraction of its bound passes, and
# the same line read once per byte (fuzzing.h's seam) fails, stopped within four times its bound.
if [ "$smoke" = 1 ] && [ -x "$bin/codec_fuzz" ]; then
  long="$scratch/long-line"
  printf '{"type":"said","text":"%s"}' "$(head -c 8150 /dev/zero | tr '\0' a)" >"$long"
  if ! "$bin/codec_fuzz" "$long" >"$scratch/seam-off.log" 2>&1; then
    echo "fuzz: the codec failed a long line it reads in linear time:"
    tail -20 "$scratch/seam-off.log"
    failed=1
  fi
  PALIMBROSA_FUZZ_QUADRATIC=1 "$bin/codec_fuzz" "$long" >"$scratch/seam-on.log" 2>&1
  if ! grep -q "time stays within the bound per input byte" "$scratch/seam-on.log"; then
    echo "fuzz: the codec made quadratic on purpose passed its time bound:"
    tail -20 "$scratch/seam-on.log"
    failed=1
  else
    echo "fuzz: the codec made quadratic on purpose failed its time bound, as it must"
  fi
fi
exit $failed

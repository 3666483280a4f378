#!/usr/bin/env bash
# Runs the race tests of one ThreadSanitizer binary: race-tests.sh BINARY 'Filter.*:Other.*'.
# Each pattern of the filter must name at least one test, so a race test whose file is missing
# from its folder's race binary (palimbrosa_race_tests in tests/<pkg>/CMakeLists.txt) fails the
# run instead of silently not running.
set -euo pipefail
bin="$1"
filter="$2"
IFS=':' read -ra patterns <<< "$filter"
for p in "${patterns[@]}"; do
  if ! "$bin" --gtest_list_tests --gtest_filter="$p" | grep -q '^  '; then
    echo "== no race test in $(basename "$bin") matches '$p': is its file among that folder's race test files (tests/*/CMakeLists.txt)?" >&2
    exit 1
  fi
done
TSAN_OPTIONS=halt_on_error=1 exec "$bin" --gtest_filter="$filter"

#!/usr/bin/env bash
# Fails when a race test of the sources (a suite named ...Race, or a case named Racing...) is in
# none of the ThreadSanitizer binaries given, so that its file was left out of its folder's race
# binary (palimbrosa_race_tests in tests/<pkg>/CMakeLists.txt) and it never meets the checker.
#   scripts/race-names.sh BINARY...
set -euo pipefail
cd "$(dirname "$0")/.."
in_sources=$(grep -rhoE '^TEST(_F|_P)?\([A-Za-z0-9_]+, *[A-Za-z0-9_]+' tests --include='*.cpp' |
  sed -E 's/^TEST(_F|_P)?\(//; s/, */./' | grep -E '^[A-Za-z0-9_]+Race\.|\.Racing' | sort -u)
in_binaries=$(for bin in "$@"; do
  "$bin" --gtest_list_tests | awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }'
done | sort -u)
missing=$(comm -23 <(echo "$in_sources") <(echo "$in_binaries"))
if [ -n "$missing" ]; then
  echo "== race tests built into no ThreadSanitizer binary (add their files to palimbrosa_race_tests):" >&2
  echo "$missing" | sed 's/^/   /' >&2
  exit 1
fi
echo "== every one of the $(echo "$in_sources" | wc -l) race tests of the sources is in a ThreadSanitizer binary"

#!/usr/bin/env bash
# Runs the built tool (build/bilevelize) under valgrind on a success and on two failure paths,
# and fails on any memory error or leak.
#   Usage: scripts/valgrind-check.sh   (after scripts/build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/setup.sh valgrind
cmake --build build --target make_fuzz_seeds >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/make_fuzz_seeds "$work"
head -c 2000 samples/page.png > "$work/cut.png"

check() {  # check <expected exit status> <input>
  local status=0
  (cd "$work" && valgrind -q --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect --error-exitcode=99 "$root/build/bilevelize" "$2" \
    >"$work/out.txt" 2>"$work/valgrind.txt") || status=$?
  if [ "$status" -ne "$1" ] || [ -s "$work/valgrind.txt" ]; then
    echo "valgrind: bilevelize $2 exited $status (expected $1):"
    cat "$work/out.txt" "$work/valgrind.txt"
    exit 1
  fi
  echo "valgrind: clean on $2 (exit $status)"
}
check 0 "$root/samples/page.png"
check 1 cut.png
check 1 colour.png

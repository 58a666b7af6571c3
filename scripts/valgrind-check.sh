#!/usr/bin/env bash
# Runs the tool under valgrind on a success and on two failure paths, and fails on any memory
# error or leak. The tool tells that it runs under valgrind by valgrind's own header, so it is
# built here, in build-valgrind/, once valgrind is installed.
#   Usage: scripts/valgrind-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/setup.sh valgrind
cmake -S . -B build-valgrind -DCMAKE_BUILD_TYPE=Release -DBILEVELIZE_BUILD_TESTS=OFF \
  -DBILEVELIZE_BUILD_BENCH=OFF >/dev/null
cmake --build build-valgrind --parallel "$(nproc)" --target bilevelize make_fuzz_seeds >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build-valgrind/make_fuzz_seeds "$work" >/dev/null
head -c 2000 samples/page.png > "$work/cut.png"

check() {  # check <expected exit status> <input>
  local status=0
  (cd "$work" && valgrind -q --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect --error-exitcode=99 "$root/build-valgrind/bilevelize" "$2" \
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

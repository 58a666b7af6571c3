#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UBSan in build-sanitize/ and runs the whole test
# suite there; the end-to-end tests then run the sanitized tool, and any report fails them.
# Allocations too large for the machine, or of more than 1 GiB at once, fail with no memory, as
# they do in the release tool under its memory limit (the sanitizers rule that limit out).
#   Usage: scripts/sanitize.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh sanitizers
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBILEVELIZE_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" >/dev/null
cmake --build build-sanitize --parallel "$(nproc)" >/dev/null
cd build-sanitize
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:max_allocation_size_mb=1024 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure --parallel "$(nproc)" --label-exclude slow --no-tests=error

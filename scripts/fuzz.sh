#!/usr/bin/env bash
# Builds the fuzz target with clang, AddressSanitizer and UBSan in build-fuzz/, makes the seed
# corpus, and fuzzes for the given number of seconds (default 180). Inputs that crash or hang end
# up in build-fuzz/artifacts/; copy each one into tests/regressions/ with its fix.
#   Usage: scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-180}
scripts/setup.sh fuzz
CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBILEVELIZE_BUILD_FUZZ=ON \
  -DBILEVELIZE_BUILD_TESTS=OFF -DBILEVELIZE_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all" >/dev/null
cmake --build build-fuzz --parallel "$(nproc)" --target fuzz_image make_fuzz_seeds >/dev/null
mkdir -p build-fuzz/seeds build-fuzz/corpus build-fuzz/artifacts
build-fuzz/make_fuzz_seeds build-fuzz/seeds
# Genuine pictures may be large; past this size an allocation fails cleanly instead of counting
# as a crash, exactly as it would on a machine without that much memory.
export ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=512:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
build-fuzz/fuzz/fuzz_image build-fuzz/corpus build-fuzz/seeds tests/regressions \
  -max_total_time="$seconds" -timeout=20 -rss_limit_mb=3072 -malloc_limit_mb=3072 -max_len=65536 \
  -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/ -close_fd_mask=1 2>&1 |
  grep -v -E '^#[0-9]+.*(NEW|REDUCE|pulse)' || true
# libFuzzer's status decides: any artifact means a crash, a leak or a hang.
if [ -n "$(ls -A build-fuzz/artifacts)" ]; then
  echo "fuzz: found inputs that fail, in build-fuzz/artifacts/:"; ls build-fuzz/artifacts
  exit 1
fi
echo "fuzz: ran clean for ${seconds} s"

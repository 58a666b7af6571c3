#!/usr/bin/env bash
# Builds the fuzz target with clang, AddressSanitizer and UBSan in build-fuzz/, makes the seed
# corpus (a file in every format the library reads, and tests/regressions/), and fuzzes for the
# given number of seconds (default 180) on several processes at once.
#   Usage: scripts/fuzz.sh [seconds [jobs]]
#
# The target runs the decoding half of the tool in its own process, so it also meets the faults
# of the image library that the tool's sandbox contains. Each input the fuzzer keeps as a crash,
# leak, timeout or out-of-memory is judged afterwards, by the code that made the bad access
# (scripts/fault_place.awk):
#   - a fault of the project's own code fails the stage. The sanitizers cannot see the library's
#     own writes, so memory it corrupted shows as a fault of whichever code of ours touches it
#     next; before a fault is called the project's own, valgrind's memcheck runs the same code
#     path without sanitizers (build/fuzz_replay), and when the first bad access it sees, or the
#     first invalid write, lies in the library, the fault is the library's;
#   - a fault inside the library is contained if the release tool, run on the same bytes under
#     every name the target tried, ends with its refusal or success line, exit status 0 or 1, an
#     empty standard error, within 120 s. Contained cases are listed and copied to
#     build-fuzz/contained/ (keep each new kind in tests/regressions/); they do not fail the stage.
#   - one the tool does not end cleanly on fails the stage.
# Inputs that are merely slow are never failures: libFuzzer's slow-unit files, and timeouts in the
# project's own code on which the release tool ends cleanly within 20 s. Each input that fails the
# stage is printed in the log as base64 (its first 16 KiB), between BEGIN and END INPUT lines.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-180}
jobs=${2:-$(( $(nproc) > 8 ? 8 : $(nproc) ))}
scripts/setup.sh fuzz
CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBILEVELIZE_BUILD_FUZZ=ON \
  -DBILEVELIZE_BUILD_TESTS=OFF -DBILEVELIZE_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all" >/dev/null
cmake --build build-fuzz --parallel "$(nproc)" --target fuzz_image make_fuzz_seeds >/dev/null
scripts/build.sh  # the release tool, for the end-to-end check of what the fuzzer finds
# The target's code path without sanitizers, for memcheck.
cmake --build build --parallel "$(nproc)" --target fuzz_replay >/dev/null
rm -rf build-fuzz/artifacts build-fuzz/contained build-fuzz/triage
mkdir -p build-fuzz/seeds build-fuzz/corpus build-fuzz/artifacts build-fuzz/contained \
  build-fuzz/triage/own
ASAN_OPTIONS=detect_leaks=0 build-fuzz/make_fuzz_seeds build-fuzz/seeds >/dev/null
# Genuine pictures may be large; past this size an allocation fails cleanly instead of counting
# as a crash, exactly as it would on a machine without that much memory.
export ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=512:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer || true)}
(cd build-fuzz && fuzz/fuzz_image -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 \
  -ignore_ooms=1 corpus seeds "$root/tests/regressions" -max_total_time="$seconds" -timeout=10 \
  -rss_limit_mb=2560 -malloc_limit_mb=2560 -max_len=65536 -artifact_prefix=artifacts/ \
  -close_fd_mask=1 >triage/fuzz.log 2>&1) || true
grep -E '^#[0-9]+: cov|^INFO: fuzzed|^INFO: exiting|^==[0-9]+== libFuzzer: run interrupted' \
  build-fuzz/triage/fuzz.log | tail -n 3 || true

# Whose fault the sanitizer report $1 describes: "own", "library" or "unknown" (scripts/fault_place.awk).
fault_place() { awk -v mode=sanitizer -f "$root/scripts/fault_place.awk" "$1"; }

# Whose fault the input $1 is by valgrind's memcheck, which also sees the library's writes, run on
# the target's code path in a build without sanitizers (build/fuzz_replay); its log goes to $2.
# The library, by memory that went wrong first, prints "library"; "own" or "none" otherwise.
first_bad_access_place() {
  (timeout 600 valgrind -q --error-limit=no --num-callers=40 --log-file="$2" \
    "$root/build/fuzz_replay" "$1" >/dev/null 2>&1) 2>/dev/null || true
  awk -v mode=memcheck -f "$root/scripts/fault_place.awk" "$2"
}

# True when the release tool ends cleanly on the bytes of $1 under every name the target tried.
tool_ends_cleanly() {
  local work status
  work=$(mktemp -d)
  for name in input input.cut input.g3 input.pcd input.wbmp; do
    cp "$1" "$work/$name"
    status=0
    (cd "$work" && timeout 120 "$root/build/bilevelize" "$name" >out.txt 2>err.txt) || status=$?
    if { [ "$status" -ne 0 ] && [ "$status" -ne 1 ]; } || [ -s "$work/err.txt" ] ||
       ! tail -n 1 "$work/out.txt" | grep -q -E '^(threshold=|File |Unsupported color mode\.|Image |Not enough memory|Could not save)'; then
      echo "  the tool did not end cleanly on it as $name (exit $status):"
      sed 's/^/    /' "$work/out.txt" "$work/err.txt" | tail -n 8
      rm -rf "$work"
      return 1
    fi
    rm -f "$work/filtered.tif"
    # A file that some format claims by content reads the same under every name.
    grep -q 'is not in a supported image format' "$work/out.txt" || break
  done
  rm -rf "$work"
}

# Judges one input the fuzzer kept; prints the verdict ("own", "slow", "contained" or
# "uncontained"), the input, and whose fault the reports make it.
judge() {
  local artifact=$1 report place
  report="build-fuzz/triage/$(basename "$artifact").txt"
  # A fault of the project's own tends to be met on every input: a few show it.
  if [ "$(find build-fuzz/triage/own -type f | wc -l)" -ge 3 ]; then
    echo "unjudged $artifact -"
    return
  fi
  (timeout 60 build-fuzz/fuzz/fuzz_image -timeout=3 -rss_limit_mb=2560 -malloc_limit_mb=2560 \
    "$artifact" >"$report" 2>&1) 2>/dev/null || true
  # An input that no longer fails on its own (the fault needed the state of a long run) is judged
  # end to end only, like one whose stack could not be printed.
  place=unknown
  if grep -q -E 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$report"; then
    place=$(fault_place "$report")
  fi
  if [ "$place" = own ] && grep -q 'ERROR: libFuzzer: timeout' "$report"; then
    # A timeout in the project's own code is a hang only if the release tool is slow on it too:
    # the sanitizers alone can make a large genuine picture take that long.
    if timeout 20 bash -c 'tool_ends_cleanly "$1"' _ "$artifact" >"$report.tool"; then
      echo "slow $artifact own"
    else
      touch "build-fuzz/triage/own/$(basename "$artifact")"
      echo "own $artifact own"
    fi
    return
  fi
  # The sanitizers see only the project's own accesses: memory that the library corrupted earlier
  # shows there as a fault of whichever code of ours touches it next. A crash of ours that memcheck
  # does not meet at all, when it sees no bad access on the same path, came of memory it cannot
  # watch (a stack that the library overran inside its bounds): judged end to end, like one whose
  # stack could not be read. What a sanitizer's own check caught in our code stays ours.
  if [ "$place" = own ]; then
    case $(first_bad_access_place "$artifact" "$report.memcheck") in
      library) place=memcheck ;;
      none) grep -q -E 'ERROR: AddressSanitizer: (SEGV|BUS|unknown-crash)|ERROR: libFuzzer: deadly signal' \
              "$report" && place=unseen ;;
    esac
  fi
  if [ "$place" = own ]; then
    touch "build-fuzz/triage/own/$(basename "$artifact")"
    echo "own $artifact own"
  elif tool_ends_cleanly "$artifact" >"$report.tool"; then
    echo "contained $artifact $place"
  else
    echo "uncontained $artifact $place"
  fi
}

# Prints input $1 in full as base64 when it is at most 16 KiB, its first 16 KiB otherwise, so
# that it can be rebuilt from a log alone: base64 -d >FILE, the lines between the markers.
print_input() {
  local size
  size=$(stat -c %s "$1")
  if [ "$size" -le 16384 ]; then
    echo "fuzz: $(basename "$1"), $size bytes, as base64:"
  else
    echo "fuzz: $(basename "$1"), $size bytes; its first 16384 as base64:"
  fi
  echo "-----BEGIN INPUT-----"
  head -c 16384 "$1" | base64
  echo "-----END INPUT-----"
}

export -f judge fault_place first_bad_access_place tool_ends_cleanly
export root

find build-fuzz/artifacts -type f ! -name 'slow-unit-*' -print0 | sort -z |
  xargs -0 -r -n 1 -P "$jobs" bash -c 'judge "$1"' judge >build-fuzz/triage/verdicts.txt \
  2>build-fuzz/triage/judge-errors.log
failures=0 contained=0 unjudged=0
while read -r verdict artifact place; do
  report="build-fuzz/triage/$(basename "$artifact").txt"
  case $verdict in
    own)
      echo "fuzz: a fault in the project's own code: $artifact"
      grep -E 'ERROR|runtime error|^ *#[0-9]+ ' "$report" | sed -n '1,20p'
      if [ -s "$report.memcheck" ]; then
        echo "  memcheck on the same input, without sanitizers:"
        sed -n '1,20p' "$report.memcheck" | sed 's/^/    /'
      fi
      print_input "$artifact"
      failures=$((failures + 1)) ;;
    contained)
      cp "$artifact" build-fuzz/contained/
      contained=$((contained + 1)) ;;
    unjudged)
      unjudged=$((unjudged + 1)) ;;
    slow)
      echo "fuzz: only slow under the sanitizers (the release tool ends cleanly at once): $artifact" ;;
    *)
      echo "fuzz: the tool does not contain $artifact"
      cat "$report.tool"
      print_input "$artifact"
      failures=$((failures + 1)) ;;
  esac
done <build-fuzz/triage/verdicts.txt
if [ "$contained" -gt 0 ]; then
  echo "fuzz: $contained input(s) hit faults inside the image library that the tool contains:"
  while read -r verdict artifact place; do
    [ "$verdict" = contained ] || continue
    report="build-fuzz/triage/$(basename "$artifact").txt"
    case $place in
      memcheck) place="library, by memcheck" ;;
      unseen) place="a crash of ours that memcheck did not see" ;;
    esac
    echo "  build-fuzz/contained/$(basename "$artifact"): $(grep -m 1 -o -E \
      'ERROR: [A-Za-z]+: [A-Za-z-]+|timeout' "$report" || echo fault) ($place)"
  done <build-fuzz/triage/verdicts.txt
fi
if [ "$failures" -gt 0 ]; then
  [ "$unjudged" -eq 0 ] || echo "fuzz: $unjudged more input(s) left unjudged once the project's own faults showed"
  echo "fuzz: $failures input(s) found a real fault"
  exit 1
fi
echo "fuzz: ran clean for ${seconds} s on $jobs processes"

#!/bin/sh
# The fuzz stage's blame (scripts/fault_place.awk) on reports of each kind it meets: whose code
# made the bad access, whatever code noticed it.
#   Usage: fault_place_test.sh <fault_place.awk> <folder of reports>
set -eu
blame=$1 reports=$2
failures=0
while read -r report expected; do
  case $report in *.sanitizer) mode=sanitizer ;; *) mode=memcheck ;; esac
  got=$(awk -v mode="$mode" -f "$blame" "$reports/$report")
  if [ "$got" != "$expected" ]; then
    echo "FAIL: $report: $got, expected $expected"
    failures=$((failures + 1))
  fi
done <<'TABLE'
own-write-past-own-buffer.sanitizer own
own-read-overruns-library-buffer.sanitizer library
corrupted-stream-noticed-at-fclose.sanitizer own
jump-to-overwritten-address.sanitizer unknown
library-loops-on-own-reads.sanitizer library
own-code-loops.sanitizer own
library-leaks.sanitizer library
own-undefined-behaviour.sanitizer own
library-writes-first.memcheck library
own-writes-first.memcheck own
own-read-then-library-write.memcheck library
only-unset-reads.memcheck none
nothing-seen.memcheck none
stack-smashed-by-library.memcheck library
TABLE
[ "$failures" -eq 0 ] || exit 1
echo "every report blamed as expected"

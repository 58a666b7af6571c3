#!/bin/sh
# bilevelize-folder stopped and run again: SIGTERM, SIGINT and SIGHUP at several points, SIGKILL
# of one job and of the command, each followed by a run with --resume, which must leave the
# output folder byte for byte as one run from the start, with no temporary file. A stopped run's
# lines each name a result in place, its count of images not done adds up, and it ends with its
# signal's status. Nothing here depends on timing: a run that ends before its signal is as good.
#   Usage: folder_stop_test.sh <bilevelize-folder>
set -eu
folder_command=$1
. "$(dirname "$0")/folder_cases.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

pages=40
make_pages "$work/in" "$pages" 1000
"$folder_command" "$work/in" "$work/whole" 2 >"$work/whole-lines" 2>&1 ||
  fail "the run from the start failed: $(cat "$work/whole-lines")"

# stopped_then_resumed <case> <signal> <whom> <lines>: a run of two jobs given <signal> once it
# has printed <lines> lines, at the command or at one of its jobs (<whom>), then a run with
# --resume.
stopped_then_resumed() {
  case=$1 signal=$2 whom=$3 lines=$4
  out="$work/out-$case"
  status=$(run_and_signal "$lines" "$signal" "$whom" "$work/printed" \
    "$folder_command" "$work/in" "$out" 2 2>"$work/errors")
  printed=$(wc -l <"$work/printed")
  [ -z "${STOP_TEST_VERBOSE:-}" ] || echo "$case: status $status, $printed lines"
  # Each line printed names a result in place, or a failure that a killed job explains.
  while IFS= read -r line; do
    case $line in
      *": threshold="*) [ -s "$out/${line%%: threshold=*}.tif" ] ||
        fail "$case: \"$line\" printed, its result not in place" ;;
      *": Not thresholded: its job ended early.") [ "$whom" = job ] ||
        fail "$case: \"$line\" without a job killed" ;;
      *) fail "$case: printed \"$line\"" ;;
    esac
  done <"$work/printed"
  # (Signalled before it has begun, the command ends as the signal's default has it, silent.)
  if [ "$whom" = command ] && [ "$signal" != KILL ] && [ "$status" -ne 0 ] &&
    { [ "$printed" -gt 0 ] || [ -s "$work/errors" ]; }; then
    [ "$status" -gt 128 ] && [ "$(kill -l "$status")" = "$signal" ] ||
      fail "$case: exit status $status after SIG$signal"
    [ "$(cat "$work/errors")" = \
      "bilevelize-folder: stopped by SIG$signal: $((pages - printed)) of $pages images not done" ] ||
      fail "$case: standard error: $(cat "$work/errors"), $printed lines printed"
  fi
  status=0
  "$folder_command" --resume "$work/in" "$out" 2 >"$work/resumed" 2>"$work/errors" || status=$?
  [ "$status" -eq 0 ] || fail "$case: resumed with status $status: $(cat "$work/errors")"
  [ "$(grep -c ': Skipped: its result is already in place\.$' "$work/resumed" || true)" -ge \
    "$(grep -c ': threshold=' "$work/printed" || true)" ] ||
    fail "$case: resumed run skipped fewer images than were done"
  [ "$(wc -l <"$work/resumed")" -eq "$pages" ] ||
    fail "$case: resumed run printed $(wc -l <"$work/resumed") lines"
  same_results "$work/whole" "$out" || fail "$case: the resumed folder differs from one run's"
  [ -z "$(temporaries_in "$out")" ] || fail "$case: temporary files left: $(temporaries_in "$out")"
}

while read -r case signal whom lines; do
  stopped_then_resumed "$case" "$signal" "$whom" "$lines"
done <<TABLE
term-at-once TERM command 0
term-after-one TERM command 1
term-midway TERM command 16
term-near-the-end TERM command 30
int-midway INT command 10
hup-midway HUP command 20
kill-one-job KILL job 1
term-one-job TERM job 1
kill-the-command KILL command 8
TABLE

# A crash's leftovers: temporary files of a process that no longer runs are removed and counted
# on standard error, never taken for images even where the output folder is the input folder;
# one of a process that still runs is left alone.
mkdir "$work/leftovers"
cp "$work/in/page-001.pgm" "$work/leftovers/"
sleep 30 &
alive=$!
sh -c 'exit 0' &
wait $! || true
gone=$!
: >"$work/leftovers/.page-001.pgm.tif.bilevelize-$gone-AbC123"
: >"$work/leftovers/.page-001.pgm.tif.bilevelize-$gone-xyz789"
: >"$work/leftovers/.page-001.pgm.tif.bilevelize-$alive-QwErTy"
status=0
"$folder_command" "$work/leftovers" "$work/leftovers" 1 >"$work/printed" 2>"$work/errors" ||
  status=$?
kill "$alive" 2>/dev/null || true
[ "$status" -eq 0 ] || fail "leftovers: status $status"
[ "$(cat "$work/errors")" = "bilevelize-folder: removed 2 temporary files left by an earlier run" ] ||
  fail "leftovers: standard error: $(cat "$work/errors")"
[ "$(cat "$work/printed")" = "page-001.pgm: threshold=$(sed -n 's/^page-001\.pgm: threshold=//p' "$work/whole-lines")" ] ||
  fail "leftovers: printed $(cat "$work/printed")"
[ "$(temporaries_in "$work/leftovers")" = "$work/leftovers/.page-001.pgm.tif.bilevelize-$alive-QwErTy" ] ||
  fail "leftovers: left $(temporaries_in "$work/leftovers")"

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "folder command stopped and resumed: all checks passed"

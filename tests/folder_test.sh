#!/bin/sh
# bilevelize-folder end to end on this machine: on a folder of awkward names, one line per image
# named after it with the tool's own line, each result the tool's own byte for byte, exit status 1
# with the count of failures, no temporary file left; the command line's errors; and a standard
# output that cannot be written.
#   Usage: folder_test.sh <bilevelize-folder> <bilevelize> <make_fuzz_seeds>
set -eu
folder_command=$1 tool=$2 seeds=$3
. "$(dirname "$0")/folder_cases.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir "$work/seeds"
"$seeds" "$work/seeds" >/dev/null
make_awkward_folder "$work/in" "$work/seeds"
failed=$(expected_run "$work/in" "$tool" "$work/expected")
count_line="bilevelize-folder: $failed of $(wc -l <"$work/expected/lines") images failed; 2 entries passed over: 1 folder, 1 link to a folder"

# Every image, three jobs at a time: the lines, the results, the status and the count.
status=0
"$folder_command" "$work/in" "$work/out" 3 >"$work/printed" 2>"$work/errors" || status=$?
LC_ALL=C sort "$work/printed" | cmp -s - "$work/expected/lines" ||
  fail "lines differ: $(LC_ALL=C sort "$work/printed" | diff "$work/expected/lines" - || true)"
same_results "$work/expected/results" "$work/out" || fail "results differ from the tool's"
[ "$status" -eq 1 ] || fail "exit status $status with failures, expected 1"
[ "$(cat "$work/errors")" = "$count_line" ] ||
  fail "standard error: $(cat "$work/errors")"
[ ! -e "$work/in/filtered.tif" ] || fail "filtered.tif left in the input folder"

# Only images that succeed, one job, into the same folder again: status 0, standard error empty.
mkdir "$work/good"
cp "$work/seeds/grey.png" "$work/seeds/grey.gif" "$work/good/"
status=0
"$folder_command" "$work/good" "$work/out" 1 >"$work/printed" 2>"$work/errors" || status=$?
[ "$status" -eq 0 ] && [ ! -s "$work/errors" ] ||
  fail "good images: status $status, $(cat "$work/errors")"
[ "$(wc -l <"$work/printed")" -eq 2 ] || fail "good images: $(cat "$work/printed")"

# A standard output that cannot be written loses the lines, not the results: status 1.
for sink in closed full; do
  rm -rf "$work/sunk"
  status=0
  case $sink in
    closed) "$folder_command" "$work/good" "$work/sunk" >&- 2>"$work/errors" || status=$? ;;
    full) "$folder_command" "$work/good" "$work/sunk" >/dev/full 2>"$work/errors" || status=$? ;;
  esac
  [ "$status" -eq 1 ] || fail "standard output $sink: exit status $status, expected 1"
  [ -s "$work/sunk/grey.png.tif" ] && [ -s "$work/sunk/grey.gif.tif" ] ||
    fail "standard output $sink: results lost"
done

# A result that cannot be put in place at the end (a folder has taken its name): that image alone
# failed, its one line the saver's, counted; no temporary file is left.
mkdir -p "$work/blocked/grey.png.tif"
status=0
"$folder_command" "$work/good" "$work/blocked" 1 >"$work/printed" 2>"$work/errors" || status=$?
[ "$status" -eq 1 ] || fail "result not put in place: exit status $status, expected 1"
[ "$(cat "$work/errors")" = "bilevelize-folder: 1 of 2 images failed" ] ||
  fail "result not put in place: standard error: $(cat "$work/errors")"
[ "$(grep -c '^grey\.png: ' "$work/printed")" -eq 1 ] &&
  grep -qx 'grey\.png: Could not save "grey\.png\.tif"\.' "$work/printed" &&
  grep -q '^grey\.gif: threshold=' "$work/printed" ||
  fail "result not put in place: printed $(cat "$work/printed")"
[ "$(ls -A "$work/blocked" | tr '\n' ' ')" = "grey.gif.tif grey.png.tif " ] ||
  fail "result not put in place: left $(ls -A "$work/blocked")"

# Interrupted while its results wait to be put in place, the command ends only once no temporary
# file is left, and every earlier result is as it was or replaced by the whole new one. Signalled
# as soon as a temporary file is seen (or after the run, which must then be as clean).
mkdir "$work/many" "$work/kept"
for page in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30; do
  cp "$work/seeds/grey.png" "$work/many/page-$page.png"
  echo earlier >"$work/kept/page-$page.png.tif"
done
"$folder_command" "$work/many" "$work/kept" 2 >/dev/null 2>&1 &
pid=$!
tries=0
while [ "$tries" -lt 1000 ] && kill -0 "$pid" 2>/dev/null &&
  ! ls -A "$work/kept" | grep -q '^\.'; do
  sleep 0.005
  tries=$((tries + 1))
done
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" || true
[ -z "$(ls -A "$work/kept" | grep '^\.' || true)" ] ||
  fail "interrupted: temporary files left: $(ls -A "$work/kept" | grep '^\.')"
[ "$(ls "$work/kept" | wc -l)" -eq 30 ] || fail "interrupted: results $(ls "$work/kept")"
for result in "$work/kept"/*; do
  [ "$(cat "$result")" = earlier ] 2>/dev/null || cmp -s "$result" "$work/expected/results/grey.png.tif" ||
    fail "interrupted: $result neither the earlier result nor the new one"
done

# The command line's errors: the usage line on standard error and status 2, nothing written.
touch "$work/a-file"
while IFS='|' read -r case arguments; do
  status=0
  # shellcheck disable=SC2086 # the table's arguments are split on purpose
  (cd "$work" && "$folder_command" $arguments >"$work/printed" 2>"$work/errors") || status=$?
  [ "$status" -eq 2 ] || fail "$case: exit status $status, expected 2"
  tail -n 1 "$work/errors" | grep -q "^Usage: bilevelize-folder " || fail "$case: no usage line"
  [ ! -s "$work/printed" ] || fail "$case: printed $(cat "$work/printed")"
done <<TABLE
no argument|
one argument|in
four arguments|in out 2 3
input not a folder|a-file out
input missing|missing out
zero jobs|in out 0
jobs not a number|in out two
jobs with a leading zero|in out 02
output under a file|in a-file/out
hosts without a list|--hosts
hosts without folders|--hosts somewhere in
an empty list of hosts|--hosts , in out
TABLE
[ ! -e "$work/out/a-file" ] || fail "a usage error wrote something"
version=$("$folder_command" --version) && [ "${version#bilevelize-folder [0-9]}" != "$version" ] ||
  fail "--version printed \"$version\""

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "folder command: all checks passed"

#!/bin/sh
# bilevelize-folder end to end on this machine: on a folder of awkward names, one line per image
# named after it with the tool's own line, each result the tool's own byte for byte, exit status 1
# with the count of failures, no temporary file left; names too long for a result; entries that
# are not files; trees with -r; the memory shared by the jobs under a lowered limit; --help; the
# command line's errors; and a standard output that cannot be written.
#   Usage: folder_test.sh <bilevelize-folder> <bilevelize> <make_fuzz_seeds> [sanitized]
set -eu
folder_command=$1 tool=$2 seeds=$3 sanitized=${4:-}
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

# Every image, three jobs at a time and one (whose saves then always overlap the next image's
# decode): the lines, the results, the status and the count.
for jobs in 3 1; do
  rm -rf "$work/out"
  status=0
  "$folder_command" "$work/in" "$work/out" $jobs >"$work/printed" 2>"$work/errors" || status=$?
  check_whole_run "$jobs jobs: " "$work/expected" "$work/printed" "$work/out" "$status" \
    "$(cat "$work/errors")" "$count_line"
  [ ! -e "$work/in/filtered.tif" ] || fail "$jobs jobs: filtered.tif left in the input folder"
done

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

# Names as long as a result's name can be (251 bytes), and longer (252 to 255): "<name>.tif" past
# 255 bytes gets the saver's line before any work (the cut file would otherwise be refused as not
# found).
mkdir "$work/long"
long=$(printf '%0247d' 0)
for name in "$long.png" "${long}1.png" "${long}12.png" "${long}123.png" "${long}1234.png"; do
  cp "$work/seeds/grey.png" "$work/long/$name"
done
head -c 100 "$work/seeds/grey.png" >"$work/long/${long}-cut.png"
status=0
"$folder_command" "$work/long" "$work/long-out" 2 >"$work/printed" 2>"$work/errors" || status=$?
[ "$status" -eq 1 ] && [ "$(cat "$work/errors")" = "bilevelize-folder: 5 of 6 images failed" ] ||
  fail "long names: status $status, $(cat "$work/errors")"
while IFS='|' read -r name line; do
  grep -qxF "$long$name: $line" "$work/printed" || fail "long names: no line \"$long$name: $line\""
done <<TABLE
.png|threshold=125
1.png|Could not save "${long}1.png.tif".
12.png|Could not save "${long}12.png.tif".
123.png|Could not save "${long}123.png.tif".
1234.png|Could not save "${long}1234.png.tif".
-cut.png|Could not save "${long}-cut.png.tif".
TABLE
[ "$(ls -A "$work/long-out" | wc -l)" -eq 1 ] || fail "long names: results $(ls -A "$work/long-out")"

# Entries that are not files, and links to them, are passed over and counted by kind; a tree is
# walked only with -r, its links to folders (here a loop and a way out) never followed.
mkdir -p "$work/kinds/box/folder" "$work/kinds.outside"
cp "$work/seeds/grey.png" "$work/kinds/top.png"
cp "$work/seeds/grey.png" "$work/kinds/box/folder/page 1.png"
cp "$work/seeds/grey.bmp" "$work/kinds/box/page.bmp"
cp "$work/seeds/grey.png" "$work/kinds.outside/escaped.png"
head -c 100 "$work/seeds/grey.png" >"$work/kinds/box/folder/cut.png"
mkfifo "$work/kinds/fifo" "$work/kinds/box/fifo"
ln -s fifo "$work/kinds/link to a fifo"
ln -s .. "$work/kinds/box/folder/loop"
ln -s "$work/kinds.outside" "$work/kinds/box/out"
perl -MIO::Socket::UNIX -e 'IO::Socket::UNIX->new(Local => $ARGV[0], Listen => 1) or die' \
  "$work/kinds/socket"
# kinds_run <case> <options> <standard error> <lines>...: a run of "$work/kinds" with <options>,
# its lines (in byte order) and its standard error as given.
kinds_run() {
  case=$1 options=$2 errors=$3
  shift 3
  rm -rf "$work/kinds-out"
  # shellcheck disable=SC2086 # the options are split on purpose
  "$folder_command" $options "$work/kinds" "$work/kinds-out" 2 >"$work/printed" \
    2>"$work/errors" || true
  printf '%s\n' "$@" >"$work/wanted"
  LC_ALL=C sort "$work/printed" | cmp -s - "$work/wanted" ||
    fail "$case: lines differ: $(LC_ALL=C sort "$work/printed" | diff "$work/wanted" - || true)"
  [ "$(cat "$work/errors")" = "bilevelize-folder: $errors" ] ||
    fail "$case: standard error: $(cat "$work/errors")"
}
grey_png=$(sed -n 's/^grey\.png: //p' "$work/expected/lines")
grey_bmp=$(sed -n 's/^grey\.bmp: //p' "$work/expected/lines")
kinds_run flat "" "4 entries passed over: 1 folder, 1 FIFO, 1 link to a FIFO, 1 socket" \
  "top.png: $grey_png"
[ ! -e "$work/kinds-out/box" ] || fail "flat: a subfolder made"
kinds_run tree -r "1 of 4 images failed; 6 entries passed over: 2 links to folders, 2 FIFOs, \
1 link to a FIFO, 1 socket" \
  "box/folder/cut.png: File \"box/folder/cut.png\" not found." \
  "box/folder/page 1.png: $grey_png" "box/page.bmp: $grey_bmp" "top.png: $grey_png"
for result in "box/folder/page 1.png.tif:grey.png.tif" "box/page.bmp.tif:grey.bmp.tif" \
  "top.png.tif:grey.png.tif"; do
  cmp -s "$work/kinds-out/${result%%:*}" "$work/expected/results/${result#*:}" ||
    fail "tree: ${result%%:*} is not the tool's result"
done
[ "$(cd "$work/kinds-out" && find . | LC_ALL=C sort | tr '\n' ' ')" = \
  ". ./box ./box/folder ./box/folder/page 1.png.tif ./box/page.bmp.tif ./top.png.tif " ] ||
  fail "tree: the output folder holds $(cd "$work/kinds-out" && find .)"
# Resumed, the tree's results are skipped by their paths; one older than its image is made again.
touch -d '2000-01-01' "$work/kinds-out/box/page.bmp.tif"
"$folder_command" --resume --recursive "$work/kinds" "$work/kinds-out" 2 >"$work/printed" \
  2>"$work/errors" || true
printf '%s\n' "box/folder/cut.png: File \"box/folder/cut.png\" not found." \
  "box/folder/page 1.png: Skipped: its result is already in place." "box/page.bmp: $grey_bmp" \
  "top.png: Skipped: its result is already in place." >"$work/wanted"
LC_ALL=C sort "$work/printed" | cmp -s - "$work/wanted" ||
  fail "tree resumed: lines differ: $(LC_ALL=C sort "$work/printed" | diff "$work/wanted" - || true)"
grep -q "; 2 of 4 images skipped, already done;" "$work/errors" ||
  fail "tree resumed: standard error: $(cat "$work/errors")"
cmp -s "$work/kinds-out/box/page.bmp.tif" "$work/expected/results/grey.bmp.tif" ||
  fail "tree resumed: the older result was not made again"

# A subfolder that cannot be read costs its own images only: it is named, the others run, the
# last line counts it, status 1. (Only where the permission holds: root reads it anyway.)
mkdir -p "$work/locked/open" "$work/locked/shut"
cp "$work/seeds/grey.png" "$work/locked/open/page.png"
cp "$work/seeds/grey.png" "$work/locked/shut/page.png"
chmod 000 "$work/locked/shut"
if ! ls "$work/locked/shut" >/dev/null 2>&1; then
  status=0
  "$folder_command" -r "$work/locked" "$work/locked-out" 2 >"$work/printed" 2>"$work/errors" ||
    status=$?
  [ "$status" -eq 1 ] && [ "$(cat "$work/printed")" = "open/page.png: $grey_png" ] &&
    [ "$(cat "$work/errors")" = 'bilevelize-folder: cannot read the folder "shut"; its images are left out
bilevelize-folder: 1 folder not read' ] ||
    fail "unreadable subfolder: status $status, printed $(cat "$work/printed"), $(cat "$work/errors")"
  cmp -s "$work/locked-out/open/page.png.tif" "$work/expected/results/grey.png.tif" ||
    fail "unreadable subfolder: the readable one's result is not the tool's"
fi
chmod 700 "$work/locked/shut"

# A refusal whose line, escaped, is longer than the jobs' pipe takes in one write (a path of
# control bytes deep in a tree) still gets its whole line.
deep=$(printf '%0200d' 0 | tr 0 '\001')
mkdir -p "$work/deep/$deep/$deep/$deep/$deep/$deep/$deep"
head -c 100 "$work/seeds/grey.png" >"$work/deep/$deep/$deep/$deep/$deep/$deep/$deep/cut.png"
"$folder_command" -r "$work/deep" "$work/deep-out" 2 >"$work/printed" 2>/dev/null || true
path="$deep/$deep/$deep/$deep/$deep/$deep/cut.png"
printf '%s: File "%s" not found.\n' "$path" "$path" |
  perl -pe 'chomp; s/([\x00-\x1f\x7f\\])/sprintf("\\%03o", ord $1)/ge; $_ .= "\n"' |
  cmp -s - "$work/printed" || fail "a long line: printed $(wc -c <"$work/printed") bytes"

# The memory that the jobs' decodes believe is shared out: under a lowered limit, three jobs each
# believe a third of it, an image too large for a third waits to run alone with the whole (here
# 144 MB of pixels within a limit of 300 MB), and only an image too large for the whole is refused
# with the too-large line; none is killed. (Not in sanitized builds, whose memory differs.)
if [ "$sanitized" != sanitized ]; then
  mkdir "$work/memory"
  make_big_png "$work/memory/big.png" 12000 12000
  cp "$work/memory/big.png" "$work/memory/big-too.png"
  make_big_png "$work/memory/too-big.png" 20000 20000
  for page in 1 2 3 4; do cp "$work/seeds/grey.png" "$work/memory/small-$page.png"; done
  status=0
  (ulimit -v 300000 && exec "$folder_command" "$work/memory" "$work/memory-out" 3) \
    >"$work/printed" 2>"$work/errors" || status=$?
  printf '%s\n' "big-too.png: threshold=40" "big.png: threshold=40" \
    "small-1.png: $grey_png" "small-2.png: $grey_png" "small-3.png: $grey_png" \
    "small-4.png: $grey_png" \
    "too-big.png: Image \"too-big.png\" is too large for this machine's memory." >"$work/wanted"
  LC_ALL=C sort "$work/printed" | cmp -s - "$work/wanted" ||
    fail "memory shared: lines differ: $(LC_ALL=C sort "$work/printed" | diff "$work/wanted" - || true)"
  [ "$status" -eq 1 ] && [ "$(cat "$work/errors")" = "bilevelize-folder: 1 of 7 images failed" ] ||
    fail "memory shared: status $status, $(cat "$work/errors")"
fi

# On a terminal, and only there (every run above has its standard error in a file), a progress
# line redrawn in place, and cleared at the end; the lines on standard output are as ever.
if command -v script >/dev/null; then
  rm -rf "$work/progress-out"
  script -qfec "\"$folder_command\" \"$work/good\" \"$work/progress-out\" 1 >\"$work/printed\"" \
    "$work/terminal" >/dev/null 2>&1 </dev/null || true
  shows_one_progress_line "$work/terminal" 2 ||
    fail "progress line: the terminal showed $(cat -v "$work/terminal")"
  [ "$(wc -l <"$work/printed")" -eq 2 ] || fail "progress line: printed $(cat "$work/printed")"
fi

# --help and -h: the usage on standard output, status 0.
for option in --help -h; do
  status=0
  "$folder_command" "$option" >"$work/printed" 2>"$work/errors" || status=$?
  [ "$status" -eq 0 ] && [ ! -s "$work/errors" ] && grep -q '^Usage: bilevelize-folder ' "$work/printed" ||
    fail "$option: status $status, printed $(cat "$work/printed"), $(cat "$work/errors")"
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
an unknown option|--bogus in out
options but no folders|-r --resume
TABLE
[ ! -e "$work/out/a-file" ] || fail "a usage error wrote something"
version=$("$folder_command" --version) && [ "${version#bilevelize-folder [0-9]}" != "$version" ] ||
  fail "--version printed \"$version\""

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "folder command: all checks passed"

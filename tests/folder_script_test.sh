#!/bin/sh
# The folder script end to end: images thresholded side by side, results named after their
# sources, refusals reported, and exit status 1 when any image failed.
#   Usage: folder_script_test.sh <folder script> <bilevelize> <make_fuzz_seeds>
set -eu
script=$1 tool=$2 seeds=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/seeds" "$work/in" "$work/bin"
"$seeds" "$work/seeds"
cp "$work/seeds/grey.png" "$work/seeds/grey.bmp" "$work/seeds/grey-lzw.tif" "$work/seeds/colour.png" "$work/in/"
cp "$script" "$work/bin/bilevelize-folder"
ln -s "$tool" "$work/bin/bilevelize"
fail() { echo "FAIL: $*"; exit 1; }

status=0
"$work/bin/bilevelize-folder" "$work/in" "$work/out" 2 >"$work/printed.txt" || status=$?
cat "$work/printed.txt"
[ "$status" -eq 1 ] || fail "exit status $status, expected 1 (one image is colour)"
for name in grey.png grey.bmp grey-lzw.tif; do
  [ -s "$work/out/$name.tif" ] || fail "no result for $name"
  grep -q "^$name: threshold=" "$work/printed.txt" || fail "no threshold line for $name"
done
grep -q "^colour.png: Unsupported color mode.$" "$work/printed.txt" || fail "colour.png not reported"
[ ! -e "$work/out/colour.png.tif" ] || fail "a result for the refused image"
[ ! -e "$work/in/filtered.tif" ] && [ ! -e "$work/filtered.tif" ] || fail "filtered.tif left behind"
cmp -s "$work/out/grey.png.tif" "$work/out/grey.bmp.tif" || fail "same pixels, different results"

rm "$work/in/colour.png"
"$work/bin/bilevelize-folder" "$work/in" "$work/out" >/dev/null || fail "exit status $? on good images"
echo "1 passed, 0 failed"

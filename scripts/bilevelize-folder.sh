#!/bin/sh
# bilevelize-folder: thresholds every image file in a folder, several at a time.
#   Usage: bilevelize-folder <input folder> <output folder> [jobs]
# Each image runs in a scratch folder of its own (the tool always writes "filtered.tif" in the
# current folder), and its result lands in the output folder named after its source:
# scan.png gives scan.png.tif. Prints one line per image; exits 1 if any image failed.
# Jobs default to the number of processors.
set -eu
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "Usage: bilevelize-folder <input folder> <output folder> [jobs]" >&2
  exit 2
fi
input=$(cd "$1" && pwd)
mkdir -p "$2"
output=$(cd "$2" && pwd)
jobs=${3:-$(nproc)}
# The tool beside this script when there is one (a build tree), else the one on the PATH.
here=$(dirname "$0")
tool=bilevelize
for candidate in "$here/bilevelize" "$here/../build/bilevelize"; do
  [ -x "$candidate" ] && tool=$(cd "$(dirname "$candidate")" && pwd)/bilevelize && break
done
export output tool

find "$input" -mindepth 1 -maxdepth 1 -type f -print0 | sort -z |
xargs -0 -r -n 1 -P "$jobs" sh -c '
  source=$1
  name=$(basename "$source")
  scratch=$(mktemp -d)
  trap "rm -rf \"\$scratch\"" EXIT
  if (cd "$scratch" && "$tool" "$source" >"$scratch/printed.txt"); then
    mv "$scratch/filtered.tif" "$output/$name.tif"
    echo "$name: $(grep "^threshold=" "$scratch/printed.txt")"
  else
    echo "$name: $(tail -n 1 "$scratch/printed.txt")"
    exit 1
  fi' sh || exit 1

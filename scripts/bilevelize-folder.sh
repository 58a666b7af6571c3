#!/bin/sh
# bilevelize-folder: thresholds every image file in a folder, several at a time.
#   Usage: bilevelize-folder <input folder> <output folder> [jobs]
# Each image runs in a scratch folder of its own (the tool always writes "filtered.tif" in the
# current folder), and its result lands in the output folder named after its source:
# scan.png gives scan.png.tif. Symbolic links to files count as images; a link that leads
# nowhere is reported as the tool reports a missing file. Prints one line per image, named after
# it; exits 1 if any image failed, and 2 with the usage line on a bad argument.
# Jobs default to the number of processors.
set -eu
usage() {  # usage <problem>: names what is wrong with the command line, then how to call it
  [ -z "$1" ] || echo "bilevelize-folder: $1" >&2
  echo "Usage: bilevelize-folder <input folder> <output folder> [jobs]" >&2
  exit 2
}
[ $# -ge 2 ] && [ $# -le 3 ] || usage ""
[ -d "$1" ] || usage "\"$1\" is not a folder"
jobs=${3:-$(nproc)}
case "$jobs" in
  '' | *[!0-9]* | 0*) usage "the number of jobs must be a whole number from 1, not \"$jobs\"" ;;
esac
mkdir -p "$2" 2>/dev/null && [ -w "$2" ] || usage "cannot write in the output folder \"$2\""
input=$(cd "$1" && pwd)
output=$(cd "$2" && pwd)
# The tool beside this script when there is one (a build tree), else the one on the PATH.
here=$(dirname "$0")
tool=bilevelize
for candidate in "$here/bilevelize" "$here/../build/bilevelize"; do
  [ -x "$candidate" ] && tool=$(cd "$(dirname "$candidate")" && pwd)/bilevelize && break
done
export output tool

# -L follows symbolic links, so a link to an image is a file; a broken link stays a link.
find -L "$input" -mindepth 1 -maxdepth 1 \( -type f -o -type l \) -print0 | sort -z |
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

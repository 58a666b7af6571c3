#!/usr/bin/env bash
# Times bilevelize with and without huge pages for its bitmap, from an A4 page at 300 dpi to a
# gigapixel, as BMP, PNG and JPEG (make_sample_page's pages), in two states of the system's free
# memory: "compacted" (the kernel asked to put free memory together into large blocks,
# /proc/sys/vm/compact_memory, where it may be written, then 5 s for a virtual machine's host to
# take free blocks back), and "fragmented" (bench/fragment_memory holding `fragment` MiB with every
# other page of it given back, so that much of the free memory lies in blocks of one page). Each
# page's heading gives /proc/buddyinfo before its rows; each row, one a tool, is floor-ratios.sh's
# (bench/floor_runs: median CPU times of the tool, the library's own load and save of the same
# result and the tool's own work timed alone, in interleaved runs, and the median and 95% range of
# the rounds' tool less floor).
#   Usage: bench/huge-pages.sh [runs] [fragment MiB] [pages] -- label=tool...
#       (default 7 runs at 64 megapixels, three times as many at A4, 5 at 256 megapixels and 3 at
#       a gigapixel; 4096 MiB; pages a4,64mpx,256mpx,1gpx, kept in build/huge-page-runs/: the
#       gigapixel ones take a few GiB of disk and minutes to draw). A tool is given as its label,
#       "=", and its path; the word "floor" instead times the floor in one process
#       (load_and_save --with-own-work) as a tool: a row where nothing differs from the floor but
#       the noise, against which a tool's difference can be judged.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}
fragment=${2:-4096}
wanted=${3:-a4,64mpx,256mpx,1gpx}
while [ $# -gt 0 ] && [ "$1" != -- ]; do shift; done
[ $# -gt 1 ] || { echo "Usage: bench/huge-pages.sh [runs] [fragment MiB] [pages] -- label=tool..." >&2; exit 2; }
shift
root=$(pwd)
tools=()
for tool in "$@"; do
  if [ "$tool" = floor ]; then tools+=(floor=); else tools+=("${tool%%=*}=$(realpath "${tool#*=}")"); fi
done
scripts/setup.sh bench
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --parallel 8 --target make_sample_page load_and_save floor_runs \
  fragment_memory bilevelize >/dev/null
work=build/huge-page-runs
mkdir -p "$work"
cd "$work"
pages=()
for page in a4:2480:3508 64mpx:8000:8000 256mpx:16000:16000 1gpx:32768:32768; do
  [[ ",$wanted," == *",${page%%:*},"* ]] && pages+=("$page")
done
for page in "${pages[@]}"; do
  IFS=: read -r name width height <<<"$page"
  for extension in bmp png jpg; do
    [ -f "$name.$extension" ] || "$root/build/make_sample_page" "$name.$extension" "$width" "$height"
  done
done
holder=
finish() { [ -z "$holder" ] || kill "$holder" 2>/dev/null || true; }
trap finish EXIT
for state in compacted fragmented; do
  if [ "$state" = compacted ]; then
    { echo 1 >/proc/sys/vm/compact_memory; } 2>/dev/null || echo "(compact_memory cannot be written here)"
    sleep 5
  else
    coproc FRAGMENT { exec "$root/build/bench/fragment_memory" "$fragment"; }
    holder=$FRAGMENT_PID
    read -r _ <&"${FRAGMENT[0]}"
  fi
  echo "## $state"
  for page in "${pages[@]}"; do
    IFS=: read -r name width height <<<"$page"
    case $name in a4) repeats=$((runs * 3)) ;; 256mpx) repeats=$(((runs + 1) / 2 + 1)) ;;
      1gpx) repeats=$(((runs + 1) / 4 + 1)) ;; *) repeats=$runs ;; esac
    for extension in bmp png jpg; do
      file=$name.$extension
      "$root/build/bilevelize" "$file" >/dev/null
      "$root/build/bench/load_and_save" --dump-bits filtered.tif "$file.bits"
      echo "### $file: buddyinfo: $(awk '{ $1 = $2 = $3 = ""; printf "%s|", $0 }' /proc/buddyinfo | tr -s ' ')"
      for tool in "${tools[@]}"; do
        command=("${tool#*=}" "$file")
        if [ "$tool" = floor= ]; then
          command=("$root/build/bench/load_and_save" --with-own-work "$file" "$file.bits")
        fi
        "$root/build/bench/floor_runs" "$repeats" "${command[@]}" \
          -- "$root/build/bench/load_and_save" "$file" "$file.bits" \
          -- "$root/build/bench/load_and_save" --own-work "$file" | sed "s/^/${tool%%=*}: /"
      done
    done
  done
  finish
  holder=
done

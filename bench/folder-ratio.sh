#!/usr/bin/env bash
# Times bilevelize-folder against the least a folder of pages can cost on this library:
# folder_ideal, as many long-lived processes as jobs, each only loading pages and saving each
# page's own ready-made result (no process per page, no sandbox, no sync). On a folder of A4 pages
# drawn as a 300 dpi scanner gives them (make_sample_page's scans: text on unevenly lit paper,
# grain and noise; a few distinct pages, repeated), as PNG by default, with 3 jobs by default.
# Prints the median wall time and CPU time of each over interleaved runs and their ratios (on a
# shared machine the CPU time, which others' load changes less, is the steadier of the two), and
# checks that every result of bilevelize-folder is the tool's own, byte for byte.
#   Usage: bench/folder-ratio.sh [runs] [pages] [extension] [jobs]
#   (by default 7 runs of 1000 pages as png, 3 jobs; builds what it runs in build/)
# With BASELINE_FOLDER set to another build of bilevelize-folder (an earlier commit's, say), that
# one is timed too, in the same interleaved runs, and its ratios printed beside.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7} pages=${2:-1000} extension=${3:-png} jobs=${4:-3}
if ! [[ "$runs" =~ ^[1-9][0-9]*$ && "$pages" =~ ^[1-9][0-9]*$ && "$extension" =~ ^[a-z]+$ &&
  "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "Usage: bench/folder-ratio.sh [runs] [pages] [extension] [jobs]   (whole numbers from 1)" >&2
  exit 2
fi
# The distinct pages drawn; the folder repeats them.
distinct=8
root=$(pwd)
baseline=${BASELINE_FOLDER:-}
if [[ -n "$baseline" ]]; then baseline=$(realpath "$baseline"); fi
scripts/setup.sh bench
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --parallel "$(($(nproc) < 8 ? $(nproc) : 8))" --target make_sample_page load_and_save folder_ideal \
  bilevelize bilevelize-folder >/dev/null
work=build/folder-ratio
rm -rf "$work"
mkdir -p "$work/pages" "$work/bits" "$work/distinct"
cd "$work"
# Each distinct page, its result as the tool makes it, and its result bits for the ideal.
for ((seed = 1; seed <= distinct; seed++)); do
  "$root/build/make_sample_page" "distinct/$seed.$extension" 2480 3508 scan "$seed"
  (cd distinct && "$root/build/bilevelize" "$seed.$extension" >/dev/null && mv filtered.tif "$seed.tif")
  "$root/build/bench/load_and_save" --dump-bits "distinct/$seed.tif" "distinct/$seed.bits"
done
for ((page = 1; page <= pages; page++)); do
  seed=$(((page - 1) % distinct + 1))
  cp "distinct/$seed.$extension" "pages/page-$page.$extension"
  ln -s "../distinct/$seed.bits" "bits/page-$page.$extension.bits"
done

# run <label>: one timed run into a fresh output folder; appends its wall time and its CPU time
# (user and system, of every process it started) to times-<label>
run() {
  rm -rf "out-$1"
  mkdir "out-$1"
  local TIMEFORMAT='%R %U %S'
  case "$1" in
    ideal) { time "$root/build/bench/folder_ideal" pages "out-$1" "$jobs" bits; } \
      2>>"times-$1" ;;
    folder) { time "$root/build/bilevelize-folder" pages "out-$1" "$jobs" >/dev/null; } \
      2>>"times-$1" ;;
    baseline) { time "$baseline" pages "out-$1" "$jobs" >/dev/null; } 2>>"times-$1" ;;
  esac
}
# median <file> <column>: the median of that column (1: wall time, 2: CPU time)
median() {
  awk -v column="$2" '{print column == 1 ? $1 : $2 + $3}' "$1" | sort -g |
    awk '{t[NR] = $1} END {print (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }

rm -f times-*
run ideal
run folder  # one of each first, untimed: the page cache, the library's pages
if [[ -n "$baseline" ]]; then run baseline; fi
rm -f times-*
for ((i = 0; i < runs; i++)); do
  run ideal
  run folder
  if [[ -n "$baseline" ]]; then run baseline; fi
done
for ((page = 1; page <= pages; page++)); do
  result=out-folder/page-$page.$extension.tif
  cmp -s "distinct/$(((page - 1) % distinct + 1)).tif" "$result" ||
    { echo "$result is not the tool's result"; exit 1; }
done
ideal_wall=$(median times-ideal 1) folder_wall=$(median times-folder 1)
ideal_cpu=$(median times-ideal 2) folder_cpu=$(median times-folder 2)
printf '%d pages (%s), %d jobs, medians of %d interleaved runs\n' "$pages" "$extension" "$jobs" \
  "$runs"
printf '                    wall time            CPU time\n'
printf 'folder_ideal        %8.3f s            %8.3f s\n' "$ideal_wall" "$ideal_cpu"
printf 'bilevelize-folder   %8.3f s  %sx   %8.3f s  %sx   the ideal\n' "$folder_wall" \
  "$(ratio "$folder_wall" "$ideal_wall")" "$folder_cpu" "$(ratio "$folder_cpu" "$ideal_cpu")"
if [[ -n "$baseline" ]]; then
  baseline_wall=$(median times-baseline 1) baseline_cpu=$(median times-baseline 2)
  printf 'baseline            %8.3f s  %sx   %8.3f s  %sx   the ideal   (%s)\n' "$baseline_wall" \
    "$(ratio "$baseline_wall" "$ideal_wall")" "$baseline_cpu" \
    "$(ratio "$baseline_cpu" "$ideal_cpu")" "$baseline"
fi

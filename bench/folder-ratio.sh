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
# With BASELINE_FOLDER set to another build of bilevelize-folder (an earlier commit's, say), or to
# several separated by colons (one commit's after another's), those are timed too, in the same
# interleaved runs, and their ratios printed beside. A run in which the folder command fails an
# image ends the script with the lines of what failed.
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
baselines=()
if [[ -n "${BASELINE_FOLDER:-}" ]]; then
  IFS=: read -r -a given <<<"$BASELINE_FOLDER"
  for build in "${given[@]}"; do baselines+=("$(realpath "$build")"); done
fi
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
# (user and system, of every process it started) to times-<label>. The labels: ideal, folder,
# and baseline-N for the Nth build of BASELINE_FOLDER.
run() {
  rm -rf "out-$1"
  mkdir "out-$1"
  local TIMEFORMAT='%R %U %S' command=$root/build/bilevelize-folder
  if [[ "$1" == ideal ]]; then
    { time "$root/build/bench/folder_ideal" pages "out-$1" "$jobs" bits; } 2>>"times-$1"
    return
  fi
  if [[ "$1" == baseline-* ]]; then command=${baselines[${1#baseline-}]}; fi
  { time "$command" pages "out-$1" "$jobs" >"lines-$1" 2>"errors-$1"; } 2>>"times-$1" || {
    echo "$command failed: $(cat "errors-$1")"
    grep -v ': threshold=[0-9-]*$' "lines-$1" | head -n 20
    exit 1
  }
}
# median <file> <column>: the median of that column (1: wall time, 2: CPU time)
median() {
  awk -v column="$2" '{print column == 1 ? $1 : $2 + $3}' "$1" | sort -g |
    awk '{t[NR] = $1} END {print (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }

labels=(ideal folder)
for ((at = 0; at < ${#baselines[@]}; at++)); do labels+=("baseline-$at"); done
rm -f times-*
for label in "${labels[@]}"; do run "$label"; done  # one of each first, untimed: the page cache
rm -f times-*
for ((i = 0; i < runs; i++)); do
  for label in "${labels[@]}"; do run "$label"; done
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
for ((at = 0; at < ${#baselines[@]}; at++)); do
  baseline_wall=$(median "times-baseline-$at" 1) baseline_cpu=$(median "times-baseline-$at" 2)
  printf 'baseline %-10s %8.3f s  %sx   %8.3f s  %sx   the ideal   (%s)\n' "$((at + 1))" \
    "$baseline_wall" "$(ratio "$baseline_wall" "$ideal_wall")" "$baseline_cpu" \
    "$(ratio "$baseline_cpu" "$ideal_cpu")" "${baselines[$at]}"
done

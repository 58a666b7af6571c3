#!/usr/bin/env bash
# Times whole runs of bilevelize against load_and_save, a program built on the same library that
# only loads the image and saves the same 1-bit result (its bits read ready-made from a file), on
# generated pages: an A4 page at 300 dpi and a 64-megapixel page, each as PNG, TIFF, JPEG, BMP and
# PGM.
# Prints, one row per file in a fixed order, median CPU times over interleaved runs, their ratio,
# and the peak memory of each, with in the same interleaved runs the library's save of the result
# alone: the share that no tool on this library can skip, below which the ratio cannot go. Then the
# same for bilevelize against unconfined_run, the tool's own run without its decoding sandbox,
# which shows what the confinement costs.
#   Usage: bench/whole-run.sh [runs]   (default 11; builds what it runs in build/)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-11}
if ! [[ "$runs" =~ ^[0-9]+$ ]] || [ "$runs" -lt 1 ]; then
  echo "Usage: bench/whole-run.sh [runs]   (a whole number, at least 1)" >&2
  exit 2
fi
root=$(pwd)
scripts/setup.sh bench
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --parallel "$(nproc)" --target make_sample_page load_and_save compare_runs \
  unconfined_run bilevelize >/dev/null
work=build/whole-run
mkdir -p "$work"
cd "$work"
pages=(a4:2480:3508 64mpx:8000:8000)
for page in "${pages[@]}"; do
  IFS=: read -r name width height <<<"$page"
  for extension in png tif jpg bmp pgm; do
    [ -f "$name.$extension" ] || "$root/build/make_sample_page" "$name.$extension" "$width" "$height"
  done
done
# A file the tool refuses gets a row that says so instead of times, and the script ends with 1.
refused=()
for size in "${pages[@]}"; do
  IFS=: read -r page width height <<<"$size"
  for extension in png tif jpg bmp pgm; do
    printf '%-10s ' "$page.$extension"
    if ! printed=$("$root/build/bilevelize" "$page.$extension"); then
      echo "bilevelize refuses it: $(tail -n 1 <<<"$printed")"
      refused+=("$page.$extension")
      continue
    fi
    "$root/build/bench/load_and_save" --dump-bits filtered.tif "$page.$extension.bits"
    "$root/build/bench/compare_runs" "$runs" bilevelize "$root/build/bilevelize" "$page.$extension" \
      -- save-alone "$root/build/bench/load_and_save" --save-only "$width" "$height" \
      "$page.$extension.bits" \
      -- load-and-save "$root/build/bench/load_and_save" "$page.$extension" "$page.$extension.bits"
  done
done
echo "the confinement: bilevelize against the same run in one process"
for page in a4 64mpx; do
  for extension in png tif jpg bmp pgm; do
    printf '%-10s ' "$page.$extension"
    if [[ " ${refused[*]} " == *" $page.$extension "* ]]; then
      echo "refused"
      continue
    fi
    "$root/build/bench/compare_runs" "$runs" bilevelize "$root/build/bilevelize" "$page.$extension" \
      -- unconfined "$root/build/bench/unconfined_run" "$page.$extension"
  done
done
[ ${#refused[@]} -eq 0 ]

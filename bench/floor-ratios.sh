#!/usr/bin/env bash
# Times whole runs of bilevelize against their floor, from 0.1 to 256 megapixels, as PNG and as
# LZW TIFF (make_sample_page's pages): the floor is the library's own load and save of the same
# result bits (load_and_save, a process of its own) plus the tool's own work between them measured
# alone (load_and_save --own-work). Prints one table row per file: median CPU times of interleaved
# runs, the ratio of the tool to the floor, what the tool costs beyond it, and its margin under
# 1.1 times the floor plus 2 ms. The small pages show the fixed cost of a run (the sandbox, the
# saver's syncs), the large ones what the memory costs.
#   Usage: bench/floor-ratios.sh [runs]   (default 7 for 64 megapixels and more, ten times as
#                                          many below; builds what it runs in build/)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}
if ! [[ "$runs" =~ ^[0-9]+$ ]] || [ "$runs" -lt 1 ]; then
  echo "Usage: bench/floor-ratios.sh [runs]   (a whole number, at least 1)" >&2
  exit 2
fi
root=$(pwd)
scripts/setup.sh bench
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --parallel "$(nproc)" --target make_sample_page load_and_save floor_runs \
  bilevelize >/dev/null
work=build/floor-runs
mkdir -p "$work"
cd "$work"
# name:width:height; 256 megapixels takes about 300 MiB in the tool and a minute to draw.
pages=(0.1mpx:316:316 1mpx:1000:1000 4mpx:2000:2000 16mpx:4000:4000 64mpx:8000:8000
  256mpx:16000:16000)
echo "| image | tool | floor (load and save + own work) | ratio | tool - floor | margin under 1.1x + 2 ms |"
echo "|---|---|---|---|---|---|"
for page in "${pages[@]}"; do
  IFS=: read -r name width height <<<"$page"
  repeats=$runs
  [ $((width * height)) -lt 64000000 ] && repeats=$((runs * 10))
  for extension in png tif; do
    file=$name.$extension
    [ -f "$file" ] || "$root/build/make_sample_page" "$file" "$width" "$height"
    "$root/build/bilevelize" "$file" >/dev/null
    "$root/build/bench/load_and_save" --dump-bits filtered.tif "$file.bits"
    "$root/build/bench/floor_runs" "$repeats" "$root/build/bilevelize" "$file" \
      -- "$root/build/bench/load_and_save" "$file" "$file.bits" \
      -- "$root/build/bench/load_and_save" --own-work "$file" |
    sed -E 's/^tool ([0-9.]+) ms; floor ([0-9.]+) ms \(load and save ([0-9.]+) \+ own work ([0-9.]+)\); ratio ([0-9.]+x); tool - floor ([-+0-9.]+) ms; margin under 1.1x \+ 2 ms ([-+0-9.]+) ms: (.*)$/| '"$file"' | \1 ms | \2 ms (\3 + \4) | \5 | \6 ms | \7 ms, \8 |/'
  done
done

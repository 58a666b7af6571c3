#!/usr/bin/env bash
# Runs the kernel benchmark with interleaved repetitions and prints, for each 64-megapixel image,
# the median time of each version and how many times faster bilevelize's is. Rows come in a fixed
# order: the whole kernel, the threshold alone, the rendering alone, each on the four images.
#   Usage: bench/kernel-ratios.sh [repetitions]   (default 9; builds build/bench/kernel_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
repetitions=${1:-9}
if ! [[ "$repetitions" =~ ^[0-9]+$ ]] || [ "$repetitions" -lt 1 ]; then
  echo "Usage: bench/kernel-ratios.sh [repetitions]   (a whole number, at least 1)" >&2
  exit 2
fi
scripts/setup.sh bench
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --parallel "$(nproc)" --target kernel_bench >/dev/null
# Several repetitions give one median row per benchmark; a single one gives its plain row.
build/bench/kernel_bench --benchmark_repetitions="$repetitions" --benchmark_min_time=0.2 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_format=csv 2>/dev/null |
awk -F, -v suffix="$([ "$repetitions" -gt 1 ] && echo _median)" '
  $1 ~ "/process_time/real_time" suffix "\"?$" {
    name = $1; gsub(/"/, "", name); sub("/process_time/real_time" suffix "$", "", name)
    split(name, part, "/"); step = part[1]; version = part[2]; image = part[3]
    if (part[4] != "") version = version (part[4] == "one_thread:1" ? " (1 thread)" : " (all cores)")
    time[step, image, version] = $3; unit = $5
  }
  END {
    split("whole threshold render", steps, " ")
    split("straightforward|opencv (1 thread)|opencv (all cores)", others, "|")
    names["image:0"] = "uniform noise"; names["image:1"] = "two-class page"
    names["image:2"] = "single value"; names["image:3"] = "page, width 8003"
    for (s = 1; s <= 3; ++s) for (i = 0; i <= 3; ++i) {
      step = steps[s]; image = "image:" i
      if (!((step, image, "bilevelize") in time)) continue
      ours = time[step, image, "bilevelize"]
      printf "%-9s %-17s bilevelize %7.2f %s", step, names[image], ours, unit
      for (j = 1; j <= 3; ++j) if ((step, image, others[j]) in time) {
        theirs = time[step, image, others[j]]
        printf "   %s %.2f (%.2fx)", others[j], theirs, theirs / ours
      }
      printf "\n"
    }
  }'

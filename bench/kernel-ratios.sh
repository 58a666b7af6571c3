#!/usr/bin/env bash
# Runs the kernel benchmark with interleaved repetitions and prints, for each 64-megapixel image,
# the median time of each version and how many times faster bilevelize's is.
#   Usage: bench/kernel-ratios.sh [repetitions]   (after scripts/build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
repetitions=${1:-9}
build/bench/kernel_bench --benchmark_repetitions="$repetitions" --benchmark_min_time=0.2 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_format=csv 2>/dev/null |
awk -F, '
  /_median"?,/ {
    name = $1; gsub(/"/, "", name); sub(/\/process_time\/real_time_median$/, "", name)
    split(name, part, "/"); step = part[1]; version = part[2]; image = part[3]
    if (part[4] != "") version = version (part[4] == "one_thread:1" ? " (1 thread)" : " (all cores)")
    key = step SUBSEP image; time[key, version] = $3; unit = $5
    if (!(key in seen)) { seen[key] = 1; order[++n] = key }
    versions[key] = versions[key] SUBSEP version
  }
  END {
    names["image:0"] = "uniform noise"; names["image:1"] = "two-class page"
    names["image:2"] = "single value"; names["image:3"] = "page, width 8003"
    for (i = 1; i <= n; ++i) {
      split(order[i], k, SUBSEP); ours = time[order[i], "bilevelize"]
      printf "%-9s %-17s bilevelize %7.2f %s", k[1], names[k[2]], ours, unit
      count = split(versions[order[i]], list, SUBSEP)
      for (j = 2; j <= count; ++j) if (list[j] != "bilevelize") {
        printf "   %s %.2f (%.2fx)", list[j], time[order[i], list[j]], time[order[i], list[j]] / ours
      }
      printf "\n"
    }
  }'

#!/usr/bin/env bash
# Times bilevelize-folder --hosts over two ssh servers of its own on 127.0.0.1
# (tests/loopback_hosts.sh), which share this machine's processors, against the same folder run
# here: a folder of copies of one generated A4 page at 300 dpi (PNG), the runs interleaved. The
# hosts add no processors, so the ratio is what the way the images travel costs. Also times the
# hosts with 20 jobs each, against their default. Prints the median wall time and CPU time of
# each and their ratios against the run here, and checks that every result is the same.
#   Usage: bench/hosts-ratio.sh [runs] [pages]   (by default 5 runs of 120 pages)
# With BASELINE_FOLDER set to another build of bilevelize-folder (an earlier commit's, say, with
# its bilevelize beside it), that one is timed too, in the same interleaved runs, over two hosts
# of its own that run it, and its ratios printed beside.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5} pages=${2:-120}
if ! [[ "$runs" =~ ^[1-9][0-9]*$ && "$pages" =~ ^[1-9][0-9]*$ ]]; then
  echo "Usage: bench/hosts-ratio.sh [runs] [pages]   (whole numbers from 1)" >&2
  exit 2
fi
root=$(pwd)
baseline=${BASELINE_FOLDER:-}
if [[ -n "$baseline" ]]; then baseline=$(realpath "$baseline"); fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --parallel 5 --target make_sample_page bilevelize bilevelize-folder >/dev/null
tool=$root/build/bilevelize folder_command=$root/build/bilevelize-folder
work=$(mktemp -d)
skip() { echo "cannot run the hosts: $*" >&2; exit 1; }
. tests/loopback_hosts.sh
trap 'stop_servers; rm -rf "$work"' EXIT
start_loopback_hosts first second
if [[ -n "$baseline" ]]; then
  tool=$(dirname "$baseline")/bilevelize folder_command=$baseline
  start_host base-first
  start_host base-second
  tool=$root/build/bilevelize folder_command=$root/build/bilevelize-folder
fi
cd "$work"
"$root/build/make_sample_page" page.png 2480 3508
mkdir pages
for ((page = 1; page <= pages; page++)); do cp page.png "pages/page-$page.png"; done

# run <label>: one timed run into a fresh output folder; appends its wall time and CPU time (of
# every process it started on this machine, the hosts' included: they are its sshd's children,
# not the command's, so the CPU time counts the command's side alone) to times-<label>
run() {
  rm -rf "out-$1"
  local TIMEFORMAT='%R %U %S'
  case "$1" in
    here) { time "$folder_command" pages "out-$1" >/dev/null; } 2>>"times-$1" ;;
    hosts) { time "$folder_command" --hosts first,second pages "out-$1" >/dev/null; } \
      2>>"times-$1" ;;
    hosts-20) { time "$folder_command" --hosts first,second pages "out-$1" 20 >/dev/null; } \
      2>>"times-$1" ;;
    baseline) { time "$baseline" --hosts base-first,base-second pages "out-$1" >/dev/null; } \
      2>>"times-$1" ;;
    baseline-20) { time "$baseline" --hosts base-first,base-second pages "out-$1" 20 >/dev/null; } \
      2>>"times-$1" ;;
  esac
}
median() {
  awk -v column="$2" '{print column == 1 ? $1 : $2 + $3}' "$1" | sort -g |
    awk '{t[NR] = $1} END {print (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

labels="hosts hosts-20"
if [[ -n "$baseline" ]]; then labels="$labels baseline baseline-20"; fi
# One of each first, untimed: the page cache, the library's pages, the logins.
run here
for label in $labels; do run "$label"; done
rm -f times-*
for ((i = 0; i < runs; i++)); do
  run here
  for label in $labels; do run "$label"; done
done
for label in $labels; do
  for page in out-here/*; do
    cmp -s "$page" "out-$label/$(basename "$page")" || { echo "$label: $page differs" >&2; exit 1; }
  done
done
here_wall=$(median times-here 1)
echo "$pages A4 pages, $runs interleaved runs, $(nproc) processors shared by here and both hosts"
for label in here $labels; do
  wall=$(median "times-$label" 1) cpu=$(median "times-$label" 2)
  echo "$label: wall ${wall}s ($(ratio "$wall" "$here_wall")x here), command's CPU ${cpu}s"
done
if [[ -n "$baseline" ]]; then
  for label in hosts hosts-20; do
    echo "$label against baseline${label#hosts}: wall $(ratio "$(median "times-$label" 1)" \
      "$(median "times-baseline${label#hosts}" 1)")x"
  done
fi

#!/usr/bin/env bash
# Remakes the README's pictures from the current code: the sample page beside the tool's result
# (doc/sample-page-and-result.png) and the sample's histogram with the chosen threshold marked
# (doc/sample-histogram.png). Needs gnuplot (Debian: gnuplot-nox), which setup installs if missing.
#   Usage: scripts/make-readme-pictures.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/setup.sh pictures
scripts/build.sh
cmake --build build --target readme_pictures >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
threshold=$("$root/build/bilevelize" "$root/samples/page.png" | sed -n 's/^threshold=//p')
"$root/build/readme_pictures" "$root/samples/page.png" filtered.tif \
  "$root/doc/sample-page-and-result.png" histogram.txt 2>/dev/null
gnuplot <<PLOT
set terminal pngcairo size 800,360 font "DejaVu Sans,10"
set output "$root/doc/sample-histogram.png"
set title "Histogram of samples/page.png: Otsu's threshold T = $threshold (values up to T become black)"
set xlabel "pixel value"
set ylabel "pixels"
set xrange [-1:256]
set yrange [0:*]
set style fill solid 1.0 noborder
set arrow from $threshold + 0.5, graph 0 to $threshold + 0.5, graph 1 nohead lw 2 lc rgb "#c0392b"
set label "T = $threshold" at $threshold + 3, graph 0.92 tc rgb "#c0392b"
plot "histogram.txt" using 1:2 with boxes lc rgb "#34495e" notitle
PLOT
echo "threshold $threshold; wrote doc/sample-page-and-result.png and doc/sample-histogram.png"

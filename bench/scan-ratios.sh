#!/usr/bin/env bash
# Times whole runs of bilevelize against their floor on pages like scans, in every format whose
# coded data the loader walks before the decode and in three that it does not: make_sample_page's
# noisy page at A4 300 dpi (2480 x 3508) and at 64 megapixels (8000 x 8000), written by the
# writers people use (PIL for PCX, run-length TARGA, GIF and JPEG at quality 90; ImageMagick for
# run-length PSD and PackBits TIFF; PNG by make_sample_page itself). The floor and the table's
# columns are floor-ratios.sh's (bench/floor_runs: medians of interleaved CPU times).
#   Usage: bench/scan-ratios.sh [runs] [tool...]   (default 7 at 64 megapixels, three times as
#       many at A4; one row per page and tool, build/bilevelize when no tool is given, so that a
#       build from another commit can be timed beside it against the same floor's run)
# Needs the differential purpose's writers (scripts/setup.sh differential); the pages are kept in
# build/scan-runs/.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}
if ! [[ "$runs" =~ ^[0-9]+$ ]] || [ "$runs" -lt 1 ]; then
  echo "Usage: bench/scan-ratios.sh [runs] [tool...]   (runs: a whole number, at least 1)" >&2
  exit 2
fi
shift $(($# > 0 ? 1 : 0))
root=$(pwd)
tools=()
for tool in "${@:-build/bilevelize}"; do tools+=("$(realpath "$tool")"); done
scripts/setup.sh bench differential
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --parallel 8 --target make_sample_page load_and_save floor_runs \
  bilevelize >/dev/null
work=build/scan-runs
mkdir -p "$work"
cd "$work"
# ImageMagick's system policy stops at 128 megapixels of area and 256 MiB of memory: the 64
# megapixel page needs more, so a policy of this folder's own is put first.
mkdir -p magick
cat >magick/policy.xml <<'POLICY'
<policymap>
  <policy domain="resource" name="memory" value="8GiB"/>
  <policy domain="resource" name="map" value="8GiB"/>
  <policy domain="resource" name="width" value="64KP"/>
  <policy domain="resource" name="height" value="64KP"/>
  <policy domain="resource" name="area" value="4GP"/>
  <policy domain="resource" name="disk" value="16GiB"/>
</policymap>
POLICY
export MAGICK_CONFIGURE_PATH=$PWD/magick
pages=(a4:2480:3508 64mpx:8000:8000)
for page in "${pages[@]}"; do
  IFS=: read -r name width height <<<"$page"
  [ -f "$name.png" ] || "$root/build/make_sample_page" "$name.png" "$width" "$height"
  [ -f "$name.pcx" ] || /usr/bin/python3 - "$name" <<'WRITE'
import sys
from PIL import Image
name = sys.argv[1]
page = Image.open(name + ".png").convert("L")
page.save(name + ".pcx")
page.save(name + ".tga", compression="tga_rle")
page.save(name + ".gif")
page.save(name + ".jpg", quality=90)
WRITE
  [ -f "$name.psd" ] || convert "$name.png" -compress RLE "$name.psd"
  [ -f "$name.tif" ] || convert "$name.png" -compress RLE "$name.tif"
done
echo "| image | tool | floor (load and save + own work) | ratio | tool - floor | margin under 1.1x + 2 ms |"
echo "|---|---|---|---|---|---|"
for page in "${pages[@]}"; do
  IFS=: read -r name width height <<<"$page"
  repeats=$runs
  [ "$name" = a4 ] && repeats=$((runs * 3))
  for extension in pcx psd tga gif tif jpg png; do
    file=$name.$extension
    "${tools[0]}" "$file" >/dev/null
    "$root/build/bench/load_and_save" --dump-bits filtered.tif "$file.bits"
    for tool in "${tools[@]}"; do
      label=$file
      [ ${#tools[@]} -gt 1 ] && label="$file ($tool)"
      "$root/build/bench/floor_runs" "$repeats" "$tool" "$file" \
        -- "$root/build/bench/load_and_save" "$file" "$file.bits" \
        -- "$root/build/bench/load_and_save" --own-work "$file" |
      sed -E 's/^tool ([0-9.]+) ms; floor ([0-9.]+) ms \(load and save ([0-9.]+) \+ own work ([0-9.]+)\); ratio ([0-9.]+x); tool - floor ([-+0-9.]+) ms; margin under 1.1x \+ 2 ms ([-+0-9.]+) ms: (.*)$/| '"${label//\//\\/}"' | \1 ms | \2 ms (\3 + \4) | \5 | \6 ms | \7 ms, \8 |/'
    done
  done
done

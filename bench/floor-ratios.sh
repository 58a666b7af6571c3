#!/usr/bin/env bash
# Times whole runs of bilevelize against their floor, in one table: the floor is the library's own
# load and save of the same result bits (load_and_save, a process of its own) plus the tool's own
# work between them measured alone (load_and_save --own-work); bench/floor_runs runs the three
# interleaved and gives medians of their CPU times. The pages are make_sample_page's noisy page:
#   - from 0.1 to 256 megapixels, as PNG and as LZW TIFF: the small pages show the fixed cost of a
#     run (the sandbox, the saver's syncs), the large ones what the memory costs;
#   - at A4 300 dpi (2480 x 3508) and at 64 megapixels (8000 x 8000), like scans, also in every
#     format whose coded data the loader walks before the decode, as the writers people use make
#     them (PIL: PCX, run-length TARGA, GIF, deflate TIFF strips; ImageMagick: run-length PSD and
#     SGI, XPM, PICT; netpbm: ILBM; libtiff's tiffcp: deflate TIFF tiles, and strips with the
#     predictor at level 9), and in BMP, JPEG at quality 90 (PIL) and PackBits TIFF (ImageMagick),
#     which it does not walk. Run-length BMP has no row: the library's own load refuses the files
#     of ImageMagick and GraphicsMagick, which the tool shows it through a view, so it has no floor
#     (build/bench/walk_cost times its walk).
# One row per page and tool: the medians, the ratio of the tool to the floor, what the tool costs
# beyond it with the median and 95% range of the rounds' differences, and its margin under 1.1
# times the floor plus 2 ms.
#   Usage: bench/floor-ratios.sh [runs] [tool...]   (default 7 rounds for 64 megapixels and more,
#       ten times as many below; build/bilevelize when no tool is given, so that a build from
#       another commit can be timed beside it, each against the floor timed beside it)
# Builds what it runs in build/; needs the differential purpose's writers (scripts/setup.sh
# differential); the pages are kept in build/floor-runs/ (the 256 megapixel ones take a minute to
# draw).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}
if ! [[ "$runs" =~ ^[0-9]+$ ]] || [ "$runs" -lt 1 ]; then
  echo "Usage: bench/floor-ratios.sh [runs] [tool...]   (runs: a whole number, at least 1)" >&2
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
work=build/floor-runs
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

# Writes the page `name` in the formats of pages like scans, from its PNG, where not written yet.
write_scan_formats() {
  local name=$1
  [ -f "$name.pcx" ] || /usr/bin/python3 - "$name" <<'WRITE'
import sys
from PIL import Image
name = sys.argv[1]
page = Image.open(name + ".png").convert("L")
page.save(name + ".pcx")
page.save(name + ".tga", compression="tga_rle")
page.save(name + ".gif")
page.save(name + ".jpg", quality=90)
page.save(name + "-deflate-strips.tif", compression="tiff_adobe_deflate")
WRITE
  [ -f "$name.psd" ] || convert "$name.png" -compress RLE "$name.psd"
  [ -f "$name-packbits.tif" ] || convert "$name.png" -compress RLE "$name-packbits.tif"
  [ -f "$name-deflate-tiles.tif" ] ||
    tiffcp -c zip -t -w 256 -l 256 "$name-packbits.tif" "$name-deflate-tiles.tif"
  [ -f "$name-deflate-predictor.tif" ] ||
    tiffcp -c zip:2:p9 "$name-packbits.tif" "$name-deflate-predictor.tif" 2>/dev/null
  [ -f "$name.bmp" ] || "$root/build/make_sample_page" "$name.bmp" "$width" "$height"
  [ -f "$name.sgi" ] || convert "$name.png" -compress RLE "$name.sgi"
  [ -f "$name.xpm" ] || convert "$name.png" "$name.xpm"
  [ -f "$name.pict" ] || convert "$name.png" "$name.pict"
  [ -f "$name.iff" ] ||
    pngtopnm "$name.png" | ppmtoilbm -maxplanes 8 -compress 2>/dev/null >"$name.iff"
}

echo "| image | tool | floor (load and save + own work) | ratio | tool - floor: medians; rounds' median, 95% range | margin under 1.1x + 2 ms |"
echo "|---|---|---|---|---|---|"
# name:width:height
pages=(0.1mpx:316:316 1mpx:1000:1000 4mpx:2000:2000 a4:2480:3508 16mpx:4000:4000 64mpx:8000:8000
  256mpx:16000:16000)
for page in "${pages[@]}"; do
  IFS=: read -r name width height <<<"$page"
  repeats=$runs
  [ $((width * height)) -lt 64000000 ] && repeats=$((runs * 10))
  [ -f "$name.png" ] || "$root/build/make_sample_page" "$name.png" "$width" "$height"
  [ -f "$name.tif" ] || "$root/build/make_sample_page" "$name.tif" "$width" "$height"
  files=("$name.png" "$name.tif")
  if [ "$name" = a4 ] || [ "$name" = 64mpx ]; then
    write_scan_formats "$name"
    files+=("$name.pcx" "$name.psd" "$name.tga" "$name.gif" "$name-deflate-strips.tif"
      "$name-deflate-tiles.tif" "$name-deflate-predictor.tif" "$name.sgi" "$name.xpm"
      "$name.pict" "$name.iff" "$name.bmp" "$name.jpg" "$name-packbits.tif")
  fi
  for file in "${files[@]}"; do
    "${tools[0]}" "$file" >/dev/null
    "$root/build/bench/load_and_save" --dump-bits filtered.tif "$file.bits"
    for tool in "${tools[@]}"; do
      label=$file
      [ ${#tools[@]} -gt 1 ] && label="$file ($tool)"
      "$root/build/bench/floor_runs" "$repeats" "$tool" "$file" \
        -- "$root/build/bench/load_and_save" "$file" "$file.bits" \
        -- "$root/build/bench/load_and_save" --own-work "$file" |
      sed -E 's/^tool ([0-9.]+) ms; floor ([0-9.]+) ms \(load and save ([0-9.]+) \+ own work ([0-9.]+)\); ratio ([0-9.]+x); tool - floor ([-+0-9.]+) ms; margin under 1.1x \+ 2 ms ([-+0-9.]+ ms): ([a-z]+); rounds. tool - floor ([-+0-9.]+ ms, 95% from [-+0-9.]+ to [-+0-9.]+ ms)$/| '"${label//\//\\/}"' | \1 ms | \2 ms (\3 + \4) | \5 | \6 ms; \9 | \7, \8 |/'
    done
  done
done

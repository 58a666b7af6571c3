#!/bin/sh
# An image of 65536 x 65537 pixels (more than 2^32), nearly all black with 3,000,000 white
# pixels, gets its exact threshold, 0, and the right result end to end.
#   Usage: huge_image_test.sh <bilevelize> <huge_image helper>
set -eu
tool=$1 helper=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/bilevelize-huge-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
"$helper" make huge.png
printed=$("$tool" huge.png)
echo "$printed"
[ "$printed" = "threshold=0" ] || { echo "FAIL: expected threshold=0"; exit 1; }
"$helper" check filtered.tif

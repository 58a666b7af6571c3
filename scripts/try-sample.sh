#!/usr/bin/env bash
# Sets up, builds, and thresholds the sample page shipped in samples/.
# The result is build/sample/filtered.tif. Usage: scripts/try-sample.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh tool
scripts/build.sh
mkdir -p build/sample
cd build/sample
../bilevelize ../../samples/page.png
echo "Wrote $(pwd)/filtered.tif"

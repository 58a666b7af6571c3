#!/usr/bin/env bash
# Sets up what the tool needs, then configures and builds bilevelize in build/ (Release).
#   Usage: scripts/build.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh tool
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --parallel "$(nproc)" >/dev/null

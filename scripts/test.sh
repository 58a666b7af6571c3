#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite. Usage: scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh tests
scripts/build.sh
cd build
ctest --output-on-failure --parallel "$(nproc)" --label-exclude slow --no-tests=error

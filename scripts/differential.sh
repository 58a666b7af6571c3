#!/usr/bin/env bash
# Checks the release tool against independent decoders (PIL with ImageMagick, or with netpbm for
# TARGA; netpbm and the script's own strict reader for ILBM) on mutants of small valid files, for
# the given number of seconds (default 180), with a fresh random seed each run unless one is
# given (scripts/differential.py says how). Fails when
# the tool accepts a mutant with pixels other than those both decoders agree on, and prints each
# such input as base64 between BEGIN and END INPUT lines; all of them are kept in
# build-differential/failures/.
#   Usage: scripts/differential.sh [seconds] [--seed N] [--tool PATH] [--jobs N] [--case N]...
# Without --tool it builds the release tool (scripts/build.sh) and checks build/bilevelize.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=180
if [ $# -gt 0 ] && [[ $1 != -* ]]; then
  seconds=$1
  shift
fi
usage="Usage: scripts/differential.sh [seconds] [--seed N] [--tool PATH] [--jobs N] [--case N]..."
tool=
options=()
while [ $# -gt 0 ]; do
  case $1 in
    --tool) tool=${2:?--tool needs a path}; shift 2 ;;
    --seed|--jobs|--case) options+=("$1" "${2:?$1 needs a number}"); shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
scripts/setup.sh differential
if [ -z "$tool" ]; then
  scripts/build.sh
  tool=build/bilevelize
fi
# Debian's own decoders and Python, ahead of any others on the PATH.
export PATH=/usr/bin:/bin:$PATH
exec python3 scripts/differential.py --tool "$tool" --work build-differential --seconds "$seconds" \
  "${options[@]}"

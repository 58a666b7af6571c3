#!/usr/bin/env bash
# Installs the Debian packages that bilevelize needs to build and test, when any is missing.
# Does nothing when all are present. Usage: scripts/setup.sh
set -euo pipefail

packages=(
  g++ cmake make                  # the build
  libfreeimage-dev libtiff-dev    # the image library and its TIFF codec
  libgtest-dev libbenchmark-dev   # tests and benchmarks
  clang libclang-rt-14-dev        # the fuzz target and the sanitizer build
  valgrind                        # leak checks of the tool
  dpkg-dev file                   # the Debian package: dependencies are computed by dpkg-shlibdeps
  mandoc man-db                   # checking and reading the manual page
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

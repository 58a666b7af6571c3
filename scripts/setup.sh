#!/usr/bin/env bash
# Installs the Debian packages that one or more purposes need, when any is missing, and does
# nothing when all are present.
#   Usage: scripts/setup.sh <purpose>...
#     tool        build and run bilevelize
#     tests       the test suite (the tool's packages and GoogleTest)
#     sanitizers  the test suite under AddressSanitizer and UBSan
#     fuzz        the libFuzzer target, with llvm-symbolizer for its crash reports and valgrind
#     valgrind    leak checks of the tool
#     bench       the benchmarks (Google Benchmark)
#     manual      checking the manual pages (mandoc) and reading them (man-db)
#     package     building the Debian package and checking it: debhelper and the build
#                 dependencies, lintian, hardening-check (devscripts), autopkgtest, and what
#                 the package's own test uses (file, tiffinfo)
#     pictures    the README's pictures (gnuplot)
#     differential  checking the tool against independent decoders: PIL (python3-pil), netpbm,
#                 libtiff's tools, ImageMagick and GraphicsMagick
#     hosts       the test suite with the test of bilevelize-folder --hosts, which runs two ssh
#                 servers of its own on 127.0.0.1: ssh and sshd (openssh-client and
#                 openssh-server, whose own system-wide daemon Debian starts when it installs
#                 it), GNU parallel, and GNU time (the memory a broken host costs the command)
# Runs apt-get as root, or through sudo when that can be had; otherwise prints the one command
# to run as root and exits 1. Exits 2 on an unknown purpose.
set -euo pipefail

tool=(g++ cmake make libfreeimage-dev libtiff-dev libseccomp-dev zlib1g-dev libdeflate-dev)

packages_for() {  # packages_for <purpose>: prints that purpose's packages, one a line
  case "$1" in
    tool) printf '%s\n' "${tool[@]}" ;;
    tests) printf '%s\n' "${tool[@]}" libgtest-dev perl ;;
    sanitizers) printf '%s\n' "${tool[@]}" libgtest-dev perl clang libclang-rt-14-dev ;;
    fuzz) printf '%s\n' "${tool[@]}" clang libclang-rt-14-dev llvm valgrind ;;
    valgrind) printf '%s\n' "${tool[@]}" valgrind ;;
    bench) printf '%s\n' "${tool[@]}" libbenchmark-dev ;;
    manual) printf '%s\n' mandoc man-db ;;
    package) printf '%s\n' build-essential debhelper "${tool[@]}" fakeroot lintian devscripts \
               autopkgtest file libtiff-tools man-db ;;
    pictures) printf '%s\n' "${tool[@]}" gnuplot-nox ;;
    hosts) printf '%s\n' "${tool[@]}" libgtest-dev openssh-client openssh-server parallel time ;;
    differential) printf '%s\n' "${tool[@]}" python3-pil netpbm libtiff-tools imagemagick \
                    graphicsmagick ;;
    *) return 1 ;;
  esac
}

usage="Usage: scripts/setup.sh tool|tests|sanitizers|fuzz|valgrind|bench|manual|package|pictures|differential|hosts..."
if [ $# -eq 0 ]; then
  echo "$usage" >&2
  exit 2
fi
wanted=()
for purpose in "$@"; do
  if ! list=$(packages_for "$purpose"); then
    echo "setup: unknown purpose \"$purpose\"" >&2
    echo "$usage" >&2
    exit 2
  fi
  mapfile -t -O "${#wanted[@]}" wanted <<<"$list"
done

missing=()
for package in "${wanted[@]}"; do
  [[ " ${missing[*]} " == *" $package "* ]] && continue
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  # Root runs apt-get itself; a user goes through sudo when it works without a password, or when
  # a terminal is there to ask for one.
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null && { sudo -n true 2>/dev/null || [ -t 0 ]; }; then
      as_root=(sudo)
    else
      echo "setup: run as root: apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
      exit 1
    fi
  fi
  echo "setup ($*): installing ${missing[*]}"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  echo "setup ($*): installed ${missing[*]}"
fi

# Fuzzer crash reports are symbolised by the llvm-symbolizer found on the PATH.
if [[ " $* " == *" fuzz "* ]] && ! command -v llvm-symbolizer >/dev/null; then
  echo "setup: llvm-symbolizer is not on the PATH after installing llvm" >&2
  exit 1
fi

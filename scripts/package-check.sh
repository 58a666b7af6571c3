#!/usr/bin/env bash
# Builds the Debian package with CPack, installs it, runs the installed bilevelize on the sample
# page from a scratch folder, checks its output and manual page, and removes the package again.
#   Usage: scripts/package-check.sh   (after scripts/build.sh; installs system-wide)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/setup.sh package
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
(cd build && rm -f bilevelize_*.deb && cpack -G DEB >/dev/null)
package=$(ls "$root"/build/bilevelize_*.deb)
echo "package: $(basename "$package")"
dpkg-deb --field "$package" Package Version Depends Maintainer
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq "$package" >/dev/null
trap 'DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get remove -y -qq bilevelize >/dev/null' EXIT

work=$(mktemp -d)
cd "$work"
printed=$(/usr/bin/bilevelize "$root/samples/page.png")
echo "installed bilevelize printed: $printed"
case "$printed" in threshold=*) ;; *) echo "unexpected output"; exit 1 ;; esac
[ -s filtered.tif ] || { echo "no filtered.tif"; exit 1; }
head -c 4 filtered.tif | od -An -c | grep -q 'I   I   \*' || { echo "filtered.tif is not a TIFF"; exit 1; }
man -w bilevelize >/dev/null || { echo "manual page not installed"; exit 1; }
[ -x /usr/bin/bilevelize-folder ] || { echo "bilevelize-folder not installed"; exit 1; }
cd / && rm -rf "$work"

DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get remove -y -qq bilevelize >/dev/null
trap - EXIT
[ ! -e /usr/bin/bilevelize ] || { echo "package removal left /usr/bin/bilevelize"; exit 1; }
echo "package: built, installed, ran, removed"

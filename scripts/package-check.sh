#!/usr/bin/env bash
# Builds the Debian package from a copy of the source tree in a temporary folder (dpkg-buildpackage
# writes its results beside the tree it builds), checks it with lintian (any error or warning
# fails) and hardening-check, installs it, runs the installed tools on the sample page, runs the
# package's autopkgtest against it with the null runner, removes it, and checks that nothing of
# it is left. Writes nothing outside the repository and the temporary folder.
#   Usage: scripts/package-check.sh   (installs and removes the package system-wide)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/setup.sh package
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
apt() { "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/bilevelize-package.XXXXXX")
installed=false
cleanup() {
  if $installed; then apt remove -y -qq bilevelize >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The tree as it is, without build folders or the results of an earlier package build in it.
mkdir "$work/bilevelize"
tar -C "$root" --exclude=./.git --exclude='./build*' --exclude='./obj-*' \
  --exclude=./debian/.debhelper --exclude=./debian/bilevelize --exclude=./debian/files \
  --exclude='./debian/*.substvars' --exclude=./debian/debhelper-build-stamp -cf - . |
  tar -C "$work/bilevelize" -xf -
echo "== dpkg-buildpackage -us -uc -b"
if ! (cd "$work/bilevelize" && dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1; then
  tail -n 60 "$work/build.log"
  echo "package: dpkg-buildpackage failed"
  exit 1
fi
grep -E "^dpkg-(buildpackage|genchanges): info" "$work/build.log" || true
package=$(ls "$work"/bilevelize_*.deb)
echo "package: $(basename "$package")"
dpkg-deb --field "$package" Package Version Depends Maintainer Homepage
dpkg-deb --contents "$package" | awk '{print $6}'

echo "== lintian (fails on an error or a warning; informational and pedantic tags shown)"
lintian --fail-on error,warning --display-info --pedantic --tag-display-limit 0 \
  "$work"/bilevelize_*.changes
echo "lintian: no error, no warning"

echo "== hardening-check"
# Debian 12's C library start files carry no control flow protection marks, so no program on it
# can show them; every other check must pass.
mkdir "$work/contents"
dpkg-deb -x "$package" "$work/contents"
for program in bilevelize bilevelize-folder; do
  hardening-check --nocfprotection "$work/contents/usr/bin/$program"
  # The release build from CMake carries the same hardening, when it has been built.
  if [ -x "$root/build/$program" ]; then hardening-check --nocfprotection "$root/build/$program"; fi
done

echo "== install, run"
apt install -y -qq "$package" >/dev/null
installed=true
mkdir "$work/run"
printed=$(cd "$work/run" && /usr/bin/bilevelize "$root/samples/page.png")
echo "installed bilevelize printed: $printed"
[ "$printed" = "threshold=133" ] || { echo "unexpected output"; exit 1; }
file "$work/run/filtered.tif" | grep -q "TIFF image data" || { echo "filtered.tif is not a TIFF"; exit 1; }
for page in bilevelize bilevelize-folder; do
  man -w "$page" >/dev/null || { echo "no manual page for $page"; exit 1; }
done
grep -q "^License: Expat" /usr/share/doc/bilevelize/copyright || { echo "no copyright file"; exit 1; }
[ -e /usr/share/doc/bilevelize/changelog.gz ] || { echo "no changelog"; exit 1; }

echo "== autopkgtest (null runner)"
"${as_root[@]}" autopkgtest "$package" "$work/bilevelize" -- null >"$work/autopkgtest.log" 2>&1 || {
  cat "$work/autopkgtest.log"
  echo "autopkgtest failed"
  exit 1
}
sed -n '/@@@@ summary/,$p' "$work/autopkgtest.log" | grep -E '^[^ ]+ +(PASS|FAIL|SKIP)' || {
  echo "autopkgtest ran no test"
  exit 1
}

echo "== remove"
files=$(dpkg-deb --contents "$package" | awk '$1 !~ /^d/ {sub(/^\./, "", $6); print $6}')
apt remove -y -qq bilevelize >/dev/null
installed=false
left=0
for path in $files /usr/share/doc/bilevelize; do
  if [ -e "$path" ] || [ -L "$path" ]; then echo "removal left $path"; left=1; fi
done
if dpkg-query -W -f='${db:Status-Abbrev}' bilevelize 2>/dev/null | grep -qv '^un'; then
  echo "removal left the package known to dpkg: $(dpkg-query -W -f='${db:Status-Abbrev}' bilevelize)"
  left=1
fi
[ "$left" -eq 0 ] || exit 1
echo "package: built, lintian clean, hardened, installed, ran, autopkgtest passed, removed without a trace"

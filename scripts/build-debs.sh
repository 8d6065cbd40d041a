#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages with dpkg-buildpackage from a clean copy of the
# tree (its tracked files and new files that git does not ignore, as they are
# now), and puts the .deb files with the .changes and .buildinfo into OUTDIR
# (default build-deb), in place of the packages an earlier run put there.
# The build's output goes to the terminal and to OUTDIR/dpkg-buildpackage.log,
# which exists from the start (tail -f follows it).
#
# --usb-id vvvv:pppp builds for the camera with these USB identifiers (as
# lsusb shows them; DEB_BUILD_OPTIONS=zan-usb-id=vvvv:pppp says the same to a
# plain dpkg-buildpackage, and the .buildinfo records it). DEB_BUILD_OPTIONS
# passes through: nocheck leaves the test suite out of the package build.
#
# Usage: scripts/build-debs.sh [--usb-id vvvv:pppp] [OUTDIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
usage() { echo "Usage: $0 [--usb-id vvvv:pppp] [OUTDIR]" >&2; exit 2; }
usb_id=
while [ $# -gt 0 ]; do
  case $1 in
    --usb-id) [ $# -ge 2 ] || usage; usb_id=$2; shift 2 ;;
    --usb-id=*) usb_id=${1#*=}; shift ;;
    -h | --help) sed -n '3,15s/^# \{0,1\}//p' "$0"; exit 0 ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -le 1 ] || usage
out=$(realpath -m "${1:-$top/build-deb}")
if [ -n "$usb_id" ]; then
  # Checked here too, so that a mistyped pair stops before anything installs.
  [[ $usb_id =~ ^[0-9a-fA-F]{4}:[0-9a-fA-F]{4}$ ]] ||
    { echo "build-debs.sh: --usb-id wants vvvv:pppp (four hex digits each, as lsusb shows them), got '$usb_id'" >&2; exit 2; }
  options=()
  for option in ${DEB_BUILD_OPTIONS:-}; do
    [[ $option == zan-usb-id=* ]] || options+=("$option")
  done
  options+=("zan-usb-id=${usb_id,,}")
  export DEB_BUILD_OPTIONS="${options[*]}"
fi
lists=(build package)
[[ " ${DEB_BUILD_OPTIONS:-} " == *" nocheck "* ]] || lists+=(test)
"$top/scripts/install-deps.sh" "${lists[@]}"

mkdir -p "$out"
log=$out/dpkg-buildpackage.log
: >"$log"
work=$(mktemp -d "${TMPDIR:-/tmp}/zansdk-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
src=$work/libzansdk
mkdir "$src"
if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$top" && git ls-files -z --cached --others --exclude-standard |
    tar --null --ignore-failed-read -T - -cf -) | tar -xf - -C "$src"
else
  tar -C "$top" --exclude=./build --exclude='./build-*' --exclude='./obj-*' -cf - . |
    tar -xf - -C "$src"
fi

echo "Building the Debian packages${usb_id:+ for USB ID ${usb_id,,}} (log: $log)"
# Debian's own programs only (its Python, not one that a virtual environment
# or a version manager puts first on PATH), as on a build daemon.
if ! (cd "$src" && PATH=/usr/sbin:/usr/bin:/sbin:/bin dpkg-buildpackage -us -uc -b -j"${JOBS:-$(nproc)}") 2>&1 |
  tee -a "$log"; then
  echo "dpkg-buildpackage failed; its whole output is in $log" >&2
  exit 1
fi
# Only what an earlier run of this script put here goes: the source package's
# .changes and .buildinfo, and the .deb files of its binary packages.
source=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Source)
while IFS= read -r package; do
  rm -f "$out/${package}_"*.deb "$out/${package}-dbgsym_"*.deb
done < <(sed -n 's/^Package: *//p' "$top/debian/control")
rm -f "$out/${source}_"*.changes "$out/${source}_"*.buildinfo
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out"/
echo "Debian packages in $out:"
ls "$out"

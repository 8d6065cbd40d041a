#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages with dpkg-buildpackage from a clean copy of the
# tree (its tracked files and new files that git does not ignore, as they are
# now), and puts the .deb files with the .changes and .buildinfo into OUTDIR
# (default build-deb). DEB_BUILD_OPTIONS passes through: nocheck leaves the
# test suite out of the package build.
#
# Usage: scripts/build-debs.sh [OUTDIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$top/build-deb}")
"$top/scripts/install-deps.sh"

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

echo "Building the Debian packages (log: $out/dpkg-buildpackage.log)"
# Debian's own programs only (its Python, not one that a virtual environment
# or a version manager puts first on PATH), as on a build daemon.
if ! (cd "$src" && PATH=/usr/sbin:/usr/bin:/sbin:/bin dpkg-buildpackage -us -uc -b -j"${JOBS:-$(nproc)}") >"$work/build.log" 2>&1; then
  tail -n 200 "$work/build.log" >&2
  echo "dpkg-buildpackage failed; the last 200 lines of its log are above" >&2
  exit 1
fi
rm -rf "$out"
mkdir -p "$out"
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out"/
mv "$work/build.log" "$out/dpkg-buildpackage.log"
echo "Debian packages in $out:"
ls "$out"

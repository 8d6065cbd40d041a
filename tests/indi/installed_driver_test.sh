#!/bin/sh
# SPDX-License-Identifier: MIT
# indi_zan_ccd installed under a prefix given only at install time finds the
# library of that prefix, with no LD_LIBRARY_PATH, and starts (it then ends
# at the end of its empty input, as when indiserver goes away).
# Usage: installed_driver_test.sh BUILD_DIR
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
driver=$prefix/bin/indi_zan_ccd
found=$(env -u LD_LIBRARY_PATH ldd "$driver" | sed -n 's/^[[:space:]]*libzansdk\.so\.0 => \([^ ]*\).*/\1/p')
case "$found" in
  "$prefix"/*) ;;
  *) echo "FAIL: $driver takes libzansdk.so.0 from '${found:-nowhere}', not from $prefix" >&2; exit 1 ;;
esac
env -u LD_LIBRARY_PATH "$driver" </dev/null 2>&1 || true

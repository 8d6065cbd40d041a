#!/bin/sh
# SPDX-License-Identifier: MIT
# zancam installed under a prefix given only at install time finds the
# library of that prefix, with no LD_LIBRARY_PATH.
# Usage: installed_zancam_test.sh BUILD_DIR
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
zancam=$prefix/bin/zancam
found=$(env -u LD_LIBRARY_PATH ldd "$zancam" | sed -n 's/^[[:space:]]*libzansdk\.so\.0 => \([^ ]*\).*/\1/p')
case "$found" in
  "$prefix"/*) ;;
  *) echo "FAIL: $zancam takes libzansdk.so.0 from '${found:-nowhere}', not from $prefix" >&2; exit 1 ;;
esac
env -u LD_LIBRARY_PATH "$zancam" --version

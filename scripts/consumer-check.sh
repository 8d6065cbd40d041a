#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Consumer check: installs BUILD_DIR into a staging prefix, then builds the
# programs of examples/ against the installed files only, once through
# zansdk.pc and once through the CMake package, and runs them against a
# simulated camera. Also runs the installed zancam the same way.
#
# Usage: scripts/consumer-check.sh BUILD_DIR
set -euo pipefail
if [ $# -ne 1 ] || [ ! -f "$1/CMakeCache.txt" ]; then
  echo "usage: $0 BUILD_DIR (a configured and built tree)" >&2
  exit 2
fi
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
stage=$(mktemp -d "${TMPDIR:-/tmp}/zansdk-consumer.XXXXXX")
trap 'rm -rf "$stage"' EXIT
prefix=$stage/usr

step() { printf '== %s\n' "$*"; }

step "install into $prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
library=$(find "$prefix" -name 'libzansdk.so.0' -print -quit)
[ -n "$library" ] || { echo "libzansdk.so.0 was not installed" >&2; exit 1; }
libdir=$(dirname "$library")
for f in "$prefix/include/zansdk/ZanSDK.h" "$prefix/include/zansdk/sysdep.h" \
         "$prefix/include/zansdk/zansdk.hpp" "$libdir/pkgconfig/zansdk.pc" \
         "$libdir/cmake/ZanSDK/ZanSDKConfig.cmake" "$prefix/lib/udev/rules.d/70-zansdk.rules"; do
  [ -f "$f" ] || { echo "missing from the install: $f" >&2; exit 1; }
done

# The simulated camera: the installed zansim when the tools were installed.
zansim=$prefix/bin/zansim
[ -x "$zansim" ] || zansim=$build/tools/zansim/zansim
[ -x "$zansim" ] || { echo "no zansim to run the programs against" >&2; exit 1; }

# Nothing of the build tree may leak in: only the staged files.
export LD_LIBRARY_PATH=$libdir
export PKG_CONFIG_PATH=$libdir/pkgconfig
unset PKG_CONFIG_LIBDIR CMAKE_PREFIX_PATH

run() {  # run NAME PROGRAM [ARGS]: under the simulated camera; checks it uses the staged library
  local name=$1; shift
  if ! ldd "$1" | grep "$libdir/libzansdk.so.0" >/dev/null; then
    echo "$name does not load the staged libzansdk.so.0:" >&2
    ldd "$1" >&2
    exit 1
  fi
  "$zansim" --time-scale 100 -- "$@"
}

step "build against zansdk.pc"
pc=(pkg-config)  # the .pc file finds the staged prefix from its own location
# pkg-config prints flags separated by spaces, meant to be split.
read -r -a cflags <<<"$("${pc[@]}" --cflags zansdk)"
read -r -a libs <<<"$("${pc[@]}" --libs zansdk)"
mkdir -p "$stage/pc"
cc -std=c99 -Wall -Wextra -Werror -pedantic-errors "${cflags[@]}" "$top/examples/take_image.c" \
  -o "$stage/pc/take_image" "${libs[@]}"
c++ -std=c++17 -Wall -Wextra -Werror -pedantic-errors "${cflags[@]}" \
  "$top/examples/first_light.cpp" -o "$stage/pc/first_light" "${libs[@]}"
run take_image "$stage/pc/take_image" 200
run first_light "$stage/pc/first_light"

step "build against the CMake package"
cmake -S "$top/examples" -B "$stage/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$stage/cmake" -j"$(nproc)" >/dev/null
run take_image "$stage/cmake/take_image" 200
run first_light "$stage/cmake/first_light"

if [ -x "$prefix/bin/zancam" ]; then
  step "installed zancam"
  (cd "$stage" && run zancam "$prefix/bin/zancam" capture -t 10 -o consumer.fits --png -q)
  if [ ! -s "$stage/consumer.fits" ] || [ ! -s "$stage/consumer.png" ]; then
    echo "zancam wrote no FITS file and preview" >&2
    exit 1
  fi
fi
echo "consumer check passed"

#!/usr/bin/env bash
# Builds everything and runs every test: once as a normal build, once with
# AddressSanitizer and UndefinedBehaviorSanitizer, then the consumer check of
# the installed files.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/check-spdx.sh" --warn
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S "$top" -B "$dir" "$@"
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

run_suite "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite "$top/build-asan" -DCMAKE_BUILD_TYPE=Debug -DZANSDK_SANITIZE=ON -DZANSDK_BUILD_BENCH=OFF
if [ -x "$top/scripts/consumer-check.sh" ]; then
  "$top/scripts/consumer-check.sh" "$top/build"
fi
# The Debian packages, built from a clean copy of the tree, checked with
# lintian and used (installed when ZANSDK_TEST_INSTALL_DEBS=1, as in CI).
JOBS=$jobs "$top/scripts/build-debs.sh" "$top/build-deb"
"$top/tests/tools/debian_packages_test.sh" "$top/build-deb"

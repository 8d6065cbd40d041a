#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the licence lines, the format and the lint, then builds everything
# and runs every test: once as a normal build, once with AddressSanitizer and
# UndefinedBehaviorSanitizer, then the consumer check of the installed files.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" build package test
"$top/scripts/check-spdx.sh"
# Format (clang-format), Python types (mypy) and lint (flake8), shellcheck.
"$top/scripts/check-style.sh"
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S "$top" -B "$dir" "$@"
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

# The tests and benchmarks are asked for: a build folder that scripts/first-run.sh
# configured without them gets them now, and a missing library fails here.
run_suite "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANSDK_WERROR=ON \
  -DZANSDK_BUILD_TESTS=ON -DZANSDK_BUILD_BENCH=ON
run_suite "$top/build-asan" -DCMAKE_BUILD_TYPE=Debug -DZANSDK_SANITIZE=ON -DZANSDK_BUILD_BENCH=OFF \
  -DZANSDK_WERROR=ON -DZANSDK_BUILD_TESTS=ON

# The library alone configures and builds with nothing but libusb: pkg-config
# sees only libusb-1.0, and CMake finds no other package.
libusb_only=$(mktemp -d)
trap 'rm -rf "$libusb_only"' EXIT
cp "$(pkg-config --variable=pcfiledir libusb-1.0)/libusb-1.0.pc" "$libusb_only/"
PKG_CONFIG_LIBDIR=$libusb_only PKG_CONFIG_PATH='' cmake -S "$top" -B "$top/build-libonly" \
  -DZANSDK_WERROR=ON -DZANSDK_BUILD_SIM=OFF -DZANSDK_BUILD_TOOLS=OFF -DZANSDK_BUILD_TESTS=OFF \
  -DZANSDK_BUILD_BENCH=OFF -DZANSDK_BUILD_PYTHON=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
cmake --build "$top/build-libonly" -j"$jobs"

# ThreadSanitizer over two cameras used from two threads at once: only the
# library, the simulated camera and the integration tests are built.
cmake -S "$top" -B "$top/build-tsan" -DZANSDK_SANITIZE_THREAD=ON -DZANSDK_WERROR=ON \
  -DZANSDK_BUILD_TESTS=ON -DZANSDK_BUILD_TOOLS=OFF -DZANSDK_BUILD_BENCH=OFF
cmake --build "$top/build-tsan" -j"$jobs" --target zansdk_integration_tests
ctest --test-dir "$top/build-tsan" -R '^Concurrency\.' --output-on-failure

# A bounded run of each fuzz target from its seed corpus (clang, ASan+UBSan).
CC=clang CXX=clang++ cmake -S "$top" -B "$top/build-fuzz" -DZANSDK_SANITIZE=ON -DZANSDK_WERROR=ON \
  -DZANSDK_BUILD_FUZZ=ON -DZANSDK_BUILD_SIM=OFF -DZANSDK_BUILD_TOOLS=OFF -DZANSDK_BUILD_TESTS=OFF \
  -DZANSDK_BUILD_BENCH=OFF
cmake --build "$top/build-fuzz" -j"$jobs" --target zansdk_fuzz_protocol zansdk_fuzz_transport
ctest --test-dir "$top/build-fuzz" -L fuzz --output-on-failure
if [ -x "$top/scripts/consumer-check.sh" ]; then
  "$top/scripts/consumer-check.sh" "$top/build"
fi
# The Debian packages, built from a clean copy of the tree, checked with
# lintian and used (installed when ZANSDK_TEST_INSTALL_DEBS=1, as in CI).
# The suites above ran the tests already: the package build leaves them out.
DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" JOBS=$jobs "$top/scripts/build-debs.sh" "$top/build-deb"
"$top/tests/tools/debian_packages_test.sh" "$top/build-deb"
# Built for another camera's identifiers, as a camera owner builds them: the
# pair reaches every file, the rule matches a simulated camera of that pair,
# the programs use that camera and see none in one of the default pair.
# Tried from the unpacked packages; installing was tried above.
DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" JOBS=$jobs "$top/scripts/build-debs.sh" \
  --usb-id 12ab:34cd "$top/build-deb-usb-id"
ZANSDK_TEST_INSTALL_DEBS=0 "$top/tests/tools/debian_packages_test.sh" --usb-id 12ab:34cd \
  "$top/build-deb-usb-id"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# First run: installs what building and running needs when it is missing (the
# list "build" of scripts/packages.txt; the test and packaging tools come with
# scripts/test.sh), builds the library, the tools and the examples, and takes
# a picture. With no camera attached it uses a simulated one; the picture
# lands in build/first-run/capture.fits with a preview in
# build/first-run/capture.png, inside the build folder that git ignores.
# For your own camera, give its USB identifiers (as lsusb shows them):
#   ZAN_USB_ID=vvvv:pppp scripts/first-run.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" build
cmake -S "$top" -B "$top/build"
cmake --build "$top/build" -j"$(nproc)" --target zancam zansim take_image first_light

zancam=("$top/build/tools/zancam/zancam")
pictures="$top/build/first-run"
mkdir -p "$pictures"
capture=(capture --exposure 2 --png --overwrite --object "first light" -o "$pictures/capture.fits")
if found=$("${zancam[@]}" list 2>&1); then
  echo "Taking a picture with the attached camera."
  "${zancam[@]}" "${capture[@]}"
else
  echo "${found}"
  echo "No camera to use: taking a picture with a simulated camera."
  "$top/build/tools/zansim/zansim" -- "${zancam[@]}" "${capture[@]}"
fi
echo "Look at $pictures/capture.png; $pictures/capture.fits opens in any FITS viewer."

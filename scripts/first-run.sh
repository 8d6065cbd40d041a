#!/usr/bin/env bash
# First run: installs what is missing, builds the library and the tools, and
# takes a picture. With no camera attached it uses a simulated one; the
# picture lands in ./capture.fits with a preview in ./capture.png.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build"
cmake --build "$top/build" -j"$(nproc)" --target zancam zansim

zancam=("$top/build/tools/zancam/zancam")
capture=(capture --exposure 2 --png --overwrite --object "first light" -o capture.fits)
if found=$("${zancam[@]}" list 2>&1); then
  echo "Taking a picture with the attached camera."
  "${zancam[@]}" "${capture[@]}"
else
  echo "${found}"
  echo "No camera to use: taking a picture with a simulated camera."
  "$top/build/tools/zansim/zansim" -- "${zancam[@]}" "${capture[@]}"
fi
echo "Look at capture.png; capture.fits opens in any FITS viewer."

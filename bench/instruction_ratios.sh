#!/bin/sh
# SPDX-License-Identifier: MIT
# Instructions per iteration of each side of zansdk_bench_layers, counted by
# callgrind (a count, not a time: the same for the same build whatever else
# the machine does), and the ratio of each layer to the one below it.
#   bench/instruction_ratios.sh build/bench/zansdk_bench_layers [ITERATIONS]
# VALGRIND names the valgrind to use (default: the one on PATH).
set -eu
bench=${1:?usage: instruction_ratios.sh ZANSDK_BENCH_LAYERS [ITERATIONS]}
iterations=${2:-2000}
valgrind=${VALGRIND:-valgrind}
if ! command -v "$valgrind" >/dev/null 2>&1; then
  echo "instruction_ratios.sh: valgrind not found" >&2
  exit 1
fi
"$bench" check
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Instructions in measured_loop, per iteration.
count() {
  "$valgrind" --tool=callgrind --toggle-collect=measured_loop \
    --callgrind-out-file="$work/$1.out" "$bench" "$1" "$iterations" >"$work/$1.log" 2>&1 || {
    cat "$work/$1.log" >&2
    exit 1
  }
  awk -v n="$iterations" '/^totals:/ { printf "%.1f", $2 / n }' "$work/$1.out"
}

echo "Instructions per iteration (callgrind, do-nothing libusb, $iterations iterations):"
"$bench" list | while read -r upper lower what; do
  a=$(count "$upper")
  b=$(count "$lower")
  awk -v what="$what" -v a="$a" -v b="$b" \
    'BEGIN { printf "%-76s %7.1f / %7.1f = %.2f\n", what, a, b, a / b }'
done

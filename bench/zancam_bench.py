#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""zancam capture per frame against the C loop of clear, expose and
zanReadPixels (bench/c_frame_loop.c), side by side on the same simulated
camera, at 1392 x 1040 and at 32 MiB (4096 x 4096), 1 ms exposures.

zancam's time per frame is the time between two frames' file names on its
standard output in one `zancam capture -n N` (the whole frame: exposure,
readout, FITS header and data written, fsync, the file linked into place);
its start (opening the camera, measuring its clock) is left out, as the C
loop's is. Files go to --dir (default: a new folder in /dev/shm, so that the
figure is zancam's and not the disk's; give a folder on a disk to see that).

    python3 bench/zancam_bench.py --zancam build/tools/zancam/zancam \
        --zansim build/tools/zansim/zansim --c-loop build/bench/c_frame_loop
Prints the median per frame of each and their ratio, the median of the
ratios of rounds in which the two ran one after the other (the goal: at most
1.2).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SIZES = (("1392 x 1040", "1392x1040", 41), ("32 MiB", "4096x4096", 11))


def c_loop(args, sensor, frames, *mode):
    """The C loop's median per frame (it warms up by itself); with "session",
    each frame also makes the session layer's exchanges for frames a second
    or more apart (the temperature, the zero-length packet), an upper bound
    of what zancam's session adds."""
    result = subprocess.run([args.zansim, "--sensor", sensor, "--", args.c_loop, str(frames), "1",
                             *mode], capture_output=True, text=True, check=True)
    return float(result.stdout)


def zancam(args, sensor, frames, directory):
    """Per-frame times of one zancam capture: gaps between its file names."""
    command = [args.zansim, "--sensor", sensor, "--", args.zancam, "capture", "-t", "0.001",
               "-n", str(frames), "-o", os.path.join(directory, "f-{n}.fits")]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, bufsize=1)
    stamps = []
    for line in process.stdout:
        stamps.append(time.perf_counter())
        os.unlink(line.strip())  # keep the folder small; not zancam's time
    err = process.stderr.read()
    if process.wait() != 0 or len(stamps) != frames:
        sys.exit(f"zancam failed: {err}")
    gaps = [(b - a) * 1000 for a, b in zip(stamps, stamps[1:])]
    return gaps[1:]  # the first gap still pages the buffer in


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--zancam", required=True)
    parser.add_argument("--zansim", required=True)
    parser.add_argument("--c-loop", required=True, help="bench/c_frame_loop, built")
    parser.add_argument("--dir", help="where zancam writes (default: a folder in /dev/shm)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of each (default 5)")
    args = parser.parse_args()
    directory = args.dir or tempfile.mkdtemp(prefix="zancam-bench-",
                                             dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        print(f"zancam capture per frame / C loop (clear + expose + zanReadPixels), 1 ms "
              f"exposures, files in {directory}:")
        for name, sensor, frames in SIZES:
            c, layer, z = [], [], []
            for _ in range(args.rounds):
                c.append(c_loop(args, sensor, frames))
                layer.append(c_loop(args, sensor, frames, "session"))
                z.append(statistics.median(zancam(args, sensor, frames, directory)))
            # Each round's ratio is of runs a few seconds apart, so that the
            # machine's drift from round to round (on a shared host, often
            # more than zancam's own cost) does not enter it.
            ratios = [b / a for a, b in zip(c, z)]
            layer_ratios = [b / a for a, b in zip(layer, z)]
            c_ms, z_ms, ratio = (statistics.median(v) for v in (c, z, ratios))
            print(f"  {name}: zancam {z_ms:.1f} ms, C loop {c_ms:.1f} ms, "
                  f"ratio {ratio:.2f} ({z_ms - c_ms:+.1f} ms a frame; rounds "
                  f"{min(ratios):.2f}-{max(ratios):.2f}; {args.rounds} rounds of {frames} frames)")
            print(f"  {name}: against the C loop with the temperature and zero-length packet "
                  f"({statistics.median(layer):.1f} ms): {statistics.median(layer_ratios):.2f}")
    finally:
        if not args.dir:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()

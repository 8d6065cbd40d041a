#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Reading a frame through zansdk's Camera.expose against the C library's
own calls (zanClearPixels, zanExposePixels, zanReadPixels into one buffer),
on the same simulated camera, in one run.

Run under zansim, with ZANSDK_LIBRARY naming the library and the package on
PYTHONPATH (the run_benchmarks target does this):
    zansim [--sensor WxH] -- python3 bench/python_bench.py [--frames N]
Prints the median time per frame of each and their ratio.
"""

import argparse
import statistics
import time

import numpy as np

import zansdk


def c_library_frame(cam, buffer):
    """One frame as a C program takes it: clear, expose 0 ms, read."""
    lib, handle = cam._lib, cam._handle
    p = cam.last_params
    if not (lib.zanClearPixels(handle, 0, 0)
            and lib.zanExposePixels(handle, 0, 0, 0, 0, p.width, p.height, 1, 1, 0)
            and lib.zanReadPixels(handle, buffer.ctypes.data, buffer.size)):
        raise RuntimeError("the C calls failed")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=40, help="frames of each (default 40)")
    args = parser.parse_args()
    with zansdk.open() as cam:
        p = cam.last_params
        buffer = np.empty((p.height, p.width), dtype=np.uint16)
        for _ in range(3):  # warm-up: page-in, shutter, clock rate
            cam.expose(0)
            c_library_frame(cam, buffer)
        python_ms, c_ms = [], []
        for _ in range(args.frames):  # interleaved, so drift affects both alike
            start = time.perf_counter()
            image = cam.expose(0)
            python_ms.append((time.perf_counter() - start) * 1000)
            start = time.perf_counter()
            c_library_frame(cam, buffer)
            c_ms.append((time.perf_counter() - start) * 1000)
        assert image.shape == buffer.shape
    py, c = statistics.median(python_ms), statistics.median(c_ms)
    mib = buffer.nbytes / 2**20
    print(f"frame {p.width} x {p.height} ({mib:.1f} MiB), {args.frames} frames each, medians:")
    print(f"  Camera.expose(0)                            {py:8.2f} ms")
    print(f"  zanClearPixels+zanExposePixels+zanReadPixels {c:8.2f} ms")
    print(f"  ratio Camera.expose / C library             {py / c:8.2f}")


if __name__ == "__main__":
    main()

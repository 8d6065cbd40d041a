#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Reading a frame through zansdk against the C library's own calls on the
same simulated camera, in one run: Camera.expose(0) against zanClearPixels,
zanExposePixels and zanReadPixels into one buffer; and the readout alone,
Camera.read_image() after start_exposure(0) against zanReadPixels after the
two commands (the simulated camera renders the frame when the exposure
command arrives, which dominates the first comparison). Each also with
out=, reading into the same array every time as the C calls do.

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


def c_library_start(cam):
    lib, handle, p = cam._lib, cam._handle, cam.last_params
    if not (lib.zanClearPixels(handle, 0, 0)
            and lib.zanExposePixels(handle, 0, 0, 0, 0, p.width, p.height, 1, 1, 0)):
        raise RuntimeError("the C commands failed")


def c_library_read(cam, buffer):
    if not cam._lib.zanReadPixels(cam._handle, buffer.ctypes.data, buffer.size):
        raise RuntimeError("zanReadPixels failed")


def c_library_frame(cam, buffer):
    """One frame as a C program takes it: clear, expose 0 ms, read."""
    c_library_start(cam)
    c_library_read(cam, buffer)


def timed(function, *arguments):
    start = time.perf_counter()
    result = function(*arguments)
    return (time.perf_counter() - start) * 1000, result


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
        cam.start_exposure(0)  # measures the camera's clock once
        cam.read_image()
        out = np.empty_like(buffer)
        frame_py, frame_out, frame_c, read_py, read_out, read_c = [], [], [], [], [], []
        for _ in range(args.frames):  # interleaved, so drift affects all alike
            ms, image = timed(cam.expose, 0)
            frame_py.append(ms)
            frame_out.append(timed(lambda: cam.expose(0, out=out))[0])
            frame_c.append(timed(c_library_frame, cam, buffer)[0])
            cam.start_exposure(0)
            read_py.append(timed(cam.read_image)[0])
            cam.start_exposure(0, out=out)
            read_out.append(timed(cam.read_image)[0])
            c_library_start(cam)
            read_c.append(timed(c_library_read, cam, buffer)[0])
        assert image.shape == buffer.shape
    mib = buffer.nbytes / 2**20
    print(f"frame {p.width} x {p.height} ({mib:.1f} MiB), {args.frames} frames each, medians:")
    for what, py, c in (("whole frame: Camera.expose(0) / clear+expose+zanReadPixels",
                         frame_py, frame_c),
                        ("whole frame: Camera.expose(0, out=) / clear+expose+zanReadPixels",
                         frame_out, frame_c),
                        ("readout: Camera.read_image() / zanReadPixels", read_py, read_c),
                        ("readout into out=: Camera.read_image() / zanReadPixels", read_out,
                         read_c)):
        py, c = statistics.median(py), statistics.median(c)
        print(f"  {what}: {py:.2f} ms / {c:.2f} ms = {py / c:.2f}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Reading a frame through zansdk against the C library's own calls, on two
alike simulated cameras in one run: Camera.expose(0) on the first against
zanClearPixels, zanExposePixels and zanReadPixels into one buffer on the
second; and the readout alone, Camera.read_image() after start_exposure(0)
against zanReadPixels after the two commands (the simulated camera renders
the frame when the exposure command arrives, which dominates the first
comparison). Each also with out=, reading into the same array every time as
the C calls do. The session layer under zansdk makes exchanges that those
C calls do not: the sensor's temperature for CCD-TEMP before the exposure
(once a second for frames back to back: a reading less than a second old
serves), and the read of the zero-length packet that may end a frame of
whole 512-byte packets; a last row compares with C calls that make both
each frame. The frames are interleaved, so that drift affects all alike.

Run under zansim with two cameras, with ZANSDK_LIBRARY naming the library
that the package links and the package on PYTHONPATH (the run_benchmarks
target does this):
    zansim --cameras 2 [--sensor WxH] -- python3 bench/python_bench.py [--frames N]
Prints the median time per frame of each and their ratio.
"""

import argparse
import ctypes
import os
import statistics
import time

import numpy as np

import zansdk


class CLibrary:
    """The second camera, through the C functions alone."""

    def __init__(self, path):
        lib = ctypes.CDLL(path)
        lib.zanOpen.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
        lib.zanClose.argtypes = [ctypes.c_void_p]
        lib.zanSetTimeout.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
        lib.zanClearPixels.argtypes = [ctypes.c_void_p, ctypes.c_uint16, ctypes.c_uint16]
        lib.zanExposePixels.argtypes = [ctypes.c_void_p] + [ctypes.c_uint16] * 8 + [
            ctypes.c_uint32]
        lib.zanReadPixels.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32]
        lib.zanSetCooler.argtypes = [ctypes.c_void_p, ctypes.c_uint8, ctypes.c_uint16,
                                     ctypes.POINTER(ctypes.c_uint8),
                                     ctypes.POINTER(ctypes.c_uint16)]
        lib.ReadFile.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                 ctypes.POINTER(ctypes.c_uint32), ctypes.c_void_p]
        handles = (ctypes.c_void_p * 20)()
        count = lib.zanOpen(handles)
        if count < 2:
            raise SystemExit("run under 'zansim --cameras 2'")
        # The first is the one the Python session holds.
        for i in range(count):
            if i != 1:
                lib.zanClose(handles[i])
        self.lib, self.handle = lib, handles[1]
        lib.zanSetTimeout(self.handle, 10000)

    def close(self):
        self.lib.zanClose(self.handle)

    def start(self, width, height):
        if not (self.lib.zanClearPixels(self.handle, 0, 0)
                and self.lib.zanExposePixels(self.handle, 0, 0, 0, 0, width, height, 1, 1, 0)):
            raise RuntimeError("the C commands failed")

    def read(self, buffer):
        if not self.lib.zanReadPixels(self.handle, buffer.ctypes.data, buffer.size):
            raise RuntimeError("zanReadPixels failed")

    def frame(self, buffer):
        """One frame as a C program takes it: clear, expose 0 ms, read."""
        self.start(buffer.shape[1], buffer.shape[0])
        self.read(buffer)

    def frame_as_the_layer(self, buffer):
        """The same with the layer's exchanges for frames a second or more
        apart: the temperature before, the zero-length packet after (20 ms
        at most)."""
        status, temperature = ctypes.c_uint8(), ctypes.c_uint16()
        if not self.lib.zanSetCooler(self.handle, 0, 0x8000, ctypes.byref(status),
                                     ctypes.byref(temperature)):
            raise RuntimeError("zanSetCooler failed")
        self.frame(buffer)
        sink, transferred = (ctypes.c_uint8 * 512)(), ctypes.c_uint32()
        self.lib.zanSetTimeout(self.handle, 20)
        self.lib.ReadFile(self.handle, sink, 512, ctypes.byref(transferred), None)
        self.lib.zanSetTimeout(self.handle, 10000)


def timed(function, *arguments):
    start = time.perf_counter()
    function(*arguments)
    return (time.perf_counter() - start) * 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=40, help="frames of each (default 40)")
    args = parser.parse_args()
    with zansdk.open(0) as cam:
        c = CLibrary(os.environ["ZANSDK_LIBRARY"])
        p = cam.last_params
        buffer = np.empty((p.height, p.width), dtype=np.uint16)
        out = np.empty_like(buffer)
        for _ in range(3):  # warm-up: page-in, shutter, the camera's clock rate
            cam.expose(0)
            c.frame(buffer)
        frame_py, frame_out, frame_c, read_py, read_out, read_c = [], [], [], [], [], []
        frame_c_as_layer = []
        for _ in range(args.frames):
            frame_py.append(timed(cam.expose, 0))
            frame_out.append(timed(lambda: cam.expose(0, out=out)))
            frame_c.append(timed(c.frame, buffer))
            frame_c_as_layer.append(timed(c.frame_as_the_layer, buffer))
            cam.start_exposure(0)
            read_py.append(timed(cam.read_image))
            cam.start_exposure(0, out=out)
            read_out.append(timed(cam.read_image))
            c.start(p.width, p.height)
            read_c.append(timed(c.read, buffer))
        c.close()
    mib = buffer.nbytes / 2**20
    print(f"frame {p.width} x {p.height} ({mib:.1f} MiB), {args.frames} frames each, medians:")
    for what, py, c_ms in (("whole frame: Camera.expose(0) / clear+expose+zanReadPixels",
                            frame_py, frame_c),
                           ("whole frame: Camera.expose(0, out=) / clear+expose+zanReadPixels",
                            frame_out, frame_c),
                           ("readout: Camera.read_image() / zanReadPixels", read_py, read_c),
                           ("readout into out=: Camera.read_image() / zanReadPixels", read_out,
                            read_c),
                           ("whole frame: Camera.expose(0, out=) / the C calls with the "
                            "temperature and zero-length packet", frame_out, frame_c_as_layer)):
        py, c_ms = statistics.median(py), statistics.median(c_ms)
        print(f"  {what}: {py:.2f} ms / {c_ms:.2f} ms = {py / c_ms:.2f}")


if __name__ == "__main__":
    main()

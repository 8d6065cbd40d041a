# SPDX-License-Identifier: MIT
"""Simulated cameras for the tests of the Python package.

The process runs under libumockdev-preload (CTest sets LD_PRELOAD) and loads
the testbed shim (ZANSDK_TESTBED) before the package, so the library that
zansdk links finds the simulated cameras through the real libusb, and the
reads that the package's extension makes pass through the shim (`reads`).
Each test gets cameras of its own: the fixture unplugs those of earlier
tests.
"""

from __future__ import annotations

import ctypes
import os
import time
from typing import Callable, Iterator, List, Tuple

import numpy as np
import pytest

# The camera clock runs this much faster than the host's.
TIME_SCALE = 100.0
# ZANSDK_TEST_NO_SCATTER_GATHER=1: libusb splits every transfer into 16 KiB
# URBs, so a long read can run out of its time slice part-way.
SCATTER_GATHER = os.environ.get("ZANSDK_TEST_NO_SCATTER_GATHER") != "1"
# An instrumented build runs several times slower: its time bounds are looser.
SANITIZED = os.environ.get("ZANSDK_TEST_SANITIZED") == "1"


class ZtExposure(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint32) for name in
                ("kind", "x0", "y0", "out_width", "out_height", "xbin", "ybin", "frame",
                 "msec")] + [("light_s", ctypes.c_double), ("dark_e", ctypes.c_double)]


class ZtState(ctypes.Structure):
    _fields_ = [("shutter_open", ctypes.c_int), ("cooler_on", ctypes.c_int),
                ("exposure_pending", ctypes.c_int), ("temperature_c", ctypes.c_double),
                ("set_point_c", ctypes.c_double)] + [
        (name, ctypes.c_uint32) for name in
        ("tovran", "answers_waiting", "aborted_exposures", "readouts", "rejected")]


def _load_testbed() -> ctypes.CDLL:
    if "umockdev-preload" not in os.environ.get("LD_PRELOAD", ""):
        pytest.exit("run the tests under LD_PRELOAD=libumockdev-preload.so.0 (ctest does)", 2)
    # Global, so that the extension's ReadFile and zanGetLastError are the
    # shim's.
    shim = ctypes.CDLL(os.environ["ZANSDK_TESTBED"], mode=ctypes.RTLD_GLOBAL)
    shim.zt_create.argtypes = [ctypes.c_double, ctypes.c_int]
    shim.zt_add_camera.argtypes = [ctypes.c_uint32, ctypes.c_uint16, ctypes.c_uint16,
                                   ctypes.c_int]
    shim.zt_unplug_after.argtypes = [ctypes.c_int, ctypes.c_uint64]
    shim.zt_last_exposure.argtypes = [ctypes.c_int, ctypes.POINTER(ZtExposure)]
    shim.zt_render_last.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t]
    shim.zt_render_last.restype = ctypes.c_size_t
    shim.zt_state.argtypes = [ctypes.c_int, ctypes.POINTER(ZtState)]
    shim.zt_eeprom.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t]
    shim.zt_eeprom.restype = ctypes.c_size_t
    shim.zt_in_transfers.restype = ctypes.c_uint64
    shim.zt_reads_made.argtypes = [ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t),
                                   ctypes.POINTER(ctypes.c_size_t)]
    shim.zt_reads_made.restype = ctypes.c_size_t
    shim.zt_cut_reads.argtypes = [ctypes.c_size_t, ctypes.c_size_t]
    shim.zt_interrupt_after_reads.argtypes = [ctypes.c_size_t]
    if not shim.zt_create(TIME_SCALE, 1 if SCATTER_GATHER else 0):
        raise RuntimeError("the testbed exists already")
    return shim


shim = _load_testbed()
_attached: List[int] = []


class SimCamera:
    """One simulated camera: its firmware's state and faults."""

    def __init__(self, device: int, seed: int) -> None:
        self.device = device
        self.seed = seed

    def state(self) -> ZtState:
        state = ZtState()
        shim.zt_state(self.device, ctypes.byref(state))
        return state

    def last_exposure(self) -> ZtExposure:
        exposure = ZtExposure()
        assert shim.zt_last_exposure(self.device, ctypes.byref(exposure)), "no readout yet"
        return exposure

    def render_last(self) -> np.ndarray:
        """The last readout's pixels as the camera rendered them, in the
        shape of its geometry."""
        e = self.last_exposure()
        pixels = np.empty(e.out_height * e.out_width, dtype=np.uint16)
        count = shim.zt_render_last(self.device, pixels.ctypes.data, pixels.size)
        assert count == pixels.size
        return pixels.reshape(e.out_height, e.out_width)

    def eeprom(self) -> bytes:
        buffer = (ctypes.c_uint8 * 65536)()
        size = shim.zt_eeprom(self.device, buffer, len(buffer))
        return bytes(buffer[:size])

    def unplug(self) -> None:
        shim.zt_unplug(self.device)

    def unplug_after(self, transfers: int) -> None:
        shim.zt_unplug_after(self.device, transfers)

    def set_silent(self, silent: bool) -> None:
        shim.zt_set_silent(self.device, 1 if silent else 0)

    def set_keep_zlp(self, keep: bool) -> None:
        """Keeps the zero-length packet after an answer of whole packets
        until a read takes it, also across the next command."""
        shim.zt_set_keep_zlp(self.device, 1 if keep else 0)

    def in_transfers(self) -> int:
        return shim.zt_in_transfers(self.device)


def wait_until(condition: Callable[[], bool], seconds: float = 10.0) -> bool:
    """Polls `condition` (a state with no event to wait on) until it holds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.002)
    return condition()


class Reads:
    """The reads (ReadFile) the package makes, and faults in them."""

    def made(self) -> List[Tuple[int, int]]:
        """(address, length) of each read since the test began."""
        address, length = ctypes.c_size_t(), ctypes.c_size_t()
        count = shim.zt_reads_made(0, ctypes.byref(address), ctypes.byref(length))
        result = []
        for i in range(count):
            shim.zt_reads_made(i, ctypes.byref(address), ctypes.byref(length))
            result.append((address.value, length.value))
        return result

    def cut(self, count: int, bytes: int) -> None:
        """The next `count` reads of more than `bytes` stop after `bytes`
        with ZAN_ERROR_TIMEOUT, as when a time slice runs out mid-frame."""
        shim.zt_cut_reads(count, bytes)

    def interrupt_after(self, count: int) -> None:
        """Ctrl-C (SIGINT to the process) once `count` more reads ended."""
        shim.zt_interrupt_after_reads(count)

    def unplug_after_cut(self, camera: "SimCamera") -> None:
        """The next read cut short unplugs `camera` once its bytes are in."""
        shim.zt_unplug_after_cut(camera.device)


@pytest.fixture
def reads() -> Iterator[Reads]:
    shim.zt_reads_reset()
    yield Reads()
    shim.zt_reads_reset()


_next_seed = [1]


def _unplug_all() -> None:
    while _attached:
        shim.zt_unplug(_attached.pop())


@pytest.fixture
def attach() -> Iterator[Callable[..., SimCamera]]:
    """attach(width=0, height=0, unopenable=False): a new simulated camera;
    the cameras of earlier tests are gone."""
    _unplug_all()

    def add(width: int = 0, height: int = 0, unopenable: bool = False) -> SimCamera:
        seed = _next_seed[0]
        _next_seed[0] += 1
        device = shim.zt_add_camera(seed, width, height, 1 if unopenable else 0)
        _attached.append(device)
        return SimCamera(device, seed)

    yield add


@pytest.fixture
def sim(attach: Callable[..., SimCamera]) -> SimCamera:
    """One simulated camera of the default sensor."""
    return attach()


@pytest.fixture
def cam(sim: SimCamera) -> Iterator["zansdk.Camera"]:  # noqa: F821
    import zansdk
    with zansdk.open() as camera:
        yield camera

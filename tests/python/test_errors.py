# SPDX-License-Identifier: MIT
"""Failures: unplugged, silent and slow cameras, calls refused while an
exposure is pending, the library not found."""

import os
import subprocess
import sys
import time

import numpy as np
import pytest

import zansdk
from conftest import wait_until


def test_unplugged_during_an_exposure(sim, cam):
    cam.start_exposure(1000)
    sim.unplug()
    started = time.monotonic()
    with pytest.raises(zansdk.Error, match="gone") as raised:
        cam.read_image()
    assert raised.value.code == zansdk.ZAN_ERROR_NO_DEVICE
    # Well before the ten seconds the exposure would take.
    assert time.monotonic() - started < 6
    with pytest.raises(zansdk.Error) as again:
        cam.temperature
    assert again.value.code == zansdk.ZAN_ERROR_NO_DEVICE
    cam.close()


@pytest.mark.parametrize("transfers", [4, 14, 20, 25])
def test_unplugged_after_some_transfers(sim, transfers):
    sim.unplug_after(transfers)
    with pytest.raises(zansdk.Error) as raised:
        with zansdk.open() as camera:
            for _ in range(5):
                camera.expose(0.1)
    assert raised.value.code == zansdk.ZAN_ERROR_NO_DEVICE


def test_silent_camera_ends_in_a_time_limit(sim):
    sim.set_silent(True)
    started = time.monotonic()
    with pytest.raises(zansdk.Error, match="did not answer within 0.3 s") as raised:
        zansdk.open(timeout=0.3)
    assert raised.value.code == zansdk.ZAN_ERROR_TIMEOUT
    # zanOpen's model query and our first query: two limits, not for ever.
    assert time.monotonic() - started < 8


def test_an_image_late_beyond_the_limit_clears_the_camera(sim, cam):
    started = time.monotonic()
    with pytest.raises(zansdk.Error, match="no image from the camera within 0.3 s") as raised:
        cam.expose(1000, timeout=0.3)  # ten seconds of host time
    assert raised.value.code == zansdk.ZAN_ERROR_TIMEOUT
    assert time.monotonic() - started < 6
    state = sim.state()
    assert not state.exposure_pending and state.answers_waiting == 0
    np.testing.assert_array_equal(cam.expose(0), sim.render_last())


def test_calls_that_take_an_answer_are_refused_while_an_exposure_is_pending(sim, cam):
    cam.start_exposure(1)  # ends after 10 ms of host time
    assert wait_until(lambda: not sim.state().exposure_pending)  # pixels now wait
    before = sim.in_transfers()
    refused = [lambda: cam.params, lambda: cam.temperature, lambda: cam.cooler_on,
               lambda: cam.set_cooler(-5), cam.cooler_off, lambda: cam.set_shutter(False),
               lambda: cam.read_eeprom(0, 4), lambda: cam.write_eeprom(100, b"x"),
               lambda: cam.serial_port(0).read(), lambda: cam.serial_port(0).property(0),
               lambda: cam.set_params(width=100), lambda: cam.expose(0),
               lambda: cam.start_exposure(0)]
    for call in refused:
        with pytest.raises(zansdk.Error, match="exposure is pending") as raised:
            call()
        assert raised.value.code == zansdk.ZAN_ERROR_BUSY
    assert sim.in_transfers() == before
    assert (cam.model, cam.serial) == (0x59, f"ZC-{sim.seed:06d}")
    image = cam.read_image()
    np.testing.assert_array_equal(image, sim.render_last())
    assert cam.temperature == pytest.approx(20.0, abs=0.5)
    with pytest.raises(zansdk.Error, match="no exposure is pending"):
        cam.read_image()


@pytest.mark.parametrize("arguments, text", [
    (dict(seconds=-1), "exposure time"),
    (dict(seconds=5e6), "exposure time"),
    (dict(seconds=1, window=(1300, 0, 100, 100)), "outside"),
    (dict(seconds=1, window=(0, 0, 1392, 1041)), "outside"),
    (dict(seconds=1, window=(0, 0, 101, 100), binning=2), "multiple"),
    (dict(seconds=1, binning=0), "binning"),
    (dict(seconds=1, binning=(1, 256)), "binning"),
    (dict(seconds=1, window=(0, 0, 10)), "window"),
    (dict(seconds=1, timeout=0), "timeout"),
])
def test_bad_exposures_are_refused_before_anything_is_sent(sim, cam, arguments, text):
    before = sim.in_transfers()
    with pytest.raises(zansdk.Error, match=text) as raised:
        cam.expose(**arguments)
    assert raised.value.code == zansdk.ZAN_ERROR_INVALID_ARGUMENT
    assert sim.in_transfers() == before and sim.state().readouts == 0


def test_a_library_that_cannot_be_found_is_named():
    environment = dict(os.environ, ZANSDK_LIBRARY="/nonexistent/libzansdk.so.0")
    environment.pop("LD_PRELOAD", None)
    script = "import zansdk\ntry:\n    zansdk.cameras()\nexcept zansdk.Error as e:\n    print(e)\n"
    result = subprocess.run([sys.executable, "-W", "error", "-c", script], env=environment,
                            capture_output=True, text=True, timeout=60)
    text = result.stdout + result.stderr
    assert "ZANSDK_LIBRARY=/nonexistent/libzansdk.so.0" in text
    # Either no system-wide library (the error names the loader too) or one
    # that is used with a warning.
    assert "the system's loader" in text or "using libzansdk.so.0 from the system" in text


def test_a_camera_in_use_by_another_program_is_told(sim, cam):
    # This process holds the camera's interface; a second program gets I/O
    # errors from its transfers, as from the kernel.
    script = ("import zansdk\ntry:\n    zansdk.open(timeout=2)\n"
              "except zansdk.Error as e:\n    print(e.code, e)\n")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=60)
    assert result.stdout.startswith(f"{zansdk.ZAN_ERROR_IO} "), result.stdout + result.stderr
    assert "in use by another program" in result.stdout
    np.testing.assert_array_equal(cam.expose(0.1), sim.render_last())

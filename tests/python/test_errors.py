# SPDX-License-Identifier: MIT
"""Failures: unplugged, silent and slow cameras, calls refused while an
exposure is pending, the library not found."""

import os
import pathlib
import shutil
import subprocess
import sys
import time

import numpy as np
import pytest

import zansdk
from conftest import SANITIZED, SCATTER_GATHER, wait_until


def test_unplugged_during_an_exposure(sim, cam):
    cam.start_exposure(1000)
    sim.unplug()
    started = time.monotonic()
    with pytest.raises(zansdk.Error, match="camera unplugged") as raised:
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


def test_silent_camera_ends_in_the_time_limit_it_states(sim):
    sim.set_silent(True)
    started = time.monotonic()
    with pytest.raises(zansdk.Error, match="not answering after 1 s") as raised:
        zansdk.open(timeout=1.0)
    elapsed = time.monotonic() - started
    assert raised.value.code == zansdk.ZAN_ERROR_TIMEOUT
    # The bound the message states is the one waited: not once for the
    # library's own query on opening and again for the first of ours.
    assert 1.0 <= elapsed < (3.0 if SANITIZED else 1.6), elapsed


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
               lambda: cam.set_params(width=100), lambda: cam.set_params(cam.last_params),
               lambda: cam.expose(0), lambda: cam.start_exposure(0)]
    for call in refused:
        with pytest.raises(zansdk.Error) as raised:
            call()
        assert raised.value.code == zansdk.ZAN_ERROR_BUSY, raised.value
    assert sim.in_transfers() == before
    assert (cam.model, cam.serial) == (0x59, f"ZC-{sim.seed:06d}")
    image = cam.read_image()
    np.testing.assert_array_equal(image, sim.render_last())
    assert cam.temperature == pytest.approx(20.0, abs=0.5)
    with pytest.raises(RuntimeError, match="no exposure is pending"):
        cam.read_image()


@pytest.mark.parametrize("call, refusal, text", [
    (lambda cam: cam.expose(-1), ValueError, "exposure time"),
    (lambda cam: cam.expose(5e6), ValueError, "exposure time"),
    (lambda cam: cam.expose("1"), TypeError, "seconds must be a number"),
    (lambda cam: cam.expose(True), TypeError, "seconds must be a number"),
    (lambda cam: cam.expose(1, window=(0, 0, 10)), ValueError, "window"),
    (lambda cam: cam.expose(1, window="0,0,10,10"), TypeError, "window"),
    (lambda cam: cam.expose(1, window=(0, 0, 10.5, 10)), TypeError, "width must be a whole"),
    (lambda cam: cam.expose(1, binning="2"), TypeError, "binning"),
    (lambda cam: cam.expose(1, binning=(2, 2, 2)), ValueError, "binning"),
    (lambda cam: cam.expose(1, timeout=0), ValueError, "timeout"),
    (lambda cam: cam.expose(1, timeout="5"), TypeError, "timeout"),
    (lambda cam: cam.expose(1, frame="sky"), ValueError, "frame"),
    (lambda cam: cam.expose(1, frame=3), TypeError, "frame"),
    (lambda cam: cam.expose(1, dark=True, frame="flat"), ValueError, "dark"),
    (lambda cam: cam.expose(1, frame="bias"), ValueError, "bias frame has no exposure time"),
    (lambda cam: cam.expose(0, out=[0] * 4), TypeError, "out must be a numpy.ndarray"),
    (lambda cam: cam.start_exposure(-1), ValueError, "exposure time"),
    (lambda cam: cam.read_eeprom("0", 4), TypeError, "address"),
    (lambda cam: cam.write_eeprom(100, "text"), TypeError, "bytes-like"),
    (lambda cam: cam.set_tovran(1.0), TypeError, "TOVRAN"),
    (lambda cam: cam.serial_port("1"), TypeError, "serial port"),
    (lambda cam: cam.serial_port(0).read(-1), ValueError, "count"),
    (lambda cam: setattr(cam, "timeout", -1), ValueError, "timeout"),
    (lambda cam: zansdk.open(-1), ValueError, "index"),
    (lambda cam: zansdk.open(1.5), TypeError, "index or a serial number"),
    (lambda cam: zansdk.open(True), TypeError, "index or a serial number"),
    (lambda cam: zansdk.cameras(timeout="5"), TypeError, "timeout"),
])
def test_mistakes_in_a_call_are_pythons_errors_before_anything_is_sent(sim, cam, call, refusal,
                                                                      text):
    before = sim.in_transfers()
    with pytest.raises(refusal, match=text):
        call(cam)
    assert sim.in_transfers() == before and sim.state().readouts == 0
    assert not cam.exposure_pending


def test_a_package_without_its_extension_says_what_it_needs(tmp_path):
    package = tmp_path / "zansdk"
    package.mkdir()
    for source in pathlib.Path(zansdk.__file__).resolve().parent.glob("*.py"):
        shutil.copy(source, package)
    result = subprocess.run([sys.executable, "-c", "import zansdk"], capture_output=True,
                            text=True, timeout=60,
                            env=dict(os.environ, PYTHONPATH=str(tmp_path), LD_PRELOAD=""))
    assert result.returncode != 0
    assert "zansdk cannot load its extension zansdk._core" in result.stderr, result.stderr
    assert "libzansdk.so.0" in result.stderr and "pip install ./python" in result.stderr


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


def test_a_program_killed_with_pixels_unread_leaves_the_camera_usable(sim):
    # Killed with an exposure's pixels waiting on the reply endpoint: the next
    # program reads them away when it opens the camera, and its own answers
    # and frame are its own.
    script = ("import time, zansdk\ncam = zansdk.open()\ncam.start_exposure(0.01)\n"
              "print('started', flush=True)\ntime.sleep(600)\n")
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "started\n"
        assert wait_until(lambda: sim.state().answers_waiting > 0)
    finally:
        child.kill()
        child.wait()
    with zansdk.open() as cam:
        assert cam.serial == f"ZC-{sim.seed:06d}"
        image = cam.expose(0.5, window=(10, 10, 300, 200), binning=2)
        np.testing.assert_array_equal(image, sim.render_last())
        assert cam.temperature == pytest.approx(20.0, abs=0.5)


def test_an_unplug_part_way_through_the_readout_is_an_unplug(sim, cam, reads):
    cam.start_exposure(0)
    assert wait_until(lambda: sim.state().answers_waiting > 0)
    if SCATTER_GATHER:
        # The frame is one transfer: it ends short, and the camera is gone
        # before the rest is asked for.
        reads.cut(1, 65536)
        reads.unplug_after_cut(sim)
    else:
        # Some of the frame's 16 KiB transfers in, the kernel ends the rest.
        sim.unplug_after(40)
    with pytest.raises(zansdk.Error, match="reading the image: camera unplugged") as raised:
        cam.read_image()
    assert raised.value.code == zansdk.ZAN_ERROR_NO_DEVICE
    assert not cam.exposure_pending
    with pytest.raises(zansdk.Error) as again:
        cam.temperature
    assert again.value.code == zansdk.ZAN_ERROR_NO_DEVICE

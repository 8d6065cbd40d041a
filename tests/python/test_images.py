# SPDX-License-Identifier: MIT
"""Images: windows and binning against what the camera renders, shapes and
dtypes, dark and light, gated, straight into the array's memory."""

import os
import pathlib
import threading
import time
import warnings

import numpy as np
import pytest

import zansdk
from conftest import TIME_SCALE, wait_until


@pytest.mark.parametrize("window, binning, shape, origin", [
    (None, 1, (1040, 1392), (0, 0)),
    ((300, 200, 256, 128), 1, (128, 256), (300, 200)),
    ((100, 50, 400, 300), 2, (150, 200), (100, 50)),
    ((0, 0, 1392, 1040), (4, 2), (520, 348), (0, 0)),
    ((1391, 1039, 1, 1), 1, (1, 1), (1391, 1039)),
    ((10, 20, 90, 60), (3, 5), (12, 30), (10, 20)),
])
def test_image_is_what_the_camera_rendered(sim, cam, window, binning, shape, origin):
    image = cam.expose(0.5, window=window, binning=binning)
    assert isinstance(image, np.ndarray)
    assert image.dtype == np.uint16 and image.shape == shape
    assert image.flags.c_contiguous and image.flags.owndata
    sent = sim.last_exposure()
    xbin, ybin = binning if isinstance(binning, tuple) else (binning, binning)
    assert (sent.x0, sent.y0, sent.xbin, sent.ybin, sent.msec) == (*origin, xbin, ybin, 500)
    np.testing.assert_array_equal(image, sim.render_last())
    assert cam.last_exposure.window[:2] == origin and cam.last_exposure.binning == (xbin, ybin)


def test_a_window_shows_the_same_stars_as_the_whole_frame(cam):
    whole = cam.expose(60).astype(float)
    part = cam.expose(60, window=(300, 200, 256, 128)).astype(float)
    cut = whole[200:328, 300:556]
    flipped = whole[1040 - 328:1040 - 200, 300:556]
    same = np.corrcoef(cut.ravel(), part.ravel())[0, 1]
    assert same > 0.9
    assert same > np.corrcoef(flipped.ravel(), part.ravel())[0, 1] + 0.5  # top row first


def test_dark_frames_close_the_shutter_and_light_frames_open_it(sim, cam):
    dark = cam.expose(60, dark=True)
    assert not sim.state().shutter_open and sim.last_exposure().light_s == 0
    assert cam.shutter == "closed"
    light = cam.expose(60)
    # Light also reaches the sensor between the clear and the exposure command.
    assert sim.state().shutter_open and 60 <= sim.last_exposure().light_s < 65
    assert cam.shutter == "open"
    # The sky gives 5 e-/s per pixel while the shutter is open: 300 ADU in 60 s.
    sky = float(np.median(light)) - float(np.median(dark))
    assert 250 < sky < 400
    bias = cam.expose(0, frame="bias")
    # Bias, and the dark charge gathered between the clear and the command.
    assert abs(float(np.median(bias)) - 1000 - sim.last_exposure().dark_e) < 5
    assert zansdk.fits.header(cam, bias)["IMAGETYP"] == "Bias Frame"


def test_gated_exposure_collects_light_only_while_the_gate_is_open(sim, cam):
    cam.expose(10, gated=True)
    sent = sim.last_exposure()
    assert sent.kind == 1
    # The gate opens for 20 ms of every 100 ms; some light also comes
    # between the clear and the exposure command.
    assert 1.9 < sent.light_s < 4
    image = cam.last_exposure
    assert image.gated and zansdk.fits.header(cam, cam.expose(0, gated=True))["GATED"] is True


def test_pixels_go_straight_into_the_array(cam, reads):
    image = cam.expose(0.1, window=(0, 0, 640, 480))
    start, end = image.ctypes.data, image.ctypes.data + image.nbytes
    into_image = [(a, n) for a, n in reads.made() if start <= a < end]
    assert into_image and into_image[0] == (start, image.nbytes)
    assert all(a + n == end for a, n in into_image)
    # Elsewhere only the zero-length packet a frame of whole packets may
    # leave behind.
    assert all(n <= 512 for a, n in reads.made() if not start <= a < end)


def test_an_image_can_be_read_into_an_array_of_ones_own(sim, cam):
    out = np.zeros((120, 160), dtype=np.uint16)
    image = cam.expose(0.5, window=(40, 20, 320, 240), binning=2, out=out)
    assert image is out
    np.testing.assert_array_equal(out, sim.render_last())
    assert zansdk.fits.header(cam, out)["XBINNING"] == 2
    before = sim.in_transfers()
    read_only = np.zeros((120, 160), np.uint16)
    read_only.flags.writeable = False
    for wrong, refusal in ((np.zeros((120, 161), np.uint16), ValueError),
                           (np.zeros((160, 120), np.uint16).T, ValueError),
                           (read_only, ValueError),
                           (np.zeros((120, 160), np.int32), TypeError),
                           (np.zeros((120, 160), ">u2"), TypeError)):
        with pytest.raises(refusal, match="out must"):
            cam.expose(0.5, window=(40, 20, 320, 240), binning=2, out=wrong)
    assert sim.in_transfers() == before


def test_a_read_cut_short_by_its_time_slice_goes_on_where_it_stopped(sim, cam, reads):
    # As a real bus does when a slice runs out mid-frame: the read fails with
    # ZAN_ERROR_TIMEOUT and reports the bytes that arrived.
    reads.cut(3, 65536)
    image = cam.expose(0)
    start = image.ctypes.data
    pixel_reads = [(a - start, n) for a, n in reads.made() if start <= a < start + image.nbytes]
    assert pixel_reads[:4] == [(k * 65536, image.nbytes - k * 65536) for k in range(4)]
    np.testing.assert_array_equal(image, sim.render_last())


def test_other_threads_run_while_expose_waits_and_reads(sim, cam):
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    thread = threading.Thread(target=count)
    thread.start()
    try:
        began = time.monotonic()
        image = cam.expose(50)  # half a second of host time
        ended = time.monotonic()
    finally:
        stop.set()
        thread.join()
    inside = [t for t in ticks if began < t < ended]
    assert ended - began >= 50 / TIME_SCALE * 0.9
    assert len(inside) > 50, f"the other thread ran {len(inside)} times during the exposure"
    np.testing.assert_array_equal(image, sim.render_last())


def test_start_exposure_then_remaining_then_read_image(sim, cam):
    cam.start_exposure(100)  # one second of host time
    first = cam.exposure_remaining()
    # The layer's prediction from the camera's timer; under load it may run
    # early, down to 0, never for ever.
    assert 0 <= first < 3
    assert sim.state().exposure_pending
    readings = [first]
    while readings[-1] > 0:
        time.sleep(0.02)
        readings.append(cam.exposure_remaining())
    # By then the exposure has ended, and no query took the pixels' place.
    assert wait_until(lambda: not sim.state().exposure_pending)
    image = cam.read_image()
    assert image.shape == (1040, 1392)
    np.testing.assert_array_equal(image, sim.render_last())
    assert sim.state().rejected == 0
    assert cam.temperature == pytest.approx(20.0, abs=0.5)


@pytest.mark.parametrize("kept", [False, True])
def test_stray_zero_length_packet_is_not_taken_for_the_image(sim, cam, kept):
    # A whole frame ends on a packet boundary; a window read after it must
    # still come out whole, and the answers stay in step, also with a camera
    # that keeps the zero-length packet after the frame as hardware may.
    sim.set_keep_zlp(kept)
    cam.expose(0)
    assert cam.temperature == pytest.approx(20.0, abs=0.5)
    part = cam.expose(0, window=(8, 8, 16, 16))
    np.testing.assert_array_equal(part, sim.render_last())
    assert cam.params.width == 1392


def window_cases():
    """The window and binning rule's table that every program's tests read."""
    table = pathlib.Path(os.environ["ZANSDK_SOURCE_DIR"]) / "tests" / "data" / "window_cases.tsv"
    cases = []
    for line in table.read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            x, y, width, height, xbin, ybin, *outcome = line.split()
            cases.append(pytest.param(tuple(map(int, (x, y, width, height))),
                                      (int(xbin), int(ybin)),
                                      None if outcome == ["refused"] else
                                      (int(outcome[1]), int(outcome[2])), id=line.replace("\t", ",")))
    assert cases, table
    return cases


@pytest.mark.parametrize("window, binning, read", window_cases())
def test_the_window_and_binning_rule(sim, cam, window, binning, read):
    before = sim.in_transfers()
    if read is None:
        with pytest.raises(ValueError):
            cam.expose(0, window=window, binning=binning)
        assert sim.in_transfers() == before and sim.state().readouts == 0
        return
    trimmed = read != window[2:]
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        image = cam.expose(0, window=window, binning=binning)
    notes = [str(w.message) for w in warned if issubclass(w.category, UserWarning)]
    assert len(notes) == 1 and "trimmed" in notes[0] if trimmed else notes == []
    xbin, ybin = binning
    assert image.shape == (read[1] // ybin, read[0] // xbin)
    sent = sim.last_exposure()
    assert (sent.x0, sent.y0, sent.xbin, sent.ybin) == (*window[:2], xbin, ybin)
    np.testing.assert_array_equal(image, sim.render_last())
    assert cam.last_exposure.window == (*window[:2], *read)
    assert cam.plan(window, binning).trimmed == trimmed

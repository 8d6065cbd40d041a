# SPDX-License-Identifier: MIT
"""Ctrl-C during an exposure clears the camera, which is then ready."""

import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import zansdk
from conftest import SANITIZED, SCATTER_GATHER, wait_until


def interrupter(condition, delay=0.0):
    """A thread that, once started, sends SIGINT to the main thread when
    `condition` holds (and `delay` seconds later), as Ctrl-C would; returns
    it and the list that receives the send time."""
    sent = []

    def run():
        if wait_until(condition):
            time.sleep(delay)
            sent.append(time.monotonic())
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    return threading.Thread(target=run), sent


def interrupt_when(condition, delay=0.0):
    thread, sent = interrupter(condition, delay)
    thread.start()
    return thread, sent


def assert_ready(sim, cam):
    """Nothing left on the reply endpoint: a query gets its own answer and
    the next image is whole."""
    state = sim.state()
    assert not state.exposure_pending and state.answers_waiting == 0
    assert cam.temperature == pytest.approx(20.0, abs=0.5)
    image = cam.expose(0.5, window=(0, 0, 64, 48))
    np.testing.assert_array_equal(image, sim.render_last())


@pytest.mark.parametrize("delay", [0.0, 0.05, 0.3])
def test_ctrl_c_during_expose_clears_the_camera(sim, cam, delay):
    aborted = sim.state().aborted_exposures
    thread, sent = interrupt_when(lambda: sim.state().exposure_pending, delay)
    with pytest.raises(KeyboardInterrupt):
        cam.expose(6000)  # a minute of host time
    raised = time.monotonic()
    thread.join()
    # Within a readout slice and the clear. Without scatter-gather every
    # slice submits and cancels a frame's worth of 16 KiB URBs, each a round
    # trip to the emulator here; a sanitizer build is slower still.
    bound = 2.0 if SANITIZED else 0.2 if SCATTER_GATHER else 1.0
    assert raised - sent[0] < bound, raised - sent[0]
    assert sim.state().aborted_exposures == aborted + 1
    assert_ready(sim, cam)


def test_ctrl_c_while_the_pixels_are_already_waiting(sim, cam):
    # The exposure ended on the camera before the clear: its pixels are on
    # the reply endpoint and must be drained, not left for the next query.
    cam.start_exposure(1)
    assert wait_until(lambda: not sim.state().exposure_pending)
    thread, _ = interrupter(lambda: True)
    with pytest.raises(KeyboardInterrupt):
        thread.start()
        while True:
            time.sleep(0.01)
    thread.join()
    cam.abort_exposure()
    assert_ready(sim, cam)


def test_interrupt_part_way_through_the_readout(sim, cam, reads):
    # Ctrl-C once part of the frame has arrived: the rest must be read away,
    # not left for the next answer.
    reads.cut(1, 65536)
    reads.interrupt_after(1)
    with pytest.raises(KeyboardInterrupt):
        cam.expose(0)
    pixel_reads = [n for _, n in reads.made() if n > 512]
    assert len(pixel_reads) >= 2, pixel_reads  # the frame's first read, then the drain's
    assert_ready(sim, cam)


def test_ctrl_c_at_any_point_of_expose_leaves_the_camera_ready(sim, cam):
    # KeyboardInterrupt at many points of expose() (or just after it).
    for attempt in range(12):
        thread, sent = interrupter(lambda: True, delay=attempt * 0.001)
        try:
            thread.start()
            cam.expose(0.2, window=(0, 0, 640, 480))
            while not sent:  # the interrupt then lands after expose()
                time.sleep(0.001)
            time.sleep(0.05)
        except KeyboardInterrupt:
            pass
        thread.join()
        assert not cam.exposure_pending
    assert_ready(sim, cam)


def test_ctrl_c_ends_a_script_and_the_next_program_finds_the_camera_ready(sim):
    # A real process and a real SIGINT, as from the terminal.
    script = ("import zansdk\ncam = zansdk.open()\nprint('open', flush=True)\n"
              "try:\n    cam.expose(6000)\nexcept KeyboardInterrupt:\n"
              "    print('interrupted', flush=True)\n    raise\n")
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "open\n"
        assert wait_until(lambda: sim.state().exposure_pending)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    # Far below the minute the exposure would take.
    assert time.monotonic() - sent < 10
    assert out == "interrupted\n" and "KeyboardInterrupt" in err
    assert child.returncode == -signal.SIGINT  # Python ends itself by the signal
    with zansdk.open() as cam:
        assert_ready(sim, cam)

# SPDX-License-Identifier: MIT
"""indi_zan_ccd under Debian's indiserver, with simulated cameras, driven by
a client on the server's TCP port as KStars or PHD2 would drive it.

Every test runs its own server (its own port, local socket and HOME) under
zansim; SIGUSR1 and SIGUSR2 to zansim unplug and plug in a camera.
"""
import io
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

import numpy as np
import pytest
from astropy.io import fits

from indi_client import IndiClient

DRIVER = os.environ.get("INDI_ZAN_CCD", "indi_zan_ccd")
ZANSIM = os.environ.get("ZANSIM", "zansim")
INDISERVER = os.environ.get("INDISERVER", "indiserver")
FITSVERIFY = os.environ.get("FITSVERIFY", "fitsverify")
ZANCAM = os.environ.get("ZANCAM", "zancam")

DEVICE = "Zan CCD"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """zansim -- indiserver -p PORT -u SOCKET -r 0 indi_zan_ccd"""

    def __init__(self, tmp_path, *zansim_args, home=None):
        self.home = home or tmp_path / "home"
        self.home.mkdir(exist_ok=True)
        self.log_path = tmp_path / f"server-{time.monotonic_ns()}.log"
        self.socket_dir = tempfile.mkdtemp(prefix="zan-indi-")
        self.clients = []
        env = dict(os.environ, HOME=str(self.home))
        # A port taken by someone else between free_port() and indiserver's
        # bind makes indiserver exit at once: try another.
        for _ in range(5):
            self.port = free_port()
            command = [ZANSIM, *zansim_args, "--", INDISERVER, "-v", "-p", str(self.port),
                       "-u", os.path.join(self.socket_dir, "indi.sock"), "-r", "0", DRIVER]
            with open(self.log_path, "ab") as log:
                self.proc = subprocess.Popen(command, env=env, stdout=log, stderr=log,
                                             stdin=subprocess.DEVNULL, start_new_session=True)
            if self._wait_listening():
                return
        raise AssertionError(f"indiserver did not start:\n{self.log()}")

    def _wait_listening(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def client(self):
        client = IndiClient(self.port)
        self.clients.append(client)
        return client

    def alive(self):
        return self.proc.poll() is None

    def unplug(self):
        self.proc.send_signal(signal.SIGUSR1)

    def plug_in(self):
        self.proc.send_signal(signal.SIGUSR2)

    def log(self):
        return self.log_path.read_text(errors="replace")

    def stop(self, quiet=False):
        for client in self.clients:
            client.close()
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if not quiet:
            print(self.log())
        try:
            os.rmdir(self.socket_dir)
        except OSError:
            pass


@pytest.fixture
def start(tmp_path):
    servers = []

    def make(*zansim_args, home=None):
        server = Server(tmp_path, *zansim_args, home=home)
        servers.append(server)
        return server

    yield make
    for server in servers:
        server.stop()


def connect(client, device=DEVICE):
    client.prop(device, "CONNECTION")
    client.set_switch(device, "CONNECTION", {"CONNECT": "On"})
    prop = client.wait_state(device, "CONNECTION", ("Ok", "Alert"))
    assert prop.state == "Ok" and prop.values["CONNECT"] == "On", client.messages[-5:]
    # The driver defines its own properties after the base class's.
    client.prop(device, "CCD_INFO")
    client.prop(device, "CCD_CAMERA_INFO")


def connect_once_plugged_in(client, device=DEVICE):
    """Connects; until the camera's device node is there, connecting fails."""
    deadline = time.monotonic() + 20
    while True:
        client.set_switch(device, "CONNECTION", {"CONNECT": "On"})
        state = client.wait_state(device, "CONNECTION", ("Ok", "Alert")).state
        if state == "Ok" or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    connect(client, device)


def expose(client, seconds, device=DEVICE, timeout=60):
    """Takes one frame with BLOBs on and returns its FITS HDU list."""
    start = len(client.blobs)
    client.set_number(device, "CCD_EXPOSURE", {"CCD_EXPOSURE_VALUE": seconds})
    _, _, form, data = client.next_blob(device, start, timeout)
    assert form == ".fits"
    return data


def begin_exposure(client, width, height, seconds):
    """Connects, turns BLOBs on and starts an exposure of a window."""
    connect(client)
    client.enable_blob(DEVICE)
    client.set_number(DEVICE, "CCD_FRAME", {"X": 0, "Y": 0, "WIDTH": width, "HEIGHT": height})
    client.set_number(DEVICE, "CCD_EXPOSURE", {"CCD_EXPOSURE_VALUE": seconds})
    client.wait_state(DEVICE, "CCD_EXPOSURE", "Busy")


def set_frame_type(client, kind, device=DEVICE):
    values = {f"FRAME_{k}": "Off" for k in ("LIGHT", "BIAS", "DARK", "FLAT")}
    values[f"FRAME_{kind}"] = "On"
    client.set_switch(device, "CCD_FRAME_TYPE", values)
    client.wait(lambda: client.value(device, "CCD_FRAME_TYPE", f"FRAME_{kind}") == "On",
                what=f"frame type {kind}")


def fitsverify(tmp_path, data, name):
    path = tmp_path / name
    path.write_bytes(data)
    result = subprocess.run([FITSVERIFY, str(path)], capture_output=True, text=True)
    assert "0 warning(s) and 0 error(s)" in result.stdout, result.stdout
    return fits.open(io.BytesIO(data))


def test_properties_and_camera_identity(start):
    server = start("--time-scale", "100")
    client = server.client()
    connect(client)
    info = client.prop(DEVICE, "CCD_INFO").values
    assert info["CCD_MAX_X"] == 1392 and info["CCD_MAX_Y"] == 1040
    # Each property is defined before its first value is sent.
    for name in ("CCD_INFO", "CCD_FRAME", "CCD_BINNING"):
        tags = [tag for tag, device, prop in client.elements if (device, prop) == (DEVICE, name)]
        assert tags[0].startswith("def"), (name, tags)
    # 6.45 um, as the camera states it (1651/256 in its 8.8 fixed point).
    assert info["CCD_PIXEL_SIZE_X"] == pytest.approx(6.45)
    assert info["CCD_PIXEL_SIZE_Y"] == pytest.approx(6.45)
    assert info["CCD_BITSPERPIXEL"] == 16
    camera = client.prop(DEVICE, "CCD_CAMERA_INFO")
    assert camera.values == {"MODEL": "89", "FIRMWARE": "1.2.3", "BUILD": "1234",
                             "SERIAL": "ZC-000001"}
    # Abort, binning, subframe, cooler and shutter (frame types), gated mode.
    for name in ("CCD_EXPOSURE", "CCD_ABORT_EXPOSURE", "CCD_FRAME", "CCD_BINNING",
                 "CCD_FRAME_TYPE", "CCD_TEMPERATURE", "CCD_TEMP_RAMP", "CCD_COOLER",
                 "CCD_GATED_EXPOSURE", "UPLOAD_MODE", "DEBUG", "CONFIG_PROCESS"):
        client.prop(DEVICE, name)
    assert client.value(DEVICE, "CCD_TEMPERATURE", "CCD_TEMPERATURE_VALUE") == 20.0
    assert client.value(DEVICE, "CCD_COOLER", "COOLER_OFF") == "On"

    # Disconnecting takes the camera's properties away again.
    client.set_switch(DEVICE, "CONNECTION", {"DISCONNECT": "On"})
    client.wait(lambda: (DEVICE, "CCD_INFO") not in client.props, what="CCD_INFO deleted")
    connect(client)


def test_subframe_binning_light_and_dark(start, tmp_path):
    # Charge also gathers between the clear and the exposure command: a slow
    # clock keeps what our scheduling adds to that small beside the sky.
    server = start("--time-scale", "10")
    client = server.client()
    connect(client)
    client.enable_blob(DEVICE)
    # 301 x 201 does not divide by 2: the last partial bins are trimmed.
    client.set_number(DEVICE, "CCD_FRAME", {"X": 100, "Y": 60, "WIDTH": 301, "HEIGHT": 201})
    client.set_number(DEVICE, "CCD_BINNING", {"HOR_BIN": 2, "VER_BIN": 2})
    client.wait(lambda: client.value(DEVICE, "CCD_BINNING", "HOR_BIN") == 2,
                what="binning 2x2")

    light = fitsverify(tmp_path, expose(client, 5), "light.fits")
    set_frame_type(client, "DARK")
    dark = fitsverify(tmp_path, expose(client, 5), "dark.fits")

    for hdu, kind in ((light[0], "Light"), (dark[0], "Dark")):
        header = hdu.header
        assert hdu.data.shape == (100, 150)
        assert header["NAXIS1"] == 150 and header["NAXIS2"] == 100
        assert header["XBINNING"] == 2 and header["YBINNING"] == 2
        # The origin in binned pixels.
        assert header["XORGSUBF"] == 50 and header["YORGSUBF"] == 30
        assert header["EXPTIME"] == pytest.approx(5.0)
        assert header["EXPOSURE"] == pytest.approx(5.0)
        assert header["IMAGETYP"] == f"{kind} Frame"
        assert header["FRAME"] == kind
        assert header["INSTRUME"] == "Zan CCD model 89"
        assert header["SERIALNO"] == "ZC-000001"
        assert header["CCD-TEMP"] == pytest.approx(20.0)
        assert "SET-TEMP" not in header  # the cooler is off
        assert header["PIXSIZE1"] == pytest.approx(6.45)
        assert header["XPIXSZ"] == pytest.approx(12.9)
        assert header["GATED"] is False
        assert len(header["DATE-OBS"]) == 23 and header["DATE-OBS"][10] == "T"
        # The camera's bias is 1000 ADU; a frame of zeros would mean no readout.
        assert hdu.data.min() > 500

    # Sky (5 e-/s a pixel, 4 pixels a bin) and stars reach the light frame
    # only: the shutter was closed for the dark one.
    difference = light[0].data.astype(np.int64) - dark[0].data.astype(np.int64)
    assert difference.mean() > 50
    assert (difference > 500).sum() > 0, "no star in the light frame"
    assert dark[0].data.max() < light[0].data.max()


def test_local_upload_writes_into_upload_dir(start):
    server = start("--time-scale", "100")
    client = server.client()
    connect(client)
    assert client.prop(DEVICE, "UPLOAD_SETTINGS").values["UPLOAD_DIR"] == str(server.home)
    client.set_switch(DEVICE, "UPLOAD_MODE",
                      {"UPLOAD_CLIENT": "Off", "UPLOAD_LOCAL": "On", "UPLOAD_BOTH": "Off"})
    client.set_number(DEVICE, "CCD_FRAME", {"X": 0, "Y": 0, "WIDTH": 64, "HEIGHT": 48})
    client.set_number(DEVICE, "CCD_EXPOSURE", {"CCD_EXPOSURE_VALUE": 1})
    path = client.wait(
        lambda: (client.props.get((DEVICE, "CCD_FILE_PATH")) or None) and
        client.value(DEVICE, "CCD_FILE_PATH", "FILE_PATH"),
        what="a local file")
    assert os.path.dirname(path) == str(server.home)
    with fits.open(path) as hdus:
        assert hdus[0].data.shape == (48, 64)
        assert hdus[0].header["IMAGETYP"] == "Light Frame"


def cooling_client(start, period_ms):
    """A connected client of a camera that cools 1 C per camera second, its
    clock 10 times faster than ours, read every `period_ms`."""
    server = start("--time-scale", "10")
    client = server.client()
    client.prop(DEVICE, "POLLING_PERIOD")
    client.set_number(DEVICE, "POLLING_PERIOD", {"PERIOD_MS": period_ms})
    connect(client)
    client.enable_blob(DEVICE)
    return client


def test_cooler_and_temperature(start, tmp_path):
    client = cooling_client(start, 200)
    seen = []

    def temperature(default):
        value = client.value(DEVICE, "CCD_TEMPERATURE", "CCD_TEMPERATURE_VALUE")
        if value is None:
            return default
        if not seen or seen[-1] != value:
            seen.append(value)
        return value

    client.set_number(DEVICE, "CCD_TEMPERATURE", {"CCD_TEMPERATURE_VALUE": 5})
    client.wait(lambda: client.value(DEVICE, "CCD_COOLER", "COOLER_ON") == "On",
                what="cooler on")
    client.wait(lambda: temperature(99) <= 5.2 and
                client.props[(DEVICE, "CCD_TEMPERATURE")].state == "Ok",
                timeout=60, what="the set point")
    # It ramped down on the camera's clock, not in one step.
    assert len([t for t in seen if 5.2 < t < 19.8]) >= 3, seen

    frame = fitsverify(tmp_path, expose(client, 1), "cold.fits")[0].header
    assert frame["CCD-TEMP"] == pytest.approx(5.0, abs=0.2)
    assert frame["SET-TEMP"] == pytest.approx(5.0)

    client.set_switch(DEVICE, "CCD_COOLER", {"COOLER_ON": "Off", "COOLER_OFF": "On"})
    client.wait(lambda: temperature(0) >= 8, timeout=60, what="warming up")


def test_abort_then_next_exposure_and_no_second_exposure(start):
    server = start()  # the camera's clock runs at our pace
    client = server.client()
    begin_exposure(client, 128, 96, 60)

    # A second exposure while one runs is refused, not queued.
    before = len(client.messages)
    client.set_number(DEVICE, "CCD_EXPOSURE", {"CCD_EXPOSURE_VALUE": 1})
    client.wait_message(DEVICE, "in progress", start=before)
    prop = client.props[(DEVICE, "CCD_EXPOSURE")]
    assert prop.state == "Busy" and prop.values["CCD_EXPOSURE_VALUE"] > 50

    client.set_switch(DEVICE, "CCD_ABORT_EXPOSURE", {"ABORT": "On"})
    client.wait_state(DEVICE, "CCD_EXPOSURE", ("Idle", "Alert", "Ok"))
    client.wait_message(DEVICE, "aborted")
    assert not client.blobs

    # At once the next one, and it is a real frame.
    hdu = fits.open(io.BytesIO(expose(client, 0.5)))[0]
    assert hdu.data.shape == (96, 128) and hdu.data.min() > 500


def test_unplug_during_exposure_then_reconnect(start):
    server = start("--time-scale", "10")
    client = server.client()
    begin_exposure(client, 200, 100, 600)
    server.unplug()
    # The exposure fails; the camera's properties go with the connection.
    client.wait_history(DEVICE, "CCD_EXPOSURE", "Alert", timeout=20)
    prop = client.wait_state(DEVICE, "CONNECTION", "Alert", timeout=20)
    assert prop.values["CONNECT"] == "Off"
    client.wait_message(DEVICE, "unplugged")
    assert not client.blobs
    assert server.alive()
    # The server still serves new clients.
    other = server.client()
    other.prop(DEVICE, "CONNECTION")

    server.plug_in()
    connect_once_plugged_in(client)
    # A new connection starts from the whole sensor.
    hdu = fits.open(io.BytesIO(expose(client, 1)))[0]
    assert hdu.data.shape == (1040, 1392)
    assert hdu.header["SERIALNO"] == "ZC-000001"


def test_unplug_while_idle_after_transfers(start):
    # The camera goes away after 200 transfers: while the driver polls it.
    server = start("--time-scale", "10", "--unplug-after", "200")
    client = server.client()
    client.prop(DEVICE, "POLLING_PERIOD")
    client.set_number(DEVICE, "POLLING_PERIOD", {"PERIOD_MS": 100})
    connect(client)
    prop = client.wait_state(DEVICE, "CONNECTION", "Alert", timeout=60)
    assert prop.values["CONNECT"] == "Off"
    client.wait_message(DEVICE, "unplugged")
    assert server.alive()
    # Connecting to a camera that is not there says so and leaves the server up.
    client.set_switch(DEVICE, "CONNECTION", {"CONNECT": "On"})
    client.wait_message(DEVICE, "no camera found")
    assert server.alive()


def silence(server, client, how=signal.SIGRTMIN):
    """What the client has seen, and when the camera went silent (by `how`,
    or None for a silence the simulator brings on its own)."""
    mark = (time.monotonic(), len(client.history), len(client.messages), len(client.blobs))
    if how is not None:
        server.proc.send_signal(how)
    return mark


def reported_silent_then_recovered(server, client, mark, bound, fragment):
    """The camera fell silent at `mark`: within `bound` seconds the exposure
    goes to Alert and the device disconnects, saying why, with no frame; the
    driver lives on, and once the camera answers again a new connection
    takes a whole frame."""
    began, history, messages, frames = mark
    client.wait(lambda: (DEVICE, "CCD_EXPOSURE", "Alert") in client.history[history:],
                timeout=bound + 30, what="the exposure in Alert")
    prop = client.wait_state(DEVICE, "CONNECTION", "Alert", timeout=30)
    took = time.monotonic() - began
    assert prop.values["CONNECT"] == "Off"
    message = client.wait_message(DEVICE, "stopped answering during the exposure",
                                  start=messages)
    assert fragment in message, message
    assert took < bound, (took, message)
    assert len(client.blobs) == frames
    assert server.alive()

    server.proc.send_signal(signal.SIGRTMIN + 1)
    connect_once_plugged_in(client)
    info = client.prop(DEVICE, "CCD_INFO").values
    hdu = fits.open(io.BytesIO(expose(client, 0.2)))[0]
    assert hdu.data.shape == (info["CCD_MAX_Y"], info["CCD_MAX_X"])
    assert hdu.data.min() > 500, "a frame of zeros"


def test_camera_silent_mid_exposure_is_reported_and_recovered(start):
    # 100 s of the camera's clock, 10 s of ours: the driver asks the camera
    # for the time left every second, and once more just before its last
    # moments (0.4 s before the end), and each answer has 2 s: 3 s, and as
    # much again for a loaded machine. CCD_EXPOSURE shows the time left on
    # our clock once the camera has taken the exposure, once a second.
    server = start("--time-scale", "10")
    client = server.client()
    # Silenced while the exposure is under way, or 0.65 s before its end,
    # where only that last question can tell (the one before it came up to
    # a second earlier): placed by the time left the driver showed last.
    for moment, reached, before_end in (("under way", lambda left: left < 99, None),
                                        ("in its last second", lambda left: left <= 1.5, 0.65)):
        begin_exposure(client, 200, 100, 100)

        def time_left():
            left = client.value(DEVICE, "CCD_EXPOSURE", "CCD_EXPOSURE_VALUE")
            return left if reached(left) else None

        left = client.wait(time_left, what=f"the exposure {moment}")
        if before_end is not None:
            time.sleep(max(0.0, left - before_end))
        reported_silent_then_recovered(server, client, silence(server, client), 6, "zanGetTimer")


def test_camera_silent_mid_readout_is_reported_and_recovered(start):
    # A 4096 x 4096 frame is 32 MiB: the camera falls silent after 16 MiB,
    # part-way through the readout. The driver knows it once no pixels have
    # come for its 2 s limit (the whole readout's allowance would be 44 s).
    server = start("--sensor", "4096x4096", "--silent-after-bytes", str(16 << 20))
    client = server.client()
    connect(client)
    client.enable_blob(DEVICE)
    mark = silence(server, client, how=None)
    client.set_number(DEVICE, "CCD_EXPOSURE", {"CCD_EXPOSURE_VALUE": 0.5})
    # The exposure, half the readout, 2 s without pixels; and as much again
    # for a loaded machine.
    reported_silent_then_recovered(server, client, mark, 8,
                                   "after 8388608 of its 16777216 pixels")


def test_silent_camera_is_reported_in_bounded_time(start):
    server = start("--silent")
    client = server.client()
    client.prop(DEVICE, "CONNECTION")
    began = time.monotonic()
    client.set_switch(DEVICE, "CONNECTION", {"CONNECT": "On"})
    prop = client.wait_state(DEVICE, "CONNECTION", "Alert", timeout=60)
    took = time.monotonic() - began
    assert prop.values["CONNECT"] == "Off"
    assert took < 30, took
    client.wait_message(DEVICE, "not answering")
    assert server.alive()


def test_camera_plugged_in_after_start(start):
    server = start("--cameras", "0", "--time-scale", "100")
    client = server.client()
    client.prop(DEVICE, "CONNECTION")
    client.set_switch(DEVICE, "CONNECTION", {"CONNECT": "On"})
    client.wait_state(DEVICE, "CONNECTION", "Alert")
    client.wait_message(DEVICE, "no camera found")
    server.plug_in()
    connect_once_plugged_in(client)
    client.enable_blob(DEVICE)
    client.set_number(DEVICE, "CCD_FRAME", {"X": 0, "Y": 0, "WIDTH": 32, "HEIGHT": 32})
    assert fits.open(io.BytesIO(expose(client, 0.1)))[0].data.shape == (32, 32)


def test_two_cameras_are_two_devices(start):
    server = start("--cameras", "2", "--time-scale", "20")
    client = server.client()
    names = [f"{DEVICE} ZC-000001", f"{DEVICE} ZC-000002"]
    for name in names:
        connect(client, name)
        client.enable_blob(name)
        client.set_number(name, "CCD_FRAME", {"X": 0, "Y": 0, "WIDTH": 160, "HEIGHT": 120})
    assert client.devices() == names
    for name, serial in zip(names, ("ZC-000001", "ZC-000002")):
        assert client.value(name, "CCD_CAMERA_INFO", "SERIAL") == serial

    # Each device takes its picture from its own camera. One after the
    # other: two frames that one driver process sends at the same moment can
    # still stall its event loop on a loaded machine (seen under ASan).
    serials = [fits.open(io.BytesIO(expose(client, 20, name)))[0].header["SERIALNO"]
               for name in names]
    assert serials == ["ZC-000001", "ZC-000002"]

    # The first camera goes away; the second device goes on working.
    server.unplug()
    client.wait_state(names[0], "CONNECTION", "Alert", timeout=20)
    assert client.props[(names[1], "CONNECTION")].state == "Ok"
    hdu = fits.open(io.BytesIO(expose(client, 1, names[1])))[0]
    assert hdu.header["SERIALNO"] == "ZC-000002"
    assert server.alive()


def test_saved_configuration_and_debug(start, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    server = start("--time-scale", "100", home=home)
    client = server.client()
    connect(client)
    client.enable_blob(DEVICE)
    client.set_switch(DEVICE, "CCD_GATED_EXPOSURE", {"GATED_ON": "On", "GATED_OFF": "Off"})
    client.wait_state(DEVICE, "CCD_GATED_EXPOSURE", "Ok")
    client.set_switch(DEVICE, "DEBUG", {"ENABLE": "On", "DISABLE": "Off"})
    client.wait(lambda: client.value(DEVICE, "DEBUG", "ENABLE") == "On", what="debug")
    # Driver debug messages go to the client too.
    client.prop(DEVICE, "DEBUG_LEVEL")
    client.set_switch(DEVICE, "DEBUG_LEVEL", {"DBG_DEBUG": "On"})
    client.wait(lambda: client.value(DEVICE, "DEBUG_LEVEL", "DBG_DEBUG") == "On",
                what="debug level")
    client.set_number(DEVICE, "CCD_FRAME", {"X": 0, "Y": 0, "WIDTH": 40, "HEIGHT": 30})
    before = len(client.messages)
    header = fits.open(io.BytesIO(expose(client, 0.5)))[0].header
    assert header["GATED"] is True
    client.wait_message(DEVICE, "Exposing 500 ms", start=before)

    client.set_switch(DEVICE, "CONFIG_PROCESS", {"CONFIG_SAVE": "On"})
    config = home / ".indi" / f"{DEVICE}_config.xml"

    def saved():
        text = config.read_text() if config.exists() else ""
        return "CCD_GATED_EXPOSURE" in text and "</INDIDriver>" in text

    client.wait(saved, what="the saved configuration")
    server.stop()

    # A new server reads it back when the camera connects.
    server = start("--time-scale", "100", home=home)
    client = server.client()
    connect(client)
    client.wait(lambda: client.props.get((DEVICE, "CCD_GATED_EXPOSURE")) and
                client.value(DEVICE, "CCD_GATED_EXPOSURE", "GATED_ON") == "On",
                what="the saved gated mode")


def refused(client, device, name, values, fragment):
    """Sends `values`; the driver refuses them with a message and keeps the
    property as it was."""
    before = dict(client.prop(device, name).values)
    start = len(client.messages)
    client.set_number(device, name, values)
    client.wait_message(device, fragment, start=start)
    client.wait_state(device, name, "Alert")
    assert client.props[(device, name)].values == before


def test_non_finite_and_off_sensor_requests_are_refused(start):
    server = start("--time-scale", "100")
    client = server.client()
    connect(client)
    client.enable_blob(DEVICE)
    cases = [
        ("CCD_EXPOSURE", {"CCD_EXPOSURE_VALUE": "nan"}, "not a number"),
        ("CCD_EXPOSURE", {"CCD_EXPOSURE_VALUE": "inf"}, "not a number"),
        ("CCD_TEMPERATURE", {"CCD_TEMPERATURE_VALUE": "nan"}, "not a number"),
        ("CCD_TEMPERATURE", {"CCD_TEMPERATURE_VALUE": "-inf"}, "not a number"),
        ("CCD_TEMP_RAMP", {"RAMP_SLOPE": "nan", "RAMP_THRESHOLD": 0.2}, "not a number"),
        ("CCD_FRAME", {"X": "nan", "Y": 0, "WIDTH": 10, "HEIGHT": 10}, "not a number"),
        # Past the sensor's edge: refused, not shrunk.
        ("CCD_FRAME", {"X": 1300, "Y": 0, "WIDTH": 500, "HEIGHT": 100}, "outside the 1392 x 1040"),
        ("CCD_FRAME", {"X": 0, "Y": 1000, "WIDTH": 100, "HEIGHT": 41}, "outside the 1392 x 1040"),
        ("CCD_BINNING", {"HOR_BIN": 0, "VER_BIN": 1}, "from 1 to 255"),
        ("CCD_BINNING", {"HOR_BIN": 256, "VER_BIN": 1}, "from 1 to 255"),
    ]
    for name, values, fragment in cases:
        refused(client, DEVICE, name, values, fragment)
    # The cooler was never asked for anything.
    assert client.value(DEVICE, "CCD_COOLER", "COOLER_OFF") == "On"

    # Binning 3 of the whole sensor trims it to whole bins, and the property
    # shows the frame that is read; binning beyond the old limit of 16 works.
    client.set_number(DEVICE, "CCD_BINNING", {"HOR_BIN": 3, "VER_BIN": 3})
    client.wait(lambda: client.value(DEVICE, "CCD_FRAME", "HEIGHT") == 1038, what="trimmed frame")
    assert client.value(DEVICE, "CCD_FRAME", "WIDTH") == 1392
    assert fits.open(io.BytesIO(expose(client, 0.1)))[0].data.shape == (346, 464)
    client.set_number(DEVICE, "CCD_BINNING", {"HOR_BIN": 32, "VER_BIN": 20})
    client.wait(lambda: client.value(DEVICE, "CCD_FRAME", "WIDTH") == 1376, what="trimmed frame")
    hdu = fits.open(io.BytesIO(expose(client, 0.1)))[0]
    # The frame was 1392 x 1038 since the binning 3.
    assert hdu.data.shape == (51, 43) and hdu.header["XBINNING"] == 32


def test_capture_format_and_compression(start, tmp_path):
    server = start("--time-scale", "100")
    client = server.client()
    connect(client)
    client.enable_blob(DEVICE)
    # One format, chosen: Ekos shows it and saves it with a sequence.
    formats = client.prop(DEVICE, "CCD_CAPTURE_FORMAT")
    assert formats.values == {"INDI_MONO": "On"}
    client.set_number(DEVICE, "CCD_FRAME", {"X": 0, "Y": 0, "WIDTH": 96, "HEIGHT": 64})
    # Compression is refused with a message, over and over, also during an
    # exposure; frames go on arriving whole and uncompressed.
    for round in range(3):
        start_index = len(client.messages)
        client.set_number(DEVICE, "CCD_EXPOSURE", {"CCD_EXPOSURE_VALUE": 0.5})
        client.set_switch(DEVICE, "CCD_COMPRESSION", {"INDI_ENABLED": "On", "INDI_DISABLED": "Off"})
        client.wait_message(DEVICE, "Compression is not offered", start=start_index)
        blob = client.next_blob(DEVICE, round)
        assert blob[2] == ".fits"
        assert fitsverify(tmp_path, blob[3], f"frame{round}.fits")[0].data.shape == (64, 96)
        assert client.value(DEVICE, "CCD_COMPRESSION", "INDI_DISABLED") == "On"
    assert server.alive()


def test_temperature_ramp(start):
    client = cooling_client(start, 100)
    client.set_number(DEVICE, "CCD_TEMP_RAMP", {"RAMP_SLOPE": 2, "RAMP_THRESHOLD": 0.2})
    client.wait_state(DEVICE, "CCD_TEMP_RAMP", "Ok")
    client.set_number(DEVICE, "CCD_TEMPERATURE", {"CCD_TEMPERATURE_VALUE": 5})
    # The first step of the ramp is 2 C, for a minute: the sensor reaches
    # 18 C within a fraction of a second and holds it, Busy, while a set
    # point of 5 C would take it far lower in the same time.
    client.wait(lambda: (client.value(DEVICE, "CCD_TEMPERATURE", "CCD_TEMPERATURE_VALUE") or 99)
                <= 18.1, what="the ramp's first step")
    header = fits.open(io.BytesIO(expose(client, 2)))[0].header
    assert header["SET-TEMP"] == pytest.approx(18.0)
    assert header["CCD-TEMP"] == pytest.approx(18.0, abs=0.2)
    prop = client.props[(DEVICE, "CCD_TEMPERATURE")]
    assert prop.state == "Busy" and prop.values["CCD_TEMPERATURE_VALUE"] > 17.5


def camera_environment(server):
    """The environment of the simulator's child, so that a program started
    here reaches the same simulated cameras."""
    children = subprocess.run(["pgrep", "-P", str(server.proc.pid)], capture_output=True,
                              text=True).stdout.split()
    with open(f"/proc/{children[0]}/environ", "rb") as f:
        pairs = [item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item]
    return {k.decode(): v.decode() for k, v in pairs}


def test_camera_is_free_while_disconnected(start, tmp_path):
    server = start("--time-scale", "1000")
    client = server.client()
    env = camera_environment(server)
    zancam = [ZANCAM, "capture", "-t", "0.01", "--window", "0,0,32,32", "--overwrite"]

    def capture(name):
        return subprocess.run(zancam + ["-o", str(tmp_path / name)], env=env, capture_output=True,
                              text=True, timeout=60)

    # Before the first CONNECT, after a DISCONNECT: the camera is free.
    assert capture("before.fits").returncode == 0
    connect(client)
    held = capture("held.fits")
    assert held.returncode != 0 and "in use" in held.stderr
    client.set_switch(DEVICE, "CONNECTION", {"DISCONNECT": "On"})
    client.wait(lambda: client.value(DEVICE, "CONNECTION", "DISCONNECT") == "On",
                what="disconnected")
    assert capture("after.fits").returncode == 0, capture("again.fits").stderr

    # A camera that another program holds: CONNECT fails and names it.
    holder = subprocess.Popen(ZANCAM.split() + ["capture", "-t", "30000", "-o",
                                                str(tmp_path / "long.fits")],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              text=True)
    try:
        def holding():
            assert holder.poll() is None, holder.stderr.read()
            fds = f"/proc/{holder.pid}/fd"
            for fd in os.listdir(fds):
                try:
                    if "dev/bus/usb/" in os.readlink(os.path.join(fds, fd)):
                        return True
                except FileNotFoundError:
                    pass  # zancam closed it since the listing
            return False
        client.wait(holding, what="zancam holding the camera")
        start_index = len(client.messages)
        client.set_switch(DEVICE, "CONNECTION", {"CONNECT": "On"})
        client.wait_state(DEVICE, "CONNECTION", "Alert")
        client.wait_message(DEVICE, f"in use by zancam, PID {holder.pid}", start=start_index)
    finally:
        holder.send_signal(signal.SIGINT)
        holder.wait(timeout=30)
    connect_once_plugged_in(client)


def test_replug_while_idle_loses_no_exposure(start):
    server = start("--time-scale", "100")
    client = server.client()
    devices = os.path.join(camera_environment(server)["UMOCKDEV_DIR"], "sys/bus/usb/devices")
    cameras = lambda: sorted(d for d in os.listdir(devices) if d != "usb1")  # noqa: E731
    plugged = cameras()
    connect(client)
    client.enable_blob(DEVICE)
    client.set_number(DEVICE, "CCD_FRAME", {"X": 0, "Y": 0, "WIDTH": 64, "HEIGHT": 48})
    for _ in range(5):
        server.unplug()
        client.wait(lambda: not cameras(), what="the camera unplugged")
        server.plug_in()
        client.wait(lambda: len(cameras()) == len(plugged), what="the camera plugged in again")
        # Whether the driver saw it go or not, the next exposure is taken
        # by the same camera, or the device is disconnected and says so.
        start_index = len(client.blobs)
        client.set_number(DEVICE, "CCD_EXPOSURE", {"CCD_EXPOSURE_VALUE": 0.2})
        client.wait(lambda: len(client.blobs) > start_index or
                    client.props[(DEVICE, "CONNECTION")].state == "Alert", what="frame or Alert")
        if client.props[(DEVICE, "CONNECTION")].state == "Alert":
            assert not any("during the exposure" in m for _, m in client.messages), client.messages
            connect_once_plugged_in(client)
            client.set_number(DEVICE, "CCD_FRAME", {"X": 0, "Y": 0, "WIDTH": 64, "HEIGHT": 48})
            continue
        hdu = fits.open(io.BytesIO(client.blobs[start_index][3]))[0]
        assert hdu.data.shape == (48, 64)


def test_frames_never_stall(start):
    """Two devices finishing within a millisecond of each other, then one
    camera's short exposures, with every CPU busy beside: each frame arrives
    whole within 2 s of its exposure's end (frame_stress.py runs longer)."""
    from frame_stress import cpu_load, run_server
    with cpu_load():
        for cameras in (2, 1):
            server = start("--cameras", str(cameras), "--time-scale", "20")
            delays = run_server(server, connect, 300, cameras)
            assert len(delays) == 300 * cameras
            server.stop(quiet=True)


def test_fast_exposure_takes_every_frame(start):
    # The camera's clock at our pace: 0.1 s exposures. A 640 x 480 frame, so
    # that libindi's own FITS step and upload fit the 0.1 s also in a
    # sanitizer build on a loaded machine (a whole frame takes 0.13 to
    # 0.17 s there; bench/indi_bench.py measures whole frames).
    server = start()
    client = server.client()
    connect(client)
    client.enable_blob(DEVICE)
    client.set_number(DEVICE, "CCD_FRAME", {"X": 0, "Y": 0, "WIDTH": 640, "HEIGHT": 480})
    client.wait(lambda: client.value(DEVICE, "CCD_FRAME", "WIDTH") == 640, what="frame")
    client.set_switch(DEVICE, "CCD_FAST_TOGGLE", {"INDI_ENABLED": "On", "INDI_DISABLED": "Off"})
    client.wait(lambda: client.value(DEVICE, "CCD_FAST_TOGGLE", "INDI_ENABLED") == "On",
                what="fast exposure on")
    # The base class stops a fast exposure when one frame's readout and upload
    # took longer than the exposure. A stall of a loaded host can do that to
    # one frame (0.24 s once, where 7-30 ms is usual), so a stopped run is
    # taken again, three runs in all. A driver that notices the end of an
    # exposure late is stopped in every run.
    refusals = []
    for _ in range(3):
        first_blob, first_message = len(client.blobs), len(client.messages)
        client.set_number(DEVICE, "CCD_FAST_COUNT", {"FRAMES": 3})
        client.wait(lambda: client.value(DEVICE, "CCD_FAST_COUNT", "FRAMES") == 3, what="count")
        client.set_number(DEVICE, "CCD_EXPOSURE", {"CCD_EXPOSURE_VALUE": 0.1})

        def frames():
            return [b for b in client.blobs[first_blob:] if b[0] == DEVICE]

        def refusal():
            return [m for _, m in client.messages[first_message:] if "not possible" in m]

        client.wait(lambda: frames()[2:] or refusal(), what="three frames")
        if not refusal():
            break
        refusals += refusal()
        # The base class sets the count back to 1 after its message.
        client.wait(lambda: client.value(DEVICE, "CCD_FAST_COUNT", "FRAMES") == 1 and
                    client.props[(DEVICE, "CCD_FAST_COUNT")].state == "Idle", what="count reset")
    assert not refusal(), refusals
    for _, _, form, data in frames():
        hdu = fits.open(io.BytesIO(data))[0]
        assert form == ".fits" and hdu.data.shape == (480, 640) and hdu.data.min() > 500
    client.wait(lambda: client.props[(DEVICE, "CCD_EXPOSURE")].state == "Ok", what="done")
    assert not refusal(), refusals
    assert client.props[(DEVICE, "CCD_FAST_COUNT")].state != "Alert"


WINDOW_CASES = os.path.join(os.path.dirname(__file__), "..", "data", "window_cases.tsv")


def window_cases():
    with open(WINDOW_CASES) as f:
        rows = [line.split("\t") for line in f.read().splitlines()
                if line.strip() and not line.startswith("#")]
    return [([int(v) for v in row[:6]], row[6].split()) for row in rows]


def test_window_rule_table(start):
    """The window and binning rule's one table of cases, through the driver."""
    server = start("--time-scale", "1000")
    client = server.client()
    connect(client)
    client.enable_blob(DEVICE)

    def update(name, values):
        count = len(client.history)
        client.set_number(DEVICE, name, values)
        return client.wait(lambda: next((state for d, n, state in client.history[count:]
                                         if d == DEVICE and n == name), None),
                           what=f"{name} answered")

    for (x, y, width, height, xbin, ybin), outcome in window_cases():
        case = f"{x},{y} {width}x{height} bin {xbin}x{ybin}"
        assert update("CCD_BINNING", {"HOR_BIN": 1, "VER_BIN": 1}) == "Ok"
        assert update("CCD_FRAME", {"X": 0, "Y": 0, "WIDTH": 1392, "HEIGHT": 1040}) == "Ok"
        states = [update("CCD_BINNING", {"HOR_BIN": xbin, "VER_BIN": ybin})]
        if states[0] == "Ok":
            states.append(update("CCD_FRAME", {"X": x, "Y": y, "WIDTH": width, "HEIGHT": height}))
        if outcome[0] == "refused":
            assert states[-1] == "Alert", case
            continue
        assert states == ["Ok", "Ok"], case
        frame = client.props[(DEVICE, "CCD_FRAME")].values
        assert (frame["X"], frame["Y"], frame["WIDTH"], frame["HEIGHT"]) == (
            x, y, int(outcome[1]), int(outcome[2])), case
        hdu = fits.open(io.BytesIO(expose(client, 0.001)))[0]
        assert hdu.data.shape == (int(outcome[2]) // ybin, int(outcome[1]) // xbin), case
        assert (hdu.header["XORGSUBF"], hdu.header["YORGSUBF"]) == (x // xbin, y // ybin), case


# The cards that describe a frame, which every program writes alike.
FRAME_CARDS = ("NAXIS1", "NAXIS2", "XBINNING", "YBINNING", "XORGSUBF", "YORGSUBF", "XPIXSZ",
               "YPIXSZ", "PIXSIZE1", "PIXSIZE2", "EXPTIME", "EXPOSURE", "IMAGETYP", "FRAME",
               "INSTRUME", "SERIALNO", "ROWORDER", "GATED")


def test_one_frame_three_writers(start, tmp_path):
    """The same binned subframe taken with zancam, with the Python package and
    through the driver: the cards that describe it say the same."""
    server = start("--time-scale", "1000")
    client = server.client()
    env = camera_environment(server)
    x, y, width, height, binning, seconds = 352, 100, 400, 300, 2, 0.5

    zancam_file = tmp_path / "zancam.fits"
    subprocess.run([*ZANCAM.split(), "capture", "-q", "-t", str(seconds), "--window",
                    f"{x},{y},{width},{height}", "--bin", str(binning), "-o", str(zancam_file)],
                   env=env, check=True, timeout=60)

    python_file = tmp_path / "python.fits"
    script = ("import sys, zansdk, zansdk.fits\n"
              "with zansdk.open() as camera:\n"
              f"    image = camera.expose({seconds}, window=({x}, {y}, {width}, {height}),"
              f" binning={binning})\n"
              "    zansdk.fits.write(sys.argv[1], image, camera)\n")
    python_env = dict(env, PYTHONPATH=os.environ["ZANSDK_PYTHONPATH"])
    subprocess.run([sys.executable, "-c", script, str(python_file)], env=python_env, check=True,
                   timeout=60)

    connect(client)
    client.enable_blob(DEVICE)
    client.set_number(DEVICE, "CCD_FRAME", {"X": x, "Y": y, "WIDTH": width, "HEIGHT": height})
    client.set_number(DEVICE, "CCD_BINNING", {"HOR_BIN": binning, "VER_BIN": binning})
    client.wait(lambda: client.value(DEVICE, "CCD_BINNING", "HOR_BIN") == binning,
                what="the binning")
    indi_file = tmp_path / "indi.fits"
    indi_file.write_bytes(expose(client, seconds))

    headers = {name: fits.getheader(path) for name, path in
               (("zancam", zancam_file), ("python", python_file), ("indi", indi_file))}
    cards = {name: {key: header.get(key) for key in FRAME_CARDS}
             for name, header in headers.items()}
    assert cards["zancam"] == cards["python"] == cards["indi"], cards
    # And what they say is the frame taken.
    one = cards["zancam"]
    assert (one["NAXIS1"], one["NAXIS2"]) == (width // binning, height // binning)
    assert (one["XORGSUBF"], one["YORGSUBF"]) == (x // binning, y // binning)
    assert one["XPIXSZ"] == pytest.approx(2 * one["PIXSIZE1"])
    assert one["EXPTIME"] == one["EXPOSURE"] == pytest.approx(seconds)
    assert one["SERIALNO"] and one["ROWORDER"] == "TOP-DOWN"
    for header in headers.values():
        assert header["DATE-OBS"] and header["CCD-TEMP"] is not None

# SPDX-License-Identifier: MIT
"""zanalpaca under zansim, driven by an Alpaca client of Python's standard
library (alpaca_client.py) as N.I.N.A. or alpyca would drive it.

Every test runs its own server: zansim runs a shell that starts zanalpaca
and then runs the commands a test sends it (zancam, for a frame read by the
C++ layer or a program that holds the camera). SIGUSR1 and SIGUSR2 to zansim
unplug and plug in a camera.
"""
import json
import os
import re
import shlex
import signal
import socket
import subprocess
import threading
import time

import numpy as np
import pytest
from astropy.io import fits

from alpaca_client import (AlpacaClient, DISCOVERY_GROUP, IMAGEBYTES, ImageBytes, discover,
                           json_rows, multicast_interfaces)

ZANALPACA = os.environ.get("ZANALPACA", "zanalpaca")
ZANSIM = os.environ.get("ZANSIM", "zansim")
ZANCAM = os.environ.get("ZANCAM", "zancam")

SENSOR = (1392, 1040)
NOT_IMPLEMENTED, INVALID_VALUE, VALUE_NOT_SET = 0x400, 0x401, 0x402
NOT_CONNECTED, INVALID_OPERATION, ACTION_NOT_IMPLEMENTED = 0x407, 0x40B, 0x40C
CAMERA_FAILED, CAMERA_IN_USE = 0x500, 0x501
IDLE, EXPOSING, ERROR = 0, 2, 5


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def wait_for(condition, timeout=30, what="the condition"):
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {timeout} s")
        time.sleep(0.02)


class Server:
    """zansim ZANSIM_ARGS -- sh: zanalpaca in the background, then the
    commands written to a FIFO, one a line."""

    counter = 0

    def __init__(self, work, zansim_args=(), args=(), config=None, discovery_port=None):
        Server.counter += 1
        self.work = work / f"server-{Server.counter}"
        self.work.mkdir()
        self.log_path = self.work / "log"
        self.fifo = self.work / "commands"
        os.mkfifo(self.fifo)
        self.discovery_port = discovery_port or free_udp_port()
        arguments = ["--port", "0", "--discovery-port", str(self.discovery_port), "-v", *args]
        if config is not None:
            config_path = self.work / "zanalpaca.json"
            config_path.write_text(config if isinstance(config, str) else json.dumps(config))
            arguments += ["--config", str(config_path)]
        script = ('exec 3<>"$FIFO"; "$ZANALPACA" "$@" & '
                  'while read -r line <&3; do eval "$line"; done')
        env = dict(os.environ, FIFO=str(self.fifo), ZANALPACA=ZANALPACA, ZANCAM=ZANCAM)
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(
                [ZANSIM, *zansim_args, "--", "/bin/sh", "-c", script, "sh", *arguments],
                env=env, stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                start_new_session=True)
        self.commands = open(self.fifo, "w")
        self.runs = 0
        try:
            match = wait_for(lambda: self.proc.poll() is None and
                             re.search(r"listening on (?:127\.0\.0\.1|\[::\]):(\d+)",
                                       self.log()) or
                             self.proc.poll() is not None and "exited",
                             what="server listening")
            assert match != "exited", f"the server did not start:\n{self.log()}"
        except BaseException:
            self.stop()
            raise
        self.port = int(match.group(1))

    def client(self, **kwargs):
        return AlpacaClient(self.port, **kwargs)

    def log(self):
        return self.log_path.read_text(errors="replace")

    def alive(self):
        return self.proc.poll() is None

    def unplug(self):
        self.proc.send_signal(signal.SIGUSR1)

    def plug_in(self):
        self.proc.send_signal(signal.SIGUSR2)

    def start(self, *command):
        """Starts COMMAND beside the server, under the same zansim. Returns a
        function that waits for it and gives (status, stdout, stderr); its
        attribute pid() is the command's process."""
        self.runs += 1
        base = self.work / f"run-{self.runs}"
        line = (f"( {' '.join(shlex.quote(str(a)) for a in command)} >{base}.out 2>{base}.err & "
                f"echo $! >{base}.pid; wait $!; echo $? >{base}.tmp; mv {base}.tmp {base}.status ) &\n")
        self.commands.write(line)
        self.commands.flush()
        status = base.with_suffix(".status")
        pid_file = base.with_suffix(".pid")

        def result(timeout=120):
            wait_for(status.exists, timeout, f"the end of {command[0]}")
            return (int(status.read_text()), base.with_suffix(".out").read_text(),
                    base.with_suffix(".err").read_text())
        result.pid = lambda: int(wait_for(lambda: pid_file.exists() and pid_file.read_text().strip(),
                                          what=f"{command[0]} started"))
        err = base.with_suffix(".err")
        result.stderr = lambda: err.read_text() if err.exists() else ""
        return result

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        try:
            self.commands.close()
        except OSError:
            pass
        print(self.log())


@pytest.fixture
def start(tmp_path):
    servers = []

    def make(*zansim_args, **kwargs):
        server = Server(tmp_path, zansim_args, **kwargs)
        servers.append(server)
        return server

    yield make
    for server in servers:
        server.stop()


def expose(client, device, seconds, light=True):
    client.set(device, "startexposure", Duration=seconds, Light="true" if light else "false")
    client.wait_image(device)


def subframe(client, device, binning, x, y, width, height):
    """Binning and subframe, in binned pixels as Alpaca has them."""
    for name, value in (("binx", binning), ("biny", binning), ("startx", x), ("starty", y),
                        ("numx", width), ("numy", height)):
        client.set(device, name, **{name[:-1].capitalize() + name[-1].upper(): value})


def correlation(a, b):
    a = np.asarray(a, dtype=np.float64).ravel()
    b = np.asarray(b, dtype=np.float64).ravel()
    return float(np.corrcoef(a, b)[0, 1])


# ---------------------------------------------------------------------------


def test_management_api_and_transaction_numbers(start):
    server = start("--cameras", "2", "--time-scale", "100", args=("--listen", "localhost"))
    client = server.client()
    versions = client.management("apiversions", ClientTransactionID=41)
    assert versions.value == [1]
    assert versions.json["ClientTransactionID"] == 41
    first = versions.json["ServerTransactionID"]

    description = client.management("v1/description").value
    assert set(description) == {"ServerName", "Manufacturer", "ManufacturerVersion", "Location"}
    assert description["ServerName"] == "zanalpaca" and description["Location"]

    devices = client.management("v1/configureddevices").value
    assert [(d["DeviceType"], d["DeviceNumber"]) for d in devices] == [("Camera", 0), ("Camera", 1)]
    assert [d["DeviceName"] for d in devices] == ["Zan CCD model 89 ZC-000001",
                                                  "Zan CCD model 89 ZC-000002"]
    ids = [d["UniqueID"] for d in devices]
    assert ids[0] != ids[1]
    for unique_id in ids:
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-8[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
                            unique_id), unique_id

    # Every answer has the casing of the standard; the server's number counts
    # up by one per answer, whoever asks.
    other = server.client()
    numbers = []
    for c, member in ((client, "connected"), (other, "description"), (client, "interfaceversion")):
        reply = c.get(0, member, ClientTransactionID=7)
        assert reply.headers["content-type"] == "application/json"
        assert set(reply.json) == {"Value", "ClientTransactionID", "ServerTransactionID",
                                   "ErrorNumber", "ErrorMessage"}
        assert reply.json["ClientTransactionID"] == 7
        numbers.append(reply.json["ServerTransactionID"])
    assert numbers == [first + 3, first + 4, first + 5]
    # Parameter names in any casing; a ClientTransactionID that is not a
    # UInt32 is answered with 0.
    assert client.request("GET", "/api/v1/camera/0/connected?clienttransactionid=12").json[
        "ClientTransactionID"] == 12
    assert client.request("GET", "/api/v1/camera/0/connected?CLIENTTRANSACTIONID=-5").json[
        "ClientTransactionID"] == 0
    # The same server on IPv6 loopback.
    assert AlpacaClient(server.port, host="::1").management("apiversions").value == [1]

    # Another start: the same cameras keep their numbers and UniqueIDs.
    server.stop()
    again = start("--cameras", "2", "--time-scale", "100")
    assert again.client().management("v1/configureddevices").value == devices


def test_command_line_and_configuration(start, tmp_path):
    def run(*args):
        return subprocess.run([ZANALPACA, *args], capture_output=True, text=True, timeout=30)

    assert run("--help").returncode == 0 and "--listen ADDR" in run("--help").stdout
    assert run("--version").stdout.strip() == "zanalpaca 0.1.0"
    broken = tmp_path / "broken.conf"
    for contents, words in (('{"port": 11111', "not JSON"),
                            ('{"prot": 11111}', '"prot" is not a setting'),
                            ('{"port": "11111"}', "wrong type"),
                            ('{"port": 70000}', "port number"),
                            ('{"listen": ["127.0.0.1", "nowhere"]}', "'nowhere' is not an")):
        broken.write_text(contents)
        result = run("--config", str(broken))
        assert result.returncode == 2 and words in result.stderr, (contents, result.stderr)
    for args, words in ((["--port", "70000"], "--port must be"),
                        (["--port", "x"], "--port needs a whole number"),
                        (["--discovery-port", "0"], "--discovery-port must be"),
                        (["--listen", "300.1.1.1"], "not an IPv4 or IPv6 address"),
                        (["--frobnicate"], "unknown option"),
                        (["--config", str(tmp_path / "none")], "cannot read")):
        result = run(*args)
        assert result.returncode == 2 and words in result.stderr, (args, result.stderr)

    # The configuration the package ships: loopback only, IPv4 and IPv6.
    shipped = start("--cameras", "0", args=("--config", os.environ["ZANALPACA_CONF"]))
    port = shipped.port
    assert f"listening on 127.0.0.1:{port}, [::1]:{port};" in shipped.log()
    for host in ("127.0.0.1", "::1"):
        assert AlpacaClient(port, host=host).management("apiversions").value == [1]
    # "any": one socket for IPv4 and IPv6, on every address; the command line
    # wins over the file.
    everywhere = start("--cameras", "0", config={"listen": "127.0.0.1", "location": "east pier"},
                       args=("--listen", "any"))
    assert f"listening on [::]:{everywhere.port};" in everywhere.log()
    client = AlpacaClient(everywhere.port)
    assert client.management("v1/description").value["Location"] == "east pier"
    assert AlpacaClient(everywhere.port, host="::1").management("apiversions").value == [1]
    assert (("127.0.0.1", everywhere.port) in
            discover(everywhere.discovery_port, "127.255.255.255", timeout=20,
                     want={everywhere.port}))


def test_discovery_broadcast_multicast_and_shared_port(start):
    first = start("--time-scale", "100")
    second = start("--time-scale", "100", discovery_port=first.discovery_port)
    ours = {first.port, second.port}
    # IPv4: the loopback broadcast and the limited broadcast (which reaches
    # this machine's own sockets too) reach both servers on the shared port.
    for address in ("127.255.255.255", "255.255.255.255", "127.0.0.1"):
        try:
            # Broadcasts wait for both servers; a unicast for 1 s, as one answers.
            answers = (discover(first.discovery_port, address) if address == "127.0.0.1" else
                       discover(first.discovery_port, address, timeout=20, want=ours))
        except OSError:
            assert address == "255.255.255.255"  # a machine with no network at all
            continue
        ports = {port for _, port in answers if port in ours}
        expected = ours if address != "127.0.0.1" else None
        if expected:
            assert ports == ours, (address, answers)
        else:
            # A unicast datagram goes to one of the sockets sharing the port.
            assert len(ports) == 1, answers
        # Loopback-only servers answer from loopback, where they listen.
        assert all(sender == "127.0.0.1" for sender, port in answers if port in ours), answers
        for sender, port in answers:
            if port in ours:
                assert AlpacaClient(port, host=sender).management("apiversions").value == [1]

    # IPv6: the Alpaca multicast group, on each interface that carries it.
    interfaces = multicast_interfaces()
    if not interfaces:
        pytest.skip("no interface that carries IPv6 multicast")
    for index in interfaces:
        answers = discover(first.discovery_port, DISCOVERY_GROUP, family=socket.AF_INET6,
                           interface=index, timeout=20, want=ours)
        assert {port for _, port in answers if port in ours} == ours, (index, answers)
        for sender, port in answers:
            if port in ours:
                assert sender == "::1"
                assert AlpacaClient(port, host="::1").management("apiversions").value == [1]

    # Anything but the discovery message goes unanswered.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.5)
        s.sendto(b"alpacadiscovery", ("127.0.0.1", first.discovery_port))
        with pytest.raises(socket.timeout):
            s.recvfrom(100)


def test_setup_pages(start):
    server = start("--cameras", "2", "--time-scale", "100")
    client = server.client()
    page = client.request("GET", "/setup")
    assert page.status == 200 and page.headers["content-type"].startswith("text/html")
    text = page.text
    for expected in ("ZC-000001", "ZC-000002", "Zan CCD model 89", "1.2.3",
                     f"127.0.0.1:{server.port}", f"UDP port {server.discovery_port}",
                     '/setup/v1/camera/1/setup'):
        assert expected in text, expected
    device = client.request("GET", "/setup/v1/camera/1/setup")
    assert device.status == 200
    for expected in ("ZC-000002", "1.2.3 (build 1234)", "1392 x 1040", "6.45",
                     "cooler, shutter, gated exposure", "not connected"):
        assert expected in device.text, expected
    for reply in (page, device):
        assert "<script" not in reply.text.lower() and "http://" not in reply.text
    assert client.request("GET", "/setup/v1/camera/2/setup").status == 400


def test_members_before_and_after_connecting(start):
    server = start("--time-scale", "100")
    client = server.client()
    # Members this camera has not answer 0x400, connected or not.
    absent_get = ["bayeroffsetx", "bayeroffsety", "coolerpower", "electronsperadu",
                  "fastreadout", "fullwellcapacity", "gain", "gainmax", "gainmin", "gains",
                  "heatsinktemperature", "ispulseguiding", "offset", "offsetmax", "offsetmin",
                  "offsets", "subexposureduration"]
    absent_put = {"commandblind": {"Command": "x", "Raw": "true"},
                  "commandbool": {"Command": "x", "Raw": "true"},
                  "commandstring": {"Command": "x", "Raw": "true"},
                  "fastreadout": {"FastReadout": "true"}, "gain": {"Gain": 1},
                  "offset": {"Offset": 1}, "pulseguide": {"Direction": 0, "Duration": 10},
                  "stopexposure": {}, "subexposureduration": {"SubExposureDuration": 1}}

    def check_absent():
        for member in absent_get:
            assert client.get(0, member).error[0] == NOT_IMPLEMENTED, member
        for member, fields in absent_put.items():
            assert client.put(0, member, **fields).error[0] == NOT_IMPLEMENTED, member

    check_absent()
    # Without a connection: what describes the driver answers, the rest 0x407.
    free = {"connected": False, "connecting": False, "interfaceversion": 4,
            "supportedactions": [], "driverversion": "0.1.0"}
    for member, value in free.items():
        assert client.value(0, member) == value, member
    for member in ("name", "description", "driverinfo"):
        assert client.value(0, member)
    for member in ("camerastate", "cameraxsize", "ccdtemperature", "imageready", "binx",
                   "imagearray", "devicestate", "percentcompleted", "lastexposureduration"):
        assert client.get(0, member).error[0] == NOT_CONNECTED, member
    assert client.put(0, "binx", BinX=2).error[0] == NOT_CONNECTED
    assert client.put(0, "startexposure", Duration=1, Light="true").error[0] == NOT_CONNECTED
    assert client.put(0, "abortexposure").error[0] == NOT_CONNECTED

    client.set(0, "connect")
    assert client.value(0, "connected") is True
    check_absent()
    values = {
        "camerastate": IDLE, "cameraxsize": 1392, "cameraysize": 1040, "binx": 1, "biny": 1,
        "startx": 0, "starty": 0, "numx": 1392, "numy": 1040, "maxbinx": 255, "maxbiny": 255,
        "canabortexposure": True, "canasymmetricbin": True, "canfastreadout": False,
        "cangetcoolerpower": False, "canpulseguide": False, "cansetccdtemperature": True,
        "canstopexposure": False, "hasshutter": True, "cooleron": False, "ccdtemperature": 20.0,
        "exposuremin": 0.0, "exposuremax": 4294967.295, "exposureresolution": 0.001,
        "maxadu": 65535, "pixelsizex": 6.45, "pixelsizey": 6.45, "sensortype": 0,
        "sensorname": "", "readoutmode": 0, "readoutmodes": ["Normal", "Gated"],
        "imageready": False, "name": "Zan CCD model 89 ZC-000001",
    }
    for member, value in values.items():
        assert client.value(0, member) == value, member
    state = {item["Name"]: item["Value"] for item in client.value(0, "devicestate")}
    assert state["CameraState"] == IDLE and state["CCDTemperature"] == 20.0
    assert state["ImageReady"] is False and re.match(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", state["TimeStamp"])
    # Nothing taken yet, nothing set yet.
    for member, error in (("lastexposureduration", VALUE_NOT_SET),
                          ("lastexposurestarttime", VALUE_NOT_SET),
                          ("setccdtemperature", VALUE_NOT_SET),
                          ("imagearray", INVALID_OPERATION),
                          ("percentcompleted", INVALID_OPERATION)):
        assert client.get(0, member).error[0] == error, member
    empty = client.request("GET", "/api/v1/camera/0/imagearray",
                           headers={"Accept": IMAGEBYTES})
    assert empty.headers["content-type"] == IMAGEBYTES
    image = ImageBytes(empty.body)
    assert image.error_number == INVALID_OPERATION and "no image" in image.message
    assert image.dimension1 == 0 and image.rank == 0
    assert client.put(0, "action", Action="anything", Parameters="").error[0] == ACTION_NOT_IMPLEMENTED

    # Out-of-range values: 0x401 when set, or at the exposure for the subframe.
    for member, fields in (("binx", {"BinX": 0}), ("biny", {"BinY": 256}),
                           ("readoutmode", {"ReadoutMode": 2}),
                           ("setccdtemperature", {"SetCCDTemperature": -300}),
                           ("startexposure", {"Duration": -1, "Light": "true"}),
                           ("startexposure", {"Duration": 5e6, "Light": "true"})):
        assert client.put(0, member, **fields).error[0] == INVALID_VALUE, (member, fields)
    client.set(0, "binx", BinX=2)
    client.set(0, "biny", BinY=2)
    # Still 1392 x 1040 binned pixels: twice the sensor.
    reply = client.put(0, "startexposure", Duration=0.1, Light="true")
    assert reply.error[0] == INVALID_VALUE and "outside" in reply.error[1], reply.json
    client.set(0, "numx", NumX=696)
    client.set(0, "numy", NumY=520)
    client.set(0, "startx", StartX=1)
    reply = client.put(0, "startexposure", Duration=0.1, Light="true")
    assert reply.error[0] == INVALID_VALUE, reply.json
    client.set(0, "startx", StartX=0)
    expose(client, 0, 0.5)
    assert client.value(0, "lastexposureduration") == 0.5
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}",
                        client.value(0, "lastexposurestarttime"))
    assert client.value(0, "percentcompleted") == 100
    assert client.image_bytes(0).dimension1 == 696

    client.set(0, "disconnect")
    assert client.value(0, "connected") is False
    assert client.get(0, "imageready").error[0] == NOT_CONNECTED


def window_cases():
    """The shared window and binning rule cases that Alpaca can state: its
    subframe is in binned pixels, so the origin is a multiple of the binning."""
    with open(os.environ["ZANSDK_WINDOW_CASES"]) as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            x, y, width, height, xbin, ybin, outcome = line.rstrip("\n").split("\t")
            x, y, width, height, xbin, ybin = map(int, (x, y, width, height, xbin, ybin))
            if xbin > 0 and ybin > 0 and (x % xbin or y % ybin):
                continue
            yield (x, y, width, height, xbin, ybin), outcome.split()


def test_window_rule_table(start):
    server = start("--time-scale", "100")
    client = server.client()
    client.connect(0)
    cases = list(window_cases())
    assert len(cases) >= 15
    for (x, y, width, height, xbin, ybin), outcome in cases:
        case = (x, y, width, height, xbin, ybin)
        replies = [client.put(0, "binx", BinX=xbin), client.put(0, "biny", BinY=ybin)]
        if all(r.json["ErrorNumber"] == 0 for r in replies):
            for name, value in (("startx", x // xbin), ("starty", y // ybin),
                                ("numx", width // xbin), ("numy", height // ybin)):
                client.set(0, name, **{name[:-1].capitalize() + name[-1].upper(): value})
            replies.append(client.put(0, "startexposure", Duration=0, Light="true"))
        errors = {r.json["ErrorNumber"] for r in replies} - {0}
        if outcome[0] == "refused":
            assert errors == {INVALID_VALUE}, (case, [r.json for r in replies])
            continue
        assert not errors, (case, [r.json for r in replies])
        client.wait_image(0)
        image = client.image_bytes(0)
        # The frame of the window the rule gives, in binned pixels.
        assert (image.dimension1, image.dimension2) == (int(outcome[1]) // xbin,
                                                        int(outcome[2]) // ybin), case


def test_malformed_requests(start):
    server = start("--time-scale", "100")
    client = server.client()
    client.connect(0)
    form = {"Content-Type": "application/x-www-form-urlencoded"}
    bad = [
        ("GET", "/api/v1/camera/7/binx", None, {}),        # no camera 7
        ("GET", "/api/v1/camera/01/binx", None, {}),       # not a device number
        ("GET", "/api/v1/camera/x/binx", None, {}),
        ("GET", "/api/v1/telescope/0/canslew", None, {}),  # no such device type here
        ("GET", "/api/v1/camera/0/canslew", None, {}),     # no such member
        ("GET", "/api/v1/Camera/0/binx", None, {}),        # paths are lower case
        ("GET", "/api/v1/camera/0/BinX", None, {}),
        ("GET", "/api/v2/camera/0/binx", None, {}),
        ("GET", "/api/v1/camera/0", None, {}),
        ("GET", "/api/v1/camera/0/binx/more", None, {}),
        ("GET", "/api/v1/camera/0/startexposure", None, {}),  # a method
        ("PUT", "/api/v1/camera/0/cameraxsize", b"", form),   # read-only
        ("POST", "/api/v1/camera/0/binx", b"BinX=1", form),
        ("PUT", "/api/v1/camera/0/binx", b"BinX=abc", form),
        ("PUT", "/api/v1/camera/0/binx", b"BinX=1.5", form),
        ("PUT", "/api/v1/camera/0/binx", b"BinX=99999999999", form),
        ("PUT", "/api/v1/camera/0/binx", b"", form),          # missing BinX
        ("PUT", "/api/v1/camera/0/binx", b"BinX=1&binx=2", form),  # twice
        ("PUT", "/api/v1/camera/0/binx", b'{"BinX": 1}', {"Content-Type": "application/json"}),
        ("PUT", "/api/v1/camera/0/startexposure", b"Duration=1", form),
        ("PUT", "/api/v1/camera/0/startexposure", b"Duration=1,5&Light=true", form),
        ("PUT", "/api/v1/camera/0/startexposure", b"Duration=nan&Light=true", form),
        ("PUT", "/api/v1/camera/0/startexposure", b"Duration=1&Light=yes", form),
        ("PUT", "/api/v1/camera/0/connected", b"Connected=1", form),
        ("PUT", "/management/v1/description", b"", form),
        ("GET", "/management/v2/description", None, {}),
        ("GET", "/setup/v1/telescope/0/setup", None, {}),
    ]
    for method, path, body, headers in bad:
        reply = client.request(method, path, body=body, headers=headers)
        assert reply.status == 400, (method, path, body, reply.status, reply.text)
        assert reply.headers["content-type"].startswith("text/plain") and reply.text.strip()
    assert client.request("GET", "/favicon.ico").status == 404
    # A body beyond the limit is refused whole; the server goes on.
    large = client.request("PUT", "/api/v1/camera/0/binx", body=b"BinX=1&x=" + b"y" * 20000,
                           headers=form)
    assert large.status == 413
    # Booleans in any casing, numbers with a '.', parameter names in any casing.
    client.set(0, "binx", binx=2)
    assert client.request("PUT", "/api/v1/camera/0/cooleron", body=b"COOLERON=FALSE",
                          headers=form).json["ErrorNumber"] == 0
    client.set(0, "setccdtemperature", SetCCDTemperature="-5.25")
    assert client.value(0, "setccdtemperature") == -5.25
    assert client.value(0, "binx") == 2
    assert server.alive()


def test_light_and_dark_frames_bin2_subframe_json_imagebytes_and_cpp_layer(start, tmp_path):
    # A slow camera clock: what our scheduling adds between the clear and the
    # exposure stays small beside the sky.
    server = start("--time-scale", "10")
    client = server.client()
    client.connect(0)
    # 301 x 201 binned pixels at x = 50, y = 30: sensor pixels 100..701, 60..461.
    subframe(client, 0, 2, 50, 30, 301, 201)
    frames = {}
    for kind, light in (("light", True), ("dark", False)):
        expose(client, 0, 5, light)
        image_bytes = client.image_bytes(0)
        assert (image_bytes.metadata_version, image_bytes.error_number, image_bytes.data_start,
                image_bytes.image_element_type, image_bytes.transmission_element_type,
                image_bytes.rank, image_bytes.dimension1, image_bytes.dimension2,
                image_bytes.dimension3) == (1, 0, 44, 2, 8, 2, 301, 201, 0)
        assert image_bytes.client_transaction_id == client.transaction
        from_bytes = np.array(image_bytes.rows(), dtype=np.int64)
        from_json = np.array(json_rows(client.image_json(0)), dtype=np.int64)
        assert from_bytes.shape == (201, 301)
        assert np.array_equal(from_bytes, from_json), f"{kind}: JSON and ImageBytes differ"
        assert from_bytes.min() > 500  # the bias: a real readout
        frames[kind] = from_bytes
    difference = frames["light"] - frames["dark"]
    assert difference.mean() > 50, "no sky in the light frame"
    assert (difference > 500).sum() > 0, "no star in the light frame"

    # The same window read by the C++ layer (zancam) from a camera with the
    # same sky: the stars lie where they lie in the Alpaca frame.
    out = tmp_path / "cpp.fits"
    result = subprocess.run([ZANSIM, "--time-scale", "10", "--", ZANCAM, "capture", "-t", "5",
                             "--window", "100,60,602,402", "--bin", "2", "-q", "-o", str(out)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    with fits.open(out) as hdus:
        cpp = hdus[0].data.astype(np.int64)
        assert hdus[0].header["XORGSUBF"] == 50 and hdus[0].header["YORGSUBF"] == 30
    assert cpp.shape == frames["light"].shape
    same = correlation(frames["light"], cpp)
    assert same > 0.9, same
    for turned in (cpp[::-1, :], cpp[:, ::-1]):
        assert correlation(frames["light"], turned) < 0.5 * same


def test_abort_mid_exposure(start):
    server = start()  # the camera's clock at our pace
    client = server.client()
    other = server.client()
    client.connect(0)
    client.set(0, "startexposure", Duration=60, Light="true")
    # Another client sees the exposure that this one started.
    assert other.value(0, "camerastate") == EXPOSING
    assert other.value(0, "imageready") is False
    assert 0 <= other.value(0, "percentcompleted") < 50
    # A second exposure while one runs is refused, not queued.
    assert other.put(0, "startexposure", Duration=1, Light="true").error[0] == INVALID_OPERATION
    # The temperature of a camera whose pixels are due is its last reading.
    assert client.value(0, "ccdtemperature") == 20.0
    began = time.monotonic()
    client.set(0, "abortexposure")
    assert time.monotonic() - began < 5
    assert other.value(0, "camerastate") == IDLE
    assert other.value(0, "imageready") is False
    assert other.get(0, "imagearray").error[0] == INVALID_OPERATION
    # At once the next one, and it is a real frame.
    subframe(client, 0, 1, 0, 0, 128, 96)
    expose(client, 0, 0.5)
    rows = np.array(client.image_bytes(0).rows())
    assert rows.shape == (96, 128) and rows.min() > 500
    # Aborting with nothing to abort is fine.
    client.set(0, "abortexposure")


def test_cooler_reaches_set_point(start):
    # 1 C per camera second, 10 times faster.
    server = start("--time-scale", "10")
    client = server.client()
    client.connect(0)
    # The set point may come before the cooler is on; it is kept.
    client.set(0, "setccdtemperature", SetCCDTemperature=5)
    assert client.value(0, "cooleron") is False
    assert client.value(0, "setccdtemperature") == 5.0
    client.set(0, "cooleron", CoolerOn="true")
    assert client.value(0, "cooleron") is True
    seen = []

    def cold():
        t = client.value(0, "ccdtemperature")
        seen.append(t)
        return t <= 5.2
    wait_for(cold, timeout=60, what="the set point")
    # It ramped down on the camera's clock, not in one step.
    assert len([t for t in seen if 5.2 < t < 19.8]) >= 3, seen
    # A frame at the set point.
    subframe(client, 0, 4, 0, 0, 100, 100)
    expose(client, 0, 1)
    assert client.value(0, "lastexposureduration") == 1.0
    client.set(0, "cooleron", CoolerOn="false")
    assert client.value(0, "cooleron") is False
    wait_for(lambda: client.value(0, "ccdtemperature") >= 8, timeout=60, what="warming up")


def test_unplug_mid_exposure_then_replug(start):
    server = start("--time-scale", "10")
    client = server.client()
    client.connect(0)
    unique_id = client.management("v1/configureddevices").value[0]["UniqueID"]
    client.set(0, "startexposure", Duration=600, Light="true")
    server.unplug()
    wait_for(lambda: client.value(0, "camerastate") == ERROR, timeout=30, what="CameraState 5")
    assert client.value(0, "imageready") is False
    number, message = client.get(0, "ccdtemperature").error
    assert number == CAMERA_FAILED and "unplugged" in message, message
    assert "unplugged" in client.put(0, "startexposure", Duration=1, Light="true").error[1]
    wait_for(lambda: client.management("v1/configureddevices").value == [], what="the camera gone")
    assert server.alive()

    server.plug_in()
    devices = wait_for(lambda: client.management("v1/configureddevices").value,
                       what="the camera back")
    assert [(d["DeviceNumber"], d["UniqueID"]) for d in devices] == [(0, unique_id)]
    client.set(0, "connected", Connected="false")
    client.connect(0)
    assert client.value(0, "camerastate") == IDLE
    subframe(client, 0, 2, 0, 0, 200, 100)
    expose(client, 0, 1)
    assert client.image_bytes(0).dimension2 == 100

    # Unplugged while idle, it is noticed without a request to the camera.
    server.unplug()
    wait_for(lambda: client.value(0, "camerastate") == ERROR, timeout=30, what="CameraState 5")
    assert "unplugged" in client.get(0, "cooleron").error[1]
    assert client.management("v1/configureddevices").value == []


def test_camera_plugged_in_while_another_exposes(start):
    server = start("--time-scale", "10")
    client = server.client()
    client.connect(0)
    subframe(client, 0, 2, 0, 0, 320, 240)
    # 20 s of real time: room for the new camera to be found on a busy machine.
    client.set(0, "startexposure", Duration=200, Light="true")
    server.plug_in()
    devices = wait_for(lambda: len(client.management("v1/configureddevices").value) == 2 and
                       client.management("v1/configureddevices").value, what="the new camera")
    assert [(d["DeviceNumber"], d["DeviceName"]) for d in devices] == [
        (0, "Zan CCD model 89 ZC-000001"), (1, "Zan CCD model 89 ZC-000002")]
    # Looking for it opened every camera briefly, but not the one exposing,
    # whose frame comes whole.
    assert client.value(0, "camerastate") == EXPOSING
    client.wait_image(0)
    rows = np.array(client.image_bytes(0).rows())
    assert rows.shape == (240, 320) and rows.min() > 500
    client.connect(1)
    subframe(client, 1, 1, 0, 0, 64, 48)
    expose(client, 1, 0.1)
    assert client.image_bytes(1).dimension2 == 48


def test_two_clients_two_cameras_at_once(start):
    server = start("--cameras", "2", "--time-scale", "20")
    clients = [server.client(), server.client()]
    for device, client in enumerate(clients):
        client.connect(device)
        subframe(client, device, 2, 0, 0, 320, 240)
    # Both exposures run at the same time.
    for device, client in enumerate(clients):
        client.set(device, "startexposure", Duration=60, Light="true")
    for device, client in enumerate(clients):
        assert clients[1 - device].value(device, "camerastate") in (EXPOSING, 3)
    images = {}
    errors = []

    def take(device):
        try:
            clients[device].wait_image(device)
            images[device] = np.array(clients[device].image_bytes(device).rows())
        except Exception as e:  # reported below
            errors.append(e)
    threads = [threading.Thread(target=take, args=(d,)) for d in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    for device in (0, 1):
        assert images[device].shape == (240, 320) and images[device].min() > 500
    # Each its own camera: skies of different seeds.
    assert correlation(images[0], images[1]) < 0.5


def test_slow_client_does_not_delay_others(start):
    limit = 10
    server = start("--time-scale", "100",
                   config='{"request-time-limit": %d}  // seconds\n' % limit)
    client = server.client()
    request = b"GET /management/apiversions HTTP/1.1\r\nHost: zanalpaca\r\n\r\n"
    peek = socket.MSG_PEEK | socket.MSG_DONTWAIT
    with socket.create_connection(("127.0.0.1", server.port)) as slow:
        began = time.monotonic()
        slow.sendall(request[:3])
        # Every other request is answered while the slow one is still coming:
        # its connection is open, with no answer and no end on it.
        for _ in range(5):
            assert client.management("apiversions").value == [1]
        with pytest.raises(BlockingIOError):
            slow.recv(1, peek)
        # One byte a second: the server ends the connection at its time limit,
        # long before the request is whole.
        sent, closed = 3, False
        try:
            while sent < len(request):
                time.sleep(1)
                slow.sendall(request[sent:sent + 1])
                sent += 1
                try:
                    data = slow.recv(1, peek)
                except BlockingIOError:
                    continue
                assert data == b"", f"the slow request was answered: {data!r}"
                closed = True
                break
        except OSError:
            closed = True
        took = time.monotonic() - began
    assert closed and sent < len(request), sent
    assert took >= limit - 1, took
    assert client.management("apiversions").value == [1]


def test_camera_shared_with_other_programs(start, tmp_path):
    server = start("--time-scale", "100")
    client = server.client()
    # Connected, the server holds the camera: zancam cannot have it.
    client.connect(0)
    status, _, err = server.start(ZANCAM, "capture", "-t", "0.1", "-q",
                                  "-o", tmp_path / "held.fits")()
    assert status != 0 and "in use" in err, err
    # Disconnected, the camera is free.
    client.set(0, "connected", Connected="false")
    status, _, err = server.start(ZANCAM, "capture", "-t", "0.1", "-q",
                                  "-o", tmp_path / "free.fits")()
    assert status == 0, err
    # A program that holds the camera is named when a client cannot connect.
    done = server.start(ZANCAM, "capture", "-t", "600", "-v", "-o", tmp_path / "long.fits")
    # Once it exposes, zancam holds the camera (an open device node alone
    # does not: the first transfer claims it).
    wait_for(lambda: "exposing" in done.stderr(), what="zancam exposing")
    reply = client.put(0, "connected", Connected="true")
    number, message = reply.error
    assert number == CAMERA_IN_USE, reply.json
    # The holder by name and process.
    assert f"in use by another program (zancam, PID {done.pid()})" in message, message
    assert client.value(0, "connected") is False
    # The device stays listed while another program uses it.
    assert len(client.management("v1/configureddevices").value) == 1
    os.kill(done.pid(), signal.SIGINT)
    done()
    wait_for(lambda: client.put(0, "connected", Connected="true").json["ErrorNumber"] == 0,
             what="the camera free again")

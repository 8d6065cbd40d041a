# SPDX-License-Identifier: MIT
"""Rounds of frames through indi_zan_ccd, each of which must arrive within a
bound of its readout and whole: the driver's sending of frames must never
stall (libindi's sending thread and the event loop both read the driver's
input). Used by the suite (a few hundred rounds) and, run as a script, for
long runs:

    python3 tests/indi/frame_stress.py --rounds 5000

with INDI_ZAN_CCD, ZANSIM and INDISERVER naming the programs (as for the
suite). It prints the figures and exits 1 on the first late or broken frame.
"""
import argparse
import io
import os
import statistics
import subprocess
import sys
import tempfile
import time
from contextlib import contextmanager
from pathlib import Path

from astropy.io import fits

# A frame is late when it has not arrived this long after its exposure's end.
LATE_S = 2.0
WIDTH, HEIGHT = 160, 120


@contextmanager
def cpu_load(processes=None):
    """Busy loops on every CPU, at a lower priority, while the block runs."""
    count = processes or os.cpu_count() or 2
    busy = [subprocess.Popen(["nice", "-n", "10", sys.executable, "-c", "while True: pass"])
            for _ in range(count)]
    try:
        yield
    finally:
        for proc in busy:
            proc.kill()
        for proc in busy:
            proc.wait()


def check_frame(data, device):
    hdu = fits.open(io.BytesIO(data))[0]
    assert hdu.data.shape == (HEIGHT, WIDTH), f"{device}: a frame of {hdu.data.shape}"
    # The camera's bias is 1000 ADU: zeros would be a lost readout.
    assert hdu.data.min() > 500, f"{device}: a frame of zeros"


def prepare(client, devices):
    for device in devices:
        client.enable_blob(device)
        client.set_number(device, "CCD_FRAME", {"X": 0, "Y": 0, "WIDTH": WIDTH, "HEIGHT": HEIGHT})
        client.wait(lambda d=device: client.value(d, "CCD_FRAME", "WIDTH") == WIDTH,
                    what=f"{device} frame")


def rounds(client, devices, count, seconds, host_seconds):
    """`count` rounds; in each, every device of `devices` is asked for one
    exposure of `seconds`, all in one write, so that they finish together.
    Returns the delays (s) from each exposure's end on the host's clock to
    its frame's arrival."""
    delays = []
    request = "".join(
        f'<newNumberVector device="{d}" name="CCD_EXPOSURE">'
        f'<oneNumber name="CCD_EXPOSURE_VALUE">{seconds}</oneNumber></newNumberVector>'
        for d in devices)
    for number in range(count):
        seen = {d: sum(1 for b in client.blobs if b[0] == d) for d in devices}
        asked = time.monotonic()
        client.send(request)
        end = asked + host_seconds
        for device in devices:
            def arrived(d=device):
                frames = [b for b in client.blobs if b[0] == d]
                return frames[seen[d]] if len(frames) > seen[d] else None
            left = end + LATE_S - time.monotonic()
            try:
                blob = client.wait(arrived, timeout=max(left, 0.01), what=f"{device}'s frame")
            except AssertionError as late:
                raise AssertionError(f"round {number + 1}: {device}'s frame is late: {late}")
            delays.append(time.monotonic() - end)
            check_frame(blob[3], device)
        # Both devices idle again before the next round.
        for device in devices:
            client.wait(lambda d=device: client.props[(d, "CCD_EXPOSURE")].state != "Busy",
                        what=f"{device} idle")
    return delays


def run_server(server, connect, count, cameras):
    """`count` rounds on the server's `cameras` devices: two devices' 0.05 s
    exposures at once, or one device's 0.2 s exposures (camera seconds)."""
    client = server.client()
    # The devices' properties arrive one device after the other: all of them.
    def all_devices():
        found = [d for d in client.devices() if d.startswith("Zan CCD")]
        return found if len(found) == cameras else None

    names = client.wait(all_devices, what=f"{cameras} devices")
    for name in names:
        connect(client, name)
    prepare(client, names)
    seconds = 0.05 if len(names) > 1 else 0.2
    return rounds(client, names, count, seconds, seconds / 20)


def summary(name, delays):
    ordered = sorted(delays)
    return (f"{name}: {len(delays)} frames, 0 late; after the exposure's end: median "
            f"{statistics.median(ordered) * 1000:.1f} ms, 99th percentile "
            f"{ordered[int(len(ordered) * 0.99) - 1] * 1000:.1f} ms, most {ordered[-1] * 1000:.1f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3000)
    parser.add_argument("--no-load", action="store_true", help="no CPU load beside")
    args = parser.parse_args()
    sys.path.insert(0, str(Path(__file__).parent))
    from test_indi_driver import Server, connect  # noqa: E402

    load = cpu_load() if not args.no_load else contextmanager(lambda: (yield))()
    with tempfile.TemporaryDirectory() as tmp, load:
        began = time.monotonic()
        for cameras, label in ((2, "two devices finishing together"),
                               (1, "one camera, short exposures")):
            server = Server(Path(tmp), "--cameras", str(cameras), "--time-scale", "20")
            try:
                delays = run_server(server, connect, args.rounds, cameras)
            finally:
                server.stop(quiet=True)
            print(summary(label, delays), flush=True)
        print(f"{time.monotonic() - began:.0f} s in all", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A frame through the INDI driver against the C library's own loop on the
same simulated camera, in one run: from the client's CCD_EXPOSURE request
to the end of the frame's BLOB at the client (indiserver in between), per
frame, against clear + expose + zanReadPixels of the whole sensor
(c_frame_loop). Both with 1 ms exposures, interleaved in rounds.

Run under zansim (the run_benchmarks target does this):
    zansim -- python3 bench/indi_bench.py --driver indi_zan_ccd \\
        --c-loop c_frame_loop [--frames N] [--rounds R]
Prints the median time per frame of each and their ratio, the median of the
ratios of rounds in which the two ran one after the other (goal: 1.8 at
most).
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "indi"))
from indi_client import IndiClient  # noqa: E402

DEVICE = "Zan CCD"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class BlobWatch:
    """A connection of its own that receives only the device's BLOBs and
    notes when each one's end tag arrives. It parses nothing: the full XML
    parse of a frame's 4 MB of base64 costs a Python client about 15 ms,
    which is the client's cost, not the driver's or indiserver's."""

    END = b"</setBLOBVector>"

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock.sendall(f'<getProperties version="1.7" device="{DEVICE}"/>'
                          f'<enableBLOB device="{DEVICE}">Only</enableBLOB>'.encode())
        self.tail = b""

    def next_end(self):
        """time.monotonic() when the next BLOB's end tag reached the socket."""
        while True:
            data = self.sock.recv(1 << 20)
            if not data:
                raise ConnectionError("indiserver closed the BLOB connection")
            now = time.monotonic()
            seen = self.tail + data
            if self.END in seen:
                self.tail = seen[seen.index(self.END) + len(self.END):][-len(self.END):]
                return now
            self.tail = seen[-len(self.END):]

    def close(self):
        self.sock.close()


def indi_frames(client, watch, frames):
    """Milliseconds from each request to the end of its BLOB."""
    times = []
    for _ in range(frames):
        asked = time.monotonic()
        client.set_number(DEVICE, "CCD_EXPOSURE", {"CCD_EXPOSURE_VALUE": 0.001})
        times.append((watch.next_end() - asked) * 1000)
        client.wait(lambda: client.props[(DEVICE, "CCD_EXPOSURE")].state != "Busy",
                    what="idle")
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--driver", default="indi_zan_ccd")
    parser.add_argument("--c-loop", default="c_frame_loop")
    parser.add_argument("--indiserver", default=shutil.which("indiserver") or "indiserver")
    parser.add_argument("--frames", type=int, default=20, help="frames of each per round")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    home = tempfile.mkdtemp(prefix="zan-indi-bench-")
    port = free_port()
    server = subprocess.Popen(
        [args.indiserver, "-p", str(port), "-u", os.path.join(home, "indi.sock"), args.driver],
        env=dict(os.environ, HOME=home), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                client = IndiClient(port)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        client.prop(DEVICE, "CONNECTION")
        watch = BlobWatch(port)
        indi, c = [], []
        for _ in range(args.rounds):
            # The camera is free while the device is disconnected.
            out = subprocess.run([args.c_loop, str(args.frames)], capture_output=True, text=True,
                                 check=True).stdout
            c.append(float(out))
            client.set_switch(DEVICE, "CONNECTION", {"CONNECT": "On"})
            client.wait_state(DEVICE, "CONNECTION", "Ok")
            client.prop(DEVICE, "CCD_EXPOSURE")
            indi_frames(client, watch, 2)  # warm-up
            indi.append(statistics.median(indi_frames(client, watch, args.frames)))
            client.set_switch(DEVICE, "CONNECTION", {"DISCONNECT": "On"})
            client.wait(lambda: client.value(DEVICE, "CONNECTION", "DISCONNECT") == "On",
                        what="disconnected")
        client.close()
        watch.close()
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(home, ignore_errors=True)
    # Each round's ratio is of runs a few seconds apart, so that the
    # machine's drift from round to round does not enter it.
    ratios = [b / a for a, b in zip(c, indi)]
    i, k = statistics.median(indi), statistics.median(c)
    print(f"1392 x 1040 frames, 1 ms exposures, {args.rounds} rounds of {args.frames}, medians:")
    print(f"  INDI request to end of BLOB / clear+expose+zanReadPixels: "
          f"{i:.2f} ms / {k:.2f} ms, ratio {statistics.median(ratios):.2f} "
          f"(rounds {min(ratios):.2f}-{max(ratios):.2f})")


if __name__ == "__main__":
    main()

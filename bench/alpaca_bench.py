#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Alpaca server's ImageBytes download against the C++ layer's readout
of the same frame, on the same simulated camera, in one run.

For each sensor size: alpaca_readout (a zansdk::Session) takes FRAMES frames
of 0 ms under zansim and times the whole frame and the readout alone; then
zanalpaca under zansim serves the same camera over loopback and a client on
a kept-alive connection times StartExposure(0) to the image in its memory
(ImageBytes), and the download alone (GET imagearray of the image the server
holds), and for the smaller frame the JSON download too. Prints medians and
the ratios.

Usage: alpaca_bench.py --zansim ZANSIM --server ZANALPACA --readout ALPACA_READOUT
                       [--sizes 1392x1040,4096x4096] [--frames N]
"""

import argparse
import http.client
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

FORM = {"Content-Type": "application/x-www-form-urlencoded"}


def cpp_readout(args, size):
    out = subprocess.run([args.zansim, "--sensor", size, "--", args.readout, str(args.frames)],
                         capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        sys.exit(f"alpaca_readout failed: {out.stderr}")
    result = json.loads(out.stdout)
    return statistics.median(result["whole_ms"]), statistics.median(result["read_ms"])


class Server:
    def __init__(self, args, size):
        self.log = tempfile.NamedTemporaryFile(prefix="zanalpaca-bench-", suffix=".log")
        self.proc = subprocess.Popen(
            [args.zansim, "--sensor", size, "--", args.server, "--port", "0", "--no-discovery"],
            stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 60
        while True:
            text = open(self.log.name, errors="replace").read()
            match = re.search(r"listening on 127\.0\.0\.1:(\d+)", text)
            if match:
                self.port = int(match.group(1))
                break
            if self.proc.poll() is not None or time.monotonic() > deadline:
                sys.exit(f"zanalpaca did not start:\n{text}")
            time.sleep(0.05)
        self.http = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)

    def call(self, method, member, accept=None, **fields):
        path = f"/api/v1/camera/0/{member}"
        body = None
        headers = {}
        if method == "GET":
            if fields:
                path += "?" + urllib.parse.urlencode(fields)
        else:
            body = urllib.parse.urlencode(fields)
            headers.update(FORM)
        if accept:
            headers["Accept"] = accept
        self.http.request(method, path, body=body, headers=headers)
        response = self.http.getresponse()
        data = response.read()
        if response.status != 200:
            sys.exit(f"{method} {member}: {response.status} {data[:200]!r}")
        return response.getheader("Content-Type"), data

    def value(self, member):
        return json.loads(self.call("GET", member)[1])["Value"]

    def stop(self):
        os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait(timeout=30)


def image_bytes(server, width, height):
    kind, data = server.call("GET", "imagearray", accept="application/imagebytes")
    if kind != "application/imagebytes" or len(data) != 44 + 2 * width * height:
        sys.exit(f"not the frame as ImageBytes: {kind}, {len(data)} bytes")
    return data


def alpaca(args, size, width, height):
    server = Server(args, size)
    try:
        server.call("PUT", "connected", Connected="true")
        whole, download, json_download = [], [], []
        for i in range(-2, args.frames):  # two to warm up
            start = time.perf_counter()
            server.call("PUT", "startexposure", Duration="0", Light="true")
            while not server.value("imageready"):
                pass
            ready = time.perf_counter()
            image_bytes(server, width, height)
            end = time.perf_counter()
            if i >= 0:
                whole.append((end - start) * 1000)
                download.append((end - ready) * 1000)
        if width * height <= 2_000_000:
            for _ in range(max(3, args.frames // 4)):
                start = time.perf_counter()
                value = json.loads(server.call("GET", "imagearray")[1])["Value"]
                json_download.append((time.perf_counter() - start) * 1000)
                assert len(value) == width and len(value[0]) == height
        return (statistics.median(whole), statistics.median(download),
                statistics.median(json_download) if json_download else None)
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--zansim", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--readout", required=True)
    parser.add_argument("--sizes", default="1392x1040,4096x4096")
    parser.add_argument("--frames", type=int, default=20)
    args = parser.parse_args()
    print("| frame | C++ whole frame | C++ readout | Alpaca whole frame | ImageBytes download "
          "| download / readout | whole / whole | JSON download |")
    print("|---|---|---|---|---|---|---|---|")
    for size in args.sizes.split(","):
        width, height = map(int, size.split("x"))
        cpp_whole, cpp_read = cpp_readout(args, size)
        alpaca_whole, download, json_ms = alpaca(args, size, width, height)
        json_text = f"{json_ms:.0f} ms ({json_ms / download:.0f}x ImageBytes)" if json_ms else ""
        print(f"| {width} x {height} | {cpp_whole:.1f} ms | {cpp_read:.1f} ms | "
              f"{alpaca_whole:.1f} ms | {download:.1f} ms | {download / cpp_read:.2f} | "
              f"{alpaca_whole / cpp_whole:.2f} | {json_text} |", flush=True)


if __name__ == "__main__":
    main()

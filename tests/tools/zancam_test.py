#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""zancam against simulated cameras, one case per process.

Usage: zancam_test.py CASE   (CTest runs every case as its own test)
Environment: ZANCAM, ZANSIM, FITSVERIFY (paths), ZANCAM_MAN (the man page).
"""
import datetime
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

ZANCAM = os.environ["ZANCAM"]
ZANSIM = os.environ["ZANSIM"]
USB_ID = os.environ["ZAN_USB_ID"]  # the build's pair, vvvv:pppp
FITSVERIFY = os.environ.get("FITSVERIFY", "fitsverify")

# Sanitizer builds take longer for everything; time bounds allow for it.
with open(ZANCAM, "rb") as _binary:
    SANITIZED = b"__asan_init" in _binary.read()

SENSOR = (1392, 1040)  # the simulated camera's default sensor
PIXEL_UM = 6.45  # its pixel size, as the camera states it (1651/256 in the 8.8 record)
BIAS_ADU = 1000

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message, file=sys.stderr)
    return condition


def run(args, sim=("--time-scale", "1000"), cwd=None, timeout=120, stdin=None):
    """Runs zancam ARGS under zansim SIM; returns the CompletedProcess."""
    command = [ZANSIM, *sim, "--", ZANCAM, *args] if sim is not None else [ZANCAM, *args]
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=timeout,
                          stdin=stdin if stdin is not None else subprocess.DEVNULL)


def run_shell(script, sim=("--time-scale", "1000"), cwd=None, timeout=120):
    """Runs a shell script under one zansim, so several zancam runs share a camera."""
    env = dict(os.environ, Z=ZANCAM)
    return subprocess.run([ZANSIM, *sim, "--", "/bin/sh", "-c", script], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def files_in(directory):
    return sorted(os.listdir(directory))


def one_line_error(result, what):
    lines = result.stderr.strip().splitlines()
    check(len(lines) == 1 and lines[0].startswith("zancam: "),
          f"{what}: expected one 'zancam: ...' line on stderr, got {result.stderr!r}")


def fits_header_and_data(path):
    from astropy.io import fits
    with fits.open(path) as hdul:
        return hdul[0].header.copy(), hdul[0].data.copy()


def fitsverify_ok(path):
    result = subprocess.run([FITSVERIFY, path], capture_output=True, text=True)
    return check(result.returncode == 0 and "found 0 warning(s) and 0 error(s)" in result.stdout,
                 f"fitsverify {path}: {result.stdout.strip()[-400:]} {result.stderr.strip()}")


def checksums_ok(path):
    """CHECKSUM and DATASUM hold for the file as astropy computes them."""
    import warnings
    from astropy.io import fits
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        try:
            with fits.open(path, checksum=True) as hdul:
                hdul[0].data  # noqa: B018 (reads and sums the data)
                ok = "CHECKSUM" in hdul[0].header and "DATASUM" in hdul[0].header
        except Warning as warning:
            ok = False
            print(f"{path}: {warning}", file=sys.stderr)
    return check(ok, f"{path}: CHECKSUM/DATASUM missing or wrong")


def png_size(path):
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"\x89PNG\r\n\x1a\n") or data[12:16] != b"IHDR":
        return None
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    crc = struct.unpack(">I", data[29:33])[0]
    if zlib.crc32(data[12:29]) != crc:
        return None
    return width, height, depth, colour


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


# ---------------------------------------------------------------------------
# Cases


def case_capture_fits(work):
    """FITS files pass fitsverify; astropy reads back what was asked for."""
    before = utc_now()
    result = run(["capture", "-t", "60", "--window", "100,50,400,300", "--bin", "2", "-n", "2",
                  "--interval", "0.4", "-o", "sky-{n}.fits", "--png", "--object", "M42", "--observer", "CI",
                  "--telescope", "sim", "--filter", "L", "--gated"], cwd=work)
    after = utc_now()
    check(result.returncode == 0, f"capture failed: {result.returncode} {result.stderr}")
    check(result.stderr == "", f"stderr not empty off a terminal: {result.stderr!r}")
    names = ["sky-0001.fits", "sky-0001.png", "sky-0002.fits", "sky-0002.png"]
    check(files_in(work) == names, f"files: {files_in(work)}")
    check(result.stdout.split() == names, f"stdout lists the files: {result.stdout!r}")
    starts = []
    for name in ("sky-0001.fits", "sky-0002.fits"):
        path = os.path.join(work, name)
        fitsverify_ok(path)
        header, data = fits_header_and_data(path)
        check(data.shape == (150, 200), f"{name}: shape {data.shape}")
        check(str(data.dtype) in ("uint16", ">u2"), f"{name}: dtype {data.dtype}")
        check(header["BITPIX"] == 16 and header["BZERO"] == 32768, f"{name}: BITPIX/BZERO")
        # The window origin in binned pixels, as capture software writes it.
        expected = {"EXPTIME": 60.0, "EXPOSURE": 60.0, "XBINNING": 2, "YBINNING": 2,
                    "XORGSUBF": 50, "YORGSUBF": 25, "IMAGETYP": "Light Frame", "FRAME": "Light",
                    "ROWORDER": "TOP-DOWN", "OBJECT": "M42", "OBSERVER": "CI", "TELESCOP": "sim",
                    "FILTER": "L", "GATED": True, "SERIALNO": "ZC-000001"}
        for key, value in expected.items():
            check(header.get(key) == value, f"{name}: {key} = {header.get(key)!r}, want {value!r}")
        # XPIXSZ includes the binning; PIXSIZE1 is the sensor's own pixel.
        for key, size in (("XPIXSZ", 2 * PIXEL_UM), ("YPIXSZ", 2 * PIXEL_UM),
                          ("PIXSIZE1", PIXEL_UM), ("PIXSIZE2", PIXEL_UM)):
            check(abs(header.get(key, 0) - size) < 1e-9, f"{name}: {key} {header.get(key)}")
        check(header.get("SWCREATE", "").startswith("zancam "), f"{name}: SWCREATE")
        checksums_ok(path)
        check("89" in header.get("INSTRUME", ""), f"{name}: INSTRUME {header.get('INSTRUME')!r}")
        check(abs(header.get("CCD-TEMP", 99) - 20.0) < 0.5, f"{name}: CCD-TEMP {header.get('CCD-TEMP')}")
        check("SET-TEMP" not in header, f"{name}: SET-TEMP without a set point")
        date = header.get("DATE-OBS", "")
        if check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}", date),
                 f"{name}: DATE-OBS {date!r} is not UTC with milliseconds"):
            start = datetime.datetime.strptime(date, "%Y-%m-%dT%H:%M:%S.%f")
            check(before - datetime.timedelta(seconds=1) <= start <= after,
                  f"{name}: DATE-OBS {date} is not between {before} and {after} UTC")
            starts.append(start)
        check(data.min() > 0 and data[-1].mean() > BIAS_ADU / 2,
              f"{name}: pixels missing (min {data.min()}, last row mean {data[-1].mean()})")
        size = png_size(path[:-5] + ".png")
        check(size == (200, 150, 8, 0), f"{name}: PNG preview {size}")
    if len(starts) == 2:
        gap = (starts[1] - starts[0]).total_seconds()
        check(0.399 <= gap < 1.5, f"--interval 0.4: frames started {gap} s apart")


def case_frames_one_after_another(work):
    """Frames without --interval, each written while the next is taken: all whole, in order."""
    result = run(["capture", "-t", "1", "-n", "5", "-o", "m-{n}.fits", "--png"], cwd=work)
    names = [f"m-000{i}.{ext}" for i in range(1, 6) for ext in ("fits", "png")]
    check(result.returncode == 0 and result.stdout.split() == names,
          f"frames: {result.returncode} {result.stdout!r} {result.stderr!r}")
    starts = []
    for name in names[::2]:
        path = os.path.join(work, name)
        if not check(os.path.exists(path), f"{name} missing"):
            continue
        checksums_ok(path)
        header, data = fits_header_and_data(path)
        check(data.shape == (SENSOR[1], SENSOR[0]) and data[-1].mean() > BIAS_ADU / 2,
              f"{name}: {data.shape}, last row mean {data[-1].mean()}")
        starts.append(header["DATE-OBS"])
    check(starts == sorted(starts) and len(set(starts)) == len(starts), f"DATE-OBS {starts}")


def case_window_and_row_order(work):
    """A window's pixels are the same part of the whole frame, top row first."""
    full = run(["capture", "-t", "30", "-o", "full.fits"], cwd=work)
    part = run(["capture", "-t", "30", "--window", "300,200,256,128", "-o", "part.fits"], cwd=work)
    check(full.returncode == 0 and part.returncode == 0, f"{full.stderr} {part.stderr}")
    _, whole = fits_header_and_data(os.path.join(work, "full.fits"))
    _, window = fits_header_and_data(os.path.join(work, "part.fits"))
    check(whole.shape == (SENSOR[1], SENSOR[0]), f"full frame shape {whole.shape}")
    check(window.shape == (128, 256), f"window shape {window.shape}")
    # Each run is a new simulated camera with the same seed: the same sky, so
    # the window's stars sit where they sit in the whole frame.
    import numpy as np
    cut = whole[200:328, 300:556].astype(float)
    w = window.astype(float)
    correlation = np.corrcoef(cut.ravel(), w.ravel())[0, 1]
    flipped = np.corrcoef(whole[SENSOR[1] - 328:SENSOR[1] - 200, 300:556].astype(float).ravel(),
                          w.ravel())[0, 1]
    check(correlation > 0.9, f"window does not match the whole frame: correlation {correlation}")
    check(correlation > flipped + 0.5, f"row order: {correlation} vs flipped {flipped}")


def case_frame_types(work):
    """Dark and bias frames close the shutter; the set point is recorded."""
    # A slower camera clock than elsewhere: the charge collected between the
    # clear and the exposure command must stay small against what is measured.
    light = run(["capture", "-t", "60", "-o", "light.fits"], sim=("--time-scale", "100"), cwd=work)
    dark = run(["capture", "-t", "60", "--dark", "-o", "dark.fits"], sim=("--time-scale", "100"),
               cwd=work)
    bias = run(["capture", "--bias", "-o", "bias-{type}.fits", "--set-temp", "-10"],
               sim=("--time-scale", "1000"), cwd=work)
    for r in (light, dark, bias):
        check(r.returncode == 0, f"capture failed: {r.stderr}")
    if failures:
        return
    lh, ld = fits_header_and_data(os.path.join(work, "light.fits"))
    dh, dd = fits_header_and_data(os.path.join(work, "dark.fits"))
    bh, bd = fits_header_and_data(os.path.join(work, "bias-bias.fits"))
    check(dh["IMAGETYP"] == "Dark Frame" and bh["IMAGETYP"] == "Bias Frame",
          f"IMAGETYP {dh['IMAGETYP']!r} {bh['IMAGETYP']!r}")
    check(bh["EXPTIME"] == 0.0, f"bias EXPTIME {bh['EXPTIME']}")
    # The sky gives 5 e-/s per pixel with the shutter open: 300 ADU in 60 s.
    import numpy as np
    sky = float(np.median(ld)) - float(np.median(dd))
    check(200 < sky < 400, f"light minus dark median {sky}: shutter not closed for the dark?")
    check(abs(float(np.median(bd)) - BIAS_ADU) < 10, f"bias median {np.median(bd)}")
    check(bh.get("SET-TEMP") == -10.0, f"SET-TEMP {bh.get('SET-TEMP')}")
    check("CCD-TEMP" in bh, "CCD-TEMP missing")
    for name in ("light.fits", "dark.fits", "bias-bias.fits"):
        fitsverify_ok(os.path.join(work, name))


def case_bad_input(work):
    """Bad input: one line on stderr, non-zero status, no file, no exposure."""
    open(os.path.join(work, "exists.fits"), "w").close()
    open(os.path.join(work, "plainfile"), "w").close()
    cases = [
        (["capture", "-t", "1", "--bogus"], 2, "unknown option"),
        (["capture", "-t", "1", "--window", "1300,0,100,100"], 2, "outside"),
        (["capture", "-t", "1", "--window", "0,0,1392,1041"], 2, "outside"),
        # Messages that state the rule.
        (["capture", "-t", "1", "--bin", "0"], 2, "--bin must be a whole number from 1 to 255"),
        (["capture", "-t", "1", "--bin", "0x2"], 2, "from 1 to 255, got '0'"),
        (["capture", "-t", "1", "--bin", "256"], 2, "from 1 to 255, got '256'"),
        (["capture", "-t", "1", "--window", "-5,0,10,10"], 2,
         "--window must be a whole number from 0 to 65535, got '-5'"),
        (["capture", "-t", "1", "--window", "0,0,1,100", "--bin", "2"], 2, "smaller than one"),
        (["capture", "-t", "1", "-o", "nodir/x.fits"], 1, "cannot write"),
        (["capture", "-t", "1", "-o", "plainfile/x.fits"], 1, "cannot write"),
        (["capture", "-t", "1", "-o", "exists.fits"], 1, "exists"),
        (["capture", "-t", "1", "-n", "3", "-o", "same.fits"], 2, "{n}"),
        (["capture", "-t", "abc"], 2, "number"),
        # Limits as a person writes them, the layer's own.
        (["capture", "-t", "-5"], 2, "must be from 0 to 4294967.295 s, got -5"),
        (["capture", "-t", "1", "--interval", "-1"], 2, "--interval must be from 0 to 10000000, got -1"),
        (["capture", "-t", "1", "--set-temp", "-300"], 2, "from -273 to 100 degrees C, got -300"),
        (["capture", "--bias", "-t", "1"], 2, "a bias frame has no exposure time"),
        (["capture"], 2, "missing --exposure"),
        (["capture", "-t", "1", "--dark", "--flat"], 2, "cannot be combined"),
        (["capture", "-t", "1", "--camera", "1"], 1, "camera 1 not found"),
        (["eeprom", "write", "--hex", "01"], 2, "--yes"),
        (["eeprom", "write", "--hex", "0g", "--yes"], 2, "hex"),
        (["eeprom", "write", "--address", "511", "--hex", "0102", "--yes"], 2, "past the end"),
        (["cooler", "--set", "-10", "--off"], 2, "cannot be combined"),
        (["cooler", "--wait"], 2, "--wait needs --set"),
        (["shutter", "ajar"], 2, "open"),
        (["serial", "write", "--port", "7", "x"], 1, "does not exist"),
        (["frobnicate"], 2, "unknown command"),
    ]
    for args, status, text in cases:
        before = files_in(work)
        result = run(args, sim=("--time-scale", "1000", "--trace"), cwd=work)
        what = " ".join(args)
        check(result.returncode == status, f"{what}: status {result.returncode}, want {status}")
        lines = [l for l in result.stderr.splitlines() if not l.startswith("zansim ")]
        check(len(lines) == 1 and lines[0].startswith("zancam: ") and text in lines[0],
              f"{what}: stderr {lines!r}, want one 'zancam: ...{text}...' line")
        check(not re.search(r"\de[+-]\d", " ".join(lines)), f"{what}: a number with an exponent: {lines!r}")
        check(files_in(work) == before, f"{what}: files changed: {files_in(work)}")
        # An exposure is the only 22-byte command; an EEPROM write is longer than 8.
        sent = re.findall(r"submit ep=0x01 len=(\d+)", result.stderr)
        check(all(int(n) <= 8 for n in sent), f"{what}: sent a command that changes the camera: {sent}")


def case_no_camera(work):
    """'No camera found' says why: nothing attached, or no permission."""
    none = run(["list"], sim=("--cameras", "0", "--foreign", "2"), cwd=work)
    check(none.returncode == 1, f"no camera: status {none.returncode}")
    one_line_error(none, "no camera")
    check("no camera found" in none.stderr and USB_ID in none.stderr.lower(),
          f"no camera: {none.stderr!r}")
    check("udev" not in none.stderr, f"no camera: blames udev: {none.stderr!r}")
    for args in (["list"], ["info"], ["capture", "-t", "1", "-o", "x.fits"]):
        denied = run(args, sim=("--cameras", "0", "--unopenable"), cwd=work)
        check(denied.returncode == 1, f"{args}: unopenable: status {denied.returncode}")
        one_line_error(denied, "unopenable")
        text = denied.stderr
        check("permission" in text and "70-zansdk.rules" in text and "plugdev" in text,
              f"{args}: unopenable: {text!r}")
    # One camera opens, another does not: list says so, beside the one it shows.
    mixed = run(["list"], sim=("--cameras", "1", "--unopenable"), cwd=work)
    check(mixed.returncode == 0 and len(mixed.stdout.splitlines()) == 1, f"mixed: {mixed.stdout!r}")
    check("1 more" in mixed.stderr and "70-zansdk.rules" in mixed.stderr,
          f"mixed: no note about the unopened camera: {mixed.stderr!r}")
    check(files_in(work) == [], f"files left: {files_in(work)}")


def wait_for_line(stream, pattern, seconds):
    """Reads `stream` (unbuffered) until a line matches `pattern`, at most `seconds`.

    Returns (matched, text read so far)."""
    fd = stream.fileno()
    deadline = time.monotonic() + seconds
    seen = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        seen += chunk
        if any(re.search(pattern, line) for line in seen.decode(errors="replace").splitlines()):
            return True, seen.decode(errors="replace")
    return False, seen.decode(errors="replace")


def zancam_pid(zansim_pid):
    """The zancam that zansim runs (its child), by /proc."""
    for _ in range(200):
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open(f"/proc/{entry}/comm") as f:
                    name = f.read().strip()
            except OSError:
                continue
            if int(fields[1]) == zansim_pid and name == "zancam":
                return int(entry)
        time.sleep(0.01)
    return None


def unnamed_files_of(pid, directory):
    """The files in `directory` that process `pid` has open without a name (O_TMPFILE)."""
    found = []
    if pid is None:
        return found
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith(directory + "/#") and target.endswith(" (deleted)"):
            found.append(target)
    return found


def run_until(args, pattern, work, sim=(), then=None):
    """Runs zancam ARGS under `zansim --trace SIM`; once a line of its stderr
    matches PATTERN, calls THEN(process) (checks, a signal). Returns whether it
    matched, the text read until then, when, and stdout, stderr and status."""
    process = subprocess.Popen([ZANSIM, *sim, "--trace", "--", ZANCAM, *args], cwd=work,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               stdin=subprocess.DEVNULL)
    try:
        matched, seen = wait_for_line(process.stderr, pattern, 30)
        at = time.monotonic()
        if then:
            then(process)
        out, err = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    return matched, seen, at, out, err, process.returncode


def case_abort_exposure(work):
    """Ctrl-C during an exposure: camera cleared within 0.2 s, no file left, status 130."""
    stop = {}

    def interrupt(process):
        # The frame's files exist from before the exposure, unnamed.
        check(files_in(work) == [], f"files visible during the exposure: {files_in(work)}")
        check(len(unnamed_files_of(zancam_pid(process.pid), work)) == 2,
              "the FITS and PNG files are not open during the exposure")
        stop["signalled"] = time.monotonic()
        process.send_signal(signal.SIGINT)  # zansim passes it on to zancam
        said, stop["text"] = wait_for_line(process.stderr, r"^zancam: interrupted; the camera was cleared",
                                           20)
        stop["cleared"] = time.monotonic() if said else None

    started, seen, _, out, err, status = run_until(
        ["capture", "-t", "60", "-v", "-o", "abort.fits", "--png"], r"zancam: frame 1/1: exposing",
        work, then=interrupt)
    err = stop.get("text", "") + err
    check(started, f"the exposure did not start: {seen!r}")
    check(status == 130, f"status {status}, want 130")
    # From the signal to the camera cleared (a sanitizer build is slower).
    took = stop["cleared"] - stop["signalled"] if stop.get("cleared") else None
    check(took is not None and took < (2.0 if SANITIZED else 0.2), f"took {took} s to stop a 60 s exposure")
    check(files_in(work) == [], f"files left: {files_in(work)}")
    check(out == "", f"stdout: {out!r}")
    check("interrupted" in err and "cleared" in err, f"stderr: {err!r}")
    # The clear: an 8-byte command with no answer, the last command sent;
    # only reads that take away what was already on its way follow it.
    usb = [l for l in (seen + err).splitlines() if l.startswith("zansim ") and "submit ep=0x01" in l]
    check(usb and "ep=0x01 len=8" in usb[-1], f"last USB command {usb[-1:]}, want a clear")


def case_abort_large_readout(work):
    """Ctrl-C during a 64 MiB readout: stopped within 0.2 s, without waiting for
    the rest of the frame; the next program reads it away and takes a whole frame."""
    width, height = 8192, 4096
    script = ('"$Z" capture -t 0.001 -o big.fits & echo $! >pid; wait $!; echo "status $?"; '
              '"$Z" capture -t 0.001 -o next.fits')
    process = subprocess.Popen([ZANSIM, "--trace", "--sensor", f"{width}x{height}", "--",
                                "/bin/sh", "-c", script], cwd=work, env=dict(os.environ, Z=ZANCAM),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               stdin=subprocess.DEVNULL)
    took = None
    try:
        # The frame's first piece has come: fifteen more are on their way.
        reading, seen = wait_for_line(process.stderr, r"reap ep=0x82 status=0 actual=4194304", 60)
        check(reading, f"the readout did not start: {seen[-2000:]!r}")
        with open(os.path.join(work, "pid")) as f:
            pid = int(f.read())
        signalled = time.monotonic()
        os.kill(pid, signal.SIGINT)
        said, text = wait_for_line(process.stderr, r"^zancam: interrupted; the camera was cleared", 20)
        took = time.monotonic() - signalled if said else None
        out, err = process.communicate(timeout=120)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    check(took is not None and took < (2.0 if SANITIZED else 0.2),
          f"took {took} s to stop during the readout")
    check(out.splitlines()[:1] == ["status 130"], f"interrupted capture: {out!r}")
    check(process.returncode == 0, f"next capture: {process.returncode} {err[-2000:]!r}")
    check(not os.path.exists(os.path.join(work, "big.fits")), "the interrupted frame was kept")
    if check(os.path.exists(os.path.join(work, "next.fits")), "next.fits missing"):
        checksums_ok(os.path.join(work, "next.fits"))
        _, data = fits_header_and_data(os.path.join(work, "next.fits"))
        check(data.shape == (height, width) and data[-1].mean() > BIAS_ADU / 2,
              f"next frame: {data.shape}, last row mean {data[-1].mean()}")


def case_abort_blocked(work):
    """Ctrl-C while a USB transfer never ends: the process still stops, 130."""
    for args in (["info"], ["capture", "-t", "1", "-o", "x.fits"]):
        def interrupt(process):
            check(process.poll() is None, f"{args}: ended before the signal")
            process.send_signal(signal.SIGINT)

        # zancam is blocked once it waits for the camera's first answer.
        blocked, seen, signalled, _, err, status = run_until(args, r"submit ep=0x82", work,
                                                             sim=("--silent",), then=interrupt)
        took = time.monotonic() - signalled
        check(blocked, f"{args}: not waiting for the silent camera: {seen!r}")
        check(status == 130, f"{args}: status {status}, want 130")
        check(took < 5, f"{args}: took {took:.1f} s")
        check("interrupted" in err, f"{args}: stderr {err!r}")
    check(files_in(work) == [], f"files left: {files_in(work)}")


def case_eeprom(work):
    """An EEPROM write saves the previous contents first and verifies."""
    # Two writes on one camera: the second backup holds the first write.
    script = ('"$Z" eeprom write --address 100 --hex "de ad be ef" --yes --backup first.bin && '
              '"$Z" eeprom write --address 102 --hex 0102 --yes --backup second.bin && '
              '"$Z" eeprom dump --address 96 --count 16')
    result = run_shell(script, cwd=work)
    check(result.returncode == 0, f"writes failed: {result.stderr}")
    first = open(os.path.join(work, "first.bin"), "rb").read()
    second = open(os.path.join(work, "second.bin"), "rb").read()
    check(len(first) == 512 and first[:4] == b"ZCAM", f"first backup: {first[:8]!r}, {len(first)}")
    check(first[100:104] == b"\xff" * 4, f"first backup holds {first[100:104].hex()}")
    check(second[100:104] == bytes.fromhex("deadbeef"), f"second backup holds {second[100:104].hex()}")
    check(first[:100] == second[:100] and first[104:] == second[104:], "backups differ elsewhere")
    check("0060: ff ff ff ff de ad 01 02 ff" in result.stdout, f"dump: {result.stdout!r}")

    # The protected area without the admin code: the camera ignores the write
    # and the read-back says so.
    denied = run(["eeprom", "write", "--address", "8", "--hex", "41", "--yes",
                  "--backup", "third.bin"], cwd=work)
    check(denied.returncode == 1, f"protected write: status {denied.returncode}")
    check("verify failed" in denied.stderr and "third.bin" in denied.stderr,
          f"protected write: {denied.stderr!r}")
    check(os.path.getsize(os.path.join(work, "third.bin")) == 512, "no backup before the write")
    allowed = run_shell('"$Z" eeprom write --address 8 --hex 41 --yes --admin-code 0xC0DE '
                        '--backup fourth.bin && "$Z" eeprom dump --address 8 --count 1',
                        cwd=work)
    check(allowed.returncode == 0 and allowed.stdout.splitlines()[-1:] == ["0008: 41"],
          f"admin write: {allowed.returncode} {allowed.stdout!r} {allowed.stderr!r}")

    # A raw dump to a new file, never over an existing one.
    dumped = run(["eeprom", "dump", "-o", "dump.bin"], cwd=work)
    raw = open(os.path.join(work, "dump.bin"), "rb").read() if dumped.returncode == 0 else b""
    check(len(raw) == 512 and raw == first, f"raw dump: {dumped.stderr!r} {raw[:8]!r}")
    again = run(["eeprom", "dump", "-o", "dump.bin", "--count", "4"], cwd=work)
    check(again.returncode == 1 and open(os.path.join(work, "dump.bin"), "rb").read() == raw,
          f"dump over an existing file: {again.returncode} {again.stderr!r}")

    # An existing backup name is refused before anything is written.
    refused = run(["eeprom", "write", "--address", "100", "--hex", "00", "--yes",
                   "--backup", "first.bin"], sim=("--trace",), cwd=work)
    check(refused.returncode == 1 and "exists" in refused.stderr, f"refused: {refused.stderr!r}")
    check(open(os.path.join(work, "first.bin"), "rb").read() == first, "backup overwritten")
    check(not re.search(r"submit ep=0x01 len=(9|\d\d+)", refused.stderr), "wrote to the camera")


def case_serial_cooler_shutter(work):
    """Serial ports loop back; the cooler reaches its set point; the shutter moves."""
    result = run_shell('"$Z" serial write --port 1 "hello camera" && "$Z" serial read --port 1 '
                       '&& "$Z" serial write --port 0 --hex "00 ff" && '
                       '"$Z" serial read --port 0 --hex', cwd=work)
    check(result.returncode == 0, f"serial: {result.stderr}")
    check(result.stdout == "hello camera00 ff\n", f"serial: {result.stdout!r}")

    cooled = run_shell('"$Z" cooler --set -10 --wait --timeout 60 --json && "$Z" info --json',
                       cwd=work)
    check(cooled.returncode == 0, f"cooler: {cooled.stderr}")
    lines = cooled.stdout.split("\n", 1)
    if check(len(lines) == 2, f"cooler output {cooled.stdout!r}"):
        reading = json.loads(lines[0])
        check(reading["on"] and abs(reading["temperature_c"] + 10) <= 0.1, f"cooler {reading}")
        info = json.loads(lines[1])
        check(info["cooler"]["on"], f"info switched the cooler off: {info['cooler']}")
        check(abs(info["cooler"]["temperature_c"] + 10) <= 0.2, f"info cooler {info['cooler']}")
    reset = run_shell('"$Z" cooler --set -5 >/dev/null && "$Z" reset && "$Z" cooler --json',
                      cwd=work)
    check(reset.returncode == 0 and '"on": false' in reset.stdout,
          f"reset leaves the cooler on: {reset.stdout!r} {reset.stderr!r}")
    off = run_shell('"$Z" cooler --set -5 && "$Z" cooler --off --json', cwd=work)
    check(off.returncode == 0 and '"on": false' in off.stdout, f"cooler off: {off.stdout!r}")
    timeout = run(["cooler", "--set", "-100", "--wait", "--timeout", "0.5"],
                  sim=("--time-scale", "1"), cwd=work)
    check(timeout.returncode == 1 and "did not reach" in timeout.stderr,
          f"unreachable set point: {timeout.returncode} {timeout.stderr!r}")

    shutter = run_shell('"$Z" shutter close && "$Z" shutter open', sim=("--time-scale", "1"),
                        cwd=work)
    check(shutter.returncode == 0 and shutter.stdout == "Shutter closed\nShutter open\n",
          f"shutter: {shutter.stdout!r} {shutter.stderr!r}")


def case_list_info(work):
    """list shows every camera; info shows the record in words and JSON."""
    listed = run(["list"], sim=("--cameras", "3", "--foreign", "1"), cwd=work)
    lines = listed.stdout.splitlines()
    check(listed.returncode == 0 and len(lines) == 3, f"list: {listed.stdout!r}")
    serials = []
    for i, line in enumerate(lines):
        match = re.match(rf"{i}\s+model 89 \(0x0059\)\s+firmware 1\.2\.3\s+build 1234\s+"
                         r"serial (ZC-\d{6})$", line)
        if check(match, f"list line {line!r}"):
            serials.append(match.group(1))
    check(sorted(serials) == ["ZC-000001", "ZC-000002", "ZC-000003"], f"serials {serials}")
    # Identical cameras are told apart by serial number, whatever the USB order.
    for serial in serials:
        chosen = json.loads(run(["info", "--json", "--camera", serial],
                                sim=("--cameras", "3", "--foreign", "1")).stdout or "{}")
        check(chosen.get("serial") == serial, f"--camera {serial} chose {chosen.get('serial')}")
    unknown = run(["info", "--camera", "ZC-999999"], sim=("--cameras", "2"))
    check(unknown.returncode == 1 and "ZC-999999" in unknown.stderr, f"unknown serial {unknown.stderr!r}")
    as_json = json.loads(run(["list", "--json"], sim=("--cameras", "2")).stdout)
    check([c["index"] for c in as_json] == [0, 1] and as_json[1]["build"] == 1234 and
          {c["serial"] for c in as_json} == {"ZC-000001", "ZC-000002"}, f"list --json {as_json}")
    info = run(["info", "--camera", "1"], sim=("--cameras", "2", "--sensor", "640x480"))
    check(info.returncode == 0, f"info: {info.stderr}")
    for text in ("640 x 480 pixels", "16 bits per pixel", "6.45 x 6.45 um",
                 "horizontal 16 front, 40 back", "Serial ports:  2",
                 "cooler, shutter, gated exposure, EEPROM", "Cooler:        off"):
        check(text in info.stdout, f"info lacks {text!r}: {info.stdout}")
    record = json.loads(run(["info", "--json"], sim=("--sensor", "640x480")).stdout)
    check(record["width"] == 640 and record["height"] == 480 and record["serial_ports"] == 2,
          f"info --json {record}")
    check(record["capabilities"] == {"cooler": True, "shutter": True, "gated": True,
                                     "eeprom": True}, f"capabilities {record['capabilities']}")


def case_progress(work):
    """A progress bar with time left on a terminal, nothing otherwise or with --quiet."""
    def on_terminal(args):
        master, slave = os.openpty()
        process = subprocess.Popen([ZANSIM, "--", ZANCAM, *args], cwd=work,
                                   stdout=subprocess.PIPE, stderr=slave,
                                   stdin=subprocess.DEVNULL)
        os.close(slave)
        output = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            output += chunk
        process.wait(timeout=60)
        os.close(master)
        return process.returncode, output.decode(errors="replace")

    status, shown = on_terminal(["capture", "-t", "1.5", "-o", "tty.fits"])
    check(status == 0, f"capture on a terminal: {status}")
    check(re.search(r"frame 1/1 exposing \[#*-*\]\s+\d+%\s+\d+\.\d s left", shown),
          f"no exposure progress: {shown!r}")
    check("reading" in shown, f"no readout progress: {shown!r}")
    status, quiet = on_terminal(["capture", "-t", "0.5", "-q", "-o", "quiet.fits"])
    check(status == 0 and quiet == "", f"--quiet on a terminal shows {quiet!r}")
    piped = run(["capture", "-t", "0.5", "-o", "piped.fits"], sim=(), cwd=work)
    check(piped.returncode == 0 and piped.stderr == "", f"off a terminal: {piped.stderr!r}")


def case_help(work):
    """--help for every command, and the man page."""
    for command in ("list", "info", "capture", "cooler", "shutter", "eeprom", "serial", "reset"):
        result = run([command, "--help"], sim=None)
        check(result.returncode == 0 and result.stdout.startswith("Usage: zancam " + command),
              f"{command} --help: {result.returncode} {result.stdout[:60]!r}")
    top = run(["--help"], sim=None)
    check(top.returncode == 0 and "capture" in top.stdout, "zancam --help")
    manual = os.environ.get("ZANCAM_MAN")
    if manual and shutil.which("man"):
        page = subprocess.run(["man", "-l", manual], capture_output=True, text=True,
                              env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0"))
        text = re.sub(".\x08", "", page.stdout)  # overstruck bold, off a terminal
        check(page.returncode == 0 and "DATE-OBS" in text and "PIXSIZE1" in text and "130" in text,
              f"man page: {page.stderr}")


def case_recovery(work):
    """No way of ending a capture leaves the camera unusable for the next program."""
    # Killed during the exposure: its pixels wait on the reply endpoint once
    # the exposure ends (0.5 s here), and every later program must still
    # start in step, reset included.
    script = """set -e
kill_capture() {
  "$Z" capture -t 500 -v -o killed.fits 2>err &
  pid=$!
  while ! grep -q exposing err; do sleep 0.02; done
  kill -9 $pid
  wait $pid || true
  sleep 1
}
kill_capture
"$Z" list
"$Z" info --json >info.json
"$Z" capture -t 1 -o after.fits
kill_capture
"$Z" reset
"$Z" capture -t 1 -o reset.fits
"""
    result = run_shell(script, cwd=work)
    check(result.returncode == 0, f"after a killed capture: {result.returncode} {result.stderr!r}")
    check(re.match(r"0\s+model 89", result.stdout), f"list after a killed capture: {result.stdout!r}")
    for name in ("after.fits", "reset.fits"):
        if check(os.path.exists(os.path.join(work, name)), f"{name} missing"):
            _, data = fits_header_and_data(os.path.join(work, name))
            check(data.shape == (SENSOR[1], SENSOR[0]), f"{name}: shape {data.shape}")

    # A signal at any moment around the end of the exposure on the camera's
    # clock (1 s of real time here): zancam clears and reads away what was
    # already on its way, and the next program is in step.
    for delay in (0.5, 0.7, 0.74, 0.78, 0.82, 0.9, 0.98, 1.05):
        script = f"""
"$Z" capture -t 1 -v -o late.fits 2>err &
pid=$!
while ! grep -q exposing err; do sleep 0.005; done
sleep {delay}
kill -TERM $pid
wait $pid
echo "status $?"
"$Z" info --json
"""
        result = run_shell(script, sim=("--time-scale", "1"), cwd=work)
        status = re.search(r"status (\d+)", result.stdout)
        check(status and status.group(1) in ("0", "143"),
              f"signal after {delay} s: capture status {status and status.group(1)}")
        body = result.stdout[result.stdout.find("{"):] if "{" in result.stdout else ""
        try:
            info = json.loads(body)
        except ValueError:
            info = {}
        check(result.returncode == 0 and info.get("width") == SENSOR[0],
              f"signal after {delay} s: next program: {result.returncode} {result.stderr!r}")
        left = [f for f in files_in(work) if f.startswith(".late.fits.part")]
        check(not left, f"signal after {delay} s: temporary files left: {left}")
        for name in ["late.fits", "err", *left]:
            if os.path.exists(os.path.join(work, name)):
                os.unlink(os.path.join(work, name))


def case_silent_and_unplugged(work):
    """A camera that never answers or goes away ends the command with words."""
    # The bound the message states is the bound the user waits: from zancam's
    # first command to its end, 2 s and a short probe, not twice 2 s.
    for args in (["list"], ["capture", "-t", "1", "-o", "never.fits"]):
        asked, seen, first_command, _, err, status = run_until(args, r"submit ep=0x01", work,
                                                               sim=("--silent",))
        took = time.monotonic() - first_command
        ours = [l for l in (seen + err).splitlines() if not l.startswith("zansim")]
        check(status == 1 and len(ours) == 1, f"silent {args}: {status} {ours!r}")
        check(ours and "camera not answering after 2 s" in ours[0], f"silent {args}: {ours!r}")
        check(asked and took < 3.5, f"silent {args}: 'after 2 s' took {took:.1f} s")

    # Unplugged once the exposure command is sent: the readout fails.
    traced = run(["capture", "-t", "100", "-o", "probe.fits"], sim=("--time-scale", "1000", "--trace"),
                 cwd=work)
    submits = [l for l in traced.stderr.splitlines() if re.search(r"submit ep=0x(01|82)", l)]
    expose_at = next((i for i, l in enumerate(submits) if "ep=0x01 len=22" in l), None)
    if check(expose_at is not None, f"no exposure in the trace: {traced.stderr[-500:]!r}"):
        unplugged = run(["capture", "-t", "100", "-o", "gone.fits"],
                        sim=("--time-scale", "1000", "--unplug-after", str(expose_at)),
                        cwd=work)
        check(unplugged.returncode == 1, f"unplugged: status {unplugged.returncode}")
        # umockdev reports the removal on stderr too; zancam says one line.
        ours = [l for l in unplugged.stderr.splitlines() if l.startswith("zancam")]
        check(len(ours) == 1 and ours[0].startswith("zancam: camera unplugged during the exposure"),
              f"unplugged: {unplugged.stderr!r}")
        check("gone.fits" not in files_in(work), "a file from an unplugged capture")


def case_set_temp(work):
    """--set-temp waits until the sensor holds the set point; --no-wait does not."""
    cooled = run(["capture", "-t", "1", "--set-temp", "-10", "-o", "cooled.fits"], cwd=work)
    check(cooled.returncode == 0, f"--set-temp: {cooled.stderr!r}")
    if cooled.returncode == 0:
        header, _ = fits_header_and_data(os.path.join(work, "cooled.fits"))
        check(abs(header["CCD-TEMP"] + 10) <= 0.1 and header["SET-TEMP"] == -10,
              f"CCD-TEMP {header['CCD-TEMP']}, SET-TEMP {header.get('SET-TEMP')}")
    hurried = run(["capture", "-t", "1", "--set-temp", "-10", "--no-wait", "-o", "warm.fits"],
                  sim=("--time-scale", "1"), cwd=work)
    check(hurried.returncode == 0, f"--no-wait: {hurried.stderr!r}")
    if hurried.returncode == 0:
        header, _ = fits_header_and_data(os.path.join(work, "warm.fits"))
        check(header["CCD-TEMP"] > 0, f"--no-wait waited: CCD-TEMP {header['CCD-TEMP']}")
    # The cooler reaches at most 40 C below ambient: the wait gives up.
    unreachable = run(["capture", "-t", "1", "--set-temp", "-100", "--temp-timeout", "0.5",
                       "-o", "never.fits"], sim=("--time-scale", "1"), cwd=work)
    check(unreachable.returncode == 1 and "did not reach -100.00 C" in unreachable.stderr,
          f"unreachable: {unreachable.returncode} {unreachable.stderr!r}")
    check(sorted(files_in(work)) == ["cooled.fits", "warm.fits"], f"files {files_in(work)}")


def case_serial_long(work):
    """Long serial writes arrive whole; a flush only where asked."""
    text = "".join(chr(ord("a") + i % 26) for i in range(100))
    result = run_shell(f'"$Z" serial write --port 1 "{text}" && "$Z" serial read --port 1 && '
                       '"$Z" serial write --port 0 abc && "$Z" serial write --port 0 --flush def && '
                       '"$Z" serial read --port 0', cwd=work)
    check(result.returncode == 0, f"serial: {result.stderr!r}")
    check(result.stdout == text + "def", f"serial read back {result.stdout!r}")


def case_window_trim(work):
    """A window that is not a multiple of the binning is trimmed, with a note."""
    result = run(["capture", "-t", "1", "--bin", "3", "-o", "b3.fits"], cwd=work)
    check(result.returncode == 0, f"--bin 3: {result.stderr!r}")
    check("trimmed to 1392 x 1038" in result.stderr and len(result.stderr.splitlines()) == 1,
          f"--bin 3 note: {result.stderr!r}")
    if result.returncode == 0:
        header, data = fits_header_and_data(os.path.join(work, "b3.fits"))
        check(data.shape == (346, 464), f"--bin 3 shape {data.shape}")
    odd = run(["capture", "-t", "1", "--window", "11,20,101,51", "--bin", "2x5", "-o", "odd.fits"],
              cwd=work)
    check(odd.returncode == 0 and "trimmed to 100 x 50" in odd.stderr, f"odd window: {odd.stderr!r}")
    if odd.returncode == 0:
        header, data = fits_header_and_data(os.path.join(work, "odd.fits"))
        check(data.shape == (10, 50) and header["XORGSUBF"] == 5 and header["YORGSUBF"] == 4,
              f"odd window: {data.shape} {header['XORGSUBF']} {header['YORGSUBF']}")


def case_option_forms(work):
    """getopt's forms: attached values, bundles, --opt=value; --version in --help."""
    forms = [
        (["capture", "-t1", "-o", "a.fits"], "a.fits", 1.0),
        (["capture", "-qt", "2", "-o", "b.fits"], "b.fits", 2.0),
        (["capture", "--exposure=3", "--output=c.fits"], "c.fits", 3.0),
        (["capture", "-qn1", "-t", "4", "-od.fits"], "d.fits", 4.0),
    ]
    for args, name, exptime in forms:
        result = run(args, cwd=work)
        what = " ".join(args)
        if check(result.returncode == 0, f"{what}: {result.returncode} {result.stderr!r}"):
            header, _ = fits_header_and_data(os.path.join(work, name))
            check(header["EXPTIME"] == exptime, f"{what}: EXPTIME {header['EXPTIME']}")
    bad = run(["capture", "-qx", "-t", "1"], cwd=work)
    check(bad.returncode == 2 and "unknown option '-x'" in bad.stderr, f"-qx: {bad.stderr!r}")
    top = run(["--help"], sim=None)
    check("--version" in top.stdout, f"--help does not list --version: {top.stdout!r}")


def case_stdout(work):
    """-o - writes the FITS file to standard output, for pipes."""
    command = [ZANSIM, "--time-scale", "1000", "--", ZANCAM, "capture", "-t", "5",
               "--window", "0,0,64,32", "-o", "-"]
    result = subprocess.run(command, cwd=work, capture_output=True, timeout=60,
                            stdin=subprocess.DEVNULL)
    check(result.returncode == 0, f"-o -: {result.returncode} {result.stderr!r}")
    check(files_in(work) == [], f"-o - made files: {files_in(work)}")
    path = os.path.join(work, "piped.fits")
    with open(path, "wb") as f:
        f.write(result.stdout)
    if check(result.stdout[:6] == b"SIMPLE", f"stdout is not FITS: {result.stdout[:40]!r}"):
        header, data = fits_header_and_data(path)
        check(data.shape == (32, 64) and header["EXPTIME"] == 5.0, f"piped: {data.shape}")
        fitsverify_ok(path)
    os.unlink(path)
    for args, text in ((["-n", "2"], "--count must be 1"), (["--png"], "--png needs a file")):
        refused = run(["capture", "-t", "1", "-o", "-", *args], cwd=work)
        check(refused.returncode == 2 and text in refused.stderr, f"-o - {args}: {refused.stderr!r}")


def case_stdout_terminal(work):
    """-o - on a terminal is refused before the camera is touched, as gzip does."""
    master, slave = os.openpty()
    try:
        result = subprocess.run([ZANSIM, "--trace", "--", ZANCAM, "capture", "-t", "1", "-o", "-"],
                                cwd=work, stdout=slave, stderr=subprocess.PIPE, text=True,
                                stdin=subprocess.DEVNULL, timeout=60)
        os.set_blocking(master, False)
        try:
            shown = os.read(master, 65536)
        except BlockingIOError:
            shown = b""
    finally:
        os.close(slave)
        os.close(master)
    ours = [l for l in result.stderr.splitlines() if not l.startswith("zansim ")]
    check(result.returncode == 2 and len(ours) == 1 and "terminal" in ours[0],
          f"-o - on a terminal: {result.returncode} {ours!r}")
    check(shown == b"", f"sent to the terminal: {shown[:60]!r}")
    check("submit ep=0x01" not in result.stderr, "the camera was asked")
    check(files_in(work) == [], f"files: {files_in(work)}")


def case_cooler_set_point(work):
    """cooler shows the set point it sets; one it did not set is said to be unknown."""
    result = run_shell('"$Z" cooler --set -10 && "$Z" cooler --set -10 --json && '
                       '"$Z" cooler && "$Z" cooler --json && "$Z" cooler --off', cwd=work)
    lines = result.stdout.splitlines()
    if not check(result.returncode == 0 and len(lines) == 5, f"cooler: {result.stdout!r} {result.stderr!r}"):
        return
    check(re.fullmatch(r"Cooler on, set point -10\.00 C, sensor at -?\d+\.\d\d C", lines[0]),
          f"--set: {lines[0]!r}")
    check(json.loads(lines[1]).get("set_point_c") == -10.0, f"--set --json: {lines[1]!r}")
    # Another run: the camera reports no set point, and zancam invents none.
    check(lines[2].startswith("Cooler on, sensor at") and "does not report its set point" in lines[2],
          f"read: {lines[2]!r}")
    reading = json.loads(lines[3])
    check(reading["on"] and reading["set_point_c"] is None, f"read --json: {reading}")
    check(lines[4].startswith("Cooler off, sensor at"), f"--off: {lines[4]!r}")


def case_killed_leaves_nothing(work):
    """kill -9 during an exposure leaves no file, hidden or not (recovery: the camera after it)."""
    script = """
"$Z" capture -t 60 -v -n 3 -o 'k-{n}.fits' --png 2>err &
pid=$!
while ! grep -q exposing err; do sleep 0.02; done
kill -9 $pid
wait $pid
echo "status $?"
rm -f err
"""
    result = run_shell(script, sim=("--time-scale", "1"), cwd=work)
    check("status 137" in result.stdout, f"not killed: {result.stdout!r} {result.stderr!r}")
    check(files_in(work) == [], f"files after kill -9: {files_in(work)}")


def case_hidden_temporary_files(work):
    """Without unnamed files: hidden temporary files, removed on Ctrl-C, renamed when done."""
    # The preload goes after a sanitizer's runtime, which must come first.
    script = """
case "$LD_PRELOAD" in
  *libasan*) P="${LD_PRELOAD%%:*}:$NO_TMPFILE:${LD_PRELOAD#*:}" ;;
  *) P="$NO_TMPFILE:$LD_PRELOAD" ;;
esac
LD_PRELOAD="$P" "$Z" capture -t 60 -v -o a.fits --png 2>err &
pid=$!
while ! grep -q exposing err; do sleep 0.02; done
during=$(ls -A)
kill -INT $pid
wait $pid
echo "status $?"
rm -f err
LD_PRELOAD="$P" "$Z" capture -q -t 1 -o b.fits &&
LD_PRELOAD="$P" "$Z" capture -q -t 2 -o b.fits --overwrite &&
(umask 027 && LD_PRELOAD="$P" "$Z" capture -q -t 1 -o c.fits)
echo "done $?"
echo "$during" >&2
"""
    env = dict(os.environ, Z=ZANCAM, NO_TMPFILE=os.environ["ZANCAM_NO_TMPFILE"])
    result = subprocess.run([ZANSIM, "--time-scale", "10", "--", "/bin/sh", "-c", script], cwd=work,
                            env=env, capture_output=True, text=True, timeout=120,
                            stdin=subprocess.DEVNULL)
    during = [l for l in result.stderr.splitlines() if l.startswith(".")]
    check(sorted(re.sub(r"part\w{6}$", "part", f) for f in during) == [".a.fits.part", ".a.png.part"],
          f"hidden files during the exposure: {during} {result.stderr[-300:]!r}")
    check("status 130" in result.stdout and "done 0" in result.stdout, f"{result.stdout!r}")
    check(files_in(work) == ["b.fits", "c.fits"], f"files: {files_in(work)}")
    if "b.fits" in files_in(work):
        header, _ = fits_header_and_data(os.path.join(work, "b.fits"))
        check(header["EXPTIME"] == 2.0, f"--overwrite did not replace b.fits: {header['EXPTIME']}")
    if "c.fits" in files_in(work):
        mode = os.stat(os.path.join(work, "c.fits")).st_mode & 0o777
        check(mode == 0o640, f"c.fits mode {oct(mode)} under umask 027")


def window_cases():
    """The window and binning rule's shared table: (x, y, w, h, xbin, ybin, outcome)."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "window_cases.tsv")
    cases = []
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            fields = line.rstrip("\n").split("\t")
            cases.append(([int(v) for v in fields[:6]], fields[6]))
    return cases


def case_window_rule(work):
    """The layer's window and binning rule, every case of its table, through zancam."""
    for (x, y, w, h, xbin, ybin), outcome in window_cases():
        what = f"window {x},{y},{w},{h} bin {xbin}x{ybin}"
        result = run(["capture", "-t", "0.01", "--window", f"{x},{y},{w},{h}",
                      "--bin", f"{xbin}x{ybin}", "-o", "w.fits"], cwd=work)
        if outcome == "refused":
            check(result.returncode == 2 and files_in(work) == [],
                  f"{what}: status {result.returncode}, want 2: {result.stderr!r}")
            continue
        _, width, height = outcome.split()
        if not check(result.returncode == 0, f"{what}: {result.stderr!r}"):
            continue
        trimmed = (int(width), int(height)) != (w, h)
        check(("trimmed to" in result.stderr) == trimmed, f"{what}: note {result.stderr!r}")
        header, data = fits_header_and_data(os.path.join(work, "w.fits"))
        check(data.shape == (int(height) // ybin, int(width) // xbin), f"{what}: shape {data.shape}")
        check((header["XORGSUBF"], header["YORGSUBF"]) == (x // xbin, y // ybin),
              f"{what}: origin {header['XORGSUBF']},{header['YORGSUBF']}")
        checksums_ok(os.path.join(work, "w.fits"))  # odd and tiny pixel counts too
        os.unlink(os.path.join(work, "w.fits"))


def case_fits_long_and_paths(work):
    """Long strings continue; output paths are checked before the exposure."""
    obj = "NGC 1234 and the faint companion galaxies to the north-east of it, field 7"
    obj = obj + " " * (80 - len(obj)) + "!"
    result = run(["capture", "-t", "1", "--object", obj, "-o", "long.fits"], cwd=work)
    if check(result.returncode == 0, f"long --object: {result.stderr!r}"):
        header, _ = fits_header_and_data(os.path.join(work, "long.fits"))
        check(header["OBJECT"] == obj, f"OBJECT {header['OBJECT']!r}")
        fitsverify_ok(os.path.join(work, "long.fits"))
    os.unlink(os.path.join(work, "long.fits"))

    os.symlink("nowhere/x.fits", os.path.join(work, "dangling.fits"))
    name = "n" * 245 + ".fits"  # 250 bytes, legal
    cases = [
        (["-o", "dangling.fits"], 1, "symbolic link to nothing"),
        (["-o", "t" * 252 + ".fits"], 1, "File name too long"),
        (["-o", name], 0, None),
    ]
    for args, status, text in cases:
        before = files_in(work)
        result = run(["capture", "-t", "1", *args], sim=("--time-scale", "1000", "--trace"),
                     cwd=work)
        what = args[-1][:20]
        check(result.returncode == status, f"{what}: status {result.returncode} {result.stderr[-300:]!r}")
        if text:
            check(text in result.stderr, f"{what}: {result.stderr[-300:]!r}")
            check("ep=0x01 len=22" not in result.stderr, f"{what}: exposure taken anyway")
            check(files_in(work) == before, f"{what}: files {files_in(work)}")
    check(name in files_in(work), f"250-byte name not written: {files_in(work)}")

    warned = run(["capture", "-t", "200", "-n", "2", "--interval", "0.01", "-o", "w-{n}.fits"],
                 cwd=work)
    check(warned.returncode == 0 and "warning: --interval" in warned.stderr,
          f"--interval shorter than the exposure: {warned.stderr!r}")


def case_eeprom_edges(work):
    """Backups never collide; bytes that did not arrive are never shown."""
    script = ('"$Z" eeprom write --address 100 --hex 01 --yes && '
              '"$Z" eeprom write --address 101 --hex 02 --yes && '
              '"$Z" eeprom write --address 102 --hex 03 --yes')
    result = run_shell(script, cwd=work)
    check(result.returncode == 0, f"three writes in a row: {result.stderr!r}")
    backups = [f for f in files_in(work) if f.startswith("zancam-eeprom-backup-")]
    check(len(backups) == 3, f"backups {backups}")

    past = run(["eeprom", "dump", "--size", "1024", "--address", "510", "--count", "6"], cwd=work)
    check(past.returncode == 1, f"dump past the end: status {past.returncode}")
    check(past.stdout.split() == ["01fe:", "ff", "ff"], f"dump past the end: {past.stdout!r}")
    check("sent 2 of the 6 bytes" in past.stderr, f"dump past the end: {past.stderr!r}")
    raw = run(["eeprom", "dump", "--size", "1024", "--address", "500", "-o", "raw.bin"], cwd=work)
    check(raw.returncode == 1 and "raw.bin" not in files_in(work), f"raw dump past the end: {raw.stderr!r}")
    # The camera refuses a write past its end; zeros never read cannot pass
    # for zeros written.
    write = run(["eeprom", "write", "--size", "1024", "--address", "511", "--hex", "0000", "--yes",
                 "--backup", "edge.bin"], cwd=work)
    check(write.returncode == 1 and "sent" in write.stderr, f"write past the end: {write.stderr!r}")


def case_list_edges(work):
    """No camera: list and list --json fail alike (--json still prints []); over 20 named."""
    plain = run(["list"], sim=("--cameras", "0"), cwd=work)
    empty = run(["list", "--json"], sim=("--cameras", "0"), cwd=work)
    check(plain.returncode == 1 and empty.returncode == plain.returncode,
          f"no camera: list {plain.returncode}, list --json {empty.returncode}")
    check(empty.stdout and json.loads(empty.stdout) == [], f"list --json: {empty.stdout!r}")
    one_line_error(empty, "list --json")
    check("no camera found" in empty.stderr, f"list --json: {empty.stderr!r}")
    many = run(["list"], sim=("--cameras", "21"), cwd=work, timeout=200)
    check(many.returncode == 0 and len(many.stdout.splitlines()) == 20, f"21 cameras: {many.stdout!r}")
    check("at most 20 cameras" in many.stderr and "permission" not in many.stderr,
          f"21 cameras: {many.stderr!r}")


def case_camera_in_use(work):
    """A camera in use by another zancam: said so, nothing changed, the other capture whole."""
    # The first capture holds the camera for 10 s of real time (time scale
    # 1000), long enough for the four commands below even under a
    # sanitizer; "held" shows it still held the camera after the last one.
    script = """
"$Z" capture -t 10000 -v -o first.fits 2>err1 &
pid=$!
while ! grep -q exposing err1; do sleep 0.02; done
echo "holder $pid"
"$Z" capture -t 1 -o second.fits; echo "capture $?"
"$Z" list; echo "list $?"
"$Z" info; echo "info $?"
"$Z" cooler --set -20; echo "cooler $?"
kill -0 $pid && echo held
wait $pid; echo "first $?"
cat err1 >&2
"$Z" info --json
"""
    result = run_shell(script, cwd=work)
    out = result.stdout
    check(re.search(r"^held$", out, re.M),
          f"the first capture ended before the other commands: {out!r}")
    for command in ("capture", "info", "cooler"):
        check(f"{command} 1" in out, f"{command} on a camera in use: {out!r}")
    holder = re.search(r"^holder (\d+)$", out, re.M)
    named = f"in use by another program (zancam, PID {holder.group(1) if holder else '?'})"
    check("list 0" in out and re.search(rf"^0\s+{re.escape(named)}$", out, re.M),
          f"list: {out!r}")
    said = [l for l in result.stderr.splitlines() if named in l]
    check(len(said) == 3, f"three refusals naming the holder: {result.stderr!r}")
    check("first 0" in out, f"the first capture failed: {out!r} {result.stderr!r}")
    check("second.fits" not in files_in(work), f"files {files_in(work)}")
    if check("first.fits" in files_in(work), "first.fits missing"):
        _, data = fits_header_and_data(os.path.join(work, "first.fits"))
        check(data.shape == (SENSOR[1], SENSOR[0]) and data[-1].mean() > BIAS_ADU / 2,
              f"first capture not whole: {data.shape}, last row mean {data[-1].mean()}")
        fitsverify_ok(os.path.join(work, "first.fits"))
    # The cooler command of the second program changed nothing.
    body = out[out.find("{"):] if "{" in out else "{}"
    check(json.loads(body).get("cooler", {}).get("on") is False, f"cooler switched on: {body!r}")


CASES = {name[len("case_"):]: f for name, f in globals().items() if name.startswith("case_")}


def main(cases=CASES):
    """Runs the case named on the command line, of `cases` (another script's too)."""
    # Away from UTC, so that a local DATE-OBS cannot pass for a UTC one.
    os.environ["TZ"] = "XST-5:30"
    if len(sys.argv) != 2 or sys.argv[1] not in cases:
        print(f"usage: {sys.argv[0]} {'|'.join(cases)}", file=sys.stderr)
        return 2
    work = tempfile.mkdtemp(prefix=f"zancam-{sys.argv[1]}-")
    try:
        cases[sys.argv[1]](work)
    finally:
        if not failures:
            shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed; files kept in {work}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

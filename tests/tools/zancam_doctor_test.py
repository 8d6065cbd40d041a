#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""zancam doctor against simulated obstacles, one case per process.

Usage: zancam_doctor_test.py CASE   (CTest runs every case as its own test)
Environment: ZANCAM, ZANSIM (paths), ZAN_USB_ID (the build's pair).
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zancam_test  # noqa: E402
from zancam_test import USB_ID, check, run, run_shell  # noqa: E402


def doctor(sim, **kwargs):
    return run(["doctor"], sim=sim, **kwargs)


def findings(stdout):
    """The (kind, text) of every 'ok:', 'warning:', 'problem:' and 'fix:' line."""
    return re.findall(r"^\s+(ok|warning|problem|fix): (.*)$", stdout, re.M)


def sections(stdout):
    """Device name -> the lines of its section."""
    parts = {}
    current = None
    for line in stdout.splitlines():
        match = re.match(r"Device (\S+) ", line)
        if match:
            current = parts.setdefault(match.group(1), [])
        elif not line.startswith(" "):
            current = None
        elif current is not None:
            current.append(line)
    return parts


# ---------------------------------------------------------------------------
# Cases


def case_usable(work):
    """Cameras that work: each one's identity, no problem, exit 0, nothing changed."""
    result = doctor(("--cameras", "2", "--trace"), cwd=work)
    check(result.returncode == 0, f"status {result.returncode}: {result.stdout}")
    found = findings(result.stdout)
    check(not [f for f in found if f[0] != "ok"], f"not all ok: {found}")
    identities = sorted(t for k, t in found if t.startswith("camera "))
    check(len(identities) == 2 and all(
        re.fullmatch(r"camera [01]: model 89, firmware 1\.2\.3, build 1234, serial ZC-00000[12]", t)
        for t in identities), f"identities: {identities}")
    # Each camera's identity sits in its own device's section.
    for name, lines in sections(result.stdout).items():
        text = "\n".join(lines)
        serial = re.search(r"serial (ZC-\d+)", text)
        header = re.search(rf"^Device {re.escape(name)} .*serial (ZC-\d+)$", result.stdout, re.M)
        check(serial and header and serial.group(1) == header.group(1),
              f"{name}: the camera shown is not the device's: {text!r}")
        check("you may open it" in text and "high speed (480 Mbit/s)" in text, f"{name}: {text!r}")
    check("2 of 2 camera(s) usable" in result.stdout, f"summary: {result.stdout!r}")
    # Only queries: no command longer than 8 bytes (an exposure, an EEPROM
    # write), and no cooler or shutter command.
    sent = re.findall(r"submit ep=0x01 len=(\d+)", result.stderr)
    check(sent and all(int(n) <= 8 for n in sent), f"sent commands that change the camera: {sent}")


def case_no_camera(work):
    """No camera: vendor-specific devices as candidates with the build command; else lsusb."""
    result = doctor(("--cameras", "0", "--foreign", "2"), cwd=work)
    check(result.returncode == 1, f"status {result.returncode}")
    check(f"problem: no USB device {USB_ID} is attached" in result.stdout, result.stdout)
    candidates = re.findall(r"candidate: ([0-9a-f]{4}:[0-9a-f]{4}) at (\S+),", result.stdout)
    check(candidates == [("1209:7000", "1-1"), ("1209:7001", "1-2")],
          f"candidates (the root hub is none): {candidates}")
    for pid in ("7000", "7001"):
        check(f"cmake -DZAN_USB_VENDOR_ID=1209 -DZAN_USB_PRODUCT_ID={pid}" in result.stdout and
              f"--usb-id 1209:{pid}" in result.stdout, f"no build command for {pid}: {result.stdout}")
    check("No usable camera." in result.stdout, result.stdout)

    nothing = doctor(("--cameras", "0"), cwd=work)
    check(nothing.returncode == 1 and "candidate" not in nothing.stdout and
          "lsusb" in nothing.stdout, f"nothing attached: {nothing.stdout!r}")


def case_unopenable(work):
    """A node this user may not open: mode, owner, groups, the rule, and a fix."""
    result = doctor(("--cameras", "0", "--unopenable"), cwd=work)
    check(result.returncode == 1, f"status {result.returncode}")
    found = findings(result.stdout)
    denied = [i for i, (k, t) in enumerate(found) if k == "problem" and "may not open" in t]
    if check(len(denied) == 1, f"no access problem: {found}"):
        text = found[denied[0]][1]
        check("/dev/bus/usb/001/002" in text and "c---------" in text and "your groups:" in text,
              f"access problem: {text!r}")
        fixes = [t for k, t in found[denied[0] + 1:] if k == "fix"]
        check(fixes, f"no fix for the access problem: {result.stdout}")
    check("70-zansdk.rules" in result.stdout, f"no word of the udev rule: {result.stdout}")
    check("No usable camera." in result.stdout, result.stdout)

    # One opens, one does not: usable, with the other named.
    mixed = doctor(("--cameras", "1", "--unopenable"), cwd=work)
    parts = sections(mixed.stdout)
    check(mixed.returncode == 0 and "1 of 2 camera(s) usable" in mixed.stdout,
          f"mixed: {mixed.returncode} {mixed.stdout!r}")
    check(any("may not open" in l for l in parts.get("1-1", [])) and
          any("camera 0: model 89" in l for l in parts.get("1-2", [])), f"mixed: {parts}")


def case_in_use(work):
    """A camera another program holds: that program's name and PID, exit 1."""
    script = """
"$Z" capture -t 100000 -v -o held.fits 2>err &
pid=$!
while ! grep -q exposing err; do sleep 0.02; done
echo "holder $pid"
"$Z" doctor
echo "doctor $?"
kill -INT $pid
wait $pid
"""
    result = run_shell(script, cwd=work)
    holder = re.search(r"^holder (\d+)$", result.stdout, re.M)
    status = re.search(r"^doctor (\d+)$", result.stdout, re.M)
    check(status and status.group(1) == "1", f"doctor status: {result.stdout!r}")
    check("problem: camera 0 is in use by another program" in result.stdout, result.stdout)
    if check(holder, f"no holder pid: {result.stdout!r}"):
        check(f"held by zancam (PID {holder.group(1)})" in result.stdout,
              f"holder {holder.group(1)} not named: {result.stdout}")
        # The simulator, which serves the node, holds it too, but is no
        # program to end.
        killed = re.search(r"fix: .*'kill ([0-9 ]+)'", result.stdout)
        check(killed and killed.group(1).split() == [holder.group(1)],
              f"the fix does not end just the holder: {result.stdout}")


def case_usbfs_memory(work):
    """usbfs_memory_mb against a full frame's reads: too small, room for fewer cameras, none."""
    # The limit the simulated usbfs keeps, and the same in its sysfs, where
    # the kernel shows it (the script writes it there: the simulator does not).
    cases = [
        ("2", 1, "problem", "more than the limit"),
        ("5", 0, "warning", "room for 1 of the 2 cameras reading at once"),
        ("64", 0, "ok", "camera(s) reading at once"),
        ("0", 0, "ok", "usbfs_memory_mb is 0: no limit"),
    ]
    for mb, status, kind, text in cases:
        script = f"""
mkdir -p /sys/module/usbcore/parameters
echo {mb} > /sys/module/usbcore/parameters/usbfs_memory_mb
"$Z" doctor
"""
        result = run_shell(script, sim=("--cameras", "2", "--usbfs-memory-mb", mb), cwd=work)
        found = [t for k, t in findings(result.stdout) if k == kind and "usbfs_memory_mb" in t]
        check(result.returncode == status and len(found) == 1 and text in found[0],
              f"usbfs_memory_mb {mb}: status {result.returncode}, {findings(result.stdout)}")
        if mb == "64":
            room = re.search(r"room for (\d+) camera", found[0] if found else "")
            check(room and int(room.group(1)) >= 2, f"64 MiB: {found}")
        if kind != "ok":
            check("fix: echo 16 | " in result.stdout and "usbcore.usbfs_memory_mb=16" in result.stdout,
                  f"usbfs_memory_mb {mb}: no fix: {result.stdout}")


def case_other_identifiers(work):
    """A camera of another pair and a foreign device: candidates, each with its build command."""
    result = doctor(("--usb-id", "abcd:1234", "--foreign-id", "5678:9abc"), cwd=work)
    check(result.returncode == 1, f"status {result.returncode}")
    check(f"problem: no USB device {USB_ID} is attached" in result.stdout, result.stdout)
    candidates = sorted(re.findall(r"candidate: ([0-9a-f]{4}:[0-9a-f]{4}) at ", result.stdout))
    check(candidates == ["5678:9abc", "abcd:1234"], f"candidates: {candidates}")
    check("cmake -DZAN_USB_VENDOR_ID=abcd -DZAN_USB_PRODUCT_ID=1234" in result.stdout and
          "--usb-id abcd:1234" in result.stdout, f"no build command: {result.stdout}")


def case_full_speed(work):
    """A camera at full speed is usable, with a warning that says what a frame then takes."""
    result = doctor(("--cameras", "2", "--full-speed"), cwd=work)
    check(result.returncode == 0, f"status {result.returncode}: {result.stdout}")
    warnings = [t for k, t in findings(result.stdout) if k == "warning"]
    if check(len(warnings) == 1 and "full speed (12 Mbit/s)" in warnings[0],
             f"warnings: {warnings}"):
        times = re.search(r"full frame \(([\d.]+) MB\) takes at least ([\d.]+) s to read, "
                          r"against ([\d.]+) s at high speed", warnings[0])
        # 2.9 MB at the 1.2 MB/s a full-speed bulk endpoint carries at most.
        check(times and times.group(1) == "2.9" and 2 < float(times.group(2)) < 3 and
              float(times.group(3)) < 0.1, f"frame time: {warnings[0]!r}")
        after = result.stdout.split(warnings[0], 1)[1].splitlines()[1]
        check("fix:" in after and "hub" in after, f"no fix after the warning: {after!r}")
    check("2 of 2 camera(s) usable" in result.stdout, result.stdout)


def case_held(work):
    """A camera the simulator's holder process holds: named by name and PID."""
    script = r"""
"$Z" doctor > out
echo "doctor $?"
cat out
pid=$(sed -n 's/.*held by zansim-holder (PID \([0-9]*\)).*/\1/p' out)
echo "comm $(cat /proc/$pid/comm)"
"""
    result = run_shell(script, sim=("--held",), cwd=work)
    check("doctor 1" in result.stdout, f"status: {result.stdout}")
    check("problem: camera 0 is in use by another program" in result.stdout, result.stdout)
    check("comm zansim-holder" in result.stdout,
          f"the PID named is not the holder's: {result.stdout}")


def case_not_answering(work):
    """A camera that opens but never answers is no usable camera."""
    result = doctor(("--silent",), cwd=work, timeout=60)
    check(result.returncode == 1, f"status {result.returncode}")
    check(re.search(r"problem: camera 0 opened, but camera not answering after 2 s", result.stdout),
          f"silent camera: {result.stdout}")


CASES = {name[len("case_"):]: f for name, f in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(zancam_test.main(CASES))

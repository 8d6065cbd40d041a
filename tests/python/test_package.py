# SPDX-License-Identifier: MIT
"""The package as installed: pip offline, the ZAN_ names of the C header,
a manual in help()."""

import inspect
import os
import pathlib
import pydoc
import re
import shutil
import subprocess
import sys

import pytest

import zansdk

SOURCE = pathlib.Path(zansdk.__file__).resolve().parent.parent


def header_constants():
    """The numeric and string ZAN_ macros of ZanSDK.h, evaluated."""
    text = pathlib.Path(os.environ["ZANSDK_HEADER"]).read_text()
    found = {}
    for name, value in re.findall(r"^#define (ZAN_\w+)\s+(.+?)\s*(?:/\*.*)?$", text, re.M):
        value = value.strip()
        if value.startswith('"'):
            found[name] = value.strip('"').encode()
        else:
            found[name] = int(re.sub(r"u$", "", value.strip("()")), 0)
    return found


def test_constants_are_the_headers():
    expected = header_constants()
    assert len(expected) > 50
    ours = {name: getattr(zansdk, name) for name in dir(zansdk) if name.startswith("ZAN_")}
    assert ours == expected


def test_help_is_a_manual():
    text = pydoc.render_doc(zansdk.Camera, renderer=pydoc.plaintext)
    for needle in ("expose(", "Ctrl-C", "start_exposure(", "exposure_remaining(", "read_image(",
                   "set_cooler(", "temperature", "shutter", "read_eeprom(", "serial_port(",
                   "ZAN_ERROR_BUSY", "serial number"):
        assert needle in text, needle
    public = [zansdk.Camera, zansdk.SerialPort, zansdk.Params, zansdk.Error, zansdk.cameras,
              zansdk.open, zansdk.fits.header, zansdk.fits.write]
    for thing in public:
        assert inspect.getdoc(thing), thing
    for cls in (zansdk.Camera, zansdk.SerialPort):
        for name, member in vars(cls).items():
            if not name.startswith("_"):
                assert inspect.getdoc(member), f"{cls.__name__}.{name} has no docstring"
    hints = inspect.get_annotations(zansdk.Camera.expose, eval_str=True)
    assert hints["return"].__name__ == "ndarray" and "window" in hints


def test_pip_installs_offline_into_a_venv(tmp_path):
    """The README's route past PEP 668: a venv that sees Debian's packages
    (pip, setuptools, pybind11, numpy among them), and pip without the
    network, building the extension against this build (ZANSDK_BUILD_DIR)."""
    # A copy: setuptools builds inside the source folder.
    source = tmp_path / "source"
    shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns("build", "*.egg-info",
                                                                  "__pycache__"))
    venv = tmp_path / "venv"
    env = dict(os.environ, PIP_NO_CACHE_DIR="1", LD_PRELOAD="")
    env.pop("PYTHONPATH", None)
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip",
                    str(venv)], check=True, timeout=120, env=env)
    python = str(venv / "bin" / "python")
    result = subprocess.run(
        [python, "-m", "pip", "install", "--no-build-isolation", "--no-index", str(source)],
        capture_output=True, text=True, timeout=240, cwd=tmp_path, env=env)
    if "No module named pip" in result.stderr:
        pytest.skip("pip is not installed")
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-2000:]
    # The extension links this build's library, which is not installed (and
    # in a sanitizer build needs its runtime first).
    env["LD_LIBRARY_PATH"] = os.path.dirname(os.environ["ZANSDK_TEST_LIBRARY"])
    env["LD_PRELOAD"] = ":".join(p for p in os.environ.get("LD_PRELOAD", "").split(":")
                                 if "umockdev" not in p)
    check = subprocess.run(
        [python, "-c", "import zansdk; print(zansdk.__file__); print(zansdk._core.__file__); "
                       "print(zansdk.usb_id)"],
        capture_output=True, text=True, timeout=60, cwd=tmp_path, env=env)
    package, extension, usb_id = (check.stdout.splitlines() + ["", "", ""])[:3]
    target = pathlib.Path(package).parent
    assert target.parent.name == "site-packages" and target.is_relative_to(venv), (
        check.stdout + check.stderr)
    assert pathlib.Path(extension).parent == target and usb_id == zansdk.usb_id
    installed = sorted(p.name for p in target.iterdir() if p.suffix in {".py", ".typed"})
    assert installed == sorted(p.name for p in (SOURCE / "zansdk").iterdir()
                               if p.suffix in {".py", ".typed"})
    assert {"__init__.py", "camera.py", "fits.py", "py.typed"} <= set(installed)


def test_versions_agree():
    top = pathlib.Path(os.environ["ZANSDK_HEADER"]).resolve().parent.parent
    project = re.search(r"project\(libzansdk VERSION (\S+)", (top / "CMakeLists.txt").read_text())
    package = re.search(r'^version = "(.+)"', (SOURCE / "pyproject.toml").read_text(), re.M)
    assert project and package
    assert zansdk.__version__ == package.group(1) == project.group(1)
    assert repr(zansdk.Error("x", 1)) == "zansdk.Error('x', code=1)"
    assert zansdk.Camera.__module__ == "zansdk"

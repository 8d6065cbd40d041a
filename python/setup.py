# SPDX-License-Identifier: MIT
"""Builds zansdk._core, the pybind11 binding of libzansdk's C++ session
layer (the rest of the package is in pyproject.toml).

The layer's headers and the library to link come from, in this order:
- ZANSDK_BUILD_DIR: a CMake build folder of libzansdk (its generated
  zansdk_config.h and libzansdk.so, and the headers of the source tree it
  was configured from);
- pkg-config's zansdk: the installed libzansdk-dev, or an installation whose
  lib/pkgconfig folder PKG_CONFIG_PATH names.
The extension carries no run path: libzansdk.so.0 must be where the
system's loader finds it (installed, or on LD_LIBRARY_PATH).
"""

import os
import pathlib
import re
import shlex
import subprocess

from pybind11.setup_helpers import Pybind11Extension, build_ext
from setuptools import setup

HERE = pathlib.Path(__file__).resolve().parent


def from_build_dir(build: pathlib.Path) -> dict:
    cache = (build / "CMakeCache.txt").read_text()
    source = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", cache, re.M)
    if not source:
        raise SystemExit(f"{build} is not a CMake build folder of libzansdk")
    return {"include_dirs": [str(pathlib.Path(source.group(1)) / "ZanSDK"), str(build / "ZanSDK")],
            "library_dirs": [str(build / "ZanSDK")], "libraries": ["zansdk"]}


def from_pkg_config() -> dict:
    try:
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "zansdk"], check=True,
                               capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        raise SystemExit(
            "zansdk needs libzansdk's headers and library: install libzansdk-dev (or set "
            "PKG_CONFIG_PATH to an installation's lib/pkgconfig), or set ZANSDK_BUILD_DIR to a "
            "CMake build folder of libzansdk") from None
    found: dict = {"include_dirs": [], "library_dirs": [], "libraries": []}
    for flag in shlex.split(flags):
        for prefix, key in (("-I", "include_dirs"), ("-L", "library_dirs"), ("-l", "libraries")):
            if flag.startswith(prefix):
                found[key].append(flag[2:])
    return found


build_dir = os.environ.get("ZANSDK_BUILD_DIR")
layer = from_build_dir(pathlib.Path(build_dir)) if build_dir else from_pkg_config()

setup(
    ext_modules=[Pybind11Extension(
        "zansdk._core", sorted(str(p.relative_to(HERE)) for p in (HERE / "src").glob("*.cpp")),
        cxx_std=17, **layer)],
    cmdclass={"build_ext": build_ext},
)

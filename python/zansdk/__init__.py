# SPDX-License-Identifier: MIT
"""zansdk: the cooled CCD camera from Python, on libzansdk.

    import zansdk
    with zansdk.open() as cam:          # the first camera; or open("ZC-000001")
        image = cam.expose(2.0)         # numpy.ndarray of uint16, (rows, columns)
    zansdk.fits.write("m42.fits", image, cam, object="M42")

``zansdk.cameras()`` opens every attached camera, ``zansdk.open(camera)``
one of them by index or serial number. ``help(zansdk.Camera)`` is the
manual of a camera; every failure raises ``zansdk.Error``. ``zansdk.fits``
(with astropy) makes FITS headers and files. The camera's numbers are
``ZAN_*`` constants under the names of the C header ZanSDK.h.

The package loads libzansdk.so.0 on first use: the file that the
environment variable ZANSDK_LIBRARY names when it is set, else the one the
system's loader finds.
"""

from __future__ import annotations

import importlib
from typing import Any

from .camera import DEFAULT_TIMEOUT, Binning, Camera
from .discovery import cameras, open
from .records import Exposure, Params, Window
from .serial_port import SerialPort
from .constants import *  # noqa: F401,F403  (the ZAN_ names)
from .constants import __all__ as _constant_names
from .errors import Error

__version__ = "0.1.0"

# Shown as zansdk.Camera and so on, where they are meant to be used.
for _public in (Camera, Error, Exposure, Params, SerialPort, cameras, open):
    _public.__module__ = __name__
del _public

__all__ = ["Camera", "Error", "Exposure", "Params", "SerialPort", "Window", "Binning",
           "DEFAULT_TIMEOUT", "cameras", "open", "fits", *_constant_names]


def __getattr__(name: str) -> Any:
    # zansdk.fits needs astropy: imported on first use only.
    if name == "fits":
        return importlib.import_module(".fits", __name__)
    raise AttributeError(f"module 'zansdk' has no attribute {name!r}")

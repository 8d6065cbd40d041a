# SPDX-License-Identifier: MIT
"""zansdk: the cooled CCD camera from Python, on libzansdk.

    import zansdk
    with zansdk.open() as cam:          # the first camera; or open("ZC-000001")
        image = cam.expose(2.0)         # numpy.ndarray of uint16, (rows, columns)
    zansdk.fits.write("m42.fits", image, cam, object="M42")

``zansdk.cameras()`` opens every attached camera, ``zansdk.open(camera)``
one of them by index or serial number. ``help(zansdk.Camera)`` is the
manual of a camera; a camera's failures raise ``zansdk.Error``, mistakes in
a call ``TypeError`` or ``ValueError``. ``zansdk.fits`` (with astropy)
makes FITS headers and files. The camera's numbers are ``ZAN_*`` constants
under the names of the C header ZanSDK.h; ``zansdk.usb_id`` is the USB
vendor and product identifier ("vvvv:pppp") that this build looks for.

The package is a binding (zansdk._core, pybind11) of libzansdk's C++
session layer, linked with libzansdk.so.0.
"""

from __future__ import annotations

import importlib
from typing import Any

try:
    from . import _core
except ImportError as error:  # the extension or the library it links is missing
    raise ImportError(
        f"zansdk cannot load its extension zansdk._core ({error}). It needs libzansdk.so.0 "
        "(Debian package libzansdk0, or 'cmake --install' followed by 'ldconfig'), and an "
        "extension built for this Python ('pip install ./python').") from error

from ._core import usb_id
from .camera import DEFAULT_TIMEOUT, Camera, Exposure, Plan, SerialPort, cameras, open
from .errors import Error
from .records import Binning, Params, Window

_constant_names = sorted(name for name in dir(_core) if name.startswith("ZAN_"))
globals().update({name: getattr(_core, name) for name in _constant_names})

__version__ = "0.1.0"

# Shown as zansdk.Camera and so on, where they are meant to be used.
for _public in (Camera, Error, Params, SerialPort, cameras, open):
    _public.__module__ = __name__
del _public

__all__ = ["Camera", "Error", "Exposure", "Params", "Plan", "SerialPort", "Window", "Binning",
           "DEFAULT_TIMEOUT", "cameras", "open", "fits", "usb_id", *_constant_names]


def __getattr__(name: str) -> Any:
    # zansdk.fits needs astropy: imported on first use only.
    if name == "fits":
        return importlib.import_module(".fits", __name__)
    raise AttributeError(f"module 'zansdk' has no attribute {name!r}")

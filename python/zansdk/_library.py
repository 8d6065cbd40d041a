# SPDX-License-Identifier: MIT
"""Loading libzansdk.so.0 and declaring its C functions for ctypes."""

from __future__ import annotations

import ctypes
import os
import threading
import warnings
from typing import Optional

from .errors import Error

LIBRARY_NAME = "libzansdk.so.0"
ENVIRONMENT_VARIABLE = "ZANSDK_LIBRARY"

HANDLE = ctypes.c_void_p
BOOL = ctypes.c_uint8
BYTE = ctypes.c_uint8
UCHAR = ctypes.c_uint8
USHORT = ctypes.c_uint16
LONG = ctypes.c_int32
ULONG = ctypes.c_uint32


class CameraParams(ctypes.Structure):
    """t_zanccd_params, laid out as the C compiler lays it out."""

    _fields_ = [
        ("hfront_porch", USHORT),
        ("hback_porch", USHORT),
        ("width", USHORT),
        ("vfront_porch", USHORT),
        ("vback_porch", USHORT),
        ("height", USHORT),
        ("pix_width", ctypes.c_float),
        ("pix_height", ctypes.c_float),
        ("color_matrix", USHORT),
        ("bits_per_pixel", BYTE),
        ("num_serial_ports", BYTE),
        ("extra_caps", BYTE),
        ("vclk_delay", BYTE),
    ]


_BYTES = ctypes.POINTER(BYTE)

# name: (result type, argument types)
_PROTOTYPES = {
    "zanOpen": (ctypes.c_int, [ctypes.POINTER(HANDLE)]),
    "zanClose": (None, [HANDLE]),
    "zanSetTimeout": (ULONG, [HANDLE, ULONG]),
    "zanGetLastError": (LONG, []),
    "zanGetErrorText": (ctypes.c_char_p, [LONG]),
    "zanReset": (LONG, [HANDLE]),
    "zanGetCameraModel": (USHORT, [HANDLE]),
    "zanGetFirmwareVersion": (ULONG, [HANDLE]),
    "zanGetBuildNumber": (USHORT, [HANDLE]),
    "zanClearPixels": (LONG, [HANDLE, USHORT, USHORT]),
    "zanExposePixels": (LONG, [HANDLE, USHORT, USHORT, USHORT, USHORT, USHORT, USHORT,
                               USHORT, USHORT, ULONG]),
    "zanExposePixelsGated": (LONG, [HANDLE, USHORT, USHORT, USHORT, USHORT, USHORT, USHORT,
                                    USHORT, USHORT, ULONG]),
    "zanReadPixels": (LONG, [HANDLE, ctypes.c_void_p, ULONG]),
    "ReadFile": (BOOL, [HANDLE, ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ULONG),
                        ctypes.c_void_p]),
    "zanSetTimer": (ULONG, [HANDLE, ULONG]),
    "zanGetTimer": (ULONG, [HANDLE]),
    "zanSetCameraParams": (ULONG, [HANDLE, USHORT, ctypes.POINTER(CameraParams)]),
    "zanGetCameraParams": (ULONG, [HANDLE, USHORT, ctypes.POINTER(CameraParams)]),
    "zanSetCooler": (ULONG, [HANDLE, UCHAR, USHORT, ctypes.POINTER(UCHAR),
                             ctypes.POINTER(USHORT)]),
    "zanSetShutter": (LONG, [HANDLE, USHORT]),
    "zanSetTOVRAN": (ULONG, [HANDLE, BYTE]),
    "zanGetSerialPort": (USHORT, [HANDLE, USHORT, USHORT]),
    "zanWriteSerialPort": (ULONG, [HANDLE, USHORT, USHORT, USHORT, _BYTES]),
    "zanReadSerialPort": (ULONG, [HANDLE, USHORT, USHORT, _BYTES]),
    "zanWriteEEPROM": (ULONG, [HANDLE, USHORT, USHORT, _BYTES, USHORT]),
    "zanReadEEPROM": (ULONG, [HANDLE, USHORT, USHORT, _BYTES]),
}

_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None


def _declare(library: ctypes.CDLL) -> ctypes.CDLL:
    for name, (result, arguments) in _PROTOTYPES.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments
    return library


def library() -> ctypes.CDLL:
    """The loaded library: the file ZANSDK_LIBRARY names when it is set and
    loads, else libzansdk.so.0 wherever the system's loader finds it.

    ctypes.CDLL releases the interpreter lock during every call, so other
    threads run while one waits for the camera."""
    global _library
    with _lock:
        if _library is not None:
            return _library
        tried = []
        path = os.environ.get(ENVIRONMENT_VARIABLE)
        if path:
            try:
                _library = _declare(ctypes.CDLL(path))
                return _library
            except (OSError, AttributeError) as error:
                tried.append(f"{ENVIRONMENT_VARIABLE}={path}: {error}")
        try:
            loaded = _declare(ctypes.CDLL(LIBRARY_NAME))
        except (OSError, AttributeError) as error:
            tried.append(f"the system's loader: {error}")
            if not path:
                tried.insert(0, f"{ENVIRONMENT_VARIABLE} is not set")
            raise Error(
                f"cannot load {LIBRARY_NAME} ({'; '.join(tried)}). Install the library "
                f"(Debian package libzansdk0, or 'cmake --install' followed by 'ldconfig'), "
                f"or set {ENVIRONMENT_VARIABLE} to the path of libzansdk.so.0.") from None
        if tried:
            warnings.warn(f"{tried[0]}; using {LIBRARY_NAME} from the system's loader instead",
                          RuntimeWarning, stacklevel=3)
        _library = loaded
        return _library


def error_text(code: int) -> str:
    """The library's short English text for an error code."""
    text = library().zanGetErrorText(code)
    return text.decode("ascii", "replace") if text else f"error {code}"

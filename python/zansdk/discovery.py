# SPDX-License-Identifier: MIT
"""Opening cameras: every attached one, or one by index or serial number."""

from __future__ import annotations

import math
import threading
from typing import List, Optional, Union

from . import constants as c
from ._library import HANDLE, error_text, library
from .camera import DEFAULT_TIMEOUT, Camera
from .checks import time_limit
from .errors import Error

# zanOpen must not run concurrently with itself.
_open_lock = threading.Lock()


def _open_all(timeout: Optional[float]) -> List[Camera]:
    lib = library()
    limit_ms = 0 if timeout is None else max(1, math.ceil(timeout * 1000))
    handles = (HANDLE * c.ZAN_MAX_CAMERAS)()
    with _open_lock:
        lib.zanSetTimeout(None, limit_ms)
        count = lib.zanOpen(handles)
        code = lib.zanGetLastError()
    if count == 0:
        if code == c.ZAN_ERROR_ACCESS:
            raise Error(
                "no camera could be opened: a camera is attached but there is no permission to "
                "use it. Install the udev rule 70-zansdk.rules (package libzansdk0, or "
                "'cmake --install'), run 'udevadm control --reload' and re-plug the camera; on a "
                "headless machine also add your user to the group plugdev.", code)
        if code:
            raise Error(f"no camera could be opened: {error_text(code)}", code)
        return []
    cameras: List[Camera] = []
    try:
        for i in range(count):
            handle = handles[i]
            handles[i] = None  # from here on the Camera owns it, also when it fails
            cameras.append(Camera(handle, timeout, limit_ms))
    except BaseException:
        for camera in cameras:
            camera.close()
        for i in range(count):
            if handles[i]:
                lib.zanClose(handles[i])
        raise
    return cameras


def cameras(*, timeout: Optional[float] = DEFAULT_TIMEOUT) -> List[Camera]:
    """Opens every attached camera and returns them (an empty list when none
    is attached), in the library's order. ``timeout``: seconds each exchange
    may take, for each Camera's ``timeout`` (None: no limit). Raises
    ``zansdk.Error`` when cameras are attached but none could be opened
    (for instance for lack of permission)."""
    return _open_all(time_limit(timeout, "timeout"))


def open(camera: Union[int, str] = 0, *,
         timeout: Optional[float] = DEFAULT_TIMEOUT) -> Camera:
    """Opens one camera: ``camera`` is its index among ``cameras()`` or its
    serial number (``Camera.serial``). The others are closed again."""
    if not isinstance(camera, (int, str)) or isinstance(camera, bool):
        raise Error(f"camera must be an index or a serial number, got {camera!r}",
                    c.ZAN_ERROR_INVALID_ARGUMENT)
    found = cameras(timeout=timeout)
    chosen: Optional[Camera] = None
    if isinstance(camera, int):
        if 0 <= camera < len(found):
            chosen = found[camera]
    else:
        chosen = next((cam for cam in found if cam.serial == camera), None)
    for other in found:
        if other is not chosen:
            other.close()
    if chosen is None:
        if not found:
            raise Error("no camera found", c.ZAN_ERROR_NOT_FOUND)
        what = f"camera {camera}" if isinstance(camera, int) else f"no camera with serial " \
                                                                  f"number {camera!r}"
        raise Error(f"{what} not found among the {len(found)} attached"
                    if isinstance(camera, int) else f"{what} among the {len(found)} attached",
                    c.ZAN_ERROR_NOT_FOUND)
    return chosen

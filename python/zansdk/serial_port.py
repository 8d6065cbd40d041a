# SPDX-License-Identifier: MIT
"""A camera's serial port."""

from __future__ import annotations

import ctypes
from typing import TYPE_CHECKING

from . import constants as c
from .checks import whole

if TYPE_CHECKING:
    from .camera import Camera


class SerialPort:
    """One of the camera's serial ports: ``write(data)``, ``read(count)``
    and ``property(index)`` (``ZAN_SERIAL_*`` numbers)."""

    def __init__(self, camera: Camera, index: int) -> None:
        self.camera = camera
        self.index = index

    def __repr__(self) -> str:
        return f"<zansdk.SerialPort {self.index} of {self.camera!r}>"

    def write(self, data: bytes, *, flush: bool = False) -> None:
        """Sends ``data`` through the port, in messages of at most
        ``ZAN_SERIAL_MAX_DATA`` bytes. ``flush`` first drops the bytes the
        port has received and not yet been read."""
        camera = self.camera
        data = bytes(data)
        with camera._lock:
            camera._usable()
            camera._set_limit(camera._timeout)
            pieces = [data[i:i + c.ZAN_SERIAL_MAX_DATA]
                      for i in range(0, len(data), c.ZAN_SERIAL_MAX_DATA)] or [b""]
            for number, piece in enumerate(pieces):
                buffer = (ctypes.c_uint8 * max(1, len(piece))).from_buffer_copy(
                    piece or b"\0")
                camera._check(camera._lib.zanWriteSerialPort(
                    camera._handle, self.index, 1 if flush and number == 0 else 0, len(piece),
                    buffer), f"writing to serial port {self.index}")

    def read(self, count: int = c.ZAN_MAX_DATA_COUNT) -> bytes:
        """Returns up to ``count`` of the bytes the port has received (none
        when nothing is waiting); does not wait for more."""
        camera = self.camera
        count = whole(count, "count", 0, 1 << 20)
        with camera._lock:
            camera._ready(f"reading serial port {self.index}")
            data = bytearray()
            while len(data) < count:
                waiting = self._property(c.ZAN_SERIAL_BYTES_WAITING)
                n = min(waiting, count - len(data), c.ZAN_MAX_DATA_COUNT)
                if n == 0:
                    break
                buffer = (ctypes.c_uint8 * n)()
                camera._check(camera._lib.zanReadSerialPort(camera._handle, self.index, n,
                                                            buffer),
                              f"reading serial port {self.index}")
                data += bytes(buffer)
            return bytes(data)

    def property(self, index: int) -> int:
        """A property of the port (``ZAN_SERIAL_BYTES_WAITING``,
        ``ZAN_SERIAL_BAUD_HUNDREDS``, ``ZAN_SERIAL_BUFFER_FREE``,
        ``ZAN_SERIAL_BUFFER_SIZE``, ``ZAN_SERIAL_OVERRUNS``); unknown
        properties read 0."""
        with self.camera._lock:
            self.camera._ready(f"reading a property of serial port {self.index}")
            return self._property(whole(index, "property", 0, 0xFFFF))

    def _property(self, index: int) -> int:
        return self.camera._query(self.camera._lib.zanGetSerialPort,
                                  f"reading a property of serial port {self.index}",
                                  self.index, index)

# SPDX-License-Identifier: MIT
"""The camera: identity, parameters, exposures, cooler, shutter and EEPROM,
over libzansdk's C functions."""

from __future__ import annotations

import ctypes
import dataclasses
import datetime
import math
import threading
import time
import weakref
from typing import Any, Dict, Literal, Optional, Tuple, Union

import numpy as np

from . import constants as c
from ._library import ULONG, UCHAR, USHORT, CameraParams, error_text, library
from .checks import time_limit, whole
from .errors import Error
from .records import Exposure, Params, Window
from .serial_port import SerialPort

Binning = Union[int, Tuple[int, int]]

DEFAULT_TIMEOUT = 5.0
"""Seconds each exchange with the camera may take unless a call says otherwise."""

# The wait for an image is made of reads this long, so that Ctrl-C is
# handled between two of them.
_WAIT_SLICE = 0.1
# After a clear, how long pixels already on their way may take to start
# arriving; when none arrive, none are left on the reply endpoint.
_DRAIN_LIMIT = 0.5
# No timer query this close (host seconds) to the predicted end of an
# exposure: once it ends, a query's answer would be pixel bytes.
_QUERY_MARGIN = 0.1
_TIMER_LOAD = 0x7FFFFFFF
_MAX_EXPOSURE_MS = 0xFFFFFFFF
_SHUTTER_POLL = 0.005

# The exposure behind each image still alive, for zansdk.fits.
_exposures: Dict[int, Tuple["weakref.ref[np.ndarray]", Exposure]] = {}
_exposures_lock = threading.Lock()


def exposure_of(image: np.ndarray) -> Optional[Exposure]:
    """The exposure that produced `image` (the very array that expose() or
    read_image() returned), else None."""
    with _exposures_lock:
        entry = _exposures.get(id(image))
    return entry[1] if entry is not None and entry[0]() is image else None


def _remember(image: np.ndarray, exposure: Exposure) -> None:
    key = id(image)

    def forget(_: Any) -> None:
        with _exposures_lock:
            if key in _exposures and _exposures[key][0]() is None:
                del _exposures[key]

    with _exposures_lock:
        _exposures[key] = (weakref.ref(image, forget), exposure)


class _Pending:
    """An exposure whose pixels have not all been read yet."""

    def __init__(self, exposure: Exposure, msec: int, image: np.ndarray) -> None:
        self.exposure = exposure
        self.msec = msec
        self.image = image
        self.address: int = image.ctypes.data
        self.received = 0  # bytes
        self.started = time.monotonic()
        self.predicted_end = self.started + msec / 1000.0
        self.first_reading: Optional[Tuple[float, int]] = None  # (host time, timer)


def _celsius_to_wire(celsius: float) -> int:
    if not isinstance(celsius, (int, float)) or not -273.0 <= celsius <= 100.0:
        raise Error(f"the set point must be from -273 to 100 degrees C, got {celsius!r}",
                    c.ZAN_ERROR_INVALID_ARGUMENT)
    return round(celsius * c.ZAN_TEMPERATURE_UNITS_PER_CELSIUS) & 0xFFFF


def _celsius_from_wire(value: int) -> float:
    signed = value - 0x10000 if value & 0x8000 else value
    return signed / c.ZAN_TEMPERATURE_UNITS_PER_CELSIUS


class Camera:
    """One open camera.

    Get one from ``zansdk.open()`` or ``zansdk.cameras()``. A Camera is a
    context manager: ``with zansdk.open() as cam: image = cam.expose(2.0)``
    closes it at the end of the block; ``close()`` does the same.

    Every failure raises ``zansdk.Error``; no call returns a failure value.
    Each exchange with the camera may take at most ``timeout`` seconds
    (default 5; None waits for ever). Calls on one Camera from several
    threads are serialised; other threads keep running while one waits for
    the camera.

    Taking pictures:

    - ``expose(seconds, window=, binning=, dark=, gated=, timeout=)``
      returns the image as a ``numpy.ndarray`` of ``uint16``, shape
      ``(rows, columns)`` after binning, top row first. Ctrl-C during
      ``expose`` clears the camera and raises ``KeyboardInterrupt``, and the
      camera is ready for the next call.
    - ``start_exposure(...)``, ``exposure_remaining()``, ``read_image()`` and
      ``abort_exposure()`` do the same in steps, for scripts that do
      something else meanwhile.

    While an exposure is pending (started and its image not yet read), the
    camera's pixels wait on its reply endpoint once the exposure time is
    over, and the answer of any query would be pixel bytes. So every call
    that needs an answer from the camera (parameters, temperature, cooler,
    shutter, EEPROM, serial ports) raises ``zansdk.Error`` with code
    ``ZAN_ERROR_BUSY`` until ``read_image()`` or ``abort_exposure()``.
    ``model``, ``firmware_version``, ``build_number``, ``serial`` and
    ``last_params`` are read when the camera is opened and stay available.

    Also: ``params`` and ``set_params(...)``, ``temperature``, ``cooler_on``,
    ``set_cooler(celsius)``, ``cooler_off()``, ``shutter`` and
    ``set_shutter(open)``, ``set_tovran(value)``, ``read_eeprom(address,
    count)`` and ``write_eeprom(address, data, admin_code=0)``,
    ``serial_port(n)`` with ``write``, ``read`` and ``property``.
    """

    def __init__(self, handle: int, timeout: Optional[float], limit_ms: int) -> None:
        """Cameras come from ``zansdk.open()`` and ``zansdk.cameras()``."""
        self._lib = library()
        self._handle: Optional[int] = handle
        self._lock = threading.RLock()
        self._timeout: Optional[float] = timeout
        self._limit_ms = limit_ms
        self._pending: Optional[_Pending] = None
        self._clock_rate: Optional[float] = None
        self._shutter_open: Optional[bool] = None
        self._set_point: Optional[float] = None
        self._first_transfer = True
        self.last_exposure: Optional[Exposure] = None
        """The last exposure whose image was read (None before the first)."""
        try:
            self._read_identity()
        except BaseException:
            self._lib.zanClose(handle)
            self._handle = None
            raise

    def _read_identity(self) -> None:
        self._model = self._query(self._lib.zanGetCameraModel, "reading the camera model")
        self._firmware_version = self._query(self._lib.zanGetFirmwareVersion,
                                             "reading the firmware version")
        self._build_number = self._query(self._lib.zanGetBuildNumber, "reading the build number")
        self._read_params()
        self._serial = self._read_serial()

    @property
    def model(self) -> int:
        """The camera model number (16 bits), read when the camera was opened."""
        return self._model

    @property
    def firmware_version(self) -> int:
        """The firmware version (32 bits: 0x01020003 is 1.2.3), read when the
        camera was opened."""
        return self._firmware_version

    @property
    def build_number(self) -> int:
        """The firmware build number (16 bits), read when the camera was opened."""
        return self._build_number

    @property
    def serial(self) -> str:
        """The serial number, read from the EEPROM's identity block when the
        camera was opened; "" when the camera has no EEPROM or the block is
        missing or unreadable."""
        return self._serial

    @property
    def last_params(self) -> Params:
        """The parameter record as last read or set through this Camera
        (without an exchange, so also while an exposure is pending)."""
        return self._last_params

    # ---- Lifetime ----

    def close(self) -> None:
        """Closes the camera; a pending exposure is aborted first. Closing
        twice does nothing."""
        with self._lock:
            if self._handle is None:
                return
            if self._pending is not None:
                self._abort_pending()
            self._lib.zanClose(self._handle)
            self._handle = None

    @property
    def closed(self) -> bool:
        """True once ``close()`` was called."""
        return self._handle is None

    def __enter__(self) -> "Camera":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            if getattr(self, "_handle", None) is not None:
                self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else f"serial {getattr(self, '_serial', '')!r}"
        return f"<zansdk.Camera model {getattr(self, '_model', '?')} {state}>"

    @property
    def timeout(self) -> Optional[float]:
        """Seconds each exchange with the camera may take (None: no limit)."""
        return self._timeout

    @timeout.setter
    def timeout(self, seconds: Optional[float]) -> None:
        self._timeout = time_limit(seconds, "timeout")

    # ---- Identity and parameters ----

    @property
    def params(self) -> Params:
        """The parameter record, read from the camera now."""
        with self._lock:
            self._ready("reading the parameter record")
            return self._read_params()

    def set_params(self, params: Optional[Params] = None, /, **fields: Any) -> Params:
        """Sends a parameter record: ``params`` (default: the record read
        from the camera now) with ``fields`` replaced, e.g.
        ``set_params(width=640, height=480)``. Porches and ``vclk_delay``
        travel as one byte, pixel sizes as 8.8 fixed point (0 to below 256
        um); ``bits_per_pixel``, ``num_serial_ports`` and ``extra_caps``
        belong to the camera and are not sent. Returns the record the camera
        reports afterwards."""
        with self._lock:
            self._ready("setting the parameter record")
            current = self._read_params() if params is None else params
            unknown = set(fields) - {f.name for f in dataclasses.fields(Params)}
            if unknown:
                raise Error(f"no such parameter: {', '.join(sorted(unknown))}",
                            c.ZAN_ERROR_INVALID_ARGUMENT)
            wanted = dataclasses.replace(current, **fields)
            for name in ("bits_per_pixel", "num_serial_ports", "extra_caps"):
                if name in fields and fields[name] != getattr(self.last_params, name):
                    raise Error(f"{name} belongs to the camera and cannot be set",
                                c.ZAN_ERROR_INVALID_ARGUMENT)
            for name in ("hfront_porch", "hback_porch", "vfront_porch", "vback_porch",
                         "vclk_delay"):
                whole(getattr(wanted, name), name, 0, 255)
            for name in ("width", "height"):
                whole(getattr(wanted, name), name, 1, 65535)
            whole(wanted.color_matrix, "color_matrix", 0, 65535)
            for name in ("pix_width", "pix_height"):
                value = getattr(wanted, name)
                if not isinstance(value, (int, float)) or not 0 <= value < 256:
                    raise Error(f"{name} must be from 0 to below 256 micrometres, got {value!r}",
                                c.ZAN_ERROR_INVALID_ARGUMENT)
            record = wanted._to_c()
            self._set_limit(self._timeout)
            self._check(self._lib.zanSetCameraParams(self._handle, 0, ctypes.byref(record)),
                        "sending the parameter record")
            return self._read_params()

    # ---- Exposures ----

    def expose(self, seconds: float, *, window: Optional[Window] = None, binning: Binning = 1,
               dark: bool = False, gated: bool = False, timeout: Optional[float] = None,
               out: Optional[np.ndarray] = None) -> np.ndarray:
        """Runs one exposure and returns its image.

        ``seconds``: exposure time (millisecond steps, 0 to 4294967.295).
        ``window``: ``(x, y, width, height)`` in sensor pixels (default: the
        whole sensor); width and height must be multiples of the binning.
        ``binning``: one factor for both axes or ``(x, y)``, 1 to 255.
        ``dark``: shutter closed (needs a shutter); otherwise it is opened.
        ``gated``: a gated exposure (needs ``ZAN_CAP_GATED_EXPOSURE``).
        ``timeout``: most seconds from the start to the complete image;
        None: the exposure time plus ``Camera.timeout``.
        ``out``: an array to read into and return instead of a new one (C
        contiguous ``uint16`` of the image's shape), which spares a large
        frame the cost of fresh memory; after a failure its contents are
        undefined.

        Returns a ``numpy.ndarray`` of ``uint16`` with shape
        ``(height // ybin, width // xbin)``, top row first, read by the
        library straight into the array's memory. Ctrl-C (KeyboardInterrupt)
        clears the camera, which is then ready again; a time limit that runs
        out also clears it and raises ``zansdk.Error`` with code
        ``ZAN_ERROR_TIMEOUT``. Details of the exposure, for FITS headers,
        are kept in ``last_exposure``.
        """
        with self._lock:
            limit = time_limit(timeout, "timeout")
            self._start(seconds, window, binning, dark, gated, out)
            pending = self._pending
            assert pending is not None
            if limit is None and self._timeout is not None:
                limit = pending.msec / 1000.0 + self._timeout
            deadline = None if limit is None else pending.started + limit
            return self._finish(deadline, limit)

    def start_exposure(self, seconds: float, *, window: Optional[Window] = None,
                       binning: Binning = 1, dark: bool = False, gated: bool = False,
                       out: Optional[np.ndarray] = None) -> None:
        """Starts an exposure as ``expose`` does, and returns at once.

        Then ``exposure_remaining()`` tells how long it still runs and
        ``read_image()`` waits for the image; ``abort_exposure()`` drops it.
        Until one of the two, calls that need an answer from the camera
        raise ``zansdk.Error`` (code ``ZAN_ERROR_BUSY``). The first call on
        a Camera measures how fast the camera's clock runs against the
        host's (some 20 ms), so that ``exposure_remaining`` can follow it.
        """
        with self._lock:
            if self._clock_rate is None:
                self._ready("starting an exposure")
                self._clock_rate = self._measure_clock_rate()
            self._start(seconds, window, binning, dark, gated, out)

    def exposure_remaining(self) -> float:
        """Seconds (host clock) until the pending exposure ends; 0.0 once it
        has ended. Reads the camera's timer while the end is not near, so
        its answer cannot be pixel bytes, and predicts the rest."""
        with self._lock:
            pending = self._pending
            if pending is None:
                raise Error("no exposure is pending", c.ZAN_ERROR_INVALID_ARGUMENT)
            if pending.received > 0:
                return 0.0
            if pending.predicted_end - time.monotonic() > _QUERY_MARGIN:
                asked = time.monotonic()
                left = min(self._query(self._lib.zanGetTimer, "reading the exposure timer"),
                           pending.msec)
                now = (asked + time.monotonic()) / 2
                if pending.first_reading is None:
                    pending.first_reading = (now, left)
                elif now - pending.first_reading[0] > 0.05 and left < pending.first_reading[1]:
                    # The exposure's own readings, further apart than the
                    # first measurement's, give the clock rate better.
                    self._clock_rate = ((pending.first_reading[1] - left)
                                        / ((now - pending.first_reading[0]) * 1000.0))
                pending.predicted_end = now + left / (self._clock_rate or 1.0) / 1000.0
            return max(0.0, pending.predicted_end - time.monotonic())

    def read_image(self, timeout: Optional[float] = None) -> np.ndarray:
        """Waits for the pending exposure's image and returns it, as
        ``expose`` does. ``timeout``: most seconds to wait from now; None:
        the rest of the exposure time plus ``Camera.timeout``."""
        with self._lock:
            pending = self._pending
            if pending is None:
                raise Error("no exposure is pending: start one with start_exposure()",
                            c.ZAN_ERROR_INVALID_ARGUMENT)
            limit = time_limit(timeout, "timeout")
            now = time.monotonic()
            if limit is None and self._timeout is not None:
                limit = max(0.0, pending.predicted_end - now) + self._timeout
            deadline = None if limit is None else now + limit
            return self._finish(deadline, limit)

    def abort_exposure(self) -> None:
        """Clears the camera, dropping the pending exposure and any of its
        pixels already on their way; the camera is then ready. Does nothing
        when no exposure is pending."""
        with self._lock:
            if self._pending is not None:
                self._abort_pending()

    # ---- Cooler, shutter, TOVRAN ----

    @property
    def temperature(self) -> float:
        """The sensor temperature in degrees Celsius."""
        return self._cooler_query("reading the temperature")[0]

    @property
    def cooler_on(self) -> bool:
        """Whether the cooler is on (regulating)."""
        return self._cooler_query("reading the cooler")[1]

    def set_cooler(self, celsius: float) -> None:
        """Switches the cooler on with a set point in degrees Celsius (-273
        to 100). The sensor then moves toward it at the camera's pace; poll
        ``temperature`` to follow it."""
        with self._lock:
            wire = _celsius_to_wire(celsius)
            self._need(c.ZAN_CAP_COOLER, "cooler")
            self._cooler(1, wire, "setting the cooler")
            self._set_point = float(celsius)

    def cooler_off(self) -> None:
        """Switches the cooler off; the sensor drifts back to ambient."""
        with self._lock:
            self._need(c.ZAN_CAP_COOLER, "cooler")
            self._cooler(0, 0, "switching the cooler off")
            self._set_point = None

    @property
    def shutter(self) -> Literal["open", "closed", "unknown"]:
        """"open" or "closed", as the camera reports it. The camera has no
        command that only reads the shutter, so this repeats the last
        ``set_shutter`` (or exposure) made through this Camera and gives the
        camera's answer; before the first it is "unknown" and sends
        nothing."""
        with self._lock:
            self._need(c.ZAN_CAP_SHUTTER, "shutter")
            if self._shutter_open is None:
                return "unknown"
            self._ready("reading the shutter")
            status = self._shutter_command(self._shutter_open)
            return "open" if status & c.ZAN_SHUTTER_OPEN else "closed"

    def set_shutter(self, open: bool) -> None:
        """Opens (True) or closes (False) the shutter and waits until its
        blades have stopped."""
        with self._lock:
            self._need(c.ZAN_CAP_SHUTTER, "shutter")
            self._ready("moving the shutter")
            self._move_shutter(bool(open))

    def set_tovran(self, value: int) -> None:
        """Sends the TOVRAN setting (0 to 255)."""
        with self._lock:
            value = whole(value, "TOVRAN", 0, 255)
            self._usable()
            self._set_limit(self._timeout)
            self._check(self._lib.zanSetTOVRAN(self._handle, value), "sending TOVRAN")

    # ---- EEPROM and serial ports ----

    def read_eeprom(self, address: int, count: int) -> bytes:
        """Reads ``count`` bytes of the EEPROM from ``address`` on (within
        its ``ZAN_EEPROM_SIZE`` bytes)."""
        with self._lock:
            self._need(c.ZAN_CAP_EEPROM, "EEPROM")
            self._eeprom_range(address, count)
            self._ready("reading the EEPROM")
            return self._read_eeprom(address, count)

    def write_eeprom(self, address: int, data: bytes, admin_code: int = 0) -> None:
        """Writes ``data`` to the EEPROM at ``address``, then reads it back.
        Bytes below ``ZAN_EEPROM_IDENTITY_SIZE`` (the identity block) need the
        camera's ``admin_code``; without it the camera ignores the write, and
        the read-back raises ``zansdk.Error``."""
        with self._lock:
            self._need(c.ZAN_CAP_EEPROM, "EEPROM")
            data = bytes(data)
            self._eeprom_range(address, len(data))
            admin_code = whole(admin_code, "admin_code", 0, 0xFFFF)
            self._ready("writing the EEPROM")
            self._set_limit(self._timeout)
            for offset in range(0, len(data), c.ZAN_MAX_DATA_COUNT):
                piece = data[offset:offset + c.ZAN_MAX_DATA_COUNT]
                buffer = (ctypes.c_uint8 * len(piece)).from_buffer_copy(piece)
                self._check(self._lib.zanWriteEEPROM(self._handle, address + offset, len(piece),
                                                     buffer, admin_code), "writing the EEPROM")
            stored = self._read_eeprom(address, len(data))
            if stored != data:
                first = next(i for i in range(len(data)) if stored[i] != data[i])
                protected = address < c.ZAN_EEPROM_IDENTITY_SIZE
                raise Error(
                    f"the camera did not store the EEPROM bytes (first difference at address "
                    f"{address + first})" + (": bytes below "
                                             f"{c.ZAN_EEPROM_IDENTITY_SIZE} need the camera's "
                                             "admin code" if protected else ""),
                    c.ZAN_ERROR_IO)

    def serial_port(self, n: int) -> SerialPort:
        """Serial port ``n`` (0 to ``params.num_serial_ports`` - 1)."""
        ports = self.last_params.num_serial_ports
        if ports == 0:
            raise Error("this camera has no serial port", c.ZAN_ERROR_NOT_SUPPORTED)
        return SerialPort(self, whole(n, "serial port", 0, ports - 1))

    # ---- Inside ----

    def _usable(self) -> None:
        if self._handle is None:
            raise Error("the camera is closed", c.ZAN_ERROR_INVALID_ARGUMENT)

    def _ready(self, what: str) -> None:
        """Refuses a call that takes an answer while pixels may be waiting."""
        self._usable()
        if self._pending is not None:
            raise Error(f"{what} is not possible while an exposure is pending: its pixels would "
                        "be taken for the answer. Call read_image() or abort_exposure() first.",
                        c.ZAN_ERROR_BUSY)

    def _need(self, capability: int, what: str) -> None:
        self._usable()
        if not self.last_params.extra_caps & capability:
            raise Error(f"this camera has no {what}", c.ZAN_ERROR_NOT_SUPPORTED)

    def _set_limit(self, seconds: Optional[float]) -> None:
        ms = 0 if seconds is None else max(1, math.ceil(seconds * 1000))
        if ms != self._limit_ms:
            if not self._lib.zanSetTimeout(self._handle, ms):
                raise self._failure("setting the time limit")
            self._limit_ms = ms

    def _failure(self, what: str, code: Optional[int] = None) -> Error:
        if code is None:
            code = self._lib.zanGetLastError()
        text = error_text(code)
        if code == c.ZAN_ERROR_TIMEOUT:
            seconds = self._limit_ms / 1000.0
            message = f"{what}: the camera did not answer within {seconds:g} s"
        elif code == c.ZAN_ERROR_NO_DEVICE:
            message = f"{what}: the camera is gone (unplugged?)"
        elif code == c.ZAN_ERROR_IO and self._first_transfer:
            message = (f"{what}: USB I/O error on the first transfer: the camera is most "
                       "likely in use by another program")
        else:
            message = f"{what}: {text}"
        if code and text not in message:
            message += f" ({text})"
        return Error(message, code)

    def _check(self, ok: int, what: str) -> None:
        if not ok:
            raise self._failure(what)
        self._first_transfer = False

    def _query(self, function: Any, what: str, *arguments: Any) -> int:
        self._usable()
        self._set_limit(self._timeout)
        value = function(self._handle, *arguments)
        code = self._lib.zanGetLastError()
        if code:
            raise self._failure(what, code)
        self._first_transfer = False
        return int(value)

    def _read_params(self) -> Params:
        self._set_limit(self._timeout)
        record = CameraParams()
        self._check(self._lib.zanGetCameraParams(self._handle, 0, ctypes.byref(record)),
                    "reading the parameter record")
        self._last_params = Params._from_c(record)
        return self._last_params

    def _read_serial(self) -> str:
        if not self._last_params.extra_caps & c.ZAN_CAP_EEPROM:
            return ""
        block = self._read_eeprom(0, c.ZAN_EEPROM_SERIAL_OFFSET + c.ZAN_EEPROM_SERIAL_SIZE)
        magic = block[c.ZAN_EEPROM_MAGIC_OFFSET:c.ZAN_EEPROM_MAGIC_OFFSET + c.ZAN_EEPROM_MAGIC_SIZE]
        if magic != c.ZAN_EEPROM_MAGIC:
            return ""
        serial = block[c.ZAN_EEPROM_SERIAL_OFFSET:].split(b"\0", 1)[0]
        if any(byte < 0x20 or byte > 0x7E for byte in serial):
            return ""
        return serial.decode("ascii")

    def _eeprom_range(self, address: int, count: int) -> None:
        whole(address, "EEPROM address", 0, c.ZAN_EEPROM_SIZE)
        whole(count, "EEPROM byte count", 0, c.ZAN_EEPROM_SIZE)
        if address + count > c.ZAN_EEPROM_SIZE:
            raise Error(f"{count} bytes at address {address} run past the end of the "
                        f"{c.ZAN_EEPROM_SIZE}-byte EEPROM", c.ZAN_ERROR_INVALID_ARGUMENT)

    def _read_eeprom(self, address: int, count: int) -> bytes:
        self._set_limit(self._timeout)
        data = bytearray()
        for offset in range(0, count, c.ZAN_MAX_DATA_COUNT):
            n = min(c.ZAN_MAX_DATA_COUNT, count - offset)
            buffer = (ctypes.c_uint8 * n)()
            self._check(self._lib.zanReadEEPROM(self._handle, address + offset, n, buffer),
                        "reading the EEPROM")
            data += bytes(buffer)
        return bytes(data)

    def _cooler(self, on: int, wire: int, what: str) -> Tuple[float, bool]:
        self._ready(what)
        self._set_limit(self._timeout)
        status, temperature = UCHAR(0), USHORT(0)
        self._check(self._lib.zanSetCooler(self._handle, on, wire, ctypes.byref(status),
                                           ctypes.byref(temperature)), what)
        return _celsius_from_wire(temperature.value), bool(status.value)

    def _cooler_query(self, what: str) -> Tuple[float, bool]:
        with self._lock:
            self._need(c.ZAN_CAP_COOLER, "cooler")
            return self._cooler(0, c.ZAN_COOLER_QUERY_SET_POINT, what)

    def _shutter_command(self, open: bool) -> int:
        self._set_limit(self._timeout)
        status = self._lib.zanSetShutter(self._handle, 1 if open else 0)
        self._check(status, "opening the shutter" if open else "closing the shutter")
        return status & 0xFFFF

    def _move_shutter(self, open: bool) -> None:
        status = self._shutter_command(open)
        deadline = time.monotonic() + (self._timeout if self._timeout is not None else 60.0)
        while status & c.ZAN_SHUTTER_MOVING:
            if time.monotonic() > deadline:
                raise Error("the shutter did not stop moving", c.ZAN_ERROR_TIMEOUT)
            time.sleep(_SHUTTER_POLL)
            status = self._shutter_command(open)
        self._shutter_open = bool(status & c.ZAN_SHUTTER_OPEN)

    def _measure_clock_rate(self) -> float:
        """Camera milliseconds per host millisecond, from two timer readings
        20 ms apart: 1 for a real camera, more for a faster simulated one."""
        self._set_limit(self._timeout)
        self._check(self._lib.zanSetTimer(self._handle, _TIMER_LOAD), "setting the timer")
        t0 = time.monotonic()
        first = self._query(self._lib.zanGetTimer, "reading the timer")
        t1 = time.monotonic()
        time.sleep(0.02)
        t2 = time.monotonic()
        second = self._query(self._lib.zanGetTimer, "reading the timer")
        t3 = time.monotonic()
        wall_ms = ((t2 + t3) - (t0 + t1)) / 2 * 1000.0
        if first <= second or first > _TIMER_LOAD or wall_ms <= 0:
            return 1.0
        return (first - second) / wall_ms

    def _geometry(self, window: Optional[Window],
                  binning: Binning) -> Tuple[Window, Tuple[int, int]]:
        params = self.last_params
        if isinstance(binning, (tuple, list)):
            if len(binning) != 2:
                raise Error(f"binning must be one factor or (x, y), got {binning!r}",
                            c.ZAN_ERROR_INVALID_ARGUMENT)
            xbin, ybin = (whole(b, "binning", 1, 255) for b in binning)
        else:
            xbin = ybin = whole(binning, "binning", 1, 255)
        if window is None:
            window = (0, 0, params.width, params.height)
        if not isinstance(window, (tuple, list)) or len(window) != 4:
            raise Error(f"window must be (x, y, width, height), got {window!r}",
                        c.ZAN_ERROR_INVALID_ARGUMENT)
        x, y = (whole(v, name, 0, 65535) for v, name in zip(window[:2], ("x", "y")))
        width, height = (whole(v, name, 1, 65535) for v, name in zip(window[2:],
                                                                       ("width", "height")))
        if x + width > params.width or y + height > params.height:
            raise Error(f"window {x},{y},{width},{height} lies outside the {params.width} x "
                        f"{params.height} sensor", c.ZAN_ERROR_INVALID_ARGUMENT)
        if width % xbin or height % ybin:
            raise Error(f"window {width} x {height} is not a multiple of the binning "
                        f"{xbin}x{ybin}", c.ZAN_ERROR_INVALID_ARGUMENT)
        return (x, y, width, height), (xbin, ybin)

    def _start(self, seconds: float, window: Optional[Window], binning: Binning, dark: bool,
               gated: bool, out: Optional[np.ndarray] = None) -> None:
        self._ready("starting an exposure")
        if not isinstance(seconds, (int, float)) or isinstance(seconds, bool) or not (
                0 <= seconds <= _MAX_EXPOSURE_MS / 1000.0):
            raise Error(f"the exposure time must be from 0 to {_MAX_EXPOSURE_MS / 1000.0} s, "
                        f"got {seconds!r}", c.ZAN_ERROR_INVALID_ARGUMENT)
        msec = round(seconds * 1000)
        (x, y, width, height), (xbin, ybin) = self._geometry(window, binning)
        shape = (height // ybin, width // xbin)
        if out is not None and not (
                isinstance(out, np.ndarray) and out.shape == shape
                and out.dtype == np.dtype("<u2") and out.flags.c_contiguous
                and out.flags.writeable):
            raise Error(f"out must be a writeable, C-contiguous uint16 array of shape {shape}",
                        c.ZAN_ERROR_INVALID_ARGUMENT)
        caps = self.last_params.extra_caps
        if dark and not caps & c.ZAN_CAP_SHUTTER:
            raise Error("this camera has no shutter for a dark frame", c.ZAN_ERROR_NOT_SUPPORTED)
        if gated and not caps & c.ZAN_CAP_GATED_EXPOSURE:
            raise Error("this camera has no gated exposure", c.ZAN_ERROR_NOT_SUPPORTED)
        if caps & c.ZAN_CAP_SHUTTER and self._shutter_open != (not dark):
            self._move_shutter(not dark)
        temperature, set_point = None, None
        if caps & c.ZAN_CAP_COOLER:
            temperature, on = self._cooler(0, c.ZAN_COOLER_QUERY_SET_POINT, "reading the cooler")
            set_point = self._set_point if on else None
        image = np.empty(shape, dtype="<u2") if out is None else out
        expose = self._lib.zanExposePixelsGated if gated else self._lib.zanExposePixels
        self._set_limit(self._timeout)
        self._check(self._lib.zanClearPixels(self._handle, 0, 0), "clearing the camera")
        exposure = Exposure(start=datetime.datetime.now(datetime.timezone.utc),
                            seconds=msec / 1000.0, window=(x, y, width, height),
                            binning=(xbin, ybin), dark=bool(dark), gated=bool(gated),
                            temperature=temperature, set_point=set_point, shape=shape)
        pending = _Pending(exposure, msec, image)
        pending.predicted_end = pending.started + msec / (self._clock_rate or 1.0) / 1000.0
        # Pending before the command goes out: an interrupt from here on
        # leaves the clean-up to _abort_pending.
        self._pending = pending
        try:
            self._check(expose(self._handle, 0, 0, x, y, width, height, xbin, ybin, msec),
                        "starting the exposure")
        except BaseException:
            self._abort_pending()
            raise

    def _finish(self, deadline: Optional[float], limit: Optional[float]) -> np.ndarray:
        pending = self._pending
        assert pending is not None
        try:
            self._receive(pending, deadline, limit)
        except Error as error:
            if error.code == c.ZAN_ERROR_NO_DEVICE:
                self._pending = None
            else:
                self._abort_pending()
            raise
        except BaseException:
            self._abort_pending()
            raise
        self._pending = None
        self.last_exposure = pending.exposure
        _remember(pending.image, pending.exposure)
        return pending.image

    def _read_file(self, pending: _Pending, limit: float) -> Tuple[bool, int]:
        """One ReadFile of the rest of the image under `limit` seconds: the
        library's zanReadPixels, through the exported ReadFile so that the
        bytes that arrived before a time limit ran out are known."""
        self._set_limit(limit)
        transferred = ULONG(0)
        ok = self._lib.ReadFile(self._handle, pending.address + pending.received,
                                pending.image.nbytes - pending.received,
                                ctypes.byref(transferred), None)
        pending.received += transferred.value
        return bool(ok), transferred.value

    def _receive(self, pending: _Pending, deadline: Optional[float],
                 limit: Optional[float]) -> None:
        total = pending.image.nbytes
        while pending.received < total:
            slice_seconds = _WAIT_SLICE
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Error(f"no image from the camera within {limit:g} s; the exposure "
                                "was cleared", c.ZAN_ERROR_TIMEOUT)
                slice_seconds = min(slice_seconds, left)
            ok, got = self._read_file(pending, slice_seconds)
            if ok:
                if got == 0 and pending.received == 0:
                    continue  # the zero-length end of an earlier answer
                if pending.received < total:
                    raise Error(f"short readout: the camera sent {pending.received // 2} of the "
                                f"{total // 2} pixels of the window", c.ZAN_ERROR_INCOMPLETE)
                break
            code = self._lib.zanGetLastError()
            if code != c.ZAN_ERROR_TIMEOUT:
                raise self._failure("reading the image", code)
        self._first_transfer = False

    def _abort_pending(self) -> None:
        """Clears the camera and reads whatever pixels are still on their
        way, so that the next answer is the camera's own. Itself shielded
        from KeyboardInterrupt: an interrupt restarts it."""
        pending = self._pending
        if pending is None:
            return
        for _ in range(3):
            try:
                self._set_limit(self._timeout)
                if self._lib.zanClearPixels(self._handle, 0, 0):
                    if pending.received < pending.image.nbytes:
                        self._drain(pending)
                break
            except KeyboardInterrupt:
                continue
        self._pending = None

    def _drain(self, pending: _Pending) -> None:
        while pending.received < pending.image.nbytes:
            ok, got = self._read_file(pending, _DRAIN_LIMIT)
            if ok:
                return  # the camera's message ended
            if got == 0:
                return  # nothing more on its way (time limit), or the camera is gone

# SPDX-License-Identifier: MIT
"""The camera, opened through libzansdk's C++ session layer (zansdk._core).

This module gives the session the package's documented names, its manual
and its type hints. What a camera session is (the window and binning rule,
degrees Celsius, the clock rate, the shutter's settling, the pending-pixels
guard, the serial number, what an earlier program left on the camera, the
facts of a frame) is the layer's alone.
"""

from __future__ import annotations

import dataclasses
import math
import numbers
import threading
import weakref
from typing import Any, Dict, List, Literal, Optional, Tuple, Union

import numpy as np

from . import _core
from .errors import Error
from .records import Binning, Params, Window

DEFAULT_TIMEOUT = 5.0
"""Seconds each exchange with the camera may take unless a call says otherwise."""

Exposure = _core.Exposure
Plan = _core.Plan

# The exposure behind each image still alive, for zansdk.fits.
_exposures: Dict[int, Tuple["weakref.ref[np.ndarray]", Exposure]] = {}
_exposures_lock = threading.Lock()


def exposure_of(image: Any) -> Optional[Exposure]:
    """The exposure that produced `image` (the very array that expose() or
    read_image() returned, or filled as out=), else None."""
    with _exposures_lock:
        entry = _exposures.get(id(image))
    return entry[1] if entry is not None and entry[0]() is image else None


def _remember(image: np.ndarray, exposure: Exposure) -> np.ndarray:
    key = id(image)

    def forget(_: Any) -> None:
        with _exposures_lock:
            if key in _exposures and _exposures[key][0]() is None:
                del _exposures[key]

    with _exposures_lock:
        _exposures[key] = (weakref.ref(image, forget), exposure)
    return image


def _milliseconds(seconds: Optional[float], name: str) -> int:
    """A time limit for the layer: whole milliseconds, 0 for none."""
    if seconds is None:
        return 0
    if isinstance(seconds, bool) or not isinstance(seconds, numbers.Real):
        raise TypeError(f"{name} must be a number of seconds or None, not "
                        f"{type(seconds).__name__}")
    if not seconds > 0 or math.isinf(seconds):
        raise ValueError(f"{name} must be a number of seconds above 0 or None, got {seconds!r}")
    return max(1, math.ceil(seconds * 1000))


def _frame(dark: bool, frame: Optional[str]) -> str:
    if frame is None:
        return "dark" if dark else "light"
    if not isinstance(frame, str):
        raise TypeError(f"frame must be a str, not {type(frame).__name__}")
    if dark and frame not in ("dark", "bias"):
        raise ValueError(f"dark=True is a dark frame, not frame={frame!r}")
    return frame


class Camera:
    """One open camera.

    Get one from ``zansdk.open()`` or ``zansdk.cameras()``. A Camera is a
    context manager: ``with zansdk.open() as cam: image = cam.expose(2.0)``
    closes it at the end of the block; ``close()`` does the same.

    A camera that fails raises ``zansdk.Error`` (with ``code``); a mistake
    in a call raises ``TypeError`` or ``ValueError`` before anything is
    sent. Each exchange with the camera may take at most ``timeout`` seconds
    (default 5; None waits for ever). Calls on one Camera from several
    threads take turns; other threads keep running while one waits for the
    camera.

    Taking pictures:

    - ``expose(seconds, window=, binning=, dark=, frame=, gated=, timeout=,
      out=)`` returns the image as a ``numpy.ndarray`` of ``uint16``, shape
      ``(rows, columns)`` after binning, top row first. Ctrl-C during
      ``expose`` clears the camera and raises ``KeyboardInterrupt``, and the
      camera is ready for the next call.
    - ``start_exposure(...)``, ``exposure_remaining()``, ``read_image()`` and
      ``abort_exposure()`` do the same in steps, for scripts that do
      something else meanwhile.
    - ``plan(window, binning)`` tells which window the camera will read.

    While an exposure is pending (started and its image not yet read), the
    camera's pixels wait on its reply endpoint once the exposure time is
    over, and the answer of any query would be pixel bytes. So every call
    that needs an answer from the camera (parameters, temperature, cooler,
    shutter, EEPROM, serial ports) raises ``zansdk.Error`` with code
    ``ZAN_ERROR_BUSY`` until ``read_image()`` or ``abort_exposure()``.
    ``model``, ``firmware_version``, ``build_number``, ``serial`` and
    ``last_params`` are read when the camera is opened and stay available.

    Also: ``params`` and ``set_params(...)``, ``temperature``, ``cooler_on``,
    ``set_cooler(celsius)``, ``cooler_off()``, ``set_point``, ``shutter`` and
    ``set_shutter(open)``, ``set_tovran(value)``, ``read_eeprom(address,
    count)`` and ``write_eeprom(address, data, admin_code=0)``,
    ``serial_port(n)`` with ``write``, ``read`` and ``property``.
    """

    def __init__(self, core: _core.Session) -> None:
        """Cameras come from ``zansdk.open()`` and ``zansdk.cameras()``."""
        self._core = core

    # ---- Identity, read when the camera was opened ----

    @property
    def model(self) -> int:
        """The camera model number (16 bits)."""
        return self._core.model

    @property
    def firmware_version(self) -> int:
        """The firmware version (32 bits: 0x01020003 is 1.2.3)."""
        return self._core.firmware_version

    @property
    def firmware(self) -> str:
        """The firmware version as text, e.g. "1.2.3"."""
        return self._core.firmware

    @property
    def build_number(self) -> int:
        """The firmware build number (16 bits)."""
        return self._core.build_number

    @property
    def serial(self) -> str:
        """The serial number from the EEPROM's identity block; "" when the
        camera has no EEPROM or the block is missing or unreadable."""
        return self._core.serial

    @property
    def instrument(self) -> str:
        """The camera's name as the INSTRUME card states it."""
        return self._core.instrument

    @property
    def last_params(self) -> Params:
        """The parameter record as last read or set (without an exchange, so
        also while an exposure is pending)."""
        return Params(**self._core.last_params)

    # ---- Lifetime ----

    def close(self) -> None:
        """Closes the camera; a pending exposure is aborted first (also one
        that another thread is reading). Closing twice does nothing."""
        self._core.close()

    @property
    def closed(self) -> bool:
        """True once ``close()`` was called. A closed camera's calls raise
        ``ValueError``."""
        return self._core.closed

    def __enter__(self) -> "Camera":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __del__(self) -> None:
        core = getattr(self, "_core", None)
        if core is not None:
            core.close()

    def __repr__(self) -> str:
        if self._core.closed:
            return "<zansdk.Camera closed>"
        return f"<zansdk.Camera model {self.model} serial {self.serial!r}>"

    @property
    def timeout(self) -> Optional[float]:
        """Seconds each exchange with the camera may take (None: no limit)."""
        ms = self._core.time_limit_ms
        return ms / 1000.0 if ms else None

    @timeout.setter
    def timeout(self, seconds: Optional[float]) -> None:
        self._core.time_limit_ms = _milliseconds(seconds, "timeout")

    # ---- Parameter record ----

    @property
    def params(self) -> Params:
        """The parameter record, read from the camera now."""
        return Params(**self._core.refresh_params())

    def set_params(self, params: Optional[Params] = None, /, **fields: Any) -> Params:
        """Sends a parameter record: ``params`` (default: the record read
        from the camera now) with ``fields`` replaced, e.g.
        ``set_params(width=640, height=480)``. Porches and ``vclk_delay``
        travel as one byte, pixel sizes as 8.8 fixed point (0 to below 256
        um); ``bits_per_pixel``, ``num_serial_ports`` and ``extra_caps``
        belong to the camera and are not sent. Returns the record the camera
        reports afterwards; later exposures use its sensor size."""
        if params is None:
            params = self.params
        elif not isinstance(params, Params):
            raise TypeError(f"params must be a zansdk.Params, not {type(params).__name__}")
        return Params(**self._core.set_params({**dataclasses.asdict(params), **fields}))

    # ---- Exposures ----

    def plan(self, window: Optional[Window] = None, binning: Binning = 1) -> Plan:
        """The window the camera reads for ``window`` and ``binning`` (as
        ``expose`` takes them), without an exchange: ``.window``,
        ``.binning``, ``.shape`` of the image, and ``.trimmed`` and ``.note``
        when a size was trimmed to whole bins. Raises ``ValueError`` for a
        window the camera cannot read."""
        return self._core.plan(window, binning)

    def expose(self, seconds: float, *, window: Optional[Window] = None, binning: Binning = 1,
               dark: bool = False, frame: Optional[str] = None, gated: bool = False,
               timeout: Optional[float] = None, out: Optional[np.ndarray] = None) -> np.ndarray:
        """Runs one exposure and returns its image.

        ``seconds``: exposure time (millisecond steps, 0 to 4294967.295).
        ``window``: ``(x, y, width, height)`` in sensor pixels (default: the
        whole sensor); it must lie on the sensor, and a width or height that
        is not a multiple of the binning is trimmed to one (with a
        ``UserWarning`` that says so).
        ``binning``: one factor for both axes or ``(x, y)``, 1 to 255.
        ``frame``: "light" (default), "dark", "bias" (exposure 0) or "flat";
        the shutter is closed for dark and bias frames (``dark=True`` is
        ``frame="dark"``). ``gated``: a gated exposure (needs
        ``ZAN_CAP_GATED_EXPOSURE``).
        ``timeout``: most seconds to wait for the image once the exposure
        has started; None: the rest of the exposure and a readout allowance.
        ``out``: an array to read into and return instead of a new one (C
        contiguous, writeable ``uint16`` of the image's shape), which spares
        a large frame the cost of fresh memory; after a failure its contents
        are undefined.

        Returns a ``numpy.ndarray`` of ``uint16`` with the binned shape
        (``plan(window, binning).shape``), top row first, read by the
        library straight into the array's memory. Ctrl-C (KeyboardInterrupt)
        clears the camera, which is then ready again; a time limit that runs
        out also clears it and raises ``zansdk.Error`` with code
        ``ZAN_ERROR_TIMEOUT``. The frame's facts, for FITS headers, are in
        ``last_exposure``.
        """
        image, exposure = self._core.expose(
            seconds, window, binning, _frame(dark, frame), bool(gated),
            _milliseconds(timeout, "timeout") or None, out)
        return _remember(image, exposure)

    def start_exposure(self, seconds: float, *, window: Optional[Window] = None,
                       binning: Binning = 1, dark: bool = False, frame: Optional[str] = None,
                       gated: bool = False, out: Optional[np.ndarray] = None) -> None:
        """Starts an exposure as ``expose`` does, and returns at once.

        Then ``exposure_remaining()`` tells how long it still runs and
        ``read_image()`` waits for the image; ``abort_exposure()`` drops it.
        Until one of the two, calls that need an answer from the camera
        raise ``zansdk.Error`` (code ``ZAN_ERROR_BUSY``). The first exposure
        of a Camera measures how fast the camera's clock runs against the
        host's (some 200 ms), so that ``exposure_remaining`` can follow it.
        """
        self._core.start_exposure(seconds, window, binning, _frame(dark, frame), bool(gated),
                                  out)

    def exposure_remaining(self) -> float:
        """Seconds (host clock) until the pending exposure ends; 0.0 once it
        has ended or when none is pending. Asks the camera's timer while the
        end is not near (its answer cannot be pixel bytes yet) and predicts
        the rest; never waits behind a readout in another thread."""
        return self._core.exposure_remaining()

    @property
    def exposure_pending(self) -> bool:
        """True from ``start_exposure`` until its image is read or aborted."""
        return self._core.exposure_pending

    def read_image(self, timeout: Optional[float] = None) -> np.ndarray:
        """Waits for the pending exposure's image and returns it, as
        ``expose`` does. ``timeout``: most seconds to wait from now; None:
        the rest of the exposure and a readout allowance. Raises
        ``RuntimeError`` when no exposure is pending."""
        image, exposure = self._core.read_image(_milliseconds(timeout, "timeout") or None)
        return _remember(image, exposure)

    def abort_exposure(self) -> None:
        """Clears the camera, dropping the pending exposure and any of its
        pixels already on their way; the camera is then ready. A read in
        another thread stops and raises ``zansdk.Error``. Does nothing when
        no exposure is pending."""
        self._core.abort_exposure()

    @property
    def last_exposure(self) -> Optional[Exposure]:
        """The facts of the last frame read whole (None before the first):
        what its FITS header states."""
        return self._core.last_frame

    # ---- Cooler, shutter, TOVRAN ----

    @property
    def temperature(self) -> float:
        """The sensor temperature in degrees Celsius (read-only: the cooler
        stays as it is)."""
        return self._core.cooler()[0]

    @property
    def cooler_on(self) -> bool:
        """Whether the cooler is on (regulating)."""
        return self._core.cooler()[1]

    def set_cooler(self, celsius: float) -> None:
        """Switches the cooler on with a set point in degrees Celsius (-273
        to 100; ``ValueError`` outside). The sensor then moves toward it at
        the camera's pace; poll ``temperature`` to follow it."""
        self._core.set_cooler(celsius)

    def cooler_off(self) -> None:
        """Switches the cooler off; the sensor drifts back to ambient."""
        self._core.cooler_off()

    @property
    def set_point(self) -> Optional[float]:
        """The set point this Camera sent, while the cooler is on by its
        command (None otherwise: a cooler found on has a set point nobody
        here knows)."""
        return self._core.set_point

    @property
    def shutter(self) -> Literal["open", "closed", "unknown"]:
        """"open" or "closed" as the shutter was last moved through this
        Camera (by ``set_shutter`` or an exposure); "unknown" before that,
        as the camera has no command that only reads it."""
        if not self._core.has_shutter:
            raise Error("this camera has no shutter", _core.ZAN_ERROR_NOT_SUPPORTED)
        state = self._core.shutter_open
        return "unknown" if state is None else "open" if state else "closed"

    def set_shutter(self, open: bool) -> None:
        """Opens (True) or closes (False) the shutter and waits until its
        blades have stopped."""
        self._core.move_shutter(bool(open))

    def set_tovran(self, value: int) -> None:
        """Sends the TOVRAN setting (0 to 255)."""
        self._core.set_tovran(value)

    # ---- EEPROM and serial ports ----

    def read_eeprom(self, address: int, count: int) -> bytes:
        """Reads ``count`` bytes of the EEPROM from ``address`` on (within
        its ``ZAN_EEPROM_SIZE`` bytes)."""
        return self._core.eeprom_read(address, count)

    def write_eeprom(self, address: int, data: bytes, admin_code: int = 0) -> None:
        """Writes ``data`` to the EEPROM at ``address``, then reads it back.
        Bytes below ``ZAN_EEPROM_IDENTITY_SIZE`` (the identity block) need the
        camera's ``admin_code``; without it the camera ignores the write, and
        the read-back raises ``zansdk.Error``."""
        self._core.eeprom_write(address, data, admin_code)

    def serial_port(self, n: int) -> "SerialPort":
        """Serial port ``n`` (0 to ``last_params.num_serial_ports`` - 1)."""
        return SerialPort(self, self._core.serial_port_number(n))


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
        self.camera._core.serial_write(self.index, data, bool(flush))

    def read(self, count: int = _core.ZAN_MAX_DATA_COUNT) -> bytes:
        """Returns up to ``count`` of the bytes the port has received (none
        when nothing is waiting); does not wait for more."""
        return self.camera._core.serial_read(self.index, count)

    def property(self, index: int) -> int:
        """A property of the port (``ZAN_SERIAL_BYTES_WAITING``,
        ``ZAN_SERIAL_BAUD_HUNDREDS``, ``ZAN_SERIAL_BUFFER_FREE``,
        ``ZAN_SERIAL_BUFFER_SIZE``, ``ZAN_SERIAL_OVERRUNS``); unknown
        properties read 0."""
        return self.camera._core.serial_property(self.index, index)


def cameras(*, timeout: Optional[float] = DEFAULT_TIMEOUT) -> List[Camera]:
    """Opens every attached camera and returns them (an empty list when none
    is attached), in the library's order, leaving out any that another
    program holds. ``timeout``: seconds each exchange may take, for each
    Camera's ``timeout`` (None: no limit). Raises ``zansdk.Error`` when
    cameras are attached but none could be opened (for lack of permission,
    say: the message names the fix)."""
    limit = _milliseconds(timeout, "timeout")
    return [Camera(core) for core in _core.open_all(limit) if core is not None]


def open(camera: Union[int, str] = 0, *,
         timeout: Optional[float] = DEFAULT_TIMEOUT) -> Camera:
    """Opens one camera: ``camera`` is its index in the library's order (as
    ``zancam list`` shows it, cameras held elsewhere counted) or its serial
    number (``Camera.serial``). The other cameras are left as they were, so
    a program may open each of several cameras on its own, also while it
    holds another. What an earlier program left on the camera (an
    exposure's unread pixels) is read away first. Raises ``zansdk.Error``:
    ``ZAN_ERROR_NOT_FOUND`` (with the USB identifiers looked for) when there
    is no such camera, ``ZAN_ERROR_IO`` when another program holds it."""
    if isinstance(camera, bool) or not isinstance(camera, (int, str)):
        raise TypeError(f"camera must be an index or a serial number, not "
                        f"{type(camera).__name__}")
    if isinstance(camera, int):
        if camera < 0:
            raise ValueError(f"camera index must be 0 or more, got {camera}")
        camera = str(camera)
    return Camera(_core.open(camera, _milliseconds(timeout, "timeout")))

# SPDX-License-Identifier: MIT
"""FITS headers and files of camera images, with astropy.

``header(camera, image, **fields)`` gives the keywords zancam writes for an
image that ``Camera.expose`` or ``Camera.read_image`` returned:
``DATE-OBS`` (UTC start, milliseconds), ``EXPTIME`` and ``EXPOSURE``
(seconds), ``XBINNING``/``YBINNING``, ``XPIXSZ``/``YPIXSZ`` and ``PIXSIZE1``/``PIXSIZE2``
(micrometres to 0.01, binning included), ``XORGSUBF``/``YORGSUBF`` (window
origin in binned pixels), ``CCD-TEMP`` and ``SET-TEMP``
(with a cooler), ``IMAGETYP`` and ``FRAME``, ``INSTRUME``, ``SERIALNO``,
``ROWORDER`` (``'TOP-DOWN'``), ``GATED`` and ``SWCREATE``.

``fields`` add or replace keywords: the name upper-cased with ``_`` as
``-`` (``object="M42"`` is ``OBJECT``, ``set_temp=-10`` is ``SET-TEMP``);
a value ``None`` removes the keyword, a ``(value, comment)`` pair sets a
comment too; long strings continue on ``CONTINUE`` cards. ``frame="flat"`` (light, dark, bias or flat) sets ``IMAGETYP``
and ``FRAME`` together.

``write(path, image, camera, **fields)`` writes a 16-bit FITS file with that
header, ``DATE`` and checksums, which ``fitsverify`` accepts. The file
appears only when complete, and an existing file is kept unless
``overwrite=True``.
"""

from __future__ import annotations

import datetime
import os
import tempfile
from typing import Any, Tuple

import numpy as np

from . import __version__
from .camera import Camera, exposure_of
from .records import Exposure
from .constants import ZAN_ERROR_INVALID_ARGUMENT, ZAN_ERROR_NOT_SUPPORTED
from .errors import Error

try:
    from astropy.io import fits as _fits
except ImportError:  # astropy is recommended, not required
    _fits = None

SERIAL_KEYWORD = "SERIALNO"

# The longest string value that fits one card: 80 columns less "KEYWORD = ''".
_ONE_CARD = 68

_FRAMES = {"light": "Light", "dark": "Dark", "bias": "Bias", "flat": "Flat"}


def _astropy() -> Any:
    if _fits is None:
        raise Error("zansdk.fits needs astropy: install python3-astropy (or pip install astropy)",
                    ZAN_ERROR_NOT_SUPPORTED)
    return _fits


def _exposure(camera: Camera, image: np.ndarray) -> Exposure:
    exposure = exposure_of(image)
    if exposure is None:
        raise Error("the image is not one that this package read from a camera (pass the very "
                    "array that expose() or read_image() returned)", ZAN_ERROR_INVALID_ARGUMENT)
    return exposure


def _frame_type(exposure: Exposure) -> str:
    if exposure.dark:
        return "bias" if exposure.seconds == 0 else "dark"
    return "light"


def header(camera: Camera, image: np.ndarray, **fields: Any) -> Any:
    """The ``astropy.io.fits.Header`` of ``image`` taken with ``camera``:
    the keywords zancam writes, then ``fields`` (see the module's help)."""
    fits = _astropy()
    exposure = _exposure(camera, image)
    xbin, ybin = exposure.binning
    x, y, _, _ = exposure.window
    params = camera.last_params
    # As zancam writes them: the 8.8 record to a hundredth of a micrometre.
    width_um = round(params.pixel_width_um * 100) / 100
    height_um = round(params.pixel_height_um * 100) / 100
    frame = _FRAMES[_frame_type(exposure)]
    requested = fields.pop("frame", None)
    if requested is not None:
        if str(requested).lower() not in _FRAMES:
            raise Error(f"frame must be one of {', '.join(_FRAMES)}, got {requested!r}",
                        ZAN_ERROR_INVALID_ARGUMENT)
        frame = _FRAMES[str(requested).lower()]
    start = exposure.start.astimezone(datetime.timezone.utc)
    cards: list[Tuple[str, Any, str]] = [
        ("DATE-OBS", start.strftime("%Y-%m-%dT%H:%M:%S.") + f"{start.microsecond // 1000:03d}",
         "UTC start of the exposure"),
        ("EXPTIME", exposure.seconds, "[s] exposure time"),
        ("EXPOSURE", exposure.seconds, "[s] exposure time"),
        ("XBINNING", xbin, "binning factor in width"),
        ("YBINNING", ybin, "binning factor in height"),
        ("XPIXSZ", width_um * xbin, "[um] pixel width, binning included"),
        ("YPIXSZ", height_um * ybin, "[um] pixel height, binning included"),
        ("PIXSIZE1", width_um * xbin, "[um] pixel width, binning included"),
        ("PIXSIZE2", height_um * ybin, "[um] pixel height, binning included"),
        ("XORGSUBF", x // xbin, "window origin x, binned pixels"),
        ("YORGSUBF", y // ybin, "window origin y, binned pixels"),
    ]
    if exposure.temperature is not None:
        cards.append(("CCD-TEMP", exposure.temperature, "[C] sensor temperature at the start"))
        if exposure.set_point is not None:
            cards.append(("SET-TEMP", exposure.set_point, "[C] cooler set point"))
    cards += [
        ("IMAGETYP", f"{frame} Frame", "frame type"),
        ("FRAME", frame, "frame type"),
        ("INSTRUME", f"Zan CCD model {camera.model}", "camera"),
    ]
    if camera.serial:
        cards.append((SERIAL_KEYWORD, camera.serial, "camera serial number"))
    cards += [
        ("ROWORDER", "TOP-DOWN", "first row is the top of the image"),
        ("GATED", exposure.gated, "gated exposure"),
        ("SWCREATE", f"zansdk {__version__} (Python)", "software"),
    ]
    result = fits.Header()
    for name, value, comment in cards:
        result[name] = (value, comment)
    for key, given in fields.items():
        name = key.upper().replace("_", "-")
        value, comment = given if isinstance(given, tuple) else (given, None)
        if value is None:
            result.remove(name, ignore_missing=True)
            continue
        if isinstance(value, str) and any(ord(ch) < 0x20 or ord(ch) > 0x7E for ch in value):
            raise Error(f"{name} must be printable ASCII, got {value!r}",
                        ZAN_ERROR_INVALID_ARGUMENT)
        try:
            result[name] = (value, comment) if comment is not None else value
        except (ValueError, KeyError) as error:
            raise Error(f"cannot set FITS keyword {name}: {error}",
                        ZAN_ERROR_INVALID_ARGUMENT) from None
    # Strings longer than a card continue on CONTINUE cards, a convention
    # that LONGSTRN announces, as zancam writes it.
    long = [i for i, card in enumerate(result.cards)
            if isinstance(card.value, str) and len(card.value) > _ONE_CARD]
    if long and "LONGSTRN" not in result:
        result.insert(long[0], ("LONGSTRN", "OGIP 1.0", "The OGIP Long String Convention is used"))
    return result


def write(path: "os.PathLike[str] | str", image: np.ndarray, camera: Camera, *,
          overwrite: bool = False, **fields: Any) -> None:
    """Writes ``image`` with ``header(camera, image, **fields)`` to a FITS
    file at ``path`` (16-bit unsigned, ``BZERO`` 32768), with ``DATE`` and
    the ``CHECKSUM``/``DATASUM`` keywords. The file is written beside its
    final name and appears there only when complete; an existing file is an
    error unless ``overwrite``."""
    fits = _astropy()
    cards = header(camera, image, **fields)
    path = os.fspath(path)
    if os.path.isdir(path):
        raise Error(f"{path} is a directory", ZAN_ERROR_INVALID_ARGUMENT)
    if os.path.exists(path) and not overwrite:
        raise Error(f"{path} exists (pass overwrite=True to replace it)",
                    ZAN_ERROR_INVALID_ARGUMENT)
    cards["DATE"] = (datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S"),
                     "UTC date the file was written")
    hdu = fits.PrimaryHDU(data=np.asarray(image, dtype=np.uint16), header=cards)
    directory, base = os.path.split(os.path.abspath(path))
    try:
        descriptor, temporary = tempfile.mkstemp(prefix=f".{base}.part", dir=directory)
    except OSError as error:
        raise Error(f"cannot write {path}: {error.strerror}") from None
    try:
        with os.fdopen(descriptor, "wb") as out:
            hdu.writeto(out, checksum=True)
            out.flush()
            os.fsync(out.fileno())
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(temporary, 0o666 & ~mask)
        if overwrite:
            os.replace(temporary, path)
        else:
            os.link(temporary, path)  # fails rather than replace a file that appeared meanwhile
            os.unlink(temporary)
    except OSError as error:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise Error(f"cannot write {path}: {error.strerror or error}") from None
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise

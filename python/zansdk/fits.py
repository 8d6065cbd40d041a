# SPDX-License-Identifier: MIT
"""FITS headers and files of camera images, with astropy.

``header(source, **fields)`` gives the header of a frame: the cards that
libzansdk's session layer makes from the frame's facts (the same cards
zancam and the INDI driver write: ``DATE-OBS``, ``EXPTIME``, ``EXPOSURE``,
the binning, the pixel sizes, the subframe origin in binned pixels, the
temperatures, the frame type, ``INSTRUME``, ``SERIALNO``, ``ROWORDER``,
``GATED``), then ``SWCREATE``. ``source`` is the image as
``Camera.expose`` or ``Camera.read_image`` returned it, or the frame's
``zansdk.Exposure`` (``Camera.last_exposure``); ``header(camera, image)``
also works.

``write(path, data, source, **fields)`` writes ``data`` with that header,
``DATE`` and checksums, which ``fitsverify`` accepts: the camera's image
itself (16-bit unsigned, ``BZERO`` 32768; ``source`` may then be left out
or be the Camera), or an array computed from it (a float array, a
dark-subtracted frame) of the same shape, with ``source`` naming the frame
it came from. The file appears only when complete, and an existing file is
kept unless ``overwrite=True``; a file that cannot be written raises
``OSError``.

``fields`` set the frame's cards and these others, by their lower-case
names with ``_`` for ``-`` (``object="M42"`` is ``OBJECT``, ``set_temp=-10``
is ``SET-TEMP``): %(descriptive)s. A value ``None`` removes the card, a
``(value, comment)`` pair sets a comment too; long strings continue on
``CONTINUE`` cards. ``frame="flat"`` (light, dark, bias or flat) states
another frame type. Any other keyword argument is a ``TypeError``, so that
a misspelt one does not become a card; other cards go in ``cards={"KEYWORD":
value}``.
"""

from __future__ import annotations

import contextlib
import datetime
import errno
import os
import re
import tempfile
from typing import Any, Dict, Mapping, Optional, Tuple, Union

import numpy as np

from . import __version__, _core
from .camera import Camera, Exposure, exposure_of

try:
    from astropy.io import fits as _fits  # type: ignore[import]
except ImportError as _missing:  # astropy is recommended, not required
    raise ImportError("zansdk.fits needs astropy: install python3-astropy "
                      "(or pip install astropy)") from _missing

# Cards that describe an observation rather than the frame: what a capture
# program commonly adds.
DESCRIPTIVE = ("OBJECT", "OBSERVER", "TELESCOP", "FILTER", "ORIGIN", "AUTHOR", "OBJCTRA",
               "OBJCTDEC", "RA", "DEC", "EQUINOX", "AIRMASS", "FOCALLEN", "APTDIA", "APTAREA",
               "SITELAT", "SITELONG", "SITEELEV", "FOCUSPOS", "FOCUSTEM", "PIERSIDE", "SWCREATE")
__doc__ %= {"descriptive": ", ".join(f"``{k.lower()}``" for k in DESCRIPTIVE)}

_KEYWORDS = frozenset(_core.frame_keywords()) | frozenset(DESCRIPTIVE)
_KEYWORD = re.compile(r"[A-Z0-9_-]{1,8}")
# The longest string value that fits one card: 80 columns less "KEYWORD = ''".
_ONE_CARD = 68

Source = Union[np.ndarray, Exposure, Camera]
_NUMBERS = (int, float, np.integer, np.floating)


def _exposure(source: Any, image: Any, function: str) -> Exposure:
    if isinstance(source, Exposure):
        return source
    if isinstance(source, Camera):
        source = image
    elif source is None:
        source = image
    if not isinstance(source, np.ndarray):
        raise TypeError(f"{function}() needs the frame's image or zansdk.Exposure as its source, "
                        f"not {type(source).__name__}")
    exposure = exposure_of(source)
    if exposure is None:
        raise ValueError("the image is not one that this package read from a camera: pass the "
                         "very array that expose() or read_image() returned, or its "
                         "zansdk.Exposure (Camera.last_exposure), as the source")
    return exposure


def _card_value(name: str, given: Any) -> Tuple[Any, Optional[str]]:
    value, comment = given if isinstance(given, tuple) and len(given) == 2 else (given, None)
    if isinstance(value, str) and any(ord(ch) < 0x20 or ord(ch) > 0x7E for ch in value):
        raise ValueError(f"{name} must be printable ASCII, got {value!r}")
    if value is not None and not isinstance(value, (str, *_NUMBERS)):
        raise TypeError(f"{name} must be a str, bool or number, not {type(value).__name__}")
    return value, comment


def _header(exposure: Exposure, fields: Dict[str, Any], cards: Optional[Mapping[str, Any]],
            function: str) -> Any:
    settings = []
    frame = fields.pop("frame", None)
    for key, given in fields.items():
        name = key.upper().replace("_", "-")
        if name not in _KEYWORDS:
            raise TypeError(f"{function}() got an unexpected keyword argument {key!r} (other cards "
                            "go in cards={...})")
        settings.append((name, given))
    if cards is not None:
        if not isinstance(cards, Mapping):
            raise TypeError(f"cards must be a mapping of keyword to value, not "
                            f"{type(cards).__name__}")
        for name, given in cards.items():
            if not isinstance(name, str) or not _KEYWORD.fullmatch(name):
                raise ValueError(f"{name!r} is not a FITS keyword (1 to 8 of A-Z, 0-9, _ and -)")
            settings.append((name, given))
    if frame is not None and not isinstance(frame, str):
        raise TypeError(f"frame must be a str, not {type(frame).__name__}")
    result = _fits.Header()
    for keyword, card_value, card_comment in exposure.cards(frame):
        result[keyword] = (card_value, card_comment)
    result["SWCREATE"] = (f"zansdk {__version__} (Python)", "software")
    for name, given in settings:
        value, comment = _card_value(name, given)
        if value is None:
            result.remove(name, ignore_missing=True)
            continue
        try:
            result[name] = (value, comment) if comment is not None else value
        except (ValueError, KeyError) as error:
            raise ValueError(f"cannot set FITS keyword {name}: {error}") from None
    # Strings longer than a card continue on CONTINUE cards, a convention
    # that LONGSTRN announces.
    long = [i for i, card in enumerate(result.cards)
            if isinstance(card.value, str) and len(card.value) > _ONE_CARD]
    if long and "LONGSTRN" not in result:
        result.insert(long[0], ("LONGSTRN", "OGIP 1.0", "The OGIP Long String Convention is used"))
    return result


def header(source: Source, image: Optional[np.ndarray] = None, *,
           cards: Optional[Mapping[str, Any]] = None, **fields: Any) -> Any:
    """The ``astropy.io.fits.Header`` of a frame: ``source`` is its image as
    the camera returned it, or its ``zansdk.Exposure``, or the Camera with
    the image as ``image``. The frame's cards, then ``fields`` and ``cards``
    (see the module's help)."""
    return _header(_exposure(source, image, "header"), fields, cards, "header")


def write(path: "os.PathLike[str] | str", data: np.ndarray, source: Optional[Source] = None, *,
          overwrite: bool = False, cards: Optional[Mapping[str, Any]] = None,
          **fields: Any) -> None:
    """Writes ``data`` to a FITS file at ``path`` with the header of the
    frame it shows (``header(source, data, **fields)``), ``DATE`` and the
    ``CHECKSUM``/``DATASUM`` keywords. ``data`` is the camera's image
    (``source`` left out or the Camera), or an array of its shape computed
    from it, whose ``source`` is that image or its ``zansdk.Exposure``;
    uint16 data is written as 16-bit unsigned (``BZERO`` 32768), floats as
    IEEE floats. The file is written beside its final name and appears there
    only when complete; an existing file is ``FileExistsError`` unless
    ``overwrite``, and any other file that cannot be written an
    ``OSError``."""
    exposure = _exposure(source, data, "write")
    if not isinstance(data, np.ndarray):
        raise TypeError(f"data must be a numpy.ndarray, not {type(data).__name__}")
    if data.dtype.kind not in "uif":
        raise TypeError(f"data must be of integers or floats, not {data.dtype}")
    if data.shape != tuple(exposure.shape):
        raise ValueError(f"data of shape {data.shape} is not the frame's {tuple(exposure.shape)}")
    cards_of_frame = _header(exposure, fields, cards, "write")
    path = os.fspath(path)
    if os.path.isdir(path):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if not overwrite and os.path.lexists(path):
        raise FileExistsError(errno.EEXIST, "file exists (pass overwrite=True to replace it)",
                              path)
    cards_of_frame["DATE"] = (
        datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S"),
        "UTC date the file was written")
    hdu = _fits.PrimaryHDU(data=data, header=cards_of_frame)
    _write_whole(path, lambda out: hdu.writeto(out, checksum=True), overwrite)


def _write_whole(path: str, fill: Any, overwrite: bool) -> None:
    """Writes a file that appears at `path` only when complete: written
    under a hidden name beside it, which a failure removes, then linked (or,
    to overwrite, renamed) to `path`."""
    directory, base = os.path.split(os.path.abspath(path))
    descriptor, named = tempfile.mkstemp(prefix=f".{base}.part", dir=directory)
    try:
        mask = os.umask(0)
        os.umask(mask)
        os.fchmod(descriptor, 0o666 & ~mask)
        with os.fdopen(descriptor, "wb", closefd=False) as out:
            fill(out)
            out.flush()
            os.fsync(out.fileno())
        if overwrite:
            os.replace(named, path)
        else:
            os.link(named, path)  # fails rather than replace a file that appeared meanwhile
    finally:
        os.close(descriptor)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(named)

# SPDX-License-Identifier: MIT
"""The parameter record and the description of an exposure."""

from __future__ import annotations

import dataclasses
import datetime
from typing import Optional, Tuple

from ._library import CameraParams

Window = Tuple[int, int, int, int]


@dataclasses.dataclass(frozen=True)
class Params:
    """The camera's parameter record (``t_zanccd_params``), field by field.

    ``width`` and ``height`` are the sensor in pixels, ``pix_width`` and
    ``pix_height`` the pixel size in micrometres (8.8 fixed point on the
    wire; also as ``pixel_width_um`` and ``pixel_height_um``), ``extra_caps``
    the ``ZAN_CAP_*`` bits. The camera does not report ``vclk_delay``: in a
    record read from the camera it is 0.
    """

    hfront_porch: int
    hback_porch: int
    width: int
    vfront_porch: int
    vback_porch: int
    height: int
    pix_width: float
    pix_height: float
    color_matrix: int
    bits_per_pixel: int
    num_serial_ports: int
    extra_caps: int
    vclk_delay: int = 0

    @property
    def pixel_width_um(self) -> float:
        """Pixel width in micrometres."""
        return float(self.pix_width)

    @property
    def pixel_height_um(self) -> float:
        """Pixel height in micrometres."""
        return float(self.pix_height)

    @classmethod
    def _from_c(cls, record: CameraParams) -> "Params":
        return cls(**{name: getattr(record, name) for name, _ in CameraParams._fields_})

    def _to_c(self) -> CameraParams:
        return CameraParams(**{name: getattr(self, name) for name, _ in CameraParams._fields_})


@dataclasses.dataclass(frozen=True)
class Exposure:
    """What one exposure was: kept by the camera for ``zansdk.fits``.

    ``start`` is the UTC time the exposure command was sent, ``seconds`` the
    exposure time, ``window`` ``(x, y, width, height)`` in sensor pixels,
    ``binning`` ``(x, y)``; ``temperature`` is the sensor's in degrees
    Celsius just before the exposure (None without a cooler), and
    ``set_point`` the cooler's set point when the cooler was on and its set
    point was set through this Camera.
    """

    start: datetime.datetime
    seconds: float
    window: Window
    binning: Tuple[int, int]
    dark: bool
    gated: bool
    temperature: Optional[float]
    set_point: Optional[float]
    shape: Tuple[int, int]

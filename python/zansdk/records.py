# SPDX-License-Identifier: MIT
"""The parameter record, and the shapes of windows and binning."""

from __future__ import annotations

import dataclasses
from typing import Tuple, Union

Window = Tuple[int, int, int, int]
Binning = Union[int, Tuple[int, int]]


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

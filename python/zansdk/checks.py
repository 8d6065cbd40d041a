# SPDX-License-Identifier: MIT
"""Checks of arguments, made before anything is sent."""

from __future__ import annotations

from typing import Any, Optional

import numpy as np

from . import constants as c
from .errors import Error


def whole(value: Any, name: str, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise Error(f"{name} must be a whole number, got {value!r}", c.ZAN_ERROR_INVALID_ARGUMENT)
    if not low <= value <= high:
        raise Error(f"{name} must be from {low} to {high}, got {value}",
                    c.ZAN_ERROR_INVALID_ARGUMENT)
    return int(value)


def time_limit(value: Optional[float], name: str) -> Optional[float]:
    if value is None:
        return None
    if not isinstance(value, (int, float)) or isinstance(value, bool) or not value > 0:
        raise Error(f"{name} must be a number of seconds above 0 or None, got {value!r}",
                    c.ZAN_ERROR_INVALID_ARGUMENT)
    return float(value)

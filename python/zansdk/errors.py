# SPDX-License-Identifier: MIT
"""The exception of the camera's failures."""

from __future__ import annotations

from typing import Optional


class Error(Exception):
    """A camera call that failed.

    ``str(error)`` says in plain words what went wrong ("reading the image:
    camera unplugged") and, where it helps, what to do about it. ``code`` is
    the cause, one of the ``ZAN_ERROR_*`` constants: ``ZAN_ERROR_NO_DEVICE``
    for an unplugged camera, ``ZAN_ERROR_TIMEOUT`` for a camera that did not
    answer in time, ``ZAN_ERROR_IO`` for one in use by another program,
    ``ZAN_ERROR_BUSY`` for a call refused while an exposure is pending,
    ``ZAN_ERROR_NOT_FOUND`` when no camera is found, ``ZAN_ERROR_NOT_SUPPORTED``
    for what the camera lacks; 0 when the library reported no cause.
    ``function`` names the C function that failed, when one did.

    Mistakes in a call are Python's own exceptions, raised before anything
    is sent: ``TypeError`` for an argument of the wrong type, ``ValueError``
    for a value out of range (also a window the camera cannot read), and
    ``OSError`` for a file that cannot be written.
    """

    function: Optional[str] = None

    def __init__(self, message: str, code: int = 0) -> None:
        super().__init__(message)
        self.code: int = code

    def __repr__(self) -> str:
        return f"zansdk.Error({str(self)!r}, code={self.code})"

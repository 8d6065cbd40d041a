# SPDX-License-Identifier: MIT
"""The one exception of the package."""

from __future__ import annotations


class Error(Exception):
    """A camera call that failed, or one refused before it reached the camera.

    ``str(error)`` says in plain words what went wrong and, where it helps,
    what to do about it. ``code`` is the cause as ``zanGetLastError`` reports
    it: one of the ``ZAN_ERROR_*`` constants (``ZAN_ERROR_NO_DEVICE`` for an
    unplugged camera, ``ZAN_ERROR_TIMEOUT`` for a camera that did not answer
    in time, ``ZAN_ERROR_INVALID_ARGUMENT`` for an argument refused before
    anything was sent, ``ZAN_ERROR_BUSY`` for a call refused while an
    exposure is pending), or 0 when the library reported no cause.
    """

    def __init__(self, message: str, code: int = 0) -> None:
        super().__init__(message)
        self.code: int = code

    def __repr__(self) -> str:
        return f"zansdk.Error({str(self)!r}, code={self.code})"

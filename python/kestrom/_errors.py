"""The package's exceptions."""

from __future__ import annotations

from typing import Optional


class KestromError(Exception):
    """A failure that a working platform and valid input do not cause.

    The base of the package's own exceptions. ``status`` is the library's
    status code (``kestrom_status``), or None when the failure was not
    reported by the library.
    """

    def __init__(self, message: str, status: Optional[int] = None) -> None:
        super().__init__(message)
        self.status = status


class RandomSourceError(KestromError):
    """The operating system's random source failed or read short; nothing was made.

    Its text is the library's: "OS CSPRNG: " and the error, such as
    "OS CSPRNG: Input/output error".
    """


class InternalError(KestromError):
    """Something a working platform does not do: a crypto library refused to work.

    Its text names the operation and carries the library's, from
    kestrom_fatal_message.
    """

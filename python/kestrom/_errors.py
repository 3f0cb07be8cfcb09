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


class StreamError(OSError):
    """A stream stopped verifying while it was read: a chunk that does not open, or its end.

    An OSError, as a damaged compressed file is (gzip.BadGzipFile), since
    the plaintext read before it has been given out already: each chunk
    given out is authentic, but the stream is known complete only at its
    end. Every later read of the same reader raises it again.
    """

"""kestrom: the at-rest storage layer of the kestrom messenger core, over libkestrom_core.

Through the library's C interface: at-rest sealing of records under a
32-byte key and a label, the user's Ed25519 identity and its sealed blob, and
the contact book (trust-on-first-use pinning, pairwise roots) and its sealed
blob, with the bytes and outcomes of the C++ library.

Inputs are bytes-like (bytes, bytearray, memoryview, or any C-contiguous
buffer); outputs are bytes. A wrong type raises TypeError and a wrong length
ValueError, before the library is called. A blob that does not open gives
None. A failing random source raises RandomSourceError, out of memory
MemoryError, and what a working platform does not do KestromError.

The shared library is found through the environment variable
KESTROM_CORE_LIBRARY (a path), else where the installation recorded it, else
through the system loader (libkestrom_core.so.0); importing fails with
ImportError, saying what was tried, when none gives a library of this
version's major.minor.
"""

from ._contacts import Changed, Contacts, Entry, Known, New, PinResult, is_valid_name
from ._errors import KestromError, RandomSourceError
from ._identity import Identity, verify
from ._library import (
    ENVELOPE_OVERHEAD,
    IDENTITY_BLOB_SIZE,
    KEY_SIZE,
    MAX_NAME_SIZE,
    NONCE_SIZE,
    PUBLIC_KEY_SIZE,
    ROOT_SIZE,
    SALT_SIZE,
    SIGNATURE_SIZE,
    TAG_SIZE,
    lib as _lib,
)
from ._sealing import open, open_at_rest, seal, seal_at_rest
from ._version import __version__


def version() -> str:
    """Gives the version of the loaded libkestrom_core, as "MAJOR.MINOR.PATCH"."""
    return _lib.kestrom_version().decode("ascii")


__all__ = [
    "Changed",
    "Contacts",
    "ENVELOPE_OVERHEAD",
    "Entry",
    "IDENTITY_BLOB_SIZE",
    "Identity",
    "KEY_SIZE",
    "KestromError",
    "Known",
    "MAX_NAME_SIZE",
    "NONCE_SIZE",
    "New",
    "PUBLIC_KEY_SIZE",
    "PinResult",
    "ROOT_SIZE",
    "RandomSourceError",
    "SALT_SIZE",
    "SIGNATURE_SIZE",
    "TAG_SIZE",
    "__version__",
    "is_valid_name",
    "open",
    "open_at_rest",
    "seal",
    "seal_at_rest",
    "verify",
    "version",
]

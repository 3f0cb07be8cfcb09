"""kestrom: the at-rest storage layer of the kestrom messenger core, over libkestrom_core.

Through the library's C interface: at-rest sealing of records under a
32-byte key and a label, the user's Ed25519 identity and its sealed blob, the
contact book (trust-on-first-use pinning, pairwise roots) and its sealed
blob, the key file that holds the storage key under passphrases,
recovery codes and device keys (KeySlots, StorageKey), and streams at rest
for large records (StreamWriter, StreamReader, seal_file, open_file), with
the bytes and outcomes of the C++ library.

Inputs are bytes-like (bytes, bytearray, memoryview, or any C-contiguous
buffer); every key is that or a StorageKey, a key in the library's memory;
passphrases and recovery codes are str or bytes-like; outputs are bytes. A
wrong type raises TypeError and a wrong length ValueError, before the
library is called. A blob or key file that does not open gives None. A
failing random source raises RandomSourceError, out of memory MemoryError,
and what a working platform does not do InternalError (both of them
KestromErrors); a file that cannot be read or written OSError with its
errno, and a stream that stops verifying while read StreamError (an
OSError).

The shared library is found through the environment variable
KESTROM_CORE_LIBRARY (a path), else where the installation recorded it, else
through the system loader (libkestrom_core.so.0); importing fails with
ImportError, saying what was tried, when none gives a library of this
version's major.minor.
"""

from ._contacts import Changed, Contacts, Entry, Known, New, PinResult, is_valid_name
from ._errors import InternalError, KestromError, RandomSourceError, StreamError
from ._identity import Identity, verify
from ._keyslots import (
    KeySlots,
    PassphraseCost,
    PassphraseLimits,
    SlotInfo,
    SlotKind,
    default_passphrase_cost,
    default_passphrase_limits,
    is_valid_recovery_code,
    minimum_passphrase_cost,
)
from ._library import (
    DEVICE_KEY_SIZE,
    ENVELOPE_OVERHEAD,
    IDENTITY_BLOB_SIZE,
    KEY_SIZE,
    MAX_KEY_FILE_SIZE,
    MAX_NAME_SIZE,
    MAX_SLOTS,
    MIN_KEY_FILE_SIZE,
    NONCE_SIZE,
    PUBLIC_KEY_SIZE,
    RECOVERY_CODE_LENGTH,
    ROOT_SIZE,
    SALT_SIZE,
    SIGNATURE_SIZE,
    STREAM_CHUNK_SIZE,
    STREAM_HEADER_SIZE,
    STREAM_SEALED_CHUNK_SIZE,
    TAG_SIZE,
    lib as _lib,
)
from ._extension import NATIVE_EXTENSION
from ._sealing import (
    open,
    open_at_rest,
    open_at_rest_into,
    open_into,
    seal,
    seal_at_rest,
    seal_at_rest_into,
    seal_into,
)
from ._storage_key import StorageKey
from ._streams import (
    ChunkSpan,
    StreamOpener,
    StreamReader,
    StreamSealer,
    StreamWriter,
    open_file,
    seal_file,
    stream_plaintext_size,
    stream_sealed_size,
)
from ._version import __version__


def version() -> str:
    """Gives the version of the loaded libkestrom_core, as "MAJOR.MINOR.PATCH"."""
    return _lib.kestrom_version().decode("ascii")


__all__ = [
    "Changed",
    "ChunkSpan",
    "Contacts",
    "DEVICE_KEY_SIZE",
    "ENVELOPE_OVERHEAD",
    "Entry",
    "IDENTITY_BLOB_SIZE",
    "Identity",
    "InternalError",
    "KEY_SIZE",
    "KestromError",
    "KeySlots",
    "Known",
    "MAX_KEY_FILE_SIZE",
    "MAX_NAME_SIZE",
    "MAX_SLOTS",
    "MIN_KEY_FILE_SIZE",
    "NATIVE_EXTENSION",
    "NONCE_SIZE",
    "New",
    "PUBLIC_KEY_SIZE",
    "PassphraseCost",
    "PassphraseLimits",
    "PinResult",
    "RECOVERY_CODE_LENGTH",
    "ROOT_SIZE",
    "RandomSourceError",
    "SALT_SIZE",
    "SIGNATURE_SIZE",
    "SlotInfo",
    "STREAM_CHUNK_SIZE",
    "STREAM_HEADER_SIZE",
    "STREAM_SEALED_CHUNK_SIZE",
    "SlotKind",
    "StorageKey",
    "StreamError",
    "StreamOpener",
    "StreamReader",
    "StreamSealer",
    "StreamWriter",
    "TAG_SIZE",
    "__version__",
    "default_passphrase_cost",
    "default_passphrase_limits",
    "is_valid_name",
    "is_valid_recovery_code",
    "minimum_passphrase_cost",
    "open",
    "open_at_rest",
    "open_at_rest_into",
    "open_file",
    "open_into",
    "seal",
    "seal_at_rest",
    "seal_at_rest_into",
    "seal_file",
    "seal_into",
    "stream_plaintext_size",
    "stream_sealed_size",
    "verify",
    "version",
]

"""Finds and loads libkestrom_core, declares its C interface, and turns statuses into exceptions.

The library is looked for, in this order:

1. the path in the environment variable KESTROM_CORE_LIBRARY, when it is set
   (and then only there: a library named on purpose is never replaced by
   another);
2. the place recorded when the package was installed beside the library
   (the generated module ``kestrom._location``, a path relative to the
   package's folder);
3. the system loader, by the library's soname; but not for a package that
   carries its own library (a wheel, whose record says ``CARRIED``): its
   library is the only one it loads, so that a copy elsewhere on the system
   is never taken in its place.

Importing the package fails with ImportError when none of them gives a
kestrom_core of the package's major.minor version.
"""

from __future__ import annotations

import ctypes
import os
import sys
from ctypes import (
    POINTER,
    c_bool,
    c_char,
    c_char_p,
    c_int,
    c_size_t,
    c_uint,
    c_uint8,
    c_uint32,
    c_uint64,
    c_void_p,
)
from typing import List, NoReturn, Optional, Tuple, Union

from ._errors import InternalError, KestromError, RandomSourceError
from ._version import __version__

ENVIRONMENT_VARIABLE = "KESTROM_CORE_LIBRARY"
SONAME = "libkestrom_core.so." + __version__.split(".")[0]

# kestrom_status.
OK = 0
ABSENT = 1
INVALID_ARGUMENT = 2
BUFFER_TOO_SMALL = 3
RANDOM_SOURCE_FAILED = 4
OUT_OF_MEMORY = 5
INTERNAL_ERROR = 6
IO_ERROR = 7

# kestrom_pin_result.
PIN_NEW = 0
PIN_KNOWN = 1
PIN_CHANGED = 2

# kestrom_slot_kind.
SLOT_PASSPHRASE = 1
SLOT_RECOVERY_CODE = 2
SLOT_DEVICE_KEY = 3

# kestrom_cost_rule: the cost breaks no rule. The others are handed to
# kestrom_cost_rule_text, which names each.
COST_USABLE = 0

# What is declared as soon as the library is loaded: its version, and the
# size functions. Every size is read from its function (below): the
# structures are sized by them, and none is written here.
_FIRST_PROTOTYPES = {
    "kestrom_version": (c_char_p, []),
    "kestrom_key_size": (c_size_t, []),
    "kestrom_nonce_size": (c_size_t, []),
    "kestrom_tag_size": (c_size_t, []),
    "kestrom_salt_size": (c_size_t, []),
    "kestrom_envelope_overhead": (c_size_t, []),
    "kestrom_public_key_size": (c_size_t, []),
    "kestrom_signature_size": (c_size_t, []),
    "kestrom_identity_blob_size": (c_size_t, []),
    "kestrom_root_size": (c_size_t, []),
    "kestrom_max_name_size": (c_size_t, []),
    "kestrom_max_slots": (c_size_t, []),
    "kestrom_min_key_file_size": (c_size_t, []),
    "kestrom_max_key_file_size": (c_size_t, []),
    "kestrom_device_key_size": (c_size_t, []),
    "kestrom_recovery_code_length": (c_size_t, []),
    "kestrom_stream_header_size": (c_size_t, []),
    "kestrom_stream_chunk_size": (c_size_t, []),
    "kestrom_stream_sealed_chunk_size": (c_size_t, []),
}


def candidates() -> List[Tuple[str, str]]:
    """Gives the places to load the library from, in order, each with how it was found."""
    named = os.environ.get(ENVIRONMENT_VARIABLE)
    if named:
        return [(ENVIRONMENT_VARIABLE, named)]
    places = []
    try:
        from . import _location  # written when the package is installed
    except ImportError:
        pass
    else:
        package_dir = os.path.dirname(os.path.abspath(__file__))
        recorded = os.path.normpath(os.path.join(package_dir, _location.LIBRARY))
        if getattr(_location, "CARRIED", False):
            return [("the library the package carries", recorded)]
        places.append(("the location recorded at installation", recorded))
    places.append(("the system loader", SONAME))
    return places


def check_version(library_version: str, path: str) -> None:
    """Checks that the library's version has the package's major.minor.

    Raises ImportError, naming both versions and the library's path, when it
    does not.
    """
    wanted = __version__.split(".")[:2]
    if library_version.split(".")[:2] != wanted:
        raise ImportError(
            f"kestrom {__version__} needs libkestrom_core {'.'.join(wanted)}.x, but {path} is "
            f"version {library_version}; set {ENVIRONMENT_VARIABLE} to the path of a matching "
            "libkestrom_core.so"
        )


def _declare(library: ctypes.CDLL, path: str, prototypes: dict) -> None:
    """Sets the prototype of each function of |prototypes| in |library|.

    Raises ImportError when the library lacks one of them: it is not the
    kestrom_core the package was written for.
    """
    for name, (restype, argtypes) in prototypes.items():
        try:
            function = getattr(library, name)
        except AttributeError:
            raise ImportError(
                f"{path} is not kestrom_core's C interface: it has no {name}; set "
                f"{ENVIRONMENT_VARIABLE} to the path of libkestrom_core.so"
            ) from None
        function.restype = restype
        function.argtypes = argtypes


def _load() -> Tuple[ctypes.CDLL, str]:
    """Loads the library from the first place that works; declares its version and sizes.

    Raises ImportError, saying what was tried and how to set
    KESTROM_CORE_LIBRARY, when no place works, and as _declare and
    check_version do when the library is not the one the package was
    written for.
    """
    tried = []
    for how, path in candidates():
        try:
            library = ctypes.CDLL(path)
        except OSError as error:
            tried.append(f"  {how}: {error}")
            continue
        # The version first: a library of another version is named as one.
        _declare(library, path, {"kestrom_version": _FIRST_PROTOTYPES["kestrom_version"]})
        check_version(library.kestrom_version().decode("ascii", "replace"), path)
        _declare(library, path, _FIRST_PROTOTYPES)
        return library, path
    raise ImportError(
        "kestrom: cannot load the kestrom_core shared library; tried\n"
        + "\n".join(tried)
        + f"\nSet {ENVIRONMENT_VARIABLE} to the path of libkestrom_core.so (a shared build: "
        "make install CMAKE_ARGS=-DBUILD_SHARED_LIBS=ON)"
    )


lib, library_path = _load()

# The sizes, in bytes, each from its size function.
KEY_SIZE: int = lib.kestrom_key_size()
NONCE_SIZE: int = lib.kestrom_nonce_size()
TAG_SIZE: int = lib.kestrom_tag_size()
SALT_SIZE: int = lib.kestrom_salt_size()
ENVELOPE_OVERHEAD: int = lib.kestrom_envelope_overhead()
PUBLIC_KEY_SIZE: int = lib.kestrom_public_key_size()
SIGNATURE_SIZE: int = lib.kestrom_signature_size()
IDENTITY_BLOB_SIZE: int = lib.kestrom_identity_blob_size()
ROOT_SIZE: int = lib.kestrom_root_size()
MAX_NAME_SIZE: int = lib.kestrom_max_name_size()
MAX_SLOTS: int = lib.kestrom_max_slots()
MIN_KEY_FILE_SIZE: int = lib.kestrom_min_key_file_size()
MAX_KEY_FILE_SIZE: int = lib.kestrom_max_key_file_size()
DEVICE_KEY_SIZE: int = lib.kestrom_device_key_size()
RECOVERY_CODE_LENGTH: int = lib.kestrom_recovery_code_length()
STREAM_HEADER_SIZE: int = lib.kestrom_stream_header_size()
STREAM_CHUNK_SIZE: int = lib.kestrom_stream_chunk_size()
STREAM_SEALED_CHUNK_SIZE: int = lib.kestrom_stream_sealed_chunk_size()


class CEntry(ctypes.Structure):
    """kestrom_entry: one contact as the library gives it out."""

    _fields_ = [
        ("pubkey", c_uint8 * PUBLIC_KEY_SIZE),
        ("verified", c_bool),
        ("has_root", c_bool),
        ("root", c_uint8 * ROOT_SIZE),
    ]


class CPassphraseCost(ctypes.Structure):
    """kestrom_passphrase_cost: what Argon2id spends on one derivation."""

    _fields_ = [("time_cost", c_uint32), ("memory_kib", c_uint32), ("lanes", c_uint32)]


class CPassphraseLimits(ctypes.Structure):
    """kestrom_passphrase_limits: the most an unlock spends on one slot."""

    _fields_ = [("max_time_cost", c_uint32), ("max_memory_kib", c_uint32), ("max_lanes", c_uint32)]


class CUnlockLimits(ctypes.Structure):
    """kestrom_unlock_limits: the most an unlock spends on one slot, and in all."""

    _fields_ = [
        ("max_time_cost", c_uint32),
        ("max_memory_kib", c_uint32),
        ("max_lanes", c_uint32),
        ("max_total_work", c_uint64),
    ]


class CSlotInfo(ctypes.Structure):
    """kestrom_slot_info: a slot's kind (kestrom_slot_kind, an int) and cost."""

    _fields_ = [("kind", c_int), ("cost", CPassphraseCost)]


class CStreamChunkSpan(ctypes.Structure):
    """kestrom_stream_chunk_span: where one chunk of a stream lies, sealed and in the plaintext."""

    _fields_ = [
        ("sealed_offset", c_uint64),
        ("sealed_len", c_uint64),
        ("plaintext_offset", c_uint64),
        ("plaintext_len", c_uint64),
    ]


# Every byte pointer (uint8_t*, char*, const or not) is passed as c_char_p:
# ctypes hands a bytes object's own buffer to it without a copy, and the
# arrays of create_string_buffer and from_buffer too.
_bytes = c_char_p
_size_out = POINTER(c_size_t)
_bool_out = POINTER(c_bool)
_handle = c_void_p
_handle_out = POINTER(c_void_p)
_status = c_int
_cost = POINTER(CPassphraseCost)
_limits = POINTER(CPassphraseLimits)
_unlock_limits = POINTER(CUnlockLimits)
_u64_out = POINTER(c_uint64)
_span_out = POINTER(CStreamChunkSpan)
# A path, NUL terminated; and the errno of a file function.
_path = c_char_p
_errno_out = POINTER(c_int)

# Every function of the C interface, with its prototype.
_PROTOTYPES = {
    **_FIRST_PROTOTYPES,
    "kestrom_status_text": (c_char_p, [c_int]),
    "kestrom_fatal_message": (c_char_p, []),
    "kestrom_sealed_size": (c_size_t, [c_size_t]),
    "kestrom_opened_size": (c_size_t, [c_size_t]),
    "kestrom_envelope_size": (c_size_t, [c_size_t]),
    "kestrom_plaintext_size": (c_size_t, [c_size_t]),
    "kestrom_seal": (
        _status,
        [_bytes, _bytes, _bytes, c_size_t, _bytes, c_size_t, _bytes, c_size_t, _size_out],
    ),
    "kestrom_open": (
        _status,
        [_bytes, _bytes, _bytes, c_size_t, _bytes, c_size_t, _bytes, c_size_t, _size_out],
    ),
    "kestrom_seal_at_rest": (
        _status,
        [_bytes, _bytes, c_size_t, _bytes, c_size_t, _bytes, c_size_t, _size_out],
    ),
    "kestrom_open_at_rest": (
        _status,
        [_bytes, _bytes, c_size_t, _bytes, c_size_t, _bytes, c_size_t, _size_out],
    ),
    "kestrom_identity_generate": (_status, [_handle_out]),
    "kestrom_identity_public_key": (_status, [_handle, _bytes]),
    "kestrom_identity_sign": (_status, [_handle, _bytes, c_size_t, _bytes]),
    "kestrom_verify": (_status, [_bytes, _bytes, c_size_t, _bytes, c_size_t, _bool_out]),
    "kestrom_identity_to_encrypted": (_status, [_handle, _bytes, _bytes, c_size_t, _size_out]),
    "kestrom_identity_from_encrypted": (_status, [_bytes, _bytes, c_size_t, _handle_out]),
    "kestrom_identity_free": (None, [_handle]),
    "kestrom_contacts_new": (_status, [_handle_out]),
    "kestrom_contacts_free": (None, [_handle]),
    "kestrom_is_valid_name": (_status, [_bytes, c_size_t, _bool_out]),
    "kestrom_contacts_verify_or_pin": (
        _status,
        [_handle, _bytes, c_size_t, _bytes, POINTER(c_int), _bytes],
    ),
    "kestrom_contacts_establish_root": (_status, [_handle, _bytes, c_size_t, _bytes, _bool_out]),
    "kestrom_contacts_mark_verified": (_status, [_handle, _bytes, c_size_t, _bytes, _bool_out]),
    "kestrom_contacts_replace_key": (_status, [_handle, _bytes, c_size_t, _bytes, _bool_out]),
    "kestrom_contacts_forget": (_status, [_handle, _bytes, c_size_t, _bool_out]),
    "kestrom_contacts_root": (_status, [_handle, _bytes, c_size_t, _bytes, _bool_out]),
    "kestrom_contacts_find": (
        _status,
        [_handle, _bytes, c_size_t, POINTER(CEntry), _bool_out],
    ),
    "kestrom_contacts_count": (_status, [_handle, _size_out]),
    "kestrom_contacts_cursor_new": (_status, [_handle_out]),
    "kestrom_contacts_cursor_free": (None, [_handle]),
    "kestrom_contacts_next": (
        _status,
        [_handle, _handle, _bytes, c_size_t, _size_out, POINTER(CEntry), _bool_out],
    ),
    "kestrom_contacts_blob_size": (_status, [_handle, _size_out]),
    "kestrom_contacts_to_encrypted": (_status, [_handle, _bytes, _bytes, c_size_t, _size_out]),
    "kestrom_contacts_from_encrypted": (_status, [_bytes, _bytes, c_size_t, _handle_out]),
    "kestrom_storage_key_generate": (_status, [_handle_out]),
    "kestrom_storage_key_from_bytes": (_status, [_bytes, _handle_out]),
    "kestrom_storage_key_copy_bytes": (_status, [_handle, _bytes]),
    # The key's own bytes, handed to the other functions as their key.
    "kestrom_storage_key_bytes": (POINTER(c_char), [_handle]),
    "kestrom_storage_key_free": (None, [_handle]),
    "kestrom_default_passphrase_cost": (CPassphraseCost, []),
    "kestrom_minimum_passphrase_cost": (CPassphraseCost, []),
    "kestrom_default_passphrase_limits": (CPassphraseLimits, []),
    "kestrom_default_unlock_limits": (CUnlockLimits, []),
    "kestrom_passphrase_cost_check": (c_int, [_cost]),
    "kestrom_cost_rule_text": (c_char_p, [c_int]),
    "kestrom_passphrase_cost_is_below": (c_bool, [_cost, _cost]),
    "kestrom_is_valid_recovery_code": (_status, [_bytes, c_size_t, _bool_out]),
    "kestrom_key_slots_new": (_status, [_bytes, _handle_out]),
    "kestrom_key_slots_from_bytes": (_status, [_bytes, c_size_t, _handle_out]),
    "kestrom_key_slots_free": (None, [_handle]),
    "kestrom_key_slots_add_passphrase": (
        _status,
        [_handle, _bytes, _bytes, c_size_t, _cost, _bool_out],
    ),
    "kestrom_key_slots_add_recovery_code": (
        _status,
        [_handle, _bytes, _bytes, c_size_t, _size_out, _bool_out],
    ),
    "kestrom_key_slots_add_device_key": (_status, [_handle, _bytes, _bytes, _bool_out]),
    "kestrom_key_slots_remove": (_status, [_handle, c_size_t, _bool_out]),
    "kestrom_key_slots_count": (_status, [_handle, _size_out]),
    "kestrom_key_slots_slot": (_status, [_handle, c_size_t, POINTER(CSlotInfo)]),
    "kestrom_key_slots_file_size": (_status, [_handle, _size_out]),
    "kestrom_key_slots_to_bytes": (_status, [_handle, _bytes, c_size_t, _size_out]),
    "kestrom_key_slots_unlock_with_passphrase": (
        _status,
        [_handle, _bytes, c_size_t, _limits, _handle_out],
    ),
    "kestrom_key_slots_unlock_with_passphrase_within": (
        _status,
        [_handle, _bytes, c_size_t, _unlock_limits, _handle_out],
    ),
    "kestrom_key_slots_unlock_with_recovery_code": (
        _status,
        [_handle, _bytes, c_size_t, _handle_out],
    ),
    "kestrom_key_slots_unlock_with_device_key": (_status, [_handle, _bytes, _handle_out]),
    "kestrom_key_slots_change_passphrase": (
        _status,
        [_handle, _bytes, c_size_t, _bytes, c_size_t, _cost, _limits, _bool_out],
    ),
    "kestrom_key_slots_change_passphrase_within": (
        _status,
        [_handle, _bytes, c_size_t, _bytes, c_size_t, _cost, _unlock_limits, _bool_out],
    ),
    "kestrom_key_slots_raise_passphrase_cost": (
        _status,
        [_handle, _bytes, c_size_t, _cost, _limits, _bool_out],
    ),
    "kestrom_key_slots_raise_passphrase_cost_within": (
        _status,
        [_handle, _bytes, c_size_t, _cost, _unlock_limits, _bool_out],
    ),
    "kestrom_stream_sealed_size": (c_uint64, [c_uint64]),
    "kestrom_stream_plaintext_size": (_status, [c_uint64, _u64_out]),
    "kestrom_stream_sealer_new": (_status, [_bytes, _bytes, c_size_t, c_uint64, _handle_out]),
    "kestrom_stream_sealer_header": (_status, [_handle, _bytes]),
    "kestrom_stream_sealer_chunk_count": (_status, [_handle, _u64_out]),
    "kestrom_stream_sealer_chunk_span": (_status, [_handle, c_uint64, _span_out]),
    "kestrom_stream_sealer_seal_chunk": (
        _status,
        [_handle, c_uint64, _bytes, c_size_t, _bytes, c_size_t, _size_out],
    ),
    "kestrom_stream_sealer_free": (None, [_handle]),
    "kestrom_stream_writer_new": (_status, [_bytes, _bytes, c_size_t, _handle_out]),
    "kestrom_stream_writer_header": (_status, [_handle, _bytes]),
    "kestrom_stream_writer_update_size": (_status, [_handle, c_size_t, _size_out]),
    "kestrom_stream_writer_update": (
        _status,
        [_handle, _bytes, c_size_t, _bytes, c_size_t, _size_out],
    ),
    "kestrom_stream_writer_finish_size": (_status, [_handle, _size_out]),
    "kestrom_stream_writer_finish": (_status, [_handle, _bytes, c_size_t, _size_out]),
    "kestrom_stream_writer_free": (None, [_handle]),
    "kestrom_stream_opener_new": (
        _status,
        [_bytes, _bytes, c_size_t, _bytes, c_size_t, c_uint64, _handle_out],
    ),
    "kestrom_stream_opener_chunk_count": (_status, [_handle, _u64_out]),
    "kestrom_stream_opener_plaintext_size": (_status, [_handle, _u64_out]),
    "kestrom_stream_opener_chunk_span": (_status, [_handle, c_uint64, _span_out]),
    "kestrom_stream_opener_chunk_at": (_status, [_handle, c_uint64, _u64_out]),
    "kestrom_stream_opener_open_chunk": (
        _status,
        [_handle, c_uint64, _bytes, c_size_t, _bytes, c_size_t, _size_out],
    ),
    "kestrom_stream_opener_verify_final": (_status, [_handle, _bytes, c_size_t]),
    "kestrom_stream_opener_free": (None, [_handle]),
    "kestrom_stream_reader_new": (_status, [_bytes, _bytes, c_size_t, _handle_out]),
    "kestrom_stream_reader_update_size": (_status, [_handle, c_size_t, _size_out]),
    "kestrom_stream_reader_update": (
        _status,
        [_handle, _bytes, c_size_t, _bytes, c_size_t, _size_out],
    ),
    "kestrom_stream_reader_finish_size": (_status, [_handle, _size_out]),
    "kestrom_stream_reader_finish": (_status, [_handle, _bytes, c_size_t, _size_out]),
    "kestrom_stream_reader_free": (None, [_handle]),
    "kestrom_stream_seal_file": (
        _status,
        [_bytes, _bytes, c_size_t, _path, _path, c_uint, _errno_out],
    ),
    "kestrom_stream_open_file": (
        _status,
        [_bytes, _bytes, c_size_t, _path, _path, c_uint, _errno_out],
    ),
}

_declare(lib, library_path, _PROTOTYPES)


def fatal_message() -> str:
    """Gives the library's text of the last fatal failure on this thread."""
    return lib.kestrom_fatal_message().decode("utf-8", "replace")


def raise_for(status: int, operation: str) -> NoReturn:
    """Raises the exception for a status other than OK, from |operation|.

    RandomSourceError with the library's text for a failed random source,
    MemoryError when out of memory, ValueError for an argument the library
    refused, InternalError with the library's text for an internal error,
    OSError for a file that could not be read or written (the file
    functions raise it with the errno themselves), and KestromError
    (carrying the status) for anything else.
    """
    text = lib.kestrom_status_text(status).decode("ascii", "replace")
    if status == RANDOM_SOURCE_FAILED:
        raise RandomSourceError(fatal_message(), status)
    if status == OUT_OF_MEMORY:
        raise MemoryError(f"{operation}: {text}")
    if status == INVALID_ARGUMENT:
        raise ValueError(f"{operation}: {text}")
    if status == INTERNAL_ERROR:
        raise InternalError(f"{operation}: {text}: {fatal_message()}", status)
    if status == IO_ERROR:
        raise OSError(f"{operation}: {text}")
    raise KestromError(f"{operation}: {text}", status)


# The library writes each output of a known size straight into the bytes
# object that is given back, so that an output costs one allocation and no
# copy: on CPython, a new bytes object from PyBytes_FromStringAndSize(NULL,
# n), which nothing else has seen before it is returned (only the empty one
# is shared, and no output of 0 bytes is passed). Copying from a ctypes buffer
# instead costs a second allocation and a copy: at 1 MiB, about three times
# the library's own time. Elsewhere, a ctypes buffer and one copy.
Output = Union[bytes, ctypes.Array, None]
# An output may be a secret (an opened plaintext, a root, a key's copy):
# whatever the package made of it that the caller is not given is wiped
# before it is released.


def buffer_output(size: int) -> Output:
    """Gives a new ctypes buffer of |size| bytes for the library to write an output into.

    Raises MemoryError when out of memory.
    """
    return ctypes.create_string_buffer(size) if size else None


def buffer_result(out: Output, length: int) -> bytes:
    """Gives a copy of the first |length| bytes that the library wrote into |out|, then wipes it."""
    if out is None:
        return b""
    try:
        return out.raw[:length]  # type: ignore[union-attr]
    finally:
        ctypes.memset(out, 0, ctypes.sizeof(out))  # type: ignore[arg-type]


if sys.implementation.name == "cpython":
    _new_bytes = ctypes.PYFUNCTYPE(ctypes.py_object, c_char_p, ctypes.c_ssize_t)(
        ("PyBytes_FromStringAndSize", ctypes.pythonapi)
    )

    def output(size: int) -> Output:
        """Gives a new buffer of |size| bytes for the library to write an output into.

        Raises MemoryError when out of memory.
        """
        return _new_bytes(None, size) if size else None

    def result(out: Output, length: int) -> bytes:
        """Gives the first |length| bytes that the library wrote into |out|.

        |out| itself when the library filled it; else a copy of its start,
        and |out|, which only this call holds, is wiped in place.
        """
        if out is None:
            return b""
        if length == len(out):
            return out  # type: ignore[return-value]
        try:
            return out[:length]  # type: ignore[return-value]
        finally:
            address = ctypes.cast(c_char_p(out), c_void_p).value  # type: ignore[arg-type]
            ctypes.memset(address, 0, len(out))

else:
    output = buffer_output
    result = buffer_result


def new_handle(make, operation: str) -> Optional[int]:
    """Calls |make| with a place for a handle and gives the handle it made.

    None when the library reports ABSENT; any other failure raises as
    raise_for says.
    """
    handle = c_void_p()
    status = make(ctypes.byref(handle))
    if status == ABSENT:
        return None
    if status != OK:
        raise_for(status, operation)
    return handle.value

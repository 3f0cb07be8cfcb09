"""Turns the caller's bytes-like objects, names and passphrases into arguments of the C interface.

A secret input (a key, a plaintext, a passphrase, a recovery code) is
handed to the library in place wherever it can be; where the package has to
make a copy of it, the copy is wiped after the call (wipe), so that no copy
that the package made outlives the call.
"""

from __future__ import annotations

import array  # noqa: F401 (named in WritableBuffer)
import sys
from ctypes import Array, c_char, c_char_p, c_void_p, cast, memset, sizeof
from typing import Optional, Tuple, Union

from ._library import MAX_NAME_SIZE

#: What the package takes as bytes: bytes, bytearray, memoryview, or any
#: other C-contiguous object of the buffer protocol.
BytesLike = Union[bytes, bytearray, memoryview]
#: What the package writes an output into, for the forms that take the
#: caller's buffer: bytearray, a writable memoryview, array.array, or any other
#: writable C-contiguous object of the buffer protocol.
WritableBuffer = Union[bytearray, memoryview, "array.array[int]"]
#: A contact's name: text, encoded as UTF-8, or its bytes.
Name = Union[str, bytes, bytearray, memoryview]
#: A passphrase or a recovery code: text, encoded as UTF-8, or its bytes.
Text = Union[str, bytes, bytearray, memoryview]

# What ctypes is given for a byte pointer: a bytes object (its own buffer is
# passed), an array over a writable buffer, or None (with length 0).
Pointer = Optional[Union[bytes, Array]]


def readable(data: object, what: str) -> Tuple[Pointer, int]:
    """Gives a pointer argument for |data| and its length in bytes, copying nothing where it can.

    A bytes object is passed as it is, and so is a read-only view of a whole
    one; a writable buffer (bytearray, a memoryview of one) is passed in
    place; any other read-only buffer is copied once. Raises TypeError when
    |data| is not a bytes-like object (str among others) or not C-contiguous.
    |what| names the argument in the message.
    """
    if type(data) is bytes:
        return data, len(data)
    if isinstance(data, str):
        raise TypeError(f"{what} must be a bytes-like object, not str (encode it first)")
    try:
        view = memoryview(data)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{what} must be a bytes-like object, not {type(data).__name__}") from None
    if not view.c_contiguous:
        raise TypeError(f"{what} must be a C-contiguous bytes-like object")
    size = view.nbytes
    if size == 0:
        return None, 0
    if not view.readonly:
        return (c_char * size).from_buffer(view), size
    whole = view.obj
    if type(whole) is bytes and len(whole) == size:
        return whole, size
    return view.tobytes(), size


def writable(data: object, what: str) -> Tuple[Optional["Array[c_char]"], int]:
    """Gives a pointer argument for the caller's output buffer |data| and its length in bytes.

    Any writable C-contiguous buffer (bytearray, a writable memoryview, an
    array.array), passed in place. Raises TypeError for anything else: a
    read-only buffer (bytes among them), one that is not C-contiguous, or
    an object that is no buffer. |what| names the argument in the message.
    """
    kinds = "a writable bytes-like object"
    if isinstance(data, str):
        raise TypeError(f"{what} must be {kinds}, not str")
    try:
        view = memoryview(data)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{what} must be {kinds}, not {type(data).__name__}") from None
    if not view.c_contiguous:
        raise TypeError(f"{what} must be a C-contiguous bytes-like object")
    if view.readonly:
        raise TypeError(f"{what} must be {kinds}, not {type(data).__name__}")
    size = view.nbytes
    if size == 0:
        return None, 0
    return (c_char * size).from_buffer(view), size


# What a secret input's copy is, for wipe: a ctypes array, or the bytes
# object that encoding a str made.
Copy = Union[Array, bytes]


def secret(
    data: object, what: str, kinds: str = "a bytes-like object"
) -> Tuple[Pointer, int, Optional[Array]]:
    """Gives a pointer argument for a secret |data|, its length, and the copy to wipe, if any.

    As readable, but a read-only buffer that is not a whole bytes object is
    copied once into a ctypes array, which is given third, for the caller to
    wipe after the call; None when nothing was copied. Raises TypeError as
    readable does; |kinds| names what the argument may be in the message.
    """
    if type(data) is bytes:
        return data, len(data), None
    if isinstance(data, str):
        raise TypeError(f"{what} must be {kinds}, not str (encode it first)")
    try:
        view = memoryview(data)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{what} must be {kinds}, not {type(data).__name__}") from None
    if not view.c_contiguous:
        raise TypeError(f"{what} must be a C-contiguous bytes-like object")
    size = view.nbytes
    if size == 0:
        return None, 0, None
    if not view.readonly:
        return (c_char * size).from_buffer(view), size, None
    whole = view.obj
    if type(whole) is bytes and len(whole) == size:
        return whole, size, None
    copy = (c_char * size).from_buffer_copy(view)
    return copy, size, copy


def text(value: object, what: str) -> Tuple[Pointer, int, Optional[Copy]]:
    """Gives a pointer argument for a passphrase or recovery code, its length, and the copy to wipe.

    A str is encoded as UTF-8 into a new bytes object, which is given third
    to be wiped after the call; a bytes-like value is taken as secret takes
    it. Raises ValueError for a str that cannot be encoded (a lone
    surrogate), and TypeError for anything but a str or a bytes-like object.
    """
    if isinstance(value, str):
        try:
            # str.encode itself, not a method a subclass may have replaced:
            # what it gives is a new object that only this call holds.
            encoded = str.encode(value, "utf-8")
        except UnicodeEncodeError as error:
            raise ValueError(f"the {what} cannot be encoded as UTF-8: {error.reason}") from None
        return encoded, len(encoded), encoded
    return secret(value, what, "a str or a bytes-like object")


def wipe(copy: Copy) -> None:
    """Overwrites with zeros a copy of a secret input that secret or text made.

    A bytes object is overwritten in place, which only CPython allows: it is
    one that encoding a str made, held by nobody else. CPython shares only
    its empty and one-byte bytes objects, which are left alone (a one-byte
    object holds that byte for the whole interpreter already); elsewhere the
    encoded copy is left to the collector.
    """
    if isinstance(copy, bytes):
        if len(copy) > 1 and sys.implementation.name == "cpython":
            address = cast(c_char_p(copy), c_void_p).value
            memset(address, 0, len(copy))
        return
    memset(copy, 0, sizeof(copy))


def fixed(data: object, size: int, what: str) -> Pointer:
    """Gives a pointer argument for |data|, which must be exactly |size| bytes.

    Raises TypeError as readable does, and ValueError when |data| has another
    length.
    """
    pointer, length = readable(data, what)
    if length != size:
        raise ValueError(f"{what} must be {size} bytes long, not {length}")
    return pointer


def name(value: object) -> Tuple[Pointer, int]:
    """Gives a pointer argument for a contact's name and its length.

    A str is encoded as UTF-8, by str.encode itself whatever the subclass
    (as text does); a bytes-like name is taken as it is. Raises ValueError
    for a str that cannot be encoded (a lone surrogate), and TypeError for
    anything but a str or a bytes-like object.
    """
    if isinstance(value, str):
        try:
            # Not a method a subclass may have replaced: what it gives is
            # always a new bytes object of the str's own UTF-8.
            encoded = str.encode(value, "utf-8")
        except UnicodeEncodeError as error:
            raise ValueError(f"the name cannot be encoded as UTF-8: {error.reason}") from None
        return encoded, len(encoded)
    try:
        return readable(value, "name")
    except TypeError:
        if isinstance(value, (bytes, bytearray, memoryview)):
            raise
        raise TypeError(
            f"name must be a str or a bytes-like object, not {type(value).__name__}"
        ) from None


def name_refusal(length: int) -> str:
    """Gives why a name of |length| bytes that the library refused cannot be pinned."""
    if length > MAX_NAME_SIZE:
        return f"the name is {length} bytes long, more than {MAX_NAME_SIZE}"
    return "the name is not valid UTF-8"

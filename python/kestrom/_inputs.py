"""Turns the caller's bytes-like objects and names into arguments of the C interface."""

from __future__ import annotations

from ctypes import Array, c_char
from typing import Optional, Tuple, Union

from ._library import MAX_NAME_SIZE

#: What the package takes as bytes: bytes, bytearray, memoryview, or any
#: other C-contiguous object of the buffer protocol.
BytesLike = Union[bytes, bytearray, memoryview]
#: A contact's name: text, encoded as UTF-8, or its bytes.
Name = Union[str, bytes, bytearray, memoryview]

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

    A str is encoded as UTF-8; a bytes-like name is taken as it is. Raises
    ValueError for a str that cannot be encoded (a lone surrogate), and
    TypeError for anything but a str or a bytes-like object.
    """
    if isinstance(value, str):
        try:
            encoded = value.encode("utf-8")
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

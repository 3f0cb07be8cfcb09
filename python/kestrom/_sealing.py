"""Authenticated encryption (ChaCha20-Poly1305) and at-rest sealing."""

from __future__ import annotations

from ctypes import Array, byref, c_char, c_size_t, memset
from dataclasses import dataclass
from typing import Literal, Optional, Union, overload

from . import _library as C
from ._arguments import Held, borrow_key, borrow_secret, give_back
from ._extension import adopt
from ._inputs import BytesLike, WritableBuffer, fixed, readable, writable
from ._storage_key import Key


def _sealable(size: int, length: int) -> int:
    """Gives |size|, what a size function said of a plaintext of |length| bytes.

    Raises ValueError when it is 0: the plaintext is too long to be sealed.
    """
    if size == 0:
        raise ValueError(f"the plaintext is too long to be sealed: {length} bytes")
    return size


def _written_into(
    status: int,
    out: Optional["Array[c_char]"],
    capacity: int,
    needed: int,
    written: int,
    operation: str,
) -> Optional[int]:
    """Gives what a call that wrote into the caller's buffer |out| returned.

    The length written; None for ABSENT (the library zeroed the buffer).
    Raises ValueError for a buffer too small, which is zeroed here, since the
    library writes nothing into it, and for an output that overlaps an input
    (every other argument was checked before), the buffer left as it was;
    else as raise_for says.
    """
    if status == C.OK:
        return written
    if status == C.ABSENT:
        return None
    if status == C.BUFFER_TOO_SMALL:
        if out is not None:
            memset(out, 0, capacity)
        raise ValueError(f"{operation}: out is {capacity} bytes, but {needed} are needed")
    if status == C.INVALID_ARGUMENT:
        raise ValueError(f"{operation}: out overlaps an input")
    C.raise_for(status, operation)


@dataclass(frozen=True)
class _Cipher:
    """One of the four calls that seal and open, in its two forms.

    One form returns a new buffer, the other ("_into") writes into the
    caller's |out|, whose argument follows the inputs. Each takes a key, the
    cipher's nonce (none at rest), associated data (at rest, the label) and
    an input; the library's functions are named, and looked up at each call.
    """

    name: str  # the returning form's, which its errors name
    into_name: str  # the form that writes into |out|
    # The names of the key, the associated data and the input, as errors give them.
    key: str
    aad: str
    data: str
    nonce: bool  # whether it takes the cipher's nonce
    seals: bool  # a seal: the input is a secret; an open: ABSENT is None
    size_function: str  # the library's: the output's size, given the input's length
    function: str  # the library's call


_SEAL = _Cipher(
    name="seal", into_name="seal_into", key="key", aad="aad", data="plaintext",
    nonce=True, seals=True, size_function="kestrom_sealed_size", function="kestrom_seal",
)
_OPEN = _Cipher(
    name="open", into_name="open_into", key="key", aad="aad", data="sealed",
    nonce=True, seals=False, size_function="kestrom_opened_size", function="kestrom_open",
)
_SEAL_AT_REST = _Cipher(
    name="seal_at_rest", into_name="seal_at_rest_into", key="master_key", aad="label",
    data="plaintext", nonce=False, seals=True, size_function="kestrom_envelope_size",
    function="kestrom_seal_at_rest",
)
_OPEN_AT_REST = _Cipher(
    name="open_at_rest", into_name="open_at_rest_into", key="master_key", aad="label",
    data="blob", nonce=False, seals=False, size_function="kestrom_plaintext_size",
    function="kestrom_open_at_rest",
)


@overload
def _cipher(
    op: _Cipher,
    into: Literal[False],
    key: Key,
    nonce: Optional[BytesLike],
    aad: BytesLike,
    data: BytesLike,
    out: None = None,
) -> Optional[bytes]: ...


@overload
def _cipher(
    op: _Cipher,
    into: Literal[True],
    key: Key,
    nonce: Optional[BytesLike],
    aad: BytesLike,
    data: BytesLike,
    out: WritableBuffer,
) -> Optional[int]: ...


def _cipher(
    op: _Cipher,
    into: bool,
    key: Key,
    nonce: Optional[BytesLike],
    aad: BytesLike,
    data: BytesLike,
    out: Optional[WritableBuffer] = None,
) -> Union[bytes, int, None]:
    """Calls |op|; when |into|, into the caller's |out|, else into a new buffer.

    Gives the output, or with |out| the length written (as _written_into
    says); None for what does not open. |nonce| is None at rest. Raises
    TypeError and ValueError for an argument as the borrow functions say,
    ValueError for a plaintext too long to be sealed, else as raise_for says.
    """
    held: Held = []
    try:
        key_arg = borrow_key(key, op.key, held)
        nonce_arg = fixed(nonce, C.NONCE_SIZE, "nonce") if op.nonce else None
        aad_arg, aad_len = readable(aad, op.aad)
        if op.seals:
            data_arg, data_len = borrow_secret(data, op.data, held)
            size = _sealable(getattr(C.lib, op.size_function)(data_len), data_len)
        else:
            data_arg, data_len = readable(data, op.data)
            size = getattr(C.lib, op.size_function)(data_len)
        out_arg: C.Output
        if into:
            caller_buffer, capacity = writable(out, "out")
            out_arg = caller_buffer
        else:
            out_arg, capacity = C.output(size), size
        written = c_size_t()
        function = getattr(C.lib, op.function)
        if op.nonce:
            status = function(
                key_arg, nonce_arg, aad_arg, aad_len, data_arg, data_len, out_arg, capacity,
                byref(written),
            )
        else:
            status = function(
                key_arg, aad_arg, aad_len, data_arg, data_len, out_arg, capacity, byref(written)
            )
    finally:
        give_back(held)
    if into:
        return _written_into(status, caller_buffer, capacity, size, written.value, op.into_name)
    if status == C.ABSENT and not op.seals:
        return None
    if status != C.OK:
        C.raise_for(status, op.name)
    return C.result(out_arg, written.value)


def seal(key: Key, nonce: BytesLike, aad: BytesLike, plaintext: BytesLike) -> bytes:
    """Encrypts |plaintext| with ChaCha20-Poly1305 (RFC 8439) under |key| and |nonce|.

    |aad| is authenticated too. Gives the ciphertext followed by the 16-byte
    tag. The same inputs always give the same output: keeping every (key,
    nonce) pair unique is the caller's duty.

    Raises TypeError for an argument that is not bytes-like (or a
    StorageKey, for the key), and ValueError for a key that is not KEY_SIZE
    bytes or is a closed StorageKey, a nonce that is not NONCE_SIZE bytes, or
    a plaintext too long for the cipher.
    """
    sealed = _cipher(_SEAL, False, key, nonce, aad, plaintext)
    assert sealed is not None  # a seal never gives None
    return sealed


def open(key: Key, nonce: BytesLike, aad: BytesLike, sealed: BytesLike) -> Optional[bytes]:
    """Verifies and decrypts what seal made of a plaintext under |key|, |nonce| and |aad|.

    Gives the plaintext, or None when |sealed| is shorter than the tag or the
    tag does not verify (another key, nonce or aad, or any byte changed). No
    plaintext is given before the tag is verified.

    Raises TypeError for an argument that is not bytes-like (or a
    StorageKey, for the key), and ValueError for a key that is not KEY_SIZE
    bytes or is a closed StorageKey, or a nonce that is not NONCE_SIZE bytes.
    """
    return _cipher(_OPEN, False, key, nonce, aad, sealed)


def seal_at_rest(master_key: Key, label: BytesLike, plaintext: BytesLike) -> bytes:
    """Seals |plaintext| into an at-rest envelope under |master_key| and |label|.

    The envelope is a fresh 16-byte salt from the operating system's random
    source, then the plaintext sealed under a one-use subkey derived from the
    master key, the salt and the label (which is bound in, not stored), then
    the tag: len(plaintext) + ENVELOPE_OVERHEAD bytes. Two seals of one
    plaintext differ.

    Raises TypeError for an argument that is not bytes-like (or a
    StorageKey, for the master key), ValueError for a master key that is
    not KEY_SIZE bytes or is a closed StorageKey, or a plaintext too long for
    the cipher, and RandomSourceError when the random source fails.
    """
    envelope = _cipher(_SEAL_AT_REST, False, master_key, None, label, plaintext)
    assert envelope is not None  # a seal never gives None
    return envelope


def open_at_rest(master_key: Key, label: BytesLike, blob: BytesLike) -> Optional[bytes]:
    """Opens an envelope that seal_at_rest made under the same |master_key| and |label|.

    Gives the plaintext, or None when the blob is too short, was sealed under
    another key or label, or has any byte changed, removed or added.

    Raises TypeError for an argument that is not bytes-like (or a
    StorageKey, for the master key), and ValueError for a master key that is
    not KEY_SIZE bytes or is a closed StorageKey.
    """
    return _cipher(_OPEN_AT_REST, False, master_key, None, label, blob)


def seal_into(
    key: Key, nonce: BytesLike, aad: BytesLike, plaintext: BytesLike, out: WritableBuffer
) -> int:
    """As seal, but writes the ciphertext and tag into |out|, the caller's; gives their length.

    |out| is any writable C-contiguous buffer (bytearray, a writable
    memoryview, an array.array) of at least len(plaintext) + TAG_SIZE bytes;
    what follows the output in it is left as it was. It must not overlap
    an input.

    Raises TypeError and ValueError as seal does, TypeError for an |out|
    that is not a writable C-contiguous buffer, and ValueError for an |out|
    too small, which is then all zero, or one that overlaps an input, which
    is then left as it was.
    """
    length = _cipher(_SEAL, True, key, nonce, aad, plaintext, out)
    assert length is not None  # a seal never reports ABSENT
    return length


def open_into(
    key: Key, nonce: BytesLike, aad: BytesLike, sealed: BytesLike, out: WritableBuffer
) -> Optional[int]:
    """As open, but writes the plaintext into |out|, the caller's; gives its length, or None.

    |out| is any writable C-contiguous buffer of at least len(sealed) -
    TAG_SIZE bytes; None, with |out| all zero, when the tag does not verify.
    It must not overlap an input. The plaintext in |out| is the caller's to
    wipe.

    Raises TypeError and ValueError as open does, TypeError for an |out|
    that is not a writable C-contiguous buffer, and ValueError for an |out|
    too small, which is then all zero, or one that overlaps an input, which
    is then left as it was.
    """
    return _cipher(_OPEN, True, key, nonce, aad, sealed, out)


def seal_at_rest_into(
    master_key: Key, label: BytesLike, plaintext: BytesLike, out: WritableBuffer
) -> int:
    """As seal_at_rest, but writes the envelope into |out|, the caller's; gives its length.

    |out| is any writable C-contiguous buffer (bytearray, a writable
    memoryview, an array.array) of at least len(plaintext) +
    ENVELOPE_OVERHEAD bytes; what follows the envelope in it is left as it
    was. It must not overlap an input.

    Raises TypeError and ValueError as seal_at_rest does, TypeError for an
    |out| that is not a writable C-contiguous buffer, ValueError for an
    |out| too small, which is then all zero, or one that overlaps an input,
    which is then left as it was, and RandomSourceError when the random
    source fails (|out| all zero).
    """
    length = _cipher(_SEAL_AT_REST, True, master_key, None, label, plaintext, out)
    assert length is not None  # a seal never reports ABSENT
    return length


def open_at_rest_into(
    master_key: Key, label: BytesLike, blob: BytesLike, out: WritableBuffer
) -> Optional[int]:
    """As open_at_rest, but writes the plaintext into |out|, the caller's; gives its length, or None.

    |out| is any writable C-contiguous buffer of at least len(blob) -
    ENVELOPE_OVERHEAD bytes; None, with |out| all zero, when the envelope
    does not open. It must not overlap an input. The plaintext in |out| is
    the caller's to wipe.

    Raises TypeError and ValueError as open_at_rest does, TypeError for an
    |out| that is not a writable C-contiguous buffer, and ValueError for an
    |out| too small, which is then all zero, or one that overlaps an input,
    which is then left as it was.
    """
    return _cipher(_OPEN_AT_REST, True, master_key, None, label, blob, out)


# With the extension, each of these is the extension's own function, of the
# same signature, docstring and outcomes (_extension.adopt).
seal = adopt(seal)
open = adopt(open)
seal_at_rest = adopt(seal_at_rest)
open_at_rest = adopt(open_at_rest)
seal_into = adopt(seal_into)
open_into = adopt(open_into)
seal_at_rest_into = adopt(seal_at_rest_into)
open_at_rest_into = adopt(open_at_rest_into)

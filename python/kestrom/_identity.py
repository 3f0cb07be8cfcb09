"""The user's long-term Ed25519 identity, its sealed blob, and signature verification."""

from __future__ import annotations

from ctypes import byref, c_bool, c_size_t
from typing import NoReturn, Optional, Type, TypeVar

from . import _library as C
from ._arguments import Held, borrow_key, give_back
from ._extension import adopt, native
from ._handles import HandleOwner, SharedHandle
from ._inputs import BytesLike, fixed, readable
from ._storage_key import Key

_Self = TypeVar("_Self", bound="Identity")


class Identity(HandleOwner):
    """The user's long-term Ed25519 signing identity (RFC 8032).

    Its secret seed stays inside the library: it never enters Python's
    memory, and the library wipes it when the identity is released, which
    happens when the object is collected, or at once with close() or at the
    end of a ``with`` block. Using a closed identity raises ValueError.
    Make one with Identity.generate() or Identity.from_encrypted(). An
    identity may be used from several threads at once; it cannot be copied
    or pickled (its blob, from to_encrypted, is what is stored).
    """

    __slots__ = ("_handle", "_public_key")

    def __init__(self) -> None:
        raise TypeError("make an Identity with Identity.generate() or Identity.from_encrypted()")

    @classmethod
    def _adopt(cls: Type[_Self], pointer: int) -> _Self:
        """Wraps a handle that the library made, which it then owns."""
        self = cls.__new__(cls)
        self._handle = SharedHandle(pointer, "kestrom_identity_free", "identity")
        public_key = C.output(C.PUBLIC_KEY_SIZE)
        with self._handle as identity:
            status = C.lib.kestrom_identity_public_key(identity, public_key)
        if status != C.OK:
            C.raise_for(status, "Identity.public_key")
        self._public_key = C.result(public_key, C.PUBLIC_KEY_SIZE)
        return self

    @classmethod
    def generate(cls: Type[_Self]) -> _Self:
        """Makes a new identity from a seed drawn from the operating system's random source.

        Raises RandomSourceError when the random source fails, and
        MemoryError when out of memory.
        """
        pointer = C.new_handle(C.lib.kestrom_identity_generate, "Identity.generate")
        assert pointer is not None  # generate never reports ABSENT
        return cls._adopt(pointer)

    @classmethod
    def from_encrypted(cls: Type[_Self], storage_key: Key, blob: BytesLike) -> Optional[_Self]:
        """Reads an identity back from a blob that to_encrypted made under |storage_key|.

        Gives None when the blob does not open under that key as an identity
        blob (another key, any byte changed, removed or added).

        Raises TypeError for an argument that is not bytes-like (or a
        StorageKey, for the key), and ValueError for a storage key that is
        not KEY_SIZE bytes or is a closed StorageKey.
        """
        held: Held = []
        try:
            key_arg = borrow_key(storage_key, "storage_key", held)
            blob_arg, blob_len = readable(blob, "blob")
            pointer = C.new_handle(
                lambda out: C.lib.kestrom_identity_from_encrypted(key_arg, blob_arg, blob_len, out),
                "Identity.from_encrypted",
            )
        finally:
            give_back(held)
        return None if pointer is None else cls._adopt(pointer)

    @property
    def public_key(self) -> bytes:
        """The identity's 32-byte Ed25519 public key (RFC 8032 encoding).

        Raises ValueError when the identity is closed.
        """
        if self._handle.closed:
            raise ValueError("the identity is closed")
        return self._public_key

    def sign(self, message: BytesLike) -> bytes:
        """Gives the 64-byte Ed25519 signature of |message| (pure Ed25519, deterministic).

        Raises TypeError when |message| is not bytes-like, and ValueError when
        the identity is closed.
        """
        if native is not None:
            return native.sign(self, message)
        message_arg, message_len = readable(message, "message")
        signature = C.output(C.SIGNATURE_SIZE)
        with self._handle as identity:
            status = C.lib.kestrom_identity_sign(identity, message_arg, message_len, signature)
        if status != C.OK:
            C.raise_for(status, "Identity.sign")
        return C.result(signature, C.SIGNATURE_SIZE)

    def to_encrypted(self, storage_key: Key) -> bytes:
        """Seals the identity's seed under |storage_key| into its IDENTITY_BLOB_SIZE-byte blob.

        Two calls give different blobs. Raises TypeError when the key is not
        bytes-like or a StorageKey, ValueError for a key that is not KEY_SIZE
        bytes, a closed StorageKey or a closed identity, and RandomSourceError
        when the random source fails.
        """
        blob = C.output(C.IDENTITY_BLOB_SIZE)
        written = c_size_t()
        held: Held = []
        try:
            key_arg = borrow_key(storage_key, "storage_key", held)
            with self._handle as identity:
                status = C.lib.kestrom_identity_to_encrypted(
                    identity, key_arg, blob, C.IDENTITY_BLOB_SIZE, byref(written)
                )
        finally:
            give_back(held)
        if status != C.OK:
            C.raise_for(status, "Identity.to_encrypted")
        return C.result(blob, written.value)


    def __repr__(self) -> str:
        if self._handle.closed:
            return "<kestrom.Identity (closed)>"
        return f"<kestrom.Identity public_key={self._public_key.hex()}>"

    def __reduce_ex__(self, protocol: object) -> NoReturn:
        raise TypeError("an Identity cannot be copied or pickled; store to_encrypted(key) instead")


def verify(public_key: BytesLike, message: BytesLike, signature: BytesLike) -> bool:
    """Tells whether |signature| is a valid Ed25519 signature of |message| under |public_key|.

    Follows the strict rules: False for a signature that is not
    SIGNATURE_SIZE bytes, a non-canonical S, or an R or key that is not a
    canonical point of large order.

    Raises TypeError for an argument that is not bytes-like, and ValueError
    for a public key that is not PUBLIC_KEY_SIZE bytes.
    """
    key_arg = fixed(public_key, C.PUBLIC_KEY_SIZE, "public_key")
    message_arg, message_len = readable(message, "message")
    signature_arg, signature_len = readable(signature, "signature")
    valid = c_bool()
    status = C.lib.kestrom_verify(
        key_arg, message_arg, message_len, signature_arg, signature_len, byref(valid)
    )
    if status != C.OK:
        C.raise_for(status, "verify")
    return valid.value


# With the extension, verify is the extension's own function (_extension.adopt).
verify = adopt(verify)

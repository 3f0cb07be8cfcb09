"""Authenticated encryption (ChaCha20-Poly1305) and at-rest sealing."""

from __future__ import annotations

from ctypes import byref, c_size_t
from typing import Optional

from . import _library as C
from ._inputs import BytesLike, fixed, readable


def _sealable(length: int) -> None:
    """Raises ValueError when a plaintext of |length| bytes is too long for the cipher."""
    if length >= C.MAX_MESSAGE_SIZE:
        raise ValueError(f"the plaintext is too long to be sealed: {length} bytes")


def seal(key: BytesLike, nonce: BytesLike, aad: BytesLike, plaintext: BytesLike) -> bytes:
    """Encrypts |plaintext| with ChaCha20-Poly1305 (RFC 8439) under |key| and |nonce|.

    |aad| is authenticated too. Gives the ciphertext followed by the 16-byte
    tag. The same inputs always give the same output: keeping every (key,
    nonce) pair unique is the caller's duty.

    Raises TypeError for an argument that is not bytes-like, and ValueError
    for a key that is not KEY_SIZE bytes, a nonce that is not NONCE_SIZE
    bytes, or a plaintext too long for the cipher.
    """
    key_arg = fixed(key, C.KEY_SIZE, "key")
    nonce_arg = fixed(nonce, C.NONCE_SIZE, "nonce")
    aad_arg, aad_len = readable(aad, "aad")
    text_arg, text_len = readable(plaintext, "plaintext")
    _sealable(text_len)
    size = text_len + C.TAG_SIZE
    out = C.output(size)
    written = c_size_t()
    status = C.lib.kestrom_seal(
        key_arg, nonce_arg, aad_arg, aad_len, text_arg, text_len, out, size, byref(written)
    )
    if status != C.OK:
        C.raise_for(status, "seal")
    return C.result(out, written.value)


def open(key: BytesLike, nonce: BytesLike, aad: BytesLike, sealed: BytesLike) -> Optional[bytes]:
    """Verifies and decrypts what seal made of a plaintext under |key|, |nonce| and |aad|.

    Gives the plaintext, or None when |sealed| is shorter than the tag or the
    tag does not verify (another key, nonce or aad, or any byte changed). No
    plaintext is given before the tag is verified.

    Raises TypeError for an argument that is not bytes-like, and ValueError
    for a key that is not KEY_SIZE bytes or a nonce that is not NONCE_SIZE
    bytes.
    """
    key_arg = fixed(key, C.KEY_SIZE, "key")
    nonce_arg = fixed(nonce, C.NONCE_SIZE, "nonce")
    aad_arg, aad_len = readable(aad, "aad")
    sealed_arg, sealed_len = readable(sealed, "sealed")
    size = max(sealed_len - C.TAG_SIZE, 0)
    out = C.output(size)
    written = c_size_t()
    status = C.lib.kestrom_open(
        key_arg, nonce_arg, aad_arg, aad_len, sealed_arg, sealed_len, out, size, byref(written)
    )
    if status == C.ABSENT:
        return None
    if status != C.OK:
        C.raise_for(status, "open")
    return C.result(out, written.value)


def seal_at_rest(master_key: BytesLike, label: BytesLike, plaintext: BytesLike) -> bytes:
    """Seals |plaintext| into an at-rest envelope under |master_key| and |label|.

    The envelope is a fresh 16-byte salt from the operating system's random
    source, then the plaintext sealed under a one-use subkey derived from the
    master key, the salt and the label (which is bound in, not stored), then
    the tag: len(plaintext) + ENVELOPE_OVERHEAD bytes. Two seals of one
    plaintext differ.

    Raises TypeError for an argument that is not bytes-like, ValueError for a
    master key that is not KEY_SIZE bytes or a plaintext too long for the
    cipher, and RandomSourceError when the random source fails.
    """
    key_arg = fixed(master_key, C.KEY_SIZE, "master_key")
    label_arg, label_len = readable(label, "label")
    text_arg, text_len = readable(plaintext, "plaintext")
    _sealable(text_len)
    size = text_len + C.ENVELOPE_OVERHEAD
    out = C.output(size)
    written = c_size_t()
    status = C.lib.kestrom_seal_at_rest(
        key_arg, label_arg, label_len, text_arg, text_len, out, size, byref(written)
    )
    if status != C.OK:
        C.raise_for(status, "seal_at_rest")
    return C.result(out, written.value)


def open_at_rest(master_key: BytesLike, label: BytesLike, blob: BytesLike) -> Optional[bytes]:
    """Opens an envelope that seal_at_rest made under the same |master_key| and |label|.

    Gives the plaintext, or None when the blob is too short, was sealed under
    another key or label, or has any byte changed, removed or added.

    Raises TypeError for an argument that is not bytes-like, and ValueError
    for a master key that is not KEY_SIZE bytes.
    """
    key_arg = fixed(master_key, C.KEY_SIZE, "master_key")
    label_arg, label_len = readable(label, "label")
    blob_arg, blob_len = readable(blob, "blob")
    size = max(blob_len - C.ENVELOPE_OVERHEAD, 0)
    out = C.output(size)
    written = c_size_t()
    status = C.lib.kestrom_open_at_rest(
        key_arg, label_arg, label_len, blob_arg, blob_len, out, size, byref(written)
    )
    if status == C.ABSENT:
        return None
    if status != C.OK:
        C.raise_for(status, "open_at_rest")
    return C.result(out, written.value)

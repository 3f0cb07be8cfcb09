#!/usr/bin/python3
"""Writes streams.json and the streams it lists in streams/: known-answer
streams at rest, made from the stream's definition with cryptography, not with
the library.

    /usr/bin/python3 core/unit/vectors/make_streams.py core/unit/vectors

The storage key, every salt and every label are fixed, and each plaintext
follows one rule, so the output is the same on every run. The plaintext of n
bytes is, for i = 0 ... n-1,

    byte i = (i + 3 * (i >> 8) + 7 * (i >> 16)) mod 256

so that no two 256-byte blocks of a chunk and no two chunks of a stream hold
the same bytes at the same offsets. Before it writes anything the script
reads every stream back with its own reader, checks that the stream's length
alone gives its plaintext's, and that a stream cut, extended, reordered or
opened under another label does not open; any failed check stops it with an
AssertionError and no output.

The stream (version 1):
  header (17 bytes): version 0x01, then the 16-byte salt;
  chunk i, for i = 0 ... n-1: ChaCha20-Poly1305 of plaintext chunk i, with
  its 16-byte tag, under the subkey HKDF-SHA-256(salt, storage key,
  "kestrom/v1/at-rest-stream/" || label), with the nonce i as 11 bytes
  big-endian then 0x01 for the final chunk and 0x00 for every other, and the
  label as associated data.
The plaintext is cut into chunks of 65,536 bytes; the last holds 1 to 65,536
bytes, and an empty plaintext is one empty final chunk.
"""

import hashlib
import json
import os
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.hashes import SHA256
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

VERSION = 1
SALT_SIZE = 16
HEADER_SIZE = 1 + SALT_SIZE
CHUNK_SIZE = 65536
TAG_SIZE = 16
SEALED_CHUNK_SIZE = CHUNK_SIZE + TAG_SIZE
MAX_CHUNKS = 1 << 32
INFO_PREFIX = b"kestrom/v1/at-rest-stream/"
LABEL = b"app/attachments-at-rest/v1"


def pattern(first, step, n):
    """n bytes counting from |first| by |step|, modulo 256."""
    return bytes((first + step * i) & 0xFF for i in range(n))


def plaintext(n):
    return bytes((i + 3 * (i >> 8) + 7 * (i >> 16)) & 0xFF for i in range(n))


def subkey(storage_key, salt, label):
    return HKDF(algorithm=SHA256(), length=32, salt=salt, info=INFO_PREFIX + label).derive(
        storage_key)


def nonce(index, final):
    return index.to_bytes(11, "big") + bytes([1 if final else 0])


def chunks_of(data):
    """The plaintext cut into its chunks: one empty chunk for no bytes."""
    if not data:
        return [b""]
    return [data[i:i + CHUNK_SIZE] for i in range(0, len(data), CHUNK_SIZE)]


def seal(storage_key, salt, label, data):
    key = ChaCha20Poly1305(subkey(storage_key, salt, label))
    pieces = chunks_of(data)
    out = bytes([VERSION]) + salt
    for i, piece in enumerate(pieces):
        out += key.encrypt(nonce(i, i == len(pieces) - 1), piece, label)
    return out


def sealed_size(n):
    return HEADER_SIZE + n + TAG_SIZE * max(1, -(-n // CHUNK_SIZE))


def plaintext_size(length):
    """The plaintext length that a stream of |length| bytes holds, or None
    when no stream is that long."""
    if length < HEADER_SIZE + TAG_SIZE:
        return None
    body = length - HEADER_SIZE
    count = -(-body // SEALED_CHUNK_SIZE)
    last = body - (count - 1) * SEALED_CHUNK_SIZE
    if count > MAX_CHUNKS or last < TAG_SIZE or (count > 1 and last == TAG_SIZE):
        return None
    return body - count * TAG_SIZE


def open_stream(storage_key, label, stream):
    """The plaintext of |stream|, read by the definition, or None when it does
    not open."""
    size = plaintext_size(len(stream))
    if size is None or stream[0] != VERSION:
        return None
    key = ChaCha20Poly1305(subkey(storage_key, stream[1:HEADER_SIZE], label))
    body = stream[HEADER_SIZE:]
    count = max(1, -(-size // CHUNK_SIZE))
    out = b""
    for i in range(count):
        sealed = body[i * SEALED_CHUNK_SIZE:(i + 1) * SEALED_CHUNK_SIZE]
        try:
            out += key.decrypt(nonce(i, i == count - 1), sealed, label)
        except InvalidTag:
            return None
    assert len(out) == size
    return out


def refusals(stream):
    """Streams made of |stream| that must not open, by name."""
    header, body = stream[:HEADER_SIZE], stream[HEADER_SIZE:]
    sealed = [body[i:i + SEALED_CHUNK_SIZE] for i in range(0, len(body), SEALED_CHUNK_SIZE)]
    out = {
        "one trailing byte": stream + b"\x00",
        "the final chunk cut by a byte": stream[:-1],
        "version 2": b"\x02" + stream[1:],
        "a salt byte changed": stream[:1] + bytes([stream[1] ^ 1]) + stream[2:],
        "a tag byte changed": stream[:-1] + bytes([stream[-1] ^ 0x80]),
    }
    for k in range(1, len(sealed)):
        out[f"cut after chunk {k}"] = header + b"".join(sealed[:k])
    if len(sealed) > 1:
        out["first two chunks swapped"] = header + sealed[1] + sealed[0] + b"".join(sealed[2:])
        out["the final chunk repeated"] = stream + sealed[-1]
    return out


STORAGE_KEY = pattern(0x70, 3, 32)
OTHER_KEY = pattern(0x71, 3, 32)

# Each case: its name, its plaintext length, its salt and its label. The
# lengths reach every way a stream ends: no plaintext, one byte, a chunk but
# one byte, exactly one chunk, one byte into a second chunk, and several
# chunks with a short final one; then an empty label and one longer than
# most, in short streams.
CASES = [
    ("no plaintext: one empty final chunk", 0, pattern(0x10, 5, 16), LABEL),
    ("one byte", 1, pattern(0x20, 7, 16), LABEL),
    ("one chunk but a byte: 65,535 bytes", 65535, pattern(0x30, 9, 16), LABEL),
    ("exactly one chunk: 65,536 bytes", 65536, pattern(0x40, 11, 16), LABEL),
    ("one byte into a second chunk: 65,537 bytes", 65537, pattern(0x50, 13, 16), LABEL),
    ("three whole chunks and five bytes: 196,613 bytes", 3 * 65536 + 5,
     pattern(0x60, 15, 16), LABEL),
    ("an empty label, 100 bytes", 100, pattern(0x80, 17, 16), b""),
    ("a label of 300 bytes, 1,000 bytes", 1000, pattern(0x90, 19, 16),
     bytes(b"attachment/" * 28)[:300]),
]


def file_name(index, n):
    return f"streams/{index}_{n}.kstream"


def main():
    assert len(sys.argv) == 2, "usage: make_streams.py VECTORS_FOLDER"
    folder = sys.argv[1]
    salts = [c[2] for c in CASES]
    assert len(set(salts)) == len(salts)
    entries, files = [], {}
    for index, (name, n, salt, label) in enumerate(CASES):
        data = plaintext(n)
        stream = seal(STORAGE_KEY, salt, label, data)
        assert len(stream) == sealed_size(n), name
        assert plaintext_size(len(stream)) == n, name
        assert open_stream(STORAGE_KEY, label, stream) == data, name
        assert open_stream(OTHER_KEY, label, stream) is None, name
        assert open_stream(STORAGE_KEY, label + b"!", stream) is None, name
        for what, refused in refusals(stream).items():
            assert open_stream(STORAGE_KEY, label, refused) is None, (name, what)
        count = len(chunks_of(data))
        tags = [stream[HEADER_SIZE + (i + 1) * SEALED_CHUNK_SIZE - TAG_SIZE:
                       HEADER_SIZE + (i + 1) * SEALED_CHUNK_SIZE] for i in range(count - 1)]
        tags.append(stream[-TAG_SIZE:])
        files[file_name(index, n)] = stream
        entries.append({
            "name": name,
            "plaintext_size": n,
            "label": label.hex(),
            "salt": salt.hex(),
            "subkey": subkey(STORAGE_KEY, salt, label).hex(),
            "header": stream[:HEADER_SIZE].hex(),
            "sealed_size": len(stream),
            "chunk_count": count,
            "tags": [t.hex() for t in tags],
            "plaintext_sha256": hashlib.sha256(data).hexdigest(),
            "stream_sha256": hashlib.sha256(stream).hexdigest(),
            "draws": [salt.hex()],
            "file": file_name(index, n),
        })
    # The length alone gives the plaintext's, and the impossible lengths are
    # those the definition names.
    for length in [0, 32, 33, 65569, 65570, 65586, 65587, 131138, 131139]:
        size = plaintext_size(length)
        if size is not None:
            assert sealed_size(size) == length
    assert plaintext_size(32) is None and plaintext_size(33) == 0
    assert plaintext_size(HEADER_SIZE + SEALED_CHUNK_SIZE + TAG_SIZE) is None
    assert plaintext_size(HEADER_SIZE + SEALED_CHUNK_SIZE + TAG_SIZE + 1) == CHUNK_SIZE + 1
    doc = {
        "description": (
            "Known-answer streams at rest, made once from the stream's definition with "
            "cryptography (make_streams.py), not with the library. Every stream is sealed "
            "under storage_key, with its own salt and label (hex); the plaintext of n bytes "
            "follows plaintext_rule, and the stream's bytes are in the file named, beside "
            "this one. subkey is the stream's HKDF-SHA-256 subkey, header its first 17 "
            "bytes, tags each chunk's tag in order. draws are the random draws the library "
            "takes when it seals the stream (the salt), after which it must write exactly "
            "the file. other_storage_key opens none of them. These streams never change."),
        "storage_key": STORAGE_KEY.hex(),
        "other_storage_key": OTHER_KEY.hex(),
        "info_prefix": INFO_PREFIX.decode(),
        "plaintext_rule": "byte i = (i + 3 * (i >> 8) + 7 * (i >> 16)) mod 256",
        "streams": entries,
    }
    os.makedirs(os.path.join(folder, "streams"), exist_ok=True)
    for name, stream in files.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(stream)
    with open(os.path.join(folder, "streams.json"), "w", encoding="utf-8") as out:
        out.write(json.dumps(doc, indent=2) + "\n")


if __name__ == "__main__":
    main()

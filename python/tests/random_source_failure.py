r"""With getrandom(2) failing: what draws raises RandomSourceError, the rest works.

Run under the helper that makes every getrandom(2) fail with EIO (CTest's
python.random_source_failure), with PYTHONHASHSEED set so that Python
itself starts without the random source:

    PYTHONHASHSEED=0 build/bin/getrandom_fails EIO -- \
        /usr/bin/python3 -m pytest python/tests/random_source_failure.py

Not named test_*.py: it fails when the random source works, so pytest
collects it only when it is named.
"""

from __future__ import annotations

import errno
import os

import pytest

import kestrom
import vectors

STORED = vectors.load("stored_formats.json")
STORAGE_KEY = bytes.fromhex(STORED["storage_key"])
IDENTITY_BLOB = bytes.fromhex(STORED["identities"][0]["blob"])


def stored_identity() -> kestrom.Identity:
    identity = kestrom.Identity.from_encrypted(STORAGE_KEY, IDENTITY_BLOB)
    assert identity is not None
    return identity


def test_the_random_source_fails() -> None:
    with pytest.raises(OSError) as raised:
        os.urandom(1)
    assert raised.value.errno == errno.EIO


DRAWING = {
    "seal_at_rest": lambda: kestrom.seal_at_rest(STORAGE_KEY, b"label", b"plaintext"),
    "Identity.generate": kestrom.Identity.generate,
    "Identity.to_encrypted": lambda: stored_identity().to_encrypted(STORAGE_KEY),
    "Contacts.to_encrypted": lambda: kestrom.Contacts().to_encrypted(STORAGE_KEY),
}


@pytest.mark.parametrize("operation", DRAWING.values(), ids=DRAWING.keys())
def test_an_operation_that_draws_raises_random_source_error(operation) -> None:
    with pytest.raises(kestrom.RandomSourceError) as raised:
        operation()
    assert str(raised.value) == "OS CSPRNG: Input/output error"
    assert isinstance(raised.value, kestrom.KestromError)


def test_what_does_not_draw_works() -> None:
    envelope = STORED["envelopes"][0]
    label, blob = envelope["label"].encode(), bytes.fromhex(envelope["blob"])
    opened = kestrom.open_at_rest(STORAGE_KEY, label, blob)
    assert opened == bytes.fromhex(envelope["plaintext"])
    with stored_identity() as identity:
        assert kestrom.verify(identity.public_key, b"m", identity.sign(b"m"))
    sealed = kestrom.seal(STORAGE_KEY, bytes(12), b"", b"m")
    assert kestrom.open(STORAGE_KEY, bytes(12), b"", sealed) == b"m"
    with kestrom.Contacts() as book:
        assert book.verify_or_pin("alice", bytes(32)) == kestrom.New()

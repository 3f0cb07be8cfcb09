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
import io
import os

import pytest

import kestrom
import vectors

STORED = vectors.load("stored_formats.json")
STORAGE_KEY = bytes.fromhex(STORED["storage_key"])
IDENTITY_BLOB = bytes.fromhex(STORED["identities"][0]["blob"])

# Known key files: one passphrase slot at the minimum cost, and one of
# every kind whose passphrase slots are cheap.
KEY_FILES = vectors.load("key_slots.json")["files"]
(PASSPHRASE_FILE,) = [f for f in KEY_FILES if "at the library's minimum cost" in f["name"]]
(EVERY_KIND_FILE,) = [f for f in KEY_FILES if "eight slots of every kind" in f["name"]]
MINIMUM = kestrom.PassphraseCost(2, 19456, 1)


def stored_identity() -> kestrom.Identity:
    identity = kestrom.Identity.from_encrypted(STORAGE_KEY, IDENTITY_BLOB)
    assert identity is not None
    return identity


def test_the_random_source_fails() -> None:
    with pytest.raises(OSError) as raised:
        os.urandom(1)
    assert raised.value.errno == errno.EIO


def key_file(entry: dict) -> kestrom.KeySlots:
    slots = kestrom.KeySlots.from_bytes(bytes.fromhex(entry["file"]))
    assert slots is not None
    return slots


PASSPHRASE = PASSPHRASE_FILE["slots"][0]["passphrase"]
PASSPHRASE_KEY = bytes.fromhex(PASSPHRASE_FILE["storage_key"])

DRAWING = {
    "seal_at_rest": lambda: kestrom.seal_at_rest(STORAGE_KEY, b"label", b"plaintext"),
    "Identity.generate": kestrom.Identity.generate,
    "Identity.to_encrypted": lambda: stored_identity().to_encrypted(STORAGE_KEY),
    "Contacts.to_encrypted": lambda: kestrom.Contacts().to_encrypted(STORAGE_KEY),
    "StorageKey.generate": kestrom.StorageKey.generate,
    "StreamWriter": lambda: kestrom.StreamWriter(STORAGE_KEY, b"label", io.BytesIO()),
    "StreamSealer": lambda: kestrom.StreamSealer(STORAGE_KEY, b"label", 10),
}

# Each change of a key file that draws a salt (or a recovery code), on the
# file of one passphrase slot.
DRAWING_SLOTS = {
    "add_passphrase": lambda s: s.add_passphrase(PASSPHRASE_KEY, "another one", MINIMUM),
    "add_recovery_code": lambda s: s.add_recovery_code(PASSPHRASE_KEY),
    "add_device_key": lambda s: s.add_device_key(PASSPHRASE_KEY, bytes(32)),
    "change_passphrase": lambda s: s.change_passphrase(PASSPHRASE, "another one", MINIMUM),
    "raise_passphrase_cost": lambda s: s.raise_passphrase_cost(
        PASSPHRASE, kestrom.PassphraseCost(3, 19456, 1)
    ),
}


@pytest.mark.parametrize("operation", DRAWING.values(), ids=DRAWING.keys())
def test_an_operation_that_draws_raises_random_source_error(operation) -> None:
    with pytest.raises(kestrom.RandomSourceError) as raised:
        operation()
    assert str(raised.value) == "OS CSPRNG: Input/output error"
    assert isinstance(raised.value, kestrom.KestromError)


def test_a_seal_into_the_callers_buffer_that_cannot_draw_leaves_it_all_zero() -> None:
    out = bytearray([0xA5]) * 64
    with pytest.raises(kestrom.RandomSourceError, match="^OS CSPRNG: Input/output error$"):
        kestrom.seal_at_rest_into(STORAGE_KEY, b"label", b"plaintext", out)
    assert out == bytes(64)


@pytest.mark.parametrize("change", DRAWING_SLOTS.values(), ids=DRAWING_SLOTS.keys())
def test_a_slot_that_cannot_be_drawn_raises_and_changes_nothing(change) -> None:
    with key_file(PASSPHRASE_FILE) as slots:
        with pytest.raises(kestrom.RandomSourceError, match="^OS CSPRNG: Input/output error$"):
            change(slots)
        assert slots.to_bytes().hex() == PASSPHRASE_FILE["file"]


def test_key_files_open_without_drawing() -> None:
    storage_key = bytes.fromhex(EVERY_KIND_FILE["storage_key"])
    with key_file(EVERY_KIND_FILE) as slots:
        assert slots.to_bytes().hex() == EVERY_KIND_FILE["file"]
        assert len(slots.slots) == kestrom.MAX_SLOTS
        for slot in EVERY_KIND_FILE["slots"]:
            if slot["kind"] == "passphrase":
                unlocked = slots.unlock_with_passphrase(slot["passphrase"])
            elif slot["kind"] == "recovery_code":
                assert kestrom.is_valid_recovery_code(slot["code"])
                unlocked = slots.unlock_with_recovery_code(slot["code"])
            else:
                unlocked = slots.unlock_with_device_key(bytes.fromhex(slot["device_key"]))
            with unlocked as key:
                assert key.copy_bytes() == storage_key
        assert slots.remove(0)
    with kestrom.StorageKey(storage_key) as key, kestrom.KeySlots(key) as empty:
        assert key.copy_bytes() == storage_key
        assert empty.slots == []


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


STREAMS = vectors.load("streams.json")
STREAM_KEY = bytes.fromhex(STREAMS["storage_key"])
STREAM = STREAMS["streams"][-1]


def test_streams_open_without_drawing() -> None:
    stream = (vectors.VECTORS / STREAM["file"]).read_bytes()
    for file in (io.BytesIO(stream), io.BufferedReader(io.BytesIO(stream))):
        opened = kestrom.StreamReader(STREAM_KEY, bytes.fromhex(STREAM["label"]), file).read()
        assert len(opened) == STREAM["plaintext_size"]


@pytest.mark.parametrize("function", [kestrom.seal_file, kestrom.open_file], ids=["seal", "open"])
def test_a_file_function_leaves_nothing_behind_when_the_random_source_fails(
    function, tmp_path
) -> None:
    # Sealing draws the salt, and both draw the name of their temporary file.
    (tmp_path / "source").write_bytes((vectors.VECTORS / STREAM["file"]).read_bytes())
    with pytest.raises(kestrom.RandomSourceError, match="^OS CSPRNG: Input/output error$"):
        function(STREAM_KEY, bytes.fromhex(STREAM["label"]), tmp_path / "source", tmp_path / "out")
    assert os.listdir(tmp_path) == ["source"]

"""Every part of the package's API, once, in a program that mypy --strict checks.

A messenger's first start and a later one: the storage key under a key file
of every slot kind, the identity, the contact book, at-rest records and
streams. The wheel's install test runs it and checks its types against the
installed package (py.typed). New passphrase slots use the minimum cost, so
that it runs in about a second.
"""

from __future__ import annotations

import io
import os
import tempfile
from typing import List, Optional

import kestrom
from kestrom import (
    Changed,
    ChunkSpan,
    Entry,
    KestromError,
    Known,
    New,
    PassphraseCost,
    PassphraseLimits,
    PinResult,
    SlotInfo,
    SlotKind,
    StorageKey,
)

LABEL = b"example/notes-at-rest/v1"
STREAM_LABEL = b"example/attachments-at-rest/v1"
PASSPHRASE = "correct horse battery staple"
DEVICE_KEY = bytes(range(kestrom.DEVICE_KEY_SIZE))


def the_key_file(storage_key: StorageKey, cost: PassphraseCost) -> bytes:
    """Makes a key file of every slot kind for |storage_key|, and changes it as an app would."""
    slots = kestrom.KeySlots(storage_key)
    assert slots.add_passphrase(storage_key, PASSPHRASE, cost)
    code: Optional[str] = slots.add_recovery_code(storage_key)
    assert code is not None and len(code) == kestrom.RECOVERY_CODE_LENGTH
    assert kestrom.is_valid_recovery_code(code)
    assert slots.add_device_key(storage_key, DEVICE_KEY)
    assert slots.change_passphrase(PASSPHRASE, PASSPHRASE + "!", cost)
    limits = kestrom.default_passphrase_limits()
    assert slots.change_passphrase(PASSPHRASE + "!", PASSPHRASE, cost, limits)
    assert not slots.raise_passphrase_cost(PASSPHRASE, cost)  # not below itself
    infos: List[SlotInfo] = slots.slots
    assert [info.kind for info in infos] == [
        SlotKind.PASSPHRASE,
        SlotKind.RECOVERY_CODE,
        SlotKind.DEVICE_KEY,
    ]
    first_cost = infos[0].cost
    assert first_cost is not None and not first_cost.is_below(cost)
    by_code = slots.unlock_with_recovery_code(code)
    assert by_code is not None
    with by_code:
        assert by_code.copy_bytes() == storage_key.copy_bytes()
    assert slots.add_device_key(storage_key, bytes(kestrom.DEVICE_KEY_SIZE))
    assert slots.remove(len(slots) - 1)
    data = slots.to_bytes()
    assert kestrom.MIN_KEY_FILE_SIZE <= len(data) <= kestrom.MAX_KEY_FILE_SIZE
    slots.close()
    return data


def unlock(data: bytes) -> StorageKey:
    """Unlocks the key file |data| with the device key, else with the passphrase."""
    slots = kestrom.KeySlots.from_bytes(data)
    assert slots is not None
    with slots:
        storage_key = slots.unlock_with_device_key(DEVICE_KEY)
        if storage_key is None:
            limits = PassphraseLimits(12, 262144, 8)
            storage_key = slots.unlock_with_passphrase(PASSPHRASE, limits)
        assert storage_key is not None
        return storage_key


def the_contacts(storage_key: StorageKey) -> bytes:
    """Pins, verifies and changes contacts, and gives the sealed book."""
    alice = bytes([0xA1]) * kestrom.PUBLIC_KEY_SIZE
    alice_new = bytes([0xA2]) * kestrom.PUBLIC_KEY_SIZE
    assert kestrom.is_valid_name("alice") and len("alice") <= kestrom.MAX_NAME_SIZE
    with kestrom.Contacts() as book:
        first: PinResult = book.verify_or_pin("alice", alice)
        assert isinstance(first, New)
        assert isinstance(book.verify_or_pin("alice", alice), Known)
        assert book.establish_root("alice", bytes([0x52]) * kestrom.ROOT_SIZE)
        assert book.mark_verified("alice", alice)
        changed = book.verify_or_pin("alice", alice_new)
        assert isinstance(changed, Changed) and changed.pinned == alice
        assert book.replace_key("alice", alice_new)
        assert book.verify_or_pin("bob", bytes([0xB0]) * kestrom.PUBLIC_KEY_SIZE) == New()
        assert book.forget("bob") and "bob" not in book and len(book) == 1
        entry: Optional[Entry] = book.find("alice")
        assert entry is not None and entry.pubkey == alice_new and not entry.verified
        assert book.root("alice") is None  # a replaced key takes its root with it
        for name, each in book:
            assert name == "alice" and each == entry
        blob = book.to_encrypted(storage_key)
    back = kestrom.Contacts.from_encrypted(storage_key, blob)
    assert back is not None and len(back) == 1
    back.close()
    return blob


def the_identity(storage_key: StorageKey) -> None:
    """Makes, seals, reads back and uses an identity."""
    with kestrom.Identity.generate() as me:
        blob = me.to_encrypted(storage_key)
        assert len(blob) == kestrom.IDENTITY_BLOB_SIZE
        public_key = me.public_key
    again = kestrom.Identity.from_encrypted(storage_key, blob)
    assert again is not None
    with again:
        signature = again.sign(b"prekey 1")
    assert len(signature) == kestrom.SIGNATURE_SIZE
    assert kestrom.verify(public_key, b"prekey 1", signature)


def the_records(storage_key: StorageKey) -> None:
    """Seals records at rest, and under a caller's own key and nonce."""
    envelope = kestrom.seal_at_rest(storage_key, LABEL, b"a note")
    assert len(envelope) == len(b"a note") + kestrom.ENVELOPE_OVERHEAD
    assert kestrom.open_at_rest(storage_key, LABEL, envelope) == b"a note"
    assert kestrom.open_at_rest(storage_key, b"another label", envelope) is None
    key = storage_key.copy_bytes()
    assert len(key) == kestrom.KEY_SIZE and kestrom.SALT_SIZE > 0
    nonce = bytes(kestrom.NONCE_SIZE)
    sealed = kestrom.seal(key, nonce, b"aad", b"message")
    assert len(sealed) == len(b"message") + kestrom.TAG_SIZE
    assert kestrom.open(key, nonce, b"aad", sealed) == b"message"


def the_streams(storage_key: StorageKey, folder: str) -> None:
    """Seals and opens streams: files, file objects, and chunk by chunk."""
    plaintext = os.urandom(kestrom.STREAM_CHUNK_SIZE + 100)
    photo, sealed_photo, back = (os.path.join(folder, name) for name in ("p", "p.ks", "p.back"))
    with open(photo, "wb") as file:
        file.write(plaintext)
    assert kestrom.seal_file(storage_key, STREAM_LABEL, photo, sealed_photo)
    assert kestrom.open_file(storage_key, STREAM_LABEL, sealed_photo, back, threads=2)
    with open(back, "rb") as file:
        assert file.read() == plaintext

    sink = io.BytesIO()
    with kestrom.StreamWriter(storage_key, STREAM_LABEL, sink) as writer:
        writer.write(plaintext[:1000])
        writer.write(plaintext[1000:])
    stream = sink.getvalue()
    assert len(stream) == kestrom.stream_sealed_size(len(plaintext))
    assert kestrom.stream_plaintext_size(len(stream)) == len(plaintext)
    with kestrom.StreamReader(storage_key, STREAM_LABEL, io.BytesIO(stream)) as reader:
        reader.seek(kestrom.STREAM_CHUNK_SIZE)
        assert reader.tell() == kestrom.STREAM_CHUNK_SIZE
        assert reader.read() == plaintext[kestrom.STREAM_CHUNK_SIZE :]
    try:
        with kestrom.StreamReader(storage_key, STREAM_LABEL, io.BytesIO(stream[:-1])) as cut:
            cut.read()
        raise AssertionError("a stream cut short was read to its end")
    except kestrom.StreamError:
        pass

    with kestrom.StreamSealer(storage_key, STREAM_LABEL, len(plaintext)) as sealer:
        header = sealer.header
        assert len(header) == kestrom.STREAM_HEADER_SIZE
        spans: List[ChunkSpan] = [sealer.chunk_span(i) for i in range(sealer.chunk_count)]
        chunks: List[bytes] = []
        for index, span in enumerate(spans):
            start = span.plaintext_offset
            chunks.append(sealer.seal_chunk(index, plaintext[start : start + span.plaintext_len]))
    assert len(chunks[0]) == kestrom.STREAM_SEALED_CHUNK_SIZE
    sealed_size = len(header) + sum(len(chunk) for chunk in chunks)
    opener = kestrom.StreamOpener.from_header(storage_key, STREAM_LABEL, header, sealed_size)
    assert opener is not None
    with opener:
        assert opener.plaintext_size == len(plaintext)
        assert opener.verify_final(chunks[-1])
        last = opener.chunk_at(len(plaintext) - 1)
        assert last == opener.chunk_count - 1
        assert opener.chunk_span(last) == spans[last]
        assert opener.open_chunk(0, chunks[0]) == plaintext[: kestrom.STREAM_CHUNK_SIZE]


def main() -> None:
    assert kestrom.version() == kestrom.__version__
    cost = kestrom.minimum_passphrase_cost()
    assert kestrom.default_passphrase_cost().time_cost >= cost.time_cost
    assert kestrom.MAX_SLOTS >= 3
    with kestrom.StorageKey.generate() as storage_key:
        data = the_key_file(storage_key, cost)
        with unlock(data) as unlocked, StorageKey(unlocked) as copy:
            assert copy.copy_bytes() == storage_key.copy_bytes()
    with unlock(data) as storage_key:
        the_identity(storage_key)
        the_contacts(storage_key)
        the_records(storage_key)
        with tempfile.TemporaryDirectory() as folder:
            the_streams(storage_key, folder)
    try:
        kestrom.KeySlots(StorageKey.generate()).to_bytes()  # no slot yet
    except ValueError:
        pass
    errors = (kestrom.RandomSourceError, kestrom.InternalError)
    assert all(issubclass(error, KestromError) for error in errors)
    print("whole_api: every part of the API: ok")


if __name__ == "__main__":
    main()

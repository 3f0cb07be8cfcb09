"""The committed blobs of every stored format open, through the package, to their values."""

from __future__ import annotations

import pytest

import kestrom
import vectors

STORED = vectors.load("stored_formats.json")
STORAGE_KEY = bytes.fromhex(STORED["storage_key"])


@pytest.mark.parametrize("stored", STORED["envelopes"], ids=[e["why"] for e in STORED["envelopes"]])
def test_a_stored_envelope_opens_to_its_plaintext(stored: dict) -> None:
    label, blob = stored["label"].encode(), bytes.fromhex(stored["blob"])
    assert kestrom.open_at_rest(STORAGE_KEY, label, blob) == bytes.fromhex(stored["plaintext"])


@pytest.mark.parametrize(
    "stored", STORED["identities"], ids=[i["why"] for i in STORED["identities"]]
)
def test_a_stored_identity_blob_reads_back_to_its_public_key(stored: dict) -> None:
    with kestrom.Identity.from_encrypted(STORAGE_KEY, bytes.fromhex(stored["blob"])) as identity:
        assert identity.public_key == bytes.fromhex(stored["public_key"])


@pytest.mark.parametrize(
    "stored", STORED["contact_books"], ids=[b["why"][:40] for b in STORED["contact_books"]]
)
def test_a_stored_contacts_blob_reads_back_to_its_contacts(stored: dict) -> None:
    expected = [
        (
            contact["name"],
            kestrom.Entry(
                pubkey=bytes.fromhex(contact["pubkey"]),
                verified=contact["verified"],
                root=None if contact["root"] is None else bytes.fromhex(contact["root"]),
            ),
        )
        for contact in stored["contacts"]
    ]
    with kestrom.Contacts.from_encrypted(STORAGE_KEY, bytes.fromhex(stored["blob"])) as book:
        assert list(book) == expected
        assert len(book) == len(expected)
        for name, entry in expected:
            assert book.find(name) == entry
            assert book.root(name) == entry.root

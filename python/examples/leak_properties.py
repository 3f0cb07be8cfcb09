#!/usr/bin/env python3
"""Checks, through the kestrom package alone, that the sealed forms leak nothing.

The three properties that no_secret_leak checks in C++:

- at-rest sealing hides its plaintext, and sealing the same plaintext twice
  never gives the same blob;
- a sealed identity does not hold its public key in the clear, and reads
  back to an identity with the same public key;
- a sealed contact book does not expose the pairwise root it holds, and
  reads back with that root intact.

Prints one line for each, and exits with 0 when all three hold, 1 otherwise.
"""

from __future__ import annotations

import sys

import kestrom

LABEL = b"leak-test/v1"
WRONG_KEY = bytes([0x99]) * 32


class LeakFound(Exception):
    """A property does not hold; the text says which part."""


def check(holds: bool, message: str) -> None:
    """Raises LeakFound with |message| unless |holds|."""
    if not holds:
        raise LeakFound(message)


def seal_at_rest_hides_plaintext_and_is_nondeterministic() -> None:
    key = bytes([0x11]) * 32
    secret = bytes([0x5A]) * 64
    blob = kestrom.seal_at_rest(key, LABEL, secret)
    check(secret not in blob, "the sealed blob contains the plaintext secret in the clear")
    opened = kestrom.open_at_rest(key, LABEL, blob)
    check(opened == secret, "the sealed blob does not open to its plaintext")
    check(
        kestrom.seal_at_rest(key, LABEL, secret) != blob,
        "at-rest seal must be non-deterministic (per-write random salt)",
    )
    opened = kestrom.open_at_rest(WRONG_KEY, LABEL, blob)
    check(opened is None, "the sealed blob opens under another key")


def identity_at_rest_is_ciphertext_not_plaintext() -> None:
    key = bytes([0x31]) * 32
    with kestrom.Identity.generate() as identity:
        blob = identity.to_encrypted(key)
        check(identity.public_key not in blob, "the sealed identity exposes key bytes in the clear")
        check(identity.to_encrypted(key) != blob, "two sealed identities are the same blob")
        back = kestrom.Identity.from_encrypted(key, blob)
        check(back is not None, "the sealed identity does not read back")
        with back:
            same = back.public_key == identity.public_key
            check(same, "the identity reads back with another key")


def contacts_at_rest_hides_the_secret_pairwise_root() -> None:
    key = bytes([0x21]) * 32
    peer = bytes([0x22]) * 32
    root = bytes([0x23]) * 32
    with kestrom.Contacts() as book:
        pinned = book.verify_or_pin("alice", peer)
        check(pinned == kestrom.New(), "a new name is not reported as New")
        check(book.establish_root("alice", root), "the root is not stored")
        blob = book.to_encrypted(key)
    check(root not in blob, "the sealed contacts blob leaks the secret pairwise root")
    back = kestrom.Contacts.from_encrypted(key, blob)
    check(back is not None, "the sealed contacts blob does not read back")
    with back:
        check(back.root("alice") == root, "the book reads back without its root")


PROPERTIES = (
    contacts_at_rest_hides_the_secret_pairwise_root,
    identity_at_rest_is_ciphertext_not_plaintext,
    seal_at_rest_hides_plaintext_and_is_nondeterministic,
)


def main() -> int:
    """Checks every property, printing each outcome; gives the exit status."""
    failed = 0
    for prop in PROPERTIES:
        try:
            prop()
        except LeakFound as leak:
            print(f"{prop.__name__}: FAILED: {leak}")
            failed += 1
        else:
            print(f"{prop.__name__}: ok")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

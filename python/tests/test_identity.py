"""Identity and verify: RFC 8032 and Wycheproof answers, the blob, and the handle's lifetime."""

from __future__ import annotations

import copy
import gc
import pickle
import threading

import pytest

import kestrom
import vectors
from kestrom import _library

STORAGE_KEY = bytes([0x31]) * 32
OTHER_KEY = bytes([0x99]) * 32

RFC = vectors.load("rfc.json")
WYCHEPROOF = [
    (group["publicKey"]["pk"], test)
    for group in vectors.load("wycheproof/ed25519_test.json")["testGroups"]
    for test in group["tests"]
]


def identity_of_seed(seed: bytes) -> kestrom.Identity:
    """Gives the identity of a known seed, read from the identity blob made of it."""
    blob = kestrom.seal_at_rest(STORAGE_KEY, vectors.IDENTITY_LABEL, seed)
    identity = kestrom.Identity.from_encrypted(STORAGE_KEY, blob)
    assert identity is not None
    return identity


@pytest.mark.parametrize(
    "vector",
    RFC["ed25519_keygen"] + RFC["ed25519_sign"],
    ids=[f"keygen {v['source']}" for v in RFC["ed25519_keygen"]]
    + [f"sign {v['source']}" for v in RFC["ed25519_sign"]],
)
def test_an_identity_follows_rfc_8032(vector: dict) -> None:
    with identity_of_seed(bytes.fromhex(vector["seed"])) as identity:
        public_key = bytes.fromhex(vector["public_key"])
        assert identity.public_key == public_key
        if "signature" in vector:
            message = bytes.fromhex(vector["message"])
            signature = bytes.fromhex(vector["signature"])
            assert identity.sign(message) == signature
            assert kestrom.verify(public_key, message, signature)


@pytest.mark.parametrize(
    "public_key, test", WYCHEPROOF, ids=[f"tcId {t['tcId']}" for _, t in WYCHEPROOF]
)
def test_verify_follows_wycheproof(public_key: str, test: dict) -> None:
    valid = kestrom.verify(
        bytes.fromhex(public_key), bytes.fromhex(test["msg"]), bytes.fromhex(test["sig"])
    )
    assert valid is (test["result"] == "valid")


def test_a_generated_identity_signs_what_its_public_key_verifies() -> None:
    with kestrom.Identity.generate() as identity, kestrom.Identity.generate() as other:
        assert len(identity.public_key) == kestrom.PUBLIC_KEY_SIZE
        assert identity.public_key != other.public_key
        signature = identity.sign(b"prekey 1")
        assert len(signature) == kestrom.SIGNATURE_SIZE
        assert identity.sign(bytearray(b"prekey 1")) == signature
        assert kestrom.verify(identity.public_key, b"prekey 1", signature)
        assert not kestrom.verify(identity.public_key, b"prekey 2", signature)
        assert not kestrom.verify(other.public_key, b"prekey 1", signature)
        assert not kestrom.verify(identity.public_key, b"prekey 1", signature[:-1])


def test_an_identity_reads_back_from_its_blob() -> None:
    with kestrom.Identity.generate() as identity:
        blob = identity.to_encrypted(STORAGE_KEY)
        assert len(blob) == kestrom.IDENTITY_BLOB_SIZE
        assert identity.to_encrypted(STORAGE_KEY) != blob
        with kestrom.Identity.from_encrypted(STORAGE_KEY, blob) as back:
            assert back.public_key == identity.public_key
            assert back.sign(b"m") == identity.sign(b"m")


def test_a_damaged_identity_blob_reads_back_as_none() -> None:
    with kestrom.Identity.generate() as identity:
        blob = identity.to_encrypted(STORAGE_KEY)
    assert kestrom.Identity.from_encrypted(STORAGE_KEY, blob) is not None
    for n in range(len(blob)):
        assert kestrom.Identity.from_encrypted(STORAGE_KEY, blob[:n]) is None, f"cut to {n}"
    for i in range(len(blob)):
        for change in (0x01, 0x80, 0xFF):
            changed = blob[:i] + bytes([blob[i] ^ change]) + blob[i + 1 :]
            assert kestrom.Identity.from_encrypted(STORAGE_KEY, changed) is None, f"byte {i}"
    assert kestrom.Identity.from_encrypted(STORAGE_KEY, blob + b"\x00") is None


@pytest.mark.parametrize(
    "key, blob",
    [
        (OTHER_KEY, None),
        (STORAGE_KEY, kestrom.seal_at_rest(STORAGE_KEY, b"kestrom/contacts-at-rest/v1", bytes(32))),
        (STORAGE_KEY, kestrom.seal_at_rest(STORAGE_KEY, vectors.IDENTITY_LABEL, bytes(31))),
        (STORAGE_KEY, kestrom.seal_at_rest(STORAGE_KEY, vectors.IDENTITY_LABEL, bytes(33))),
    ],
    ids=["another key", "another label", "a 31-byte seed", "a 33-byte seed"],
)
def test_an_identity_blob_reads_back_only_as_itself(key: bytes, blob: bytes) -> None:
    if blob is None:
        blob = kestrom.Identity.generate().to_encrypted(STORAGE_KEY)
    assert kestrom.Identity.from_encrypted(key, blob) is None


CLOSED_IDENTITY_USES = {
    "public_key": lambda identity: identity.public_key,
    "sign": lambda identity: identity.sign(b"m"),
    "to_encrypted": lambda identity: identity.to_encrypted(STORAGE_KEY),
    "with": lambda identity: identity.__enter__(),
}


@pytest.mark.parametrize("use", CLOSED_IDENTITY_USES.values(), ids=CLOSED_IDENTITY_USES.keys())
def test_a_closed_identity_raises_value_error(use) -> None:
    with kestrom.Identity.generate() as identity:
        pass
    assert identity.closed
    with pytest.raises(ValueError, match="the identity is closed"):
        use(identity)
    identity.close()  # again: nothing happens
    assert repr(identity) == "<kestrom.Identity (closed)>"


@pytest.fixture
def frees(monkeypatch: pytest.MonkeyPatch) -> list:
    """Records each kestrom_identity_free call's handle, still freeing it."""
    calls = []
    real = _library.lib.kestrom_identity_free

    def free(handle: int) -> None:
        calls.append(handle)
        real(handle)

    monkeypatch.setattr(_library.lib, "kestrom_identity_free", free)
    return calls


def handle_of(identity: kestrom.Identity) -> int:
    return identity._handle._pointer  # type: ignore[attr-defined]


def test_an_identity_is_released_once_when_closed(frees: list) -> None:
    identity = kestrom.Identity.generate()
    handle = handle_of(identity)
    identity.close()
    identity.close()
    del identity
    gc.collect()
    assert frees == [handle]


def test_an_identity_is_released_when_collected(frees: list) -> None:
    identity = kestrom.Identity.generate()
    handle = handle_of(identity)
    del identity
    gc.collect()
    assert frees == [handle]


def test_a_close_during_a_call_releases_the_identity_after_it(frees: list) -> None:
    identity = kestrom.Identity.generate()
    pointer = handle_of(identity)
    # What a call in flight on another thread holds while close() is called.
    with identity._handle as in_use:  # type: ignore[attr-defined]
        identity.close()
        assert frees == []
        assert in_use == pointer
    assert frees == [pointer]


@pytest.mark.parametrize(
    "duplicate", [copy.copy, copy.deepcopy, pickle.dumps], ids=["copy", "deepcopy", "pickle"]
)
def test_an_identity_cannot_be_duplicated(duplicate) -> None:
    with kestrom.Identity.generate() as identity:
        with pytest.raises(TypeError, match="cannot be copied or pickled"):
            duplicate(identity)


def test_an_identity_is_made_by_its_class_methods_only() -> None:
    with pytest.raises(TypeError, match="Identity.generate"):
        kestrom.Identity()


def test_threads_may_share_an_identity() -> None:
    with kestrom.Identity.generate() as identity:
        expected = [identity.sign(bytes([i])) for i in range(200)]
        results: dict = {}

        def sign_all(thread: int) -> None:
            results[thread] = [identity.sign(bytes([i])) for i in range(200)]

        threads = [threading.Thread(target=sign_all, args=(t,)) for t in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert results == {t: expected for t in range(4)}

"""StorageKey: a key in the library's memory, taken by every operation that takes a key."""

from __future__ import annotations

import copy
import ctypes
import gc
import pickle
import threading

import pytest

import kestrom
from kestrom import _library

KEY = bytes(range(0x40, 0x60))
DEVICE_KEY = bytes([0xD1]) * 32
LABEL = b"app/notes-at-rest/v1"
NONCE = bytes(12)


def test_a_key_from_bytes_holds_a_copy_of_them() -> None:
    caller = bytearray(KEY)
    with kestrom.StorageKey(caller) as key:
        caller[:] = bytes(32)  # the caller's bytes stay the caller's
        assert key.copy_bytes() == KEY


def test_a_key_from_another_key_is_a_key_of_its_own() -> None:
    original = kestrom.StorageKey(KEY)
    copied = kestrom.StorageKey(original)
    original.close()
    assert copied.copy_bytes() == KEY
    copied.close()


def test_generated_keys_are_32_bytes_and_differ() -> None:
    with kestrom.StorageKey.generate() as first, kestrom.StorageKey.generate() as second:
        assert len(first.copy_bytes()) == kestrom.KEY_SIZE
        assert first.copy_bytes() != second.copy_bytes()


def test_copy_bytes_gives_a_new_bytes_object_that_outlives_the_key() -> None:
    key = kestrom.StorageKey(KEY)
    first, second = key.copy_bytes(), key.copy_bytes()
    assert type(first) is bytes
    assert first == second == KEY
    assert first is not second
    key.close()
    assert first == KEY


CLOSED_KEY_USES = {
    "copy_bytes": lambda key: key.copy_bytes(),
    "with": lambda key: key.__enter__(),
    "StorageKey": lambda key: kestrom.StorageKey(key),
    "as a key": lambda key: kestrom.seal_at_rest(key, LABEL, b""),
}


@pytest.mark.parametrize("use", CLOSED_KEY_USES.values(), ids=CLOSED_KEY_USES.keys())
def test_a_closed_key_raises_value_error(use) -> None:
    with kestrom.StorageKey(KEY) as key:
        assert not key.closed
    assert key.closed
    with pytest.raises(ValueError, match="the storage key is closed"):
        use(key)
    key.close()  # again: nothing happens
    assert repr(key) == "<kestrom.StorageKey (closed)>"


def test_repr_does_not_show_the_key() -> None:
    with kestrom.StorageKey(KEY) as key:
        assert repr(key) == "<kestrom.StorageKey>"


@pytest.mark.parametrize(
    "duplicate", [copy.copy, copy.deepcopy, pickle.dumps], ids=["copy", "deepcopy", "pickle"]
)
def test_a_key_cannot_be_duplicated(duplicate) -> None:
    with kestrom.StorageKey(KEY) as key:
        with pytest.raises(TypeError, match="cannot be copied or pickled"):
            duplicate(key)


@pytest.fixture
def frees(monkeypatch: pytest.MonkeyPatch) -> list:
    """Records each kestrom_storage_key_free call's handle, still freeing it."""
    calls = []
    real = _library.lib.kestrom_storage_key_free

    def free(handle: int) -> None:
        calls.append(handle)
        real(handle)

    monkeypatch.setattr(_library.lib, "kestrom_storage_key_free", free)
    return calls


def handle_of(key: kestrom.StorageKey) -> int:
    return key._handle._pointer  # type: ignore[attr-defined]


def test_a_key_is_released_once_when_closed_and_when_collected(frees: list) -> None:
    closed, collected = kestrom.StorageKey.generate(), kestrom.StorageKey(KEY)
    handles = [handle_of(closed), handle_of(collected)]
    closed.close()
    closed.close()
    del closed, collected
    gc.collect()
    assert sorted(frees) == sorted(handles)


def test_a_close_during_a_call_releases_the_key_after_it(frees: list) -> None:
    key = kestrom.StorageKey(KEY)
    pointer = handle_of(key)
    # What a call in flight on another thread holds while close() is called.
    with key._handle:  # type: ignore[attr-defined]
        key.close()
        assert frees == []
    assert frees == [pointer]


def address(pointer: object) -> int:
    return ctypes.cast(pointer, ctypes.c_void_p).value  # type: ignore[arg-type]


# Calls that take a key, each with the C function it reaches through ctypes
# and the key's place there. Sealing goes through the extension where the
# package uses it, which lends the key the same way in C.
KEY_PASSED = {
    "seal_at_rest": (
        "kestrom_seal_at_rest", 0, lambda key: kestrom.seal_at_rest(key, LABEL, b"text")
    ),
    "StreamSealer": (
        "kestrom_stream_sealer_new", 0, lambda key: kestrom.StreamSealer(key, LABEL, 4).close()
    ),
}


@pytest.mark.parametrize("function, place, call", KEY_PASSED.values(), ids=KEY_PASSED.keys())
def test_a_key_is_passed_to_the_library_where_it_lies(
    monkeypatch: pytest.MonkeyPatch, function: str, place: int, call
) -> None:
    if kestrom.NATIVE_EXTENSION and function == "kestrom_seal_at_rest":
        pytest.skip("called through the extension, which ctypes cannot see")
    passed = []
    real = getattr(_library.lib, function)

    def spied(*args):
        passed.append(address(args[place]))
        return real(*args)

    monkeypatch.setattr(_library.lib, function, spied)
    with kestrom.StorageKey(KEY) as key:
        call(key)
        assert passed == [address(_library.lib.kestrom_storage_key_bytes(handle_of(key)))]


# Each operation that takes a key, given a StorageKey: what it makes opens
# under the key's bytes, and what the key's bytes made opens under it.


def seals_under_a_storage_key(key: kestrom.StorageKey) -> None:
    sealed = kestrom.seal(KEY, NONCE, b"a", b"text")
    assert kestrom.seal(key, NONCE, b"a", b"text") == sealed
    assert kestrom.open(key, NONCE, b"a", sealed) == b"text"
    out = bytearray(len(sealed))
    assert kestrom.seal_into(key, NONCE, b"a", b"text", out) == len(sealed)
    assert out == sealed
    assert kestrom.open_into(key, NONCE, b"a", sealed, out) == 4
    assert out[:4] == b"text"


def seals_at_rest_under_a_storage_key(key: kestrom.StorageKey) -> None:
    for sealing, opening in ((key, KEY), (KEY, key)):
        envelope = kestrom.seal_at_rest(sealing, LABEL, b"text")
        assert kestrom.open_at_rest(opening, LABEL, envelope) == b"text"
        out = bytearray(len(envelope))
        assert kestrom.seal_at_rest_into(sealing, LABEL, b"text", out) == len(envelope)
        assert kestrom.open_at_rest_into(opening, LABEL, bytes(out), out) == 4
        assert out[:4] == b"text"


def keeps_an_identity_under_a_storage_key(key: kestrom.StorageKey) -> None:
    with kestrom.Identity.generate() as identity:
        for sealing, opening in ((key, KEY), (KEY, key)):
            blob = identity.to_encrypted(sealing)
            with kestrom.Identity.from_encrypted(opening, blob) as back:
                assert back.public_key == identity.public_key


def keeps_a_book_under_a_storage_key(key: kestrom.StorageKey) -> None:
    with kestrom.Contacts() as book:
        book.verify_or_pin("alice", bytes(32))
        for sealing, opening in ((key, KEY), (KEY, key)):
            with kestrom.Contacts.from_encrypted(opening, book.to_encrypted(sealing)) as back:
                assert list(back) == list(book)


def wraps_a_storage_key_and_opens_with_one(key: kestrom.StorageKey) -> None:
    # The key as the key slots' storage key, and as a device key.
    with kestrom.KeySlots(key) as slots:
        assert slots.add_device_key(KEY, key)
        assert slots.add_device_key(key, DEVICE_KEY)
        for device_key in (key, DEVICE_KEY):
            with slots.unlock_with_device_key(device_key) as unlocked:
                assert unlocked.copy_bytes() == KEY


TAKES_A_STORAGE_KEY = [
    seals_under_a_storage_key,
    seals_at_rest_under_a_storage_key,
    keeps_an_identity_under_a_storage_key,
    keeps_a_book_under_a_storage_key,
    wraps_a_storage_key_and_opens_with_one,
]


@pytest.mark.parametrize(
    "check", TAKES_A_STORAGE_KEY, ids=[c.__name__ for c in TAKES_A_STORAGE_KEY]
)
def test_every_operation_that_takes_a_key_takes_a_storage_key(check) -> None:
    with kestrom.StorageKey(KEY) as key:
        check(key)


@pytest.mark.parametrize(
    "check", TAKES_A_STORAGE_KEY, ids=[c.__name__ for c in TAKES_A_STORAGE_KEY]
)
def test_a_key_lent_to_an_operation_is_released_when_closed(check, frees: list) -> None:
    # Each operation gives the key back when it returns: a close() after it
    # frees the key at once, and does not wait for a call still holding it.
    key = kestrom.StorageKey(KEY)
    pointer = handle_of(key)
    check(key)
    assert pointer not in frees
    key.close()
    assert pointer in frees


def test_threads_may_share_a_key_while_it_is_closed() -> None:
    key = kestrom.StorageKey(KEY)
    envelope = kestrom.seal_at_rest(KEY, LABEL, b"text")
    outcomes: dict = {}

    def open_all(thread: int) -> None:
        opened = []
        try:
            for _ in range(300):
                opened.append(kestrom.open_at_rest(key, LABEL, envelope))
        except ValueError as error:
            opened.append(str(error))
        outcomes[thread] = opened

    threads = [threading.Thread(target=open_all, args=(t,)) for t in range(4)]
    for thread in threads:
        thread.start()
    key.close()
    for thread in threads:
        thread.join()
    # Each thread opened the envelope until it saw the key closed, if it did.
    for opened in outcomes.values():
        assert set(opened[:-1]) <= {b"text"}
        assert opened[-1] in (b"text", "the storage key is closed")

"""Arguments of a wrong type or length raise TypeError or ValueError before any library call."""

from __future__ import annotations

from typing import Callable, Iterator

import pytest

import kestrom
from kestrom import _library

KEY = bytes(32)

# Values that no fixed-size argument (a key, nonce, root) takes.
BAD_FIXED = {
    "one byte short": (lambda size: bytes(size - 1), ValueError),
    "one byte long": (lambda size: bytes(size + 1), ValueError),
    "empty": (lambda size: b"", ValueError),
    "str": (lambda size: "k" * size, TypeError),
    "int": (lambda size: size, TypeError),
    "None": (lambda size: None, TypeError),
    "list of ints": (lambda size: [0] * size, TypeError),
    "non-contiguous memoryview": (lambda size: memoryview(bytes(2 * size))[::2], TypeError),
}

# Values that no variable-length bytes argument (a label, plaintext, blob) takes.
BAD_BYTES = {
    "str": ("text", TypeError),
    "int": (7, TypeError),
    "None": (None, TypeError),
    "list of ints": ([1, 2], TypeError),
    "non-contiguous memoryview": (memoryview(bytes(8))[::2], TypeError),
}

# Names that no operation takes.
BAD_NAMES = {
    "int": (7, TypeError),
    "None": (None, TypeError),
    "list of ints": ([97], TypeError),
    "non-contiguous memoryview": (memoryview(b"aabb")[::2], TypeError),
    "lone surrogate": ("\udc80", ValueError),
}


@pytest.fixture
def identity() -> Iterator[kestrom.Identity]:
    with kestrom.Identity.generate() as made:
        yield made


@pytest.fixture
def book() -> Iterator[kestrom.Contacts]:
    with kestrom.Contacts() as made:
        yield made


@pytest.fixture
def unreachable(monkeypatch: pytest.MonkeyPatch, identity, book) -> None:
    """Makes every function of the C interface fail the test when it is called."""

    def called(*args: object) -> None:
        raise AssertionError("the library was called")

    for name in _library._PROTOTYPES:
        if not name.endswith("_free"):
            monkeypatch.setattr(_library.lib, name, called)


# Each operation with one fixed-size argument left open: (size, call).
FIXED_SLOTS: dict = {
    "seal key": (32, lambda v, i, b: kestrom.seal(v, bytes(12), b"", b"")),
    "seal nonce": (12, lambda v, i, b: kestrom.seal(KEY, v, b"", b"")),
    "open key": (32, lambda v, i, b: kestrom.open(v, bytes(12), b"", bytes(16))),
    "open nonce": (12, lambda v, i, b: kestrom.open(KEY, v, b"", bytes(16))),
    "seal_at_rest master_key": (32, lambda v, i, b: kestrom.seal_at_rest(v, b"l", b"")),
    "open_at_rest master_key": (32, lambda v, i, b: kestrom.open_at_rest(v, b"l", bytes(32))),
    "Identity.from_encrypted storage_key": (
        32,
        lambda v, i, b: kestrom.Identity.from_encrypted(v, bytes(64)),
    ),
    "Identity.to_encrypted storage_key": (32, lambda v, i, b: i.to_encrypted(v)),
    "verify public_key": (32, lambda v, i, b: kestrom.verify(v, b"m", bytes(64))),
    "Contacts.from_encrypted storage_key": (
        32,
        lambda v, i, b: kestrom.Contacts.from_encrypted(v, bytes(33)),
    ),
    "Contacts.to_encrypted storage_key": (32, lambda v, i, b: b.to_encrypted(v)),
    "verify_or_pin peer": (32, lambda v, i, b: b.verify_or_pin("a", v)),
    "establish_root root": (32, lambda v, i, b: b.establish_root("a", v)),
    "mark_verified key": (32, lambda v, i, b: b.mark_verified("a", v)),
    "replace_key peer": (32, lambda v, i, b: b.replace_key("a", v)),
}

# Each operation with one variable-length bytes argument left open.
BYTES_SLOTS: dict = {
    "seal aad": lambda v, i, b: kestrom.seal(KEY, bytes(12), v, b""),
    "seal plaintext": lambda v, i, b: kestrom.seal(KEY, bytes(12), b"", v),
    "open aad": lambda v, i, b: kestrom.open(KEY, bytes(12), v, bytes(16)),
    "open sealed": lambda v, i, b: kestrom.open(KEY, bytes(12), b"", v),
    "seal_at_rest label": lambda v, i, b: kestrom.seal_at_rest(KEY, v, b""),
    "seal_at_rest plaintext": lambda v, i, b: kestrom.seal_at_rest(KEY, b"l", v),
    "open_at_rest label": lambda v, i, b: kestrom.open_at_rest(KEY, v, bytes(32)),
    "open_at_rest blob": lambda v, i, b: kestrom.open_at_rest(KEY, b"l", v),
    "Identity.from_encrypted blob": lambda v, i, b: kestrom.Identity.from_encrypted(KEY, v),
    "sign message": lambda v, i, b: i.sign(v),
    "verify message": lambda v, i, b: kestrom.verify(KEY, v, bytes(64)),
    "verify signature": lambda v, i, b: kestrom.verify(KEY, b"m", v),
    "Contacts.from_encrypted blob": lambda v, i, b: kestrom.Contacts.from_encrypted(KEY, v),
}

# Each operation that takes a name.
NAME_SLOTS: dict = {
    "verify_or_pin": lambda v, i, b: b.verify_or_pin(v, KEY),
    "establish_root": lambda v, i, b: b.establish_root(v, KEY),
    "mark_verified": lambda v, i, b: b.mark_verified(v, KEY),
    "replace_key": lambda v, i, b: b.replace_key(v, KEY),
    "forget": lambda v, i, b: b.forget(v),
    "root": lambda v, i, b: b.root(v),
    "find": lambda v, i, b: b.find(v),
    "in": lambda v, i, b: v in b,
}


def cases(slots: dict, values: dict) -> list:
    return [
        pytest.param(slot, value, id=f"{slot_id}: {value_id}")
        for slot_id, slot in slots.items()
        for value_id, value in values.items()
    ]


@pytest.mark.parametrize("slot, bad", cases(FIXED_SLOTS, BAD_FIXED))
def test_a_fixed_size_argument_of_a_wrong_type_or_length_is_refused(
    slot: tuple, bad: tuple, identity, book, unreachable
) -> None:
    size, call = slot
    make, error = bad
    with pytest.raises(error):
        call(make(size), identity, book)


@pytest.mark.parametrize("call, bad", cases(BYTES_SLOTS, BAD_BYTES))
def test_a_bytes_argument_of_a_wrong_type_is_refused(
    call: Callable, bad: tuple, identity, book, unreachable
) -> None:
    value, error = bad
    with pytest.raises(error):
        call(value, identity, book)


@pytest.mark.parametrize("call, bad", cases(NAME_SLOTS, BAD_NAMES))
def test_a_name_of_a_wrong_type_or_not_encodable_is_refused(
    call: Callable, bad: tuple, identity, book, unreachable
) -> None:
    value, error = bad
    with pytest.raises(error):
        call(value, identity, book)


@pytest.mark.parametrize("bad", [v for v, e in BAD_NAMES.values() if e is TypeError])
def test_is_valid_name_refuses_what_is_not_a_name(bad: object) -> None:
    with pytest.raises(TypeError):
        kestrom.is_valid_name(bad)  # type: ignore[arg-type]

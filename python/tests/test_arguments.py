"""Arguments of a wrong type or length raise TypeError or ValueError before any library call."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Iterator

import pytest

import kestrom
from kestrom import _library

KEY = bytes(32)
CHEAP = kestrom.PassphraseCost(2, 19456, 1)

# Values that no fixed-size argument (a key, nonce, root, public key) takes:
# for each of 32 bytes, 31, 33 and 0 bytes among them.
BAD_FIXED = {
    "one byte short": (lambda size: bytes(size - 1), ValueError),
    "one byte long": (lambda size: bytes(size + 1), ValueError),
    "empty": (lambda size: b"", ValueError),
    "str": (lambda size: "k" * size, TypeError),
    "int": (lambda size: size, TypeError),
    "None": (lambda size: None, TypeError),
    "list of ints": (lambda size: [0] * size, TypeError),
    "non-contiguous memoryview": (lambda size: memoryview(bytes(2 * size))[::2], TypeError),
    "read-only view one byte short": (
        lambda size: memoryview(bytearray(size - 1)).toreadonly(),
        ValueError,
    ),
    "bytearray one byte long": (lambda size: bytearray(size + 1), ValueError),
}

# Values that no variable-length bytes argument (a label, plaintext, blob) takes.
BAD_BYTES = {
    "str": ("text", TypeError),
    "int": (7, TypeError),
    "None": (None, TypeError),
    "list of ints": ([1, 2], TypeError),
    "non-contiguous memoryview": (memoryview(bytes(8))[::2], TypeError),
}

# Names, passphrases and recovery codes that no operation takes.
BAD_TEXT = {
    "int": (7, TypeError),
    "None": (None, TypeError),
    "list of ints": ([97], TypeError),
    "non-contiguous memoryview": (memoryview(b"aabb")[::2], TypeError),
    "lone surrogate": ("\udc80", ValueError),
}


@dataclass
class Objects:
    """What the operations are called on: made before the library is made unreachable."""

    identity: kestrom.Identity
    book: kestrom.Contacts
    slots: kestrom.KeySlots


@pytest.fixture
def o() -> Iterator[Objects]:
    with kestrom.Identity.generate() as identity, kestrom.Contacts() as book:
        with kestrom.KeySlots(KEY) as slots:
            yield Objects(identity, book, slots)


@pytest.fixture
def closed_key() -> kestrom.StorageKey:
    with kestrom.StorageKey(KEY) as key:
        pass
    return key


@pytest.fixture
def unreachable(monkeypatch: pytest.MonkeyPatch, o, closed_key) -> None:
    """Makes every function of the C interface fail the test when it is called."""

    def called(*args: object) -> None:
        raise AssertionError("the library was called")

    for name in _library._PROTOTYPES:
        if not name.endswith("_free"):
            monkeypatch.setattr(_library.lib, name, called)


# Each operation that takes a key (a StorageKey among what it takes), with
# that argument left open.
KEY_SLOTS: dict = {
    "seal key": lambda v, o: kestrom.seal(v, bytes(12), b"", b""),
    "open key": lambda v, o: kestrom.open(v, bytes(12), b"", bytes(16)),
    "seal_at_rest master_key": lambda v, o: kestrom.seal_at_rest(v, b"l", b""),
    "open_at_rest master_key": lambda v, o: kestrom.open_at_rest(v, b"l", bytes(32)),
    "seal_into key": lambda v, o: kestrom.seal_into(v, bytes(12), b"", b"", bytearray(16)),
    "open_into key": lambda v, o: kestrom.open_into(v, bytes(12), b"", bytes(16), bytearray()),
    "seal_at_rest_into master_key": lambda v, o: kestrom.seal_at_rest_into(
        v, b"l", b"", bytearray(32)
    ),
    "open_at_rest_into master_key": lambda v, o: kestrom.open_at_rest_into(
        v, b"l", bytes(32), bytearray()
    ),
    "Identity.from_encrypted storage_key": lambda v, o: kestrom.Identity.from_encrypted(
        v, bytes(64)
    ),
    "Identity.to_encrypted storage_key": lambda v, o: o.identity.to_encrypted(v),
    "Contacts.from_encrypted storage_key": lambda v, o: kestrom.Contacts.from_encrypted(
        v, bytes(33)
    ),
    "Contacts.to_encrypted storage_key": lambda v, o: o.book.to_encrypted(v),
    "StorageKey key": lambda v, o: kestrom.StorageKey(v),
    "KeySlots storage_key": lambda v, o: kestrom.KeySlots(v),
    "add_passphrase storage_key": lambda v, o: o.slots.add_passphrase(v, "pass", CHEAP),
    "add_recovery_code storage_key": lambda v, o: o.slots.add_recovery_code(v),
    "add_device_key storage_key": lambda v, o: o.slots.add_device_key(v, KEY),
    "add_device_key device_key": lambda v, o: o.slots.add_device_key(KEY, v),
    "unlock_with_device_key device_key": lambda v, o: o.slots.unlock_with_device_key(v),
}

# Each operation with one fixed-size argument that is not a key left open:
# (size, call).
FIXED_SLOTS: dict = {
    "seal nonce": (12, lambda v, o: kestrom.seal(KEY, v, b"", b"")),
    "open nonce": (12, lambda v, o: kestrom.open(KEY, v, b"", bytes(16))),
    "seal_into nonce": (12, lambda v, o: kestrom.seal_into(KEY, v, b"", b"", bytearray(16))),
    "open_into nonce": (12, lambda v, o: kestrom.open_into(KEY, v, b"", bytes(16), bytearray())),
    "verify public_key": (32, lambda v, o: kestrom.verify(v, b"m", bytes(64))),
    "verify_or_pin peer": (32, lambda v, o: o.book.verify_or_pin("a", v)),
    "establish_root root": (32, lambda v, o: o.book.establish_root("a", v)),
    "mark_verified key": (32, lambda v, o: o.book.mark_verified("a", v)),
    "replace_key peer": (32, lambda v, o: o.book.replace_key("a", v)),
    **{name: (32, call) for name, call in KEY_SLOTS.items()},
}

# Each operation with one variable-length bytes argument left open.
BYTES_SLOTS: dict = {
    "seal aad": lambda v, o: kestrom.seal(KEY, bytes(12), v, b""),
    "seal plaintext": lambda v, o: kestrom.seal(KEY, bytes(12), b"", v),
    "open aad": lambda v, o: kestrom.open(KEY, bytes(12), v, bytes(16)),
    "open sealed": lambda v, o: kestrom.open(KEY, bytes(12), b"", v),
    "seal_at_rest label": lambda v, o: kestrom.seal_at_rest(KEY, v, b""),
    "seal_at_rest plaintext": lambda v, o: kestrom.seal_at_rest(KEY, b"l", v),
    "open_at_rest label": lambda v, o: kestrom.open_at_rest(KEY, v, bytes(32)),
    "open_at_rest blob": lambda v, o: kestrom.open_at_rest(KEY, b"l", v),
    "seal_into aad": lambda v, o: kestrom.seal_into(KEY, bytes(12), v, b"", bytearray(16)),
    "seal_into plaintext": lambda v, o: kestrom.seal_into(KEY, bytes(12), b"", v, bytearray(64)),
    "open_into aad": lambda v, o: kestrom.open_into(KEY, bytes(12), v, bytes(16), bytearray()),
    "open_into sealed": lambda v, o: kestrom.open_into(KEY, bytes(12), b"", v, bytearray(64)),
    "seal_at_rest_into label": lambda v, o: kestrom.seal_at_rest_into(KEY, v, b"", bytearray(32)),
    "seal_at_rest_into plaintext": lambda v, o: kestrom.seal_at_rest_into(
        KEY, b"l", v, bytearray(64)
    ),
    "open_at_rest_into label": lambda v, o: kestrom.open_at_rest_into(
        KEY, v, bytes(32), bytearray()
    ),
    "open_at_rest_into blob": lambda v, o: kestrom.open_at_rest_into(
        KEY, b"l", v, bytearray(64)
    ),
    "Identity.from_encrypted blob": lambda v, o: kestrom.Identity.from_encrypted(KEY, v),
    "sign message": lambda v, o: o.identity.sign(v),
    "verify message": lambda v, o: kestrom.verify(KEY, v, bytes(64)),
    "verify signature": lambda v, o: kestrom.verify(KEY, b"m", v),
    "Contacts.from_encrypted blob": lambda v, o: kestrom.Contacts.from_encrypted(KEY, v),
    "KeySlots.from_bytes data": lambda v, o: kestrom.KeySlots.from_bytes(v),
}

# Each operation that takes a name.
NAME_SLOTS: dict = {
    "verify_or_pin": lambda v, o: o.book.verify_or_pin(v, KEY),
    "establish_root": lambda v, o: o.book.establish_root(v, KEY),
    "mark_verified": lambda v, o: o.book.mark_verified(v, KEY),
    "replace_key": lambda v, o: o.book.replace_key(v, KEY),
    "forget": lambda v, o: o.book.forget(v),
    "root": lambda v, o: o.book.root(v),
    "find": lambda v, o: o.book.find(v),
    "in": lambda v, o: v in o.book,
}

# str subclasses whose encode() is not str.encode: a name is its own UTF-8
# whatever the subclass's encode() gives.
class EncodesToAnInt(str):
    def encode(self, *args: object, **kwargs: object) -> int:  # type: ignore[override]
        return 7


class EncodesToAStr(str):
    def encode(self, *args: object, **kwargs: object) -> str:  # type: ignore[override]
        return str(self)


class EncodesToOtherBytes(str):
    def encode(self, *args: object, **kwargs: object) -> bytes:  # type: ignore[override]
        return b"mallory"


NAME_SUBCLASSES = [EncodesToAnInt, EncodesToAStr, EncodesToOtherBytes]
PINNED_NAME = "bob \u00fc"
EVERY_NAME_SLOT = {**NAME_SLOTS, "is_valid_name": lambda v, o: kestrom.is_valid_name(v)}


@pytest.mark.parametrize("call", EVERY_NAME_SLOT.values(), ids=EVERY_NAME_SLOT.keys())
@pytest.mark.parametrize("subclass", NAME_SUBCLASSES, ids=lambda c: c.__name__)
def test_a_name_of_a_str_subclass_is_its_own_utf8(call: Callable, subclass: type) -> None:
    outcomes = []
    for name in (PINNED_NAME, subclass(PINNED_NAME)):
        with kestrom.Contacts() as book:
            # The name is pinned to KEY, with a root.
            assert book.verify_or_pin(PINNED_NAME, KEY) == kestrom.New()
            assert book.establish_root(PINNED_NAME, bytes([7]) * 32)
            outcome = call(name, Objects(None, book, None))  # type: ignore[arg-type]
            outcomes.append((outcome, list(book)))
    assert outcomes[1] == outcomes[0]


# Each operation that takes a passphrase or a recovery code.
TEXT_SLOTS: dict = {
    "add_passphrase": lambda v, o: o.slots.add_passphrase(KEY, v, CHEAP),
    "unlock_with_passphrase": lambda v, o: o.slots.unlock_with_passphrase(v),
    "change_passphrase old": lambda v, o: o.slots.change_passphrase(v, "new", CHEAP),
    "change_passphrase new": lambda v, o: o.slots.change_passphrase("old", v, CHEAP),
    "raise_passphrase_cost": lambda v, o: o.slots.raise_passphrase_cost(v, CHEAP),
    "unlock_with_recovery_code": lambda v, o: o.slots.unlock_with_recovery_code(v),
}

# Each operation that takes a cost, and each that takes limits: each must be
# of its class, or None.
COST_SLOTS: dict = {
    "add_passphrase cost": lambda v, o: o.slots.add_passphrase(KEY, "pass", v),
    "change_passphrase cost": lambda v, o: o.slots.change_passphrase("old", "new", v),
    "raise_passphrase_cost cost": lambda v, o: o.slots.raise_passphrase_cost("pass", v),
    "is_below other": lambda v, o: CHEAP.is_below(v),
}
LIMITS_SLOTS: dict = {
    "change_passphrase limits": lambda v, o: o.slots.change_passphrase("old", "new", None, v),
    "raise_passphrase_cost limits": lambda v, o: o.slots.raise_passphrase_cost("pass", None, v),
    "unlock_with_passphrase limits": lambda v, o: o.slots.unlock_with_passphrase("pass", v),
}
BAD_COSTS_AND_LIMITS = {
    "tuple": (2, 19456, 1),
    "dict": {"time_cost": 2, "memory_kib": 19456, "lanes": 1},
    "int": 2,
}


def cases(slots: dict, values: dict) -> list:
    return [
        pytest.param(slot, value, id=f"{slot_id}: {value_id}")
        for slot_id, slot in slots.items()
        for value_id, value in values.items()
    ]


@pytest.mark.parametrize("slot, bad", cases(FIXED_SLOTS, BAD_FIXED))
def test_a_fixed_size_argument_of_a_wrong_type_or_length_is_refused(
    slot: tuple, bad: tuple, o, unreachable
) -> None:
    size, call = slot
    make, error = bad
    value = make(size)
    with pytest.raises(error) as raised:
        call(value, o)
    if error is ValueError:  # the length error, naming both lengths
        assert str(raised.value).endswith(f" must be {size} bytes long, not {len(value)}")


@pytest.mark.parametrize("call", KEY_SLOTS.values(), ids=KEY_SLOTS.keys())
def test_a_closed_storage_key_is_refused_as_a_key(
    call: Callable, o, closed_key, unreachable
) -> None:
    with pytest.raises(ValueError, match="the storage key is closed"):
        call(closed_key, o)


@pytest.mark.parametrize("call, bad", cases(BYTES_SLOTS, BAD_BYTES))
def test_a_bytes_argument_of_a_wrong_type_is_refused(
    call: Callable, bad: tuple, o, unreachable
) -> None:
    value, error = bad
    with pytest.raises(error):
        call(value, o)


@pytest.mark.parametrize("call, bad", cases(NAME_SLOTS, BAD_TEXT))
def test_a_name_of_a_wrong_type_or_not_encodable_is_refused(
    call: Callable, bad: tuple, o, unreachable
) -> None:
    value, error = bad
    with pytest.raises(error):
        call(value, o)


@pytest.mark.parametrize("call, bad", cases(TEXT_SLOTS, BAD_TEXT))
def test_a_passphrase_or_code_of_a_wrong_type_or_not_encodable_is_refused(
    call: Callable, bad: tuple, o, unreachable
) -> None:
    value, error = bad
    with pytest.raises(error):
        call(value, o)


@pytest.mark.parametrize(
    "call, bad",
    cases(COST_SLOTS, {**BAD_COSTS_AND_LIMITS, "limits": kestrom.PassphraseLimits(2, 19456, 1)})
    + cases(LIMITS_SLOTS, {**BAD_COSTS_AND_LIMITS, "a cost": CHEAP}),
)
def test_a_cost_or_limits_of_another_type_is_refused(
    call: Callable, bad: object, o, unreachable
) -> None:
    with pytest.raises(TypeError):
        call(bad, o)


@pytest.mark.parametrize("bad", [v for v, e in BAD_TEXT.values() if e is TypeError])
def test_is_valid_name_refuses_what_is_not_a_name(bad: object) -> None:
    with pytest.raises(TypeError):
        kestrom.is_valid_name(bad)  # type: ignore[arg-type]


@pytest.mark.parametrize("bad", [v for v, e in BAD_TEXT.values() if e is TypeError])
def test_is_valid_recovery_code_refuses_what_is_not_text(bad: object) -> None:
    with pytest.raises(TypeError):
        kestrom.is_valid_recovery_code(bad)  # type: ignore[arg-type]


# What a field of a PassphraseCost or PassphraseLimits cannot be: each is a
# uint32_t of the C interface, which ctypes would otherwise cut silently.
BAD_FIELDS = {
    "negative": (-1, ValueError),
    "2^32": (1 << 32, ValueError),
    "float": (2.0, TypeError),
    "str": ("2", TypeError),
    "bool": (True, TypeError),
    "None": (None, TypeError),
}


@pytest.mark.parametrize("kind", [kestrom.PassphraseCost, kestrom.PassphraseLimits])
@pytest.mark.parametrize("field", range(3))
@pytest.mark.parametrize("bad", BAD_FIELDS.values(), ids=BAD_FIELDS.keys())
def test_a_cost_or_limit_that_is_not_a_32_bit_count_is_refused(
    kind: type, field: int, bad: tuple
) -> None:
    value, error = bad
    fields = [2, 19456, 1]
    fields[field] = value
    with pytest.raises(error):
        kind(*fields)


# What the total work of PassphraseLimits cannot be: a uint64_t, or None.
BAD_TOTALS = {
    **{name: bad for name, bad in BAD_FIELDS.items() if name not in ("2^32", "None")},
    "2^64": (1 << 64, ValueError),
}


@pytest.mark.parametrize("bad, error", BAD_TOTALS.values(), ids=BAD_TOTALS.keys())
def test_a_total_work_that_is_not_a_64_bit_count_is_refused(bad: object, error: type) -> None:
    with pytest.raises(error):
        kestrom.PassphraseLimits(2, 19456, 1, bad)  # type: ignore[arg-type]


@pytest.mark.parametrize("index", ["0", 0.0, None, [0]], ids=["str", "float", "None", "list"])
def test_remove_refuses_an_index_that_is_not_an_integer(index: object, o, unreachable) -> None:
    with pytest.raises(TypeError):
        o.slots.remove(index)  # type: ignore[arg-type]

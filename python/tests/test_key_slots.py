"""KeySlots: the known key files, damaged and tampered files, refusals, changes, and lifetimes.

New passphrase slots are made at the library's minimum cost (t = 2, 19456
KiB) and unlocking is tried on the cheap known files where it can be, so
that the suite stays fast.
"""

from __future__ import annotations

import contextlib
import copy
import gc
import pickle
import re
import resource
import threading
import time
from pathlib import Path
from typing import Iterator, Optional

import pytest

import kestrom
import native
import vectors
from kestrom import PassphraseCost, PassphraseLimits, SlotInfo, SlotKind, _library

KNOWN = vectors.load("key_slots.json")["files"]


def known(words: str) -> dict:
    """Gives the known key file whose name holds |words|."""
    (entry,) = [entry for entry in KNOWN if words in entry["name"]]
    return entry


MINIMUM_FILE = known("one passphrase slot at the library's minimum cost")
CHEAP_FILE = known("one passphrase slot below the minimum cost")
FOUR_LANES_FILE = known("one passphrase slot of four lanes")
RECOVERY_FILE = known("one recovery code slot")
DEVICE_FILE = known("one device key slot")
EVERY_KIND_FILE = known("eight slots of every kind")
LARGEST_FILE = known("eight passphrase slots")

MINIMUM = PassphraseCost(2, 19456, 1)
KEY = bytes(range(0x80, 0xA0))
OTHER_KEY = bytes([0x99]) * 32
DEVICE_KEY = bytes([0xD1]) * 32
OTHER_DEVICE_KEY = bytes([0xD2]) * 32
CODE = RECOVERY_FILE["slots"][0]["code"]
CODE_PATTERN = r"[0-9A-HJKMNP-TV-Z]{4}(-[0-9A-HJKMNP-TV-Z]{4}){13}"

# Where a one-slot key file keeps its passphrase slot's cost: after the
# version, the key check, the count, the kind and the salt.
TIME_COST_AT = 1 + 32 + 1 + 1 + 16


def file_of(entry: dict) -> bytes:
    return bytes.fromhex(entry["file"])


def key_of(entry: dict) -> bytes:
    return bytes.fromhex(entry["storage_key"])


def read(data: bytes) -> kestrom.KeySlots:
    slots = kestrom.KeySlots.from_bytes(data)
    assert slots is not None
    return slots


def info_of(slot: dict) -> SlotInfo:
    """Gives what a known slot should say of itself."""
    if slot["kind"] == "passphrase":
        cost = PassphraseCost(slot["time_cost"], slot["memory_kib"], slot["lanes"])
        return SlotInfo(SlotKind.PASSPHRASE, cost)
    if slot["kind"] == "recovery_code":
        return SlotInfo(SlotKind.RECOVERY_CODE, None)
    return SlotInfo(SlotKind.DEVICE_KEY, None)


def unlock(
    slots: kestrom.KeySlots, slot: dict, limits: Optional[PassphraseLimits] = None
) -> Optional[kestrom.StorageKey]:
    """Unlocks |slots| with what opens the known |slot|."""
    if slot["kind"] == "passphrase":
        return slots.unlock_with_passphrase(slot["passphrase"], limits)
    if slot["kind"] == "recovery_code":
        return slots.unlock_with_recovery_code(slot["code"])
    return slots.unlock_with_device_key(bytes.fromhex(slot["device_key"]))


def key_bytes(unlocked: Optional[kestrom.StorageKey]) -> Optional[bytes]:
    """Gives the bytes of an unlocked key, closing it, or None."""
    if unlocked is None:
        return None
    with unlocked:
        return unlocked.copy_bytes()


# --- The known key files -----------------------------------------------------


@pytest.mark.parametrize("entry", KNOWN, ids=[e["name"][:60] for e in KNOWN])
def test_a_known_key_file_reads_back_to_its_bytes_and_slots(entry: dict) -> None:
    with read(file_of(entry)) as slots:
        assert slots.to_bytes() == file_of(entry)
        assert slots.slots == [info_of(slot) for slot in entry["slots"]]
        assert len(slots) == len(entry["slots"])


KNOWN_SLOTS = [
    pytest.param(entry, slot, id=f"{entry['name'][:50]}: slot {index} ({slot['kind']})")
    for entry in KNOWN
    for index, slot in enumerate(entry["slots"])
]


@pytest.mark.parametrize("entry, slot", KNOWN_SLOTS)
def test_every_slot_of_a_known_key_file_opens_to_its_storage_key(entry: dict, slot: dict) -> None:
    with read(file_of(entry)) as slots:
        assert key_bytes(unlock(slots, slot)) == key_of(entry)


WRITABLE = [entry for entry in KNOWN if entry["writable"]]


@pytest.mark.parametrize("entry", WRITABLE, ids=[e["name"][:60] for e in WRITABLE])
def test_a_writable_known_file_is_written_again_in_its_shape_and_opens(entry: dict) -> None:
    # The library's draws cannot be scripted from here: the file is made
    # again with fresh salts and codes, and must match the known one
    # wherever the draws do not enter, and open with each slot's secret.
    key = key_of(entry)
    drawn = []
    with kestrom.KeySlots(key) as slots:
        for slot in entry["slots"]:
            if slot["kind"] == "passphrase":
                assert slots.add_passphrase(key, slot["passphrase"], info_of(slot).cost)
            elif slot["kind"] == "recovery_code":
                drawn.append(slots.add_recovery_code(key))
            else:
                assert slots.add_device_key(key, bytes.fromhex(slot["device_key"]))
        written = slots.to_bytes()
    expected = file_of(entry)
    assert len(written) == len(expected)
    assert written[:34] == expected[:34]  # version, key check, slot count
    at = 34
    for slot in entry["slots"]:
        assert written[at] == expected[at]  # the kind
        if slot["kind"] == "passphrase":
            assert written[at + 17 : at + 26] == expected[at + 17 : at + 26]  # the cost
            at += 74
        else:
            at += 65
    codes = iter(drawn)
    with read(written) as slots:
        for slot in entry["slots"]:
            if slot["kind"] == "recovery_code":
                slot = dict(slot, code=next(codes))
            assert key_bytes(unlock(slots, slot)) == key


def test_the_sizes_are_those_of_the_known_files() -> None:
    assert kestrom.MIN_KEY_FILE_SIZE == len(file_of(DEVICE_FILE))
    assert kestrom.MAX_KEY_FILE_SIZE == len(file_of(LARGEST_FILE))
    assert kestrom.RECOVERY_CODE_LENGTH == len(CODE)
    assert kestrom.MAX_SLOTS == len(LARGEST_FILE["slots"])
    assert kestrom.DEVICE_KEY_SIZE == kestrom.KEY_SIZE == 32


# --- Damaged and tampered files ----------------------------------------------

SMALL_FILES = [DEVICE_FILE, RECOVERY_FILE, CHEAP_FILE]


@pytest.mark.parametrize("entry", SMALL_FILES, ids=[e["name"] for e in SMALL_FILES])
def test_every_change_of_one_byte_reads_as_none_or_opens_nothing(entry: dict) -> None:
    original = file_of(entry)
    (slot,) = entry["slots"]
    for at in range(len(original)):
        for flip in (0x01, 0x80):
            changed = bytearray(original)
            changed[at] ^= flip
            slots = kestrom.KeySlots.from_bytes(changed)
            if slots is not None:
                with slots:
                    assert unlock(slots, slot) is None, f"byte {at} ^ {flip:#04x}"


@pytest.mark.parametrize("entry", KNOWN, ids=[e["name"][:60] for e in KNOWN])
def test_a_key_file_cut_short_or_extended_reads_as_none(entry: dict) -> None:
    original = file_of(entry)
    for length in range(len(original)):
        assert kestrom.KeySlots.from_bytes(original[:length]) is None, length
    assert kestrom.KeySlots.from_bytes(original + b"\x00") is None


def with_cost(data: bytes, time_cost: int, memory_kib: int, lanes: int) -> bytes:
    """Gives a one-passphrase-slot key file with its slot's cost rewritten."""
    cost = time_cost.to_bytes(4, "big") + memory_kib.to_bytes(4, "big") + bytes([lanes])
    return data[:TIME_COST_AT] + cost + data[TIME_COST_AT + len(cost) :]


HUGE_COSTS = {
    "4 GiB of memory": (1, 4194304, 1),
    "2^32 - 1 KiB of memory": (1, 0xFFFFFFFF, 1),
    "a time cost of 2^32 - 1": (0xFFFFFFFF, 64, 1),
    # Read back as unsigned numbers, the largest of both.
    "a time cost of 2^32 - 1 and 2^32 - 1 KiB": (0xFFFFFFFF, 0xFFFFFFFF, 1),
    "255 lanes": (1, 255 * 8, 255),
}


@pytest.mark.parametrize("cost", HUGE_COSTS.values(), ids=HUGE_COSTS.keys())
def test_a_file_that_declares_a_huge_cost_is_answered_at_once(cost: tuple) -> None:
    (slot,) = CHEAP_FILE["slots"]
    with read(with_cost(file_of(CHEAP_FILE), *cost)) as slots:
        assert slots.slots == [SlotInfo(SlotKind.PASSPHRASE, PassphraseCost(*cost))]
        started = time.monotonic()
        # Above the default limits, the slot is skipped before anything is
        # allocated: no derivation runs (one would take hours, or 4 GiB).
        assert slots.unlock_with_passphrase(slot["passphrase"]) is None
        assert time.monotonic() - started < 1.0


LIMITS = {
    "the slot's own cost": (MINIMUM_FILE, (2, 19456, 1), True),
    "one pass fewer": (MINIMUM_FILE, (1, 19456, 1), False),
    "one KiB less": (MINIMUM_FILE, (2, 19455, 1), False),
    "no lane": (MINIMUM_FILE, (2, 19456, 0), False),
    "three lanes for four": (FOUR_LANES_FILE, (1, 128, 3), False),
    "four lanes": (FOUR_LANES_FILE, (1, 128, 4), True),
    "more lanes than a file holds": (FOUR_LANES_FILE, (1, 128, 0xFFFFFFFF), True),
}


@pytest.mark.parametrize("entry, limits, opens", LIMITS.values(), ids=LIMITS.keys())
def test_limits_below_a_slots_cost_skip_it(entry: dict, limits: tuple, opens: bool) -> None:
    (slot,) = entry["slots"]
    with read(file_of(entry)) as slots:
        unlocked = key_bytes(unlock(slots, slot, PassphraseLimits(*limits)))
    assert unlocked == (key_of(entry) if opens else None)


# Secrets that open no slot of the file of every kind, whose passphrase slots
# are cheap.
WRONG_SECRETS = {
    "another file's passphrase": lambda s: s.unlock_with_passphrase("kestrom test passphrase"),
    "the passphrase in another case": lambda s: s.unlock_with_passphrase("First of eight"),
    "the passphrase and a space": lambda s: s.unlock_with_passphrase("first of eight "),
    "an empty passphrase": lambda s: s.unlock_with_passphrase(""),
    "a recovery code as a passphrase": lambda s: s.unlock_with_passphrase(
        EVERY_KIND_FILE["slots"][1]["code"]
    ),
    "another file's recovery code": lambda s: s.unlock_with_recovery_code(CODE),
    "another file's device key": lambda s: s.unlock_with_device_key(
        bytes.fromhex(DEVICE_FILE["slots"][0]["device_key"])
    ),
    "a device key with one bit changed": lambda s: s.unlock_with_device_key(
        bytes([0x06]) + bytes.fromhex(EVERY_KIND_FILE["slots"][2]["device_key"])[1:]
    ),
}


@pytest.mark.parametrize("wrong", WRONG_SECRETS.values(), ids=WRONG_SECRETS.keys())
def test_a_wrong_secret_unlocks_nothing(wrong) -> None:
    with read(file_of(EVERY_KIND_FILE)) as slots:
        assert wrong(slots) is None


# --- Recovery codes -----------------------------------------------------------

# How a recovery code may be typed, each with whether it reads as the code:
# the README's forms (either case, O for 0, I and L for 1, any "-" and space
# anywhere) do; every class of typo does not, each opening nothing.
TYPED = {
    "as written": (CODE, True),
    "in lower case": (CODE.lower(), True),
    "without dashes": (CODE.replace("-", ""), True),
    "with spaces for dashes": (CODE.replace("-", " "), True),
    "with a space on each side of each dash": (CODE.replace("-", " - "), True),
    "with spaces before and after": ("  " + CODE + " ", True),
    "with a dash inside a group": (CODE[:2] + "-" + CODE[2:], True),
    "O for 0 and I for 1": (CODE.replace("0", "O").replace("1", "I"), True),
    "o for 0 and l for 1": (CODE.replace("0", "o").replace("1", "l"), True),
    "as bytes": (CODE.encode(), True),
    "with spaces up to 1,024 bytes": (CODE + " " * (1024 - len(CODE)), True),
    "one letter changed": ("1" + CODE[1:], False),
    "one letter of the last group changed": (CODE[:-1] + "3", False),
    "two letters swapped": (CODE[:5] + CODE[6] + CODE[5] + CODE[7:], False),
    "two letters swapped across a dash": (CODE[:3] + CODE[5] + "-" + CODE[3] + CODE[6:], False),
    "a letter left out": (CODE[:-1], False),
    "a letter left out inside a group": (CODE[:6] + CODE[7:], False),
    "a letter left out and another added": (CODE[:6] + CODE[7:] + "0", False),
    "a letter too many": (CODE + "0", False),
    "a letter too many inside a group": (CODE[:6] + "K" + CODE[6:], False),
    "an asterisk for a dash": (CODE[:4] + "*" + CODE[5:], False),
    "a U, which the alphabet lacks": (CODE[:-1] + "U", False),
    "a letter that is not ASCII": (CODE[:-1] + "\u00c9", False),
    "with spaces past 1,024 bytes": (CODE + " " * (1025 - len(CODE)), False),
    "empty": ("", False),
}


@pytest.mark.parametrize("text, reads", TYPED.values(), ids=TYPED.keys())
def test_a_recovery_code_reads_as_typed_or_is_told_apart_as_mistyped(text, reads: bool) -> None:
    assert kestrom.is_valid_recovery_code(text) is reads
    with read(file_of(RECOVERY_FILE)) as slots:
        unlocked = key_bytes(slots.unlock_with_recovery_code(text))
    assert unlocked == (key_of(RECOVERY_FILE) if reads else None)


def test_a_str_that_cannot_be_encoded_is_no_recovery_code() -> None:
    # Unlocking with it raises ValueError, as every operation does
    # (test_arguments).
    assert not kestrom.is_valid_recovery_code(CODE[:-1] + "\udc80")


def test_another_files_recovery_code_reads_but_unlocks_nothing() -> None:
    other = EVERY_KIND_FILE["slots"][1]["code"]
    assert kestrom.is_valid_recovery_code(other)
    with read(file_of(RECOVERY_FILE)) as slots:
        assert slots.unlock_with_recovery_code(other) is None


# --- Making a key file, and the refusals ---------------------------------------


def test_a_new_key_file_opens_with_each_of_its_secrets() -> None:
    with kestrom.StorageKey.generate() as key, kestrom.KeySlots(key) as slots:
        assert slots.add_device_key(key, DEVICE_KEY)
        code = slots.add_recovery_code(key)
        assert slots.add_passphrase(key, "a passphrase", MINIMUM)
        written = slots.to_bytes()
        expected = key.copy_bytes()
    assert type(code) is str
    assert re.fullmatch(CODE_PATTERN, code)
    assert kestrom.is_valid_recovery_code(code)
    with read(written) as back:
        assert back.slots == [
            SlotInfo(SlotKind.DEVICE_KEY, None),
            SlotInfo(SlotKind.RECOVERY_CODE, None),
            SlotInfo(SlotKind.PASSPHRASE, MINIMUM),
        ]
        assert key_bytes(back.unlock_with_device_key(DEVICE_KEY)) == expected
        assert key_bytes(back.unlock_with_recovery_code(code)) == expected
        assert key_bytes(back.unlock_with_passphrase("a passphrase")) == expected


def test_each_recovery_code_is_drawn_anew() -> None:
    with kestrom.KeySlots(KEY) as slots:
        first, second = slots.add_recovery_code(KEY), slots.add_recovery_code(KEY)
        assert first != second
        assert key_bytes(slots.unlock_with_recovery_code(second)) == KEY


def test_an_empty_set_has_no_key_file() -> None:
    with kestrom.KeySlots(KEY) as slots:
        assert slots.slots == []
        with pytest.raises(ValueError, match="no slot has no key file"):
            slots.to_bytes()
        assert slots.unlock_with_device_key(DEVICE_KEY) is None


def full_set() -> kestrom.KeySlots:
    slots = kestrom.KeySlots(KEY)
    for index in range(kestrom.MAX_SLOTS):
        assert slots.add_device_key(KEY, bytes([index]) * 32)
    return slots


# Each way to add a slot, with what it gives when it refuses.
ADDS = {
    "add_passphrase": (lambda s, key: s.add_passphrase(key, "pass", MINIMUM), False),
    "add_recovery_code": (lambda s, key: s.add_recovery_code(key), None),
    "add_device_key": (lambda s, key: s.add_device_key(key, OTHER_DEVICE_KEY), False),
}


@pytest.mark.parametrize("add, refused", ADDS.values(), ids=ADDS.keys())
def test_a_full_set_refuses_a_ninth_slot_unchanged(add, refused) -> None:
    with full_set() as slots:
        before = slots.to_bytes()
        assert add(slots, KEY) is refused
        assert slots.to_bytes() == before


@pytest.mark.parametrize("add, refused", ADDS.values(), ids=ADDS.keys())
@pytest.mark.parametrize("made", ["KeySlots(key)", "from_bytes"])
def test_a_storage_key_that_does_not_match_is_refused_unchanged(add, refused, made: str) -> None:
    if made == "from_bytes":
        slots, key = read(file_of(DEVICE_FILE)), key_of(DEVICE_FILE)
    else:
        slots, key = kestrom.KeySlots(KEY), KEY
        assert slots.add_device_key(KEY, DEVICE_KEY)
    with slots:
        before = slots.to_bytes()
        assert add(slots, OTHER_KEY) is refused
        assert slots.to_bytes() == before
        assert add(slots, key) is not refused


def test_remove_refuses_an_index_out_of_range_and_the_last_slot() -> None:
    with kestrom.KeySlots(KEY) as slots:
        assert slots.add_device_key(KEY, DEVICE_KEY)
        assert slots.add_device_key(KEY, OTHER_DEVICE_KEY)
        before = slots.to_bytes()
        for index in (2, -1, 1 << 64, 1 << 70):
            assert not slots.remove(index), index
        assert slots.to_bytes() == before
        assert slots.remove(0)
        assert slots.unlock_with_device_key(DEVICE_KEY) is None
        assert key_bytes(slots.unlock_with_device_key(OTHER_DEVICE_KEY)) == KEY
        assert not slots.remove(0)  # the last slot: a key file always opens
        assert len(slots) == 1


RULES = native.enum("kestrom_cost_rule")

# Costs a new slot may not have, each with the rule (its name in the header)
# that it breaks first.
BELOW_THE_FLOOR = {
    "one pass fewer": (PassphraseCost(1, 19456, 1), "KESTROM_COST_TIME_BELOW_MINIMUM"),
    "one KiB less": (PassphraseCost(2, 19455, 1), "KESTROM_COST_MEMORY_BELOW_MINIMUM"),
    "no lane": (PassphraseCost(2, 19456, 0), "KESTROM_COST_LANES_OUT_OF_RANGE"),
    "more lanes than a key file holds": (
        PassphraseCost(2, 19456, 256),
        "KESTROM_COST_LANES_OUT_OF_RANGE",
    ),
    "2^32 - 1 lanes": (PassphraseCost(2, 19456, 0xFFFFFFFF), "KESTROM_COST_LANES_OUT_OF_RANGE"),
    "nothing": (PassphraseCost(0, 0, 0), "KESTROM_COST_TIME_BELOW_MINIMUM"),
    "little memory and many lanes": (
        PassphraseCost(2, 1024, 255),
        "KESTROM_COST_MEMORY_BELOW_MINIMUM",
    ),
}

# Each way to make a passphrase slot, given its passphrase and cost.
MAKING = {
    "add_passphrase": lambda s, text, cost: s.add_passphrase(KEY, text, cost),
    "change_passphrase": lambda s, text, cost: s.change_passphrase("old", text, cost),
    "raise_passphrase_cost": lambda s, text, cost: s.raise_passphrase_cost(text, cost),
}


def refusal_names_only(message: str, rule: str) -> None:
    """Checks that |message| holds the library's text of |rule| and of no other rule."""
    for name, value in RULES.items():
        said = native.cost_rule_text(value) in message
        assert said == (name == rule), f"{name} in {message!r}"


@pytest.mark.parametrize("make", MAKING.values(), ids=MAKING.keys())
@pytest.mark.parametrize("cost, rule", BELOW_THE_FLOOR.values(), ids=BELOW_THE_FLOOR.keys())
def test_a_cost_that_breaks_a_rule_is_refused_unchanged_naming_the_rule(
    make, cost: PassphraseCost, rule: str
) -> None:
    with read(file_of(CHEAP_FILE)) as slots:
        with pytest.raises(ValueError) as refused:
            make(slots, "old", cost)
        assert slots.to_bytes() == file_of(CHEAP_FILE)
    refusal_names_only(str(refused.value), rule)
    assert str(cost) in str(refused.value)


@pytest.mark.parametrize("make", MAKING.values(), ids=MAKING.keys())
@pytest.mark.parametrize("rule", [name for name in RULES if name != "KESTROM_COST_USABLE"])
def test_every_rule_the_library_names_is_the_refusals_text(monkeypatch, make, rule: str) -> None:
    # The minimum cost's memory is more than 8 KiB for each of 255 lanes, so
    # no cost breaks the per-lane rule first today: the library's check is
    # made to name each rule in turn, and the refusal must give its text.
    monkeypatch.setattr(_library.lib, "kestrom_passphrase_cost_check", lambda cost: RULES[rule])
    with read(file_of(CHEAP_FILE)) as slots:
        with pytest.raises(ValueError) as refused:
            make(slots, "old", MINIMUM)
        assert slots.to_bytes() == file_of(CHEAP_FILE)
    refusal_names_only(str(refused.value), rule)


EMPTY = {"str": "", "bytes": b"", "bytearray": bytearray(), "memoryview": memoryview(b"")}


@pytest.mark.parametrize("make", MAKING.values(), ids=MAKING.keys())
@pytest.mark.parametrize("empty", EMPTY.values(), ids=EMPTY.keys())
def test_an_empty_passphrase_is_refused_unchanged(make, empty) -> None:
    with read(file_of(CHEAP_FILE)) as slots:
        with pytest.raises(ValueError, match="is empty"):
            make(slots, empty, MINIMUM)
        assert slots.to_bytes() == file_of(CHEAP_FILE)


def test_change_passphrase_puts_the_new_slot_in_the_old_ones_place() -> None:
    with kestrom.KeySlots(KEY) as slots:
        assert slots.add_passphrase(KEY, "old one", MINIMUM)
        assert slots.add_device_key(KEY, DEVICE_KEY)
        before = slots.to_bytes()
        assert not slots.change_passphrase("not the old one", "new one", MINIMUM)
        assert not slots.change_passphrase(
            "old one", "new one", MINIMUM, PassphraseLimits(1, 19456, 1)
        )
        assert slots.to_bytes() == before
        assert slots.change_passphrase("old one", "new one", MINIMUM)
        assert [slot.kind for slot in slots.slots] == [SlotKind.PASSPHRASE, SlotKind.DEVICE_KEY]
        assert slots.unlock_with_passphrase("old one") is None
        assert key_bytes(slots.unlock_with_passphrase("new one")) == KEY


def test_raise_passphrase_cost_rewrites_a_slot_that_costs_less() -> None:
    higher = PassphraseCost(3, 19456, 1)
    with kestrom.KeySlots(KEY) as slots:
        assert slots.add_passphrase(KEY, "pass", MINIMUM)
        (made,) = slots.slots
        assert made.cost.is_below(kestrom.default_passphrase_cost())
        assert not slots.raise_passphrase_cost("wrong", higher)
        assert slots.raise_passphrase_cost("pass", higher)
        assert slots.slots == [SlotInfo(SlotKind.PASSPHRASE, higher)]
        assert not slots.raise_passphrase_cost("pass", higher)  # not below any more
        assert not slots.raise_passphrase_cost("pass", MINIMUM)
        assert slots.slots == [SlotInfo(SlotKind.PASSPHRASE, higher)]
        assert key_bytes(slots.unlock_with_passphrase("pass")) == KEY


@contextlib.contextmanager
def no_room_to_derive(room: int = 64 << 20) -> Iterator[None]:
    """Caps the address space at what the process maps now and |room| bytes more, meanwhile.

    A derivation at 256 MiB, more than |room| and more than the allocator
    keeps of earlier ones, meanwhile fails with MemoryError.
    """
    status = Path("/proc/self/status").read_text(encoding="ascii")
    mapped = int(re.search(r"^VmSize:\s+(\d+) kB$", status, flags=re.MULTILINE).group(1)) << 10
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    cap = mapped + room if hard == resource.RLIM_INFINITY else min(mapped + room, hard)
    resource.setrlimit(resource.RLIMIT_AS, (cap, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


(MINIMUM_SLOT,) = MINIMUM_FILE["slots"]

# A slot that the default limits let through, and limits of the caller's
# below its cost. Dropping the caller's limits on the way to C would open the
# first slot (the minimum cost's, which its passphrase opens) and change it;
# it would derive for the second (the same slot declaring 256 MiB, which
# nothing opens), for which no_room_to_derive leaves no memory.
SLOT_OF_256_MIB = with_cost(file_of(MINIMUM_FILE), 2, 262144, 1)
WITHIN_THE_DEFAULT_LIMITS = {
    "the minimum cost": file_of(MINIMUM_FILE),
    "256 MiB": SLOT_OF_256_MIB,
}
BELOW_THE_SLOT = {
    "t = 1 and a few KiB": PassphraseLimits(1, 8, 1),
    "t = 1": PassphraseLimits(1, 262144, 1),
    "a few KiB": PassphraseLimits(2, 8, 1),
    "no lane": PassphraseLimits(2, 262144, 0),
}
# change_passphrase and raise_passphrase_cost, each given limits.
CHANGES = {
    "change_passphrase": lambda s, limits: s.change_passphrase(
        MINIMUM_SLOT["passphrase"], "a new passphrase", MINIMUM, limits
    ),
    "raise_passphrase_cost": lambda s, limits: s.raise_passphrase_cost(
        MINIMUM_SLOT["passphrase"], None, limits
    ),
}


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
@pytest.mark.parametrize("data", WITHIN_THE_DEFAULT_LIMITS.values(), ids=WITHIN_THE_DEFAULT_LIMITS)
@pytest.mark.parametrize("limits", BELOW_THE_SLOT.values(), ids=BELOW_THE_SLOT.keys())
def test_the_callers_limits_below_a_slots_cost_change_nothing_and_derive_nothing(
    change, data: bytes, limits: PassphraseLimits
) -> None:
    with read(data) as slots:
        with no_room_to_derive():
            changed = change(slots, limits)
        assert changed is False
        assert slots.to_bytes() == data


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_the_callers_limits_at_a_slots_cost_let_it_change(change) -> None:
    # What the refusals above are told apart from: the same slot, changed.
    with read(file_of(MINIMUM_FILE)) as slots:
        assert change(slots, PassphraseLimits(2, 19456, 1)) is True
        assert slots.to_bytes() != file_of(MINIMUM_FILE)


def test_no_room_to_derive_leaves_no_room_to_derive() -> None:
    with read(SLOT_OF_256_MIB) as slots:
        with no_room_to_derive(), pytest.raises(MemoryError):
            slots.unlock_with_passphrase(MINIMUM_SLOT["passphrase"])


# --- Limits in all ---------------------------------------------------------------

# One slot's work at the minimum cost: its time cost times its memory in KiB.
MINIMUM_WORK = MINIMUM.time_cost * MINIMUM.memory_kib
PER_SLOT = (MINIMUM.time_cost, MINIMUM.memory_kib, MINIMUM.lanes)
THREE_PASSPHRASES = ["the first passphrase", "the second passphrase", "the third passphrase"]


@pytest.fixture(scope="module")
def three_slots() -> bytes:
    """A key file of three passphrase slots at the minimum cost, each its own passphrase."""
    with kestrom.KeySlots(KEY) as slots:
        for passphrase in THREE_PASSPHRASES:
            assert slots.add_passphrase(KEY, passphrase, MINIMUM)
        return slots.to_bytes()


# Each unlock tries the slots in order, deriving each one before the slot
# its passphrase opens: the n-th passphrase needs n slots' work. Limits of
# three values bound each slot only.
IN_ALL = {
    "two slots' work: the first two open": (2 * MINIMUM_WORK, [True, True, False]),
    "three slots' work: all three": (3 * MINIMUM_WORK, [True, True, True]),
    "one slot's work less one: none": (MINIMUM_WORK - 1, [False, False, False]),
    "no bound in all (three values)": (None, [True, True, True]),
}


@pytest.mark.parametrize("total, opens", IN_ALL.values(), ids=IN_ALL.keys())
def test_a_slot_past_the_total_work_is_skipped(three_slots: bytes, total, opens: list) -> None:
    limits = PassphraseLimits(*PER_SLOT, total)
    with read(three_slots) as slots:
        for passphrase, expected in zip(THREE_PASSPHRASES, opens):
            unlocked = key_bytes(slots.unlock_with_passphrase(passphrase, limits))
            assert unlocked == (KEY if expected else None), passphrase


def test_limits_of_three_values_have_no_bound_in_all() -> None:
    assert PassphraseLimits(*PER_SLOT).max_total_work is None
    assert PassphraseLimits(*PER_SLOT) != PassphraseLimits(*PER_SLOT, 0xFFFFFFFFFFFFFFFF)


# A slot that the per-slot limits let through (the 256 MiB one) but whose
# work is past the total: each operation that unlocks skips it before
# allocating anything, where a derivation would fail for want of memory.
PAST_THE_TOTAL = PassphraseLimits(12, 262144, 8, 2 * 262144 - 1)
UNLOCKS_WITHIN = {
    "unlock_with_passphrase": lambda s, limits: s.unlock_with_passphrase(
        MINIMUM_SLOT["passphrase"], limits
    ),
    **CHANGES,
}


@pytest.mark.parametrize("operation", UNLOCKS_WITHIN.values(), ids=UNLOCKS_WITHIN.keys())
def test_a_slot_past_the_total_work_is_skipped_before_anything_is_allocated(operation) -> None:
    with read(SLOT_OF_256_MIB) as slots:
        with no_room_to_derive():
            assert operation(slots, PAST_THE_TOTAL) in (None, False)
        assert slots.to_bytes() == SLOT_OF_256_MIB
        # What it is told apart from: the same slot within the total is derived.
        enough = PassphraseLimits(12, 262144, 8, 2 * 262144)
        with no_room_to_derive(), pytest.raises(MemoryError):
            operation(slots, enough)


def test_the_default_limits_bound_an_unlock_in_all() -> None:
    # The 256 MiB slot is within the default limits' total (four default
    # costs' work), and so it is derived.
    with read(SLOT_OF_256_MIB) as slots:
        with no_room_to_derive(), pytest.raises(MemoryError):
            slots.unlock_with_passphrase(MINIMUM_SLOT["passphrase"])
    assert kestrom.default_passphrase_limits().max_total_work == 4 * 3 * 65536


def test_a_passphrase_is_hashed_as_its_utf8_bytes_without_normalisation() -> None:
    entry = known("differ only in Unicode normalisation")
    nfc, nfd = (slot["passphrase"] for slot in entry["slots"])
    assert nfc != nfd
    with read(file_of(entry)) as slots:
        # The NFD form opens the second slot; once the first (the NFC form's)
        # is gone, the NFC form opens nothing: it was never made NFD.
        assert key_bytes(slots.unlock_with_passphrase(nfd.encode("utf-8"))) == key_of(entry)
        assert slots.remove(0)
        assert slots.unlock_with_passphrase(nfc) is None
        assert key_bytes(slots.unlock_with_passphrase(nfd)) == key_of(entry)


# --- Costs and limits ------------------------------------------------------------


def test_the_defaults_and_the_floor_are_the_librarys() -> None:
    assert kestrom.default_passphrase_cost() == PassphraseCost(3, 65536, 1)
    assert kestrom.minimum_passphrase_cost() == MINIMUM
    # Four times the default cost's work in all: 4 x 3 x 65536.
    assert kestrom.default_passphrase_limits() == PassphraseLimits(12, 262144, 8, 786432)


IS_BELOW = {
    "less time and memory": (PassphraseCost(2, 19456, 1), True),
    "less time": (PassphraseCost(2, 65536, 1), True),
    "less memory": (PassphraseCost(4, 65535, 1), True),
    "the same": (PassphraseCost(3, 65536, 1), False),
    "more lanes only": (PassphraseCost(3, 65536, 4), False),
    "fewer lanes only": (PassphraseCost(3, 65536, 0), False),
    "more of both": (PassphraseCost(4, 65537, 1), False),
}


@pytest.mark.parametrize("cost, below", IS_BELOW.values(), ids=IS_BELOW.keys())
def test_is_below_compares_time_and_memory(cost: PassphraseCost, below: bool) -> None:
    assert cost.is_below(PassphraseCost(3, 65536, 1)) is below


# --- Lifetimes and threads -------------------------------------------------------

CLOSED_SET_USES = {
    "add_passphrase": lambda s: s.add_passphrase(KEY, "pass", MINIMUM),
    "add_recovery_code": lambda s: s.add_recovery_code(KEY),
    "add_device_key": lambda s: s.add_device_key(KEY, DEVICE_KEY),
    "remove": lambda s: s.remove(0),
    "slots": lambda s: s.slots,
    "len": len,
    "to_bytes": lambda s: s.to_bytes(),
    "unlock_with_passphrase": lambda s: s.unlock_with_passphrase("pass"),
    "unlock_with_recovery_code": lambda s: s.unlock_with_recovery_code(CODE),
    "unlock_with_device_key": lambda s: s.unlock_with_device_key(DEVICE_KEY),
    "change_passphrase": lambda s: s.change_passphrase("old", "new", MINIMUM),
    "raise_passphrase_cost": lambda s: s.raise_passphrase_cost("pass", MINIMUM),
    "with": lambda s: s.__enter__(),
}


@pytest.mark.parametrize("use", CLOSED_SET_USES.values(), ids=CLOSED_SET_USES.keys())
def test_a_closed_set_raises_value_error(use) -> None:
    with read(file_of(DEVICE_FILE)) as slots:
        assert not slots.closed
    assert slots.closed
    with pytest.raises(ValueError, match="the set of key slots is closed"):
        use(slots)
    slots.close()  # again: nothing happens
    assert repr(slots) == "<kestrom.KeySlots (closed)>"


@pytest.fixture
def frees(monkeypatch: pytest.MonkeyPatch) -> dict:
    """Records the frees of sets and storage keys, still freeing them."""
    calls: dict = {"kestrom_key_slots_free": [], "kestrom_storage_key_free": []}
    for name, handles in calls.items():
        real = getattr(_library.lib, name)

        def free(handle: int, real=real, handles=handles) -> None:
            handles.append(handle)
            real(handle)

        monkeypatch.setattr(_library.lib, name, free)
    return calls


def handle_of(slots: kestrom.KeySlots) -> int:
    return slots._handle._pointer  # type: ignore[attr-defined]


def test_a_set_is_released_once_when_closed_and_when_collected(frees: dict) -> None:
    closed, collected = read(file_of(DEVICE_FILE)), kestrom.KeySlots(KEY)
    handles = [handle_of(closed), handle_of(collected)]
    closed.close()
    closed.close()
    del closed, collected
    gc.collect()
    assert sorted(frees["kestrom_key_slots_free"]) == sorted(handles)


def test_an_unlocked_key_is_a_handle_of_its_own_and_none_makes_no_handle(frees: dict) -> None:
    with read(file_of(DEVICE_FILE)) as slots:
        assert slots.unlock_with_device_key(OTHER_DEVICE_KEY) is None
        unlocked = slots.unlock_with_device_key(
            bytes.fromhex(DEVICE_FILE["slots"][0]["device_key"])
        )
    assert unlocked.copy_bytes() == key_of(DEVICE_FILE)  # the set is closed, the key is not
    pointer = unlocked._handle._pointer  # type: ignore[attr-defined]
    unlocked.close()
    assert frees["kestrom_storage_key_free"] == [pointer]


def test_a_close_during_a_read_releases_the_set_after_it_and_refuses_a_waiting_change(
    frees: dict,
) -> None:
    slots = read(file_of(DEVICE_FILE))
    pointer = handle_of(slots)
    outcome: list = []

    def change() -> None:
        try:
            outcome.append(slots.add_device_key(key_of(DEVICE_FILE), DEVICE_KEY))
        except ValueError as error:
            outcome.append(str(error))

    # What an unlock in flight on another thread holds while close() is called.
    with slots._handle.reading():  # type: ignore[attr-defined]
        changer = threading.Thread(target=change)
        changer.start()
        changer.join(0.2)
        assert changer.is_alive()  # a change waits for the reads
        slots.close()
        changer.join(5)
        assert outcome == ["the set of key slots is closed"]
        assert frees["kestrom_key_slots_free"] == []
    assert frees["kestrom_key_slots_free"] == [pointer]


def test_reads_run_beside_each_other_and_a_change_waits_for_them() -> None:
    with kestrom.KeySlots(KEY) as slots:
        assert slots.add_device_key(KEY, DEVICE_KEY)
        counted: list = []
        with slots._handle.reading():  # type: ignore[attr-defined]
            reader = threading.Thread(target=lambda: counted.append(len(slots)))
            reader.start()
            reader.join(5)
            assert counted == [1]
            changer = threading.Thread(target=lambda: slots.add_device_key(KEY, OTHER_DEVICE_KEY))
            changer.start()
            changer.join(0.2)
            assert changer.is_alive()
        changer.join(5)
        assert len(slots) == 2


def test_threads_may_share_a_set() -> None:
    # Threads unlock with a slot that stays while another adds and removes
    # a slot of its own.
    errors: list = []

    def guarded(work):
        def run() -> None:
            try:
                work()
            except BaseException as error:  # reported by the main thread
                errors.append(error)

        return run

    with kestrom.KeySlots(KEY) as slots:
        assert slots.add_device_key(KEY, DEVICE_KEY)

        def unlock_all() -> None:
            for _ in range(200):
                assert key_bytes(slots.unlock_with_device_key(DEVICE_KEY)) == KEY

        def churn() -> None:
            for _ in range(100):
                assert slots.add_device_key(KEY, OTHER_DEVICE_KEY)
                assert slots.remove(1)

        threads = [threading.Thread(target=guarded(unlock_all)) for _ in range(3)]
        threads.append(threading.Thread(target=guarded(churn)))
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert errors == []
        assert slots.slots == [SlotInfo(SlotKind.DEVICE_KEY, None)]


@pytest.mark.parametrize(
    "duplicate", [copy.copy, copy.deepcopy, pickle.dumps], ids=["copy", "deepcopy", "pickle"]
)
def test_a_set_cannot_be_duplicated(duplicate) -> None:
    with kestrom.KeySlots(KEY) as slots:
        with pytest.raises(TypeError, match="cannot be copied or pickled"):
            duplicate(slots)

"""Key slots: the key file that holds the storage key under passphrases, codes and device keys."""

from __future__ import annotations

import enum
import functools
import operator
from ctypes import byref, c_bool, c_char, c_size_t, memset, sizeof
from dataclasses import dataclass
from typing import Any, Callable, List, NoReturn, Optional, Type, TypeVar

from . import _library as C
from ._arguments import Held, borrow_key, borrow_text, give_back
from ._errors import InternalError
from ._handles import HandleOwner, ReadWriteHandle
from ._inputs import BytesLike, Text, readable
from ._storage_key import Key, StorageKey

_Self = TypeVar("_Self", bound="KeySlots")

# The largest value of the C interface's uint32_t and uint64_t fields.
_UINT32_MAX = 0xFFFFFFFF
_UINT64_MAX = 0xFFFFFFFFFFFFFFFF
# The largest size_t, which an index must fit.
_SIZE_MAX = (1 << (8 * sizeof(c_size_t))) - 1


def _uint32(value: object, what: str, largest: int = _UINT32_MAX) -> None:
    """Raises TypeError unless |value| is an int (not a bool), ValueError unless it fits 32 bits.

    Or up to |largest|, for a field of another width.
    """
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not 0 <= value <= largest:
        raise ValueError(f"{what} must be from 0 to {largest}, not {value}")


class SlotKind(enum.Enum):
    """What opens a slot; the values are the kind bytes of the key file."""

    PASSPHRASE = C.SLOT_PASSPHRASE
    RECOVERY_CODE = C.SLOT_RECOVERY_CODE
    DEVICE_KEY = C.SLOT_DEVICE_KEY


@dataclass(frozen=True)
class PassphraseCost:
    """What Argon2id spends on one derivation: passes over the memory, the memory in KiB, the lanes.

    Each is an int of 0 to 2^32 - 1 (TypeError, ValueError otherwise). Any
    such cost describes a slot; a call that makes a new slot refuses one
    that breaks a rule of the library's for a new slot (ValueError, whose
    text is the library's naming the rule: see the README).
    """

    time_cost: int
    memory_kib: int
    lanes: int

    def __post_init__(self) -> None:
        for field in ("time_cost", "memory_kib", "lanes"):
            _uint32(getattr(self, field), field)

    def _c(self) -> C.CPassphraseCost:
        return C.CPassphraseCost(self.time_cost, self.memory_kib, self.lanes)

    def is_below(self, other: "PassphraseCost") -> bool:
        """Tells whether this cost spends less time or less memory than |other|.

        After an unlock: whether a slot's cost should be raised to |other|,
        such as default_passphrase_cost() (KeySlots.raise_passphrase_cost).
        Raises TypeError when |other| is not a PassphraseCost.
        """
        if not isinstance(other, PassphraseCost):
            raise TypeError(f"other must be a PassphraseCost, not {type(other).__name__}")
        return bool(C.lib.kestrom_passphrase_cost_is_below(byref(self._c()), byref(other._c())))


@dataclass(frozen=True)
class PassphraseLimits:
    """The most an unlock spends: on one passphrase slot, and in all.

    A slot whose cost is above any of max_time_cost, max_memory_kib or
    max_lanes is skipped before anything is derived or allocated, so a
    tampered key file costs nothing. max_total_work bounds the unlock in
    all: a slot's work is its time cost times its memory in KiB, and a slot
    whose work would take the sum over the slots the unlock derives past it
    is skipped the same way (the slots after it are still tried). None, the
    default for limits made of the three per-slot values, bounds each slot
    alone, with no bound in all (the library's 2^64 - 1).
    default_passphrase_limits() bounds both.

    Each per-slot value is an int of 0 to 2^32 - 1, max_total_work one of 0
    to 2^64 - 1 or None (TypeError, ValueError otherwise); lanes past 255,
    the most a key file holds, limit nothing more than 255 does.
    """

    max_time_cost: int
    max_memory_kib: int
    max_lanes: int
    max_total_work: Optional[int] = None

    def __post_init__(self) -> None:
        for field in ("max_time_cost", "max_memory_kib", "max_lanes"):
            _uint32(getattr(self, field), field)
        if self.max_total_work is not None:
            _uint32(self.max_total_work, "max_total_work", _UINT64_MAX)


@dataclass(frozen=True)
class SlotInfo:
    """What a slot says of itself: its kind and, for a passphrase slot, its cost (else None)."""

    kind: SlotKind
    cost: Optional[PassphraseCost]


def _kind_of(value: int) -> SlotKind:
    """Gives the SlotKind of a kestrom_slot_kind; InternalError for a value that is none."""
    try:
        return SlotKind(value)
    except ValueError:
        raise InternalError(
            f"KeySlots.slots: the library gave an unknown slot kind {value}"
        ) from None


def _cost_of(cost: C.CPassphraseCost) -> PassphraseCost:
    return PassphraseCost(cost.time_cost, cost.memory_kib, cost.lanes)


def default_passphrase_cost() -> PassphraseCost:
    """Gives the cost of a new passphrase slot unless the caller names another."""
    return _cost_of(C.lib.kestrom_default_passphrase_cost())


def minimum_passphrase_cost() -> PassphraseCost:
    """Gives the floor below which no passphrase slot is made."""
    return _cost_of(C.lib.kestrom_minimum_passphrase_cost())


def default_passphrase_limits() -> PassphraseLimits:
    """Gives the limits of an unlock unless the caller names others: per slot and in all.

    The library's (kestrom_default_unlock_limits): t = 12, 256 MiB and 8
    lanes a slot, and four times the default cost's work in all.
    """
    limits = C.lib.kestrom_default_unlock_limits()
    return PassphraseLimits(
        limits.max_time_cost, limits.max_memory_kib, limits.max_lanes, limits.max_total_work
    )


def _cost_arg(cost: Optional[PassphraseCost]) -> Optional[C.CPassphraseCost]:
    """Gives the C form of |cost|: None (NULL, the default) for None.

    Raises TypeError for anything but a PassphraseCost or None.
    """
    if cost is None:
        return None
    if not isinstance(cost, PassphraseCost):
        raise TypeError(f"cost must be a PassphraseCost or None, not {type(cost).__name__}")
    return cost._c()


def _new_slot_cost(cost: Optional[C.CPassphraseCost], operation: str) -> Any:
    """Gives the C argument for the cost of a new slot, |cost| as _cost_arg gave it.

    Raises ValueError, whose text is the library's naming the rule broken
    (kestrom_cost_rule_text), for a cost that kestrom_passphrase_cost_check
    says a new slot may not have; None, the default, is usable.
    """
    if cost is None:
        return None
    rule = C.lib.kestrom_passphrase_cost_check(byref(cost))
    if rule != C.COST_USABLE:
        text = C.lib.kestrom_cost_rule_text(rule).decode("ascii", "replace")
        raise ValueError(f"{operation}: {text} ({_cost_of(cost)})")
    return byref(cost)


def _limits_arg(limits: Optional[PassphraseLimits]) -> Any:
    """Gives the C argument for |limits|, as kestrom_unlock_limits: NULL (the default) for None.

    Limits with no bound in all have the library's unbounded total, 2^64 - 1.
    Raises TypeError for anything but a PassphraseLimits or None.
    """
    if limits is None:
        return None
    if not isinstance(limits, PassphraseLimits):
        raise TypeError(f"limits must be a PassphraseLimits or None, not {type(limits).__name__}")
    total = _UINT64_MAX if limits.max_total_work is None else limits.max_total_work
    return byref(
        C.CUnlockLimits(limits.max_time_cost, limits.max_memory_kib, limits.max_lanes, total)
    )


def _nonempty(length: int, what: str) -> None:
    """Raises ValueError when a passphrase that a new slot is made of is empty."""
    if length == 0:
        raise ValueError(f"the {what} is empty: a passphrase slot needs a passphrase")


def is_valid_recovery_code(text: Text) -> bool:
    """Tells whether |text| reads as a recovery code: its letters and its check.

    56 characters of Crockford's base32, in either case, O read as 0, I and
    L as 1, every "-" and space ignored, whose check matches. False means
    mistyped (ask again); a code that reads but opens no slot of a key file
    is another file's. A str that cannot be encoded as UTF-8 is no code
    either. Raises TypeError for anything but a str or a bytes-like object.
    """
    valid = c_bool()
    held: Held = []
    try:
        pointer, length = borrow_text(text, "recovery code", held)
        status = C.lib.kestrom_is_valid_recovery_code(pointer, length, byref(valid))
    except ValueError:  # a str that cannot be encoded: the library is not called
        return False
    finally:
        give_back(held)
    if status != C.OK:
        C.raise_for(status, "is_valid_recovery_code")
    return valid.value


class KeySlots(HandleOwner):
    """A key file: one 32-byte storage key, wrapped under 1 to MAX_SLOTS slots that each open it.

    A slot opens with a passphrase (Argon2id), a recovery code shown to the
    user once, or a device key the application keeps in the platform's
    keystore; every slot gives the same storage key. KeySlots(storage_key)
    is an empty set bound to a key (the library keeps only its key check,
    never the key); KeySlots.from_bytes reads a key file that to_bytes
    wrote. The methods that add a slot borrow the storage key again and
    refuse one that does not match.

    Passphrases and recovery codes are str (encoded as UTF-8, with no
    normalisation) or their bytes; keys are KEY_SIZE bytes-like or a
    StorageKey. Every copy the package makes of them is wiped after the
    call; the caller's own objects are the caller's.

    The set lives in the library and is released when the object is
    collected, or at once with close() or at the end of a ``with`` block;
    using a closed set raises ValueError. Threads may share it: the reads
    and unlocks run beside each other, a change runs alone.
    """

    __slots__ = ("_handle",)

    def __init__(self, storage_key: Key) -> None:
        """Makes an empty set bound to |storage_key|, which it keeps only as its key check.

        It has no key file until a slot is added. Raises TypeError for a key
        that is not bytes-like or a StorageKey, ValueError for one that is
        not KEY_SIZE bytes or a closed StorageKey, and MemoryError when out
        of memory.
        """
        held: Held = []
        try:
            key_arg = borrow_key(storage_key, "storage_key", held)
            pointer = C.new_handle(
                lambda out: C.lib.kestrom_key_slots_new(key_arg, out), "KeySlots"
            )
        finally:
            give_back(held)
        assert pointer is not None  # key_slots_new never reports ABSENT
        self._handle = ReadWriteHandle(pointer, "kestrom_key_slots_free", "set of key slots")

    @classmethod
    def from_bytes(cls: Type[_Self], data: BytesLike) -> Optional[_Self]:
        """Reads a key file that to_bytes wrote: a new set, or None.

        None, never a partial set, for any other version, a slot count of 0
        or over MAX_SLOTS, an unknown kind, a cost that Argon2id does not
        take (a time cost or lane count of 0, less than 8 KiB a lane), or a
        file too short or too long for its slots. Nothing is opened: a
        slot's seal is checked only when it is unlocked. Raises TypeError
        when |data| is not bytes-like.
        """
        data_arg, data_len = readable(data, "data")
        pointer = C.new_handle(
            lambda out: C.lib.kestrom_key_slots_from_bytes(data_arg, data_len, out),
            "KeySlots.from_bytes",
        )
        if pointer is None:
            return None
        slots = cls.__new__(cls)
        slots._handle = ReadWriteHandle(pointer, "kestrom_key_slots_free", "set of key slots")
        return slots

    def add_passphrase(
        self, storage_key: Key, passphrase: Text, cost: Optional[PassphraseCost] = None
    ) -> bool:
        """Appends a slot that |passphrase| opens, Argon2id at |cost|, with a fresh salt.

        |cost| None is default_passphrase_cost(). Gives False, the set
        unchanged, when it holds MAX_SLOTS slots or |storage_key| does not
        match it. It takes as long as one unlock at that cost.

        Raises ValueError for an empty passphrase, a cost that breaks a rule
        of the library's for a new slot (the text names the rule), a key
        that is not KEY_SIZE bytes, a str that cannot be encoded as UTF-8 or
        a closed set or key; TypeError for arguments of another type;
        RandomSourceError when the random source fails, and MemoryError when
        Argon2id's memory cannot be had, the set unchanged.
        """
        cost_arg = _cost_arg(cost)
        added = c_bool()
        held: Held = []
        try:
            key_arg = borrow_key(storage_key, "storage_key", held)
            text_arg, text_len = borrow_text(passphrase, "passphrase", held)
            _nonempty(text_len, "passphrase")
            usable = _new_slot_cost(cost_arg, "KeySlots.add_passphrase")
            with self._handle.changing() as slots:
                status = C.lib.kestrom_key_slots_add_passphrase(
                    slots, key_arg, text_arg, text_len, usable, byref(added)
                )
        finally:
            give_back(held)
        if status != C.OK:
            C.raise_for(status, "KeySlots.add_passphrase")
        return added.value

    def add_recovery_code(self, storage_key: Key) -> Optional[str]:
        """Draws a recovery code, appends the slot it opens, and gives the code's text.

        The text, RECOVERY_CODE_LENGTH characters in groups of four joined
        by "-", is for the user to write down; show it once. It is an
        ordinary str, the caller's, which Python cannot wipe; the package's
        own copy is wiped. None, the set unchanged, when it holds MAX_SLOTS
        slots or |storage_key| does not match it.

        Raises TypeError and ValueError for the key as add_passphrase does,
        and RandomSourceError when the random source fails.
        """
        code = (c_char * C.RECOVERY_CODE_LENGTH)()
        held: Held = [functools.partial(memset, code, 0, sizeof(code))]
        code_len = c_size_t()
        added = c_bool()
        try:
            key_arg = borrow_key(storage_key, "storage_key", held)
            with self._handle.changing() as slots:
                status = C.lib.kestrom_key_slots_add_recovery_code(
                    slots, key_arg, code, sizeof(code), byref(code_len), byref(added)
                )
            if status != C.OK:
                C.raise_for(status, "KeySlots.add_recovery_code")
            if not added.value:
                return None
            # Decoded from the buffer itself: no bytes object is made of it.
            return str(memoryview(code)[: code_len.value], "ascii")
        finally:
            give_back(held)

    def add_device_key(self, storage_key: Key, device_key: Key) -> bool:
        """Appends a slot that |device_key| opens: DEVICE_KEY_SIZE bytes kept in a keystore.

        Gives False, the set unchanged, when it holds MAX_SLOTS slots or
        |storage_key| does not match it. Raises TypeError and ValueError for
        either key as add_passphrase does for the storage key, and
        RandomSourceError when the random source fails.
        """
        added = c_bool()
        held: Held = []
        try:
            key_arg = borrow_key(storage_key, "storage_key", held)
            device_arg = borrow_key(device_key, "device_key", held, C.DEVICE_KEY_SIZE)
            with self._handle.changing() as slots:
                status = C.lib.kestrom_key_slots_add_device_key(
                    slots, key_arg, device_arg, byref(added)
                )
        finally:
            give_back(held)
        if status != C.OK:
            C.raise_for(status, "KeySlots.add_device_key")
        return added.value

    def remove(self, index: int) -> bool:
        """Removes the slot at |index|, in file order from 0; tells whether it did.

        False, the set unchanged, for an index out of range (a negative one
        among them: there is no counting from the end) and for the last
        slot, so that a key file always opens. Raises TypeError for an index
        that is not an integer, and ValueError for a closed set.
        """
        position = operator.index(index)
        removed = c_bool()
        with self._handle.changing() as slots:
            if not 0 <= position <= _SIZE_MAX:
                return False
            status = C.lib.kestrom_key_slots_remove(slots, position, byref(removed))
        if status != C.OK:
            C.raise_for(status, "KeySlots.remove")
        return removed.value

    @property
    def slots(self) -> List[SlotInfo]:
        """Each slot's kind and, for a passphrase slot, its cost, in file order.

        Raises ValueError for a closed set.
        """
        count = c_size_t()
        info = C.CSlotInfo()
        found = []
        with self._handle.reading() as slots:
            status = C.lib.kestrom_key_slots_count(slots, byref(count))
            for index in range(count.value if status == C.OK else 0):
                status = C.lib.kestrom_key_slots_slot(slots, index, byref(info))
                if status != C.OK:
                    break
                kind = _kind_of(info.kind)
                cost = _cost_of(info.cost) if kind is SlotKind.PASSPHRASE else None
                found.append(SlotInfo(kind, cost))
        if status != C.OK:
            C.raise_for(status, "KeySlots.slots")
        return found

    def __len__(self) -> int:
        """Gives the number of slots. Raises ValueError for a closed set."""
        count = c_size_t()
        with self._handle.reading() as slots:
            status = C.lib.kestrom_key_slots_count(slots, byref(count))
        if status != C.OK:
            C.raise_for(status, "KeySlots.__len__")
        return count.value

    def to_bytes(self) -> bytes:
        """Gives the key file, to store as the application stores its blobs.

        Raises ValueError for a set with no slot, which has no key file, and
        for a closed set.
        """
        size = c_size_t()
        written = c_size_t()
        with self._handle.reading() as slots:
            status = C.lib.kestrom_key_slots_file_size(slots, byref(size))
            if status == C.OK:
                if size.value == 0:
                    raise ValueError("a set of key slots with no slot has no key file")
                out = C.output(size.value)
                status = C.lib.kestrom_key_slots_to_bytes(slots, out, size.value, byref(written))
        if status != C.OK:
            C.raise_for(status, "KeySlots.to_bytes")
        return C.result(out, written.value)

    def _unlock(self, unlock: Callable[..., int], operation: str) -> Optional[StorageKey]:
        """Runs |unlock|(slots, out) beside other reads; gives the StorageKey it made, or None."""
        with self._handle.reading() as slots:
            pointer = C.new_handle(lambda out: unlock(slots, out), operation)
        return None if pointer is None else StorageKey._adopt(pointer)

    def unlock_with_passphrase(
        self, passphrase: Text, limits: Optional[PassphraseLimits] = None
    ) -> Optional[StorageKey]:
        """Gives the storage key of the first passphrase slot that |passphrase| opens, or None.

        A slot whose cost is above |limits| (None: default_passphrase_limits()),
        or whose work would take the unlock past their total, is skipped
        before anything is derived or allocated. It takes as long as the
        derivations it runs. None, with no reason, when no slot opens.

        Raises ValueError for a str that cannot be encoded as UTF-8 or a
        closed set, TypeError for arguments of another type, and MemoryError
        when Argon2id's memory cannot be had.
        """
        limits_arg = _limits_arg(limits)
        held: Held = []
        try:
            text_arg, text_len = borrow_text(passphrase, "passphrase", held)
            return self._unlock(
                lambda slots, out: C.lib.kestrom_key_slots_unlock_with_passphrase_within(
                    slots, text_arg, text_len, limits_arg, out
                ),
                "KeySlots.unlock_with_passphrase",
            )
        finally:
            give_back(held)

    def unlock_with_recovery_code(self, text: Text) -> Optional[StorageKey]:
        """Gives the storage key of the first recovery code slot that |text| opens, or None.

        |text| is read as is_valid_recovery_code reads it; None, with no
        reason, for text that does not read or opens no slot
        (is_valid_recovery_code tells the two apart). Raises ValueError for
        a str that cannot be encoded as UTF-8 or a closed set, and TypeError
        for anything but a str or a bytes-like object.
        """
        held: Held = []
        try:
            text_arg, text_len = borrow_text(text, "recovery code", held)
            return self._unlock(
                lambda slots, out: C.lib.kestrom_key_slots_unlock_with_recovery_code(
                    slots, text_arg, text_len, out
                ),
                "KeySlots.unlock_with_recovery_code",
            )
        finally:
            give_back(held)

    def unlock_with_device_key(self, device_key: Key) -> Optional[StorageKey]:
        """Gives the storage key of the first device key slot that |device_key| opens, or None.

        Raises TypeError for a key that is not bytes-like or a StorageKey,
        and ValueError for one that is not DEVICE_KEY_SIZE bytes, a closed
        StorageKey or a closed set.
        """
        held: Held = []
        try:
            device_arg = borrow_key(device_key, "device_key", held, C.DEVICE_KEY_SIZE)
            return self._unlock(
                lambda slots, out: C.lib.kestrom_key_slots_unlock_with_device_key(
                    slots, device_arg, out
                ),
                "KeySlots.unlock_with_device_key",
            )
        finally:
            give_back(held)

    def change_passphrase(
        self,
        old_passphrase: Text,
        new_passphrase: Text,
        cost: Optional[PassphraseCost] = None,
        limits: Optional[PassphraseLimits] = None,
    ) -> bool:
        """Replaces the first passphrase slot that |old_passphrase| opens by a new one.

        The new slot, of |new_passphrase| at |cost| (None: the default), with
        a fresh salt, takes the old one's place; |limits| bound the unlock as
        in unlock_with_passphrase. Gives False, the set unchanged, when no
        slot opens. Raises as add_passphrase does (ValueError for an empty new
        passphrase, a cost that breaks a rule for a new slot).
        """
        cost_arg = _cost_arg(cost)
        limits_arg = _limits_arg(limits)
        changed = c_bool()
        held: Held = []
        try:
            old_arg, old_len = borrow_text(old_passphrase, "old passphrase", held)
            new_arg, new_len = borrow_text(new_passphrase, "new passphrase", held)
            _nonempty(new_len, "new passphrase")
            usable = _new_slot_cost(cost_arg, "KeySlots.change_passphrase")
            with self._handle.changing() as slots:
                status = C.lib.kestrom_key_slots_change_passphrase_within(
                    slots, old_arg, old_len, new_arg, new_len, usable, limits_arg, byref(changed)
                )
        finally:
            give_back(held)
        if status != C.OK:
            C.raise_for(status, "KeySlots.change_passphrase")
        return changed.value

    def raise_passphrase_cost(
        self,
        passphrase: Text,
        cost: Optional[PassphraseCost] = None,
        limits: Optional[PassphraseLimits] = None,
    ) -> bool:
        """Rewrites the first passphrase slot that |passphrase| opens at |cost|, if it costs less.

        |cost| None is default_passphrase_cost(); "below" is
        PassphraseCost.is_below. Gives True when it rewrote the slot, False,
        the set unchanged, when no slot opens or its cost is not below.
        Raises as add_passphrase does.
        """
        cost_arg = _cost_arg(cost)
        limits_arg = _limits_arg(limits)
        raised = c_bool()
        held: Held = []
        try:
            text_arg, text_len = borrow_text(passphrase, "passphrase", held)
            _nonempty(text_len, "passphrase")
            usable = _new_slot_cost(cost_arg, "KeySlots.raise_passphrase_cost")
            with self._handle.changing() as slots:
                status = C.lib.kestrom_key_slots_raise_passphrase_cost_within(
                    slots, text_arg, text_len, usable, limits_arg, byref(raised)
                )
        finally:
            give_back(held)
        if status != C.OK:
            C.raise_for(status, "KeySlots.raise_passphrase_cost")
        return raised.value


    def __repr__(self) -> str:
        if self._handle.closed:
            return "<kestrom.KeySlots (closed)>"
        return f"<kestrom.KeySlots of {len(self)} slots>"

    def __reduce_ex__(self, protocol: object) -> NoReturn:
        raise TypeError("a KeySlots set cannot be copied or pickled; store to_bytes() instead")

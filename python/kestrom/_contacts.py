"""The contact book: trust-on-first-use pinning, pairwise roots, and its sealed blob."""

from __future__ import annotations

from ctypes import (
    byref,
    c_bool,
    c_int,
    c_size_t,
    c_void_p,
    create_string_buffer,
    memset,
    sizeof,
    string_at,
)
from dataclasses import dataclass
from typing import Callable, Iterator, NoReturn, Optional, Tuple, Type, TypeVar, Union

from . import _library as C
from ._arguments import Held, borrow_fixed_secret, borrow_key, give_back
from ._errors import InternalError
from ._handles import ExclusiveHandle, HandleOwner
from ._inputs import BytesLike, Name, Pointer, fixed, name_refusal, readable
from ._inputs import name as name_arg
from ._storage_key import Key

_Self = TypeVar("_Self", bound="Contacts")

# The first name buffer of a walk; a longer name makes it grow.
_FIRST_NAME_CAPACITY = 256


@dataclass(frozen=True)
class New:
    """verify_or_pin's result for an unknown name, which is now pinned to the offered key."""

    def __repr__(self) -> str:
        return "New"


@dataclass(frozen=True)
class Known:
    """verify_or_pin's result when the offered key is the pinned one."""

    def __repr__(self) -> str:
        return "Known"


@dataclass(frozen=True)
class Changed:
    """verify_or_pin's result when the name is pinned to another key, |pinned|, which stays pinned.

    A changed key is reported, never adopted: replace_key adopts it, on the
    user's decision only.
    """

    pinned: bytes

    def __repr__(self) -> str:
        return f"Changed(pinned=bytes.fromhex({self.pinned.hex()!r}))"


#: What verify_or_pin gives.
PinResult = Union[New, Known, Changed]


@dataclass(frozen=True)
class Entry:
    """One contact, as the book gives it out (a copy).

    |pubkey| is the key pinned on first use, |verified| whether the user
    verified it, |root| the secret pairwise root once one is established,
    else None. The root is left out of repr().
    """

    pubkey: bytes
    verified: bool
    root: Optional[bytes]

    def __repr__(self) -> str:
        root = "None" if self.root is None else "<hidden>"
        return (
            f"Entry(pubkey=bytes.fromhex({self.pubkey.hex()!r}), verified={self.verified}, "
            f"root={root})"
        )


def _entry(entry: C.CEntry) -> Entry:
    """Turns the library's kestrom_entry into an Entry, then wipes |entry|.

    The Entry's bytes are the caller's; the package's own copy of the root,
    in |entry|, is wiped at once.
    """
    try:
        return Entry(
            pubkey=bytes(entry.pubkey),
            verified=bool(entry.verified),
            root=bytes(entry.root) if entry.has_root else None,
        )
    finally:
        memset(byref(entry), 0, sizeof(entry))


def is_valid_name(name: Name) -> bool:
    """Tells whether |name| can be pinned: valid UTF-8 of at most MAX_NAME_SIZE bytes.

    A str that cannot be encoded as UTF-8 (a lone surrogate) cannot be
    pinned either. Raises TypeError for anything but a str or a bytes-like
    object.
    """
    try:
        name_pointer, name_len = name_arg(name)
    except ValueError:
        return False
    valid = c_bool()
    status = C.lib.kestrom_is_valid_name(name_pointer, name_len, byref(valid))
    if status != C.OK:
        C.raise_for(status, "is_valid_name")
    return valid.value


class Contacts(HandleOwner):
    """The contact book: names, in ascending byte-wise order of their UTF-8, each with its Entry.

    A name is a str (encoded as UTF-8) or its bytes; names are compared as
    exact bytes. The book lives in the library and is released when the
    object is collected, or at once with close() or at the end of a
    ``with`` block; using a closed book raises ValueError. Nothing in it is
    wiped on release: a book is ordinary memory. Every call takes the book
    alone, so threads may share it. Iteration gives (name, entry) pairs in
    name order, names as str; a change between two steps is seen by the
    next step.
    """

    __slots__ = ("_handle",)

    def __init__(self) -> None:
        """Makes an empty book. Raises MemoryError when out of memory."""
        pointer = C.new_handle(C.lib.kestrom_contacts_new, "Contacts")
        assert pointer is not None  # contacts_new never reports ABSENT
        self._handle = ExclusiveHandle(pointer, "kestrom_contacts_free", "contact book")

    @classmethod
    def from_encrypted(cls: Type[_Self], storage_key: Key, blob: BytesLike) -> Optional[_Self]:
        """Reads a book back from a blob that to_encrypted made under |storage_key|: a new book.

        Gives None when the blob does not open under that key as a contacts
        blob or its record is malformed in any way.

        Raises TypeError for an argument that is not bytes-like (or a
        StorageKey, for the key), and ValueError for a storage key that is
        not KEY_SIZE bytes or is a closed StorageKey.
        """
        held: Held = []
        try:
            key_arg = borrow_key(storage_key, "storage_key", held)
            blob_arg, blob_len = readable(blob, "blob")
            pointer = C.new_handle(
                lambda out: C.lib.kestrom_contacts_from_encrypted(key_arg, blob_arg, blob_len, out),
                "Contacts.from_encrypted",
            )
        finally:
            give_back(held)
        if pointer is None:
            return None
        book = cls.__new__(cls)
        book._handle = ExclusiveHandle(pointer, "kestrom_contacts_free", "contact book")
        return book

    def verify_or_pin(self, name: Name, peer: BytesLike) -> PinResult:
        """Pins |peer| to an unknown |name| (New), or checks it against the pinned key.

        Gives Known when |peer| is the pinned key, and Changed(pinned) when
        it is another, changing nothing: a changed key is never adopted.

        Raises ValueError, changing nothing, for a name that cannot be pinned
        (see is_valid_name), a peer key that is not PUBLIC_KEY_SIZE bytes or
        a closed book, and TypeError for a name or key of another type.
        """
        name_pointer, name_len = name_arg(name)
        peer_arg = fixed(peer, C.PUBLIC_KEY_SIZE, "peer")
        result = c_int()
        pinned = C.output(C.PUBLIC_KEY_SIZE)
        with self._handle as book:
            status = C.lib.kestrom_contacts_verify_or_pin(
                book, name_pointer, name_len, peer_arg, byref(result), pinned
            )
        if status == C.INVALID_ARGUMENT:
            raise ValueError(f"cannot pin the name: {name_refusal(name_len)}")
        if status != C.OK:
            C.raise_for(status, "Contacts.verify_or_pin")
        if result.value == C.PIN_NEW:
            return New()
        if result.value == C.PIN_KNOWN:
            return Known()
        if result.value == C.PIN_CHANGED:
            return Changed(C.result(pinned, C.PUBLIC_KEY_SIZE))
        raise InternalError(
            f"Contacts.verify_or_pin: the library gave an unknown pin result {result.value}"
        )

    def establish_root(self, name: Name, root: BytesLike) -> bool:
        """Stores |root| for a pinned |name| that has none yet; tells whether it did.

        False, changing nothing, for an unknown name or one that has a root
        already: a root is never replaced. Raises ValueError for a root that
        is not ROOT_SIZE bytes or a closed book, and TypeError for arguments
        of another type.
        """
        held: Held = []
        try:
            root_arg = borrow_fixed_secret(root, C.ROOT_SIZE, "root", held)
            return self._change(
                C.lib.kestrom_contacts_establish_root, "establish_root", name, root_arg
            )
        finally:
            give_back(held)

    def mark_verified(self, name: Name, key: BytesLike) -> bool:
        """Sets |name| verified when it is pinned to exactly |key|; tells whether it did.

        False, changing nothing, for an unknown name or another key. Raises
        ValueError for a key that is not PUBLIC_KEY_SIZE bytes or a closed
        book, and TypeError for arguments of another type.
        """
        key_arg = fixed(key, C.PUBLIC_KEY_SIZE, "key")
        return self._change(C.lib.kestrom_contacts_mark_verified, "mark_verified", name, key_arg)

    def replace_key(self, name: Name, peer: BytesLike) -> bool:
        """Pins |peer| in place of |name|'s key, clearing verified and dropping the root.

        Tells whether it did: False, changing nothing, for an unknown name or
        when |peer| is the pinned key already. This is the only way a pinned
        key changes: call it on the user's explicit decision, after the user
        has checked |peer|, never on the strength of a Changed result alone.
        Raises ValueError for a key that is not PUBLIC_KEY_SIZE bytes or a
        closed book, and TypeError for arguments of another type.
        """
        peer_arg = fixed(peer, C.PUBLIC_KEY_SIZE, "peer")
        return self._change(C.lib.kestrom_contacts_replace_key, "replace_key", name, peer_arg)

    def forget(self, name: Name) -> bool:
        """Removes |name| with its entry, root included; tells whether it was there.

        Raises ValueError for a closed book, and TypeError for a name of
        another type.
        """
        name_pointer, name_len = name_arg(name)
        forgotten = c_bool()
        with self._handle as book:
            status = C.lib.kestrom_contacts_forget(book, name_pointer, name_len, byref(forgotten))
        if status != C.OK:
            C.raise_for(status, "Contacts.forget")
        return forgotten.value

    def _change(
        self, function: Callable[..., int], operation: str, name: Name, value: Pointer
    ) -> bool:
        """Calls one of the library's changes of a name with a 32-byte value; gives its result."""
        name_pointer, name_len = name_arg(name)
        done = c_bool()
        with self._handle as book:
            status = function(book, name_pointer, name_len, value, byref(done))
        if status != C.OK:
            C.raise_for(status, f"Contacts.{operation}")
        return done.value

    def root(self, name: Name) -> Optional[bytes]:
        """Gives |name|'s pairwise root, or None for an unknown name or one with no root yet.

        Raises ValueError for a closed book, and TypeError for a name of
        another type.
        """
        name_pointer, name_len = name_arg(name)
        root = C.output(C.ROOT_SIZE)
        present = c_bool()
        with self._handle as book:
            status = C.lib.kestrom_contacts_root(book, name_pointer, name_len, root, byref(present))
        if status != C.OK:
            C.raise_for(status, "Contacts.root")
        return C.result(root, C.ROOT_SIZE) if present.value else None

    def find(self, name: Name) -> Optional[Entry]:
        """Gives a copy of |name|'s entry, or None for an unknown name.

        Raises ValueError for a closed book, and TypeError for a name of
        another type.
        """
        name_pointer, name_len = name_arg(name)
        entry = C.CEntry()
        found = c_bool()
        with self._handle as book:
            status = C.lib.kestrom_contacts_find(
                book, name_pointer, name_len, byref(entry), byref(found)
            )
        if status != C.OK:
            C.raise_for(status, "Contacts.find")
        return _entry(entry) if found.value else None

    def __contains__(self, name: object) -> bool:
        """Tells whether |name| is in the book."""
        return self.find(name) is not None  # type: ignore[arg-type]

    def __len__(self) -> int:
        """Gives the number of contacts. Raises ValueError for a closed book."""
        count = c_size_t()
        with self._handle as book:
            status = C.lib.kestrom_contacts_count(book, byref(count))
        if status != C.OK:
            C.raise_for(status, "Contacts.count")
        return count.value

    def __iter__(self) -> Iterator[Tuple[str, Entry]]:
        """Gives (name, entry) pairs in ascending byte-wise order of names.

        Each step raises ValueError when the book has been closed.
        """
        cursor = c_void_p()
        status = C.lib.kestrom_contacts_cursor_new(byref(cursor))
        if status != C.OK:
            C.raise_for(status, "Contacts.__iter__")
        try:
            name = create_string_buffer(_FIRST_NAME_CAPACITY)
            name_len = c_size_t()
            entry = C.CEntry()
            found = c_bool()
            while True:
                with self._handle as book:
                    status = C.lib.kestrom_contacts_next(
                        book, cursor, name, len(name), byref(name_len), byref(entry), byref(found)
                    )
                if status == C.BUFFER_TOO_SMALL:
                    name = create_string_buffer(name_len.value)
                    continue
                if status != C.OK:
                    C.raise_for(status, "Contacts.__iter__")
                if not found.value:
                    return
                yield string_at(name, name_len.value).decode("utf-8"), _entry(entry)
        finally:
            C.lib.kestrom_contacts_cursor_free(cursor)

    def to_encrypted(self, storage_key: Key) -> bytes:
        """Seals the whole book under |storage_key| into a contacts blob; the book is unchanged.

        Two calls give different blobs. Raises TypeError when the key is not
        bytes-like or a StorageKey, ValueError for a key that is not KEY_SIZE
        bytes, a closed StorageKey or a closed book, and RandomSourceError
        when the random source fails.
        """
        size = c_size_t()
        written = c_size_t()
        held: Held = []
        try:
            key_arg = borrow_key(storage_key, "storage_key", held)
            with self._handle as book:
                status = C.lib.kestrom_contacts_blob_size(book, byref(size))
                if status == C.OK:
                    blob = C.output(size.value)
                    status = C.lib.kestrom_contacts_to_encrypted(
                        book, key_arg, blob, size.value, byref(written)
                    )
        finally:
            give_back(held)
        if status != C.OK:
            C.raise_for(status, "Contacts.to_encrypted")
        return C.result(blob, written.value)


    def __repr__(self) -> str:
        if self._handle.closed:
            return "<kestrom.Contacts (closed)>"
        return f"<kestrom.Contacts of {len(self)} contacts>"

    def __reduce_ex__(self, protocol: object) -> NoReturn:
        raise TypeError(
            "a Contacts book cannot be copied or pickled; store to_encrypted(key) instead"
        )

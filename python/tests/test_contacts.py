"""Contacts: the trust lifecycle, names, iteration, the blob, and the handle's lifetime."""

from __future__ import annotations

import copy
import gc
import pickle
import threading

import pytest

import kestrom
from kestrom import Changed, Contacts, Entry, Known, New, _library

STORAGE_KEY = bytes([0x21]) * 32
OTHER_KEY = bytes([0x99]) * 32
ALICE = bytes([0xA1]) * 32
ALICE_NEW = bytes([0xA2]) * 32
ROOT = bytes([0x23]) * 32
NEW_ROOT = bytes([0x24]) * 32
CONTACTS_LABEL = b"kestrom/contacts-at-rest/v1"


def test_the_trust_lifecycle_of_a_contact() -> None:
    with Contacts() as book:
        assert book.verify_or_pin("alice", ALICE) == New()
        assert book.verify_or_pin("alice", ALICE) == Known()
        assert book.find("alice") == Entry(pubkey=ALICE, verified=False, root=None)

        assert book.establish_root("alice", ROOT)
        assert not book.establish_root("alice", NEW_ROOT), "a root is never replaced"
        assert book.root("alice") == ROOT

        assert not book.mark_verified("alice", ALICE_NEW), "another key is not what was verified"
        assert book.mark_verified("alice", ALICE)
        assert book.find("alice") == Entry(pubkey=ALICE, verified=True, root=ROOT)

        # A changed key is reported, never adopted ...
        assert book.verify_or_pin("alice", ALICE_NEW) == Changed(pinned=ALICE)
        assert book.find("alice") == Entry(pubkey=ALICE, verified=True, root=ROOT)
        # ... until the user accepts it: unverified, and the root dropped.
        assert not book.replace_key("alice", ALICE), "the pinned key already"
        assert book.replace_key("alice", ALICE_NEW)
        assert book.find("alice") == Entry(pubkey=ALICE_NEW, verified=False, root=None)
        assert book.verify_or_pin("alice", ALICE_NEW) == Known()
        assert book.establish_root("alice", NEW_ROOT)
        assert book.root("alice") == NEW_ROOT

        assert book.forget("alice")
        assert not book.forget("alice")
        assert book.find("alice") is None
        assert len(book) == 0


UNKNOWN_NAME_OPERATIONS = {
    "establish_root": lambda book, name: book.establish_root(name, ROOT),
    "mark_verified": lambda book, name: book.mark_verified(name, ALICE),
    "replace_key": lambda book, name: book.replace_key(name, ALICE),
    "forget": lambda book, name: book.forget(name),
    "root": lambda book, name: book.root(name),
    "find": lambda book, name: book.find(name),
}


# A name the book cannot hold is unknown to every operation but pinning.
@pytest.mark.parametrize("name", ["bob", b"\xff"], ids=["unknown", "not UTF-8"])
@pytest.mark.parametrize(
    "operation", UNKNOWN_NAME_OPERATIONS.values(), ids=UNKNOWN_NAME_OPERATIONS.keys()
)
def test_an_unknown_name_is_refused_and_changes_nothing(operation, name) -> None:
    with Contacts() as book:
        book.verify_or_pin("alice", ALICE)
        assert operation(book, name) in (False, None)
        assert list(book) == [("alice", Entry(pubkey=ALICE, verified=False, root=None))]


def test_the_pinned_key_of_a_root_less_contact_has_no_root() -> None:
    with Contacts() as book:
        book.verify_or_pin("alice", ALICE)
        assert book.root("alice") is None


INVALID_NAMES = {
    "a byte that is never UTF-8": b"\xff",
    "a lone continuation byte": b"\x80",
    "an overlong NUL": b"\xc0\x80",
    "an encoded surrogate": b"\xed\xa0\x80",
    "above U+10FFFF": b"\xf4\x90\x80\x80",
    "a cut sequence": b"caf\xc3",
    "a lone surrogate in str": "\ud800",
    "65,536 bytes": "x" * 65536,
    "65,535 bytes and one more in a two-byte character": "x" * 65534 + "\u00e9",
}


@pytest.mark.parametrize("name", INVALID_NAMES.values(), ids=INVALID_NAMES.keys())
def test_a_name_that_cannot_be_pinned_raises_value_error_and_changes_nothing(name) -> None:
    assert not kestrom.is_valid_name(name)
    with Contacts() as book:
        book.verify_or_pin("alice", ALICE)
        with pytest.raises(ValueError, match="name"):
            book.verify_or_pin(name, ALICE)
        assert list(book) == [("alice", Entry(pubkey=ALICE, verified=False, root=None))]


VALID_NAMES = {
    "empty": "",
    "NUL": "\x00",
    "NUL inside": "a\x00b",
    "two-byte character": "\u00c9mile",
    "four-byte character": "\U0001f600",
    "65,535 bytes": "x" * 65535,
    "UTF-8 bytes": b"caf\xc3\xa9",
}


@pytest.mark.parametrize("name", VALID_NAMES.values(), ids=VALID_NAMES.keys())
def test_a_valid_name_is_pinned_and_read_back_as_str(name) -> None:
    assert kestrom.is_valid_name(name)
    text = name.decode("utf-8") if isinstance(name, bytes) else name
    with Contacts() as book:
        assert book.verify_or_pin(name, ALICE) == New()
        assert [n for n, _ in book] == [text]
        blob = book.to_encrypted(STORAGE_KEY)
    with Contacts.from_encrypted(STORAGE_KEY, blob) as back:
        assert [n for n, _ in back] == [text]


@pytest.mark.parametrize(
    "same", [b"\xc3\x89mile", bytearray(b"\xc3\x89mile"), memoryview(b"\xc3\x89mile")],
    ids=["bytes", "bytearray", "memoryview"],
)
def test_a_str_name_and_its_utf8_bytes_are_one_contact(same) -> None:
    with Contacts() as book:
        book.verify_or_pin("\u00c9mile", ALICE)
        assert book.verify_or_pin(same, ALICE) == Known()
        assert same in book
        assert len(book) == 1


def test_names_are_exact_bytes_without_folding_or_normalisation() -> None:
    with Contacts() as book:
        for name in ("alice", "Alice", "\u00e9", "e\u0301"):
            assert book.verify_or_pin(name, ALICE) == New()
        assert len(book) == 4


def test_iteration_gives_every_contact_in_byte_wise_order_of_names() -> None:
    names = ["bob", "Zed", "alice", "\u00c9mile", "", "a\x00b", "\U0001f600"]
    names += ["x" * 300, "y" * 65535]  # longer than the first name buffer of a walk
    with Contacts() as book:
        for i, name in enumerate(names):
            book.verify_or_pin(name, bytes([i]) * 32)
        book.establish_root("bob", ROOT)
        book.mark_verified("Zed", bytes([1]) * 32)
        walked = list(book)
        assert len(book) == len(names)
    assert [name for name, _ in walked] == sorted(names, key=lambda name: name.encode("utf-8"))
    entries = dict(walked)
    assert entries["bob"] == Entry(pubkey=bytes([0]) * 32, verified=False, root=ROOT)
    assert entries["Zed"] == Entry(pubkey=bytes([1]) * 32, verified=True, root=None)
    assert len(entries) == len(names)


def test_iteration_sees_a_change_made_between_two_steps() -> None:
    with Contacts() as book:
        for name in ("a", "c", "e"):
            book.verify_or_pin(name, ALICE)
        walk = iter(book)
        assert next(walk)[0] == "a"
        book.forget("c")
        book.verify_or_pin("d", ALICE)
        book.verify_or_pin("b0", ALICE)
        assert [name for name, _ in walk] == ["b0", "d", "e"]


def test_a_book_reads_back_from_its_blob_as_an_independent_book() -> None:
    with Contacts() as book:
        book.verify_or_pin("alice", ALICE)
        book.establish_root("alice", ROOT)
        book.verify_or_pin("bob", ALICE_NEW)
        book.mark_verified("bob", ALICE_NEW)
        blob = book.to_encrypted(STORAGE_KEY)
        assert book.to_encrypted(STORAGE_KEY) != blob
        with Contacts.from_encrypted(STORAGE_KEY, blob) as back:
            assert list(back) == list(book)
            back.forget("alice")
            assert "alice" in book


def test_an_empty_book_reads_back_empty() -> None:
    with Contacts() as book:
        blob = book.to_encrypted(STORAGE_KEY)
    assert len(blob) == 1 + kestrom.ENVELOPE_OVERHEAD
    with Contacts.from_encrypted(STORAGE_KEY, blob) as back:
        assert len(back) == 0
        assert list(back) == []


def test_a_damaged_contacts_blob_reads_back_as_none() -> None:
    with Contacts() as book:
        book.verify_or_pin("al", ALICE)
        book.establish_root("al", ROOT)
        blob = book.to_encrypted(STORAGE_KEY)
    for n in range(len(blob)):
        assert Contacts.from_encrypted(STORAGE_KEY, blob[:n]) is None, f"cut to {n}"
    for i in range(len(blob)):
        changed = blob[:i] + bytes([blob[i] ^ 0x01]) + blob[i + 1 :]
        assert Contacts.from_encrypted(STORAGE_KEY, changed) is None, f"byte {i}"
    assert Contacts.from_encrypted(STORAGE_KEY, blob + b"\x00") is None


@pytest.mark.parametrize(
    "key, blob",
    [
        (OTHER_KEY, None),
        (STORAGE_KEY, kestrom.seal_at_rest(STORAGE_KEY, b"kestrom/identity-at-rest/v1", b"\x01")),
        # Records that open but are malformed: another version, a cut entry.
        (STORAGE_KEY, kestrom.seal_at_rest(STORAGE_KEY, CONTACTS_LABEL, b"\x02")),
        (STORAGE_KEY, kestrom.seal_at_rest(STORAGE_KEY, CONTACTS_LABEL, b"\x01\x00\x01a")),
        (STORAGE_KEY, kestrom.seal_at_rest(STORAGE_KEY, CONTACTS_LABEL, b"")),
    ],
    ids=["another key", "another label", "version 2", "a cut entry", "no version byte"],
)
def test_a_contacts_blob_reads_back_only_as_a_well_formed_book(key: bytes, blob: bytes) -> None:
    if blob is None:
        blob = Contacts().to_encrypted(STORAGE_KEY)
    assert Contacts.from_encrypted(key, blob) is None


def test_pin_results_compare_and_print_as_values() -> None:
    assert New() == New() and Known() == Known()
    assert New() != Known()
    assert Changed(ALICE) == Changed(pinned=ALICE) != Changed(ALICE_NEW)
    assert {New(), New(), Known()} == {New(), Known()}
    assert [repr(New()), repr(Known())] == ["New", "Known"]
    pinned = bytes([1, 2]) + bytes(30)
    assert repr(Changed(pinned)) == f"Changed(pinned=bytes.fromhex('0102{'00' * 30}'))"


def test_an_entry_prints_without_its_root() -> None:
    entry = Entry(pubkey=ALICE, verified=True, root=ROOT)
    assert ROOT.hex() not in repr(entry)
    pubkey = f"bytes.fromhex('{ALICE.hex()}')"
    assert repr(entry) == f"Entry(pubkey={pubkey}, verified=True, root=<hidden>)"


CLOSED_BOOK_USES = {
    "verify_or_pin": lambda book: book.verify_or_pin("alice", ALICE),
    "establish_root": lambda book: book.establish_root("alice", ROOT),
    "mark_verified": lambda book: book.mark_verified("alice", ALICE),
    "replace_key": lambda book: book.replace_key("alice", ALICE_NEW),
    "forget": lambda book: book.forget("alice"),
    "root": lambda book: book.root("alice"),
    "find": lambda book: book.find("alice"),
    "in": lambda book: "alice" in book,
    "len": len,
    "iteration": list,
    "to_encrypted": lambda book: book.to_encrypted(STORAGE_KEY),
    "with": lambda book: book.__enter__(),
}


@pytest.mark.parametrize("use", CLOSED_BOOK_USES.values(), ids=CLOSED_BOOK_USES.keys())
def test_a_closed_book_raises_value_error(use) -> None:
    with Contacts() as book:
        book.verify_or_pin("alice", ALICE)
    assert book.closed
    with pytest.raises(ValueError, match="the contact book is closed"):
        use(book)
    book.close()  # again: nothing happens
    assert repr(book) == "<kestrom.Contacts (closed)>"


def test_a_walk_stops_with_value_error_when_its_book_is_closed() -> None:
    book = Contacts()
    book.verify_or_pin("a", ALICE)
    book.verify_or_pin("b", ALICE)
    walk = iter(book)
    assert next(walk)[0] == "a"
    book.close()
    with pytest.raises(ValueError, match="the contact book is closed"):
        next(walk)


@pytest.fixture
def frees(monkeypatch: pytest.MonkeyPatch) -> dict:
    """Counts the frees of books and cursors, still freeing them."""
    calls = {"kestrom_contacts_free": [], "kestrom_contacts_cursor_free": []}
    for name, handles in calls.items():
        real = getattr(_library.lib, name)

        def free(handle: int, real=real, handles=handles) -> None:
            handles.append(handle)
            real(handle)

        monkeypatch.setattr(_library.lib, name, free)
    return calls


def test_a_book_is_released_when_collected_and_once_when_closed(frees: dict) -> None:
    collected = Contacts()
    closed = Contacts()
    handles = [collected._handle._pointer, closed._handle._pointer]  # type: ignore[attr-defined]
    closed.close()
    closed.close()
    del collected, closed
    gc.collect()
    assert sorted(frees["kestrom_contacts_free"]) == sorted(handles)


def test_a_walk_releases_its_cursor_when_it_ends_or_is_dropped(frees: dict) -> None:
    with Contacts() as book:
        book.verify_or_pin("a", ALICE)
        book.verify_or_pin("b", ALICE)
        list(book)
        walk = iter(book)
        next(walk)
        del walk
        gc.collect()
    assert len(frees["kestrom_contacts_cursor_free"]) == 2


@pytest.mark.parametrize(
    "duplicate", [copy.copy, copy.deepcopy, pickle.dumps], ids=["copy", "deepcopy", "pickle"]
)
def test_a_book_cannot_be_duplicated(duplicate) -> None:
    with Contacts() as book:
        with pytest.raises(TypeError, match="cannot be copied or pickled"):
            duplicate(book)


def test_threads_may_share_a_book() -> None:
    # Threads pin, change and forget names of their own while another walks
    # the book and seals it: each call takes the book alone, so every call
    # succeeds, nothing waits forever, and the book ends as the changes
    # leave it.
    errors = []

    def churn(thread: int) -> None:
        try:
            for i in range(500):
                name = f"t{thread}-{i}"
                assert book.verify_or_pin(name, ALICE) == New()
                assert book.establish_root(name, ROOT)
                assert book.replace_key(name, ALICE_NEW)
                if i % 2:
                    assert book.forget(name)
        except BaseException as error:  # reported by the main thread
            errors.append(error)

    def read() -> None:
        try:
            for _ in range(50):
                for name, entry in book:
                    assert entry.pubkey in (ALICE, ALICE_NEW), name
                back = Contacts.from_encrypted(STORAGE_KEY, book.to_encrypted(STORAGE_KEY))
                assert back is not None
                back.close()
        except BaseException as error:
            errors.append(error)

    with Contacts() as book:
        for i in range(300):
            book.verify_or_pin(f"base{i}", ALICE)
        threads = [threading.Thread(target=churn, args=(t,)) for t in range(3)]
        threads.append(threading.Thread(target=read))
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert errors == []
        assert len(book) == 300 + 3 * 250
        changed = [entry for name, entry in book if name.startswith("t")]
        assert changed == [Entry(ALICE_NEW, False, None)] * 750

"""What the package copies of a secret is wiped after the call; the caller's objects are not.

Each case calls an operation with a secret in a form that the package has
to copy (a str it encodes, a read-only buffer that is not a whole bytes
object) while a spy in place of the C function keeps the argument it was
given; once the operation has returned, that copy must be all zeros, and
the caller's object as it was. So must the package's own buffers of what
the library gives out: a new recovery code, an entry with its root, an
output the caller is given only part of.
"""

from __future__ import annotations

import ctypes
import io
from typing import Callable, Iterator, List, NamedTuple

import pytest

import kestrom
import vectors
from kestrom import _library

KEY = bytes(range(0x20, 0x40))
DEVICE_KEY = bytes([0xD1]) * 32
NONCE = bytes(12)
MINIMUM = kestrom.PassphraseCost(2, 19456, 1)
CHEAP_FILE = bytes.fromhex(
    next(f for f in vectors.load("key_slots.json")["files"] if "below the minimum" in f["name"])[
        "file"
    ]
)


def read_only(data: bytes) -> memoryview:
    """Gives |data| in a read-only buffer that is not a bytes object: one the package copies."""
    return memoryview(bytearray(data)).toreadonly()


def content(argument: object) -> bytes:
    """Gives the bytes an argument that the package passed holds now."""
    if isinstance(argument, bytes):
        return argument
    return bytes(argument)  # type: ignore[call-overload]


class Case(NamedTuple):
    """A secret that the package copies, and where the copy goes."""

    function: str  # the C function spied on
    place: int  # the argument's place in its call
    secret: bytes
    given_as: Callable  # how the caller passes it: a str, a read-only buffer
    operation: Callable  # the operation, given the caller's object and a key file


def text(data: bytes) -> str:
    return data.decode("utf-8")


class EmptyPipe(io.RawIOBase):
    """A file object read in order only, with nothing in it."""

    def readable(self) -> bool:
        return True

    def readinto(self, b) -> int:  # type: ignore[no-untyped-def]
        return 0


def missing_file(function: Callable, key: object) -> None:
    """Calls a file function with |key| on a source that is not there."""
    with pytest.raises(FileNotFoundError):
        function(key, b"l", "/nonexistent/source", "/nonexistent/destination")


# fmt: off
CASES = {
    "seal key": Case("kestrom_seal", 0, KEY, read_only,
                     lambda v, s: kestrom.seal(v, NONCE, b"", b"text")),
    "seal plaintext": Case("kestrom_seal", 4, b"a plaintext", read_only,
                           lambda v, s: kestrom.seal(KEY, NONCE, b"", v)),
    "seal_at_rest master_key": Case("kestrom_seal_at_rest", 0, KEY, read_only,
                                    lambda v, s: kestrom.seal_at_rest(v, b"l", b"text")),
    "seal_at_rest plaintext": Case("kestrom_seal_at_rest", 3, b"a plaintext", read_only,
                                   lambda v, s: kestrom.seal_at_rest(KEY, b"l", v)),
    "open_at_rest master_key": Case("kestrom_open_at_rest", 0, KEY, read_only,
                                    lambda v, s: kestrom.open_at_rest(v, b"l", bytes(40))),
    "Identity.from_encrypted storage_key": Case(
        "kestrom_identity_from_encrypted", 0, KEY, read_only,
        lambda v, s: kestrom.Identity.from_encrypted(v, bytes(64))),
    "Contacts.to_encrypted storage_key": Case(
        "kestrom_contacts_to_encrypted", 1, KEY, read_only,
        lambda v, s: kestrom.Contacts().to_encrypted(v)),
    "establish_root root": Case(
        "kestrom_contacts_establish_root", 3, KEY, read_only,
        lambda v, s: kestrom.Contacts().establish_root("alice", v)),
    "StorageKey key": Case(
        "kestrom_storage_key_from_bytes", 0, KEY, read_only,
        lambda v, s: kestrom.StorageKey(v).close()),
    "KeySlots storage_key": Case(
        "kestrom_key_slots_new", 0, KEY, read_only,
        lambda v, s: kestrom.KeySlots(v).close()),
    "add_device_key device_key": Case(
        "kestrom_key_slots_add_device_key", 2, DEVICE_KEY, read_only,
        lambda v, s: s.add_device_key(KEY, v)),
    "unlock_with_device_key device_key": Case(
        "kestrom_key_slots_unlock_with_device_key", 1, DEVICE_KEY, read_only,
        lambda v, s: s.unlock_with_device_key(v)),
    "add_passphrase, a str": Case(
        "kestrom_key_slots_add_passphrase", 2, b"a passphrase", text,
        lambda v, s: s.add_passphrase(KEY, v, MINIMUM)),
    "add_passphrase, a read-only buffer": Case(
        "kestrom_key_slots_add_passphrase", 2, b"a passphrase", read_only,
        lambda v, s: s.add_passphrase(KEY, v, MINIMUM)),
    "unlock_with_passphrase, a str that is not ASCII": Case(
        "kestrom_key_slots_unlock_with_passphrase_within", 1, "p\u00e4ss \u2603".encode(), text,
        lambda v, s: s.unlock_with_passphrase(v)),
    "change_passphrase old": Case(
        "kestrom_key_slots_change_passphrase_within", 1, b"the old one", text,
        lambda v, s: s.change_passphrase(v, "the new one", MINIMUM)),
    "change_passphrase new": Case(
        "kestrom_key_slots_change_passphrase_within", 3, b"the new one", text,
        lambda v, s: s.change_passphrase("the old one", v, MINIMUM)),
    "raise_passphrase_cost": Case(
        "kestrom_key_slots_raise_passphrase_cost_within", 1, b"a passphrase", text,
        lambda v, s: s.raise_passphrase_cost(v, MINIMUM)),
    "unlock_with_recovery_code": Case(
        "kestrom_key_slots_unlock_with_recovery_code", 1, b"0461-E8HD-711M", text,
        lambda v, s: s.unlock_with_recovery_code(v)),
    "is_valid_recovery_code": Case(
        "kestrom_is_valid_recovery_code", 0, b"0461-E8HD-711M", text,
        lambda v, s: kestrom.is_valid_recovery_code(v)),
    "StreamWriter master_key": Case(
        "kestrom_stream_writer_new", 0, KEY, read_only,
        lambda v, s: kestrom.StreamWriter(v, b"l", io.BytesIO()).close()),
    "StreamReader master_key, in order": Case(
        "kestrom_stream_reader_new", 0, KEY, read_only,
        lambda v, s: kestrom.StreamReader(v, b"l", EmptyPipe()).close()),
    "StreamReader master_key, random access": Case(
        "kestrom_stream_opener_new", 0, KEY, read_only,
        lambda v, s: kestrom.StreamReader(v, b"l", io.BytesIO(bytes(40))).close()),
    "StreamOpener master_key": Case(
        "kestrom_stream_opener_new", 0, KEY, read_only,
        lambda v, s: kestrom.StreamOpener.from_header(v, b"l", bytes(17), 40)),
    "StreamSealer master_key": Case(
        "kestrom_stream_sealer_new", 0, KEY, read_only,
        lambda v, s: kestrom.StreamSealer(v, b"l", 11).close()),
    "StreamSealer.seal_chunk chunk": Case(
        "kestrom_stream_sealer_seal_chunk", 2, b"a plaintext", read_only,
        lambda v, s: kestrom.StreamSealer(KEY, b"l", 11).seal_chunk(0, v)),
    "seal_file master_key": Case(
        "kestrom_stream_seal_file", 0, KEY, read_only,
        lambda v, s: missing_file(kestrom.seal_file, v)),
    "open_file master_key": Case(
        "kestrom_stream_open_file", 0, KEY, read_only,
        lambda v, s: missing_file(kestrom.open_file, v)),
}
# fmt: on


@pytest.fixture
def slots() -> Iterator[kestrom.KeySlots]:
    with kestrom.KeySlots.from_bytes(CHEAP_FILE) as made:  # type: ignore[union-attr]
        yield made


def spy(monkeypatch: pytest.MonkeyPatch, function: str) -> List[tuple]:
    """Puts a spy in place of |function| that keeps each call's arguments, and calls it."""
    calls: List[tuple] = []
    real = getattr(_library.lib, function)

    def called(*args: object) -> object:
        calls.append(args)
        return real(*args)

    monkeypatch.setattr(_library.lib, function, called)
    return calls


# The C functions that the extension calls, where the package uses it: it
# borrows every buffer where it lies, so that there is no copy to wipe (the
# residue run, residue_scan.py, shows what is freed on that path).
THROUGH_THE_EXTENSION = {"kestrom_seal", "kestrom_open", "kestrom_seal_at_rest", "kestrom_open_at_rest"}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_a_copy_of_a_secret_is_wiped_after_the_call(monkeypatch, slots, case: Case) -> None:
    if kestrom.NATIVE_EXTENSION and case.function in THROUGH_THE_EXTENSION:
        pytest.skip("called through the extension, which makes no copy")
    calls = spy(monkeypatch, case.function)
    given = case.given_as(case.secret)
    case.operation(given, slots)
    (call,) = calls
    copied = call[case.place]
    assert copied is not given
    assert content(copied) == bytes(len(case.secret))
    kept = given.encode() if isinstance(given, str) else content(given)
    assert kept == case.secret


# The forms that the package hands to the library in place, with no copy.
IN_PLACE: dict = {
    "bytes": lambda data: data,
    "bytearray": bytearray,
    "memoryview of bytes": memoryview,
}


@pytest.mark.parametrize("given_as", IN_PLACE.values(), ids=IN_PLACE.keys())
def test_a_secret_passed_in_place_is_left_as_it_was(monkeypatch, slots, given_as: Callable) -> None:
    calls = spy(monkeypatch, "kestrom_key_slots_unlock_with_device_key")
    given = given_as(DEVICE_KEY)
    assert slots.unlock_with_device_key(given) is None
    (call,) = calls
    assert content(call[1]) == DEVICE_KEY
    assert bytes(given) == DEVICE_KEY


def test_the_packages_copy_of_a_new_recovery_code_is_wiped(monkeypatch, slots) -> None:
    calls = spy(monkeypatch, "kestrom_key_slots_add_recovery_code")
    with kestrom.KeySlots(KEY) as fresh:
        code = fresh.add_recovery_code(KEY)
    (call,) = calls
    buffer = call[2]
    assert isinstance(buffer, ctypes.Array)
    assert bytes(buffer) == bytes(kestrom.RECOVERY_CODE_LENGTH)
    assert kestrom.is_valid_recovery_code(code)


# The calls that write an entry, its root among it, into the package's own
# kestrom_entry: the place of that argument, and the call.
ENTRY_WRITERS: dict = {
    "find": ("kestrom_contacts_find", 3, lambda book: book.find("alice")),
    "iteration": ("kestrom_contacts_next", 5, lambda book: list(book)[0][1]),
}


@pytest.mark.parametrize("writer", ENTRY_WRITERS.values(), ids=ENTRY_WRITERS.keys())
def test_the_packages_copy_of_an_entry_is_wiped(monkeypatch, writer: tuple) -> None:
    function, place, read = writer
    root = bytes(range(0x40, 0x60))
    with kestrom.Contacts() as book:
        assert book.verify_or_pin("alice", KEY) == kestrom.New()
        assert book.establish_root("alice", root)
        calls = spy(monkeypatch, function)
        assert read(book).root == root
    entry = calls[0][place]._obj  # what byref() was given
    assert isinstance(entry, _library.CEntry)
    assert bytes(entry) == bytes(ctypes.sizeof(entry))


# The two forms of an output buffer (bytes the library writes into on
# CPython, a ctypes buffer elsewhere), each given what the library wrote into
# part of it: the caller gets that part, and nothing the caller is not given
# is left unwiped.
OUTPUTS: dict = {
    "bytes": (_library.output, _library.result),
    "a ctypes buffer": (_library.buffer_output, _library.buffer_result),
}


@pytest.mark.parametrize("made, given", OUTPUTS.values(), ids=OUTPUTS.keys())
def test_an_output_the_caller_is_not_given_whole_is_wiped(made, given) -> None:
    out = made(32)
    where = ctypes.cast(ctypes.c_char_p(out), ctypes.c_void_p).value if type(out) is bytes else out
    ctypes.memmove(where, KEY, 32)  # as the library writes an output
    assert given(out, 20) == KEY[:20]
    assert bytes(out) == bytes(32)

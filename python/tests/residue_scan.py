r"""Every operation that takes a secret leaves no copy of it in memory that is freed unwiped.

Run with libkestrom_residue_scan.so preloaded and Python's allocator
replaced by malloc (CTest's python.residue):

    PYTHONMALLOC=malloc KESTROM_RESIDUE_ON_HIT=count \
    LD_PRELOAD=build/lib/libkestrom_residue_scan.so \
        /usr/bin/python3 -m pytest python/tests/residue_scan.py

The scanner stands in for free() and searches every block freed while a
test watches its secrets. CPython's own allocator (pymalloc) keeps small
blocks to itself and hands them out again without calling free(), so that
preloading sees none of them: under PYTHONMALLOC=malloc every object, the
package's copies among them (the bytes a str is encoded into, a ctypes
array a read-only buffer is copied into, the entry a book writes a root
into), goes through malloc() and free(), and the ctypes glue is scanned with
the library. What it cannot see, the allocator's own reuse under pymalloc,
is the same code on another allocator; tests/test_secret_copies.py shows the
wiping there too, by reading each copy the package hands to C after the call.

Every block is searched, not only those freed by the package's code: Python
frees the caller's objects with the same free(). So each test makes its own
secrets, keeps every object holding one alive while they are watched, and
stops watching before releasing them; whatever is freed meanwhile with a
secret in it is a copy that was not wiped. The scanner counts hits
(KESTROM_RESIDUE_ON_HIT=count) so that the test that made one fails by name.

Not named test_*.py: it needs the preloaded scanner, so pytest collects it
only when it is named.
"""

from __future__ import annotations

import contextlib
import ctypes
import gc
import io
import os
from typing import Callable, Iterator, List

import pytest

import kestrom
import vectors
from kestrom import _library

# The scanner's functions, which the preload put in the process's namespace.
_scanner = ctypes.CDLL(None)
try:
    _watch = _scanner.kestrom_residue_watch
except AttributeError:
    raise ImportError(
        "residue_scan.py runs with libkestrom_residue_scan.so in LD_PRELOAD (CTest python.residue)"
    ) from None
_watch.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
_watch.restype = None
_forget_all = _scanner.kestrom_residue_forget_all
_forget_all.argtypes = []
_forget_all.restype = None
_blocks_scanned = _scanner.kestrom_residue_blocks_scanned
_blocks_scanned.restype = ctypes.c_size_t
_hits = _scanner.kestrom_residue_hits
_hits.restype = ctypes.c_size_t

MINIMUM = kestrom.PassphraseCost(2, 19456, 1)
NONCE = bytes(12)
LABEL = b"app/residue-check/v1"

STORED = vectors.load("stored_formats.json")
STORED_KEY = bytes.fromhex(STORED["storage_key"])
STORED_IDENTITY = STORED["identities"][0]


def address(data: object) -> int:
    """Gives the address of the bytes of |data|, a bytes object or a writable buffer, in place."""
    if isinstance(data, bytes):
        pointer = ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p)
        return pointer.value  # type: ignore[return-value]
    return ctypes.addressof((ctypes.c_char * len(data)).from_buffer(data))  # type: ignore[arg-type]


@contextlib.contextmanager
def watching(*secrets: bytes) -> Iterator[None]:
    """Watches |secrets| (bytes the caller keeps alive) while the block runs.

    Fails the test when a block freed meanwhile held one of them, or when
    no block was searched at all.
    """
    gc.collect()  # what earlier tests left behind is released before, not during
    scanned, hits = _blocks_scanned(), _hits()
    for secret in secrets:
        _watch(address(secret), len(secret))
    try:
        yield
        gc.collect()  # and what the operation left behind, during
    finally:
        _forget_all()
    assert _hits() == hits, "a copy of a secret was freed unwiped: see residue_scan's lines"
    assert _blocks_scanned() > scanned


def fresh(size: int = 32) -> bytes:
    """Gives |size| random bytes: a secret that no other test has."""
    return os.urandom(size)


def fresh_text() -> str:
    """Gives a new passphrase, not ASCII, so that its UTF-8 is not the str's own storage."""
    return "p\u00e4ss w\u00f6rd " + os.urandom(8).hex()


# How the caller passes a secret: as bytes and a bytearray, which the package
# hands to C in place, or in a read-only buffer that is not bytes, which it
# copies.
FORMS: dict = {
    "bytes": bytes,
    "bytearray": bytearray,
    "a read-only view": lambda data: memoryview(bytearray(data)).toreadonly(),
}
# And a passphrase or recovery code, as a str too, which it encodes.
TEXT_FORMS: dict = {"str": lambda data: data.decode("utf-8"), **FORMS}


def test_a_copy_freed_unwiped_is_found() -> None:
    # The check itself: a ctypes array that holds a secret, freed unwiped,
    # is a hit, as a copy the package forgot to wipe would be.
    secret = fresh()
    before = _hits()
    _watch(address(secret), len(secret))
    try:
        copy = (ctypes.c_char * 64).from_buffer_copy(secret * 2)
        del copy
        gc.collect()
    finally:
        _forget_all()
    assert _hits() > before


# --- Keys, plaintexts and what opens -------------------------------------------

# Each operation that takes a 32-byte key, given the key in the caller's form
# and its bytes.
KEY_TAKERS: dict = {
    "seal key": lambda k, raw: kestrom.seal(k, NONCE, b"", b"a plaintext"),
    "open key": lambda k, raw: kestrom.open(k, NONCE, b"", kestrom.seal(raw, NONCE, b"", b"text")),
    "seal_at_rest master_key": lambda k, raw: kestrom.seal_at_rest(k, LABEL, b"a plaintext"),
    "open_at_rest master_key": lambda k, raw: kestrom.open_at_rest(
        k, LABEL, kestrom.seal_at_rest(raw, LABEL, b"text")
    ),
    "seal_into key": lambda k, raw: kestrom.seal_into(k, NONCE, b"", b"text", bytearray(20)),
    "seal_at_rest_into master_key": lambda k, raw: kestrom.seal_at_rest_into(
        k, LABEL, b"text", bytearray(36)
    ),
    "open_at_rest_into master_key": lambda k, raw: kestrom.open_at_rest_into(
        k, LABEL, kestrom.seal_at_rest(raw, LABEL, b"text"), bytearray(4)
    ),
    "Identity.from_encrypted storage_key": lambda k, raw: kestrom.Identity.from_encrypted(
        k, bytes(kestrom.IDENTITY_BLOB_SIZE)
    ),
    "Identity.to_encrypted storage_key": lambda k, raw: kestrom.Identity.generate().to_encrypted(k),
    "Contacts.from_encrypted storage_key": lambda k, raw: kestrom.Contacts.from_encrypted(
        k, bytes(64)
    ),
    "Contacts.to_encrypted storage_key": lambda k, raw: kestrom.Contacts().to_encrypted(k),
    "StorageKey key": lambda k, raw: kestrom.StorageKey(k).close(),
    "KeySlots storage_key": lambda k, raw: kestrom.KeySlots(k).close(),
    "add_device_key storage_key": lambda k, raw: kestrom.KeySlots(raw).add_device_key(
        k, bytes(32)
    ),
    "add_device_key device_key": lambda k, raw: kestrom.KeySlots(bytes(32)).add_device_key(
        bytes(32), k
    ),
    "unlock_with_device_key device_key": lambda k, raw: (
        with_device_key(raw).unlock_with_device_key(k)
    ),
    "add_passphrase storage_key": lambda k, raw: kestrom.KeySlots(raw).add_passphrase(
        k, fresh_text(), MINIMUM
    ),
    "add_recovery_code storage_key": lambda k, raw: kestrom.KeySlots(raw).add_recovery_code(k),
    "establish_root root": lambda k, raw: rooted(k),
}


def with_device_key(device_key: bytes) -> kestrom.KeySlots:
    slots = kestrom.KeySlots(bytes(32))
    assert slots.add_device_key(bytes(32), device_key)
    return slots


def pinned() -> kestrom.Contacts:
    book = kestrom.Contacts()
    assert book.verify_or_pin("alice", bytes(32)) == kestrom.New()
    return book


def rooted(root: object) -> kestrom.Contacts:
    """Gives a book in which "alice" has |root|.

    A book is ordinary memory, the library's documented choice: the test
    keeps it, with the root in it, until the root is no longer watched.
    """
    book = pinned()
    assert book.establish_root("alice", root)
    return book


@pytest.mark.parametrize("form", FORMS.values(), ids=FORMS.keys())
@pytest.mark.parametrize("take", KEY_TAKERS.values(), ids=KEY_TAKERS.keys())
def test_a_key_leaves_no_copy(take: Callable, form: Callable) -> None:
    raw = fresh()
    given = form(raw)
    with watching(raw):
        result = take(given, raw)  # kept, as the caller would, until the key is not watched
    del result


# Each way to seal a plaintext, with the way to open it again.
SEALS: dict = {
    "seal and open": (
        lambda p: kestrom.seal(bytes(32), NONCE, b"", p),
        lambda s: kestrom.open(bytes(32), NONCE, b"", s),
    ),
    "seal_at_rest and open_at_rest": (
        lambda p: kestrom.seal_at_rest(bytes(32), LABEL, p),
        lambda s: kestrom.open_at_rest(bytes(32), LABEL, s),
    ),
    "seal_into and open_into": (
        lambda p: into(
            lambda out: kestrom.seal_into(bytes(32), NONCE, b"", p, out), 100 + kestrom.TAG_SIZE
        ),
        lambda s: into(lambda out: kestrom.open_into(bytes(32), NONCE, b"", s, out), 100),
    ),
    "seal_at_rest_into and open_at_rest_into": (
        lambda p: into(
            lambda out: kestrom.seal_at_rest_into(bytes(32), LABEL, p, out),
            100 + kestrom.ENVELOPE_OVERHEAD,
        ),
        lambda s: into(lambda out: kestrom.open_at_rest_into(bytes(32), LABEL, s, out), 100),
    ),
}


def into(call: Callable, size: int) -> bytearray:
    """Gives the caller's buffer of |size| bytes that |call| wrote whole: the caller keeps it."""
    out = bytearray(size)
    assert call(out) == size
    return out


@pytest.mark.parametrize("form", FORMS.values(), ids=FORMS.keys())
@pytest.mark.parametrize("seal, open_", SEALS.values(), ids=SEALS.keys())
def test_a_plaintext_sealed_and_opened_leaves_no_copy(seal, open_, form: Callable) -> None:
    plaintext = fresh(100)
    given = form(plaintext)
    with watching(plaintext):
        sealed = seal(given)
        opened = open_(sealed)
    assert opened == plaintext


def test_a_storage_key_given_out_leaves_no_copy() -> None:
    raw = fresh()
    with watching(raw):
        with kestrom.StorageKey(raw) as key:
            copied = key.copy_bytes()
            sealed = kestrom.seal_at_rest(key, LABEL, b"text")
            assert kestrom.open_at_rest(key, LABEL, sealed) == b"text"
    assert copied == raw


def test_an_identity_read_used_and_sealed_leaves_no_copy_of_its_seed() -> None:
    seed = bytes.fromhex(STORED_IDENTITY["seed"])
    blob = bytes.fromhex(STORED_IDENTITY["blob"])
    with watching(seed, STORED_KEY):
        identity = kestrom.Identity.from_encrypted(STORED_KEY, blob)
        assert identity is not None
        signature = identity.sign(b"a message")
        again = identity.to_encrypted(STORED_KEY)
        identity.close()
    assert kestrom.verify(bytes.fromhex(STORED_IDENTITY["public_key"]), b"a message", signature)
    assert len(again) == len(blob)


def test_a_root_given_out_leaves_no_copy() -> None:
    # The books, ordinary memory, are closed once the root is not watched.
    root = fresh()
    with watching(root):
        book = rooted(root)
        found = book.root("alice")
        entry = book.find("alice")
        entries = list(book)
        blob = book.to_encrypted(STORED_KEY)
        back = kestrom.Contacts.from_encrypted(STORED_KEY, blob)
        assert back is not None
        read_back = back.find("alice")
    assert found == entry.root == entries[0][1].root == read_back.root == root  # type: ignore
    book.close()
    back.close()


# --- Passphrases, recovery codes and unlocked keys ------------------------------


def one_passphrase(storage_key: bytes, passphrase: str) -> kestrom.KeySlots:
    slots = kestrom.KeySlots(storage_key)
    assert slots.add_passphrase(storage_key, passphrase, MINIMUM)
    return slots


@pytest.mark.parametrize("form", TEXT_FORMS.values(), ids=TEXT_FORMS.keys())
def test_a_passphrase_leaves_no_copy(form: Callable) -> None:
    storage_key, passphrase, other = fresh(), fresh_text(), fresh_text()
    needles: List[bytes] = [storage_key, passphrase.encode(), other.encode()]
    given, given_other = form(needles[1]), form(needles[2])
    with watching(*needles):
        slots = kestrom.KeySlots(storage_key)
        assert slots.add_passphrase(storage_key, given, MINIMUM)
        unlocked = slots.unlock_with_passphrase(given)
        assert unlocked is not None
        unlocked.close()
        assert slots.raise_passphrase_cost(given, kestrom.PassphraseCost(3, 19456, 1))
        assert slots.change_passphrase(given, given_other, MINIMUM)
        assert slots.unlock_with_passphrase(given) is None
        slots.close()


@pytest.mark.parametrize("form", TEXT_FORMS.values(), ids=TEXT_FORMS.keys())
def test_a_recovery_code_leaves_no_copy(monkeypatch, form: Callable) -> None:
    # The code is drawn in C: it is watched from the buffer the package gave
    # C, as soon as C wrote it, before the package copies or frees anything.
    storage_key = fresh()
    real = _library.lib.kestrom_key_slots_add_recovery_code

    def add(slots, key, code, capacity, length, added):  # type: ignore[no-untyped-def]
        status = real(slots, key, code, capacity, length, added)
        _watch(ctypes.addressof(code), length._obj.value)
        return status

    monkeypatch.setattr(_library.lib, "kestrom_key_slots_add_recovery_code", add)
    slots = kestrom.KeySlots(storage_key)
    with watching(storage_key):
        code = slots.add_recovery_code(storage_key)
    monkeypatch.undo()
    assert code is not None
    needle = code.encode("ascii")
    given = form(needle)
    with watching(storage_key, needle):
        assert kestrom.is_valid_recovery_code(given)
        unlocked = slots.unlock_with_recovery_code(given)
        assert unlocked is not None
        unlocked.close()
        slots.close()


@pytest.mark.parametrize("form", FORMS.values(), ids=FORMS.keys())
def test_a_device_key_and_the_key_it_unlocks_leave_no_copy(form: Callable) -> None:
    storage_key, device_key = fresh(), fresh()
    given = form(device_key)
    with watching(storage_key, device_key):
        slots = kestrom.KeySlots(storage_key)
        assert slots.add_device_key(storage_key, given)
        data = slots.to_bytes()
        slots.close()
        back = kestrom.KeySlots.from_bytes(data)
        assert back is not None
        unlocked = back.unlock_with_device_key(given)
        assert unlocked is not None
        sealed = kestrom.seal_at_rest(unlocked, LABEL, b"text")
        unlocked.close()
        back.close()
    assert kestrom.open_at_rest(storage_key, LABEL, sealed) == b"text"


# --- Streams --------------------------------------------------------------------

CHUNK = kestrom.STREAM_CHUNK_SIZE
STREAM_SIZE = 2 * CHUNK + 100  # two whole chunks and a short final one


def watch_pieces(plaintext: bytes) -> None:
    """Watches a piece of each chunk of |plaintext| (bytes the caller keeps alive)."""
    start = address(plaintext)
    for offset in (0, CHUNK + 10, len(plaintext) - 64):
        _watch(start + offset, 64)


class Pipe(io.RawIOBase):
    """A file object that is read in order only."""

    def __init__(self, data: bytes) -> None:
        super().__init__()
        self._data = io.BytesIO(data)

    def readable(self) -> bool:
        return True

    def readinto(self, b) -> int:  # type: ignore[no-untyped-def]
        return self._data.readinto(b)


def read_stream(reader: io.RawIOBase, kept: list) -> None:
    """Reads |reader| in pieces, a seek and the rest, keeping every piece in |kept|; closes it."""
    kept.append(reader.read(1000))
    kept.append(reader.read(CHUNK))
    if reader.seekable():
        reader.seek(CHUNK + 5)
        kept.append(reader.read(100))
    kept.append(reader.read())
    reader.close()


@pytest.mark.parametrize("form", FORMS.values(), ids=FORMS.keys())
def test_a_stream_written_and_read_leaves_no_copy(form: Callable) -> None:
    key, plaintext = fresh(), fresh(STREAM_SIZE)
    given_key, given = form(key), form(plaintext)
    given_piece = form(plaintext[:1000])
    kept: list = []
    with watching(key):
        watch_pieces(plaintext)
        out = io.BytesIO()
        with kestrom.StreamWriter(given_key, LABEL, out) as writer:
            writer.write(given_piece)
            writer.write(memoryview(given)[1000:])
        stream = out.getvalue()
        read_stream(kestrom.StreamReader(given_key, LABEL, Pipe(stream)), kept)
        read_stream(kestrom.StreamReader(given_key, LABEL, io.BytesIO(stream)), kept)
        # A stream that stops verifying in its second chunk, after the first was given out.
        damaged = bytearray(stream)
        damaged[kestrom.STREAM_HEADER_SIZE + kestrom.STREAM_SEALED_CHUNK_SIZE + 5] ^= 1
        for file in (Pipe(bytes(damaged)), io.BytesIO(bytes(damaged))):
            reader = kestrom.StreamReader(given_key, LABEL, file)
            kept.append(reader.read(1000))
            with pytest.raises(kestrom.StreamError):
                reader.read()
            reader.close()
    assert kept[0] + kept[1] + kept[2] == plaintext
    assert kept[3] + kept[4] == plaintext[: CHUNK + 1000]
    assert kept[5] == plaintext[CHUNK + 5 : CHUNK + 105]
    assert kept[6] == plaintext[CHUNK + 105 :]
    assert kept[7] == kept[8] == plaintext[:1000]


@pytest.mark.parametrize("form", FORMS.values(), ids=FORMS.keys())
def test_chunks_sealed_and_opened_leave_no_copy(form: Callable) -> None:
    key, plaintext = fresh(), fresh(STREAM_SIZE)
    given_key = form(key)
    chunks = [form(plaintext[i : i + CHUNK]) for i in range(0, STREAM_SIZE, CHUNK)]
    opened: list = []
    with watching(key):
        watch_pieces(plaintext)
        sealer = kestrom.StreamSealer(given_key, LABEL, STREAM_SIZE)
        sealed = [sealer.seal_chunk(i, chunk) for i, chunk in enumerate(chunks)]
        sealer.close()
        stream = sealer.header + b"".join(sealed)
        opener = kestrom.StreamOpener.from_header(given_key, LABEL, sealer.header, len(stream))
        assert opener is not None
        opened = [opener.open_chunk(i, chunk) for i, chunk in enumerate(sealed)]
        assert opener.verify_final(sealed[-1])
        opener.close()
    assert b"".join(opened) == plaintext


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("form", FORMS.values(), ids=FORMS.keys())
def test_a_file_sealed_and_opened_leaves_no_copy(form: Callable, threads: int, tmp_path) -> None:
    # Over 8 MiB, so that four threads are started.
    key, plaintext = fresh(), fresh(9 * 1024 * 1024)
    (tmp_path / "plain").write_bytes(plaintext)
    given_key = form(key)
    with watching(key):
        watch_pieces(plaintext)
        assert kestrom.seal_file(
            given_key, LABEL, tmp_path / "plain", tmp_path / "sealed", threads=threads
        )
        assert kestrom.open_file(
            given_key, LABEL, tmp_path / "sealed", tmp_path / "back", threads=threads
        )
    assert (tmp_path / "back").read_bytes() == plaintext

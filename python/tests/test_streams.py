"""Streams at rest: known answers, every refusal, random access, writers, files, threads, lifetimes.

The known answers are core/unit/vectors/streams.json and the streams beside
it, made without the library. Each is opened three ways: by StreamReader
over a pipe (the library's sequential reader), by StreamReader over a
seekable file (chunks opened where they lie), and by open_file.
"""

from __future__ import annotations

import concurrent.futures
import copy
import errno
import gc
import hashlib
import io
import os
import pathlib
import pickle
from typing import Callable, List, Optional

import pytest

import kestrom
import vectors
from kestrom import _library

KNOWN = vectors.load("streams.json")
KEY = bytes.fromhex(KNOWN["storage_key"])
OTHER_KEY = bytes.fromhex(KNOWN["other_storage_key"])
STREAMS = KNOWN["streams"]
HEADER = kestrom.STREAM_HEADER_SIZE
CHUNK = kestrom.STREAM_CHUNK_SIZE
SEALED_CHUNK = kestrom.STREAM_SEALED_CHUNK_SIZE
TAG = kestrom.TAG_SIZE
LABEL = b"app/attachments-at-rest/v1"


def plaintext_of(size: int) -> bytes:
    """Gives the known answers' plaintext of |size| bytes, by the rule the JSON states."""
    assert KNOWN["plaintext_rule"] == "byte i = (i + 3 * (i >> 8) + 7 * (i >> 16)) mod 256"
    return bytes((i + 3 * (i >> 8) + 7 * (i >> 16)) % 256 for i in range(size))


def stream_of(entry: dict) -> bytes:
    return (vectors.VECTORS / entry["file"]).read_bytes()


def known(size: int) -> dict:
    return next(entry for entry in STREAMS if entry["plaintext_size"] == size)


FOUR_CHUNKS = known(3 * CHUNK + 5)
FOUR = stream_of(FOUR_CHUNKS)
FOUR_PLAINTEXT = plaintext_of(FOUR_CHUNKS["plaintext_size"])
FOUR_LABEL = bytes.fromhex(FOUR_CHUNKS["label"])


def sealed_chunk(stream: bytes, index: int) -> bytes:
    start = HEADER + index * SEALED_CHUNK
    return stream[start : start + SEALED_CHUNK]


class Pipe(io.RawIOBase):
    """A file object that is read in order only, in pieces of |piece| bytes at most."""

    def __init__(self, data: bytes, piece: int = 1000) -> None:
        super().__init__()
        self._data = memoryview(data)
        self._piece = piece

    def readable(self) -> bool:
        return True

    def readinto(self, b) -> int:  # type: ignore[no-untyped-def]
        n = min(len(b), self._piece, len(self._data))
        b[:n] = self._data[:n]
        self._data = self._data[n:]
        return n


def read_in_pieces(reader: io.RawIOBase, piece: int, given: Optional[List[bytes]] = None) -> bytes:
    """Reads |reader| to its end, |piece| bytes a read, noting each piece in |given|."""
    pieces = [] if given is None else given
    while True:
        data = reader.read(piece)
        if not data:
            return b"".join(pieces)
        pieces.append(data)


# --- Known answers ---------------------------------------------------------------------

# Each way to open a whole stream in memory, given the key, the label and its bytes.
OPENERS: dict = {
    "sequential reader, read()": lambda k, l, s: kestrom.StreamReader(k, l, Pipe(s)).read(),
    "sequential reader, 777 bytes a read": lambda k, l, s: read_in_pieces(
        kestrom.StreamReader(k, l, Pipe(s, piece=4096)), 777
    ),
    "random-access reader, read()": lambda k, l, s: kestrom.StreamReader(
        k, l, io.BytesIO(s)
    ).read(),
    "random-access reader, 777 bytes a read": lambda k, l, s: read_in_pieces(
        kestrom.StreamReader(k, l, io.BytesIO(s)), 777
    ),
    "random-access reader, buffered": lambda k, l, s: io.BufferedReader(
        kestrom.StreamReader(k, l, io.BytesIO(s))
    ).read(),
}


@pytest.mark.parametrize("entry", STREAMS, ids=[entry["name"] for entry in STREAMS])
def test_every_known_stream_opens_to_its_plaintext(entry: dict, tmp_path: pathlib.Path) -> None:
    stream, label = stream_of(entry), bytes.fromhex(entry["label"])
    plaintext = plaintext_of(entry["plaintext_size"])
    assert hashlib.sha256(plaintext).hexdigest() == entry["plaintext_sha256"]
    assert hashlib.sha256(stream).hexdigest() == entry["stream_sha256"]
    for way, open_ in OPENERS.items():
        assert open_(KEY, label, stream) == plaintext, way
    (tmp_path / "in").write_bytes(stream)
    assert kestrom.open_file(KEY, label, tmp_path / "in", tmp_path / "out") is True
    assert (tmp_path / "out").read_bytes() == plaintext


@pytest.mark.parametrize("entry", STREAMS, ids=[entry["name"] for entry in STREAMS])
def test_every_known_stream_opens_chunk_by_chunk_where_its_spans_say(entry: dict) -> None:
    stream, label = stream_of(entry), bytes.fromhex(entry["label"])
    plaintext = plaintext_of(entry["plaintext_size"])
    assert kestrom.stream_sealed_size(len(plaintext)) == entry["sealed_size"] == len(stream)
    assert kestrom.stream_plaintext_size(len(stream)) == len(plaintext)
    opener = kestrom.StreamOpener.from_header(KEY, label, stream[:HEADER], len(stream))
    assert opener is not None
    assert stream[:HEADER].hex() == entry["header"]
    assert opener.chunk_count == entry["chunk_count"] == len(entry["tags"])
    assert opener.plaintext_size == len(plaintext)
    for index, tag in enumerate(entry["tags"]):
        span = opener.chunk_span(index)
        sealed = stream[span.sealed_offset : span.sealed_offset + span.sealed_len]
        assert sealed[-TAG:].hex() == tag
        opened = opener.open_chunk(index, sealed)
        assert (
            opened == plaintext[span.plaintext_offset : span.plaintext_offset + span.plaintext_len]
        )
        if span.plaintext_len:  # an empty stream's offset 0 is its end
            assert opener.chunk_at(span.plaintext_offset + span.plaintext_len - 1) == index
    assert opener.chunk_at(len(plaintext)) == opener.chunk_count
    final = opener.chunk_span(opener.chunk_count - 1)
    assert opener.verify_final(stream[final.sealed_offset :])
    assert opener.chunk_count == 1 or not opener.verify_final(
        stream[HEADER : HEADER + SEALED_CHUNK]
    )
    opener.close()


def test_the_sizes_are_the_librarys() -> None:
    assert kestrom.stream_sealed_size(0) == HEADER + TAG
    assert kestrom.stream_sealed_size(2**32 * CHUNK) > 2**32 * CHUNK
    with pytest.raises(ValueError, match="too long"):
        kestrom.stream_sealed_size(2**32 * CHUNK + 1)
    for no_stream in (0, HEADER, HEADER + TAG - 1, HEADER + SEALED_CHUNK + TAG):
        assert kestrom.stream_plaintext_size(no_stream) is None, no_stream
    for wrong, error in (
        (-1, ValueError),
        (2**64, ValueError),
        (1.0, TypeError),
        (True, TypeError),
    ):
        with pytest.raises(error):
            kestrom.stream_sealed_size(wrong)
        with pytest.raises(error):
            kestrom.stream_plaintext_size(wrong)


# --- Refusals --------------------------------------------------------------------------


def empty_final_after_a_whole_chunk() -> bytes:
    # A stream of one whole chunk that goes on with an empty final chunk,
    # each sealed at its place under the stream's subkey (the JSON's): no
    # stream is encoded so, and its length alone refuses it.
    entry = known(CHUNK)
    subkey, label = bytes.fromhex(entry["subkey"]), bytes.fromhex(entry["label"])
    middle, final = bytes(12), bytes(10) + b"\x01\x01"
    return (
        stream_of(entry)[:HEADER]
        + kestrom.seal(subkey, middle, label, plaintext_of(CHUNK))
        + kestrom.seal(subkey, final, label, b"")
    )


def changed(stream: bytes, at: int, mask: int) -> bytes:
    out = bytearray(stream)
    out[at] ^= mask
    return bytes(out)


# name: (stream, label, key, whether the final chunk is refused too)
REFUSALS = {
    "nothing": (b"", FOUR_LABEL, KEY, True),
    "the header alone": (FOUR[:HEADER], FOUR_LABEL, KEY, True),
    **{
        f"cut after chunk {n}": (FOUR[: HEADER + n * SEALED_CHUNK], FOUR_LABEL, KEY, True)
        for n in (1, 2, 3)
    },
    "cut inside the final chunk": (FOUR[:-1], FOUR_LABEL, KEY, True),
    "cut inside the final chunk's ciphertext": (FOUR[: -TAG - 2], FOUR_LABEL, KEY, True),
    "one trailing byte": (FOUR + b"\x00", FOUR_LABEL, KEY, True),
    "the final chunk repeated": (FOUR + FOUR[HEADER + 3 * SEALED_CHUNK :], FOUR_LABEL, KEY, True),
    "the first two chunks swapped": (
        FOUR[:HEADER]
        + sealed_chunk(FOUR, 1)
        + sealed_chunk(FOUR, 0)
        + FOUR[HEADER + 2 * SEALED_CHUNK :],
        FOUR_LABEL,
        KEY,
        False,
    ),
    "a chunk from another stream at its own index": (
        FOUR[:HEADER]
        + sealed_chunk(stream_of(known(CHUNK + 1)), 0)
        + FOUR[HEADER + SEALED_CHUNK :],
        FOUR_LABEL,
        KEY,
        False,
    ),
    "an empty final chunk after a whole one": (
        empty_final_after_a_whole_chunk(),
        bytes.fromhex(known(CHUNK)["label"]),
        KEY,
        True,
    ),
    "version 2": (b"\x02" + FOUR[1:], FOUR_LABEL, KEY, True),
    "a salt byte changed": (changed(FOUR, HEADER - 1, 0x01), FOUR_LABEL, KEY, True),
    "a byte of a middle chunk changed": (
        changed(FOUR, HEADER + SEALED_CHUNK + 100, 0x40),
        FOUR_LABEL,
        KEY,
        False,
    ),
    "a byte of the final tag changed": (changed(FOUR, len(FOUR) - 1, 0x80), FOUR_LABEL, KEY, True),
    "the tag of an empty stream changed": (
        changed(stream_of(known(0)), HEADER, 0x01),
        bytes.fromhex(known(0)["label"]),
        KEY,
        True,
    ),
    "another label": (FOUR, FOUR_LABEL + b"!", KEY, True),
    "the empty label": (FOUR, b"", KEY, True),
    "another storage key": (FOUR, FOUR_LABEL, OTHER_KEY, True),
}


@pytest.mark.parametrize(
    "stream, label, key, final_refused", REFUSALS.values(), ids=REFUSALS.keys()
)
def test_every_damaged_stream_is_refused_by_both_readers(
    stream: bytes, label: bytes, key: bytes, final_refused: bool
) -> None:
    for make in (lambda: Pipe(stream), lambda: io.BytesIO(stream)):
        reader = kestrom.StreamReader(key, label, make())
        given: List[bytes] = []
        with pytest.raises(kestrom.StreamError, match="the stream does not verify"):
            read_in_pieces(reader, CHUNK // 2, given)
        # What was given out before is authentic: a start of the plaintext.
        assert FOUR_PLAINTEXT.startswith(b"".join(given))
        with pytest.raises(kestrom.StreamError):  # and the reader stays failed
            reader.read(1)
        reader.close()
    # The random-access reader verifies the final chunk before its first seek.
    reader = kestrom.StreamReader(key, label, io.BytesIO(stream))
    if final_refused:
        with pytest.raises(kestrom.StreamError):
            reader.seek(0)
    else:
        assert reader.seek(0, io.SEEK_END) == len(FOUR_PLAINTEXT)
        assert reader.seek(3 * CHUNK) == 3 * CHUNK
        assert reader.read() == FOUR_PLAINTEXT[3 * CHUNK :]  # the final chunk itself opens


@pytest.mark.parametrize(
    "stream, label, key, final_refused", REFUSALS.values(), ids=REFUSALS.keys()
)
@pytest.mark.parametrize("threads", [1, 4])
def test_every_damaged_stream_leaves_no_file_behind(
    tmp_path: pathlib.Path,
    stream: bytes,
    label: bytes,
    key: bytes,
    final_refused: bool,
    threads: int,
) -> None:
    (tmp_path / "sealed").write_bytes(stream)
    assert (
        kestrom.open_file(key, label, tmp_path / "sealed", tmp_path / "out", threads=threads)
        is False
    )
    assert os.listdir(tmp_path) == ["sealed"]


def test_a_file_that_is_there_stays_when_the_stream_does_not_open(tmp_path: pathlib.Path) -> None:
    (tmp_path / "sealed").write_bytes(FOUR[:-1])
    (tmp_path / "out").write_bytes(b"what was there")
    assert kestrom.open_file(KEY, FOUR_LABEL, tmp_path / "sealed", tmp_path / "out") is False
    assert (tmp_path / "out").read_bytes() == b"what was there"
    assert sorted(os.listdir(tmp_path)) == ["out", "sealed"]


def test_the_opener_refuses_what_is_no_stream_and_chunks_out_of_place() -> None:
    assert (
        kestrom.StreamOpener.from_header(KEY, FOUR_LABEL, b"\x02" + FOUR[1:HEADER], len(FOUR))
        is None
    )
    assert kestrom.StreamOpener.from_header(KEY, FOUR_LABEL, FOUR[: HEADER - 1], len(FOUR)) is None
    assert (
        kestrom.StreamOpener.from_header(KEY, FOUR_LABEL, FOUR[:HEADER], HEADER + TAG - 1) is None
    )
    opener = kestrom.StreamOpener.from_header(KEY, FOUR_LABEL, FOUR[:HEADER], len(FOUR))
    assert opener is not None
    assert opener.open_chunk(1, sealed_chunk(FOUR, 0)) is None
    assert opener.open_chunk(0, sealed_chunk(FOUR, 0)[:-1]) is None
    assert opener.open_chunk(0, sealed_chunk(FOUR, 0)) == FOUR_PLAINTEXT[:CHUNK]
    assert not opener.verify_final(sealed_chunk(FOUR, 2))
    assert not opener.verify_final(b"")
    for index in (4, 2**64 - 1):
        with pytest.raises(ValueError, match="out of range"):
            opener.open_chunk(index, sealed_chunk(FOUR, 0))
        with pytest.raises(ValueError, match="out of range"):
            opener.chunk_span(index)
    with pytest.raises(ValueError):
        opener.chunk_at(-1)
    with pytest.raises(TypeError):
        opener.open_chunk(0, "text")


# --- Random access ---------------------------------------------------------------------

SIZE = len(FOUR_PLAINTEXT)

# Operations on an open file, each (method, arguments...); the reader must
# give what io.BytesIO over the plaintext gives.
OPERATIONS = {
    "the first chunk alone": [("seek", 0), ("read", CHUNK), ("tell",)],
    "a middle chunk alone": [("seek", 2 * CHUNK), ("read", CHUNK), ("tell",)],
    "the final chunk alone": [("seek", 3 * CHUNK), ("read", CHUNK), ("read", 1)],
    "the final chunk, from the end": [("seek", -5, io.SEEK_END), ("read", 100), ("read", 100)],
    "across a chunk boundary": [("seek", CHUNK - 10), ("read", 20), ("tell",)],
    "across every boundary": [("seek", 5), ("read", 3 * CHUNK + 1)],
    "to the end": [("seek", 0, io.SEEK_END), ("read", 1), ("tell",)],
    "past the end": [("seek", SIZE + 1000), ("read", 10), ("tell",), ("read",)],
    "back from past the end": [("seek", SIZE + 10), ("seek", -15, io.SEEK_CUR), ("read", 100)],
    "relative": [("read", 10), ("seek", 100, io.SEEK_CUR), ("read", 10), ("tell",)],
    "the rest from the middle": [("seek", CHUNK + 1), ("read",), ("read",)],
    "backwards, chunk by chunk": [
        op for index in (3, 2, 1, 0) for op in (("seek", index * CHUNK), ("read", 7))
    ],
    "readinto across a boundary": [("seek", 2 * CHUNK - 3), ("readinto", 10), ("tell",)],
    "readinto past the end": [("seek", SIZE - 2), ("readinto", 10), ("readinto", 10)],
}


def run(file: io.IOBase, operations: list) -> list:
    results = []
    for name, *arguments in operations:
        if name == "readinto":
            buffer = bytearray(arguments[0])
            results.append((file.readinto(buffer), bytes(buffer)))
        else:
            results.append(getattr(file, name)(*arguments))
    return results


@pytest.mark.parametrize("operations", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_random_access_reads_as_a_file_does(operations: list) -> None:
    expected = run(io.BytesIO(FOUR_PLAINTEXT), operations)
    assert run(kestrom.StreamReader(KEY, FOUR_LABEL, io.BytesIO(FOUR)), operations) == expected
    buffered = io.BufferedReader(kestrom.StreamReader(KEY, FOUR_LABEL, io.BytesIO(FOUR)))
    assert run(buffered, operations) == expected


def test_a_stream_is_read_from_where_its_file_object_stood(tmp_path: pathlib.Path) -> None:
    path = tmp_path / "bundle"
    path.write_bytes(b"a prefix of another format" + FOUR)
    with path.open("rb") as file:
        file.seek(len(b"a prefix of another format"))
        with kestrom.StreamReader(KEY, FOUR_LABEL, file) as reader:
            assert reader.seekable()
            assert reader.seek(CHUNK + 3) == CHUNK + 3
            assert reader.read(5) == FOUR_PLAINTEXT[CHUNK + 3 : CHUNK + 8]
            reader.seek(0)
            assert reader.read() == FOUR_PLAINTEXT
        assert not file.closed  # the caller's


def test_a_seek_refuses_what_a_file_refuses() -> None:
    reader = kestrom.StreamReader(KEY, FOUR_LABEL, io.BytesIO(FOUR))
    with pytest.raises(ValueError, match="negative seek position"):
        reader.seek(-1)
    with pytest.raises(ValueError, match="negative seek position"):
        reader.seek(-SIZE - 1, io.SEEK_END)
    with pytest.raises(ValueError, match="whence"):
        reader.seek(0, 3)
    with pytest.raises(TypeError):
        reader.seek(1.5)  # type: ignore[arg-type]
    assert reader.tell() == 0
    pipe = kestrom.StreamReader(KEY, FOUR_LABEL, Pipe(FOUR))
    assert not pipe.seekable()
    with pytest.raises(io.UnsupportedOperation):
        pipe.seek(0)
    assert pipe.read(10) == FOUR_PLAINTEXT[:10]
    assert pipe.tell() == 10


def test_a_truncated_stream_is_caught_by_the_first_seek_not_before() -> None:
    # Cut after chunk 2: chunks 0 and 1 still open, but no seek is allowed.
    cut = FOUR[: HEADER + 2 * SEALED_CHUNK]
    reader = kestrom.StreamReader(KEY, FOUR_LABEL, io.BytesIO(cut))
    assert reader.read(CHUNK) == FOUR_PLAINTEXT[:CHUNK]
    with pytest.raises(kestrom.StreamError, match="final chunk"):
        reader.seek(0)
    reader = kestrom.StreamReader(KEY, FOUR_LABEL, io.BytesIO(cut))
    with pytest.raises(kestrom.StreamError):
        reader.read()


# --- Writing ---------------------------------------------------------------------------

# How the plaintext is written: the pieces it is cut into, and their kind.
WRITES = {
    "nothing": [],
    "an empty write": [b""],
    "one byte": [b"x"],
    "one write of four chunks": [FOUR_PLAINTEXT],
    "a chunk exactly": [FOUR_PLAINTEXT[:CHUNK]],
    "pieces of 1,000 bytes": [FOUR_PLAINTEXT[i : i + 1000] for i in range(0, SIZE, 1000)],
    "a chunk and a byte, then the rest": [FOUR_PLAINTEXT[: CHUNK + 1], FOUR_PLAINTEXT[CHUNK + 1 :]],
    "a bytearray and read-only views": [
        bytearray(FOUR_PLAINTEXT[:100]),
        memoryview(FOUR_PLAINTEXT)[100:CHUNK],
        memoryview(bytearray(FOUR_PLAINTEXT[CHUNK:])).toreadonly(),
    ],
}


@pytest.mark.parametrize("pieces", WRITES.values(), ids=WRITES.keys())
def test_what_is_written_opens_to_it(pieces: list, tmp_path: pathlib.Path) -> None:
    plaintext = b"".join(bytes(piece) for piece in pieces)
    out = io.BytesIO()
    with kestrom.StreamWriter(KEY, LABEL, out) as writer:
        assert writer.writable() and not writer.readable() and not writer.seekable()
        for piece in pieces:
            assert writer.write(piece) == len(piece)
    assert not out.closed  # the caller's
    stream = out.getvalue()
    assert len(stream) == kestrom.stream_sealed_size(len(plaintext))
    for way, open_ in OPENERS.items():
        assert open_(KEY, LABEL, stream) == plaintext, way
    (tmp_path / "sealed").write_bytes(stream)
    assert kestrom.open_file(KEY, LABEL, tmp_path / "sealed", tmp_path / "out")
    assert (tmp_path / "out").read_bytes() == plaintext


def test_each_writer_draws_its_own_salt() -> None:
    first, second = io.BytesIO(), io.BytesIO()
    for out in (first, second):
        with kestrom.StreamWriter(KEY, LABEL, out) as writer:
            writer.write(b"the same plaintext")
    assert first.getvalue()[:HEADER] != second.getvalue()[:HEADER]
    assert first.getvalue()[0] == 1  # the version


def test_a_writer_is_used_as_a_file_is(tmp_path: pathlib.Path) -> None:
    # shutil-style copying, and a buffered writer over it.
    with (tmp_path / "sealed").open("wb") as file:
        with kestrom.StreamWriter(KEY, LABEL, file) as writer:
            with io.BufferedWriter(writer, buffer_size=3000) as buffered:
                for i in range(0, SIZE, 777):
                    buffered.write(FOUR_PLAINTEXT[i : i + 777])
        assert writer.closed and not file.closed
    assert kestrom.open_file(KEY, LABEL, tmp_path / "sealed", tmp_path / "out")
    assert (tmp_path / "out").read_bytes() == FOUR_PLAINTEXT


class ShortWrites(io.RawIOBase):
    """A file object that takes at most 1,000 bytes a write, and fails when told to."""

    def __init__(self) -> None:
        super().__init__()
        self.data = bytearray()
        self.fail = False

    def writable(self) -> bool:
        return True

    def write(self, b) -> int:  # type: ignore[no-untyped-def]
        if self.fail:
            raise OSError(28, "No space left on device")
        piece = bytes(b[:1000])
        self.data += piece
        return len(piece)


def test_a_file_object_that_takes_part_of_each_write_gets_it_all() -> None:
    out = ShortWrites()
    with kestrom.StreamWriter(KEY, LABEL, out) as writer:
        writer.write(FOUR_PLAINTEXT)
    assert kestrom.StreamReader(KEY, LABEL, io.BytesIO(bytes(out.data))).read() == FOUR_PLAINTEXT


def test_a_failed_write_breaks_the_stream_for_good() -> None:
    out = ShortWrites()
    writer = kestrom.StreamWriter(KEY, LABEL, out)
    writer.write(FOUR_PLAINTEXT[:CHUNK])
    out.fail = True
    with pytest.raises(OSError, match="No space left"):
        writer.write(FOUR_PLAINTEXT[CHUNK : 2 * CHUNK + 1])  # a chunk is whole: it is written
    out.fail = False
    with pytest.raises(OSError, match="broken"):
        writer.write(b"more")
    writer.close()  # releases, without a final chunk
    assert writer.closed
    with pytest.raises(kestrom.StreamError):
        kestrom.StreamReader(KEY, LABEL, io.BytesIO(bytes(out.data))).read()


def test_an_exception_in_the_with_block_leaves_no_complete_stream() -> None:
    out = io.BytesIO()
    with pytest.raises(RuntimeError):
        with kestrom.StreamWriter(KEY, LABEL, out) as writer:
            writer.write(FOUR_PLAINTEXT[: CHUNK + 10])
            raise RuntimeError("the recording stopped")
    assert writer.closed
    with pytest.raises(kestrom.StreamError):
        kestrom.StreamReader(KEY, LABEL, io.BytesIO(out.getvalue())).read()
    assert kestrom.StreamOpener.from_header(
        KEY, LABEL, out.getvalue()[:HEADER], len(out.getvalue())
    )


def test_a_writer_never_closed_leaves_no_complete_stream_when_collected() -> None:
    out = io.BytesIO()
    writer = kestrom.StreamWriter(KEY, LABEL, out)
    writer.write(b"a piece")
    del writer
    gc.collect()
    assert len(out.getvalue()) == HEADER  # the header, and no final chunk
    with pytest.raises(kestrom.StreamError):
        kestrom.StreamReader(KEY, LABEL, io.BytesIO(out.getvalue())).read()


# --- Chunks sealed and opened on several threads ------------------------------------------


def test_chunks_sealed_in_any_order_on_several_threads_make_the_stream() -> None:
    sealer = kestrom.StreamSealer(KEY, LABEL, SIZE)
    assert sealer.chunk_count == 4
    spans = [sealer.chunk_span(i) for i in range(sealer.chunk_count)]

    def seal(span: kestrom.ChunkSpan) -> bytes:
        index = spans.index(span)
        plain = FOUR_PLAINTEXT[span.plaintext_offset : span.plaintext_offset + span.plaintext_len]
        return sealer.seal_chunk(index, plain)

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        sealed = list(pool.map(seal, reversed(spans)))[::-1]
    assert [len(s) for s in sealed] == [span.sealed_len for span in spans]
    assert [span.sealed_offset for span in spans] == [
        HEADER + sum(map(len, sealed[:i])) for i in range(4)
    ]
    stream = sealer.header + b"".join(sealed)
    assert kestrom.StreamReader(KEY, LABEL, Pipe(stream)).read() == FOUR_PLAINTEXT
    # Each index is sealed once only, and each chunk at its own length.
    with pytest.raises(ValueError, match="sealed before"):
        sealer.seal_chunk(0, FOUR_PLAINTEXT[:CHUNK])
    other = kestrom.StreamSealer(KEY, LABEL, SIZE)
    with pytest.raises(ValueError, match="holds 5 bytes, not 4"):
        other.seal_chunk(3, b"four")
    with pytest.raises(ValueError, match="out of range"):
        other.seal_chunk(4, b"")
    assert len(other.seal_chunk(3, FOUR_PLAINTEXT[-5:])) == 5 + TAG
    with pytest.raises(ValueError, match="longer than a stream holds|too long"):
        kestrom.StreamSealer(KEY, LABEL, 2**32 * CHUNK + 1)


def test_many_threads_open_chunks_of_one_opener_at_once() -> None:
    opener = kestrom.StreamOpener.from_header(KEY, FOUR_LABEL, FOUR[:HEADER], len(FOUR))
    assert opener is not None
    jobs = [index for _ in range(50) for index in range(opener.chunk_count)]

    def open_one(index: int) -> bool:
        span = opener.chunk_span(index)
        sealed = FOUR[span.sealed_offset : span.sealed_offset + span.sealed_len]
        expected = FOUR_PLAINTEXT[
            span.plaintext_offset : span.plaintext_offset + span.plaintext_len
        ]
        return opener.open_chunk(index, sealed) == expected

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        assert all(pool.map(open_one, jobs))


@pytest.fixture(scope="module")
def large(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    """A plaintext file over 8 MiB, so that sealing and opening it start threads."""
    path = tmp_path_factory.mktemp("large") / "plain"
    path.write_bytes(os.urandom(9 * 1024 * 1024 + 12345))
    return path


@pytest.mark.parametrize("threads", [1, 2, 4, None])
def test_a_file_sealed_on_threads_opens_every_way(
    large: pathlib.Path, tmp_path: pathlib.Path, threads: Optional[int]
) -> None:
    plaintext = large.read_bytes()
    assert kestrom.seal_file(KEY, LABEL, large, tmp_path / "sealed", threads=threads) is True
    assert os.listdir(tmp_path) == ["sealed"]
    assert (tmp_path / "sealed").stat().st_size == kestrom.stream_sealed_size(len(plaintext))
    assert (tmp_path / "sealed").stat().st_mode & 0o777 == 0o600
    for opening_threads in (1, 4):
        out = tmp_path / f"out{opening_threads}"
        assert kestrom.open_file(KEY, LABEL, tmp_path / "sealed", out, threads=opening_threads)
        assert out.read_bytes() == plaintext
    with (tmp_path / "sealed").open("rb") as file:
        reader = kestrom.StreamReader(KEY, LABEL, file)
        reader.seek(5 * CHUNK + 7)
        assert reader.read(2 * CHUNK) == plaintext[5 * CHUNK + 7 : 7 * CHUNK + 7]


# --- Files: paths and errors ---------------------------------------------------------------

PATH_FORMS: dict = {
    "str": str,
    "bytes": os.fsencode,
    "pathlib.Path": pathlib.Path,
}


@pytest.mark.parametrize("form", PATH_FORMS.values(), ids=PATH_FORMS.keys())
def test_files_are_named_by_any_path(form: Callable, tmp_path: pathlib.Path) -> None:
    (tmp_path / "plain \u00e9").write_bytes(b"a small attachment")
    sealed, back = tmp_path / "sealed", tmp_path / "back"
    with kestrom.StorageKey(KEY) as key:
        assert kestrom.seal_file(
            key, LABEL, form(str(tmp_path / "plain \u00e9")), form(str(sealed))
        )
        assert kestrom.open_file(key, LABEL, form(str(sealed)), form(str(back)))
    assert back.read_bytes() == b"a small attachment"


def test_a_file_that_cannot_be_read_or_written_is_an_os_error_with_its_errno(
    tmp_path: pathlib.Path,
) -> None:
    missing = tmp_path / "missing"
    for function in (kestrom.seal_file, kestrom.open_file):
        with pytest.raises(FileNotFoundError) as raised:
            function(KEY, LABEL, missing, tmp_path / "out")
        assert raised.value.errno == errno.ENOENT and raised.value.filename == str(missing)
        assert os.listdir(tmp_path) == []
    (tmp_path / "plain").write_bytes(b"x")
    with pytest.raises(FileNotFoundError):
        kestrom.seal_file(KEY, LABEL, tmp_path / "plain", tmp_path / "no folder" / "out")
    with pytest.raises(OSError) as raised:
        kestrom.seal_file(KEY, LABEL, tmp_path, tmp_path / "out")  # a folder
    assert raised.value.errno != 0
    assert os.listdir(tmp_path) == ["plain"]


def test_a_file_that_is_no_stream_does_not_open(tmp_path: pathlib.Path) -> None:
    (tmp_path / "plain").write_bytes(b"not a stream at all, but long enough to be one")
    assert kestrom.open_file(KEY, LABEL, tmp_path / "plain", tmp_path / "out") is False
    assert os.listdir(tmp_path) == ["plain"]


# Each wrong argument of the file functions, with what it raises.
FILE_ARGUMENTS = {
    "a path with a NUL": (dict(src="a\0b"), ValueError, "NUL"),
    "a bytes path with a NUL": (dict(dst=b"a\0b"), ValueError, "NUL"),
    "an empty path": (dict(src=""), ValueError, "empty"),
    "a path that is no path": (dict(dst=3), TypeError, "must be a path"),
    "threads 0": (dict(threads=0), ValueError, "threads must be 1 or more"),
    "threads -1": (dict(threads=-1), ValueError, "threads must be 1 or more"),
    "threads past an unsigned int": (dict(threads=2**32), ValueError, "threads must be"),
    "threads True": (dict(threads=True), TypeError, "threads must be an int"),
    "threads 2.0": (dict(threads=2.0), TypeError, "threads must be an int"),
    "a short key": (dict(master_key=bytes(31)), ValueError, "master_key must be 32 bytes"),
    "a str key": (dict(master_key="k" * 32), TypeError, "master_key"),
    "a str label": (dict(label="label"), TypeError, "label"),
}


@pytest.mark.parametrize("wrong, error, says", FILE_ARGUMENTS.values(), ids=FILE_ARGUMENTS.keys())
@pytest.mark.parametrize("function", [kestrom.seal_file, kestrom.open_file], ids=["seal", "open"])
def test_a_wrong_argument_of_the_file_functions_is_refused_before_the_library(
    function: Callable, wrong: dict, error: type, says: str, tmp_path: pathlib.Path, monkeypatch
) -> None:
    (tmp_path / "in").write_bytes(b"x")
    arguments = dict(master_key=KEY, label=LABEL, src=tmp_path / "in", dst=tmp_path / "out", **{})
    arguments.update(wrong)
    threads = arguments.pop("threads", None)
    for name in ("kestrom_stream_seal_file", "kestrom_stream_open_file"):
        monkeypatch.setattr(_library.lib, name, lambda *_: pytest.fail("the library was called"))
    with pytest.raises(error, match=says):
        function(*arguments.values(), threads=threads)
    assert os.listdir(tmp_path) == ["in"]


# --- Wrong arguments and lifetimes of the objects --------------------------------------------


def test_the_stream_objects_refuse_wrong_arguments() -> None:
    for make in (
        lambda: kestrom.StreamWriter(bytes(31), LABEL, io.BytesIO()),
        lambda: kestrom.StreamReader(bytes(31), LABEL, io.BytesIO(FOUR)),
        lambda: kestrom.StreamReader(bytes(31), LABEL, Pipe(FOUR)),
        lambda: kestrom.StreamSealer(bytes(31), LABEL, 1),
        lambda: kestrom.StreamOpener.from_header(bytes(31), LABEL, FOUR[:HEADER], len(FOUR)),
    ):
        with pytest.raises(ValueError, match="master_key must be 32 bytes"):
            make()
    for make in (
        lambda: kestrom.StreamWriter(KEY, "label", io.BytesIO()),
        lambda: kestrom.StreamWriter(KEY, LABEL, object()),
        lambda: kestrom.StreamReader(KEY, LABEL, object()),
        lambda: kestrom.StreamReader(KEY, None, Pipe(FOUR)),
        lambda: kestrom.StreamSealer(KEY, LABEL, 1.0),
        lambda: kestrom.StreamOpener(),
    ):
        with pytest.raises(TypeError):
            make()
    with pytest.raises(ValueError):
        kestrom.StreamSealer(KEY, LABEL, -1)
    writer = kestrom.StreamWriter(KEY, LABEL, io.BytesIO())
    with pytest.raises(TypeError):
        writer.write("text")
    with pytest.raises(io.UnsupportedOperation):
        writer.read(1)
    reader = kestrom.StreamReader(KEY, LABEL, io.BytesIO(FOUR))
    with pytest.raises(io.UnsupportedOperation):
        reader.write(b"x")
    with pytest.raises(TypeError):
        reader.readinto(b"read-only")


def used_after_close() -> dict:
    """Gives each stream object, closed, with the calls that must then raise ValueError."""
    return {
        "StreamWriter": (
            kestrom.StreamWriter(KEY, LABEL, io.BytesIO()),
            [lambda w: w.write(b"x"), lambda w: w.writable()],
        ),
        "StreamReader, random access": (
            kestrom.StreamReader(KEY, FOUR_LABEL, io.BytesIO(FOUR)),
            [
                lambda r: r.read(1),
                lambda r: r.readinto(bytearray(1)),
                lambda r: r.seek(0),
                lambda r: r.tell(),
                lambda r: r.read(),
                lambda r: r.seekable(),
            ],
        ),
        "StreamReader, in order": (
            kestrom.StreamReader(KEY, FOUR_LABEL, Pipe(FOUR)),
            [lambda r: r.read(1), lambda r: r.read(), lambda r: r.tell()],
        ),
        "StreamSealer": (
            kestrom.StreamSealer(KEY, LABEL, 10),
            [lambda s: s.seal_chunk(0, bytes(10)), lambda s: s.chunk_span(0)],
        ),
        "StreamOpener": (
            kestrom.StreamOpener.from_header(KEY, FOUR_LABEL, FOUR[:HEADER], len(FOUR)),
            [
                lambda o: o.open_chunk(0, sealed_chunk(FOUR, 0)),
                lambda o: o.verify_final(b""),
                lambda o: o.chunk_at(0),
                lambda o: o.chunk_span(0),
            ],
        ),
    }


@pytest.mark.parametrize("name", list(used_after_close()))
def test_a_closed_stream_object_refuses_every_use(name: str) -> None:
    obj, uses = used_after_close()[name]
    with obj:
        pass
    assert obj.closed
    obj.close()  # harmless again
    for use in uses:
        with pytest.raises(ValueError, match="closed"):
            use(obj)


FREES = {
    "kestrom_stream_writer_free": lambda: kestrom.StreamWriter(KEY, LABEL, io.BytesIO()),
    "kestrom_stream_reader_free": lambda: kestrom.StreamReader(KEY, LABEL, Pipe(FOUR)),
    "kestrom_stream_opener_free": lambda: kestrom.StreamReader(KEY, FOUR_LABEL, io.BytesIO(FOUR)),
    "kestrom_stream_sealer_free": lambda: kestrom.StreamSealer(KEY, LABEL, 10),
}


@pytest.mark.parametrize("free, make", FREES.items(), ids=FREES.keys())
@pytest.mark.parametrize("how", ["closed twice", "collected"])
def test_each_handle_is_released_once(free: str, make: Callable, how: str, monkeypatch) -> None:
    calls: list = []
    real = getattr(_library.lib, free)

    def spy(handle):  # type: ignore[no-untyped-def]
        calls.append(handle)
        real(handle)

    monkeypatch.setattr(_library.lib, free, spy)
    obj = make()
    if how == "closed twice":
        obj.close()
        obj.close()
    del obj
    gc.collect()
    assert len(calls) == 1 and calls[0]


@pytest.mark.parametrize("stream_file", [io.BytesIO, Pipe], ids=["random access", "in order"])
def test_the_plaintext_a_reader_holds_is_wiped_when_it_is_closed(stream_file: Callable) -> None:
    reader = kestrom.StreamReader(KEY, FOUR_LABEL, stream_file(FOUR))
    assert reader.read(10) == FOUR_PLAINTEXT[:10]
    held = reader._held  # type: ignore[attr-defined]
    assert held is not None and FOUR_PLAINTEXT[10:100] in held.raw
    reader.close()
    assert held.raw == bytes(len(held))


def test_a_storage_key_is_only_borrowed_while_a_stream_object_is_made() -> None:
    # Each object keeps what it derived (or, for the sequential reader, the
    # library's copy of the key), so the StorageKey may be closed meanwhile.
    key = kestrom.StorageKey(KEY)
    out = io.BytesIO()
    writer = kestrom.StreamWriter(key, FOUR_LABEL, out)
    readers = [
        kestrom.StreamReader(key, FOUR_LABEL, Pipe(FOUR)),
        kestrom.StreamReader(key, FOUR_LABEL, io.BytesIO(FOUR)),
    ]
    key.close()
    for reader in readers:
        assert reader.read() == FOUR_PLAINTEXT
    writer.write(FOUR_PLAINTEXT)
    writer.close()
    assert (
        kestrom.StreamReader(KEY, FOUR_LABEL, io.BytesIO(out.getvalue())).read() == FOUR_PLAINTEXT
    )
    with pytest.raises(ValueError, match="storage key is closed"):
        kestrom.StreamWriter(key, FOUR_LABEL, io.BytesIO())


@pytest.mark.parametrize("name", list(used_after_close()))
def test_no_stream_object_is_copied_or_pickled(name: str) -> None:
    obj, _ = used_after_close()[name]
    for duplicate in (copy.copy, copy.deepcopy, pickle.dumps):
        with pytest.raises(TypeError, match="cannot be copied or pickled"):
            duplicate(obj)
    obj.close()

"""Streams at rest: large records sealed in chunks, read in order or at any offset, and files.

Every object here wraps one of the library's stream handles (a sealer, a
writer, an opener, a reader) and the file functions; where each chunk lies
and every size come from the library.
"""

from __future__ import annotations

import ctypes
import io
import operator
import os
import threading
from ctypes import addressof, byref, c_char, c_char_p, c_int, c_size_t, c_uint64, c_void_p, cast
from typing import NamedTuple, Optional, Union

from . import _library as C
from ._arguments import Held, borrow_key, borrow_secret, give_back
from ._errors import StreamError
from ._handles import ExclusiveHandle, HandleOwner, SharedHandle
from ._inputs import BytesLike, readable
from ._storage_key import Key

#: A path: str, bytes or os.PathLike, as the os module takes one.
Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_UINT64_MAX = 2**64 - 1
_UINT_MAX = 2 ** (8 * ctypes.sizeof(ctypes.c_uint)) - 1


def _uint64(value: object, what: str) -> int:
    """Gives |value|, an int of 0 to 2^64 - 1; raises TypeError or ValueError otherwise."""
    if isinstance(value, bool):
        raise TypeError(f"{what} must be an int, not bool")
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{what} must be an int, not {type(value).__name__}") from None
    if not 0 <= number <= _UINT64_MAX:
        raise ValueError(f"{what} must be 0 to 2^64 - 1, not {number}")
    return number


def _address(pointer: object) -> int:
    """Gives the address of the bytes that a pointer argument (bytes, or a ctypes array) passes."""
    if isinstance(pointer, bytes):
        return cast(c_char_p(pointer), c_void_p).value  # type: ignore[return-value]
    return addressof(pointer)  # type: ignore[arg-type]


def _wipe(array: Optional[ctypes.Array]) -> None:
    """Overwrites a buffer of the package's own with zeros."""
    if array is not None:
        ctypes.memset(array, 0, ctypes.sizeof(array))


def stream_sealed_size(plaintext_size: int) -> int:
    """Gives the length of the stream that a plaintext of |plaintext_size| bytes is sealed into.

    Raises TypeError for anything but an int, and ValueError for a negative
    size or one longer than a stream holds (2^32 chunks, 256 TiB).
    """
    size = _uint64(plaintext_size, "plaintext_size")
    sealed = C.lib.kestrom_stream_sealed_size(size)
    if sealed == 0:
        raise ValueError(f"a stream holds no plaintext of {size} bytes: it is too long")
    return sealed


def stream_plaintext_size(sealed_size: int) -> Optional[int]:
    """Gives the length of the plaintext that a stream of |sealed_size| bytes holds.

    None for a length that no stream has (under 33 bytes, an empty final
    chunk after others, more chunks than a stream holds). It reads the
    length only: whether the stream opens is the opener's to say. Raises
    TypeError for anything but an int, and ValueError for a negative size.
    """
    size = _uint64(sealed_size, "sealed_size")
    plaintext = c_uint64()
    status = C.lib.kestrom_stream_plaintext_size(size, byref(plaintext))
    if status == C.ABSENT:
        return None
    if status != C.OK:
        C.raise_for(status, "stream_plaintext_size")
    return plaintext.value


class ChunkSpan(NamedTuple):
    """Where one chunk lies: its sealed bytes in the stream, its bytes in the plaintext."""

    sealed_offset: int
    sealed_len: int
    plaintext_offset: int
    plaintext_len: int


def _span(function, pointer: int, index: int, what: str) -> ChunkSpan:
    span = C.CStreamChunkSpan()
    status = function(pointer, index, byref(span))
    if status != C.OK:
        C.raise_for(status, what)
    return ChunkSpan(span.sealed_offset, span.sealed_len, span.plaintext_offset, span.plaintext_len)


def _count(function, pointer: int, what: str) -> int:
    count = c_uint64()
    status = function(pointer, byref(count))
    if status != C.OK:
        C.raise_for(status, what)
    return count.value


def _index(index: object, count: int, what: str) -> int:
    """Gives |index|, a chunk's index, below |count|; raises TypeError or ValueError otherwise."""
    number = _uint64(index, "index")
    if number >= count:
        raise ValueError(f"{what}: chunk {number} is out of range: the stream has {count}")
    return number


# --- Chunks, in any order ---------------------------------------------------------------


class StreamSealer(HandleOwner):
    """Seals a plaintext of a length known beforehand, chunk by chunk, in any order.

    The stream is ``header`` followed by each chunk's seal_chunk() at its
    chunk_span()'s sealed_offset. Several threads may seal chunks at once
    (the library runs without the interpreter's lock); each index is sealed
    once only, so that no nonce serves two plaintexts. The sealer owns the
    stream's subkey, which the library wipes when it is closed or collected;
    the master key is only borrowed while it is made.
    """

    __slots__ = ("_handle", "_header", "_count")

    def __init__(self, master_key: Key, label: BytesLike, plaintext_size: int) -> None:
        """Draws the stream's salt and derives its subkey, for |plaintext_size| bytes of plaintext.

        Raises TypeError for an argument of a wrong type, ValueError for a
        master key that is not KEY_SIZE bytes or a closed StorageKey, and for
        a plaintext longer than a stream holds, and RandomSourceError when
        the random source fails.
        """
        size = _uint64(plaintext_size, "plaintext_size")
        held: Held = []
        handle = c_void_p()
        try:
            key_arg = borrow_key(master_key, "master_key", held)
            label_arg, label_len = readable(label, "label")
            stream_sealed_size(size)  # ValueError for a plaintext too long
            status = C.lib.kestrom_stream_sealer_new(
                key_arg, label_arg, label_len, size, byref(handle)
            )
        finally:
            give_back(held)
        if status != C.OK:
            C.raise_for(status, "StreamSealer")
        self._handle = SharedHandle(handle.value, "kestrom_stream_sealer_free", "stream sealer")
        header = C.output(C.STREAM_HEADER_SIZE)
        with self._handle as sealer:
            status = C.lib.kestrom_stream_sealer_header(sealer, header)
            if status != C.OK:
                C.raise_for(status, "StreamSealer.header")
            self._count = _count(
                C.lib.kestrom_stream_sealer_chunk_count, sealer, "StreamSealer.chunk_count"
            )
        self._header = C.result(header, C.STREAM_HEADER_SIZE)

    @property
    def header(self) -> bytes:
        """The stream's first STREAM_HEADER_SIZE bytes: its version and salt."""
        return self._header

    @property
    def chunk_count(self) -> int:
        """The number of chunks, one at least."""
        return self._count

    def chunk_span(self, index: int) -> ChunkSpan:
        """Gives where chunk |index| lies. Raises ValueError for an index out of range."""
        number = _index(index, self._count, "StreamSealer.chunk_span")
        with self._handle as sealer:
            return _span(
                C.lib.kestrom_stream_sealer_chunk_span, sealer, number, "StreamSealer.chunk_span"
            )

    def seal_chunk(self, index: int, chunk: BytesLike) -> bytes:
        """Seals |chunk|, the plaintext of chunk |index|: exactly its span's plaintext_len bytes.

        Gives the sealed chunk, its span's sealed_len bytes; the last index is
        sealed as the final chunk. Raises ValueError for an index out of
        range, a chunk of another length, and an index sealed before.
        """
        number = _index(index, self._count, "StreamSealer.seal_chunk")
        held: Held = []
        try:
            with self._handle as sealer:
                span = _span(C.lib.kestrom_stream_sealer_chunk_span, sealer, number, "StreamSealer")
                chunk_arg, chunk_len = borrow_secret(chunk, "chunk", held)
                if chunk_len != span.plaintext_len:
                    raise ValueError(
                        f"StreamSealer.seal_chunk: chunk {number} holds {span.plaintext_len} "
                        f"bytes, not {chunk_len}"
                    )
                out = C.output(span.sealed_len)
                written = c_size_t()
                status = C.lib.kestrom_stream_sealer_seal_chunk(
                    sealer, number, chunk_arg, chunk_len, out, span.sealed_len, byref(written)
                )
        finally:
            give_back(held)
        if status == C.INVALID_ARGUMENT:
            raise ValueError(f"StreamSealer.seal_chunk: chunk {number} was sealed before")
        if status != C.OK:
            C.raise_for(status, "StreamSealer.seal_chunk")
        return C.result(out, written.value)

    def __repr__(self) -> str:
        if self.closed:
            return "<kestrom.StreamSealer (closed)>"
        return f"<kestrom.StreamSealer of {self._count} chunks>"

    def __reduce_ex__(self, protocol: object):
        raise TypeError("a StreamSealer cannot be copied or pickled")


class StreamOpener(HandleOwner):
    """Opens the chunks of a stream of a known length, in any order: random access.

    Made by StreamOpener.from_header(). A chunk that opens is authentic and
    in its place, but a stream cut short at a chunk boundary still has
    chunks that open: verify_final() the final chunk before trusting the
    stream's length. Several threads may open chunks at once. The opener
    owns the stream's subkey, which the library wipes when it is closed or
    collected.
    """

    __slots__ = ("_handle", "_count", "_size")

    def __init__(self) -> None:
        raise TypeError("make a StreamOpener with StreamOpener.from_header()")

    @classmethod
    def from_header(
        cls, master_key: Key, label: BytesLike, header: BytesLike, sealed_size: int
    ) -> Optional["StreamOpener"]:
        """Reads |header|, a stream's first STREAM_HEADER_SIZE bytes, for a stream of |sealed_size|.

        None for a header of another length or version, and for a length no
        stream has. Raises TypeError for an argument of a wrong type, and
        ValueError for a master key that is not KEY_SIZE bytes or a closed
        StorageKey, or a negative size.
        """
        size = _uint64(sealed_size, "sealed_size")
        held: Held = []
        try:
            key_arg = borrow_key(master_key, "master_key", held)
            label_arg, label_len = readable(label, "label")
            header_arg, header_len = readable(header, "header")
            pointer = C.new_handle(
                lambda out: C.lib.kestrom_stream_opener_new(
                    key_arg, label_arg, label_len, header_arg, header_len, size, out
                ),
                "StreamOpener.from_header",
            )
        finally:
            give_back(held)
        if pointer is None:
            return None
        self = cls.__new__(cls)
        self._handle = SharedHandle(pointer, "kestrom_stream_opener_free", "stream opener")
        with self._handle as opener:
            self._count = _count(
                C.lib.kestrom_stream_opener_chunk_count, opener, "StreamOpener.chunk_count"
            )
            self._size = _count(
                C.lib.kestrom_stream_opener_plaintext_size, opener, "StreamOpener.plaintext_size"
            )
        return self

    @property
    def chunk_count(self) -> int:
        """The number of chunks, one at least."""
        return self._count

    @property
    def plaintext_size(self) -> int:
        """The length of the plaintext, if the stream is complete (verify_final)."""
        return self._size

    def chunk_span(self, index: int) -> ChunkSpan:
        """Gives where chunk |index| lies. Raises ValueError for an index out of range."""
        number = _index(index, self._count, "StreamOpener.chunk_span")
        with self._handle as opener:
            return _span(
                C.lib.kestrom_stream_opener_chunk_span, opener, number, "StreamOpener.chunk_span"
            )

    def chunk_at(self, plaintext_offset: int) -> int:
        """Gives the index of the chunk that holds plaintext byte |plaintext_offset|.

        The chunk count for an offset at or past the end. Raises ValueError
        for a negative offset.
        """
        offset = _uint64(plaintext_offset, "plaintext_offset")
        index = c_uint64()
        with self._handle as opener:
            status = C.lib.kestrom_stream_opener_chunk_at(opener, offset, byref(index))
        if status != C.OK:
            C.raise_for(status, "StreamOpener.chunk_at")
        return index.value

    def _open_into(self, index: int, sealed: object, out: object, capacity: int) -> bool:
        """Opens |sealed| as chunk |index| into |out| (a pointer argument of |capacity| bytes).

        False, with |out| zeroed, when it does not open.
        """
        sealed_arg, sealed_len = readable(sealed, "sealed_chunk")
        written = c_size_t()
        with self._handle as opener:
            status = C.lib.kestrom_stream_opener_open_chunk(
                opener, index, sealed_arg, sealed_len, out, capacity, byref(written)
            )
        if status == C.ABSENT:
            return False
        if status != C.OK:
            C.raise_for(status, "StreamOpener.open_chunk")
        return True

    def open_chunk(self, index: int, sealed_chunk: BytesLike) -> Optional[bytes]:
        """Verifies |sealed_chunk| as chunk |index| and gives its plaintext.

        None when it does not open: another length, place, stream, key or
        label, or any byte changed. Raises ValueError for an index out of
        range.
        """
        number = _index(index, self._count, "StreamOpener.open_chunk")
        size = self.chunk_span(number).plaintext_len
        out = C.output(size)
        if not self._open_into(number, sealed_chunk, out, size):
            return None
        return C.result(out, size)

    def verify_final(self, sealed_chunk: BytesLike) -> bool:
        """Tells whether |sealed_chunk| opens as the stream's final chunk: that it is not cut short.

        Its plaintext is wiped.
        """
        sealed_arg, sealed_len = readable(sealed_chunk, "sealed_chunk")
        with self._handle as opener:
            status = C.lib.kestrom_stream_opener_verify_final(opener, sealed_arg, sealed_len)
        if status == C.ABSENT:
            return False
        if status != C.OK:
            C.raise_for(status, "StreamOpener.verify_final")
        return True

    def __repr__(self) -> str:
        if self.closed:
            return "<kestrom.StreamOpener (closed)>"
        return f"<kestrom.StreamOpener of {self._count} chunks>"

    def __reduce_ex__(self, protocol: object):
        raise TypeError("a StreamOpener cannot be copied or pickled")


# --- Streams over file objects -----------------------------------------------------------


def _write_all(fileobj: object, data: bytes) -> None:
    """Writes all of |data| to |fileobj|, as many write() calls as it takes."""
    view = memoryview(data)
    while view:
        written = fileobj.write(view)  # type: ignore[attr-defined]
        if written is None:
            raise BlockingIOError(0, "the file object took no bytes (it does not block)")
        if written <= 0:
            raise OSError(f"the file object took {written} bytes of {len(view)}")
        view = view[written:]


def _read_exactly(fileobj: object, into: memoryview) -> int:
    """Reads into |into| until it is full or |fileobj| ends; gives the number of bytes read."""
    got = 0
    while got < len(into):
        if hasattr(fileobj, "readinto"):
            n = fileobj.readinto(into[got:])  # type: ignore[attr-defined]
        else:
            data = fileobj.read(len(into) - got)  # type: ignore[attr-defined]
            n = None if data is None else len(data)
            if n:
                into[got : got + n] = data
        if n is None:
            raise BlockingIOError(0, "the file object has no bytes now (it does not block)")
        if n == 0:
            break
        got += n
    return got


def _writable_view(b: object) -> memoryview:
    view = memoryview(b)  # type: ignore[arg-type]
    if view.readonly:
        raise TypeError("readinto() needs a writable buffer")
    return view.cast("B") if view.format != "B" or view.ndim != 1 else view


class StreamWriter(io.RawIOBase):
    """Seals what is written to it into a stream, written to |fileobj| as it goes.

    A writable raw stream of the io module: write() takes bytes in pieces
    of any length, seals each chunk once it is whole and a byte follows it,
    and writes it to |fileobj| at once, holding back at most one chunk in
    the library's memory. close() seals that chunk as the final one, writes
    it, and flushes |fileobj|, which it leaves open (it is the caller's).
    Leaving a ``with`` block closes it in the same way; leaving it by an
    exception, or the collection of a writer never closed, releases the
    writer without the final chunk, so that what was written is not a
    complete stream and every reader refuses it. The held plaintext and the
    stream's subkey are wiped when the writer is released.
    """

    def __init__(self, master_key: Key, label: BytesLike, fileobj: object) -> None:
        """Makes a writer of a stream under |master_key| and |label|, and writes its header.

        Raises TypeError for an argument of a wrong type (a |fileobj|
        without write()), ValueError for a master key that is not KEY_SIZE
        bytes or a closed StorageKey, RandomSourceError when the random
        source fails, and what |fileobj|.write raises.
        """
        super().__init__()
        self._lock = threading.Lock()
        self._failed = False
        self._abandoned = False
        if not callable(getattr(fileobj, "write", None)):
            raise TypeError(f"fileobj must have a write() method: {type(fileobj).__name__}")
        held: Held = []
        handle = c_void_p()
        try:
            key_arg = borrow_key(master_key, "master_key", held)
            label_arg, label_len = readable(label, "label")
            status = C.lib.kestrom_stream_writer_new(key_arg, label_arg, label_len, byref(handle))
        finally:
            give_back(held)
        if status != C.OK:
            C.raise_for(status, "StreamWriter")
        self._handle = ExclusiveHandle(handle.value, "kestrom_stream_writer_free", "stream writer")
        self._fileobj = fileobj
        header = C.output(C.STREAM_HEADER_SIZE)
        with self._handle as writer:
            status = C.lib.kestrom_stream_writer_header(writer, header)
        if status != C.OK:
            C.raise_for(status, "StreamWriter.header")
        try:
            _write_all(fileobj, C.result(header, C.STREAM_HEADER_SIZE))
        except BaseException:
            self._abandon()
            raise

    def writable(self) -> bool:
        self._check_open()
        return True

    def readable(self) -> bool:
        self._check_open()
        return False

    def seekable(self) -> bool:
        self._check_open()
        return False

    def readinto(self, b: object) -> int:
        raise io.UnsupportedOperation("a StreamWriter is not readable")

    def _check_open(self) -> None:
        if self.closed:
            raise ValueError("the stream writer is closed")

    def write(self, b: object) -> int:
        """Seals the bytes of |b| (any bytes-like object) and writes the chunks they complete.

        Gives their number: all of them. Raises TypeError for what is not
        bytes-like, ValueError when the writer is closed or the plaintext
        would be longer than a stream holds, OSError when an earlier write
        to |fileobj| failed (the stream is then broken, and close() does
        not complete it), and what |fileobj|.write raises.
        """
        with self._lock:
            self._check_open()
            if self._failed:
                raise OSError("the stream is broken: an earlier write to its file object failed")
            held: Held = []
            try:
                data_arg, data_len = borrow_secret(b, "data", held)
                start = _address(data_arg) if data_len else 0
                done = 0
                # A chunk of plaintext a call, so that memory stays of the order of a chunk.
                while done < data_len:
                    piece = min(C.STREAM_CHUNK_SIZE, data_len - done)
                    try:
                        sealed = self._update(c_char_p(start + done), piece)
                    except BaseException:
                        # Part of |b| was taken already: the caller cannot tell how much.
                        self._failed = self._failed or done > 0
                        raise
                    done += piece
                    if sealed:
                        self._write(sealed)
            finally:
                give_back(held)
            return data_len

    def _update(self, data: object, length: int) -> bytes:
        size = c_size_t()
        written = c_size_t()
        with self._handle as writer:
            status = C.lib.kestrom_stream_writer_update_size(writer, length, byref(size))
            if status == C.INVALID_ARGUMENT:
                raise ValueError("StreamWriter.write: the plaintext is longer than a stream holds")
            if status != C.OK:
                C.raise_for(status, "StreamWriter.write")
            out = C.output(size.value)
            status = C.lib.kestrom_stream_writer_update(
                writer, data, length, out, size.value, byref(written)
            )
        if status != C.OK:
            C.raise_for(status, "StreamWriter.write")
        return C.result(out, written.value)

    def _write(self, sealed: bytes) -> None:
        try:
            _write_all(self._fileobj, sealed)
        except BaseException:
            self._failed = True
            raise

    def close(self) -> None:
        """Seals the held-back plaintext as the final chunk, writes it, and releases the writer.

        Flushes |fileobj| then, and leaves it open. Calling it again does
        nothing. Raises what |fileobj|'s write and flush raise; the writer
        is released in any case.
        """
        with self._lock:
            if self.closed:
                return
            try:
                if not self._abandoned and not self._failed:
                    self._finish()
            finally:
                self._release()
                super().close()

    def _finish(self) -> None:
        size = c_size_t()
        written = c_size_t()
        with self._handle as writer:
            status = C.lib.kestrom_stream_writer_finish_size(writer, byref(size))
            if status != C.OK:
                C.raise_for(status, "StreamWriter.close")
            out = C.output(size.value)
            status = C.lib.kestrom_stream_writer_finish(writer, out, size.value, byref(written))
        if status != C.OK:
            C.raise_for(status, "StreamWriter.close")
        self._write(C.result(out, written.value))
        flush = getattr(self._fileobj, "flush", None)
        if callable(flush):
            flush()

    def _release(self) -> None:
        handle = getattr(self, "_handle", None)
        if handle is not None:
            handle.close()
        self._fileobj = None

    def _abandon(self) -> None:
        """Releases the writer without the final chunk: what was written is no complete stream."""
        self._abandoned = True
        self.close()

    def __exit__(self, exc_type: object, *rest: object) -> None:
        if exc_type is not None:
            self._abandon()
        else:
            self.close()

    def __del__(self) -> None:
        # A writer that nobody closed is not finished: the stream stays incomplete.
        if not getattr(self, "_lock", None) or self.closed:
            return
        self._abandon()

    def __repr__(self) -> str:
        return "<kestrom.StreamWriter (closed)>" if self.closed else "<kestrom.StreamWriter>"

    def __reduce_ex__(self, protocol: object):
        raise TypeError("a StreamWriter cannot be copied or pickled")


class StreamReader(io.RawIOBase):
    """Opens the stream in |fileobj| under |master_key| and |label|, as a readable raw stream.

    The stream runs from |fileobj|'s position when the reader is made to
    its end. Each chunk's plaintext is given out only once the chunk has
    verified; a chunk that does not open, a stream that ends before its
    final chunk or goes on after it, raises StreamError (an OSError) from
    the read that meets it, and every later read raises it too. Reading
    reaches its end (b"") only once the final chunk has verified.

    When |fileobj| is seekable the reader is too, with seek() and tell()
    over the plaintext as a file's: it verifies the final chunk before the
    first seek (StreamError when it does not open: the stream was cut
    short), a seek past the end is allowed and reads b"" there, and a read
    gives all the bytes asked for up to the end, across chunks. Otherwise
    it reads |fileobj| in order, as a pipe.

    The plaintext of the chunk being read is held in the package's memory
    between reads, and wiped when the next chunk replaces it and when the
    reader is closed or collected; so is the subkey, in the library's. The
    reader leaves |fileobj| open.
    """

    def __init__(self, master_key: Key, label: BytesLike, fileobj: object) -> None:
        """Makes a reader of the stream in |fileobj|.

        When |fileobj| is seekable it reads the stream's header and length
        now (what does not open is told by the first read or seek). Raises
        TypeError for an argument of a wrong type (a |fileobj| without
        read()), ValueError for a master key that is not KEY_SIZE bytes or a
        closed StorageKey, and what |fileobj| raises.
        """
        super().__init__()
        self._lock = threading.Lock()
        self._fileobj = fileobj
        self._position = 0
        self._failure: Optional[str] = None
        self._held: Optional[ctypes.Array] = None  # plaintext of the package's own
        self._opener: Optional[StreamOpener] = None
        self._reader: Optional[ExclusiveHandle] = None
        if not callable(getattr(fileobj, "read", None)):
            raise TypeError(f"fileobj must have a read() method: {type(fileobj).__name__}")
        seekable = getattr(fileobj, "seekable", None)
        self._seekable = bool(callable(seekable) and seekable())
        if self._seekable:
            self._open_seekable(master_key, label)
        else:
            held: Held = []
            handle = c_void_p()
            try:
                key_arg = borrow_key(master_key, "master_key", held)
                label_arg, label_len = readable(label, "label")
                status = C.lib.kestrom_stream_reader_new(
                    key_arg, label_arg, label_len, byref(handle)
                )
            finally:
                give_back(held)
            if status != C.OK:
                C.raise_for(status, "StreamReader")
            self._reader = ExclusiveHandle(
                handle.value, "kestrom_stream_reader_free", "stream reader"
            )
            self._start = 0  # the held plaintext not given out yet: [start, end)
            self._end = 0
            self._ended = False

    # --- seekable: chunks opened where they lie --------------------------------------

    def _open_seekable(self, master_key: Key, label: BytesLike) -> None:
        fileobj = self._fileobj
        self._base = fileobj.tell()  # type: ignore[attr-defined]
        sealed_size = fileobj.seek(0, io.SEEK_END) - self._base  # type: ignore[attr-defined]
        fileobj.seek(self._base)  # type: ignore[attr-defined]
        header = bytearray(C.STREAM_HEADER_SIZE)
        got = _read_exactly(fileobj, memoryview(header))
        opener = StreamOpener.from_header(
            master_key, label, memoryview(header)[:got], max(sealed_size, 0)
        )
        if opener is None:
            self._failure = "it is not a stream: no stream has its header or length"
            return
        self._opener = opener
        self._sealed = bytearray(C.STREAM_SEALED_CHUNK_SIZE)
        self._held_index: Optional[int] = None
        self._complete = False  # the final chunk has verified

    def _fail(self, why: str) -> None:
        self._failure = why
        self._drop_held()
        raise StreamError(f"the stream does not verify: {why}")

    def _check_failure(self) -> None:
        if self._failure is not None:
            raise StreamError(f"the stream does not verify: {self._failure}")

    def _read_sealed(self, span: ChunkSpan) -> memoryview:
        """Reads chunk |span|'s sealed bytes from the file into the package's buffer."""
        if span.sealed_len > len(self._sealed):
            self._sealed = bytearray(span.sealed_len)
        self._fileobj.seek(self._base + span.sealed_offset)  # type: ignore[union-attr]
        view = memoryview(self._sealed)[: span.sealed_len]
        if _read_exactly(self._fileobj, view) != span.sealed_len:
            self._fail("it ends inside a chunk: the file is shorter than when it was opened")
        return view

    def _verify_final(self) -> None:
        opener = self._opener
        assert opener is not None
        if self._complete:
            return
        span = opener.chunk_span(opener.chunk_count - 1)
        if not opener.verify_final(self._read_sealed(span)):
            self._fail("its final chunk does not open: it is cut short or not this stream")
        self._complete = True

    def _open_chunk(self, index: int, span: ChunkSpan, out: object, capacity: int) -> None:
        opener = self._opener
        assert opener is not None
        if not opener._open_into(index, self._read_sealed(span), out, capacity):
            self._fail(f"chunk {index} does not open")
        if index == opener.chunk_count - 1:
            self._complete = True

    def _readinto_seekable(self, view: memoryview, address: int) -> int:
        opener = self._opener
        assert opener is not None
        size = opener.plaintext_size
        got = 0
        while got < len(view) and self._position < size:
            index = opener.chunk_at(self._position)
            span = opener.chunk_span(index)
            within = self._position - span.plaintext_offset
            room = len(view) - got
            if self._held_index != index and within == 0 and room >= span.plaintext_len:
                # A whole chunk asked for: opened straight into the caller's buffer.
                target = (c_char * span.plaintext_len).from_address(address + got)
                self._open_chunk(index, span, target, span.plaintext_len)
                take = span.plaintext_len
            else:
                if self._held_index != index:
                    self._hold(span.plaintext_len)
                    self._held_index = None
                    self._open_chunk(index, span, self._held, span.plaintext_len)
                    self._held_index = index
                take = min(span.plaintext_len - within, room)
                ctypes.memmove(address + got, self._held_address() + within, take)
            got += take
            self._position += take
        if got == 0 and len(view) > 0:
            self._verify_final()  # the end: given only once the final chunk has verified
        return got

    # --- in order: the library's reader -----------------------------------------------

    def _readinto_sequential(self, view: memoryview, address: int) -> Optional[int]:
        got = 0
        while got < len(view):
            if self._start < self._end:
                take = min(self._end - self._start, len(view) - got)
                ctypes.memmove(address + got, self._held_address() + self._start, take)
                self._start += take
                got += take
                continue
            if self._ended:
                break
            data = self._fileobj.read(C.STREAM_SEALED_CHUNK_SIZE)  # type: ignore[union-attr]
            if data is None:  # a file object that does not block, with nothing now
                return got or None
            if data:
                self._reader_update(data)
            else:
                self._reader_finish()
        self._position += got
        return got

    def _reader_update(self, data: object) -> None:
        data_arg, data_len = readable(data, "the file object's bytes")
        size = c_size_t()
        written = c_size_t()
        with self._reader as reader:  # type: ignore[union-attr]
            status = C.lib.kestrom_stream_reader_update_size(reader, data_len, byref(size))
            if status != C.OK:
                C.raise_for(status, "StreamReader.read")
            self._hold(size.value)
            status = C.lib.kestrom_stream_reader_update(
                reader, data_arg, data_len, self._held, size.value, byref(written)
            )
        self._received(status, written.value, "a chunk does not open")

    def _reader_finish(self) -> None:
        size = c_size_t()
        written = c_size_t()
        with self._reader as reader:  # type: ignore[union-attr]
            status = C.lib.kestrom_stream_reader_finish_size(reader, byref(size))
            if status != C.OK:
                C.raise_for(status, "StreamReader.read")
            self._hold(size.value)
            status = C.lib.kestrom_stream_reader_finish(
                reader, self._held, size.value, byref(written)
            )
        self._ended = True
        self._received(status, written.value, "it ends before its final chunk, or goes on after it")

    def _received(self, status: int, length: int, why: str) -> None:
        if status == C.ABSENT:
            self._fail(why)
        if status != C.OK:
            C.raise_for(status, "StreamReader.read")
        self._start, self._end = 0, length

    # --- the held plaintext --------------------------------------------------------------

    def _hold(self, size: int) -> None:
        """Makes the held buffer at least |size| bytes (and a chunk), wiping what it held."""
        if self._held is not None and len(self._held) >= size:
            _wipe(self._held)
            return
        self._drop_held()
        self._held = ctypes.create_string_buffer(max(size, C.STREAM_CHUNK_SIZE))

    def _held_address(self) -> int:
        assert self._held is not None
        return addressof(self._held)

    def _drop_held(self) -> None:
        _wipe(self._held)
        self._held = None
        if self._seekable:
            self._held_index = None
        else:
            self._start = self._end = 0

    # --- the raw stream ---------------------------------------------------------------------

    def _check_open(self) -> None:
        if self.closed:
            raise ValueError("the stream reader is closed")

    def readable(self) -> bool:
        self._check_open()
        return True

    def writable(self) -> bool:
        self._check_open()
        return False

    def seekable(self) -> bool:
        self._check_open()
        return self._seekable

    def write(self, b: object) -> int:
        raise io.UnsupportedOperation("a StreamReader is not writable")

    def readinto(self, b: object) -> Optional[int]:
        """Reads plaintext into |b|, a writable buffer: as many bytes as it holds, up to the end.

        Gives the number read, 0 at the end. Raises StreamError when the
        stream stops verifying, ValueError when the reader is closed, and
        what |fileobj| raises.
        """
        view = _writable_view(b)
        with self._lock:
            self._check_open()
            self._check_failure()
            if len(view) == 0:
                return 0
            address = addressof((c_char * len(view)).from_buffer(view))
            if self._seekable:
                return self._readinto_seekable(view, address)
            return self._readinto_sequential(view, address)

    def read(self, size: Optional[int] = -1) -> Optional[bytes]:
        """Reads up to |size| bytes of plaintext (all that is left when -1 or None), as bytes.

        b"" at the end. Raises as readinto() does.
        """
        if size is None or size < 0:
            return self.readall()
        if size == 0:
            self.readinto(bytearray())  # ValueError when closed, StreamError when failed
            return b""
        if self._seekable and self._opener is not None:
            # Not more than what is left, and a byte at the end, which tells the end.
            size = min(size, max(self._opener.plaintext_size - self._position, 1))
        out = C.output(size)
        holder = (c_char * size).from_address(_address(out))
        got = self.readinto(memoryview(holder).cast("B"))
        if got is None:
            C.result(out, 0)  # wipes it
            return None
        return C.result(out, got)

    def readall(self) -> bytes:
        """Reads all the plaintext left, as bytes. Raises as readinto() does."""
        if self._seekable and self._opener is not None and not self.closed:
            left = self._opener.plaintext_size - self._position
            whole = self.read(left) if left > 0 else b""
            with self._lock:  # the end, given only once the final chunk has verified
                self._check_open()
                self._check_failure()
                self._verify_final()
            return whole  # type: ignore[return-value]
        pieces = []
        while True:
            piece = self.read(C.STREAM_CHUNK_SIZE)
            if not piece:
                break
            pieces.append(piece)
        return b"".join(pieces)

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        """Moves to plaintext byte |offset| from the start, the position or the end (|whence|).

        Gives the new position; a position past the end is allowed. Verifies
        the final chunk before the first seek. Raises io.UnsupportedOperation
        when |fileobj| is not seekable, StreamError when the stream does not
        verify, ValueError for a negative position or an unknown |whence|,
        and TypeError for an offset that is not an int.
        """
        offset = operator.index(offset)
        with self._lock:
            self._check_open()
            if not self._seekable:
                raise io.UnsupportedOperation("the stream's file object is not seekable")
            self._check_failure()
            self._verify_final()
            opener = self._opener
            assert opener is not None
            if whence == io.SEEK_SET:
                position = offset
            elif whence == io.SEEK_CUR:
                position = self._position + offset
            elif whence == io.SEEK_END:
                position = opener.plaintext_size + offset
            else:
                raise ValueError(f"whence must be SEEK_SET, SEEK_CUR or SEEK_END, not {whence}")
            if position < 0:
                raise ValueError(f"negative seek position {position}")
            self._position = position
            return position

    def tell(self) -> int:
        """Gives the position in the plaintext: how many bytes were read, or where seek() moved."""
        with self._lock:
            self._check_open()
            return self._position

    def truncate(self, size: Optional[int] = None) -> int:
        raise io.UnsupportedOperation("a StreamReader is not writable")

    def close(self) -> None:
        """Releases the reader, wiping the plaintext it holds; leaves |fileobj| open.

        Calling it again does nothing.
        """
        lock = getattr(self, "_lock", None)
        if lock is None:
            super().close()
            return
        with lock:
            if self.closed:
                return
            _wipe(getattr(self, "_held", None))
            self._held = None
            if getattr(self, "_opener", None) is not None:
                self._opener.close()  # type: ignore[union-attr]
            if getattr(self, "_reader", None) is not None:
                self._reader.close()  # type: ignore[union-attr]
            self._fileobj = None
            super().close()

    def __repr__(self) -> str:
        return "<kestrom.StreamReader (closed)>" if self.closed else "<kestrom.StreamReader>"

    def __reduce_ex__(self, protocol: object):
        raise TypeError("a StreamReader cannot be copied or pickled")


# --- Files ---------------------------------------------------------------------------------


def _path(value: object, what: str) -> bytes:
    """Gives the bytes of the path |value| (str, bytes or os.PathLike), as the os module encodes it.

    Raises TypeError for anything else, and ValueError for an empty path
    and one with a NUL in it.
    """
    try:
        path = os.fspath(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(
            f"{what} must be a path (str, bytes or os.PathLike), not {type(value).__name__}"
        ) from None
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError(f"{what} has a NUL byte in it")
    if not encoded:
        raise ValueError(f"{what} is empty")
    return encoded


def _threads(value: object) -> int:
    """Gives the thread count for the library: 0 (one per core) for None, else 1 and up."""
    if value is None:
        return 0
    if isinstance(value, bool):
        raise TypeError("threads must be an int or None, not bool")
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"threads must be an int or None, not {type(value).__name__}") from None
    if not 1 <= number <= _UINT_MAX:
        raise ValueError(f"threads must be 1 or more (None for one per core), not {number}")
    return number


def _file(function, what: str, master_key: Key, label: BytesLike, src, dst, threads) -> bool:
    source = _path(src, "src")
    destination = _path(dst, "dst")
    count = _threads(threads)
    error = c_int()
    held: Held = []
    try:
        key_arg = borrow_key(master_key, "master_key", held)
        label_arg, label_len = readable(label, "label")
        # The library runs without the interpreter's lock, on its own threads.
        status = function(key_arg, label_arg, label_len, source, destination, count, byref(error))
    finally:
        give_back(held)
    if status == C.OK:
        return True
    if status == C.ABSENT:
        return False
    if status == C.IO_ERROR and error.value != 0:
        raise OSError(error.value, os.strerror(error.value), os.fspath(src), None, os.fspath(dst))
    C.raise_for(status, what)


def seal_file(
    master_key: Key, label: BytesLike, src: Path, dst: Path, *, threads: Optional[int] = None
) -> bool:
    """Seals the file |src| into a stream at |dst| under |master_key| and |label|. Gives True.

    The chunks are sealed on up to |threads| threads (None: one per core;
    small files on the calling thread alone), without the interpreter's
    lock. The stream is written to a temporary file beside |dst| (mode 0600)
    and renamed to |dst| once whole; on any failure nothing new is at |dst|
    and no temporary file is left. Raises OSError with the errno when a
    file cannot be read or written (FileNotFoundError, PermissionError,
    EFBIG for a source longer than a stream holds...), RandomSourceError
    when the random source fails (the salt and the temporary file's name are
    drawn from it), TypeError for an argument of a wrong type,
    and ValueError for a master key that is not KEY_SIZE bytes or a closed
    StorageKey, an empty path, one with a NUL, and threads under 1.
    """
    return _file(C.lib.kestrom_stream_seal_file, "seal_file", master_key, label, src, dst, threads)


def open_file(
    master_key: Key, label: BytesLike, src: Path, dst: Path, *, threads: Optional[int] = None
) -> bool:
    """Opens the stream at |src| into its plaintext at |dst|: True, or False when it does not open.

    False when |src| is not a complete stream under |master_key| and
    |label| (a chunk that does not open, cut short, bytes after its end):
    then nothing new is at |dst| and no temporary file is left. The
    plaintext appears under |dst| only once every chunk, the final one
    included, has opened. Threads, and what it raises, as for seal_file
    (the temporary file's name is drawn from the random source here too).
    """
    return _file(C.lib.kestrom_stream_open_file, "open_file", master_key, label, src, dst, threads)

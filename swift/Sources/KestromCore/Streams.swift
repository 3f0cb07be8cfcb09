import CKestromCore

#if canImport(FoundationEssentials)
import FoundationEssentials
#else
import Foundation
#endif

#if canImport(Darwin)
import Darwin
#elseif canImport(Glibc)
import Glibc
#elseif canImport(Musl)
import Musl
#endif

// Streams at rest: a large record (an attachment, media, a backup) sealed in
// chunks under a subkey of the storage key, so that it is sealed and opened
// in memory of the order of a chunk, and any byte range can be read alone.
// Every size and every chunk's place comes from the library; the package only
// moves bytes between Swift and the C stream handles.
//
// A chunk that opens is authentic and in its place, but a stream is known
// complete only at its end: `openFile` makes the plaintext visible only once
// all of it opened, `StreamReader.finish()` and the end of `openStream`'s
// sequence tell it, and a `StreamOpener` checks the final chunk before it
// gives out a byte.
//
// This file holds the sizes, the writer, the sealer and the sequential
// reader; StreamOpener.swift the random-access reader; StreamFiles.swift the
// file functions.

/// The length of the stream that a plaintext of `plaintextSize` bytes seals
/// into; `nil` for a plaintext longer than a stream holds (256 TiB).
public func streamSealedSize(_ plaintextSize: UInt64) -> UInt64? {
  let size = kestrom_stream_sealed_size(plaintextSize)
  return size == 0 ? nil : size
}

/// The length of the plaintext that a stream of `sealedSize` bytes holds;
/// `nil` for a length that no stream has. It reads the length only.
public func streamPlaintextSize(_ sealedSize: UInt64) -> UInt64? {
  var size: UInt64 = 0
  let status = kestrom_stream_plaintext_size(sealedSize, &size)
  if status == KESTROM_ABSENT { return nil }
  expectOK(status, "kestrom_stream_plaintext_size")
  return size
}

/// Where one chunk of a stream lies: its sealed bytes in the stream and its
/// plaintext in the plaintext, as offsets and counts of bytes.
public struct StreamChunkSpan: Hashable, Sendable {
  public var sealedOffset: UInt64
  public var sealedCount: UInt64
  public var plaintextOffset: UInt64
  public var plaintextCount: UInt64

  init(_ span: kestrom_stream_chunk_span) {
    sealedOffset = span.sealed_offset
    sealedCount = span.sealed_len
    plaintextOffset = span.plaintext_offset
    plaintextCount = span.plaintext_len
  }
}

/// The refusal of a plaintext past what one stream holds.
private let tooLongText = "the plaintext is longer than a stream holds"

// --- the writer ------------------------------------------------------------------

/// Seals a plaintext of a length not known beforehand (a recording, an
/// export), given in pieces of any length.
///
/// Each call returns the stream's next bytes: `write(_:)` the header with the
/// first call and then every chunk as soon as it is whole and a byte follows
/// it (often nothing), `finish()` the rest and the final chunk. What they
/// return, in order, is the whole stream: append it to a file, a socket or a
/// buffer as it comes. At most one chunk of plaintext is held, in the
/// library's memory, and it is wiped by `finish()` or when the writer is
/// released; the writer's subkey too. The caller's plaintext is borrowed for
/// each call, never copied.
///
/// A writer is used by one task at a time: it is not `Sendable`.
public final class StreamWriter {
  private var handle: OpaquePointer?
  private var headerGiven = false

  private init(adopting handle: OpaquePointer) {
    self.handle = handle
  }

  deinit {
    kestrom_stream_writer_free(handle)
  }

  /// A writer of a new stream under the storage key `masterKey` and `label`,
  /// with a fresh salt.
  ///
  /// Throws `KestromError.randomSourceFailed` when the random source fails.
  public convenience init(masterKey: StorageKey, label: some ContiguousBytes) throws {
    try self.init(adopting: withKeyAndLabel(masterKey, label, StreamWriter.make))
  }

  /// A writer under the 32 bytes `masterKey`.
  ///
  /// Throws `KestromError.invalidArgument` for a key that is not 32 bytes.
  public convenience init(masterKey: some ContiguousBytes, label: some ContiguousBytes) throws {
    try self.init(adopting: withKeyAndLabel(masterKey, label, StreamWriter.make))
  }

  /// A writer under the UTF-8 bytes of `label`.
  public convenience init(masterKey: StorageKey, label: String) throws {
    try self.init(masterKey: masterKey, label: Array(label.utf8))
  }

  /// A writer under the 32 bytes `masterKey` and the UTF-8 bytes of `label`.
  public convenience init(masterKey: some ContiguousBytes, label: String) throws {
    try self.init(masterKey: masterKey, label: Array(label.utf8))
  }

  private static func make(
    _ key: UnsafePointer<UInt8>, _ label: UnsafePointer<UInt8>?, _ labelCount: Int
  ) throws -> OpaquePointer {
    var made: OpaquePointer?
    try check(kestrom_stream_writer_new(key, label, labelCount, &made), "kestrom_stream_writer_new")
    guard let made else { throw KestromError.internalError("kestrom_stream_writer_new made no writer") }
    return made
  }

  /// Takes the next bytes of the plaintext and returns the stream's bytes
  /// that are now ready (the header first), which may be none.
  ///
  /// Throws `KestromError.invalidArgument` after `finish()`, and for a
  /// plaintext that would grow past what a stream holds (256 TiB), taking
  /// nothing.
  public func write(_ plaintext: some ContiguousBytes) throws -> [UInt8] {
    let handle = try live()
    return try withExtendedLifetime(self) {
      try withInput(plaintext) { data, count in
        var size = 0
        try check(
          kestrom_stream_writer_update_size(handle, count, &size), "kestrom_stream_writer_update_size",
          invalid: tooLongText)
        return try emit(handle, size) { out, capacity, written in
          try check(
            kestrom_stream_writer_update(handle, data, count, out, capacity, &written),
            "kestrom_stream_writer_update", invalid: tooLongText)
        }
      }
    }
  }

  /// Seals what is held as the final chunk and returns the stream's last
  /// bytes (with the header, when nothing was written). The subkey and the
  /// held plaintext are wiped; the writer takes nothing more.
  ///
  /// Throws `KestromError.invalidArgument` when called twice.
  public func finish() throws -> [UInt8] {
    let handle = try live()
    let sealed = try withExtendedLifetime(self) {
      var size = 0
      expectOK(kestrom_stream_writer_finish_size(handle, &size), "kestrom_stream_writer_finish_size")
      return try emit(handle, size) { out, capacity, written in
        try check(kestrom_stream_writer_finish(handle, out, capacity, &written), "kestrom_stream_writer_finish")
      }
    }
    self.handle = nil
    kestrom_stream_writer_free(handle)
    return sealed
  }

  /// The array of the header, before the first bytes only, and the `size`
  /// bytes that `write` writes after it.
  private func emit(
    _ handle: OpaquePointer, _ size: Int, _ write: (UnsafeMutablePointer<UInt8>?, Int, inout Int) throws -> Void
  ) throws -> [UInt8] {
    let header = headerGiven ? 0 : KestromSize.streamHeader
    let sealed = try output(capacity: header + size) { out, capacity, written in
      if header > 0 { expectOK(kestrom_stream_writer_header(handle, out), "kestrom_stream_writer_header") }
      var body = 0
      try write(out.map { $0 + header }, capacity - header, &body)
      written = header + body
    }
    headerGiven = true
    return sealed
  }

  private func live() throws -> OpaquePointer {
    guard let handle else { throw KestromError.invalidArgument("the stream writer is finished") }
    return handle
  }
}

// --- the sealer ------------------------------------------------------------------

/// Seals a plaintext of a length known beforehand (a file, an attachment)
/// chunk by chunk, in any order and from several tasks at once: what sealing
/// on every core needs. The stream is `header`, then each chunk's sealed
/// bytes at its span's `sealedOffset`.
///
/// Each chunk is sealed once only, so that no nonce serves two plaintexts.
/// The sealer owns the stream's subkey, wiped when it is released; the
/// storage key is only borrowed. A sealer may be shared by several tasks and
/// threads: it is `Sendable`.
public final class StreamSealer: @unchecked Sendable {
  // @unchecked: the C interface lets any number of threads seal chunks of
  // one sealer at once, and everything else only reads it.
  private let handle: OpaquePointer

  /// The stream's first `KestromSize.streamHeader` bytes: the version and the
  /// salt.
  public let header: [UInt8]
  /// The number of chunks, 1 at least (an empty plaintext is one empty final
  /// chunk).
  public let chunkCount: Int

  private init(adopting handle: OpaquePointer) {
    self.handle = handle
    header = [UInt8](unsafeUninitializedCapacity: KestromSize.streamHeader) { buffer, count in
      expectOK(kestrom_stream_sealer_header(handle, buffer.baseAddress), "kestrom_stream_sealer_header")
      count = KestromSize.streamHeader
    }
    var count: UInt64 = 0
    expectOK(kestrom_stream_sealer_chunk_count(handle, &count), "kestrom_stream_sealer_chunk_count")
    chunkCount = Int(count)
  }

  deinit {
    kestrom_stream_sealer_free(handle)
  }

  /// A sealer of a plaintext of `plaintextSize` bytes under the storage key
  /// `masterKey` and `label`, with a fresh salt.
  ///
  /// Throws `KestromError.invalidArgument` for a plaintext longer than a
  /// stream holds (256 TiB), and `.randomSourceFailed` when the random source
  /// fails.
  public convenience init(masterKey: StorageKey, label: some ContiguousBytes, plaintextSize: UInt64) throws {
    try self.init(adopting: withKeyAndLabel(masterKey, label) { key, label, labelCount in
      try StreamSealer.make(key, label, labelCount, plaintextSize)
    })
  }

  /// A sealer under the 32 bytes `masterKey`.
  ///
  /// Throws `KestromError.invalidArgument` for a key that is not 32 bytes.
  public convenience init(masterKey: some ContiguousBytes, label: some ContiguousBytes, plaintextSize: UInt64) throws {
    try self.init(adopting: withKeyAndLabel(masterKey, label) { key, label, labelCount in
      try StreamSealer.make(key, label, labelCount, plaintextSize)
    })
  }

  /// A sealer under the UTF-8 bytes of `label`.
  public convenience init(masterKey: StorageKey, label: String, plaintextSize: UInt64) throws {
    try self.init(masterKey: masterKey, label: Array(label.utf8), plaintextSize: plaintextSize)
  }

  /// A sealer under the 32 bytes `masterKey` and the UTF-8 bytes of `label`.
  public convenience init(masterKey: some ContiguousBytes, label: String, plaintextSize: UInt64) throws {
    try self.init(masterKey: masterKey, label: Array(label.utf8), plaintextSize: plaintextSize)
  }

  private static func make(
    _ key: UnsafePointer<UInt8>, _ label: UnsafePointer<UInt8>?, _ labelCount: Int, _ plaintextSize: UInt64
  ) throws -> OpaquePointer {
    var made: OpaquePointer?
    try check(
      kestrom_stream_sealer_new(key, label, labelCount, plaintextSize, &made), "kestrom_stream_sealer_new",
      invalid: tooLongText)
    guard let made else { throw KestromError.internalError("kestrom_stream_sealer_new made no sealer") }
    return made
  }

  /// Where chunk `index` lies in the stream and in the plaintext.
  ///
  /// Throws `KestromError.invalidArgument` for an index outside
  /// `0..<chunkCount`.
  public func chunkSpan(_ index: Int) throws -> StreamChunkSpan {
    try withExtendedLifetime(self) { try StreamChunkSpan(span(index)) }
  }

  /// Seals `plaintext`, the plaintext of chunk `index` (exactly its span's
  /// `plaintextCount` bytes), into the chunk's sealed bytes (its span's
  /// `sealedCount`); the last index is sealed as the final chunk. The
  /// plaintext is borrowed, never copied.
  ///
  /// Throws `KestromError.invalidArgument`, sealing nothing, for an index
  /// outside `0..<chunkCount`, a plaintext of another length, and an index
  /// sealed before.
  public func sealChunk(_ index: Int, _ plaintext: some ContiguousBytes) throws -> [UInt8] {
    try withExtendedLifetime(self) {
      let span = try span(index)
      return try withInput(plaintext) { chunk, count in
        guard UInt64(count) == span.plaintext_len else {
          throw KestromError.invalidArgument("chunk \(index) holds \(span.plaintext_len) bytes, not \(count)")
        }
        return try output(capacity: Int(span.sealed_len)) { out, capacity, written in
          try check(
            kestrom_stream_sealer_seal_chunk(handle, UInt64(index), chunk, count, out, capacity, &written),
            "kestrom_stream_sealer_seal_chunk", invalid: "chunk \(index) was sealed before")
        }
      }
    }
  }

  /// Seals `plaintext`, the plaintext of chunk `index`, into `buffer`, which
  /// the caller owns and may reuse from chunk to chunk, and returns the
  /// number of sealed bytes written (the span's `sealedCount`); see
  /// `sealChunk(_:_:)`.
  ///
  /// Throws `KestromError.invalidArgument`, writing nothing, also for a
  /// buffer that is shorter than the sealed chunk.
  public func sealChunk(
    _ index: Int, _ plaintext: some ContiguousBytes, into buffer: UnsafeMutableRawBufferPointer
  ) throws -> Int {
    try withExtendedLifetime(self) {
      let span = try span(index)
      guard UInt64(buffer.count) >= span.sealed_len else {
        throw KestromError.invalidArgument("chunk \(index) seals into \(span.sealed_len) bytes, not \(buffer.count)")
      }
      return try withInput(plaintext) { chunk, count in
        guard UInt64(count) == span.plaintext_len else {
          throw KestromError.invalidArgument("chunk \(index) holds \(span.plaintext_len) bytes, not \(count)")
        }
        var written = 0
        try check(
          kestrom_stream_sealer_seal_chunk(
            handle, UInt64(index), chunk, count, buffer.baseAddress?.assumingMemoryBound(to: UInt8.self),
            buffer.count, &written),
          "kestrom_stream_sealer_seal_chunk", invalid: "chunk \(index) was sealed before")
        return written
      }
    }
  }

  private func span(_ index: Int) throws -> kestrom_stream_chunk_span {
    guard index >= 0, index < chunkCount else {
      throw KestromError.invalidArgument("chunk index \(index) is outside 0..<\(chunkCount)")
    }
    var span = kestrom_stream_chunk_span()
    expectOK(kestrom_stream_sealer_chunk_span(handle, UInt64(index), &span), "kestrom_stream_sealer_chunk_span")
    return span
  }
}

// --- the sequential reader -------------------------------------------------------

/// Opens a stream that comes as a sequence (a pipe, a download), its header
/// included, in pieces of any length: each call returns the plaintext of the
/// chunks that have verified, which may be none. A chunk's plaintext is given
/// out only once its tag has verified, but the stream is known complete only
/// when `finish()` returns: until then, what came out is authentic and in its
/// place, and may be all there is.
///
/// See `openStream(masterKey:label:sealed:)` for the same as an
/// `AsyncThrowingStream`. The reader holds a copy of the storage key until
/// the header is in, then the stream's subkey, and at most one sealed chunk,
/// all in the library's memory and wiped by `finish()` or when the reader is
/// released. A reader is used by one task at a time: it is not `Sendable`.
public final class StreamReader {
  private var handle: OpaquePointer?

  private init(adopting handle: OpaquePointer) {
    self.handle = handle
  }

  deinit {
    kestrom_stream_reader_free(handle)
  }

  /// A reader of streams sealed under the storage key `masterKey` and
  /// `label`.
  public convenience init(masterKey: StorageKey, label: some ContiguousBytes) throws {
    try self.init(adopting: withKeyAndLabel(masterKey, label, StreamReader.make))
  }

  /// A reader under the 32 bytes `masterKey`.
  ///
  /// Throws `KestromError.invalidArgument` for a key that is not 32 bytes.
  public convenience init(masterKey: some ContiguousBytes, label: some ContiguousBytes) throws {
    try self.init(adopting: withKeyAndLabel(masterKey, label, StreamReader.make))
  }

  /// A reader under the UTF-8 bytes of `label`.
  public convenience init(masterKey: StorageKey, label: String) throws {
    try self.init(masterKey: masterKey, label: Array(label.utf8))
  }

  /// A reader under the 32 bytes `masterKey` and the UTF-8 bytes of `label`.
  public convenience init(masterKey: some ContiguousBytes, label: String) throws {
    try self.init(masterKey: masterKey, label: Array(label.utf8))
  }

  private static func make(
    _ key: UnsafePointer<UInt8>, _ label: UnsafePointer<UInt8>?, _ labelCount: Int
  ) throws -> OpaquePointer {
    var made: OpaquePointer?
    try check(kestrom_stream_reader_new(key, label, labelCount, &made), "kestrom_stream_reader_new")
    guard let made else { throw KestromError.internalError("kestrom_stream_reader_new made no reader") }
    return made
  }

  /// Takes the next bytes of the stream and returns the plaintext of every
  /// chunk that is now whole, followed by a byte, and verified: the caller's
  /// to keep and to wipe.
  ///
  /// Throws `KestromError.streamDoesNotVerify` when the stream does not open
  /// (and on every later call: the reader has failed), and
  /// `.invalidArgument` after `finish()`.
  public func update(_ sealed: some ContiguousBytes) throws -> [UInt8] {
    let handle = try live()
    return try withExtendedLifetime(self) {
      try withInput(sealed) { data, count in
        var size = 0
        expectOK(kestrom_stream_reader_update_size(handle, count, &size), "kestrom_stream_reader_update_size")
        var opened = false
        let plaintext = try output(capacity: size) { out, capacity, written in
          opened = try checkOpened(
            kestrom_stream_reader_update(handle, data, count, out, capacity, &written), "kestrom_stream_reader_update")
        }
        guard opened else { throw KestromError.streamDoesNotVerify }
        return plaintext
      }
    }
  }

  /// Ends the stream: opens the chunk held as the final one and returns its
  /// plaintext. Once it returns, the stream is known whole. The subkey is
  /// wiped; the reader takes nothing more.
  ///
  /// Throws `KestromError.streamDoesNotVerify` when the stream was not
  /// complete (no whole header, an end before the final chunk, any byte after
  /// it, or a stream that failed before), and `.invalidArgument` when called
  /// twice. The reader is ended either way.
  public func finish() throws -> [UInt8] {
    let handle = try live()
    // The reader takes nothing after finish, whether the stream opened or
    // not: its handle goes now, wiping the subkey and the held chunk.
    defer {
      self.handle = nil
      kestrom_stream_reader_free(handle)
    }
    return try withExtendedLifetime(self) {
      var size = 0
      expectOK(kestrom_stream_reader_finish_size(handle, &size), "kestrom_stream_reader_finish_size")
      var opened = false
      let plaintext = try output(capacity: size) { out, capacity, written in
        opened = try checkOpened(
          kestrom_stream_reader_finish(handle, out, capacity, &written), "kestrom_stream_reader_finish")
      }
      guard opened else { throw KestromError.streamDoesNotVerify }
      return plaintext
    }
  }

  private func live() throws -> OpaquePointer {
    guard let handle else { throw KestromError.invalidArgument("the stream reader is finished") }
    return handle
  }
}

/// The plaintext of the stream that `sealed` gives in pieces (each any
/// `ContiguousBytes`: `Data`, `[UInt8]`), under the storage key `masterKey`
/// and `label`, as an `AsyncThrowingStream` of pieces of plaintext: each the
/// plaintext of the chunks that verified, the caller's to keep and to wipe.
/// It reads `sealed` only as fast as the plaintext is taken.
///
/// The sequence ends once the final chunk has opened and nothing follows it;
/// it throws `KestromError.streamDoesNotVerify` when a chunk does not open or
/// the stream is cut short or extended, and any error of `sealed`. A chunk
/// given out is authentic and in its place, but the stream is whole only
/// when the loop ends without an error: until then, keep what came out
/// apart. A task that is cancelled leaves the loop early, as with every
/// `AsyncThrowingStream`, without the end having been seen. One task reads
/// the sequence at a time; a second that waits for it at once throws
/// `KestromError.invalidArgument`.
public func openStream<Source: AsyncSequence & Sendable>(
  masterKey: StorageKey, label: some ContiguousBytes, sealed: Source
) throws -> AsyncThrowingStream<[UInt8], any Error> where Source.Element: ContiguousBytes {
  plaintextStream(try StreamReader(masterKey: masterKey, label: label), sealed)
}

/// The plaintext of a stream under the 32 bytes `masterKey`; see
/// `openStream(masterKey:label:sealed:)`. The key is copied into the
/// library's reader, wiped when the sequence is released.
///
/// Throws `KestromError.invalidArgument` for a key that is not 32 bytes.
public func openStream<Source: AsyncSequence & Sendable>(
  masterKey: some ContiguousBytes, label: some ContiguousBytes, sealed: Source
) throws -> AsyncThrowingStream<[UInt8], any Error> where Source.Element: ContiguousBytes {
  plaintextStream(try StreamReader(masterKey: masterKey, label: label), sealed)
}

/// The plaintext of a stream under the UTF-8 bytes of `label`.
public func openStream<Source: AsyncSequence & Sendable>(
  masterKey: StorageKey, label: String, sealed: Source
) throws -> AsyncThrowingStream<[UInt8], any Error> where Source.Element: ContiguousBytes {
  plaintextStream(try StreamReader(masterKey: masterKey, label: label), sealed)
}

/// The plaintext of a stream under the 32 bytes `masterKey` and the UTF-8
/// bytes of `label`.
public func openStream<Source: AsyncSequence & Sendable>(
  masterKey: some ContiguousBytes, label: String, sealed: Source
) throws -> AsyncThrowingStream<[UInt8], any Error> where Source.Element: ContiguousBytes {
  plaintextStream(try StreamReader(masterKey: masterKey, label: label), sealed)
}

private func plaintextStream<Source: AsyncSequence & Sendable>(
  _ reader: StreamReader, _ sealed: Source
) -> AsyncThrowingStream<[UInt8], any Error> where Source.Element: ContiguousBytes {
  let opening = Opening(reader, sealed)
  return AsyncThrowingStream(unfolding: { try await opening.next() })
}

/// The state of one `openStream` sequence: its reader and its source's
/// iterator, used by one `next()` at a time.
private final class Opening<Source: AsyncSequence>: @unchecked Sendable where Source.Element: ContiguousBytes {
  // @unchecked: `reader`, `iterator` and `ended` are used only by the call
  // of next() that set `busy`, which `lock` guards.
  private let reader: StreamReader
  private let source: Source
  private var iterator: Source.AsyncIterator?
  private var ended = false
  private let lock = Lock()
  private var busy = false

  init(_ reader: StreamReader, _ source: Source) {
    self.reader = reader
    self.source = source
  }

  /// The next piece of plaintext; nil once the stream has ended whole (and
  /// after it threw).
  func next() async throws -> [UInt8]? {
    try lock.withLock {
      guard !busy else { throw KestromError.invalidArgument("a stream's plaintext is read by one task at a time") }
      busy = true
    }
    defer { lock.withLock { busy = false } }
    guard !ended else { return nil }
    var iterator = self.iterator ?? source.makeAsyncIterator()
    defer { self.iterator = iterator }
    do {
      while let piece = try await iterator.next() {
        let plaintext = try reader.update(piece)
        if !plaintext.isEmpty { return plaintext }
      }
      ended = true
      let last = try reader.finish()
      return last.isEmpty ? nil : last
    } catch {
      ended = true
      throw error
    }
  }
}

// --- shared -------------------------------------------------------------------------

/// The file system path of the file URL `url`, NUL terminated, as the C file
/// functions take it.
func filePath(_ url: URL, _ what: StaticString) throws -> [CChar] {
  guard url.isFileURL else { throw KestromError.invalidArgument("\(what) is not a file URL: \(url)") }
  // The file system representation ends at a NUL: a path that holds one
  // would name another file.
  guard !url.path(percentEncoded: false).utf8.contains(0) else {
    throw KestromError.invalidArgument("\(what) holds a NUL: \(url)")
  }
  let path = url.withUnsafeFileSystemRepresentation { path in
    path.map { Array(UnsafeBufferPointer(start: $0, count: strlen($0) + 1)) }
  }
  guard let path, path.count > 1 else { throw KestromError.invalidArgument("\(what) has no file system path: \(url)") }
  return path
}

/// Calls `body` with the 32 bytes of the storage key `key` and the bytes of
/// `label`.
func withKeyAndLabel<R>(
  _ key: StorageKey, _ label: some ContiguousBytes,
  _ body: (UnsafePointer<UInt8>, UnsafePointer<UInt8>?, Int) throws -> R
) throws -> R {
  try key.withBytes { key in try withInput(label) { label, count in try body(key, label, count) } }
}

/// Calls `body` with the 32 bytes `key`, refused otherwise, and the bytes of
/// `label`.
func withKeyAndLabel<R>(
  _ key: some ContiguousBytes, _ label: some ContiguousBytes,
  _ body: (UnsafePointer<UInt8>, UnsafePointer<UInt8>?, Int) throws -> R
) throws -> R {
  try withFixed(key, size: KestromSize.key, "masterKey") { key in
    try withInput(label) { label, count in try body(key, label, count) }
  }
}

@inline(__always)
func bytePointer(_ raw: UnsafeRawBufferPointer) -> UnsafePointer<UInt8>? {
  raw.baseAddress?.assumingMemoryBound(to: UInt8.self)
}

/// A mutual exclusion lock of pthreads, for the few fields that a task
/// claims before it uses the rest.
final class Lock: @unchecked Sendable {
  // @unchecked: the mutex itself is what makes the uses safe.
  private let mutex: UnsafeMutablePointer<pthread_mutex_t>

  init() {
    mutex = .allocate(capacity: 1)
    mutex.initialize(to: pthread_mutex_t())
    pthread_mutex_init(mutex, nil)
  }

  deinit {
    pthread_mutex_destroy(mutex)
    mutex.deallocate()
  }

  func withLock<R>(_ body: () throws -> R) rethrows -> R {
    pthread_mutex_lock(mutex)
    defer { pthread_mutex_unlock(mutex) }
    return try body()
  }
}

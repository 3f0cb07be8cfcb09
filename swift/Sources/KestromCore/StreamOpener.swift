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

// The random-access reader of streams: byte ranges of a stream in a file or
// in memory, opening only the chunks that hold them.

/// Reads any byte range of the plaintext of a stream (what a media player
/// asks for), opening only the chunks that hold it. It reads a stream in a
/// file (`init?(masterKey:label:contentsOf:)`) or in memory
/// (`init?(masterKey:label:sealed:)`).
///
/// Before it gives out a byte it has verified the final chunk, so that a
/// stream cut short at a chunk boundary does not open, and
/// `plaintextSize` is the stream's true length. Each chunk read is verified
/// in its place; one that does not open (the file changed, a byte flipped)
/// throws `KestromError.streamDoesNotVerify`.
///
/// An opener may be read by several tasks and threads at once: it is
/// `Sendable`. It owns the stream's subkey and, for a file, a descriptor
/// open for reading, released with the opener; the storage key is only
/// borrowed. Each read's partial chunks are opened into a buffer of the
/// package's that is wiped before it is released; the plaintext returned is
/// the caller's to keep and to wipe.
public final class StreamOpener: @unchecked Sendable {
  // @unchecked: the C interface lets any number of threads open chunks of
  // one opener at once; the source is read with pread(2) or is immutable.
  private let handle: OpaquePointer
  private let source: SealedSource

  /// The length of the plaintext, in bytes.
  public let plaintextSize: UInt64

  private init(adopting handle: OpaquePointer, _ source: SealedSource) {
    self.handle = handle
    self.source = source
    var size: UInt64 = 0
    expectOK(kestrom_stream_opener_plaintext_size(handle, &size), "kestrom_stream_opener_plaintext_size")
    plaintextSize = size
  }

  deinit {
    kestrom_stream_opener_free(handle)
  }

  /// Opens the stream `sealed` (copied: it is not secret) under the storage
  /// key `masterKey` and `label`; `nil` when it is not a stream under them,
  /// or its final chunk does not open.
  public convenience init?(masterKey: StorageKey, label: some ContiguousBytes, sealed: some ContiguousBytes) throws {
    let source = SealedSource.bytes(sealed.withUnsafeBytes { Array($0) })
    guard let made = try withKeyAndLabel(masterKey, label, { try StreamOpener.make($0, $1, $2, source) })
    else { return nil }
    self.init(adopting: made, source)
  }

  /// Opens the stream `sealed` under the 32 bytes `masterKey`.
  ///
  /// Throws `KestromError.invalidArgument` for a key that is not 32 bytes.
  public convenience init?(
    masterKey: some ContiguousBytes, label: some ContiguousBytes, sealed: some ContiguousBytes
  ) throws {
    let source = SealedSource.bytes(sealed.withUnsafeBytes { Array($0) })
    guard let made = try withKeyAndLabel(masterKey, label, { try StreamOpener.make($0, $1, $2, source) })
    else { return nil }
    self.init(adopting: made, source)
  }

  /// Opens the stream `sealed` under the UTF-8 bytes of `label`.
  public convenience init?(masterKey: StorageKey, label: String, sealed: some ContiguousBytes) throws {
    try self.init(masterKey: masterKey, label: Array(label.utf8), sealed: sealed)
  }

  /// Opens the stream `sealed` under the 32 bytes `masterKey` and the UTF-8
  /// bytes of `label`.
  public convenience init?(masterKey: some ContiguousBytes, label: String, sealed: some ContiguousBytes) throws {
    try self.init(masterKey: masterKey, label: Array(label.utf8), sealed: sealed)
  }

  /// Opens the stream in the file at `url` under the storage key `masterKey`
  /// and `label`, reading its header and final chunk; `nil` when it is not a
  /// stream under them, or its final chunk does not open. The file stays
  /// open for reading until the opener is released.
  ///
  /// Throws `KestromError.ioError` when the file cannot be opened or read,
  /// and `.invalidArgument` for a URL that is not a file's.
  public convenience init?(masterKey: StorageKey, label: some ContiguousBytes, contentsOf url: URL) throws {
    let source = try SealedSource.file(FileSource(filePath(url, "url")))
    guard let made = try withKeyAndLabel(masterKey, label, { try StreamOpener.make($0, $1, $2, source) })
    else { return nil }
    self.init(adopting: made, source)
  }

  /// Opens the stream in the file at `url` under the 32 bytes `masterKey`.
  ///
  /// Throws `KestromError.invalidArgument` for a key that is not 32 bytes.
  public convenience init?(masterKey: some ContiguousBytes, label: some ContiguousBytes, contentsOf url: URL) throws {
    try withFixed(masterKey, size: KestromSize.key, "masterKey") { _ in }
    let source = try SealedSource.file(FileSource(filePath(url, "url")))
    guard let made = try withKeyAndLabel(masterKey, label, { try StreamOpener.make($0, $1, $2, source) })
    else { return nil }
    self.init(adopting: made, source)
  }

  /// Opens the stream in the file at `url` under the UTF-8 bytes of `label`.
  public convenience init?(masterKey: StorageKey, label: String, contentsOf url: URL) throws {
    try self.init(masterKey: masterKey, label: Array(label.utf8), contentsOf: url)
  }

  /// Opens the stream in the file at `url` under the 32 bytes `masterKey` and
  /// the UTF-8 bytes of `label`.
  public convenience init?(masterKey: some ContiguousBytes, label: String, contentsOf url: URL) throws {
    try self.init(masterKey: masterKey, label: Array(label.utf8), contentsOf: url)
  }

  /// Makes the opener of `source` and verifies its final chunk: the handle,
  /// or nil, freed, when either does not open.
  private static func make(
    _ key: UnsafePointer<UInt8>, _ label: UnsafePointer<UInt8>?, _ labelCount: Int, _ source: SealedSource
  ) throws -> OpaquePointer? {
    var made: OpaquePointer?
    let opened = try source.withSealed(at: 0, count: KestromSize.streamHeader) { header in
      try checkOpened(
        kestrom_stream_opener_new(key, label, labelCount, bytePointer(header), header.count, source.size, &made),
        "kestrom_stream_opener_new")
    }
    guard opened else { return nil }
    guard let opener = made else { throw KestromError.internalError("kestrom_stream_opener_new made no opener") }
    do {
      var count: UInt64 = 0
      expectOK(kestrom_stream_opener_chunk_count(opener, &count), "kestrom_stream_opener_chunk_count")
      var last = kestrom_stream_chunk_span()
      expectOK(kestrom_stream_opener_chunk_span(opener, count - 1, &last), "kestrom_stream_opener_chunk_span")
      let whole = try source.withSealed(at: last.sealed_offset, count: Int(last.sealed_len)) { sealed in
        try checkOpened(
          kestrom_stream_opener_verify_final(opener, bytePointer(sealed), sealed.count),
          "kestrom_stream_opener_verify_final")
      }
      guard whole else {
        kestrom_stream_opener_free(opener)
        return nil
      }
      return opener
    } catch {
      kestrom_stream_opener_free(opener)
      throw error
    }
  }

  /// The plaintext bytes from `offset`, `count` of them or as many as there
  /// are: as pread(2) reads a file, fewer at the end and none at or past it.
  /// Only the chunks that hold them are read and opened.
  ///
  /// Throws `KestromError.streamDoesNotVerify` when one of those chunks does
  /// not open (nothing is returned then), `.ioError` when the file cannot be
  /// read, and `.invalidArgument` for a negative count.
  public func read(at offset: UInt64, count: Int) throws -> [UInt8] {
    guard count >= 0 else { throw KestromError.invalidArgument("count must not be negative, not \(count)") }
    guard offset < plaintextSize, count > 0 else { return [] }
    return try [UInt8](unsafeUninitializedCapacity: Int(Swift.min(UInt64(count), plaintextSize - offset))) {
      buffer, initialized in
      initialized = 0
      initialized = try read(at: offset, into: buffer)
    }
  }

  /// Reads the plaintext bytes from `offset` into `buffer`, which the caller
  /// owns and may reuse from read to read, and returns how many it wrote: as
  /// many as `buffer` holds, fewer at the end, none at or past it (as
  /// pread(2) reads a file).
  ///
  /// Throws `KestromError.streamDoesNotVerify` when a chunk does not open,
  /// with the bytes written before zeroed, and `.ioError` when the file
  /// cannot be read.
  public func read(at offset: UInt64, into buffer: UnsafeMutableRawBufferPointer) throws -> Int {
    guard offset < plaintextSize, let base = buffer.baseAddress, buffer.count > 0 else { return 0 }
    let total = Int(Swift.min(UInt64(buffer.count), plaintextSize - offset))
    return try read(at: offset, into: UnsafeMutableBufferPointer(start: base.assumingMemoryBound(to: UInt8.self), count: total))
  }

  /// Writes the plaintext from `offset`, `buffer.count` bytes, which the
  /// stream has, into `buffer`, chunk by chunk.
  private func read(at offset: UInt64, into buffer: UnsafeMutableBufferPointer<UInt8>) throws -> Int {
    try withExtendedLifetime(self) {
      var index: UInt64 = 0
      expectOK(kestrom_stream_opener_chunk_at(handle, offset, &index), "kestrom_stream_opener_chunk_at")
      var filled = 0
      do {
        while filled < buffer.count {
          var span = kestrom_stream_chunk_span()
          expectOK(kestrom_stream_opener_chunk_span(handle, index, &span), "kestrom_stream_opener_chunk_span")
          let skip = Int(offset + UInt64(filled) - span.plaintext_offset)
          let take = Swift.min(Int(span.plaintext_len) - skip, buffer.count - filled)
          try openChunk(index, span, skip: skip, into: UnsafeMutableBufferPointer(rebasing: buffer[filled..<filled + take]))
          filled += take
          index += 1
        }
      } catch {
        wipe(UnsafeMutableRawBufferPointer(UnsafeMutableBufferPointer(rebasing: buffer[..<filled])))
        throw error
      }
      return filled
    }
  }

  /// Opens chunk `index`, which lies at `span`, and writes its plaintext from
  /// byte `skip` into `room`: straight from the C call when `room` takes all
  /// of it, else through a buffer that is wiped before it is released.
  private func openChunk(
    _ index: UInt64, _ span: kestrom_stream_chunk_span, skip: Int, into room: UnsafeMutableBufferPointer<UInt8>
  ) throws {
    let whole = skip == 0 && UInt64(room.count) == span.plaintext_len
    let opened = try source.withSealed(at: span.sealed_offset, count: Int(span.sealed_len)) { sealed in
      var written = 0
      if whole {
        return try checkOpened(
          kestrom_stream_opener_open_chunk(
            handle, index, bytePointer(sealed), sealed.count, room.baseAddress, room.count, &written),
          "kestrom_stream_opener_open_chunk")
      }
      let chunk = UnsafeMutableBufferPointer<UInt8>.allocate(capacity: Int(span.plaintext_len))
      defer {
        wipe(UnsafeMutableRawBufferPointer(chunk))
        chunk.deallocate()
      }
      guard try checkOpened(
        kestrom_stream_opener_open_chunk(
          handle, index, bytePointer(sealed), sealed.count, chunk.baseAddress, chunk.count, &written),
        "kestrom_stream_opener_open_chunk")
      else { return false }
      _ = room.initialize(from: chunk[skip..<skip + room.count])
      return true
    }
    guard opened else { throw KestromError.streamDoesNotVerify }
  }
}

/// Where a `StreamOpener` reads the sealed bytes.
private enum SealedSource: Sendable {
  case bytes([UInt8])
  case file(FileSource)

  /// The stream's length.
  var size: UInt64 {
    switch self {
    case .bytes(let bytes): return UInt64(bytes.count)
    case .file(let file): return file.size
    }
  }

  /// Calls `body` with the sealed bytes from `offset`, `count` of them or as
  /// many as there are.
  func withSealed<R>(at offset: UInt64, count: Int, _ body: (UnsafeRawBufferPointer) throws -> R) throws -> R {
    switch self {
    case .bytes(let bytes):
      return try bytes.withUnsafeBytes { all in
        let start = Int(Swift.min(offset, UInt64(all.count)))
        return try body(UnsafeRawBufferPointer(rebasing: all[start..<start + Swift.min(count, all.count - start)]))
      }
    case .file(let file):
      return try file.read(at: offset, count: count).withUnsafeBytes(body)
    }
  }
}

/// A file open for reading, closed when the object is released.
private final class FileSource: Sendable {
  let descriptor: Int32
  let size: UInt64

  init(_ path: [CChar]) throws {
    let descriptor = path.withUnsafeBufferPointer { openForReading($0.baseAddress!) }
    guard descriptor >= 0 else { throw KestromError.ioError(errno: errno) }
    var info = stat()
    guard fstat(descriptor, &info) == 0 else {
      let error = errno
      _ = closeDescriptor(descriptor)
      throw KestromError.ioError(errno: error)
    }
    self.descriptor = descriptor
    size = UInt64(Swift.max(info.st_size, 0))
  }

  deinit {
    _ = closeDescriptor(descriptor)
  }

  /// The bytes from `offset`, `count` of them or as many as the file has.
  func read(at offset: UInt64, count: Int) throws -> [UInt8] {
    guard count > 0 else { return [] }
    guard let start = off_t(exactly: offset) else { throw KestromError.ioError(errno: EOVERFLOW) }
    return try [UInt8](unsafeUninitializedCapacity: count) { buffer, initialized in
      initialized = 0
      while initialized < count {
        let got = pread(descriptor, buffer.baseAddress! + initialized, count - initialized, start + off_t(initialized))
        if got < 0 {
          if errno == EINTR { continue }
          throw KestromError.ioError(errno: errno)
        }
        if got == 0 { break }
        initialized += got
      }
    }
  }
}

private func openForReading(_ path: UnsafePointer<CChar>) -> Int32 {
  #if canImport(Darwin)
  return Darwin.open(path, O_RDONLY | O_CLOEXEC)
  #elseif canImport(Glibc)
  return Glibc.open(path, O_RDONLY | O_CLOEXEC)
  #else
  return Musl.open(path, O_RDONLY | O_CLOEXEC)
  #endif
}

private func closeDescriptor(_ descriptor: Int32) -> Int32 {
  #if canImport(Darwin)
  return Darwin.close(descriptor)
  #elseif canImport(Glibc)
  return Glibc.close(descriptor)
  #else
  return Musl.close(descriptor)
  #endif
}

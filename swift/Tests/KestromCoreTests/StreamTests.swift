// Streams at rest: the known-answer streams of core/unit/vectors/streams.json
// (made without the library) opened by every reader of the package, every
// refusal of the format through each of them, byte ranges read as a file
// reads them, sealing on several tasks and threads, and the argument errors.
import Foundation
import KestromCore
import Testing

#if canImport(Glibc)
import Glibc
#elseif canImport(Darwin)
import Darwin
#endif

private let storageKey = loadVectors("streams.json").bytes("storage_key")
private let otherKey = loadVectors("streams.json").bytes("other_storage_key")

/// The plaintext of `count` bytes of the known streams, by the vector file's
/// rule: byte i = (i + 3 * (i >> 8) + 7 * (i >> 16)) mod 256.
func streamPlaintext(_ count: Int) -> [UInt8] {
  (0..<count).map { i in UInt8(truncatingIfNeeded: i + 3 * (i >> 8) + 7 * (i >> 16)) }
}

/// One known-answer stream and its plaintext.
struct KnownStream: CustomTestStringConvertible, Sendable {
  let name: String
  let label: [UInt8]
  let header: [UInt8]
  let chunkCount: Int
  let sealed: [UInt8]
  let plaintext: [UInt8]
  var testDescription: String { name }

  static let all: [KnownStream] = loadVectors("streams.json").objects("streams").map { stream in
    let file = vectorsFolder.appendingPathComponent(stream.string("file"))
    guard let sealed = try? Data(contentsOf: file) else { fatalError("cannot read the stream \(file.path)") }
    return KnownStream(
      name: stream.string("name"), label: stream.bytes("label"), header: stream.bytes("header"),
      chunkCount: stream.int("chunk_count"), sealed: [UInt8](sealed),
      plaintext: streamPlaintext(stream.int("plaintext_size")))
  }

  /// The known stream of `chunks` chunks, the last of `lastCount` bytes.
  static func of(chunks: Int, last lastCount: Int) -> KnownStream {
    all.first { $0.chunkCount == chunks && $0.plaintext.count % KestromSize.streamChunk == lastCount }!
  }
}

/// The four-chunk stream (three whole chunks and five bytes), which every
/// refusal starts from.
private let four = KnownStream.of(chunks: 4, last: 5)
private let header = KestromSize.streamHeader
private let sealedChunk = KestromSize.streamSealedChunk

/// Where chunk `index` of a stream of whole chunks but the last starts.
private func chunkStart(_ index: Int) -> Int { header + index * sealedChunk }

/// The sealed bytes of chunk `index` of `stream`.
private func chunk(_ stream: KnownStream, _ index: Int) -> [UInt8] {
  Array(stream.sealed[chunkStart(index)..<Swift.min(chunkStart(index + 1), stream.sealed.count)])
}

/// What a reader gives in pieces of `size` bytes: every piece of plaintext,
/// and the end.
private func readInPieces(_ reader: StreamReader, _ sealed: [UInt8], _ size: Int) throws -> [UInt8] {
  var plaintext: [UInt8] = []
  for start in stride(from: 0, to: sealed.count, by: size) {
    plaintext += try reader.update(sealed[start..<Swift.min(start + size, sealed.count)])
  }
  return plaintext + (try reader.finish())
}

/// The stream `sealed` given in pieces of `size` bytes, as an async source.
private func pieces(_ sealed: [UInt8], _ size: Int) -> AsyncStream<[UInt8]> {
  AsyncStream { continuation in
    for start in stride(from: 0, to: sealed.count, by: size) {
      continuation.yield(Array(sealed[start..<Swift.min(start + size, sealed.count)]))
    }
    continuation.finish()
  }
}

/// Everything `openStream` gives of the stream `sealed`.
private func openAll(_ sealed: [UInt8], key: [UInt8], label: [UInt8], pieceSize: Int) async throws -> [UInt8] {
  var plaintext: [UInt8] = []
  for try await piece in try openStream(masterKey: key, label: label, sealed: pieces(sealed, pieceSize)) {
    #expect(!piece.isEmpty)
    plaintext += piece
  }
  return plaintext
}

/// A new, empty folder, removed with everything in it after `body`.
private func inFolder<R>(_ body: (URL) async throws -> R) async throws -> R {
  let folder = FileManager.default.temporaryDirectory.appendingPathComponent("kestrom-swift-\(UUID().uuidString)")
  try FileManager.default.createDirectory(at: folder, withIntermediateDirectories: false)
  defer { try? FileManager.default.removeItem(at: folder) }
  return try await body(folder)
}

private func names(in folder: URL) throws -> [String] {
  try FileManager.default.contentsOfDirectory(atPath: folder.path).sorted()
}

private func write(_ bytes: [UInt8], to url: URL) throws {
  try Data(bytes).write(to: url)
}

private func contents(of url: URL) throws -> [UInt8] {
  [UInt8](try Data(contentsOf: url))
}

@Suite struct KnownStreams {
  @Test("the sizes of every known stream are the library's", arguments: KnownStream.all)
  func sizes(_ stream: KnownStream) {
    #expect(streamSealedSize(UInt64(stream.plaintext.count)) == UInt64(stream.sealed.count))
    #expect(streamPlaintextSize(UInt64(stream.sealed.count)) == UInt64(stream.plaintext.count))
    #expect(Array(stream.sealed.prefix(header)) == stream.header)
  }

  @Test("every known stream opens through the reader, in pieces of any size", arguments: KnownStream.all)
  func reader(_ stream: KnownStream) throws {
    for size in [1, 1000, sealedChunk - 1, sealedChunk, sealedChunk + 1, Swift.max(stream.sealed.count, 1)]
    where size == 1 ? stream.sealed.count < 2000 : true {
      let reader = try StreamReader(masterKey: storageKey, label: stream.label)
      #expect(try readInPieces(reader, stream.sealed, size) == stream.plaintext, "pieces of \(size)")
    }
  }

  @Test("every known stream opens through openStream", arguments: KnownStream.all)
  func asyncSequence(_ stream: KnownStream) async throws {
    for size in [777, sealedChunk, stream.sealed.count] {
      #expect(try await openAll(stream.sealed, key: storageKey, label: stream.label, pieceSize: size) == stream.plaintext)
    }
  }

  @Test("every known stream opens through the random-access reader", arguments: KnownStream.all)
  func randomAccess(_ stream: KnownStream) throws {
    let opener = try #require(try StreamOpener(masterKey: storageKey, label: stream.label, sealed: stream.sealed))
    #expect(opener.plaintextSize == UInt64(stream.plaintext.count))
    #expect(try opener.read(at: 0, count: stream.plaintext.count + 1) == stream.plaintext)
  }

  @Test("every known stream opens through openFile, and from its file", arguments: KnownStream.all)
  func files(_ stream: KnownStream) async throws {
    try await inFolder { folder in
      let source = folder.appendingPathComponent("sealed")
      let destination = folder.appendingPathComponent("opened")
      try write(stream.sealed, to: source)
      #expect(try await openFile(masterKey: storageKey, label: stream.label, from: source, to: destination))
      #expect(try contents(of: destination) == stream.plaintext)
      let opener = try #require(try StreamOpener(masterKey: storageKey, label: stream.label, contentsOf: source))
      #expect(try opener.read(at: 0, count: stream.plaintext.count) == stream.plaintext)
    }
  }

  @Test func aStorageKeyAndAStringLabelOpenAsTheirBytesDo() async throws {
    let stream = KnownStream.all.first { !$0.label.isEmpty && $0.label.count < 100 }!
    let key = try StorageKey(bytes: storageKey)
    let label = String(decoding: stream.label, as: UTF8.self)
    #expect(try readInPieces(StreamReader(masterKey: key, label: label), stream.sealed, 100) == stream.plaintext)
    #expect(try StreamOpener(masterKey: key, label: label, sealed: Data(stream.sealed))?.read(at: 0, count: 1 << 20)
      == stream.plaintext)
    var opened: [UInt8] = []
    for try await piece in try openStream(masterKey: key, label: label, sealed: pieces(stream.sealed, 50)) {
      opened += piece
    }
    #expect(opened == stream.plaintext)
  }
}

/// A stream that must not open, and the key and label it is read under.
struct Refused: CustomTestStringConvertible, Sendable {
  let why: String
  let sealed: [UInt8]
  var key = storageKey
  var label = four.label
  var testDescription: String { why }

  static let all: [Refused] = {
    let sealed = four.sealed
    let chunks = (0..<four.chunkCount).map { chunk(four, $0) }
    var cases = (0...3).map { index in
      Refused(why: "cut at the boundary before chunk \(index)", sealed: Array(sealed[..<chunkStart(index)]))
    }
    cases += [
      Refused(why: "cut inside the header", sealed: Array(sealed[..<(header - 1)])),
      Refused(why: "cut one byte into the final chunk", sealed: Array(sealed[..<(chunkStart(3) + 1)])),
      Refused(why: "cut one byte short of the end", sealed: Array(sealed.dropLast())),
      Refused(why: "two chunks swapped", sealed: four.header + chunks[1] + chunks[0] + chunks[2] + chunks[3]),
      Refused(why: "the final chunk repeated", sealed: sealed + chunks[3]),
      Refused(
        why: "a whole final chunk repeated",
        sealed: KnownStream.of(chunks: 1, last: 0).sealed + chunk(KnownStream.of(chunks: 1, last: 0), 0)),
      Refused(
        why: "a chunk from another stream",
        sealed: four.header + chunks[0] + chunk(KnownStream.of(chunks: 2, last: 1), 0) + chunks[2] + chunks[3]),
      Refused(why: "one trailing byte", sealed: sealed + [0]),
      Refused(
        why: "an empty final chunk after data",
        sealed: KnownStream.of(chunks: 1, last: 0).sealed + Array(chunks[3].suffix(KestromSize.tag))),
      Refused(why: "version 2", sealed: [2] + sealed.dropFirst()),
      Refused(why: "a changed salt", sealed: sealed.enumerated().map { $0.offset == 5 ? $0.element ^ 1 : $0.element }),
      Refused(
        why: "a changed byte in a middle chunk",
        sealed: sealed.enumerated().map { $0.offset == chunkStart(2) + 9 ? $0.element ^ 0x80 : $0.element }),
      Refused(why: "another key", sealed: sealed, key: otherKey),
      Refused(why: "another label", sealed: sealed, label: Array("app/other/v1".utf8)),
      Refused(why: "no bytes", sealed: []),
    ]
    return cases
  }()
}

@Suite struct Refusals {
  @Test("the reader throws streamDoesNotVerify", arguments: Refused.all)
  func reader(_ refused: Refused) throws {
    for size in [1000, refused.sealed.count + 1] {
      let reader = try StreamReader(masterKey: refused.key, label: refused.label)
      #expect(throws: KestromError.streamDoesNotVerify) { try readInPieces(reader, refused.sealed, size) }
    }
  }

  @Test func aReaderThatFailedStaysFailed() throws {
    let swapped = Refused.all.first { $0.why == "two chunks swapped" }!
    let reader = try StreamReader(masterKey: storageKey, label: four.label)
    #expect(throws: KestromError.streamDoesNotVerify) { try reader.update(swapped.sealed) }
    #expect(throws: KestromError.streamDoesNotVerify) { try reader.update(four.sealed) }
    #expect(throws: KestromError.streamDoesNotVerify) { try reader.finish() }
    // finish() ends the reader, whether the stream opened or not.
    #expect(throws: KestromError.invalidArgument("the stream reader is finished")) { try reader.finish() }
  }

  @Test("openStream throws streamDoesNotVerify", arguments: Refused.all)
  func asyncSequence(_ refused: Refused) async throws {
    await #expect(throws: KestromError.streamDoesNotVerify) {
      try await openAll(refused.sealed, key: refused.key, label: refused.label, pieceSize: 5000)
    }
  }

  @Test("the random-access reader does not open, or throws on the chunk that does not", arguments: Refused.all)
  func randomAccess(_ refused: Refused) throws {
    guard let opener = try StreamOpener(masterKey: refused.key, label: refused.label, sealed: refused.sealed) else {
      return
    }
    #expect(throws: KestromError.streamDoesNotVerify) { try opener.read(at: 0, count: Int(opener.plaintextSize)) }
  }

  @Test("openFile gives false and leaves no file", arguments: Refused.all)
  func files(_ refused: Refused) async throws {
    try await inFolder { folder in
      let source = folder.appendingPathComponent("sealed")
      try write(refused.sealed, to: source)
      let opened = try await openFile(
        masterKey: refused.key, label: refused.label, from: source, to: folder.appendingPathComponent("opened"))
      #expect(!opened)
      #expect(try names(in: folder) == ["sealed"])
    }
  }

  @Test func aStreamCutAtAChunkBoundaryDoesNotOpenForRandomAccess() throws {
    // Every chunk but the last still opens: only the final chunk's check,
    // made before the first read, tells that the stream is cut short.
    for index in 1...3 {
      let cut = Array(four.sealed[..<chunkStart(index)])
      #expect(try StreamOpener(masterKey: storageKey, label: four.label, sealed: cut) == nil, "\(index) chunks")
    }
  }

  @Test func aChunkThatDoesNotOpenGivesNoneOfARange() throws {
    var sealed = four.sealed
    sealed[chunkStart(1) + 3] ^= 1
    let opener = try #require(try StreamOpener(masterKey: storageKey, label: four.label, sealed: sealed))
    let chunkSize = KestromSize.streamChunk
    #expect(try opener.read(at: 10, count: 100) == Array(four.plaintext[10..<110]))
    #expect(try opener.read(at: UInt64(2 * chunkSize), count: 10) == Array(four.plaintext[(2 * chunkSize)..<(2 * chunkSize + 10)]))
    #expect(throws: KestromError.streamDoesNotVerify) { try opener.read(at: UInt64(chunkSize) + 5, count: 1) }
    #expect(throws: KestromError.streamDoesNotVerify) { try opener.read(at: 0, count: 3 * chunkSize) }
  }
}

@Suite struct RandomAccess {
  /// (offset, count) reads of the four-chunk stream's plaintext.
  static let reads: [(UInt64, Int)] = {
    let chunk = UInt64(KestromSize.streamChunk)
    let size = UInt64(four.plaintext.count)
    return [
      (0, Int(chunk)),  // the first chunk alone
      (2 * chunk, Int(chunk)),  // a middle chunk alone
      (3 * chunk, 5),  // the final chunk alone
      (3 * chunk + 2, 100),  // more than the final chunk holds
      (chunk - 7, 20),  // across one boundary
      (chunk - 1, 2 * Int(chunk) + 2),  // across three chunks
      (0, Int(size) + 1000),  // everything and more
      (12345, 0),  // nothing
      (size - 1, 1),  // the last byte
      (size, 10),  // at the end
      (size + 1000, 10),  // past the end
      (1 << 40, 1),  // far past the end
    ]
  }()

  @Test func rangesReadAsTheLanguagesFilesReadThem() async throws {
    try await inFolder { folder in
      let plain = folder.appendingPathComponent("plain")
      let sealed = folder.appendingPathComponent("sealed")
      try write(four.plaintext, to: plain)
      try write(four.sealed, to: sealed)
      let file = try FileHandle(forReadingFrom: plain)
      defer { try? file.close() }
      let inMemory = try #require(try StreamOpener(masterKey: storageKey, label: four.label, sealed: four.sealed))
      let inFile = try #require(try StreamOpener(masterKey: storageKey, label: four.label, contentsOf: sealed))
      for (offset, count) in RandomAccess.reads {
        try file.seek(toOffset: offset)
        let expected = [UInt8](try file.read(upToCount: count) ?? Data())
        #expect(try inMemory.read(at: offset, count: count) == expected, "\(offset), \(count)")
        #expect(try inFile.read(at: offset, count: count) == expected, "\(offset), \(count) from the file")
      }
      // Past where a file can seek at all, there is nothing either.
      #expect(try inMemory.read(at: UInt64.max, count: 1) == [])
    }
  }

  @Test func rangesReadIntoTheCallersBufferAsIntoAnArray() throws {
    let opener = try #require(try StreamOpener(masterKey: storageKey, label: four.label, sealed: four.sealed))
    let buffer = UnsafeMutableRawBufferPointer.allocate(byteCount: 3 * KestromSize.streamChunk, alignment: 1)
    defer { buffer.deallocate() }
    for (offset, count) in RandomAccess.reads where count <= buffer.count {
      let room = UnsafeMutableRawBufferPointer(rebasing: buffer[..<count])
      let written = try opener.read(at: offset, into: room)
      #expect(Array(room[..<written]) == (try opener.read(at: offset, count: count)), "\(offset), \(count)")
    }
  }

  @Test func aRangeThatDoesNotOpenLeavesTheCallersBufferZeroed() throws {
    var sealed = four.sealed
    sealed[chunkStart(2) + 3] ^= 1
    let opener = try #require(try StreamOpener(masterKey: storageKey, label: four.label, sealed: sealed))
    var buffer = [UInt8](repeating: 0xEE, count: 2 * KestromSize.streamChunk)
    // Chunk 1 opens into the buffer, then chunk 2 does not.
    #expect(throws: KestromError.streamDoesNotVerify) {
      try buffer.withUnsafeMutableBytes { try opener.read(at: UInt64(KestromSize.streamChunk), into: $0) }
    }
    #expect(buffer.allSatisfy { $0 == 0 })
  }

  @Test func manyTasksReadOneOpenerAtOnce() async throws {
    let opener = try #require(try StreamOpener(masterKey: storageKey, label: four.label, sealed: four.sealed))
    let plaintext = four.plaintext
    let right = try await withThrowingTaskGroup(of: Bool.self) { group in
      for task in 0..<16 {
        group.addTask {
          for step in 0..<20 {
            let offset = (task * 9973 + step * 7919) % plaintext.count
            let count = 1 + (task * 31 + step * 4099) % 70000
            let expected = Array(plaintext[offset..<Swift.min(offset + count, plaintext.count)])
            guard try opener.read(at: UInt64(offset), count: count) == expected else { return false }
          }
          return true
        }
      }
      return try await group.reduce(into: [Bool]()) { $0.append($1) }
    }
    #expect(right == Array(repeating: true, count: 16))
  }

  @Test func aFileThatShrinksAfterItOpenedDoesNotVerify() async throws {
    try await inFolder { folder in
      let sealed = folder.appendingPathComponent("sealed")
      try write(four.sealed, to: sealed)
      let opener = try #require(try StreamOpener(masterKey: storageKey, label: four.label, contentsOf: sealed))
      #expect(truncate(sealed.path, off_t(chunkStart(2) + 100)) == 0)
      #expect(try opener.read(at: 0, count: 10) == Array(four.plaintext[..<10]))
      #expect(throws: KestromError.streamDoesNotVerify) {
        try opener.read(at: UInt64(2 * KestromSize.streamChunk), count: 10)
      }
    }
  }
}

@Suite struct Sealing {
  @Test("what the writer writes opens to what it took, in pieces of any size", arguments: [0, 1, 65535, 65536, 65537, 200_000])
  func writer(size: Int) throws {
    let plaintext = randomBytes(size)
    for piece in [1, 4096, KestromSize.streamChunk, KestromSize.streamChunk + 1, Swift.max(size, 1)]
    where piece > 1 || size < 70000 {
      let writer = try StreamWriter(masterKey: storageKey, label: "app/streams/v1")
      var sealed: [UInt8] = []
      for start in stride(from: 0, to: size, by: piece) {
        sealed += try writer.write(plaintext[start..<Swift.min(start + piece, size)])
      }
      sealed += try writer.finish()
      #expect(UInt64(sealed.count) == streamSealedSize(UInt64(size)))
      let reader = try StreamReader(masterKey: storageKey, label: "app/streams/v1")
      #expect(try readInPieces(reader, sealed, 10_000) == plaintext, "pieces of \(piece)")
    }
  }

  @Test func theWriterGivesTheHeaderFirstAndHoldsBackTheLastChunk() throws {
    let writer = try StreamWriter(masterKey: try StorageKey(bytes: storageKey), label: [UInt8]())
    #expect(try writer.write([UInt8]()).count == KestromSize.streamHeader)
    #expect(try writer.write([UInt8](repeating: 1, count: KestromSize.streamChunk)).isEmpty)
    #expect(try writer.write([1]).count == KestromSize.streamSealedChunk)
    #expect(try writer.finish().count == 1 + KestromSize.tag)
  }

  @Test func anEmptyPlaintextIsOneEmptyFinalChunk() throws {
    let sealed = try StreamWriter(masterKey: storageKey, label: "l").finish()
    #expect(UInt64(sealed.count) == streamSealedSize(0))
    #expect(try StreamOpener(masterKey: storageKey, label: "l", sealed: sealed)?.plaintextSize == 0)
  }

  @Test func twoStreamsOfOnePlaintextDiffer() throws {
    let plaintext = [UInt8](repeating: 7, count: 100)
    let first = try StreamWriter(masterKey: storageKey, label: "l")
    let second = try StreamWriter(masterKey: storageKey, label: "l")
    #expect(try first.write(plaintext) + first.finish() != second.write(plaintext) + second.finish())
  }

  @Test func chunksSealedOnManyTasksOpen() async throws {
    let plaintext = randomBytes(2 * 1024 * 1024 + 5)
    let sealer = try StreamSealer(masterKey: storageKey, label: "app/parallel/v1", plaintextSize: UInt64(plaintext.count))
    #expect(sealer.chunkCount == 33)
    let chunks = try await withThrowingTaskGroup(of: (Int, [UInt8]).self) { group in
      for index in 0..<sealer.chunkCount {
        group.addTask {
          let span = try sealer.chunkSpan(index)
          let start = Int(span.plaintextOffset)
          return (index, try sealer.sealChunk(index, plaintext[start..<start + Int(span.plaintextCount)]))
        }
      }
      return try await group.reduce(into: [Int: [UInt8]]()) { $0[$1.0] = $1.1 }
    }
    var sealed = sealer.header
    for index in 0..<sealer.chunkCount {
      #expect(UInt64(sealed.count) == (try sealer.chunkSpan(index)).sealedOffset)
      sealed += chunks[index]!
    }
    #expect(UInt64(sealed.count) == streamSealedSize(UInt64(plaintext.count)))
    let opener = try #require(try StreamOpener(masterKey: storageKey, label: "app/parallel/v1", sealed: sealed))
    #expect(try opener.read(at: 0, count: plaintext.count) == plaintext)
    let reader = try StreamReader(masterKey: storageKey, label: "app/parallel/v1")
    #expect(try readInPieces(reader, sealed, 100_000) == plaintext)
  }

  @Test func chunksSealIntoTheCallersBufferAsIntoAnArray() throws {
    let plaintext = randomBytes(KestromSize.streamChunk + 10)
    let sealer = try StreamSealer(masterKey: storageKey, label: "l", plaintextSize: UInt64(plaintext.count))
    let buffer = UnsafeMutableRawBufferPointer.allocate(byteCount: KestromSize.streamSealedChunk, alignment: 1)
    defer { buffer.deallocate() }
    var sealed = sealer.header
    for index in 0..<sealer.chunkCount {
      let span = try sealer.chunkSpan(index)
      let start = Int(span.plaintextOffset)
      let written = try sealer.sealChunk(index, plaintext[start..<start + Int(span.plaintextCount)], into: buffer)
      #expect(UInt64(written) == span.sealedCount)
      sealed += buffer[..<written]
    }
    #expect(try StreamOpener(masterKey: storageKey, label: "l", sealed: sealed)?.read(at: 0, count: plaintext.count)
      == plaintext)
    let other = try StreamSealer(masterKey: storageKey, label: "l", plaintextSize: 5)
    #expect(throws: KestromError.invalidArgument("chunk 0 seals into 21 bytes, not 20")) {
      try other.sealChunk(0, [1, 2, 3, 4, 5], into: UnsafeMutableRawBufferPointer(rebasing: buffer[..<20]))
    }
    #expect(try other.sealChunk(0, [1, 2, 3, 4, 5], into: buffer) == 21)
  }

  @Test func theSealerRefusesWhatWouldReuseANonceOrBreakTheStream() throws {
    let sealer = try StreamSealer(masterKey: storageKey, label: "l", plaintextSize: UInt64(KestromSize.streamChunk + 3))
    #expect(sealer.chunkCount == 2)
    #expect(sealer.header.count == KestromSize.streamHeader)
    let last = try sealer.sealChunk(1, [1, 2, 3])
    #expect(last.count == 3 + KestromSize.tag)
    #expect(throws: KestromError.invalidArgument("chunk 1 was sealed before")) { try sealer.sealChunk(1, [1, 2, 3]) }
    #expect(throws: KestromError.invalidArgument("chunk 0 holds 65536 bytes, not 3")) { try sealer.sealChunk(0, [1, 2, 3]) }
    for index in [-1, 2, Int.max] {
      #expect(throws: KestromError.invalidArgument("chunk index \(index) is outside 0..<2")) {
        try sealer.sealChunk(index, [UInt8]())
      }
      #expect(throws: KestromError.invalidArgument("chunk index \(index) is outside 0..<2")) { try sealer.chunkSpan(index) }
    }
    #expect(throws: KestromError.invalidArgument("the plaintext is longer than a stream holds")) {
      try StreamSealer(masterKey: storageKey, label: "l", plaintextSize: UInt64.max)
    }
  }

  @Test("sealFile on 1, 2 and 4 threads makes streams that every reader opens", arguments: [1, 2, 4])
  func sealFileOnThreads(_ threads: Int) async throws {
    let plaintext = randomBytes(3 * KestromSize.streamChunk + 17)
    try await inFolder { folder in
      let plain = folder.appendingPathComponent("plain")
      let sealed = folder.appendingPathComponent("sealed")
      let opened = folder.appendingPathComponent("opened")
      try write(plaintext, to: plain)
      try await sealFile(masterKey: storageKey, label: "app/files/v1", from: plain, to: sealed, threads: threads)
      let stream = try contents(of: sealed)
      #expect(UInt64(stream.count) == streamSealedSize(UInt64(plaintext.count)))
      #expect(try await openFile(masterKey: storageKey, label: "app/files/v1", from: sealed, to: opened, threads: threads))
      #expect(try contents(of: opened) == plaintext)
      #expect(try readInPieces(StreamReader(masterKey: storageKey, label: "app/files/v1"), stream, 9999) == plaintext)
      #expect(try StreamOpener(masterKey: storageKey, label: "app/files/v1", contentsOf: sealed)?.read(at: 0, count: plaintext.count)
        == plaintext)
      #expect(try names(in: folder) == ["opened", "plain", "sealed"])
    }
  }

  @Test func theFileFunctionsTakeAStorageKeyAndAStringLabelAsTheirBytes() async throws {
    try await inFolder { folder in
      let plain = folder.appendingPathComponent("plain")
      let sealed = folder.appendingPathComponent("sealed")
      let opened = folder.appendingPathComponent("opened")
      try write([1, 2, 3], to: plain)
      let key = try StorageKey(bytes: storageKey)
      try await sealFile(masterKey: key, label: "app/files/v1", from: plain, to: sealed)
      #expect(try await openFile(masterKey: storageKey, label: Array("app/files/v1".utf8), from: sealed, to: opened))
      #expect(try contents(of: opened) == [1, 2, 3])
      try await sealFile(masterKey: storageKey, label: Data("app/files/v1".utf8), from: plain, to: sealed)
      #expect(try await openFile(masterKey: key, label: "app/files/v1", from: sealed, to: opened))
      #expect(try await !openFile(masterKey: key, label: "app/files/v2", from: sealed, to: opened))
    }
  }
}

@Suite struct StreamErrors {
  @Test func theSizeFunctionsTellWhatNoStreamHas() {
    #expect(streamSealedSize(UInt64.max) == nil)
    #expect(streamPlaintextSize(UInt64(KestromSize.streamHeader + KestromSize.tag - 1)) == nil)
    #expect(streamPlaintextSize(UInt64(KestromSize.streamHeader + KestromSize.tag)) == 0)
  }

  @Test func aFinishedWriterOrReaderTakesNothingMore() throws {
    let writer = try StreamWriter(masterKey: storageKey, label: "l")
    let sealed = try writer.write([1, 2, 3]) + writer.finish()
    #expect(throws: KestromError.invalidArgument("the stream writer is finished")) { try writer.write([4]) }
    #expect(throws: KestromError.invalidArgument("the stream writer is finished")) { try writer.finish() }
    let reader = try StreamReader(masterKey: storageKey, label: "l")
    #expect(try reader.update(sealed) + reader.finish() == [1, 2, 3])
    #expect(throws: KestromError.invalidArgument("the stream reader is finished")) { try reader.update([UInt8]()) }
    #expect(throws: KestromError.invalidArgument("the stream reader is finished")) { try reader.finish() }
  }

  @Test func aNegativeCountIsRefused() throws {
    let opener = try #require(try StreamOpener(masterKey: storageKey, label: four.label, sealed: four.sealed))
    #expect(throws: KestromError.invalidArgument("count must not be negative, not -1")) {
      try opener.read(at: 0, count: -1)
    }
  }

  @Test func aThreadCountUnderOneIsRefused() async throws {
    try await inFolder { folder in
      let plain = folder.appendingPathComponent("plain")
      try write([1], to: plain)
      for threads in [0, -1] {
        let refusal = KestromError.invalidArgument("threads must be at least 1 (nil for one per core), not \(threads)")
        await #expect(throws: refusal) {
          try await sealFile(masterKey: storageKey, label: "l", from: plain, to: plain, threads: threads)
        }
        await #expect(throws: refusal) {
          try await openFile(masterKey: storageKey, label: "l", from: plain, to: plain, threads: threads)
        }
      }
      #expect(try contents(of: plain) == [1])
    }
  }

  @Test func aURLThatIsNotAFilesIsRefused() async throws {
    let web = try #require(URL(string: "https://example.com/sealed"))
    let file = FileManager.default.temporaryDirectory.appendingPathComponent("kestrom-swift-none")
    await #expect(throws: KestromError.invalidArgument("source is not a file URL: \(web)")) {
      try await sealFile(masterKey: storageKey, label: "l", from: web, to: file)
    }
    await #expect(throws: KestromError.invalidArgument("destination is not a file URL: \(web)")) {
      try await openFile(masterKey: storageKey, label: "l", from: file, to: web)
    }
    #expect(throws: KestromError.invalidArgument("url is not a file URL: \(web)")) {
      try StreamOpener(masterKey: storageKey, label: "l", contentsOf: web)
    }
  }

  @Test func aPathThatHoldsANulIsRefusedNotCut() async throws {
    // A C path ends at its first NUL: a path that holds one must be refused,
    // not read as the file whose name comes before the NUL.
    try await inFolder { folder in
      let sealed = folder.appendingPathComponent("sealed")
      try write(four.sealed, to: sealed)
      let cut = URL(fileURLWithPath: sealed.path + "\u{0}.other")
      let refusal = { (what: String) in KestromError.invalidArgument("\(what) holds a NUL: \(cut)") }
      await #expect(throws: refusal("source")) {
        try await openFile(masterKey: storageKey, label: four.label, from: cut, to: folder.appendingPathComponent("o"))
      }
      await #expect(throws: refusal("destination")) {
        try await sealFile(masterKey: storageKey, label: "l", from: sealed, to: cut)
      }
      #expect(throws: refusal("url")) { try StreamOpener(masterKey: storageKey, label: four.label, contentsOf: cut) }
      #expect(try names(in: folder) == ["sealed"])
    }
  }

  @Test func aFileThatCannotBeReadOrWrittenThrowsItsErrno() async throws {
    try await inFolder { folder in
      let missing = folder.appendingPathComponent("missing")
      let plain = folder.appendingPathComponent("plain")
      let nowhere = folder.appendingPathComponent("no folder/sealed")
      try write([1, 2, 3], to: plain)
      await #expect(throws: KestromError.ioError(errno: ENOENT)) {
        try await sealFile(masterKey: storageKey, label: "l", from: missing, to: folder.appendingPathComponent("sealed"))
      }
      await #expect(throws: KestromError.ioError(errno: ENOENT)) {
        try await openFile(masterKey: storageKey, label: "l", from: missing, to: folder.appendingPathComponent("opened"))
      }
      await #expect(throws: KestromError.ioError(errno: ENOENT)) {
        try await sealFile(masterKey: storageKey, label: "l", from: plain, to: nowhere)
      }
      #expect(throws: KestromError.ioError(errno: ENOENT)) {
        try StreamOpener(masterKey: storageKey, label: "l", contentsOf: missing)
      }
      #expect(throws: KestromError.ioError(errno: EISDIR)) {
        try StreamOpener(masterKey: storageKey, label: "l", contentsOf: folder)?.read(at: 0, count: 1)
      }
      #expect(try names(in: folder) == ["plain"])
    }
  }

  @Test func aKeyOfTheWrongLengthIsRefusedByTheFileFunctions() async throws {
    let file = FileManager.default.temporaryDirectory.appendingPathComponent("kestrom-swift-none")
    for length in [0, KestromSize.key - 1, KestromSize.key + 1] {
      let key = [UInt8](repeating: 1, count: length)
      let refusal = KestromError.invalidArgument("masterKey must be \(KestromSize.key) bytes, not \(length)")
      await #expect(throws: refusal) { try await sealFile(masterKey: key, label: "l", from: file, to: file) }
      await #expect(throws: refusal) { try await openFile(masterKey: key, label: "l", from: file, to: file) }
      #expect(throws: refusal) { try StreamOpener(masterKey: key, label: "l", contentsOf: file) }
    }
  }

  @Test func aSequenceIsReadByOneTaskAtATime() async throws {
    // A source that says when it is asked for a piece and then waits until
    // it is fed, so that a second task asks while the first is in a read.
    let (asked, ask) = AsyncStream<Void>.makeStream()
    let (fed, feed) = AsyncStream<[UInt8]>.makeStream()
    let plaintext = try openStream(masterKey: storageKey, label: four.label, sealed: Announcing(asked: ask, pieces: fed))
    let first = Task { () -> [UInt8] in
      var all: [UInt8] = []
      for try await piece in plaintext { all += piece }
      return all
    }
    for await _ in asked { break }
    await #expect(throws: KestromError.invalidArgument("a stream's plaintext is read by one task at a time")) {
      var again = plaintext.makeAsyncIterator()
      _ = try await again.next()
    }
    feed.yield(four.sealed)
    feed.finish()
    #expect(try await first.value == four.plaintext)
  }
}

/// The pieces of `pieces`, each announced on `asked` before it is awaited.
private struct Announcing: AsyncSequence, Sendable {
  let asked: AsyncStream<Void>.Continuation
  let pieces: AsyncStream<[UInt8]>

  struct AsyncIterator: AsyncIteratorProtocol {
    let asked: AsyncStream<Void>.Continuation
    var pieces: AsyncStream<[UInt8]>.AsyncIterator

    mutating func next() async -> [UInt8]? {
      asked.yield()
      return await pieces.next()
    }
  }

  func makeAsyncIterator() -> AsyncIterator {
    AsyncIterator(asked: asked, pieces: pieces.makeAsyncIterator())
  }
}

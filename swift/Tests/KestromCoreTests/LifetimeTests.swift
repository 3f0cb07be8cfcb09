// Each object frees its handle exactly once, in deinit: counted by
// libkestrom_handle_count, which CTest preloads in front of the library (it
// also aborts the run on a handle freed twice, and with
// KESTROM_HANDLE_COUNT_AT_EXIT=1 fails a run that ends with live handles).
// The run is serial (--no-parallel), so the count is this test's alone.
// The stream handles are counted by the test binary's own wrappers of their
// _new and _free functions (Tests/CStreamHandles).
import CStreamHandles
import KestromCore
import Testing

/// Runs `body` and gives how many handles it made, after checking that none
/// of them is live once everything it made is released.
private func handlesMade(_ body: () throws -> Void) rethrows -> Int {
  let live = HandleCount.live
  let made = HandleCount.made
  try body()
  #expect(HandleCount.live == live, "a handle outlived its object")
  return HandleCount.made - made
}

private let key = [UInt8](repeating: 0x42, count: KestromSize.key)

@Suite(.enabled(if: HandleCount.isAvailable || HandleCount.isRequired), .serialized)
struct Lifetimes {
  @Test func theHandleCountIsThere() {
    #expect(HandleCount.isAvailable, "libkestrom_handle_count is not preloaded")
  }

  @Test func eachObjectFreesTheOneHandleItHolds() throws {
    #expect(try handlesMade { _ = try Identity.generate() } == 1)
    #expect(handlesMade { _ = Contacts() } == 1)
    #expect(try handlesMade { _ = try StorageKey.generate() } == 1)
    #expect(try handlesMade { _ = try StorageKey(bytes: key) } == 1)
    #expect(try handlesMade { _ = try KeySlots(storageKey: key) } == 1)
  }

  @Test func aHandleLivesAsLongAsItsObject() throws {
    let live = HandleCount.live
    var identity: Identity? = try Identity.generate()
    var book: Contacts? = Contacts()
    #expect(HandleCount.live == live + 2)
    _ = identity?.sign([1])
    identity = nil
    #expect(HandleCount.live == live + 1)
    _ = book?.count
    book = nil
    #expect(HandleCount.live == live)
  }

  @Test func readingBlobsMakesOneHandleEachAndNoneForWhatDoesNotOpen() throws {
    let identityBlob = try Identity.generate().toEncrypted(storageKey: key)
    let bookBlob = try Contacts().toEncrypted(storageKey: key)
    let slots = try KeySlots(storageKey: key)
    _ = try slots.addDeviceKey(key, storageKey: StorageKey(bytes: key))
    let file = try slots.toBytes()
    #expect(try handlesMade { _ = try Identity(encrypted: identityBlob, storageKey: key) } == 1)
    #expect(try handlesMade { _ = try Contacts(encrypted: bookBlob, storageKey: key) } == 1)
    #expect(try handlesMade { _ = try KeySlots(bytes: file) } == 1)
    #expect(try handlesMade { _ = try Identity(encrypted: bookBlob, storageKey: key) } == 0)
    #expect(try handlesMade { _ = try Contacts(encrypted: identityBlob, storageKey: key) } == 0)
    #expect(try handlesMade { _ = try KeySlots(bytes: identityBlob) } == 0)
    #expect(try handlesMade { _ = try slots.unlock(deviceKey: key) } == 1)
    #expect(try handlesMade { _ = try slots.unlock(deviceKey: [UInt8](repeating: 0, count: KestromSize.deviceKey)) } == 0)
    #expect(try handlesMade { _ = try slots.unlock(recoveryCode: "no code") } == 0)
  }

  @Test func aWalkFreesItsCursorWhetherItEndsOrNot() throws {
    let book = Contacts()
    _ = try book.verifyOrPin("alice", peer: key)
    _ = try book.verifyOrPin("bob", peer: key)
    #expect(handlesMade { for _ in book {} } == 1)
    #expect(handlesMade { _ = book.makeIterator() } == 1)
    #expect(handlesMade {
      var walk = book.makeIterator()
      _ = walk.next()
    } == 1)
    #expect(handlesMade { _ = Array(book.prefix(1)) } == 1)
  }

  @Test func anObjectOutlivesTheCallsThatUseIt() throws {
    // Only the call holds the last reference: the object must stay alive
    // until the C call returns.
    let blob = try Identity.generate().toEncrypted(storageKey: StorageKey(bytes: key))
    #expect(blob.count == KestromSize.identityBlob)
    #expect(try Identity.generate().sign([1, 2, 3]).count == KestromSize.signature)
    #expect(try Array(Contacts(encrypted: Contacts().toEncrypted(storageKey: key), storageKey: key)!).isEmpty)
  }

  @Test func theAsyncUnlockFreesWhatItMakes() async throws {
    let storageKey = try StorageKey(bytes: key)
    let slots = try KeySlots(storageKey: storageKey)
    _ = try await slots.addPassphrase("p", cost: cheapCost, storageKey: storageKey)
    let live = HandleCount.live
    do {
      let unlocked = try await slots.unlock(passphrase: "p")
      #expect(unlocked != nil)
      #expect(HandleCount.live == live + 1)
    }
    // The queue's thread may drop its own reference to the outcome a moment
    // after it resumed this task; then the key goes.
    for _ in 0..<200 where HandleCount.live != live {
      try await Task.sleep(for: .milliseconds(5))
    }
    #expect(HandleCount.live == live)
  }
}

/// Runs `body` and gives how many stream handles it made, after checking
/// that none of them is live once everything it made is released.
private func streamHandlesMade(
  sourceLocation: SourceLocation = #_sourceLocation, _ body: () throws -> Void
) rethrows -> Int {
  let live = kestrom_stream_handles_live()
  let made = kestrom_stream_handles_made()
  try body()
  #expect(kestrom_stream_handles_live() == live, "a stream handle outlived its object", sourceLocation: sourceLocation)
  return kestrom_stream_handles_made() - made
}

@Suite(.enabled(if: kestrom_stream_handles_counted()), .serialized)
struct StreamLifetimes {
  /// A stream of a few bytes and one cut short before its final chunk,
  /// whose header opens but whose final chunk does not.
  private static let (sealed, cut): ([UInt8], [UInt8]) = {
    let writer = try! StreamWriter(masterKey: key, label: "l")
    let sealed = try! writer.write([UInt8](repeating: 1, count: KestromSize.streamChunk + 1)) + writer.finish()
    return (sealed, Array(sealed.prefix(KestromSize.streamHeader + KestromSize.streamSealedChunk)))
  }()

  @Test func eachStreamObjectFreesTheOneHandleItHolds() throws {
    let (sealed, cut) = (Self.sealed, Self.cut)
    #expect(try streamHandlesMade { _ = try StreamWriter(masterKey: key, label: "l") } == 1)
    #expect(try streamHandlesMade { _ = try StreamSealer(masterKey: key, label: "l", plaintextSize: 9) } == 1)
    #expect(try streamHandlesMade { _ = try StreamReader(masterKey: key, label: "l") } == 1)
    #expect(try streamHandlesMade { _ = try StreamOpener(masterKey: key, label: "l", sealed: sealed) } == 1)
    // A header of another version makes no opener; a final chunk that does
    // not open (another label, a stream cut short) frees the one made.
    #expect(try streamHandlesMade { _ = try StreamOpener(masterKey: key, label: "l", sealed: [2] + sealed.dropFirst()) } == 0)
    #expect(try streamHandlesMade { _ = try StreamOpener(masterKey: key, label: "m", sealed: sealed) } == 1)
    #expect(try streamHandlesMade { _ = try StreamOpener(masterKey: key, label: "l", sealed: cut) } == 1)
    #expect(try streamHandlesMade { _ = try openStream(masterKey: key, label: "l", sealed: AsyncStream<[UInt8]> { $0.finish() }) } == 1)
  }

  @Test func finishFreesTheHandleAtOnceWhetherTheStreamOpenedOrNot() throws {
    let live = kestrom_stream_handles_live()
    let writer = try StreamWriter(masterKey: key, label: "l")
    _ = try writer.write([1, 2, 3])
    _ = try writer.finish()
    #expect(kestrom_stream_handles_live() == live)
    for stream in [Self.sealed, Self.cut] {
      let reader = try StreamReader(masterKey: key, label: "l")
      _ = try? reader.update(stream)
      #expect(kestrom_stream_handles_live() == live + 1)
      _ = try? reader.finish()
      #expect(kestrom_stream_handles_live() == live)
      withExtendedLifetime(reader) {}
    }
    withExtendedLifetime(writer) {}
  }

  @Test func aSequenceFreesItsReaderWhenItIsReleased() async throws {
    let live = kestrom_stream_handles_live()
    do {
      let sequence = try openStream(masterKey: key, label: "l", sealed: AsyncStream { feed in
        feed.yield(Self.sealed)
        feed.finish()
      })
      var count = 0
      for try await piece in sequence { count += piece.count }
      #expect(count == KestromSize.streamChunk + 1)
    }
    do {
      // Left in the middle: the reader goes with the sequence.
      let sequence = try openStream(masterKey: key, label: "l", sealed: AsyncStream { feed in
        feed.yield(Self.sealed)
        feed.finish()
      })
      var walk = sequence.makeAsyncIterator()
      _ = try await walk.next()
      #expect(kestrom_stream_handles_live() == live + 1)
    }
    #expect(kestrom_stream_handles_live() == live)
  }
}

// Every operation of the package that takes a secret (a key as bytes, a
// passphrase, a recovery code, a device key, a plaintext to seal, an opened
// plaintext) runs with libkestrom_residue_scan preloaded (CTest's
// swift.residue) and that operation's secrets watched: a copy of one that the
// package, the Swift runtime on its behalf, or the library releases unwiped
// ends the run with status 86. The test's own copies of its secrets stay
// alive until they are no longer watched, and nothing inside the watched
// span formats or records them.
//
// Roots are not watched: a book is ordinary memory, in the library as in
// Swift, and its roots are not wiped (the README says so).
import Foundation
import KestromCore
import Testing

/// Runs `body` with `secrets` watched, and checks that blocks were freed
/// and searched meanwhile, so that the test is not vacuous.
private func watched<R>(
  _ secrets: [[UInt8]], sourceLocation: SourceLocation = #_sourceLocation, _ body: () throws -> R
) rethrows -> R {
  let (outcome, scanned) = try ResidueScan.watching(secrets, body)
  #expect(scanned > 0, "no block was freed while the secrets were watched", sourceLocation: sourceLocation)
  return outcome
}

private func watched<R>(
  _ secrets: [[UInt8]], isolation: isolated (any Actor)? = #isolation,
  sourceLocation: SourceLocation = #_sourceLocation, _ body: () async throws -> R
) async rethrows -> R {
  let (outcome, scanned) = try await ResidueScan.watching(secrets, body)
  #expect(scanned > 0, "no block was freed while the secrets were watched", sourceLocation: sourceLocation)
  return outcome
}

@Suite(.enabled(if: ResidueScan.isAvailable || ResidueScan.isRequired), .serialized)
struct Residue {
  @Test func theScanIsThere() {
    #expect(ResidueScan.isAvailable, "libkestrom_residue_scan is not preloaded")
  }

  @Test func sealingAndOpeningLeaveNoCopyOfTheKeyOrThePlaintext() throws {
    let key = randomBytes(KestromSize.key)
    let plaintext = randomBytes(100)
    let nonce = randomBytes(KestromSize.nonce)
    let (opened, aeadOpened) = try watched([key, plaintext]) {
      let blob = try sealAtRest(masterKey: key, label: "residue/v1", plaintext: plaintext)
      let opened = try openAtRest(masterKey: key, label: "residue/v1", blob: blob)
      let sealed = try seal(key: key, nonce: nonce, aad: [1], plaintext: plaintext)
      return (opened, try open(key: key, nonce: nonce, aad: [1], ciphertext: sealed))
    }
    #expect(opened == plaintext)
    #expect(aeadOpened == plaintext)
  }

  @Test func sealingAndOpeningIntoTheCallersBuffersLeaveNoCopyOfTheKeyOrThePlaintext() throws {
    let key = randomBytes(KestromSize.key)
    let plaintext = randomBytes(100)
    let nonce = randomBytes(KestromSize.nonce)
    // The buffers are the test's, and outlive the watch.
    var envelope = [UInt8](repeating: 0, count: plaintext.count + KestromSize.envelopeOverhead)
    var sealed = [UInt8](repeating: 0, count: plaintext.count + KestromSize.tag)
    var opened = [UInt8](repeating: 0, count: plaintext.count)
    var aeadOpened = [UInt8](repeating: 0, count: plaintext.count)
    let counts = try watched([key, plaintext]) {
      let storageKey = try StorageKey(bytes: key)
      let sealedCount = try envelope.withUnsafeMutableBytes {
        try sealAtRest(masterKey: key, label: "residue/v1", plaintext: plaintext, into: $0)
      }
      let openedCount = try opened.withUnsafeMutableBytes {
        try openAtRest(masterKey: storageKey, label: "residue/v1", blob: envelope, into: $0)
      }
      _ = try sealed.withUnsafeMutableBytes {
        try seal(key: storageKey, nonce: nonce, aad: [1], plaintext: plaintext, into: $0)
      }
      let aeadCount = try aeadOpened.withUnsafeMutableBytes {
        try open(key: key, nonce: nonce, aad: [1], ciphertext: sealed, into: $0)
      }
      // A buffer too small, and an open that fails, zero what they were given.
      var small = [UInt8](repeating: 0, count: 10)
      #expect(throws: KestromError.self) {
        try small.withUnsafeMutableBytes { try seal(key: key, nonce: nonce, aad: [1], plaintext: plaintext, into: $0) }
      }
      var other = [UInt8](repeating: 0, count: plaintext.count)
      let otherCount = try other.withUnsafeMutableBytes {
        try open(key: key, nonce: nonce, aad: [2], ciphertext: sealed, into: $0)
      }
      return (sealedCount, openedCount, aeadCount, otherCount)
    }
    #expect(counts.0 == envelope.count)
    #expect(counts.1 == plaintext.count && opened == plaintext)
    #expect(counts.2 == plaintext.count && aeadOpened == plaintext)
    #expect(counts.3 == nil)
  }

  @Test func aStorageKeyFromBytesAndItsUsesLeaveNoCopyOfIt() throws {
    let key = randomBytes(KestromSize.key)
    let plaintext = randomBytes(64)
    let (copied, opened) = try watched([key, plaintext]) {
      let storageKey = try StorageKey(bytes: key)
      let blob = try sealAtRest(masterKey: storageKey, label: "residue/v1", plaintext: plaintext)
      let opened = try openAtRest(masterKey: storageKey, label: "residue/v1", blob: blob)
      return (storageKey.copyBytes(), opened)
    }
    #expect(copied == key)
    #expect(opened == plaintext)
  }

  @Test func theIdentityAndTheBookUnderAKeyAsBytesLeaveNoCopyOfIt() throws {
    let key = randomBytes(KestromSize.key)
    let (identity, signer, count) = try watched([key]) {
      let signer = try Identity.generate()
      let identity = try Identity(encrypted: signer.toEncrypted(storageKey: key), storageKey: key)
      let book = Contacts()
      _ = try book.verifyOrPin("alice", peer: signer.publicKey)
      let count = try Contacts(encrypted: book.toEncrypted(storageKey: key), storageKey: key)?.count
      return (identity?.publicKey, signer.publicKey, count)
    }
    #expect(identity == signer)
    #expect(count == 1)
  }

  @Test func deviceKeySlotsLeaveNoCopyOfEitherKey() throws {
    let key = randomBytes(KestromSize.key)
    let deviceKey = randomBytes(KestromSize.deviceKey)
    let unlocked = try watched([key, deviceKey]) {
      let slots = try KeySlots(storageKey: key)
      _ = try slots.addDeviceKey(deviceKey, storageKey: StorageKey(bytes: key))
      let read = try KeySlots(bytes: slots.toBytes())
      return try read?.unlock(deviceKey: deviceKey)?.copyBytes()
    }
    #expect(unlocked == key)
  }

  @Test func recoveryCodesLeaveNoCopyOfTheCodeOrTheKey() throws {
    let key = randomBytes(KestromSize.key)
    let (file, code) = try watched([key]) {
      let storageKey = try StorageKey(bytes: key)
      let slots = try KeySlots(storageKey: storageKey)
      let code = try slots.addRecoveryCode(storageKey: storageKey)
      return (try KeySlots(bytes: slots.toBytes()), code)
    }
    let slots = try #require(file)
    let typed = try #require(code)
    let lower = typed.lowercased()
    let (valid, unlocked, unlockedLower) = try watched([key, Array(typed.utf8), Array(lower.utf8)]) {
      (isValidRecoveryCode(typed), try slots.unlock(recoveryCode: typed)?.copyBytes(),
       try slots.unlock(recoveryCode: lower)?.copyBytes())
    }
    #expect(valid)
    #expect(unlocked == key)
    #expect(unlockedLower == key)
  }

  /// Passphrases of both of Swift's string forms: a short one held inline in
  /// the string's value, a long one in storage of its own.
  @Test("passphrase slots leave no copy of a passphrase or the key", arguments: [12, 40])
  func passphrases(length: Int) throws {
    let key = randomBytes(KestromSize.key)
    let first = randomPassphrase(length)
    let second = randomPassphrase(length)
    let higher = PassphraseCost(timeCost: cheapCost.timeCost + 1, memoryKiB: cheapCost.memoryKiB, lanes: 1)
    let (added, changed, raised, unlocked) = try watched([key, Array(first.utf8), Array(second.utf8)]) {
      let storageKey = try StorageKey(bytes: key)
      let slots = try KeySlots(storageKey: storageKey)
      let added = try slots.addPassphraseBlocking(first, cost: cheapCost, storageKey: storageKey)
      let changed = try slots.changePassphraseBlocking(from: first, to: second, cost: cheapCost)
      let raised = try slots.raisePassphraseCostBlocking(second, to: higher)
      return (added, changed, raised, try slots.unlockBlocking(passphrase: second)?.copyBytes())
    }
    #expect(added && changed && raised)
    #expect(unlocked == key)
  }

  @Test("the async passphrase forms leave no copy of a passphrase or the key", arguments: [12, 40])
  func asyncPassphrases(length: Int) async throws {
    let key = randomBytes(KestromSize.key)
    let first = randomPassphrase(length)
    let second = randomPassphrase(length)
    let higher = PassphraseCost(timeCost: cheapCost.timeCost + 1, memoryKiB: cheapCost.memoryKiB, lanes: 1)
    let (added, changed, raised, unlocked) = try await watched([key, Array(first.utf8), Array(second.utf8)]) {
      let storageKey = try StorageKey(bytes: key)
      let slots = try KeySlots(storageKey: storageKey)
      let added = try await slots.addPassphrase(first, cost: cheapCost, storageKey: storageKey)
      let changed = try await slots.changePassphrase(from: first, to: second, cost: cheapCost)
      let raised = try await slots.raisePassphraseCost(second, to: higher)
      let unlocked = try await slots.unlock(passphrase: second)
      return (added, changed, raised, unlocked?.copyBytes())
    }
    #expect(added && changed && raised)
    #expect(unlocked == key)
  }

  // --- streams ---------------------------------------------------------------

  /// A plaintext of three whole chunks and a part, and needles of it: the
  /// start of each chunk and pieces inside the chunks that a read takes in
  /// part.
  private static func streamPlaintext() -> (plaintext: [UInt8], needles: [[UInt8]]) {
    let chunk = KestromSize.streamChunk
    let plaintext = randomBytes(3 * chunk + 300)
    let needles = [0, 5000, chunk, chunk + 40_000, 2 * chunk + 10, 3 * chunk, 3 * chunk + 200].map {
      Array(plaintext[$0..<$0 + 64])
    }
    return (plaintext, needles)
  }

  @Test func streamWritersAndSealersLeaveNoCopyOfTheKeyOrThePlaintext() throws {
    let key = randomBytes(KestromSize.key)
    let (plaintext, needles) = Residue.streamPlaintext()
    let (written, sealed) = try watched([key] + needles) {
      let writer = try StreamWriter(masterKey: key, label: "residue/v1")
      var written: [UInt8] = []
      for start in stride(from: 0, to: plaintext.count, by: 10_000) {
        written += try writer.write(plaintext[start..<Swift.min(start + 10_000, plaintext.count)])
      }
      written += try writer.finish()
      let sealer = try StreamSealer(masterKey: key, label: "residue/v1", plaintextSize: UInt64(plaintext.count))
      var sealed = sealer.header
      for index in (0..<sealer.chunkCount).reversed() {
        let span = try sealer.chunkSpan(index)
        let start = Int(span.plaintextOffset)
        sealed = try sealer.sealChunk(index, plaintext[start..<start + Int(span.plaintextCount)]) + sealed
      }
      return (written, sealed)
    }
    let storageKey = try StorageKey(bytes: key)
    #expect(try StreamOpener(masterKey: storageKey, label: "residue/v1", sealed: written)?.read(at: 0, count: plaintext.count)
      == plaintext)
    // The sealer's chunks, put in their order.
    let header = Array(sealed.suffix(KestromSize.streamHeader))
    let chunks = Array(sealed.dropLast(KestromSize.streamHeader))
    #expect(try StreamOpener(masterKey: storageKey, label: "residue/v1", sealed: header + chunks)?.plaintextSize
      == UInt64(plaintext.count))
  }

  @Test func streamReadersAndOpenersLeaveNoCopyOfTheKeyOrThePlaintext() async throws {
    let key = randomBytes(KestromSize.key)
    let (plaintext, needles) = Residue.streamPlaintext()
    let sealed = try {
      let writer = try StreamWriter(masterKey: key, label: "residue/v1")
      return try writer.write(plaintext) + writer.finish()
    }()
    let chunk = UInt64(KestromSize.streamChunk)
    // Every piece of plaintext that comes out is kept, not joined, so that
    // no copy of it is released while it is watched.
    let (pieces, ranges) = try watched([key] + needles) {
      let reader = try StreamReader(masterKey: key, label: "residue/v1")
      var pieces: [[UInt8]] = []
      pieces.reserveCapacity(64)
      for start in stride(from: 0, to: sealed.count, by: 30_000) {
        pieces.append(try reader.update(sealed[start..<Swift.min(start + 30_000, sealed.count)]))
      }
      pieces.append(try reader.finish())
      let opener = try #require(try StreamOpener(masterKey: key, label: "residue/v1", sealed: sealed))
      let reads: [(UInt64, Int)] = [
        (0, 6000), (chunk - 100, 200), (chunk + 39_000, 2000), (2 * chunk, Int(chunk)), (3 * chunk + 150, 1000),
      ]
      let ranges = try reads.map { try opener.read(at: $0.0, count: $0.1) }
      return (pieces, ranges)
    }
    #expect(pieces.reduce([], +) == plaintext)
    #expect(ranges[3] == Array(plaintext[(2 * KestromSize.streamChunk)..<(3 * KestromSize.streamChunk)]))
    let (sequence, opened) = try await watched([key] + needles) {
      let sequence = try openStream(masterKey: key, label: "residue/v1", sealed: AsyncStream { feed in
        for start in stride(from: 0, to: sealed.count, by: 50_000) {
          feed.yield(Array(sealed[start..<Swift.min(start + 50_000, sealed.count)]))
        }
        feed.finish()
      })
      var opened: [[UInt8]] = []
      opened.reserveCapacity(64)
      for try await piece in sequence { opened.append(piece) }
      return (sequence, opened)
    }
    withExtendedLifetime(sequence) {}
    #expect(opened.reduce([], +) == plaintext)
  }

  @Test func sealingAndOpeningFilesLeaveNoCopyOfTheKeyOrThePlaintext() async throws {
    let key = randomBytes(KestromSize.key)
    let (plaintext, needles) = Residue.streamPlaintext()
    let folder = FileManager.default.temporaryDirectory.appendingPathComponent("kestrom-swift-\(UUID().uuidString)")
    try FileManager.default.createDirectory(at: folder, withIntermediateDirectories: false)
    defer { try? FileManager.default.removeItem(at: folder) }
    let plain = folder.appendingPathComponent("plain")
    let sealed = folder.appendingPathComponent("sealed")
    let opened = folder.appendingPathComponent("opened")
    try Data(plaintext).write(to: plain)
    let done = try await watched([key] + needles) {
      try await sealFile(masterKey: key, label: "residue/v1", from: plain, to: sealed, threads: 2)
      return try await openFile(masterKey: key, label: "residue/v1", from: sealed, to: opened, threads: 2)
    }
    #expect(done)
    #expect([UInt8](try Data(contentsOf: opened)) == plaintext)
  }
}

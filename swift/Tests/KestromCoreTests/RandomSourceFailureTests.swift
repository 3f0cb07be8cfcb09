// With every getrandom(2) failing (CTest's swift.random_source_failure runs
// the tests under getrandom_fails EIO with KESTROM_RANDOM_SOURCE_FAILS=1):
// each operation that draws throws randomSourceFailed with the library's
// text, and what does not draw works.
import Foundation
import KestromCore
import Testing

private let key = [UInt8](repeating: 0x40, count: KestromSize.key)

/// An operation that draws from the random source.
struct Drawing: CustomTestStringConvertible, Sendable {
  let name: String
  let call: @Sendable () throws -> Void
  var testDescription: String { name }

  static let all: [Drawing] = [
    Drawing(name: "sealAtRest") { _ = try sealAtRest(masterKey: key, label: "l", plaintext: [1]) },
    Drawing(name: "Identity.generate") { _ = try Identity.generate() },
    Drawing(name: "Identity.toEncrypted") { _ = try storedIdentity().toEncrypted(storageKey: key) },
    Drawing(name: "Contacts.toEncrypted") { _ = try Contacts().toEncrypted(storageKey: key) },
    Drawing(name: "StorageKey.generate") { _ = try StorageKey.generate() },
    Drawing(name: "KeySlots.addPassphraseBlocking") {
      let storageKey = try StorageKey(bytes: key)
      _ = try KeySlots(storageKey: storageKey).addPassphraseBlocking("p", cost: cheapCost, storageKey: storageKey)
    },
    Drawing(name: "KeySlots.addRecoveryCode") {
      let storageKey = try StorageKey(bytes: key)
      _ = try KeySlots(storageKey: storageKey).addRecoveryCode(storageKey: storageKey)
    },
    Drawing(name: "KeySlots.addDeviceKey") {
      let storageKey = try StorageKey(bytes: key)
      _ = try KeySlots(storageKey: storageKey).addDeviceKey(key, storageKey: storageKey)
    },
    Drawing(name: "StreamWriter") { _ = try StreamWriter(masterKey: key, label: "l") },
    Drawing(name: "StreamSealer") { _ = try StreamSealer(masterKey: key, label: "l", plaintextSize: 1) },
  ]
}

/// The identity of the stored formats' known blob, read without drawing.
private func storedIdentity() throws -> Identity {
  let stored = loadVectors("stored_formats.json")
  let identity = stored.objects("identities")[0]
  return try #require(try Identity(encrypted: identity.bytes("blob"), storageKey: stored.bytes("storage_key")))
}

@Suite(.enabled(if: randomSourceFails))
struct RandomSourceFailure {
  @Test("an operation that draws throws randomSourceFailed", arguments: Drawing.all)
  func drawing(_ operation: Drawing) {
    #expect(throws: KestromError.randomSourceFailed("OS CSPRNG: Input/output error")) {
      try operation.call()
    }
  }

  @Test func theAsyncPassphraseSlotCarriesTheTextFromItsOwnThread() async throws {
    let storageKey = try StorageKey(bytes: key)
    let slots = try KeySlots(storageKey: storageKey)
    await #expect(throws: KestromError.randomSourceFailed("OS CSPRNG: Input/output error")) {
      try await slots.addPassphrase("p", cost: cheapCost, storageKey: storageKey)
    }
  }

  @Test func sealingAFileThrowsTheTextFromItsOwnThreadAndLeavesNoFile() async throws {
    let folder = FileManager.default.temporaryDirectory.appendingPathComponent("kestrom-swift-\(UUID().uuidString)")
    try FileManager.default.createDirectory(at: folder, withIntermediateDirectories: false)
    defer { try? FileManager.default.removeItem(at: folder) }
    let plain = folder.appendingPathComponent("plain")
    try Data([1, 2, 3]).write(to: plain)
    await #expect(throws: KestromError.randomSourceFailed("OS CSPRNG: Input/output error")) {
      try await sealFile(masterKey: key, label: "l", from: plain, to: folder.appendingPathComponent("sealed"))
    }
    #expect(try FileManager.default.contentsOfDirectory(atPath: folder.path) == ["plain"])
  }

  @Test func whatDoesNotDrawWorks() throws {
    let stored = loadVectors("stored_formats.json")
    let envelope = stored.objects("envelopes")[0]
    #expect(try openAtRest(masterKey: stored.bytes("storage_key"), label: envelope.string("label"),
                           blob: envelope.bytes("blob")) == envelope.bytes("plaintext"))
    let identity = try storedIdentity()
    #expect(try verify(publicKey: identity.publicKey, message: [1], signature: identity.sign([1])))
    let nonce = [UInt8](repeating: 0, count: 12)
    let sealed = try seal(key: key, nonce: nonce, aad: [UInt8](), plaintext: [1])
    #expect(try open(key: key, nonce: nonce, aad: [UInt8](), ciphertext: sealed) == [1])
    #expect(try Contacts().verifyOrPin("alice", peer: key) == .new)
    let slotsFile = loadVectors("key_slots.json").objects("files").first { $0.string("name") == "one device key slot" }!
    let slots = try #require(try KeySlots(bytes: slotsFile.bytes("file")))
    let deviceKey = slotsFile.objects("slots")[0].bytes("device_key")
    #expect(try slots.unlock(deviceKey: deviceKey)?.copyBytes() == slotsFile.bytes("storage_key"))
    // Opening a stream draws nothing.
    let streams = loadVectors("streams.json")
    let stream = streams.objects("streams")[1]
    let streamBytes = try Data(contentsOf: vectorsFolder.appendingPathComponent(stream.string("file")))
    let opener = try #require(
      try StreamOpener(masterKey: streams.bytes("storage_key"), label: stream.bytes("label"), sealed: streamBytes))
    #expect(opener.plaintextSize == UInt64(stream.int("plaintext_size")))
  }
}

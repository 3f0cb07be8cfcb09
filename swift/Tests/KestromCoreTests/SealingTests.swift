// At-rest sealing and the AEAD: RFC 8439 and Wycheproof answers, round
// trips, tampering, and the argument errors.
import Foundation
import KestromCore
import Testing

private let key = [UInt8](repeating: 0x11, count: KestromSize.key)
private let otherKey = [UInt8](repeating: 0x99, count: KestromSize.key)
private let label = "app/notes-at-rest/v1"

/// One Wycheproof ChaCha20-Poly1305 test, with its group's sizes.
struct AeadCase: CustomTestStringConvertible, Sendable {
  let tcId: Int
  let key, nonce, aad, message, ciphertext, tag: [UInt8]
  let valid: Bool
  var testDescription: String { "tcId \(tcId)" }

  static let all: [AeadCase] = loadVectors("wycheproof/chacha20_poly1305_test.json")
    .objects("testGroups").flatMap { group in
      group.objects("tests").map { test in
        AeadCase(
          tcId: test.int("tcId"), key: test.bytes("key"), nonce: test.bytes("iv"),
          aad: test.bytes("aad"), message: test.bytes("msg"), ciphertext: test.bytes("ct"),
          tag: test.bytes("tag"), valid: test.string("result") == "valid")
      }
    }
}

@Suite struct Aead {
  @Test("RFC 8439 section 2.8.2: seal gives the ciphertext and tag, open the plaintext")
  func rfc8439() throws {
    for vector in loadVectors("rfc.json").objects("chacha20_poly1305") {
      let sealed = try seal(
        key: vector.bytes("key"), nonce: vector.bytes("nonce"), aad: vector.bytes("aad"),
        plaintext: vector.bytes("plaintext"))
      #expect(sealed == vector.bytes("ciphertext") + vector.bytes("tag"), "\(vector.string("source"))")
      let opened = try open(
        key: vector.bytes("key"), nonce: vector.bytes("nonce"), aad: vector.bytes("aad"),
        ciphertext: sealed)
      #expect(opened == vector.bytes("plaintext"))
    }
  }

  @Test("Wycheproof ChaCha20-Poly1305", arguments: AeadCase.all)
  func wycheproof(_ test: AeadCase) throws {
    let sealed = test.ciphertext + test.tag
    guard test.nonce.count == KestromSize.nonce, test.key.count == KestromSize.key else {
      // The interface takes 12-byte nonces and 32-byte keys only: any other
      // size is refused before the C call.
      #expect(throws: KestromError.self) {
        try open(key: test.key, nonce: test.nonce, aad: test.aad, ciphertext: sealed)
      }
      #expect(!test.valid)
      return
    }
    let opened = try open(key: test.key, nonce: test.nonce, aad: test.aad, ciphertext: sealed)
    if test.valid {
      #expect(opened == test.message)
      #expect(try seal(key: test.key, nonce: test.nonce, aad: test.aad, plaintext: test.message) == sealed)
    } else {
      #expect(opened == nil)
    }
  }

  @Test func aStorageKeySealsAsItsBytesDo() throws {
    let storageKey = try StorageKey(bytes: key)
    let nonce = [UInt8](repeating: 7, count: 12)
    let sealed = try seal(key: storageKey, nonce: nonce, aad: [1, 2], plaintext: [3, 4, 5])
    #expect(sealed == (try seal(key: key, nonce: nonce, aad: [1, 2], plaintext: [3, 4, 5])))
    #expect(try open(key: storageKey, nonce: nonce, aad: [1, 2], ciphertext: sealed) == [3, 4, 5])
    #expect(try open(key: storageKey, nonce: nonce, aad: [1], ciphertext: sealed) == nil)
  }
}

@Suite struct AtRest {
  @Test("round trip", arguments: [0, 1, 64, 4096])
  func roundTrip(size: Int) throws {
    let plaintext = (0..<size).map { UInt8(truncatingIfNeeded: $0) }
    let blob = try sealAtRest(masterKey: key, label: label, plaintext: plaintext)
    #expect(blob.count == size + KestromSize.envelopeOverhead)
    #expect(try openAtRest(masterKey: key, label: label, blob: blob) == plaintext)
  }

  @Test func anEmptyPlaintextOpensToEmptyNotNil() throws {
    let blob = try sealAtRest(masterKey: key, label: label, plaintext: [UInt8]())
    let opened = try openAtRest(masterKey: key, label: label, blob: blob)
    #expect(opened == [])
  }

  @Test func twoSealsOfOnePlaintextDiffer() throws {
    let plaintext = [UInt8](repeating: 0x5A, count: 64)
    #expect(
      try sealAtRest(masterKey: key, label: label, plaintext: plaintext)
        != sealAtRest(masterKey: key, label: label, plaintext: plaintext))
  }

  @Test func aBlobOpensUnderItsKeyAndLabelOnly() throws {
    let blob = try sealAtRest(masterKey: key, label: label, plaintext: [1, 2, 3])
    #expect(try openAtRest(masterKey: otherKey, label: label, blob: blob) == nil)
    #expect(try openAtRest(masterKey: key, label: "app/other/v1", blob: blob) == nil)
    #expect(try openAtRest(masterKey: key, label: [UInt8](), blob: blob) == nil)
  }

  @Test func everyChangedByteAndTruncationGivesNil() throws {
    let blob = try sealAtRest(masterKey: key, label: label, plaintext: [UInt8](repeating: 9, count: 16))
    for tampered in tamperings(of: blob) {
      #expect(try openAtRest(masterKey: key, label: label, blob: tampered) == nil)
    }
  }

  @Test func dataArraysSlicesAndStringLabelsAreTheSameInput() throws {
    let plaintext: [UInt8] = Array("a note".utf8)
    let blob = try sealAtRest(masterKey: Data(key), label: Data(label.utf8), plaintext: Data(plaintext))
    #expect(try openAtRest(masterKey: key, label: label, blob: blob) == plaintext)
    #expect(try openAtRest(masterKey: key[...], label: Array(label.utf8), blob: Data(blob)) == plaintext)
    let storageKey = try StorageKey(bytes: key)
    #expect(try openAtRest(masterKey: storageKey, label: label, blob: blob) == plaintext)
    let again = try sealAtRest(masterKey: storageKey, label: Array(label.utf8), plaintext: plaintext)
    #expect(try openAtRest(masterKey: storageKey, label: Array(label.utf8), blob: again) == plaintext)
  }
}

/// An argument that the package refuses, and why.
struct BadArgument: CustomTestStringConvertible, Sendable {
  let why: String
  let call: @Sendable () throws -> Void
  var testDescription: String { why }

  static let all: [BadArgument] = [
    BadArgument(why: "a master key of 31 bytes") {
      _ = try sealAtRest(masterKey: [UInt8](repeating: 1, count: 31), label: label, plaintext: [1])
    },
    BadArgument(why: "a master key of 33 bytes") {
      _ = try openAtRest(masterKey: [UInt8](repeating: 1, count: 33), label: label, blob: [UInt8](repeating: 0, count: 40))
    },
    BadArgument(why: "an empty master key") {
      _ = try openAtRest(masterKey: [UInt8](), label: label, blob: [UInt8](repeating: 0, count: 40))
    },
    BadArgument(why: "an AEAD key of 16 bytes") {
      _ = try seal(key: [UInt8](repeating: 1, count: 16), nonce: [UInt8](repeating: 0, count: 12), aad: [UInt8](), plaintext: [1])
    },
    BadArgument(why: "a nonce of 8 bytes") {
      _ = try seal(key: key, nonce: [UInt8](repeating: 0, count: 8), aad: [UInt8](), plaintext: [1])
    },
    BadArgument(why: "a nonce of 24 bytes") {
      _ = try open(key: key, nonce: [UInt8](repeating: 0, count: 24), aad: [UInt8](), ciphertext: [UInt8](repeating: 0, count: 16))
    },
    BadArgument(why: "a public key of 31 bytes") {
      _ = try verify(publicKey: [UInt8](repeating: 1, count: 31), message: [1], signature: [UInt8](repeating: 0, count: 64))
    },
    BadArgument(why: "a storage key of 0 bytes") { _ = try StorageKey(bytes: [UInt8]()) },
    BadArgument(why: "an identity blob key of 64 bytes") {
      _ = try Identity(encrypted: [UInt8](repeating: 0, count: 64), storageKey: [UInt8](repeating: 0, count: 64))
    },
    BadArgument(why: "a contacts blob key of 31 bytes") {
      _ = try Contacts(encrypted: [UInt8](repeating: 0, count: 64), storageKey: [UInt8](repeating: 0, count: 31))
    },
    BadArgument(why: "sealing a book under a key of 1 byte") {
      _ = try Contacts().toEncrypted(storageKey: [UInt8](repeating: 0, count: 1))
    },
    BadArgument(why: "sealing an identity under a key of 31 bytes") {
      _ = try Identity.generate().toEncrypted(storageKey: [UInt8](repeating: 0, count: 31))
    },
    BadArgument(why: "a peer key of 33 bytes") {
      _ = try Contacts().verifyOrPin("alice", peer: [UInt8](repeating: 0, count: 33))
    },
    BadArgument(why: "a name longer than 65535 bytes") {
      _ = try Contacts().verifyOrPin(String(repeating: "a", count: 65536), peer: [UInt8](repeating: 0, count: KestromSize.publicKey))
    },
    BadArgument(why: "a root of 16 bytes") {
      let book = Contacts()
      _ = try book.verifyOrPin("alice", peer: [UInt8](repeating: 0, count: KestromSize.publicKey))
      _ = try book.establishRoot("alice", root: [UInt8](repeating: 0, count: 16))
    },
    BadArgument(why: "a verified key of 0 bytes") { _ = try Contacts().markVerified("alice", key: [UInt8]()) },
    BadArgument(why: "a replacing key of 31 bytes") {
      _ = try Contacts().replaceKey("alice", peer: [UInt8](repeating: 0, count: 31))
    },
    BadArgument(why: "a key slots key of 16 bytes") { _ = try KeySlots(storageKey: [UInt8](repeating: 0, count: 16)) },
  ]
}

@Test("a wrong length or an invalid name throws invalidArgument", arguments: BadArgument.all)
func badArgumentsThrowInvalidArgument(_ bad: BadArgument) {
  #expect {
    try bad.call()
  } throws: { error in
    guard case KestromError.invalidArgument(let text) = error else { return false }
    return !text.isEmpty
  }
}


/// A call that takes a key (or a root) as bytes, the name its length error
/// gives the key, and the size it takes.
struct KeyTaking: CustomTestStringConvertible, Sendable {
  let call: String
  let what: String
  let size: Int
  let take: @Sendable ([UInt8]) throws -> Void
  var testDescription: String { call }

  private static let book: @Sendable () throws -> Contacts = {
    let book = Contacts()
    _ = try book.verifyOrPin("alice", peer: [UInt8](repeating: 0xA1, count: KestromSize.publicKey))
    return book
  }
  private static let storageKey = [UInt8](repeating: 0x11, count: KestromSize.key)

  static let all: [KeyTaking] = [
    KeyTaking(call: "sealAtRest", what: "masterKey", size: KestromSize.key) {
      _ = try sealAtRest(masterKey: $0, label: label, plaintext: [1])
    },
    KeyTaking(call: "openAtRest", what: "masterKey", size: KestromSize.key) {
      _ = try openAtRest(masterKey: $0, label: label, blob: [UInt8](repeating: 0, count: 40))
    },
    KeyTaking(call: "seal", what: "key", size: KestromSize.key) {
      _ = try seal(key: $0, nonce: [UInt8](repeating: 0, count: KestromSize.nonce), aad: [UInt8](), plaintext: [1])
    },
    KeyTaking(call: "open", what: "key", size: KestromSize.key) {
      _ = try open(
        key: $0, nonce: [UInt8](repeating: 0, count: KestromSize.nonce), aad: [UInt8](),
        ciphertext: [UInt8](repeating: 0, count: 20))
    },
    KeyTaking(call: "verify", what: "publicKey", size: KestromSize.publicKey) {
      _ = try verify(publicKey: $0, message: [1], signature: [UInt8](repeating: 0, count: KestromSize.signature))
    },
    KeyTaking(call: "StorageKey(bytes:)", what: "bytes", size: KestromSize.key) { _ = try StorageKey(bytes: $0) },
    KeyTaking(call: "Identity(encrypted:storageKey:)", what: "storageKey", size: KestromSize.key) {
      _ = try Identity(encrypted: [UInt8](repeating: 0, count: KestromSize.identityBlob), storageKey: $0)
    },
    KeyTaking(call: "Identity.toEncrypted", what: "storageKey", size: KestromSize.key) {
      _ = try Identity.generate().toEncrypted(storageKey: $0)
    },
    KeyTaking(call: "Contacts(encrypted:storageKey:)", what: "storageKey", size: KestromSize.key) {
      _ = try Contacts(encrypted: [UInt8](repeating: 0, count: 64), storageKey: $0)
    },
    KeyTaking(call: "Contacts.toEncrypted", what: "storageKey", size: KestromSize.key) {
      _ = try Contacts().toEncrypted(storageKey: $0)
    },
    KeyTaking(call: "Contacts.verifyOrPin", what: "peer", size: KestromSize.publicKey) {
      _ = try Contacts().verifyOrPin("alice", peer: $0)
    },
    KeyTaking(call: "Contacts.establishRoot", what: "root", size: KestromSize.root) {
      _ = try book().establishRoot("alice", root: $0)
    },
    KeyTaking(call: "Contacts.markVerified", what: "key", size: KestromSize.publicKey) {
      _ = try book().markVerified("alice", key: $0)
    },
    KeyTaking(call: "Contacts.replaceKey", what: "peer", size: KestromSize.publicKey) {
      _ = try book().replaceKey("alice", peer: $0)
    },
    KeyTaking(call: "KeySlots(storageKey:)", what: "storageKey", size: KestromSize.key) {
      _ = try KeySlots(storageKey: $0)
    },
    KeyTaking(call: "KeySlots.addDeviceKey", what: "deviceKey", size: KestromSize.deviceKey) {
      let key = try StorageKey(bytes: storageKey)
      _ = try KeySlots(storageKey: key).addDeviceKey($0, storageKey: key)
    },
    KeyTaking(call: "KeySlots.unlock(deviceKey:)", what: "deviceKey", size: KestromSize.deviceKey) {
      let key = try StorageKey(bytes: storageKey)
      let slots = try KeySlots(storageKey: key)
      _ = try slots.addDeviceKey([UInt8](repeating: 0xD0, count: KestromSize.deviceKey), storageKey: key)
      _ = try slots.unlock(deviceKey: $0)
    },
    KeyTaking(call: "StreamWriter", what: "masterKey", size: KestromSize.key) {
      _ = try StreamWriter(masterKey: $0, label: label)
    },
    KeyTaking(call: "StreamSealer", what: "masterKey", size: KestromSize.key) {
      _ = try StreamSealer(masterKey: $0, label: label, plaintextSize: 10)
    },
    KeyTaking(call: "StreamReader", what: "masterKey", size: KestromSize.key) {
      _ = try StreamReader(masterKey: $0, label: label)
    },
    KeyTaking(call: "StreamOpener(sealed:)", what: "masterKey", size: KestromSize.key) {
      _ = try StreamOpener(masterKey: $0, label: label, sealed: [UInt8](repeating: 0, count: 40))
    },
    KeyTaking(call: "openStream", what: "masterKey", size: KestromSize.key) {
      _ = try openStream(masterKey: $0, label: label, sealed: AsyncStream<[UInt8]> { $0.finish() })
    },
  ]

  /// Every call with 0 bytes, one byte short and one byte over.
  static let wrongLengths: [(KeyTaking, Int)] = all.flatMap { call in
    [0, call.size - 1, call.size + 1].map { (call, $0) }
  }
}

@Test("every call that takes a key gives the length error for 0, 31 and 33 bytes", arguments: KeyTaking.wrongLengths)
func wrongKeyLengths(_ call: KeyTaking, length: Int) {
  #expect(throws: KestromError.invalidArgument("\(call.what) must be \(call.size) bytes, not \(length)")) {
    try call.take([UInt8](repeating: 0x42, count: length))
  }
}

@Test("every call that takes a key takes one of its size", arguments: KeyTaking.all)
func rightKeyLengths(_ call: KeyTaking) {
  // The table's calls are otherwise valid: only the length makes them throw.
  #expect(throws: Never.self) { try call.take([UInt8](repeating: 0x42, count: call.size)) }
}

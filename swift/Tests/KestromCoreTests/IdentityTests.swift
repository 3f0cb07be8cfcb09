// The identity and verify: RFC 8032 and Wycheproof answers, the blob, errors.
import Foundation
import KestromCore
import Testing

private let storageKey = [UInt8](repeating: 0x31, count: KestromSize.key)
private let otherKey = [UInt8](repeating: 0x99, count: KestromSize.key)

/// One Wycheproof Ed25519 verification test, with its group's public key.
struct EddsaCase: CustomTestStringConvertible, Sendable {
  let tcId: Int
  let publicKey, message, signature: [UInt8]
  let valid: Bool
  var testDescription: String { "tcId \(tcId)" }

  static let all: [EddsaCase] = loadVectors("wycheproof/ed25519_test.json")
    .objects("testGroups").flatMap { group in
      let publicKey = (group["publicKey"] as! JSON).bytes("pk")
      return group.objects("tests").map { test in
        EddsaCase(
          tcId: test.int("tcId"), publicKey: publicKey, message: test.bytes("msg"),
          signature: test.bytes("sig"), valid: test.string("result") == "valid")
      }
    }
}

@Suite struct IdentityVectors {
  @Test("RFC 8032 section 7.1: a seed gives its public key")
  func keygen() throws {
    for vector in loadVectors("rfc.json").objects("ed25519_keygen") {
      #expect(try identity(seed: vector.bytes("seed")).publicKey == vector.bytes("public_key"),
              "\(vector.string("source"))")
    }
  }

  @Test("RFC 8032 section 7.1: a seed signs a message into its signature")
  func sign() throws {
    for vector in loadVectors("rfc.json").objects("ed25519_sign") {
      let signer = try identity(seed: vector.bytes("seed"))
      let message = vector.bytes("message")
      #expect(signer.sign(message) == vector.bytes("signature"), "\(vector.string("source"))")
      #expect(try verify(publicKey: vector.bytes("public_key"), message: message,
                         signature: vector.bytes("signature")))
    }
  }

  @Test("Wycheproof Ed25519 verification", arguments: EddsaCase.all)
  func wycheproof(_ test: EddsaCase) throws {
    #expect(try verify(publicKey: test.publicKey, message: test.message, signature: test.signature) == test.valid)
  }
}

@Suite struct IdentityBehaviour {
  @Test func aGeneratedIdentitySignsWhatItsPublicKeyVerifies() throws {
    let identity = try Identity.generate()
    let other = try Identity.generate()
    #expect(identity.publicKey.count == KestromSize.publicKey)
    #expect(identity.publicKey != other.publicKey)
    let message = Array("prekey 1".utf8)
    let signature = identity.sign(message)
    #expect(signature.count == KestromSize.signature)
    #expect(identity.sign(Data(message)) == signature)
    #expect(try verify(publicKey: identity.publicKey, message: message, signature: signature))
    #expect(try !verify(publicKey: identity.publicKey, message: Array("prekey 2".utf8), signature: signature))
    #expect(try !verify(publicKey: other.publicKey, message: message, signature: signature))
    #expect(try !verify(publicKey: identity.publicKey, message: message, signature: signature.dropLast()))
    #expect(try !verify(publicKey: identity.publicKey, message: message, signature: [UInt8]()))
  }

  @Test func anIdentityReadsBackFromItsBlobUnderItsKeyOnly() throws {
    let identity = try Identity.generate()
    let blob = try identity.toEncrypted(storageKey: storageKey)
    #expect(blob.count == KestromSize.identityBlob)
    #expect(try identity.toEncrypted(storageKey: storageKey) != blob)
    let back = try #require(try Identity(encrypted: blob, storageKey: storageKey))
    #expect(back.publicKey == identity.publicKey)
    #expect(back.sign([1, 2, 3]) == identity.sign([1, 2, 3]))
    #expect(try Identity(encrypted: blob, storageKey: otherKey) == nil)
  }

  @Test func aStorageKeyObjectSealsAndReadsTheSameBlobs() throws {
    let key = try StorageKey(bytes: storageKey)
    let identity = try Identity.generate()
    let blob = try identity.toEncrypted(storageKey: key)
    #expect(try Identity(encrypted: blob, storageKey: storageKey)?.publicKey == identity.publicKey)
    #expect(try Identity(encrypted: blob, storageKey: key)?.publicKey == identity.publicKey)
    #expect(try Identity(encrypted: blob, storageKey: StorageKey.generate()) == nil)
  }

  @Test func everyChangedByteAndTruncationOfAnIdentityBlobGivesNil() throws {
    let blob = try Identity.generate().toEncrypted(storageKey: storageKey)
    for tampered in tamperings(of: blob) {
      #expect(try Identity(encrypted: tampered, storageKey: storageKey) == nil)
    }
  }

  @Test func anEnvelopeUnderAnotherLabelIsNoIdentity() throws {
    let blob = try sealAtRest(masterKey: storageKey, label: "app/notes/v1", plaintext: [UInt8](repeating: 1, count: 32))
    #expect(try Identity(encrypted: blob, storageKey: storageKey) == nil)
  }
}

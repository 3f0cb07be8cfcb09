// The committed blobs of every stored format open, through the package, to
// their values (core/unit/vectors/stored_formats.json), and the three leak
// properties that no_secret_leak checks in C++ hold through it.
import Foundation
import KestromCore
import Testing

private var stored: JSON { loadVectors("stored_formats.json") }
private var storedKey: [UInt8] { stored.bytes("storage_key") }

@Suite struct StoredFormats {
  @Test func everyStoredEnvelopeOpensToItsPlaintext() throws {
    for envelope in stored.objects("envelopes") {
      let opened = try openAtRest(masterKey: storedKey, label: envelope.string("label"), blob: envelope.bytes("blob"))
      #expect(opened == envelope.bytes("plaintext"), "\(envelope.string("why"))")
    }
  }

  @Test func everyStoredIdentityReadsBackToItsPublicKey() throws {
    for stored in stored.objects("identities") {
      let identity = try Identity(encrypted: stored.bytes("blob"), storageKey: storedKey)
      #expect(identity?.publicKey == stored.bytes("public_key"), "\(stored.string("why"))")
    }
  }

  @Test func everyStoredBookReadsBackToItsContactsInOrder() throws {
    for stored in stored.objects("contact_books") {
      let expected = stored.objects("contacts").map { contact in
        (name: contact.string("name"),
         entry: Entry(publicKey: contact.bytes("pubkey"), isVerified: contact["verified"] as! Bool,
                      root: (contact["root"] as? String).map(hex)))
      }
      let book = try #require(try Contacts(encrypted: stored.bytes("blob"), storageKey: storedKey))
      let walked = Array(book)
      #expect(walked.map(\.name) == expected.map(\.name), "\(stored.string("why"))")
      #expect(walked.map(\.entry) == expected.map(\.entry))
      #expect(book.count == expected.count)
      for (name, entry) in expected {
        #expect(book.find(name) == entry)
        #expect(book.root(name) == entry.root)
      }
    }
  }
}

@Suite struct LeakProperties {
  @Test func sealingAtRestHidesThePlaintextAndIsNotDeterministic() throws {
    let key = [UInt8](repeating: 0x11, count: KestromSize.key)
    let secret = [UInt8](repeating: 0x5A, count: 64)
    let blob = try sealAtRest(masterKey: key, label: "leak-test/v1", plaintext: secret)
    #expect(!contains(blob, secret), "the sealed blob holds the plaintext in the clear")
    #expect(try openAtRest(masterKey: key, label: "leak-test/v1", blob: blob) == secret)
    #expect(try sealAtRest(masterKey: key, label: "leak-test/v1", plaintext: secret) != blob)
    #expect(try openAtRest(masterKey: [UInt8](repeating: 0x99, count: KestromSize.key), label: "leak-test/v1", blob: blob) == nil)
  }

  @Test func aSealedIdentityIsCiphertextNotItsKey() throws {
    let key = [UInt8](repeating: 0x31, count: KestromSize.key)
    let identity = try Identity.generate()
    let blob = try identity.toEncrypted(storageKey: key)
    #expect(!contains(blob, identity.publicKey), "the sealed identity holds its public key in the clear")
    #expect(try identity.toEncrypted(storageKey: key) != blob)
    #expect(try Identity(encrypted: blob, storageKey: key)?.publicKey == identity.publicKey)
  }

  @Test func aSealedBookHidesItsPairwiseRoot() throws {
    let key = [UInt8](repeating: 0x21, count: KestromSize.key)
    let root = [UInt8](repeating: 0x23, count: KestromSize.root)
    let book = Contacts()
    #expect(try book.verifyOrPin("alice", peer: [UInt8](repeating: 0x22, count: KestromSize.publicKey)) == .new)
    #expect(try book.establishRoot("alice", root: root))
    let blob = try book.toEncrypted(storageKey: key)
    #expect(!contains(blob, root), "the sealed book holds the pairwise root in the clear")
    #expect(try Contacts(encrypted: blob, storageKey: key)?.root("alice") == root)
  }
}

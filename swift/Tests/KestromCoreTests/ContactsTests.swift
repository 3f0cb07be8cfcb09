// The contact book: pinning, roots, verification, replacing and forgetting,
// the walk in name order, and the blob.
import Foundation
import KestromCore
import Testing

private let storageKey = [UInt8](repeating: 0x21, count: KestromSize.key)
private let alice = [UInt8](repeating: 0xA1, count: KestromSize.publicKey)
private let bob = [UInt8](repeating: 0xB0, count: KestromSize.publicKey)
private let bobReinstalled = [UInt8](repeating: 0xB1, count: KestromSize.publicKey)
private let root = [UInt8](repeating: 0x5E, count: KestromSize.root)

@Suite struct Pinning {
  @Test func aNameIsPinnedOnFirstUseAndAChangedKeyIsReportedNotAdopted() throws {
    let book = Contacts()
    #expect(try book.verifyOrPin("bob", peer: bob) == .new)
    #expect(try book.verifyOrPin("bob", peer: bob) == .known)
    #expect(try book.verifyOrPin("bob", peer: bobReinstalled) == .changed(pinned: bob))
    #expect(book.find("bob") == Entry(publicKey: bob, isVerified: false, root: nil))
    #expect(book.count == 1)
  }

  @Test func anInvalidNameChangesNothing() throws {
    let book = Contacts()
    let tooLong = String(repeating: "é", count: KestromSize.maxName / 2 + 1)
    #expect(!isValidName(tooLong))
    #expect(throws: KestromError.self) { try book.verifyOrPin(tooLong, peer: bob) }
    #expect(book.count == 0)
  }

  @Test(
    "which names can be pinned",
    arguments: [
      ("", true), ("alice", true), ("zoë 🐦", true), ("nul\u{0}inside", true),
      (String(repeating: "a", count: 65535), true), (String(repeating: "a", count: 65536), false),
    ])
  func validNames(name: String, valid: Bool) {
    #expect(isValidName(name) == valid)
  }

  @Test func aRootIsStoredOnceForAPinnedNameAndNeverReplaced() throws {
    let book = Contacts()
    #expect(try !book.establishRoot("alice", root: root), "an unknown name has no root to store")
    _ = try book.verifyOrPin("alice", peer: alice)
    #expect(book.root("alice") == nil)
    #expect(try book.establishRoot("alice", root: root))
    #expect(try !book.establishRoot("alice", root: [UInt8](repeating: 1, count: KestromSize.root)))
    #expect(book.root("alice") == root)
    #expect(book.root("nobody") == nil)
  }

  @Test func onlyThePinnedKeyIsMarkedVerified() throws {
    let book = Contacts()
    #expect(try !book.markVerified("alice", key: alice))
    _ = try book.verifyOrPin("alice", peer: alice)
    #expect(try !book.markVerified("alice", key: bob))
    #expect(book.find("alice")?.isVerified == false)
    #expect(try book.markVerified("alice", key: alice))
    #expect(book.find("alice")?.isVerified == true)
  }

  @Test func replacingAKeyClearsVerifiedAndDropsTheRoot() throws {
    let book = Contacts()
    #expect(try !book.replaceKey("bob", peer: bob), "an unknown name")
    _ = try book.verifyOrPin("bob", peer: bob)
    _ = try book.markVerified("bob", key: bob)
    _ = try book.establishRoot("bob", root: root)
    #expect(try !book.replaceKey("bob", peer: bob), "the pinned key already")
    #expect(try book.replaceKey("bob", peer: bobReinstalled))
    #expect(book.find("bob") == Entry(publicKey: bobReinstalled, isVerified: false, root: nil))
    #expect(try book.verifyOrPin("bob", peer: bobReinstalled) == .known)
  }

  @Test func forgettingRemovesTheEntryWithItsRoot() throws {
    let book = Contacts()
    _ = try book.verifyOrPin("alice", peer: alice)
    _ = try book.establishRoot("alice", root: root)
    #expect(book.forget("alice"))
    #expect(!book.forget("alice"))
    #expect(book.find("alice") == nil)
    #expect(book.root("alice") == nil)
    #expect(try book.verifyOrPin("alice", peer: bob) == .new)
  }
}

@Suite struct Walking {
  @Test func aBookIsASequenceInByteWiseNameOrder() throws {
    let book = Contacts()
    // Byte-wise order of UTF-8, not Swift's String order: "Z" < "a" < "é".
    let names = ["é", "bob", "a", "Z", String(repeating: "long name ", count: 20), "alice"]
    for (index, name) in names.enumerated() {
      _ = try book.verifyOrPin(name, peer: [UInt8](repeating: UInt8(index), count: KestromSize.publicKey))
    }
    _ = try book.establishRoot("alice", root: root)
    let walked = Array(book)
    #expect(walked.map(\.name) == names.sorted { Array($0.utf8).lexicographicallyPrecedes(Array($1.utf8)) })
    #expect(walked.first { $0.name == "alice" }?.entry.root == root)
    for (name, entry) in walked {
      #expect(book.find(name) == entry)
    }
    #expect(book.underestimatedCount == names.count)
  }

  @Test func anEmptyBookWalksNothing() {
    #expect(Array(Contacts()).isEmpty)
  }

  @Test func aNameOfTheLongestLengthComesWhole() throws {
    let book = Contacts()
    let longest = String(repeating: "x", count: KestromSize.maxName)
    _ = try book.verifyOrPin(longest, peer: alice)
    _ = try book.verifyOrPin("y", peer: bob)
    #expect(Array(book).map(\.name) == [longest, "y"])
  }

  @Test func aChangeWhileWalkingIsSeenByTheNextStep() throws {
    let book = Contacts()
    for name in ["a", "b", "c"] { _ = try book.verifyOrPin(name, peer: alice) }
    var walk = book.makeIterator()
    #expect(walk.next()?.name == "a")
    book.forget("b")
    _ = try book.verifyOrPin("d", peer: alice)
    #expect(walk.next()?.name == "c")
    #expect(walk.next()?.name == "d")
    #expect(walk.next() == nil)
    #expect(walk.next() == nil)
  }
}

@Suite struct ContactsBlob {
  @Test func aBookReadsBackWithEveryEntryUnderItsKeyOnly() throws {
    let book = Contacts()
    _ = try book.verifyOrPin("alice", peer: alice)
    _ = try book.establishRoot("alice", root: root)
    _ = try book.markVerified("alice", key: alice)
    _ = try book.verifyOrPin("bob", peer: bob)
    let blob = try book.toEncrypted(storageKey: storageKey)
    #expect(try book.toEncrypted(storageKey: storageKey) != blob)
    let back = try #require(try Contacts(encrypted: blob, storageKey: storageKey))
    #expect(Array(back).map(\.name) == ["alice", "bob"])
    #expect(back.find("alice") == Entry(publicKey: alice, isVerified: true, root: root))
    #expect(back.find("bob") == Entry(publicKey: bob, isVerified: false, root: nil))
    #expect(try Contacts(encrypted: blob, storageKey: [UInt8](repeating: 0x99, count: KestromSize.key)) == nil)
    let key = try StorageKey(bytes: storageKey)
    #expect(try Contacts(encrypted: blob, storageKey: key)?.count == 2)
    #expect(try Contacts(encrypted: try book.toEncrypted(storageKey: key), storageKey: storageKey)?.count == 2)
  }

  @Test func everyChangedByteAndTruncationOfABookBlobGivesNil() throws {
    let book = Contacts()
    _ = try book.verifyOrPin("alice", peer: alice)
    let blob = try book.toEncrypted(storageKey: storageKey)
    for tampered in tamperings(of: blob) {
      #expect(try Contacts(encrypted: tampered, storageKey: storageKey) == nil)
    }
  }

  @Test func anIdentityBlobIsNoBook() throws {
    let blob = try Identity.generate().toEncrypted(storageKey: storageKey)
    #expect(try Contacts(encrypted: blob, storageKey: storageKey) == nil)
  }
}

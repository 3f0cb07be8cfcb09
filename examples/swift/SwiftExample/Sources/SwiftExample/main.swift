// The library from Swift, through KestromCore alone: reads the fixed blobs
// (an envelope, an identity, a contact book) and prints what they hold, then
// seals, opens and reads back fresh ones. It prints what c_example.c prints.
import FixedBlobs
import Foundation
import KestromCore

/// Ends the program with `message` on standard error.
func fail(_ message: String) -> Never {
  FileHandle.standardError.write(Data("swift_example: \(message)\n".utf8))
  exit(1)
}

func require(_ condition: Bool, _ message: String) {
  if !condition { fail(message) }
}

func bytes(hex text: UnsafePointer<CChar>) -> [UInt8] {
  let digits = Array(String(cString: text).utf8)
  return stride(from: 0, to: digits.count, by: 2).map { index in
    guard let byte = UInt8(String(decoding: digits[index..<index + 2], as: UTF8.self), radix: 16)
    else { fail("bad hex") }
    return byte
  }
}

func hex(_ bytes: [UInt8]) -> String {
  let digits = Array("0123456789abcdef".utf8)
  return String(decoding: bytes.flatMap { [digits[Int($0 >> 4)], digits[Int($0 & 15)]] }, as: UTF8.self)
}

/// The fixed blobs: what each holds.
func readFixedBlobs(_ storageKey: StorageKey) throws {
  let label = String(cString: example_envelope_label())
  guard let plaintext = try openAtRest(masterKey: storageKey, label: label, blob: bytes(hex: example_envelope()))
  else { fail("the envelope does not open") }
  print("envelope opens to \(hex(plaintext))")

  guard let me = try Identity(encrypted: bytes(hex: example_identity_blob()), storageKey: storageKey)
  else { fail("the identity does not read") }
  let message = String(cString: example_message())
  let signature = me.sign(Array(message.utf8))
  require(try verify(publicKey: me.publicKey, message: Array(message.utf8), signature: signature),
          "the signature does not verify")
  print("identity public key \(hex(me.publicKey))")
  print("signature of \"\(message)\" \(hex(signature))")

  guard let book = try Contacts(encrypted: bytes(hex: example_book_blob()), storageKey: storageKey)
  else { fail("the book does not read") }
  print("book of \(book.count) contacts")
  for (name, entry) in book {
    print("contact of \(name.utf8.count) bytes: \(entry.isVerified ? "verified" : "not verified"), "
      + "\(entry.root == nil ? "no root" : "a root")")
  }
  guard let root = book.root("alice") else { fail("alice has no root") }
  print("root of alice \(hex(root))")
}

/// Fresh blobs, sealed and read back.
func roundTrips(_ storageKey: StorageKey) throws {
  let note = "a note kept at rest"
  let envelope = try sealAtRest(masterKey: storageKey, label: "app/notes-at-rest/v1", plaintext: Array(note.utf8))
  guard let opened = try openAtRest(masterKey: storageKey, label: "app/notes-at-rest/v1", blob: envelope)
  else { fail("the fresh envelope does not open") }
  print("fresh envelope of \(envelope.count) bytes opens to \"\(String(decoding: opened, as: UTF8.self))\"")

  let me = try Identity.generate()
  let blob = try me.toEncrypted(storageKey: storageKey)
  guard let again = try Identity(encrypted: blob, storageKey: storageKey) else { fail("the identity does not read back") }
  print("fresh identity blob of \(blob.count) bytes reads back: "
    + (again.publicKey == me.publicKey ? "same public key" : "another key"))

  // A book: pin on first use, a root, a key the user verified; a changed
  // key is reported with the pinned one.
  let alice = [UInt8](repeating: 0xA1, count: KestromSize.publicKey)
  let bob = [UInt8](repeating: 0xB0, count: KestromSize.publicKey)
  let bobReinstalled = [UInt8](repeating: 0xB1, count: KestromSize.publicKey)
  let root = [UInt8](repeating: 0x5E, count: KestromSize.root)
  let book = Contacts()
  require(try book.verifyOrPin("alice", peer: alice) == .new, "alice is not new")
  _ = try book.verifyOrPin("bob", peer: bob)
  _ = try book.establishRoot("alice", root: root)
  _ = try book.markVerified("alice", key: alice)
  require(try book.verifyOrPin("bob", peer: bobReinstalled) == .changed(pinned: bob),
          "bob's changed key is not reported")

  let bookBlob = try book.toEncrypted(storageKey: storageKey)
  guard let bookAgain = try Contacts(encrypted: bookBlob, storageKey: storageKey) else { fail("the book does not read back") }
  print("fresh book blob of \(bookBlob.count) bytes reads back: \(bookAgain.count) contacts, "
    + (bookAgain.root("alice") == root ? "alice's root" : "no root"))
}

do {
  print("kestrom_core \(libraryVersion)")
  // A real storage key comes from the platform's keystore, never from the
  // source; this one is the C example's.
  let storageKey = try StorageKey(bytes: bytes(hex: example_storage_key()))
  try readFixedBlobs(storageKey)
  try roundTrips(storageKey)
} catch {
  fail("\(error)")
}

import CKestromCore

#if canImport(FoundationEssentials)
import FoundationEssentials
#else
import Foundation
#endif

/// What `Contacts.verifyOrPin(_:peer:)` found.
public enum PinCheck: Equatable, Sendable {
  /// The name was unknown and is now pinned to the offered key.
  case new
  /// The offered key is the pinned one.
  case known
  /// The name is pinned to another key, `pinned`, which stays pinned: a
  /// changed key is reported, never adopted.
  case changed(pinned: [UInt8])

  /// The check that the library's `result` says, with the key it wrote into
  /// `pinned` for a changed key; `nil` for a value that is no result of the
  /// header's.
  init?(_ result: kestrom_pin_result, pinned: [UInt8]) {
    switch result {
    case KESTROM_PIN_NEW: self = .new
    case KESTROM_PIN_KNOWN: self = .known
    case KESTROM_PIN_CHANGED: self = .changed(pinned: pinned)
    default: return nil
    }
  }
}

/// One contact, as the book gives it out: a copy, the caller's.
public struct Entry: Hashable, Sendable {
  /// The public key pinned on first use, 32 bytes.
  public var publicKey: [UInt8]
  /// Whether the user verified `publicKey`.
  public var isVerified: Bool
  /// The secret pairwise root, 32 bytes, once one is established.
  public var root: [UInt8]?

  public init(publicKey: [UInt8], isVerified: Bool, root: [UInt8]?) {
    self.publicKey = publicKey
    self.isVerified = isVerified
    self.root = root
  }

  /// The entry that the library wrote into `entry`.
  init(_ entry: kestrom_entry) {
    var entry = entry
    publicKey = withUnsafeBytes(of: &entry.pubkey) { [UInt8]($0) }
    isVerified = entry.verified
    root = entry.has_root ? withUnsafeBytes(of: &entry.root) { [UInt8]($0) } : nil
    wipe(&entry)
  }
}

/// Whether `name` can be pinned in a book: at most 65,535 bytes of UTF-8.
public func isValidName(_ name: String) -> Bool {
  withText(name) { name, count in
    var valid = false
    expectOK(kestrom_is_valid_name(name, count, &valid), "kestrom_is_valid_name")
    return valid
  }
}

/// The contact book: names, in ascending byte-wise order of their UTF-8,
/// each with the public key pinned on first use, whether the user verified
/// it, and the secret pairwise root once one is established. A sequence of
/// `(name, entry)` pairs in name order.
///
/// A book may be read from several threads at once, but a change needs it
/// alone: it is not `Sendable`, so keep it in one task or actor. Everything a
/// book holds, roots included, is ordinary memory, not wiped.
public final class Contacts {
  let handle: OpaquePointer

  private init(adopting handle: OpaquePointer) {
    self.handle = handle
  }

  deinit {
    kestrom_contacts_free(handle)
  }

  /// An empty book. Memory that cannot be had for it stops the program, as a
  /// failed Swift allocation does.
  public convenience init() {
    var made: OpaquePointer?
    expectOK(kestrom_contacts_new(&made), "kestrom_contacts_new")
    self.init(adopting: made!)
  }

  /// Reads a book back from the blob `toEncrypted(storageKey:)` made under
  /// the same storage key: a new, independent book; `nil` when the blob does
  /// not open under that key as a contacts blob or its record is malformed.
  public convenience init?(encrypted blob: some ContiguousBytes, storageKey: StorageKey) throws {
    let made = try storageKey.withBytes { key in try Contacts.fromEncrypted(key, blob) }
    guard let made else { return nil }
    self.init(adopting: made)
  }

  /// Reads a book back from its blob under the 32 bytes `storageKey`.
  ///
  /// Throws `KestromError.invalidArgument` for a key that is not 32 bytes.
  public convenience init?(encrypted blob: some ContiguousBytes, storageKey: some ContiguousBytes) throws {
    let made = try withFixed(storageKey, size: KestromSize.key, "storageKey") { key in
      try Contacts.fromEncrypted(key, blob)
    }
    guard let made else { return nil }
    self.init(adopting: made)
  }

  private static func fromEncrypted(
    _ key: UnsafePointer<UInt8>, _ blob: some ContiguousBytes
  ) throws -> OpaquePointer? {
    try withInput(blob) { blob, count in
      var made: OpaquePointer?
      guard try checkOpened(kestrom_contacts_from_encrypted(key, blob, count, &made),
                            "kestrom_contacts_from_encrypted")
      else { return nil }
      guard let made else { throw KestromError.internalError("kestrom_contacts_from_encrypted made no book") }
      return made
    }
  }

  /// Pins `peer` to an unknown `name` (`.new`); for a known name, `.known`
  /// when `peer` is the pinned key and `.changed` with the pinned key
  /// otherwise, changing nothing.
  ///
  /// Throws `KestromError.invalidArgument`, changing nothing, for a name that
  /// cannot be pinned (`isValidName(_:)`) or a key that is not 32 bytes.
  public func verifyOrPin(_ name: String, peer: some ContiguousBytes) throws -> PinCheck {
    try withExtendedLifetime(self) {
      try withFixed(peer, size: KestromSize.publicKey, "peer") { peer in
        try withText(name) { name, nameCount in
          var result = KESTROM_PIN_NEW
          let pinned = try [UInt8](unsafeUninitializedCapacity: KestromSize.publicKey) {
            buffer, count in
            try check(
              kestrom_contacts_verify_or_pin(handle, name, nameCount, peer, &result, buffer.baseAddress),
              "kestrom_contacts_verify_or_pin",
              invalid: "the name cannot be pinned: it is longer than \(KestromSize.maxName) bytes")
            count = result == KESTROM_PIN_CHANGED ? KestromSize.publicKey : 0
          }
          guard let check = PinCheck(result, pinned: pinned) else {
            fatalError("kestrom_contacts_verify_or_pin gave a result that does not exist: \(result.rawValue)")
          }
          return check
        }
      }
    }
  }

  /// Stores `root` for a pinned `name` that has none yet; false, changing
  /// nothing, for an unknown name or one that has a root already: a root is
  /// never replaced.
  ///
  /// Throws `KestromError.invalidArgument` for a root that is not 32 bytes.
  public func establishRoot(_ name: String, root: some ContiguousBytes) throws -> Bool {
    try withExtendedLifetime(self) {
      try withFixed(root, size: KestromSize.root, "root") { root in
        withText(name) { name, nameCount in
          var stored = false
          expectOK(kestrom_contacts_establish_root(handle, name, nameCount, root, &stored),
                   "kestrom_contacts_establish_root")
          return stored
        }
      }
    }
  }

  /// Sets `name` verified when it is pinned to exactly `key`; false, changing
  /// nothing, for an unknown name or another key.
  ///
  /// Throws `KestromError.invalidArgument` for a key that is not 32 bytes.
  public func markVerified(_ name: String, key: some ContiguousBytes) throws -> Bool {
    try withExtendedLifetime(self) {
      try withFixed(key, size: KestromSize.publicKey, "key") { key in
        withText(name) { name, nameCount in
          var marked = false
          expectOK(kestrom_contacts_mark_verified(handle, name, nameCount, key, &marked),
                   "kestrom_contacts_mark_verified")
          return marked
        }
      }
    }
  }

  /// Pins `peer` in place of `name`'s key, which clears verified and drops
  /// the root; false, changing nothing, for an unknown name or when `peer` is
  /// the pinned key already. This is the only call that changes a pinned
  /// key: make it only on the user's explicit decision, after the user has
  /// checked `peer`, never on the strength of `PinCheck.changed` alone.
  ///
  /// Throws `KestromError.invalidArgument` for a key that is not 32 bytes.
  public func replaceKey(_ name: String, peer: some ContiguousBytes) throws -> Bool {
    try withExtendedLifetime(self) {
      try withFixed(peer, size: KestromSize.publicKey, "peer") { peer in
        withText(name) { name, nameCount in
          var replaced = false
          expectOK(kestrom_contacts_replace_key(handle, name, nameCount, peer, &replaced),
                   "kestrom_contacts_replace_key")
          return replaced
        }
      }
    }
  }

  /// Removes `name` with its entry, root included; false for an unknown name.
  @discardableResult
  public func forget(_ name: String) -> Bool {
    withExtendedLifetime(self) {
      withText(name) { name, nameCount in
        var forgotten = false
        expectOK(kestrom_contacts_forget(handle, name, nameCount, &forgotten), "kestrom_contacts_forget")
        return forgotten
      }
    }
  }

  /// The pairwise root of `name`, 32 bytes and the caller's; `nil` for an
  /// unknown name or a contact with no root yet.
  public func root(_ name: String) -> [UInt8]? {
    withExtendedLifetime(self) {
      withText(name) { name, nameCount in
        var present = false
        let root = [UInt8](unsafeUninitializedCapacity: KestromSize.root) { buffer, count in
          expectOK(kestrom_contacts_root(handle, name, nameCount, buffer.baseAddress, &present),
                   "kestrom_contacts_root")
          count = present ? KestromSize.root : 0
        }
        return present ? root : nil
      }
    }
  }

  /// A copy of `name`'s entry; `nil` for an unknown name.
  public func find(_ name: String) -> Entry? {
    withExtendedLifetime(self) {
      withText(name) { name, nameCount in
        var entry = kestrom_entry()
        defer { wipe(&entry) }
        var found = false
        expectOK(kestrom_contacts_find(handle, name, nameCount, &entry, &found), "kestrom_contacts_find")
        return found ? Entry(entry) : nil
      }
    }
  }

  /// The number of contacts.
  public var count: Int {
    withExtendedLifetime(self) {
      var count = 0
      expectOK(kestrom_contacts_count(handle, &count), "kestrom_contacts_count")
      return count
    }
  }

  /// Seals the whole book under `storageKey` into a contacts blob. Two calls
  /// give different blobs; the book is unchanged.
  ///
  /// Throws `KestromError.randomSourceFailed` when the random source fails.
  public func toEncrypted(storageKey: StorageKey) throws -> [UInt8] {
    try storageKey.withBytes { key in try toEncrypted(key) }
  }

  /// Seals the whole book under the 32 bytes `storageKey`.
  ///
  /// Throws `KestromError.invalidArgument` for a key that is not 32 bytes,
  /// and `.randomSourceFailed` when the random source fails.
  public func toEncrypted(storageKey: some ContiguousBytes) throws -> [UInt8] {
    try withFixed(storageKey, size: KestromSize.key, "storageKey") { key in try toEncrypted(key) }
  }

  private func toEncrypted(_ key: UnsafePointer<UInt8>) throws -> [UInt8] {
    try withExtendedLifetime(self) {
      var size = 0
      expectOK(kestrom_contacts_blob_size(handle, &size), "kestrom_contacts_blob_size")
      return try output(capacity: size) { out, capacity, written in
        try check(kestrom_contacts_to_encrypted(handle, key, out, capacity, &written),
                  "kestrom_contacts_to_encrypted")
      }
    }
  }
}

extension Contacts: Sequence {
  /// Walks a book in name order. A change of the book while walking is seen
  /// by the next step: a name added after the last one given comes, a name
  /// forgotten does not.
  public struct Iterator: IteratorProtocol {
    private let book: Contacts
    private let cursor: Cursor
    // What the last name needed, so that a long name costs one retry once.
    private var nameCapacity = 32

    init(_ book: Contacts) {
      self.book = book
      cursor = Cursor()
    }

    public mutating func next() -> (name: String, entry: Entry)? {
      withExtendedLifetime(book) {
        var entry = kestrom_entry()
        defer { wipe(&entry) }
        while true {
          var found = false
          var status = KESTROM_OK
          var needed = 0
          let name = String(unsafeUninitializedCapacity: nameCapacity) { buffer in
            status = kestrom_contacts_next(
              book.handle, cursor.handle, characters(buffer.baseAddress), buffer.count, &needed,
              &entry, &found)
            return status == KESTROM_OK ? needed : 0
          }
          if status == KESTROM_BUFFER_TOO_SMALL {
            nameCapacity = needed
            continue
          }
          expectOK(status, "kestrom_contacts_next")
          return found ? (name, Entry(entry)) : nil
        }
      }
    }
  }

  public func makeIterator() -> Iterator {
    Iterator(self)
  }

  public var underestimatedCount: Int {
    count
  }
}

/// A position in name order: the last name given, or the start.
private final class Cursor {
  let handle: OpaquePointer

  init() {
    var made: OpaquePointer?
    expectOK(kestrom_contacts_cursor_new(&made), "kestrom_contacts_cursor_new")
    handle = made!
  }

  deinit {
    kestrom_contacts_cursor_free(handle)
  }
}

import CKestromCore

#if canImport(FoundationEssentials)
import FoundationEssentials
#else
import Foundation
#endif

/// The user's long-term Ed25519 signing identity: a secret seed, which stays
/// in the library's memory and is wiped when the object is released, and
/// its public key.
///
/// An identity may be used from several threads and tasks at once: nothing
/// changes it.
public final class Identity: @unchecked Sendable {
  // @unchecked: the handle is only read, and the C interface lets any
  // number of threads use one identity at once.
  let handle: OpaquePointer

  /// The 32-byte public key (RFC 8032 encoding).
  public let publicKey: [UInt8]

  /// Takes ownership of a handle the library made, and reads its public key;
  /// a null handle is the library's fault.
  private init(adopting made: OpaquePointer?, _ function: StaticString) throws {
    guard let made else { throw KestromError.internalError("\(function) made no identity") }
    handle = made
    publicKey = [UInt8](unsafeUninitializedCapacity: KestromSize.publicKey) { buffer, count in
      expectOK(kestrom_identity_public_key(made, buffer.baseAddress), "kestrom_identity_public_key")
      count = KestromSize.publicKey
    }
  }

  deinit {
    kestrom_identity_free(handle)
  }

  /// Makes a new identity from a seed drawn from the operating system's
  /// random source.
  ///
  /// Throws `KestromError.randomSourceFailed` when the source fails.
  public static func generate() throws -> Identity {
    var made: OpaquePointer?
    try check(kestrom_identity_generate(&made), "kestrom_identity_generate")
    return try Identity(adopting: made, "kestrom_identity_generate")
  }

  /// Reads an identity back from the blob `toEncrypted(storageKey:)` made
  /// under the same storage key; `nil` when it does not open under that key
  /// as an identity blob. The opened seed is wiped.
  public convenience init?(encrypted blob: some ContiguousBytes, storageKey: StorageKey) throws {
    let made = try storageKey.withBytes { key in try Identity.fromEncrypted(key, blob) }
    guard let made else { return nil }
    try self.init(adopting: made, "kestrom_identity_from_encrypted")
  }

  /// Reads an identity back from its blob under the 32 bytes `storageKey`.
  ///
  /// Throws `KestromError.invalidArgument` for a key that is not 32 bytes.
  public convenience init?(encrypted blob: some ContiguousBytes, storageKey: some ContiguousBytes) throws {
    let made = try withFixed(storageKey, size: KestromSize.key, "storageKey") { key in
      try Identity.fromEncrypted(key, blob)
    }
    guard let made else { return nil }
    try self.init(adopting: made, "kestrom_identity_from_encrypted")
  }

  private static func fromEncrypted(
    _ key: UnsafePointer<UInt8>, _ blob: some ContiguousBytes
  ) throws -> OpaquePointer? {
    try withInput(blob) { blob, count in
      var made: OpaquePointer?
      guard try checkOpened(kestrom_identity_from_encrypted(key, blob, count, &made),
                            "kestrom_identity_from_encrypted")
      else { return nil }
      return made
    }
  }

  /// The 64-byte Ed25519 signature (RFC 8032, pure Ed25519, deterministic) of
  /// `message`. The secret key form that signing needs is wiped.
  public func sign(_ message: some ContiguousBytes) -> [UInt8] {
    withExtendedLifetime(self) {
      withInput(message) { message, messageCount in
        [UInt8](unsafeUninitializedCapacity: KestromSize.signature) { buffer, count in
          expectOK(kestrom_identity_sign(handle, message, messageCount, buffer.baseAddress),
                   "kestrom_identity_sign")
          count = KestromSize.signature
        }
      }
    }
  }

  /// Seals the seed under `storageKey` into a 64-byte identity blob. Two
  /// calls give different blobs.
  ///
  /// Throws `KestromError.randomSourceFailed` when the random source fails.
  public func toEncrypted(storageKey: StorageKey) throws -> [UInt8] {
    try storageKey.withBytes { key in try toEncrypted(key) }
  }

  /// Seals the seed under the 32 bytes `storageKey`.
  ///
  /// Throws `KestromError.invalidArgument` for a key that is not 32 bytes,
  /// and `.randomSourceFailed` when the random source fails.
  public func toEncrypted(storageKey: some ContiguousBytes) throws -> [UInt8] {
    try withFixed(storageKey, size: KestromSize.key, "storageKey") { key in try toEncrypted(key) }
  }

  private func toEncrypted(_ key: UnsafePointer<UInt8>) throws -> [UInt8] {
    try withExtendedLifetime(self) {
      try output(capacity: KestromSize.identityBlob) { out, capacity, written in
        try check(kestrom_identity_to_encrypted(handle, key, out, capacity, &written),
                  "kestrom_identity_to_encrypted")
      }
    }
  }
}

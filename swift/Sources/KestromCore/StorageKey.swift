import CKestromCore

#if canImport(FoundationEssentials)
import FoundationEssentials
#else
import Foundation
#endif

/// A 32-byte storage key held in the library's memory, wiped when the object
/// is released. Pass it wherever a storage key or master key is taken: its
/// bytes are lent to the library by pointer and never copied into Swift's
/// heap, unless you ask for a copy (`copyBytes()`).
///
/// A storage key may be used from several threads and tasks at once: nothing
/// changes it.
public final class StorageKey: @unchecked Sendable {
  // @unchecked: the handle is only read, and the C interface lets any
  // number of threads use one storage key at once.
  @usableFromInline
  let handle: OpaquePointer

  /// Takes ownership of a handle that the library made.
  init(adopting handle: OpaquePointer) {
    self.handle = handle
  }

  deinit {
    kestrom_storage_key_free(handle)
  }

  /// Makes a new storage key from the operating system's random source.
  ///
  /// Throws `KestromError.randomSourceFailed` when the source fails.
  public static func generate() throws -> StorageKey {
    var made: OpaquePointer?
    try check(kestrom_storage_key_generate(&made), "kestrom_storage_key_generate")
    return try StorageKey(adopting: made, "kestrom_storage_key_generate")
  }

  /// Makes a storage key holding a copy of `bytes`: how an application adopts
  /// a key it has already. The caller's bytes stay the caller's to wipe.
  ///
  /// Throws `KestromError.invalidArgument` when `bytes` is not 32 bytes.
  public convenience init(bytes: some ContiguousBytes) throws {
    var made: OpaquePointer?
    try withFixed(bytes, size: KestromSize.key, "bytes") { bytes in
      try check(kestrom_storage_key_from_bytes(bytes, &made), "kestrom_storage_key_from_bytes")
    }
    try self.init(adopting: made, "kestrom_storage_key_from_bytes")
  }

  /// A handle the library reported as made; a null one is its fault.
  convenience init(adopting made: OpaquePointer?, _ function: StaticString) throws {
    guard let made else { throw KestromError.internalError("\(function) made no storage key") }
    self.init(adopting: made)
  }

  /// A copy of the key's 32 bytes: the caller's to keep and to wipe.
  public func copyBytes() -> [UInt8] {
    withExtendedLifetime(self) {
      [UInt8](unsafeUninitializedCapacity: KestromSize.key) { buffer, count in
        expectOK(kestrom_storage_key_copy_bytes(handle, buffer.baseAddress), "kestrom_storage_key_copy_bytes")
        count = KestromSize.key
      }
    }
  }

  /// Calls `body` with a pointer to the key's bytes in the library's memory,
  /// valid for the call only: the key stays alive until `body` returns.
  @inlinable
  func withBytes<R>(_ body: (UnsafePointer<UInt8>) throws -> R) rethrows -> R {
    try withExtendedLifetime(self) { try body(kestrom_storage_key_bytes(handle)) }
  }
}

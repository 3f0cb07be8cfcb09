import CKestromCore

#if canImport(FoundationEssentials)
import FoundationEssentials
#else
import Foundation
#endif

#if canImport(Darwin)
import Darwin
#elseif canImport(Glibc)
import Glibc
#elseif canImport(Musl)
import Musl
#endif

// Inputs are borrowed for the length of one C call, never copied: a byte
// input through withUnsafeBytes, a text through its UTF-8 storage.

/// Calls `body` with a pointer to the bytes of `bytes` and their count.
@inlinable
func withInput<R>(
  _ bytes: some ContiguousBytes, _ body: (UnsafePointer<UInt8>?, Int) throws -> R
) rethrows -> R {
  try bytes.withUnsafeBytes { raw in
    try body(raw.baseAddress?.assumingMemoryBound(to: UInt8.self), raw.count)
  }
}

/// Calls `body` with a pointer to the bytes of `bytes`, which must be exactly
/// `size` bytes: `KestromError.invalidArgument` naming `what` otherwise,
/// before any C call.
@inlinable
func withFixed<R>(
  _ bytes: some ContiguousBytes, size: Int, _ what: StaticString,
  _ body: (UnsafePointer<UInt8>) throws -> R
) throws -> R {
  try bytes.withUnsafeBytes { raw in
    guard raw.count == size, let base = raw.baseAddress else {
      throw KestromError.invalidArgument("\(what) must be \(size) bytes, not \(raw.count)")
    }
    return try body(base.assumingMemoryBound(to: UInt8.self))
  }
}

/// Calls `body` with the UTF-8 bytes of `text` as C characters and their
/// count. For names and labels: what is not secret.
@inline(__always)
func withText<R>(_ text: String, _ body: (UnsafePointer<CChar>?, Int) throws -> R) rethrows -> R {
  var text = text
  return try text.withUTF8 { utf8 in try body(characters(utf8.baseAddress), utf8.count) }
}

/// Calls `body` with the UTF-8 bytes of the secret `text` (a passphrase, a
/// recovery code) and their count. A native string lends its own storage; a
/// string that is not stored as contiguous UTF-8 (bridged from Objective-C)
/// is copied into a buffer that is wiped before it is released.
func withSecretText<R>(_ text: String, _ body: (UnsafePointer<CChar>?, Int) throws -> R) rethrows -> R {
  if let result = try text.utf8.withContiguousStorageIfAvailable({ utf8 in
    try body(characters(utf8.baseAddress), utf8.count)
  }) {
    return result
  }
  let count = text.utf8.count
  let copy = UnsafeMutableBufferPointer<UInt8>.allocate(capacity: Swift.max(count, 1))
  defer {
    wipe(UnsafeMutableRawBufferPointer(copy))
    copy.deallocate()
  }
  _ = copy.initialize(from: text.utf8)
  return try body(characters(UnsafePointer(copy.baseAddress)), count)
}

/// The UTF-8 bytes of a secret text (a passphrase) in a buffer of the
/// package's own, wiped before it is released. The async forms lend one to
/// the queue in place of the caller's `String`: a closure that captured the
/// string would hold a short one inline in its context, which is allocated
/// on the heap and released unwiped when the work is done.
final class SecretText: @unchecked Sendable {
  // @unchecked: the bytes are written once, here, and only read after.
  private let bytes: UnsafeMutableBufferPointer<UInt8>
  private let count: Int

  init(_ text: String) {
    count = text.utf8.count
    bytes = .allocate(capacity: Swift.max(count, 1))
    _ = bytes.initialize(from: text.utf8)
  }

  deinit {
    wipe(UnsafeMutableRawBufferPointer(bytes))
    bytes.deallocate()
  }

  /// Calls `body` with the text's bytes as C characters and their count.
  func withText<R>(_ body: (UnsafePointer<CChar>?, Int) throws -> R) rethrows -> R {
    try withExtendedLifetime(self) { try body(characters(UnsafePointer(bytes.baseAddress)), count) }
  }
}

/// A copy of a secret byte input (a key given as bytes) in a buffer of the
/// package's own, wiped before it is released: what an async form lends to
/// its queue in place of the caller's value, which a closure would otherwise
/// keep in a heap context released unwiped.
final class SecretBytes: @unchecked Sendable {
  // @unchecked: the bytes are written once, here, and only read after.
  private let storage: UnsafeMutableRawBufferPointer
  private let count: Int

  init(_ input: some ContiguousBytes) {
    (storage, count) = input.withUnsafeBytes { input in
      let storage = UnsafeMutableRawBufferPointer.allocate(byteCount: Swift.max(input.count, 1), alignment: 1)
      storage.copyMemory(from: input)
      return (storage, input.count)
    }
  }

  deinit {
    wipe(storage)
    storage.deallocate()
  }

  /// The bytes, lent as any other contiguous input for the call of `body`.
  func withUnsafeBytes<R>(_ body: (UnsafeRawBufferPointer) throws -> R) rethrows -> R {
    try withExtendedLifetime(self) { try body(UnsafeRawBufferPointer(rebasing: storage[..<count])) }
  }
}

extension SecretBytes: ContiguousBytes {}

@inline(__always)
func characters(_ bytes: UnsafePointer<UInt8>?) -> UnsafePointer<CChar>? {
  UnsafeRawPointer(bytes)?.assumingMemoryBound(to: CChar.self)
}

@inline(__always)
func characters(_ bytes: UnsafeMutablePointer<UInt8>?) -> UnsafeMutablePointer<CChar>? {
  UnsafeMutableRawPointer(bytes)?.assumingMemoryBound(to: CChar.self)
}

/// Zeroes `memory` in a way the optimizer keeps.
@usableFromInline
func wipe(_ memory: UnsafeMutableRawBufferPointer) {
  guard let base = memory.baseAddress, memory.count > 0 else { return }
  #if canImport(Darwin)
  _ = memset_s(base, memory.count, 0, memory.count)
  #else
  explicit_bzero(base, memory.count)
  #endif
}

/// Zeroes the bytes of `value`, a C struct that held a secret.
func wipe<T>(_ value: inout T) {
  withUnsafeMutableBytes(of: &value) { wipe($0) }
}

// Outputs are written once, by the C call, into the storage of the array
// that is returned.

/// Gives the array of at most `capacity` bytes that `write` writes: `write`
/// gets the buffer and its capacity, stores the count written, and returns
/// the C status; the array is empty when it fails.
///
/// An array of up to `zeroedOutputLimit` bytes is made zeroed, through the
/// collection initializer, which the caller's compiler specializes for
/// `UInt8`; a longer one is made uninitialized. The uninitialized-capacity
/// initializer allocates through a generic function of the standard library
/// that is not specialized, and looks up the array storage's type metadata
/// at each call, where zeroing a short array costs a few nanoseconds: a
/// 64-byte seal at rest added 0.19 to 0.24 us to the C call that way, and
/// adds 0.05 to 0.07 us this way (`make bench`).
@inlinable
func output(
  capacity: Int, _ write: (UnsafeMutablePointer<UInt8>?, Int, inout Int) throws -> Void
) rethrows -> [UInt8] {
  guard capacity <= zeroedOutputLimit else {
    return try [UInt8](unsafeUninitializedCapacity: capacity) { buffer, count in
      count = 0
      var written = 0
      try write(buffer.baseAddress, capacity, &written)
      count = written
    }
  }
  var bytes = Array(repeatElement(0 as UInt8, count: capacity))
  var written = 0
  try bytes.withUnsafeMutableBufferPointer { buffer in try write(buffer.baseAddress, capacity, &written) }
  // What the call did not write is still zero.
  bytes.removeLast(capacity - written)
  return bytes
}

/// The longest output that `output(capacity:_:)` makes zeroed: past it,
/// zeroing costs more than the generic allocation it avoids.
@inlinable
var zeroedOutputLimit: Int { 1024 }

/// Runs `write`, a C call that writes into the caller's `buffer`, and gives
/// its status and the count it wrote. A buffer too small is refused by the
/// C call, which writes nothing and stores the size it needs: the whole of
/// `buffer` is zeroed then, and `KestromError.invalidArgument` names both
/// sizes, `what` being what did not fit.
@inlinable
func writing(
  into buffer: UnsafeMutableRawBufferPointer, _ what: StaticString,
  _ write: (UnsafeMutablePointer<UInt8>?, Int, inout Int) -> kestrom_status
) throws -> (kestrom_status, Int) {
  var written = 0
  let status = write(buffer.baseAddress?.assumingMemoryBound(to: UInt8.self), buffer.count, &written)
  guard status != KESTROM_BUFFER_TOO_SMALL else {
    wipe(buffer)
    throw KestromError.invalidArgument("\(what) takes \(written) bytes; the buffer holds \(buffer.count)")
  }
  return (status, written)
}

/// Why a C call that writes into a caller's buffer refused its arguments
/// when nothing else about them can be wrong.
@usableFromInline
let overlapText = "the buffer overlaps an input"

import CKestromCore

#if canImport(FoundationEssentials)
import FoundationEssentials
#else
import Foundation
#endif

// At-rest sealing and authenticated encryption. Every key is 32 bytes, given
// as any contiguous bytes or as a `StorageKey`, whose bytes stay in the
// library's memory. Inputs are borrowed for the call; what comes out is a new
// array, the caller's to keep and, for a plaintext, to wipe.

/// Seals `plaintext` into an at-rest envelope: a fresh salt, then the
/// plaintext sealed under a one-use subkey of `masterKey`, the salt and
/// `label` (bound in, not stored). Two seals of one plaintext differ.
///
/// Throws `KestromError.invalidArgument` for a key that is not 32 bytes or a
/// plaintext too long to be sealed, and `.randomSourceFailed` when the random
/// source fails.
@inlinable
public func sealAtRest(
  masterKey: some ContiguousBytes, label: some ContiguousBytes, plaintext: some ContiguousBytes
) throws -> [UInt8] {
  try withFixed(masterKey, size: KestromSize.key, "masterKey") { key in
    try sealAtRest(key, label, plaintext)
  }
}

/// Seals `plaintext` at rest under the storage key `masterKey`; see
/// `sealAtRest(masterKey:label:plaintext:)`.
@inlinable
public func sealAtRest(
  masterKey: StorageKey, label: some ContiguousBytes, plaintext: some ContiguousBytes
) throws -> [UInt8] {
  try masterKey.withBytes { key in try sealAtRest(key, label, plaintext) }
}

/// Seals `plaintext` at rest under the UTF-8 bytes of `label`.
@inlinable
public func sealAtRest(
  masterKey: some ContiguousBytes, label: String, plaintext: some ContiguousBytes
) throws -> [UInt8] {
  var label = label
  return try label.withUTF8 { try sealAtRest(masterKey: masterKey, label: $0, plaintext: plaintext) }
}

/// Seals `plaintext` at rest under the storage key `masterKey` and the UTF-8
/// bytes of `label`.
@inlinable
public func sealAtRest(
  masterKey: StorageKey, label: String, plaintext: some ContiguousBytes
) throws -> [UInt8] {
  var label = label
  return try label.withUTF8 { try sealAtRest(masterKey: masterKey, label: $0, plaintext: plaintext) }
}

/// Opens an envelope that `sealAtRest` made under the same `masterKey` and
/// `label`: the plaintext, or `nil` when the blob is too short, was sealed
/// under another key or label, or has any byte changed, removed or added.
///
/// Throws `KestromError.invalidArgument` for a key that is not 32 bytes.
@inlinable
public func openAtRest(
  masterKey: some ContiguousBytes, label: some ContiguousBytes, blob: some ContiguousBytes
) throws -> [UInt8]? {
  try withFixed(masterKey, size: KestromSize.key, "masterKey") { key in
    try openAtRest(key, label, blob)
  }
}

/// Opens an envelope sealed under the storage key `masterKey`; see
/// `openAtRest(masterKey:label:blob:)`.
@inlinable
public func openAtRest(
  masterKey: StorageKey, label: some ContiguousBytes, blob: some ContiguousBytes
) throws -> [UInt8]? {
  try masterKey.withBytes { key in try openAtRest(key, label, blob) }
}

/// Opens an envelope sealed under the UTF-8 bytes of `label`.
@inlinable
public func openAtRest(
  masterKey: some ContiguousBytes, label: String, blob: some ContiguousBytes
) throws -> [UInt8]? {
  var label = label
  return try label.withUTF8 { try openAtRest(masterKey: masterKey, label: $0, blob: blob) }
}

/// Opens an envelope sealed under the storage key `masterKey` and the UTF-8
/// bytes of `label`.
@inlinable
public func openAtRest(
  masterKey: StorageKey, label: String, blob: some ContiguousBytes
) throws -> [UInt8]? {
  var label = label
  return try label.withUTF8 { try openAtRest(masterKey: masterKey, label: $0, blob: blob) }
}

/// Encrypts `plaintext` with ChaCha20-Poly1305 (RFC 8439) under `key` and
/// `nonce`, authenticating `aad` too: the ciphertext followed by the 16-byte
/// tag. The same inputs always give the same output: keeping every (key,
/// nonce) pair unique is the caller's duty.
///
/// Throws `KestromError.invalidArgument` for a key that is not 32 bytes, a
/// nonce that is not 12, or a plaintext too long for the cipher.
@inlinable
public func seal(
  key: some ContiguousBytes, nonce: some ContiguousBytes, aad: some ContiguousBytes,
  plaintext: some ContiguousBytes
) throws -> [UInt8] {
  try withFixed(key, size: KestromSize.key, "key") { key in try seal(key, nonce, aad, plaintext) }
}

/// Encrypts `plaintext` under the storage key `key`; see
/// `seal(key:nonce:aad:plaintext:)`.
@inlinable
public func seal(
  key: StorageKey, nonce: some ContiguousBytes, aad: some ContiguousBytes,
  plaintext: some ContiguousBytes
) throws -> [UInt8] {
  try key.withBytes { key in try seal(key, nonce, aad, plaintext) }
}

/// Verifies the tag at the end of `ciphertext` against `key`, `nonce` and
/// `aad` in constant time and, only if it holds, gives the plaintext; `nil`
/// when the input is shorter than the tag or the tag does not verify.
///
/// Throws `KestromError.invalidArgument` for a key that is not 32 bytes or a
/// nonce that is not 12.
@inlinable
public func open(
  key: some ContiguousBytes, nonce: some ContiguousBytes, aad: some ContiguousBytes,
  ciphertext: some ContiguousBytes
) throws -> [UInt8]? {
  try withFixed(key, size: KestromSize.key, "key") { key in try open(key, nonce, aad, ciphertext) }
}

/// Opens `ciphertext` under the storage key `key`; see
/// `open(key:nonce:aad:ciphertext:)`.
@inlinable
public func open(
  key: StorageKey, nonce: some ContiguousBytes, aad: some ContiguousBytes,
  ciphertext: some ContiguousBytes
) throws -> [UInt8]? {
  try key.withBytes { key in try open(key, nonce, aad, ciphertext) }
}

// --- into a buffer of the caller's ------------------------------------------
// Each form above has one that writes into memory the caller owns, which it
// may reuse from call to call, and returns the count of bytes written: no
// array is made. A buffer that is too small throws
// `KestromError.invalidArgument` and is zeroed, whole; a buffer that overlaps
// an input (the plaintext, the label, the key) is refused with
// `.invalidArgument` and nothing is written; the bytes past the count
// written are left as they were.

/// Seals `plaintext` at rest into `buffer`, which must hold
/// `plaintext.count + KestromSize.envelopeOverhead` bytes or more, and gives
/// the count written; see `sealAtRest(masterKey:label:plaintext:)`.
///
/// Throws `KestromError.invalidArgument` for a key that is not 32 bytes, a
/// plaintext too long to be sealed, a buffer that overlaps an input, and a
/// buffer too small (which is zeroed); `.randomSourceFailed` when the random
/// source fails (the buffer is zeroed).
@inlinable
public func sealAtRest(
  masterKey: some ContiguousBytes, label: some ContiguousBytes, plaintext: some ContiguousBytes,
  into buffer: UnsafeMutableRawBufferPointer
) throws -> Int {
  try withFixed(masterKey, size: KestromSize.key, "masterKey") { key in
    try sealAtRest(key, label, plaintext, into: buffer)
  }
}

/// Seals `plaintext` at rest under the storage key `masterKey` into
/// `buffer`; see `sealAtRest(masterKey:label:plaintext:into:)`.
@inlinable
public func sealAtRest(
  masterKey: StorageKey, label: some ContiguousBytes, plaintext: some ContiguousBytes,
  into buffer: UnsafeMutableRawBufferPointer
) throws -> Int {
  try masterKey.withBytes { key in try sealAtRest(key, label, plaintext, into: buffer) }
}

/// Seals `plaintext` at rest under the UTF-8 bytes of `label` into `buffer`.
@inlinable
public func sealAtRest(
  masterKey: some ContiguousBytes, label: String, plaintext: some ContiguousBytes,
  into buffer: UnsafeMutableRawBufferPointer
) throws -> Int {
  var label = label
  return try label.withUTF8 {
    try sealAtRest(masterKey: masterKey, label: $0, plaintext: plaintext, into: buffer)
  }
}

/// Seals `plaintext` at rest under the storage key `masterKey` and the UTF-8
/// bytes of `label` into `buffer`.
@inlinable
public func sealAtRest(
  masterKey: StorageKey, label: String, plaintext: some ContiguousBytes,
  into buffer: UnsafeMutableRawBufferPointer
) throws -> Int {
  var label = label
  return try label.withUTF8 {
    try sealAtRest(masterKey: masterKey, label: $0, plaintext: plaintext, into: buffer)
  }
}

/// Opens an envelope into `buffer`, which must hold
/// `blob.count - KestromSize.envelopeOverhead` bytes or more (nothing for a
/// blob shorter than the overhead), and gives the count of plaintext bytes
/// written; `nil` when it does not open, with the whole of `buffer` zeroed.
/// See `openAtRest(masterKey:label:blob:)`.
///
/// Throws `KestromError.invalidArgument` for a key that is not 32 bytes, a
/// buffer that overlaps an input, and a buffer too small (which is zeroed).
@inlinable
public func openAtRest(
  masterKey: some ContiguousBytes, label: some ContiguousBytes, blob: some ContiguousBytes,
  into buffer: UnsafeMutableRawBufferPointer
) throws -> Int? {
  try withFixed(masterKey, size: KestromSize.key, "masterKey") { key in
    try openAtRest(key, label, blob, into: buffer)
  }
}

/// Opens an envelope sealed under the storage key `masterKey` into
/// `buffer`; see `openAtRest(masterKey:label:blob:into:)`.
@inlinable
public func openAtRest(
  masterKey: StorageKey, label: some ContiguousBytes, blob: some ContiguousBytes,
  into buffer: UnsafeMutableRawBufferPointer
) throws -> Int? {
  try masterKey.withBytes { key in try openAtRest(key, label, blob, into: buffer) }
}

/// Opens an envelope sealed under the UTF-8 bytes of `label` into `buffer`.
@inlinable
public func openAtRest(
  masterKey: some ContiguousBytes, label: String, blob: some ContiguousBytes,
  into buffer: UnsafeMutableRawBufferPointer
) throws -> Int? {
  var label = label
  return try label.withUTF8 { try openAtRest(masterKey: masterKey, label: $0, blob: blob, into: buffer) }
}

/// Opens an envelope sealed under the storage key `masterKey` and the UTF-8
/// bytes of `label` into `buffer`.
@inlinable
public func openAtRest(
  masterKey: StorageKey, label: String, blob: some ContiguousBytes,
  into buffer: UnsafeMutableRawBufferPointer
) throws -> Int? {
  var label = label
  return try label.withUTF8 { try openAtRest(masterKey: masterKey, label: $0, blob: blob, into: buffer) }
}

/// Encrypts `plaintext` into `buffer`, which must hold
/// `plaintext.count + KestromSize.tag` bytes or more, and gives the count
/// written; see `seal(key:nonce:aad:plaintext:)`.
///
/// Throws `KestromError.invalidArgument` for a key that is not 32 bytes, a
/// nonce that is not 12, a plaintext too long for the cipher, a buffer that
/// overlaps an input, and a buffer too small (which is zeroed).
@inlinable
public func seal(
  key: some ContiguousBytes, nonce: some ContiguousBytes, aad: some ContiguousBytes,
  plaintext: some ContiguousBytes, into buffer: UnsafeMutableRawBufferPointer
) throws -> Int {
  try withFixed(key, size: KestromSize.key, "key") { key in try seal(key, nonce, aad, plaintext, into: buffer) }
}

/// Encrypts `plaintext` under the storage key `key` into `buffer`; see
/// `seal(key:nonce:aad:plaintext:into:)`.
@inlinable
public func seal(
  key: StorageKey, nonce: some ContiguousBytes, aad: some ContiguousBytes,
  plaintext: some ContiguousBytes, into buffer: UnsafeMutableRawBufferPointer
) throws -> Int {
  try key.withBytes { key in try seal(key, nonce, aad, plaintext, into: buffer) }
}

/// Opens `ciphertext` into `buffer`, which must hold
/// `ciphertext.count - KestromSize.tag` bytes or more (nothing for an input
/// shorter than the tag), and gives the count of plaintext bytes written;
/// `nil` when it does not open, with the whole of `buffer` zeroed. See
/// `open(key:nonce:aad:ciphertext:)`.
///
/// Throws `KestromError.invalidArgument` for a key that is not 32 bytes, a
/// nonce that is not 12, a buffer that overlaps an input, and a buffer too
/// small (which is zeroed).
@inlinable
public func open(
  key: some ContiguousBytes, nonce: some ContiguousBytes, aad: some ContiguousBytes,
  ciphertext: some ContiguousBytes, into buffer: UnsafeMutableRawBufferPointer
) throws -> Int? {
  try withFixed(key, size: KestromSize.key, "key") { key in try open(key, nonce, aad, ciphertext, into: buffer) }
}

/// Opens `ciphertext` under the storage key `key` into `buffer`; see
/// `open(key:nonce:aad:ciphertext:into:)`.
@inlinable
public func open(
  key: StorageKey, nonce: some ContiguousBytes, aad: some ContiguousBytes,
  ciphertext: some ContiguousBytes, into buffer: UnsafeMutableRawBufferPointer
) throws -> Int? {
  try key.withBytes { key in try open(key, nonce, aad, ciphertext, into: buffer) }
}

// --- the calls, once the key is a pointer to its 32 bytes -----------------
// Inlinable, as the functions above, so that a caller's compiler specializes
// them for its own byte type: the package then adds no generic dispatch to a
// call.

@inlinable
func sealAtRest(
  _ key: UnsafePointer<UInt8>, _ label: some ContiguousBytes, _ plaintext: some ContiguousBytes
) throws -> [UInt8] {
  try withInput(label) { label, labelCount in
    try withInput(plaintext) { plaintext, plaintextCount in
      try output(capacity: kestrom_envelope_size(plaintextCount)) { out, capacity, written in
        try check(
          kestrom_seal_at_rest(
            key, label, labelCount, plaintext, plaintextCount, out, capacity, &written),
          "kestrom_seal_at_rest", invalid: "the plaintext is too long to be sealed")
      }
    }
  }
}

@inlinable
func openAtRest(
  _ key: UnsafePointer<UInt8>, _ label: some ContiguousBytes, _ blob: some ContiguousBytes
) throws -> [UInt8]? {
  try withInput(label) { label, labelCount in
    try withInput(blob) { blob, blobCount in
      var opened = false
      let plaintext = try output(capacity: kestrom_plaintext_size(blobCount)) { out, capacity, written in
        opened = try checkOpened(
          kestrom_open_at_rest(key, label, labelCount, blob, blobCount, out, capacity, &written),
          "kestrom_open_at_rest")
      }
      return opened ? plaintext : nil
    }
  }
}

@inlinable
func seal(
  _ key: UnsafePointer<UInt8>, _ nonce: some ContiguousBytes, _ aad: some ContiguousBytes,
  _ plaintext: some ContiguousBytes
) throws -> [UInt8] {
  try withFixed(nonce, size: KestromSize.nonce, "nonce") { nonce in
    try withInput(aad) { aad, aadCount in
      try withInput(plaintext) { plaintext, plaintextCount in
        try output(capacity: kestrom_sealed_size(plaintextCount)) { out, capacity, written in
          try check(
            kestrom_seal(
              key, nonce, aad, aadCount, plaintext, plaintextCount, out, capacity, &written),
            "kestrom_seal", invalid: "the plaintext is too long for the cipher")
        }
      }
    }
  }
}

@inlinable
func open(
  _ key: UnsafePointer<UInt8>, _ nonce: some ContiguousBytes, _ aad: some ContiguousBytes,
  _ ciphertext: some ContiguousBytes
) throws -> [UInt8]? {
  try withFixed(nonce, size: KestromSize.nonce, "nonce") { nonce in
    try withInput(aad) { aad, aadCount in
      try withInput(ciphertext) { sealed, sealedCount in
        var opened = false
        let plaintext = try output(capacity: kestrom_opened_size(sealedCount)) {
          out, capacity, written in
          opened = try checkOpened(
            kestrom_open(key, nonce, aad, aadCount, sealed, sealedCount, out, capacity, &written),
            "kestrom_open")
        }
        return opened ? plaintext : nil
      }
    }
  }
}

@inlinable
func sealAtRest(
  _ key: UnsafePointer<UInt8>, _ label: some ContiguousBytes, _ plaintext: some ContiguousBytes,
  into buffer: UnsafeMutableRawBufferPointer
) throws -> Int {
  try withInput(label) { label, labelCount in
    try withInput(plaintext) { plaintext, plaintextCount in
      let (status, written) = try writing(into: buffer, "the envelope") { out, capacity, written in
        kestrom_seal_at_rest(key, label, labelCount, plaintext, plaintextCount, out, capacity, &written)
      }
      try check(
        status, "kestrom_seal_at_rest",
        invalid: kestrom_envelope_size(plaintextCount) == 0
          ? "the plaintext is too long to be sealed" : overlapText)
      return written
    }
  }
}

@inlinable
func openAtRest(
  _ key: UnsafePointer<UInt8>, _ label: some ContiguousBytes, _ blob: some ContiguousBytes,
  into buffer: UnsafeMutableRawBufferPointer
) throws -> Int? {
  try withInput(label) { label, labelCount in
    try withInput(blob) { blob, blobCount in
      let (status, written) = try writing(into: buffer, "the plaintext") { out, capacity, written in
        kestrom_open_at_rest(key, label, labelCount, blob, blobCount, out, capacity, &written)
      }
      return try checkOpened(status, "kestrom_open_at_rest", invalid: overlapText) ? written : nil
    }
  }
}

@inlinable
func seal(
  _ key: UnsafePointer<UInt8>, _ nonce: some ContiguousBytes, _ aad: some ContiguousBytes,
  _ plaintext: some ContiguousBytes, into buffer: UnsafeMutableRawBufferPointer
) throws -> Int {
  try withFixed(nonce, size: KestromSize.nonce, "nonce") { nonce in
    try withInput(aad) { aad, aadCount in
      try withInput(plaintext) { plaintext, plaintextCount in
        let (status, written) = try writing(into: buffer, "the ciphertext") { out, capacity, written in
          kestrom_seal(key, nonce, aad, aadCount, plaintext, plaintextCount, out, capacity, &written)
        }
        try check(
          status, "kestrom_seal",
          invalid: kestrom_sealed_size(plaintextCount) == 0
            ? "the plaintext is too long for the cipher" : overlapText)
        return written
      }
    }
  }
}

@inlinable
func open(
  _ key: UnsafePointer<UInt8>, _ nonce: some ContiguousBytes, _ aad: some ContiguousBytes,
  _ ciphertext: some ContiguousBytes, into buffer: UnsafeMutableRawBufferPointer
) throws -> Int? {
  try withFixed(nonce, size: KestromSize.nonce, "nonce") { nonce in
    try withInput(aad) { aad, aadCount in
      try withInput(ciphertext) { sealed, sealedCount in
        let (status, written) = try writing(into: buffer, "the plaintext") { out, capacity, written in
          kestrom_open(key, nonce, aad, aadCount, sealed, sealedCount, out, capacity, &written)
        }
        return try checkOpened(status, "kestrom_open", invalid: overlapText) ? written : nil
      }
    }
  }
}

/// Whether `signature` is a valid Ed25519 signature (RFC 8032) of `message`
/// under `publicKey`, by the strict rules: false for a signature that is not
/// 64 bytes, a non-canonical S, or an R or key that is not a canonical point
/// of large order.
///
/// Throws `KestromError.invalidArgument` for a public key that is not 32
/// bytes.
@inlinable
public func verify(
  publicKey: some ContiguousBytes, message: some ContiguousBytes, signature: some ContiguousBytes
) throws -> Bool {
  try withFixed(publicKey, size: KestromSize.publicKey, "publicKey") { publicKey in
    try withInput(message) { message, messageCount in
      try withInput(signature) { signature, signatureCount in
        var valid = false
        try check(
          kestrom_verify(publicKey, message, messageCount, signature, signatureCount, &valid),
          "kestrom_verify")
        return valid
      }
    }
  }
}

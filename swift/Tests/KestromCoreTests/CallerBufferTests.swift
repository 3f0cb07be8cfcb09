// The forms of sealing and opening that write into a buffer of the caller's:
// the bytes they write (against the known answers and the returning forms),
// a buffer of exactly the size, a larger one, one too small (refused and
// zeroed), one that overlaps an input (refused, nothing written), and an
// open that fails (nil, the buffer zeroed).
import Foundation
import KestromCore
import Testing

/// The known answers the forms are checked against: a stored envelope
/// (stored_formats.json) and RFC 8439's AEAD example (rfc.json).
private enum Known {
  static let storageKey: [UInt8] = loadVectors("stored_formats.json").bytes("storage_key")
  private static var envelopeVector: JSON {
    loadVectors("stored_formats.json").objects("envelopes").first { !$0.bytes("plaintext").isEmpty }!
  }
  static let label: String = envelopeVector.string("label")
  static let envelope: [UInt8] = envelopeVector.bytes("blob")
  static let plaintext: [UInt8] = envelopeVector.bytes("plaintext")

  private static var aead: JSON { loadVectors("rfc.json").objects("chacha20_poly1305")[0] }
  static let key: [UInt8] = aead.bytes("key")
  static let nonce: [UInt8] = aead.bytes("nonce")
  static let aad: [UInt8] = aead.bytes("aad")
  static let message: [UInt8] = aead.bytes("plaintext")
  static let sealed: [UInt8] = aead.bytes("ciphertext") + aead.bytes("tag")
}

private let storedKey = Known.storageKey
private let atRestPlaintext = Array("a note to keep at rest".utf8)

/// Calls `body` with a buffer of `count` bytes, each `fill`, and gives its
/// outcome and the buffer's bytes after.
private func withBuffer<R>(
  _ count: Int, fill: UInt8 = 0xAA, _ body: (UnsafeMutableRawBufferPointer) throws -> R
) rethrows -> (R, [UInt8]) {
  var buffer = [UInt8](repeating: fill, count: count)
  let outcome = try buffer.withUnsafeMutableBytes { try body($0) }
  return (outcome, buffer)
}

/// One form that writes into a caller's buffer, given its one variable
/// input (a plaintext, an envelope or a sealed message) as bytes that may
/// lie anywhere, so that a test can place them inside the buffer.
struct IntoForm: CustomTestStringConvertible, Sendable {
  let name: String
  /// The input that the rows below give the form.
  let input: [UInt8]
  /// The count of bytes the form writes for `input`.
  let size: Int
  /// What the form writes, as its refusal of a buffer too small names it.
  let what: String
  /// Whether the form opens (it can give nil, and zeroes on failure).
  var opens: Bool { what == "the plaintext" }
  let call: @Sendable (_ input: UnsafeRawBufferPointer, _ buffer: UnsafeMutableRawBufferPointer) throws -> Int?
  /// Whether `written` is what the form must write for `input`: the known
  /// answer, or for a seal at rest, an envelope that opens to the plaintext.
  let isRight: @Sendable (_ written: [UInt8]) throws -> Bool
  /// The returning form's output for `input`, when the form is
  /// deterministic (a seal at rest draws a fresh salt each time).
  let returning: (@Sendable () throws -> [UInt8]?)?
  var testDescription: String { name }

  static let all: [IntoForm] = {
    let (label, envelope, plaintext) = (Known.label, Known.envelope, Known.plaintext)
    let (key, nonce, aad, message, sealed) = (Known.key, Known.nonce, Known.aad, Known.message, Known.sealed)
    // Storage keys are made in each call: a handle held for the whole run
    // would be live at its end, which the handle count reports.
    let storageKey: @Sendable () throws -> StorageKey = { try StorageKey(bytes: storedKey) }
    let aeadKey: @Sendable () throws -> StorageKey = { try StorageKey(bytes: key) }
    let opensAtRest: @Sendable ([UInt8]) throws -> Bool = {
      try openAtRest(masterKey: storedKey, label: label, blob: $0) == atRestPlaintext
    }
    return [
      IntoForm(
        name: "sealAtRest, a key as bytes", input: atRestPlaintext,
        size: atRestPlaintext.count + KestromSize.envelopeOverhead, what: "the envelope",
        call: { try sealAtRest(masterKey: storedKey, label: label, plaintext: $0, into: $1) },
        isRight: opensAtRest, returning: nil),
      IntoForm(
        name: "sealAtRest, a storage key", input: atRestPlaintext,
        size: atRestPlaintext.count + KestromSize.envelopeOverhead, what: "the envelope",
        call: { try sealAtRest(masterKey: storageKey(), label: Array(label.utf8), plaintext: $0, into: $1) },
        isRight: opensAtRest, returning: nil),
      IntoForm(
        name: "openAtRest, a key as bytes", input: envelope, size: plaintext.count, what: "the plaintext",
        call: { try openAtRest(masterKey: storedKey, label: Array(label.utf8), blob: $0, into: $1) },
        isRight: { $0 == plaintext },
        returning: { try openAtRest(masterKey: storedKey, label: label, blob: envelope) }),
      IntoForm(
        name: "openAtRest, a storage key", input: envelope, size: plaintext.count, what: "the plaintext",
        call: { try openAtRest(masterKey: storageKey(), label: label, blob: $0, into: $1) },
        isRight: { $0 == plaintext },
        returning: { try openAtRest(masterKey: storageKey(), label: label, blob: envelope) }),
      IntoForm(
        name: "seal, a key as bytes", input: message, size: sealed.count, what: "the ciphertext",
        call: { try seal(key: key, nonce: nonce, aad: aad, plaintext: $0, into: $1) },
        isRight: { $0 == sealed },
        returning: { try seal(key: key, nonce: nonce, aad: aad, plaintext: message) }),
      IntoForm(
        name: "seal, a storage key", input: message, size: sealed.count, what: "the ciphertext",
        call: { try seal(key: aeadKey(), nonce: nonce, aad: aad, plaintext: $0, into: $1) },
        isRight: { $0 == sealed },
        returning: { try seal(key: aeadKey(), nonce: nonce, aad: aad, plaintext: message) }),
      IntoForm(
        name: "open, a key as bytes", input: sealed, size: message.count, what: "the plaintext",
        call: { try open(key: key, nonce: nonce, aad: aad, ciphertext: $0, into: $1) },
        isRight: { $0 == message },
        returning: { try open(key: key, nonce: nonce, aad: aad, ciphertext: sealed) }),
      IntoForm(
        name: "open, a storage key", input: sealed, size: message.count, what: "the plaintext",
        call: { try open(key: aeadKey(), nonce: nonce, aad: aad, ciphertext: $0, into: $1) },
        isRight: { $0 == message },
        returning: { try open(key: aeadKey(), nonce: nonce, aad: aad, ciphertext: sealed) }),
    ]
  }()

  /// Calls the form with its own input into `buffer`.
  func callWithInput(into buffer: UnsafeMutableRawBufferPointer) throws -> Int? {
    try input.withUnsafeBytes { try call($0, buffer) }
  }

  /// The form's refusal of a buffer of `capacity` bytes when it needs `size`.
  func tooSmall(_ capacity: Int) -> KestromError {
    .invalidArgument("\(what) takes \(size) bytes; the buffer holds \(capacity)")
  }
}

@Suite struct CallerBuffers {
  @Test("a buffer of the exact size gets the right bytes, as the returning form gives", arguments: IntoForm.all)
  func exactSize(_ form: IntoForm) throws {
    let (written, bytes) = try withBuffer(form.size) { try form.callWithInput(into: $0) }
    #expect(written == form.size)
    #expect(try form.isRight(bytes))
    if let returning = form.returning {
      #expect(try returning() == bytes)
    } else {
      // Two seals at rest differ: the returning form's has the same length.
      #expect(try sealAtRest(masterKey: storedKey, label: "x", plaintext: form.input).count == bytes.count)
    }
  }

  @Test("a larger buffer gets the bytes at its start and keeps the rest as it was", arguments: IntoForm.all)
  func largerBuffer(_ form: IntoForm) throws {
    let (written, bytes) = try withBuffer(form.size + 9) { try form.callWithInput(into: $0) }
    #expect(written == form.size)
    #expect(try form.isRight(Array(bytes[..<form.size])))
    #expect(bytes[form.size...].allSatisfy { $0 == 0xAA })
  }

  @Test("a buffer too small is refused with both sizes and left all zero", arguments: IntoForm.all)
  func tooSmall(_ form: IntoForm) throws {
    for capacity in [form.size - 1, 1, 0] {
      let (_, bytes) = withBuffer(capacity) { buffer in
        #expect(throws: form.tooSmall(capacity)) { try form.callWithInput(into: buffer) }
      }
      #expect(bytes.allSatisfy { $0 == 0 }, "\(capacity) bytes")
    }
    // No memory at all: nothing to zero.
    #expect(throws: form.tooSmall(0)) {
      try form.callWithInput(into: UnsafeMutableRawBufferPointer(start: nil, count: 0))
    }
  }

  /// Where a buffer lies against its input, in one block of memory.
  enum Overlap: String, CaseIterable, CustomTestStringConvertible, Sendable {
    case inPlace = "the buffer starts where the input does"
    case endsInside = "the buffer ends inside the input"
    case startsInside = "the buffer starts inside the input"
    case lastByte = "the buffer's last byte is the input's first"
    var testDescription: String { rawValue }
  }

  @Test("a buffer that overlaps its input is refused, and the input is left as it was",
        arguments: IntoForm.all, Overlap.allCases)
  func overlap(_ form: IntoForm, _ overlap: Overlap) throws {
    // One block holding the input and room for the output on either side
    // of it: input at `inputAt`, a buffer of the exact size at `bufferAt`.
    let capacity = form.size
    let (inputAt, bufferAt): (Int, Int) =
      switch overlap {
      case .inPlace: (capacity, capacity)
      case .endsInside: (capacity, 8)
      case .startsInside: (0, 1)
      case .lastByte: (capacity, 1)
      }
    var block = [UInt8](repeating: 0xAA, count: 2 * capacity + form.input.count)
    block.replaceSubrange(inputAt..<inputAt + form.input.count, with: form.input)
    let before = block
    block.withUnsafeMutableBytes { memory in
      let input = UnsafeRawBufferPointer(rebasing: memory[inputAt..<inputAt + form.input.count])
      let buffer = UnsafeMutableRawBufferPointer(rebasing: memory[bufferAt..<bufferAt + capacity])
      #expect(throws: KestromError.invalidArgument("the buffer overlaps an input")) {
        try form.call(input, buffer)
      }
    }
    let untouched = block == before
    #expect(untouched, "the call wrote into the input or the buffer")
  }

  @Test func aBufferThatHoldsTheKeyNonceOrLabelIsRefusedUntouched() throws {
    let envelope = try sealAtRest(masterKey: storedKey, label: "l", plaintext: [1, 2, 3])
    let sealed = try seal(key: storedKey, nonce: Known.nonce, aad: [UInt8](), plaintext: [1, 2, 3])
    // Each call is given the 32 bytes at `pieceAt` of its buffer as the
    // input that it names; the rest of its inputs lie elsewhere.
    let pieceAt = 100
    let calls: [(String, (UnsafeRawBufferPointer, UnsafeMutableRawBufferPointer) throws -> Int?)] = [
      ("sealAtRest's key", { try sealAtRest(masterKey: $0, label: "l", plaintext: [1, 2, 3], into: $1) }),
      ("sealAtRest's label", { try sealAtRest(masterKey: storedKey, label: $0, plaintext: [1, 2, 3], into: $1) }),
      ("openAtRest's key", { try openAtRest(masterKey: $0, label: "l", blob: envelope, into: $1) }),
      ("openAtRest's label", { try openAtRest(masterKey: storedKey, label: $0, blob: envelope, into: $1) }),
      ("seal's key", { try seal(key: $0, nonce: Known.nonce, aad: [UInt8](), plaintext: [1, 2, 3], into: $1) }),
      ("seal's nonce", {
        try seal(key: storedKey, nonce: UnsafeRawBufferPointer(rebasing: $0[..<KestromSize.nonce]), aad: [UInt8](),
                 plaintext: [1, 2, 3], into: $1)
      }),
      ("seal's associated data", { try seal(key: storedKey, nonce: Known.nonce, aad: $0, plaintext: [1, 2, 3], into: $1) }),
      ("open's key", { try open(key: $0, nonce: Known.nonce, aad: [UInt8](), ciphertext: sealed, into: $1) }),
      ("open's nonce", {
        try open(key: storedKey, nonce: UnsafeRawBufferPointer(rebasing: $0[..<KestromSize.nonce]), aad: [UInt8](),
                 ciphertext: sealed, into: $1)
      }),
      ("open's associated data", { try open(key: storedKey, nonce: Known.nonce, aad: $0, ciphertext: sealed, into: $1) }),
    ]
    for (what, call) in calls {
      var block = (0..<256).map { UInt8(truncatingIfNeeded: $0) }
      let before = block
      block.withUnsafeMutableBytes { buffer in
        let piece = UnsafeRawBufferPointer(rebasing: buffer[pieceAt..<pieceAt + KestromSize.key])
        #expect(throws: KestromError.invalidArgument("the buffer overlaps an input"), "\(what)") {
          try call(piece, buffer)
        }
      }
      let untouched = block == before
      #expect(untouched, "\(what): the call wrote into its buffer")
    }
  }

  @Test("an open that fails gives nil and leaves the whole buffer zero",
        arguments: IntoForm.all.filter(\.opens))
  func failedOpen(_ form: IntoForm) throws {
    var changed = form.input
    changed[changed.count - 1] ^= 0x01
    for (why, input) in [("a changed byte", changed), ("a byte short", Array(form.input.dropLast()))] {
      let (opened, bytes) = try withBuffer(form.size + 5) { buffer in
        try input.withUnsafeBytes { try form.call($0, buffer) }
      }
      #expect(opened == nil, "\(why)")
      #expect(bytes.allSatisfy { $0 == 0 }, "\(why)")
    }
    // An input shorter than what sealing adds opens to nothing: no buffer
    // is needed to be told so.
    #expect(try form.call(UnsafeRawBufferPointer(start: nil, count: 0), .init(start: nil, count: 0)) == nil)
  }

  @Test func aWrongKeyOrLabelOpensNothingAndLeavesTheBufferZero() throws {
    let (label, envelope) = (Known.label, Known.envelope)
    let otherKey = [UInt8](repeating: 0x99, count: KestromSize.key)
    let (sealed, nonce, aad) = (Known.sealed, Known.nonce, Known.aad)
    let opens: [(String, (UnsafeMutableRawBufferPointer) throws -> Int?)] = [
      ("openAtRest, another key", { try openAtRest(masterKey: otherKey, label: label, blob: envelope, into: $0) }),
      ("openAtRest, another storage key", {
        try openAtRest(masterKey: StorageKey(bytes: otherKey), label: label, blob: envelope, into: $0)
      }),
      ("openAtRest, another label", { try openAtRest(masterKey: storedKey, label: "other", blob: envelope, into: $0) }),
      ("open, another key", { try open(key: otherKey, nonce: nonce, aad: aad, ciphertext: sealed, into: $0) }),
      ("open, another storage key", {
        try open(key: StorageKey(bytes: otherKey), nonce: nonce, aad: aad, ciphertext: sealed, into: $0)
      }),
      ("open, other associated data", { try open(key: Known.key, nonce: nonce, aad: [1], ciphertext: sealed, into: $0) }),
    ]
    for (why, open) in opens {
      let (opened, bytes) = try withBuffer(Swift.max(envelope.count, sealed.count)) { try open($0) }
      #expect(opened == nil, "\(why)")
      #expect(bytes.allSatisfy { $0 == 0 }, "\(why)")
    }
  }

  @Test func theKeyAndNonceLengthsAreCheckedBeforeTheBufferIsTouched() throws {
    let short = [UInt8](repeating: 1, count: 31)
    let nonce = [UInt8](repeating: 0, count: KestromSize.nonce)
    let calls: [(KestromError, (UnsafeMutableRawBufferPointer) throws -> Int?)] = [
      (.invalidArgument("masterKey must be 32 bytes, not 31"), {
        try sealAtRest(masterKey: short, label: "l", plaintext: [1], into: $0)
      }),
      (.invalidArgument("masterKey must be 32 bytes, not 31"), {
        try openAtRest(masterKey: short, label: "l", blob: [UInt8](repeating: 0, count: 40), into: $0)
      }),
      (.invalidArgument("key must be 32 bytes, not 31"), {
        try seal(key: short, nonce: nonce, aad: [UInt8](), plaintext: [1], into: $0)
      }),
      (.invalidArgument("nonce must be 12 bytes, not 8"), {
        try open(key: storedKey, nonce: [UInt8](repeating: 0, count: 8), aad: [UInt8](),
                 ciphertext: [UInt8](repeating: 0, count: 20), into: $0)
      }),
    ]
    for (error, call) in calls {
      let (_, bytes) = withBuffer(64) { buffer in #expect(throws: error) { try call(buffer) } }
      #expect(bytes.allSatisfy { $0 == 0xAA }, "\(error)")
    }
  }

  @Test func aBufferReusedFromCallToCallRoundTrips() throws {
    let storageKey = try StorageKey.generate()
    let sealedBuffer = UnsafeMutableRawBufferPointer.allocate(byteCount: 4096 + KestromSize.envelopeOverhead, alignment: 1)
    let openedBuffer = UnsafeMutableRawBufferPointer.allocate(byteCount: 4096, alignment: 1)
    defer {
      sealedBuffer.deallocate()
      openedBuffer.deallocate()
    }
    for size in [0, 1, 64, 4096] {
      let plaintext = (0..<size).map { UInt8(truncatingIfNeeded: $0 &* 7) }
      let sealedCount = try sealAtRest(masterKey: storageKey, label: "app/notes/v1", plaintext: plaintext, into: sealedBuffer)
      #expect(sealedCount == size + KestromSize.envelopeOverhead)
      let envelope = UnsafeRawBufferPointer(rebasing: sealedBuffer[..<sealedCount])
      let openedCount = try openAtRest(masterKey: storageKey, label: "app/notes/v1", blob: envelope, into: openedBuffer)
      #expect(openedCount == size)
      #expect(Array(openedBuffer[..<size]) == plaintext)
      #expect(try openAtRest(masterKey: storageKey, label: "app/notes/v1", blob: Array(envelope)) == plaintext)
    }
  }
}

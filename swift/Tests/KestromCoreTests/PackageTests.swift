// The package itself: the version, the sizes, what each status throws, and
// the pin results and slot kinds, each tied to the library's functions and
// the header's values rather than to the package's own spelling of them.
import CKestromCore
@testable import KestromCore
import Testing

#if canImport(Glibc)
import Glibc
#elseif canImport(Darwin)
import Darwin
#endif

@Test func theLibraryIsTheVersionTheHeaderDeclares() {
  #expect(libraryVersion == KESTROM_VERSION)
}

/// One size of the package, the library's size function and the header's
/// macro for it.
struct SizeCase: CustomTestStringConvertible, Sendable {
  let name: String
  let package: Int
  let library: Int
  let header: Int32
  var testDescription: String { name }

  static let all: [SizeCase] = [
    SizeCase(name: "key", package: KestromSize.key, library: kestrom_key_size(), header: KESTROM_KEY_SIZE),
    SizeCase(name: "nonce", package: KestromSize.nonce, library: kestrom_nonce_size(), header: KESTROM_NONCE_SIZE),
    SizeCase(name: "tag", package: KestromSize.tag, library: kestrom_tag_size(), header: KESTROM_TAG_SIZE),
    SizeCase(name: "salt", package: KestromSize.salt, library: kestrom_salt_size(), header: KESTROM_SALT_SIZE),
    SizeCase(
      name: "envelopeOverhead", package: KestromSize.envelopeOverhead, library: kestrom_envelope_overhead(),
      header: KESTROM_ENVELOPE_OVERHEAD),
    SizeCase(
      name: "publicKey", package: KestromSize.publicKey, library: kestrom_public_key_size(),
      header: KESTROM_PUBLIC_KEY_SIZE),
    SizeCase(
      name: "signature", package: KestromSize.signature, library: kestrom_signature_size(),
      header: KESTROM_SIGNATURE_SIZE),
    SizeCase(
      name: "identityBlob", package: KestromSize.identityBlob, library: kestrom_identity_blob_size(),
      header: KESTROM_IDENTITY_BLOB_SIZE),
    SizeCase(name: "root", package: KestromSize.root, library: kestrom_root_size(), header: KESTROM_ROOT_SIZE),
    SizeCase(
      name: "maxName", package: KestromSize.maxName, library: kestrom_max_name_size(),
      header: KESTROM_MAX_NAME_SIZE),
    SizeCase(
      name: "deviceKey", package: KestromSize.deviceKey, library: kestrom_device_key_size(),
      header: KESTROM_DEVICE_KEY_SIZE),
    SizeCase(name: "maxSlots", package: KeySlots.maxSlots, library: kestrom_max_slots(), header: KESTROM_MAX_SLOTS),
    SizeCase(
      name: "minFileSize", package: KeySlots.minFileSize, library: kestrom_min_key_file_size(),
      header: KESTROM_MIN_KEY_FILE_SIZE),
    SizeCase(
      name: "maxFileSize", package: KeySlots.maxFileSize, library: kestrom_max_key_file_size(),
      header: KESTROM_MAX_KEY_FILE_SIZE),
    SizeCase(
      name: "recoveryCodeLength", package: KeySlots.recoveryCodeLength, library: kestrom_recovery_code_length(),
      header: KESTROM_RECOVERY_CODE_LENGTH),
    SizeCase(
      name: "streamHeader", package: KestromSize.streamHeader, library: kestrom_stream_header_size(),
      header: KESTROM_STREAM_HEADER_SIZE),
    SizeCase(
      name: "streamChunk", package: KestromSize.streamChunk, library: kestrom_stream_chunk_size(),
      header: KESTROM_STREAM_CHUNK_SIZE),
    SizeCase(
      name: "streamSealedChunk", package: KestromSize.streamSealedChunk, library: kestrom_stream_sealed_chunk_size(),
      header: KESTROM_STREAM_SEALED_CHUNK_SIZE),
  ]
}

@Test("each size of the package is the library's run-time size and the header's", arguments: SizeCase.all)
func sizes(_ size: SizeCase) {
  #expect(size.package == size.library)
  #expect(size.package == Int(size.header))
}

@Test func theSizeFunctionsGiveZeroForWhatCannotBeSealedOrOpened() {
  // The package sizes its outputs from these alone: a length that cannot be
  // sealed or opened gets a buffer of 0, which the C call then refuses.
  #expect(kestrom_envelope_size(Int.max) == 0)
  #expect(kestrom_sealed_size(Int.max) == 0)
  #expect(kestrom_plaintext_size(KestromSize.envelopeOverhead - 1) == 0)
  #expect(kestrom_opened_size(KestromSize.tag - 1) == 0)
}

@Test func theFatalMessageIsEmptyWhenNothingFailed() {
  #expect(String(cString: kestrom_fatal_message()) == "")
}

/// Each status of the header, by its name there: the library's text for it,
/// and the error the package makes of it (nil: none, it is a success).
struct StatusCase: CustomTestStringConvertible, Sendable {
  let name: String
  let text: String
  let error: KestromError?
  var testDescription: String { name }

  static let all: [StatusCase] = [
    StatusCase(name: "KESTROM_OK", text: "ok", error: nil),
    // Absent is a result where it can happen (checkOpened); anywhere else it
    // is the library's fault, named with its text.
    StatusCase(
      name: "KESTROM_ABSENT", text: "absent: the blob does not open or does not parse",
      error: .internalError("kestrom_seal: absent: the blob does not open or does not parse")),
    StatusCase(
      name: "KESTROM_INVALID_ARGUMENT", text: "invalid argument",
      error: .invalidArgument("the name is too long")),
    // Handled where it can happen; anywhere else the library's fault.
    StatusCase(
      name: "KESTROM_BUFFER_TOO_SMALL", text: "buffer too small",
      error: .internalError("kestrom_seal: buffer too small")),
    // The library keeps no fatal message for these on this thread here.
    StatusCase(name: "KESTROM_RANDOM_SOURCE_FAILED", text: "the random source failed", error: .randomSourceFailed("")),
    StatusCase(name: "KESTROM_OUT_OF_MEMORY", text: "out of memory", error: .outOfMemory),
    StatusCase(name: "KESTROM_INTERNAL_ERROR", text: "internal error", error: .internalError("")),
    // The file functions give the errno beside it; none is given here.
    StatusCase(name: "KESTROM_IO_ERROR", text: "a file could not be read or written", error: .ioError(errno: 0)),
  ]

  var status: kestrom_status { kestrom_status(rawValue: headerValue(name)) }
}

@Test(
  "each status of the header has the library's text and becomes its KestromError case",
  arguments: StatusCase.all)
func statusMapping(_ known: StatusCase) {
  #expect(String(cString: kestrom_status_text(known.status)) == known.text)
  if let error = known.error {
    #expect(KestromError(status: known.status, function: "kestrom_seal", invalid: "the name is too long") == error)
    #expect(throws: error) { try check(known.status, "kestrom_seal", invalid: "the name is too long") }
  } else {
    #expect(throws: Never.self) { try check(known.status, "kestrom_seal") }
  }
}

@Test func everyStatusOfTheHeaderIsInTheTable() {
  let statuses = Set(headerEnumerators.keys.filter { name in
    !name.hasPrefix("KESTROM_PIN_") && !name.hasPrefix("KESTROM_SLOT_") && !name.hasPrefix("KESTROM_COST_")
  })
  #expect(statuses == Set(StatusCase.all.map(\.name)))
}

@Test func aStatusTheHeaderDoesNotHaveIsTheLibrarysFault() {
  let unknown = kestrom_status(rawValue: (headerEnumerators.values.max() ?? 0) + 93)
  #expect(String(cString: kestrom_status_text(unknown)) == "unknown status")
  #expect(
    KestromError(status: unknown, function: "kestrom_seal", invalid: "the name is too long")
      == .internalError("kestrom_seal: unknown status"))
}

@Test func anInvalidArgumentWithoutAnExplanationNamesTheFunction() {
  #expect(
    KestromError(status: KESTROM_INVALID_ARGUMENT, function: "kestrom_seal", invalid: nil)
      == .invalidArgument("kestrom_seal refused its arguments"))
}

@Test func absentIsNotAnError() throws {
  let absent = kestrom_status(rawValue: headerValue("KESTROM_ABSENT"))
  let ok = kestrom_status(rawValue: headerValue("KESTROM_OK"))
  #expect(try checkOpened(absent, "kestrom_open") == false)
  #expect(try checkOpened(ok, "kestrom_open") == true)
  #expect(throws: KestromError.outOfMemory) {
    try checkOpened(kestrom_status(rawValue: headerValue("KESTROM_OUT_OF_MEMORY")), "kestrom_open")
  }
}

@Test func errorsDescribeThemselves() {
  #expect("\(KestromError.randomSourceFailed("OS CSPRNG: Input/output error"))"
    == "the random source failed: OS CSPRNG: Input/output error")
  #expect("\(KestromError.outOfMemory)" == "out of memory")
  #expect("\(KestromError.ioError(errno: ENOENT))" == "I/O error: No such file or directory (errno \(ENOENT))")
  #expect("\(KestromError.streamDoesNotVerify)" == "the stream does not verify")
}

@Test func anIOErrorCarriesTheErrnoTheFileFunctionGave() {
  let status = kestrom_status(rawValue: headerValue("KESTROM_IO_ERROR"))
  #expect(
    KestromError(status: status, function: "kestrom_stream_seal_file", invalid: nil, errno: ENOSPC)
      == .ioError(errno: ENOSPC))
}

@Test func eachPinResultOfTheHeaderIsItsCheck() {
  let pinned = [UInt8](repeating: 0xA1, count: KestromSize.publicKey)
  let cases: [(String, PinCheck)] = [
    ("KESTROM_PIN_NEW", .new), ("KESTROM_PIN_KNOWN", .known), ("KESTROM_PIN_CHANGED", .changed(pinned: pinned)),
  ]
  for (name, check) in cases {
    #expect(PinCheck(kestrom_pin_result(rawValue: headerValue(name)), pinned: pinned) == check, "\(name)")
  }
  let values = cases.map { headerValue($0.0) }
  #expect(PinCheck(kestrom_pin_result(rawValue: values.max()! + 1), pinned: pinned) == nil)
}

@Test func eachSlotKindOfTheHeaderIsItsKind() {
  let cost = kestrom_passphrase_cost(time_cost: 2, memory_kib: 19456, lanes: 1)
  let cases: [(String, SlotKind)] = [
    ("KESTROM_SLOT_PASSPHRASE", .passphrase(cost: PassphraseCost(timeCost: 2, memoryKiB: 19456, lanes: 1))),
    ("KESTROM_SLOT_RECOVERY_CODE", .recoveryCode),
    ("KESTROM_SLOT_DEVICE_KEY", .deviceKey),
  ]
  for (name, kind) in cases {
    let info = kestrom_slot_info(kind: kestrom_slot_kind(rawValue: headerValue(name)), cost: cost)
    #expect(SlotKind(info) == kind, "\(name)")
  }
  let values = cases.map { headerValue($0.0) }
  for value in [values.min()! - 1, values.max()! + 1] {
    #expect(SlotKind(kestrom_slot_info(kind: kestrom_slot_kind(rawValue: value), cost: cost)) == nil)
  }
}

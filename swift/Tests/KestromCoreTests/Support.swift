// What the tests share: the project's vector files, hex, and the handle
// count that the C layer keeps for tests.
import Foundation
import KestromCore
import Testing

#if canImport(Glibc)
import Glibc
#elseif canImport(Darwin)
import Darwin
#endif

/// The folder of the project's test vectors: KESTROM_VECTORS (CTest sets
/// it), or core/unit/vectors of the tree this file is in.
let vectorsFolder: URL = {
  if let folder = ProcessInfo.processInfo.environment["KESTROM_VECTORS"] {
    return URL(fileURLWithPath: folder)
  }
  return URL(fileURLWithPath: #filePath)
    .deletingLastPathComponent().deletingLastPathComponent().deletingLastPathComponent()
    .deletingLastPathComponent().appendingPathComponent("core/unit/vectors")
}()

/// The C header of the tree the vectors are in: the one source of the
/// values of the C enumerations.
let headerFile = vectorsFolder.deletingLastPathComponent().deletingLastPathComponent()
  .appendingPathComponent("include/kestrom_core/kestrom_core.h")

/// The value of every enumerator that the header writes as
/// `KESTROM_NAME = value`, read from its text, so that a test can tie the
/// package's handling of each value to the header and not to the package's
/// own spelling of it. A missing header stops the run.
let headerEnumerators: [String: UInt32] = {
  guard let text = try? String(contentsOf: headerFile, encoding: .utf8) else {
    fatalError("cannot read the header \(headerFile.path)")
  }
  var values: [String: UInt32] = [:]
  for line in text.split(separator: "\n") {
    let words = line.split(whereSeparator: { $0 == " " || $0 == "," })
    guard words.count >= 3, words[0].hasPrefix("KESTROM_"), words[1] == "=",
      let value = UInt32(words[2])
    else { continue }
    values[String(words[0])] = value
  }
  return values
}()

/// The header's value of the enumerator `name`; a name it lacks stops the
/// run.
func headerValue(_ name: String) -> UInt32 {
  guard let value = headerEnumerators[name] else { fatalError("the header has no \(name)") }
  return value
}

/// A JSON object of a vector file.
typealias JSON = [String: Any]

/// The parsed vector file `name`; a missing or unreadable file stops the run
/// with its path, so that a vector can never be skipped silently.
func loadVectors(_ name: String) -> JSON {
  let url = vectorsFolder.appendingPathComponent(name)
  guard let data = try? Data(contentsOf: url),
    let object = try? JSONSerialization.jsonObject(with: data) as? JSON
  else { fatalError("cannot read the vector file \(url.path)") }
  return object
}

extension Dictionary where Key == String, Value == Any {
  func string(_ key: String) -> String { self[key] as! String }
  func bytes(_ key: String) -> [UInt8] { hex(self[key] as! String) }
  func int(_ key: String) -> Int { (self[key] as! NSNumber).intValue }
  func objects(_ key: String) -> [JSON] { self[key] as! [JSON] }
}

/// The bytes that `text`, in hex, spells.
func hex(_ text: String) -> [UInt8] {
  let digits = Array(text.utf8)
  precondition(digits.count % 2 == 0, "odd hex length")
  return stride(from: 0, to: digits.count, by: 2).map { i in
    UInt8(String(decoding: digits[i..<i + 2], as: UTF8.self), radix: 16)!
  }
}

/// `bytes` in hex.
func hex(_ bytes: [UInt8]) -> String {
  bytes.map { String(format: "%02x", $0) }.joined()
}

/// Whether `needle` occurs in `haystack`.
func contains(_ haystack: [UInt8], _ needle: [UInt8]) -> Bool {
  guard needle.count <= haystack.count else { return false }
  return (0...(haystack.count - needle.count)).contains { start in
    haystack[start..<start + needle.count].elementsEqual(needle)
  }
}

/// `bytes` with every byte in turn changed, and every truncation: each must
/// fail to open.
func tamperings(of bytes: [UInt8]) -> [[UInt8]] {
  var all: [[UInt8]] = []
  for index in bytes.indices {
    var flipped = bytes
    flipped[index] ^= 0x01
    all.append(flipped)
  }
  for length in 0..<bytes.count { all.append(Array(bytes[..<length])) }
  all.append(bytes + [0])
  return all
}

/// The label of every identity blob: an identity blob is the at-rest
/// envelope of the 32-byte seed under it. The tests make blobs of known
/// seeds with it, to reach an identity of a known seed.
let identityLabel = "kestrom/identity-at-rest/v1"

/// The identity of a known seed, read from the identity blob made of it.
func identity(seed: [UInt8]) throws -> Identity {
  let key = [UInt8](repeating: 0x31, count: KestromSize.key)
  let blob = try sealAtRest(masterKey: key, label: identityLabel, plaintext: seed)
  return try #require(try Identity(encrypted: blob, storageKey: key))
}

/// The handle count of libkestrom_handle_count, when it is preloaded in front
/// of the library (CTest does, with KESTROM_REQUIRE_HANDLE_COUNT=1).
enum HandleCount {
  private typealias Counter = @convention(c) () -> Int

  private static func counter(_ name: String) -> Counter? {
    #if canImport(Glibc) || canImport(Darwin)
    #if canImport(Darwin)
    let everywhere = UnsafeMutableRawPointer(bitPattern: -2)  // RTLD_DEFAULT
    #else
    let everywhere: UnsafeMutableRawPointer? = nil  // RTLD_DEFAULT
    #endif
    guard let symbol = dlsym(everywhere, name) else { return nil }
    return unsafeBitCast(symbol, to: Counter.self)
    #else
    return nil
    #endif
  }

  private static let liveCounter = counter("kestrom_test_live_handles")
  private static let madeCounter = counter("kestrom_test_handles_made")

  /// Whether the count is there; a run that requires it and lacks it fails.
  static var isAvailable: Bool {
    liveCounter != nil
  }

  static var isRequired: Bool {
    ProcessInfo.processInfo.environment["KESTROM_REQUIRE_HANDLE_COUNT"] == "1"
  }

  /// The handles live now.
  static var live: Int { liveCounter!() }
  /// The handles made in all.
  static var made: Int { madeCounter!() }
}

/// Whether every getrandom(2) fails in this run (the random-source failure
/// run of CTest, under getrandom_fails).
let randomSourceFails = ProcessInfo.processInfo.environment["KESTROM_RANDOM_SOURCE_FAILS"] == "1"

/// A cheap cost and limits for the tests' passphrase slots: the library's
/// minimum, so that each derivation is quick.
let cheapCost = PassphraseCost.minimum

/// libkestrom_residue_scan, when it is preloaded (CTest's swift.residue run,
/// with KESTROM_REQUIRE_RESIDUE_SCAN=1): it searches every block freed in
/// the process for the needles watched, and ends the process with status 86
/// on a hit. What the package copies goes through the Swift runtime's
/// allocator, which frees from libswiftCore, so no caller filter applies:
/// every block is searched, and a test keeps its own copies of its secrets
/// alive until it stops watching them.
enum ResidueScan {
  private typealias Watch = @convention(c) (UnsafeRawPointer?, Int) -> Void
  private typealias Forget = @convention(c) () -> Void
  private typealias Counter = @convention(c) () -> Int

  private static func symbol<T>(_ name: String, as type: T.Type) -> T? {
    guard let symbol = dlsym(nil, name) else { return nil }  // RTLD_DEFAULT
    return unsafeBitCast(symbol, to: type)
  }

  private static let watch = symbol("kestrom_residue_watch", as: Watch.self)
  private static let forgetAll = symbol("kestrom_residue_forget_all", as: Forget.self)
  private static let blocksScanned = symbol("kestrom_residue_blocks_scanned", as: Counter.self)

  static var isAvailable: Bool { watch != nil && forgetAll != nil && blocksScanned != nil }

  static var isRequired: Bool {
    ProcessInfo.processInfo.environment["KESTROM_REQUIRE_RESIDUE_SCAN"] == "1"
  }

  /// Runs `body` with each of `secrets` (8 to 256 bytes) watched, and gives
  /// its outcome and how many blocks were freed and searched meanwhile. The
  /// caller's `secrets` stay alive until the needles are forgotten.
  static func watching<R>(_ secrets: [[UInt8]], _ body: () throws -> R) rethrows -> (R, scanned: Int) {
    try withExtendedLifetime(secrets) {
      let before = start(secrets)
      defer { forgetAll!() }
      let outcome = try body()
      return (outcome, blocksScanned!() - before)
    }
  }

  /// Runs the asynchronous `body` with each of `secrets` watched.
  static func watching<R>(
    _ secrets: [[UInt8]], isolation: isolated (any Actor)? = #isolation, _ body: () async throws -> R
  ) async rethrows -> (R, scanned: Int) {
    let before = start(secrets)
    defer { forgetAll!() }
    let outcome = try await body()
    let scanned = blocksScanned!() - before
    withExtendedLifetime(secrets) {}
    return (outcome, scanned)
  }

  private static func start(_ secrets: [[UInt8]]) -> Int {
    for secret in secrets {
      secret.withUnsafeBytes { watch!($0.baseAddress, $0.count) }
    }
    return blocksScanned!()
  }
}

/// `count` bytes from the system's random source: a test's own secret.
func randomBytes(_ count: Int) -> [UInt8] {
  var generator = SystemRandomNumberGenerator()
  return (0..<count).map { _ in UInt8.random(in: 0...255, using: &generator) }
}

/// A passphrase of `count` letters from the system's random source, so that
/// its bytes are found nowhere but where it went.
func randomPassphrase(_ count: Int) -> String {
  var generator = SystemRandomNumberGenerator()
  let letters = Array("abcdefghijklmnopqrstuvwxyz")
  return String((0..<count).map { _ in letters.randomElement(using: &generator)! })
}

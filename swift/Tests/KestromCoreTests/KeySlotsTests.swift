// The storage key and the key file: the known-answer key files of
// core/unit/vectors/key_slots.json, adding and removing slots, unlocking
// (blocking and async), and the errors.
import CKestromCore
import Foundation
@testable import KestromCore
import Testing

/// One known-answer key file.
struct KeyFileCase: CustomTestStringConvertible, @unchecked Sendable {
  let file: JSON
  var testDescription: String { file.string("name") }

  static let all = loadVectors("key_slots.json").objects("files").map(KeyFileCase.init)
}

/// What a known-answer slot says of itself.
private func kind(of slot: JSON) -> SlotKind {
  switch slot.string("kind") {
  case "passphrase":
    return .passphrase(cost: PassphraseCost(
      timeCost: UInt32(slot.int("time_cost")), memoryKiB: UInt32(slot.int("memory_kib")),
      lanes: UInt32(slot.int("lanes"))))
  case "recovery_code": return .recoveryCode
  default: return .deviceKey
  }
}

/// The storage key that `slot`'s own secret unlocks in `slots`.
private func unlock(_ slots: KeySlots, with slot: JSON) throws -> StorageKey? {
  switch slot.string("kind") {
  case "passphrase": return try slots.unlockBlocking(passphrase: slot.string("passphrase"))
  case "recovery_code": return try slots.unlock(recoveryCode: slot.string("code"))
  default: return try slots.unlock(deviceKey: slot.bytes("device_key"))
  }
}

@Suite struct KeyFileVectors {
  @Test("a known key file reads, lists its slots and writes its own bytes", arguments: KeyFileCase.all)
  func reads(_ known: KeyFileCase) throws {
    let file = known.file.bytes("file")
    let slots = try #require(try KeySlots(bytes: file))
    #expect(slots.slots == known.file.objects("slots").map(kind(of:)))
    #expect(try slots.toBytes() == file)
  }

  @Test("every slot of a known key file unlocks its storage key", arguments: KeyFileCase.all)
  func unlocks(_ known: KeyFileCase) throws {
    let slots = try #require(try KeySlots(bytes: known.file.bytes("file")))
    for slot in known.file.objects("slots") {
      let key = try unlock(slots, with: slot)
      #expect(key?.copyBytes() == known.file.bytes("storage_key"), "\(slot.string("kind"))")
    }
    #expect(try slots.unlockBlocking(passphrase: "not the passphrase") == nil)
    #expect(try slots.unlock(deviceKey: [UInt8](repeating: 0xEE, count: KestromSize.deviceKey)) == nil)
  }

  @Test func aPassphraseIsItsBytesAsGivenWithNoNormalisation() throws {
    let known = try #require(KeyFileCase.all.first { $0.file.string("name").contains("normalisation") })
    let slots = try #require(try KeySlots(bytes: known.file.bytes("file")))
    let composed = known.file.objects("slots")[0].string("passphrase")
    let decomposed = known.file.objects("slots")[1].string("passphrase")
    #expect(composed == decomposed, "Swift compares the two as the same text")
    #expect(Array(composed.utf8) != Array(decomposed.utf8))
    #expect(slots.remove(at: 1))
    #expect(
      try slots.unlockBlocking(passphrase: composed, limits: .default)?.copyBytes() == known.file.bytes("storage_key"))
    #expect(try slots.unlockBlocking(passphrase: decomposed) == nil, "only the composed form's slot is left")
  }

  @Test func theKnownRecoveryCodesReadInEveryAcceptedSpelling() throws {
    for known in KeyFileCase.all {
      for slot in known.file.objects("slots") where slot.string("kind") == "recovery_code" {
        let code = slot.string("code")
        #expect(code.utf8.count == KeySlots.recoveryCodeLength)
        #expect(isValidRecoveryCode(code))
        #expect(isValidRecoveryCode(code.lowercased()))
        #expect(isValidRecoveryCode(code.replacingOccurrences(of: "-", with: " ")))
        #expect(isValidRecoveryCode(code.replacingOccurrences(of: "0", with: "O")))
        let slots = try #require(try KeySlots(bytes: known.file.bytes("file")))
        #expect(try slots.unlock(recoveryCode: code.lowercased())?.copyBytes() == known.file.bytes("storage_key"))
      }
    }
  }

  @Test(
    "a mistyped recovery code does not read",
    arguments: [
      ("", "empty"),
      ("0461-E8HD-711M-WPB4-DXX8-B44V-MTRV-SHYJ-VQMF-7ZG9-2GFJ-MDA0-9DBA-M683", "a wrong check"),
      ("0461-E8HD-711M-WPB4-DXX8-B44V-MTRV-SHYJ-VQMF-7ZG9-2GFJ-MDA0-9DBA-M68", "a character short"),
      ("0461-E8HD-711M-WPB4-DXX8-B44V-MTRV-SHYJ-VQMF-7ZG9-2GFJ-MDA0-9DBA-M682-0", "a character over"),
      ("U461-E8HD-711M-WPB4-DXX8-B44V-MTRV-SHYJ-VQMF-7ZG9-2GFJ-MDA0-9DBA-M682", "a U, not base32"),
    ])
  func mistypedCodes(code: String, why: String) throws {
    #expect(!isValidRecoveryCode(code), "\(why)")
    let known = try #require(KeyFileCase.all.first { $0.file.string("name") == "one recovery code slot" })
    let slots = try #require(try KeySlots(bytes: known.file.bytes("file")))
    #expect(try slots.unlock(recoveryCode: code) == nil, "\(why)")
  }

  @Test("a recovery code with a typo does not read, one in an accepted spelling does", arguments: CodeTypo.all)
  func recoveryCodeTypos(_ typo: CodeTypo) throws {
    let known = try #require(KeyFileCase.all.first { $0.file.string("name") == "one recovery code slot" })
    let code = known.file.objects("slots")[0].string("code")
    let typed = typo.apply(Array(code))
    #expect(typed != code)
    #expect(isValidRecoveryCode(typed) == typo.accepted)
    let slots = try #require(try KeySlots(bytes: known.file.bytes("file")))
    let unlocked = try slots.unlock(recoveryCode: typed)?.copyBytes()
    #expect(unlocked == (typo.accepted ? known.file.bytes("storage_key") : nil))
  }

  @Test func everyTruncationOfAKeyFileIsRefusedAndEveryChangedByteOpensNothing() throws {
    let known = try #require(KeyFileCase.all.first { $0.file.string("name") == "one device key slot" })
    let file = known.file.bytes("file")
    let deviceKey = known.file.objects("slots")[0].bytes("device_key")
    for length in 0..<file.count {
      #expect(try KeySlots(bytes: file[..<length]) == nil)
    }
    #expect(try KeySlots(bytes: file + [0]) == nil)
    for index in file.indices {
      var changed = file
      changed[index] ^= 0x01
      // A changed byte either breaks the format or opens no slot.
      if let slots = try KeySlots(bytes: changed) {
        #expect(try slots.unlock(deviceKey: deviceKey) == nil, "byte \(index)")
      }
    }
  }

  @Test func aSlotCostingMoreThanTheLimitsIsSkippedUnopened() throws {
    let known = try #require(KeyFileCase.all.first { $0.file.string("name").hasPrefix("one passphrase slot at") })
    let slots = try #require(try KeySlots(bytes: known.file.bytes("file")))
    let passphrase = known.file.objects("slots")[0].string("passphrase")
    let tight = PassphraseLimits(maxTimeCost: 12, maxMemoryKiB: 19455, maxLanes: 8)
    #expect(try slots.unlockBlocking(passphrase: passphrase, limits: tight) == nil)
    #expect(try slots.unlockBlocking(passphrase: passphrase, limits: .default) != nil)
  }
}

/// A cost that a tampered key file, or one made elsewhere, declares for its
/// one passphrase slot: numbers of 2^31 and above, read as the unsigned
/// 32-bit numbers that the file holds.
struct HugeCost: CustomTestStringConvertible, Sendable {
  let timeCost: UInt32
  let memoryKiB: UInt32
  let why: String
  var testDescription: String { why }

  static let all = [
    HugeCost(timeCost: UInt32.max, memoryKiB: UInt32.max, why: "a time cost and memory of 2^32 - 1"),
    HugeCost(timeCost: 1 << 31, memoryKiB: 19456, why: "a time cost of 2^31"),
    HugeCost(timeCost: 2, memoryKiB: 1 << 31, why: "2^31 KiB of memory"),
  ]
}

/// Where a one-slot key file keeps its passphrase slot's cost: after the
/// version, the key check, the count, the kind and the salt; the time cost
/// and the memory as big-endian 32-bit numbers, then the lanes' byte.
private let timeCostAt = 1 + 32 + 1 + 1 + 16

/// A passphrase slot's bytes: its kind, salt, cost and sealed key; the next
/// slot's cost lies this far after the one before.
private let slotStride = 1 + 16 + 9 + 48

/// The key file `file` of one passphrase slot with its cost rewritten.
private func withCost(_ file: [UInt8], timeCost: UInt32, memoryKiB: UInt32, lanes: UInt8) -> [UInt8] {
  var changed = file
  let cost = withUnsafeBytes(of: timeCost.bigEndian, Array.init)
    + withUnsafeBytes(of: memoryKiB.bigEndian, Array.init) + [lanes]
  changed.replaceSubrange(timeCostAt..<timeCostAt + cost.count, with: cost)
  return changed
}

@Suite struct TamperedCosts {
  let known = KeyFileCase.all.first { $0.file.string("name").hasPrefix("one passphrase slot at") }!

  @Test func theCostBytesAreWhereTheTestsRewriteThem() throws {
    // The known file's own cost, read where withCost writes.
    let file = known.file.bytes("file")
    #expect(withCost(file, timeCost: 2, memoryKiB: 19456, lanes: 1) == file)
  }

  @Test("a slot of a huge cost shows its unsigned numbers and is skipped at once", arguments: HugeCost.all)
  func hugeCosts(_ huge: HugeCost) async throws {
    let file = withCost(known.file.bytes("file"), timeCost: huge.timeCost, memoryKiB: huge.memoryKiB, lanes: 1)
    let passphrase = known.file.objects("slots")[0].string("passphrase")
    let slots = try #require(try KeySlots(bytes: file))
    let declared = PassphraseCost(timeCost: huge.timeCost, memoryKiB: huge.memoryKiB, lanes: 1)
    #expect(slots.slots == [.passphrase(cost: declared)])
    guard case .passphrase(let read) = slots.slots.first else { return }
    #expect(UInt64(read.timeCost) == UInt64(huge.timeCost))
    #expect(UInt64(read.memoryKiB) == UInt64(huge.memoryKiB))
    #expect(read.timeCost >= 1 << 31 || read.memoryKiB >= 1 << 31)
    #expect(PassphraseCost.default.isBelow(read), "the library compares the numbers as read")
    #expect(try slots.toBytes() == file)
    // Above the default limits, the slot is skipped before anything is
    // derived or allocated (a derivation would take hours, or 4 TiB).
    let clock = ContinuousClock()
    let start = clock.now
    #expect(try slots.unlockBlocking(passphrase: passphrase) == nil)
    #expect(try await slots.unlock(passphrase: passphrase) == nil)
    #expect(clock.now - start < .seconds(1))
  }
}

@Suite struct StorageKeys {
  @Test func aGeneratedKeyIsFreshAndCopiesOut() throws {
    let one = try StorageKey.generate()
    let other = try StorageKey.generate()
    #expect(one.copyBytes().count == KestromSize.key)
    #expect(one.copyBytes() != other.copyBytes())
    #expect(one.copyBytes() == one.copyBytes())
  }

  @Test func aKeyAdoptedFromBytesHoldsThem() throws {
    let bytes = (0..<32).map(UInt8.init)
    #expect(try StorageKey(bytes: bytes).copyBytes() == bytes)
    #expect(try StorageKey(bytes: Data(bytes)).copyBytes() == bytes)
  }
}

@Suite struct KeySlotChanges {
  let storageKey: StorageKey
  let slots: KeySlots

  init() throws {
    storageKey = try StorageKey.generate()
    slots = try KeySlots(storageKey: storageKey)
  }

  @Test func anEmptySetHasNoKeyFile() throws {
    #expect(slots.slots.isEmpty)
    #expect(throws: KestromError.self) { try slots.toBytes() }
    #expect(try KeySlots(bytes: [UInt8]()) == nil)
  }

  @Test func eachKindOfSlotUnlocksTheStorageKeyAndTheFileReadsBack() throws {
    #expect(try slots.addPassphraseBlocking("correct horse ☃ battery", cost: cheapCost, storageKey: storageKey))
    let code = try #require(try slots.addRecoveryCode(storageKey: storageKey))
    #expect(code.utf8.count == KeySlots.recoveryCodeLength)
    #expect(isValidRecoveryCode(code))
    let deviceKey = [UInt8](repeating: 0xD0, count: KestromSize.deviceKey)
    #expect(try slots.addDeviceKey(deviceKey, storageKey: storageKey))
    #expect(slots.slots == [.passphrase(cost: cheapCost), .recoveryCode, .deviceKey])

    let file = try slots.toBytes()
    #expect(file.count <= KeySlots.maxFileSize)
    let read = try #require(try KeySlots(bytes: file))
    #expect(read.slots == slots.slots)
    let key = storageKey.copyBytes()
    #expect(try read.unlockBlocking(passphrase: "correct horse ☃ battery")?.copyBytes() == key)
    #expect(try read.unlock(recoveryCode: code)?.copyBytes() == key)
    #expect(try read.unlock(deviceKey: deviceKey)?.copyBytes() == key)
    #expect(try read.unlockBlocking(passphrase: "correct horse battery") == nil)
    #expect(try read.unlock(deviceKey: [UInt8](repeating: 0xD1, count: KestromSize.deviceKey)) == nil)
  }

  @Test func anotherStorageKeyAddsNothing() throws {
    let other = try StorageKey.generate()
    #expect(try slots.addDeviceKey([UInt8](repeating: 1, count: KestromSize.deviceKey), storageKey: storageKey))
    #expect(try !slots.addPassphraseBlocking("p", cost: cheapCost, storageKey: other))
    #expect(try slots.addRecoveryCode(storageKey: other) == nil)
    #expect(try !slots.addDeviceKey([UInt8](repeating: 2, count: KestromSize.deviceKey), storageKey: other))
    #expect(slots.slots == [.deviceKey])
  }

  @Test func aFullSetAddsNothingMore() throws {
    for index in 0..<KeySlots.maxSlots {
      #expect(try slots.addDeviceKey([UInt8](repeating: UInt8(index), count: KestromSize.deviceKey), storageKey: storageKey))
    }
    #expect(try !slots.addDeviceKey([UInt8](repeating: 0xFF, count: KestromSize.deviceKey), storageKey: storageKey))
    #expect(try slots.addRecoveryCode(storageKey: storageKey) == nil)
    #expect(try !slots.addPassphraseBlocking("p", cost: cheapCost, storageKey: storageKey))
    #expect(slots.slots.count == KeySlots.maxSlots)
  }

  @Test func removingASlotLeavesTheOthersAndNeverTheLast() throws {
    let first = [UInt8](repeating: 1, count: KestromSize.deviceKey)
    let second = [UInt8](repeating: 2, count: KestromSize.deviceKey)
    #expect(try slots.addDeviceKey(first, storageKey: storageKey))
    #expect(try slots.addDeviceKey(second, storageKey: storageKey))
    #expect(!slots.remove(at: 2))
    #expect(!slots.remove(at: -1))
    #expect(!slots.remove(at: Int.max))
    #expect(slots.remove(at: 0))
    #expect(!slots.remove(at: 0), "the last slot stays")
    #expect(try slots.unlock(deviceKey: first) == nil)
    #expect(try slots.unlock(deviceKey: second) != nil)
  }

  @Test func changingAPassphraseReplacesItsSlotInPlace() throws {
    #expect(try slots.addDeviceKey([UInt8](repeating: 1, count: KestromSize.deviceKey), storageKey: storageKey))
    #expect(try slots.addPassphraseBlocking("old", cost: cheapCost, storageKey: storageKey))
    #expect(try !slots.changePassphraseBlocking(from: "wrong", to: "new", cost: cheapCost))
    #expect(try slots.changePassphraseBlocking(from: "old", to: "new", cost: cheapCost))
    #expect(slots.slots == [.deviceKey, .passphrase(cost: cheapCost)])
    #expect(try slots.unlockBlocking(passphrase: "old") == nil)
    #expect(try slots.unlockBlocking(passphrase: "new")?.copyBytes() == storageKey.copyBytes())
  }

  @Test func aPassphraseSlotsCostIsRaisedOnlyWhenBelow() throws {
    let higher = PassphraseCost(timeCost: cheapCost.timeCost + 1, memoryKiB: cheapCost.memoryKiB, lanes: 1)
    #expect(cheapCost.isBelow(higher))
    #expect(!higher.isBelow(cheapCost))
    #expect(PassphraseCost.minimum.isBelow(.default))
    #expect(try slots.addPassphraseBlocking("p", cost: cheapCost, storageKey: storageKey))
    #expect(try !slots.raisePassphraseCostBlocking("wrong", to: higher))
    #expect(try slots.raisePassphraseCostBlocking("p", to: higher))
    #expect(try !slots.raisePassphraseCostBlocking("p", to: higher), "not below any more")
    #expect(slots.slots == [.passphrase(cost: higher)])
    #expect(try slots.unlockBlocking(passphrase: "p") != nil)
  }

  @Test(
    "a passphrase slot that cannot be made throws invalidArgument naming the one rule broken",
    arguments: CostRefusal.all)
  func badPassphraseSlots(_ refusal: CostRefusal) throws {
    #expect(throws: KestromError.invalidArgument(refusal.text)) {
      try slots.addPassphraseBlocking(refusal.passphrase, cost: refusal.cost, storageKey: storageKey)
    }
    #expect(slots.slots.isEmpty)
    // Changing and raising make a slot too, and refuse it alike.
    #expect(try slots.addPassphraseBlocking("old passphrase", cost: cheapCost, storageKey: storageKey))
    let file = try slots.toBytes()
    #expect(throws: KestromError.invalidArgument(refusal.text)) {
      try slots.changePassphraseBlocking(from: "old passphrase", to: refusal.passphrase, cost: refusal.cost)
    }
    #expect(throws: KestromError.invalidArgument(refusal.text)) {
      try slots.raisePassphraseCostBlocking(refusal.passphrase, to: refusal.cost)
    }
    #expect(try slots.toBytes() == file)
  }

  @Test func theLibrarysRuleIsTheOneThePackageGives() {
    for refusal in CostRefusal.all where !refusal.passphrase.isEmpty {
      var cost = kestrom_passphrase_cost(
        time_cost: refusal.cost.timeCost, memory_kib: refusal.cost.memoryKiB, lanes: refusal.cost.lanes)
      #expect(refusal.cost.refusal == String(cString: kestrom_cost_rule_text(kestrom_passphrase_cost_check(&cost))))
    }
    #expect(PassphraseCost.minimum.refusal == nil)
    #expect(PassphraseCost.default.refusal == nil)
    // No cost at or above the minimum's memory breaks the per-lane rule
    // while lanes stop at 255, so its text is read from the library alone.
    let perLane = kestrom_cost_rule(rawValue: headerValue("KESTROM_COST_MEMORY_BELOW_LANES"))
    #expect(String(cString: kestrom_cost_rule_text(perLane)) == "the memory cost is under 8 KiB a lane")
    let usable = kestrom_cost_rule(rawValue: headerValue("KESTROM_COST_USABLE"))
    #expect(String(cString: kestrom_cost_rule_text(usable)) == "the cost may be used")
  }

  @Test func argon2MemoryThatCannotBeHadThrowsOutOfMemory() throws {
    let huge = PassphraseCost(timeCost: 2, memoryKiB: UInt32.max, lanes: 1)
    #expect(throws: KestromError.outOfMemory) {
      try slots.addPassphraseBlocking("p", cost: huge, storageKey: storageKey)
    }
    #expect(slots.slots.isEmpty)
  }

  @Test func aDeviceKeyOfAnotherLengthThrows() throws {
    #expect(throws: KestromError.self) {
      try slots.addDeviceKey([UInt8](repeating: 1, count: 31), storageKey: storageKey)
    }
    #expect(try slots.addDeviceKey([UInt8](repeating: 1, count: KestromSize.deviceKey), storageKey: storageKey))
    #expect(throws: KestromError.self) { try slots.unlock(deviceKey: [UInt8](repeating: 1, count: 33)) }
  }
}

/// A change to a recovery code's text as a user might type it, and whether
/// the code still reads: mistyped symbols do not, the spellings that the
/// README allows (either case, O for 0, I and L for 1, dashes and spaces
/// anywhere) do.
struct CodeTypo: CustomTestStringConvertible, Sendable {
  let why: String
  let accepted: Bool
  let apply: @Sendable ([Character]) -> String
  var testDescription: String { why }

  /// The code's first symbol after its first dash, which is an "E".
  private static let at = 5

  static let all: [CodeTypo] = [
    CodeTypo(why: "a substituted symbol", accepted: false) { code in
      var code = code
      code[at] = code[at] == "F" ? "G" : "F"
      return String(code)
    },
    CodeTypo(why: "an extra letter", accepted: false) { code in
      var code = code
      code.insert("A", at: at)
      return String(code)
    },
    CodeTypo(why: "an asterisk, a check symbol of Crockford's, in place of a dash", accepted: false) { code in
      var code = code
      code[at - 1] = "*"
      return String(code)
    },
    CodeTypo(why: "a dropped symbol", accepted: false) { code in
      var code = code
      code.remove(at: at)
      return String(code)
    },
    CodeTypo(why: "two symbols swapped", accepted: false) { code in
      var code = code
      code.swapAt(at, at + 1)
      return String(code)
    },
    CodeTypo(why: "lower case", accepted: true) { String($0).lowercased() },
    CodeTypo(why: "spaces in place of dashes", accepted: true) {
      String($0).replacingOccurrences(of: "-", with: " ")
    },
    CodeTypo(why: "no dashes", accepted: true) { String($0).replacingOccurrences(of: "-", with: "") },
    CodeTypo(why: "spaces and dashes added anywhere", accepted: true) { code in
      "  -" + String(code).replacingOccurrences(of: "-", with: " - -") + " -"
    },
    CodeTypo(why: "O for 0, I and L for 1", accepted: true) { code in
      String(code).replacingOccurrences(of: "0", with: "O").replacingOccurrences(of: "11", with: "Il")
    },
  ]
}

/// A passphrase slot that may not be made, and the text of the one cause.
struct CostRefusal: CustomTestStringConvertible, Sendable {
  let passphrase: String
  let cost: PassphraseCost
  let text: String
  let why: String
  var testDescription: String { why }

  static let all: [CostRefusal] = [
    CostRefusal(passphrase: "", cost: cheapCost, text: "the passphrase is empty", why: "an empty passphrase"),
    CostRefusal(
      passphrase: "p", cost: PassphraseCost(timeCost: 1, memoryKiB: 19456, lanes: 1),
      text: "the time cost is below the minimum", why: "fewer passes than the minimum"),
    CostRefusal(
      passphrase: "p", cost: PassphraseCost(timeCost: 2, memoryKiB: 19455, lanes: 1),
      text: "the memory cost is below the minimum", why: "less memory than the minimum"),
    CostRefusal(
      passphrase: "p", cost: PassphraseCost(timeCost: 2, memoryKiB: 19456, lanes: 0),
      text: "the lanes are outside 1 to 255", why: "no lane"),
    CostRefusal(
      passphrase: "p", cost: PassphraseCost(timeCost: 2, memoryKiB: 19456 * 256, lanes: 256),
      text: "the lanes are outside 1 to 255", why: "more than 255 lanes"),
    CostRefusal(
      passphrase: "p", cost: PassphraseCost(timeCost: 0, memoryKiB: 0, lanes: 0),
      text: "the time cost is below the minimum", why: "every rule broken: the first is named"),
  ]
}

@Suite struct CallersLimits {
  /// The known file of one passphrase slot at the minimum cost, and limits
  /// below that cost in every part.
  let known = KeyFileCase.all.first { $0.file.string("name").hasPrefix("one passphrase slot at") }!
  let below = PassphraseLimits(maxTimeCost: 1, maxMemoryKiB: 8, maxLanes: 1)

  /// Runs `body` and gives how long it took.
  private func timed<R>(_ body: () async throws -> R) async rethrows -> (R, Duration) {
    let clock = ContinuousClock()
    let start = clock.now
    let result = try await body()
    return (result, clock.now - start)
  }

  @Test func changeAndRaiseWithLimitsBelowTheSlotsCostOpenNothingAndDeriveNothing() async throws {
    let file = known.file.bytes("file")
    let passphrase = known.file.objects("slots")[0].string("passphrase")
    let slots = try #require(try KeySlots(bytes: file))
    // One derivation at the slot's cost, to compare with: a call that
    // derived would take about as long.
    let (unlocked, derivation) = try await timed { try slots.unlockBlocking(passphrase: passphrase) }
    #expect(unlocked != nil)

    let higher = PassphraseCost(timeCost: cheapCost.timeCost + 1, memoryKiB: cheapCost.memoryKiB, lanes: 1)
    let refusals: [(String, () async throws -> Bool)] = [
      ("change", {
        try slots.changePassphraseBlocking(from: passphrase, to: "new", cost: cheapCost, limits: self.below)
      }),
      ("raise", { try slots.raisePassphraseCostBlocking(passphrase, to: higher, limits: self.below) }),
      ("async change", {
        try await slots.changePassphrase(from: passphrase, to: "new", cost: cheapCost, limits: self.below)
      }),
      ("async raise", { try await slots.raisePassphraseCost(passphrase, to: higher, limits: self.below) }),
    ]
    for (name, refusal) in refusals {
      let (done, took) = try await timed(refusal)
      #expect(!done, "\(name): a slot above the limits opened")
      #expect(took < derivation, "\(name) took \(took), as long as a derivation (\(derivation))")
    }
    #expect(try slots.toBytes() == file, "nothing changed")
    #expect(try await slots.unlock(passphrase: passphrase, limits: below) == nil)
    // The same call within the limits does change the file.
    #expect(try await slots.raisePassphraseCost(passphrase, to: higher, limits: .default))
    #expect(try slots.toBytes() != file)
  }
}

@Suite struct AsyncPassphrases {
  @Test func theAsyncFormsAddUnlockChangeAndRaise() async throws {
    let storageKey = try StorageKey.generate()
    let slots = try KeySlots(storageKey: storageKey)
    #expect(try await slots.addPassphrase("async", cost: cheapCost, storageKey: storageKey))
    let unlocked = try await slots.unlock(passphrase: "async")
    #expect(unlocked?.copyBytes() == storageKey.copyBytes())
    #expect(try await slots.unlock(passphrase: "wrong") == nil)
    #expect(try await slots.changePassphrase(from: "async", to: "changed", cost: cheapCost))
    let higher = PassphraseCost(timeCost: cheapCost.timeCost + 1, memoryKiB: cheapCost.memoryKiB, lanes: 1)
    #expect(try await slots.raisePassphraseCost("changed", to: higher))
    #expect(slots.slots == [.passphrase(cost: higher)])
  }

  @Test func anAsyncFailureThrowsItsError() async throws {
    let storageKey = try StorageKey.generate()
    let slots = try KeySlots(storageKey: storageKey)
    await #expect(throws: KestromError.invalidArgument("the passphrase is empty")) {
      try await slots.addPassphrase("", cost: cheapCost, storageKey: storageKey)
    }
    let fewPasses = PassphraseCost(timeCost: 1, memoryKiB: cheapCost.memoryKiB, lanes: 1)
    await #expect(throws: KestromError.invalidArgument("the time cost is below the minimum")) {
      try await slots.changePassphrase(from: "old", to: "new", cost: fewPasses)
    }
    await #expect(throws: KestromError.invalidArgument("the time cost is below the minimum")) {
      try await slots.raisePassphraseCost("old", to: fewPasses)
    }
  }

  @MainActor
  @Test func theMainActorRunsOtherWorkWhileAnUnlockDerives() async throws {
    let storageKey = try StorageKey.generate()
    let slots = try KeySlots(storageKey: storageKey)
    let cost = PassphraseCost(timeCost: 8, memoryKiB: cheapCost.memoryKiB, lanes: 1)
    _ = try await slots.addPassphrase("slow", cost: cost, storageKey: storageKey)
    // The unlock starts from the main actor, and notes when it ended. Were it
    // to derive there, the main actor could tick only after that.
    let clock = ContinuousClock()
    let unlocking = Task { @MainActor in (try await slots.unlock(passphrase: "slow"), clock.now) }
    for _ in 0..<3 {
      try await Task.sleep(for: .milliseconds(1))
    }
    let ticked = clock.now
    let (key, unlocked) = try await unlocking.value
    #expect(key?.copyBytes() == storageKey.copyBytes())
    #expect(ticked < unlocked, "the main actor ticked only after the derivation")
  }
}

@Suite struct UnlockLimitsInAll {
  @Test func theDefaultLimitsAreTheLibrarysAndBoundTheUnlockInAll() {
    let c = kestrom_default_unlock_limits()
    let limits = PassphraseLimits.default
    #expect(limits.maxTimeCost == c.max_time_cost)
    #expect(limits.maxMemoryKiB == c.max_memory_kib)
    #expect(limits.maxLanes == c.max_lanes)
    #expect(limits.maxTotalWork == c.max_total_work)
    // Each slot as the released per-slot limits bound it, and in all four
    // times the default cost's work.
    let perSlot = kestrom_default_passphrase_limits()
    #expect(
      [limits.maxTimeCost, limits.maxMemoryKiB, limits.maxLanes]
        == [perSlot.max_time_cost, perSlot.max_memory_kib, perSlot.max_lanes])
    let defaultCost = PassphraseCost.default
    #expect(limits.maxTotalWork == 4 * UInt64(defaultCost.timeCost) * UInt64(defaultCost.memoryKiB))
    // Limits of the three per-slot values alone bound nothing in all.
    #expect(PassphraseLimits(maxTimeCost: 12, maxMemoryKiB: 262_144, maxLanes: 8).maxTotalWork == .max)
  }

  /// A key file of eight passphrase slots at the minimum cost (standing in
  /// for a file of eight slots at the default cost), the passphrase of each
  /// slot in order, and one slot's work.
  private static func eightSlots() throws -> (KeySlots, [String], UInt64, StorageKey) {
    let storageKey = try StorageKey.generate()
    let slots = try KeySlots(storageKey: storageKey)
    let passphrases = (0..<8).map { "slot \($0) of eight" }
    for passphrase in passphrases {
      #expect(try slots.addPassphraseBlocking(passphrase, cost: cheapCost, storageKey: storageKey))
    }
    return (slots, passphrases, UInt64(cheapCost.timeCost) * UInt64(cheapCost.memoryKiB), storageKey)
  }

  /// The default limits of each slot, with room in all for `slots` slots.
  private static func room(for slots: UInt64, ofWork work: UInt64) -> PassphraseLimits {
    var limits = PassphraseLimits.default
    limits.maxTotalWork = slots * work
    return limits
  }

  @Test func theFirstSlotsOpenAndASlotPastTheTotalIsSkippedUnderived() async throws {
    let (slots, passphrases, work, storageKey) = try UnlockLimitsInAll.eightSlots()
    let expected = storageKey.copyBytes()
    let two = UnlockLimitsInAll.room(for: 2, ofWork: work)
    // The unlock derives slot 0 and then slot 1; the third slot would take
    // it past the total, and so would every one after it.
    #expect(try slots.unlockBlocking(passphrase: passphrases[0], limits: two)?.copyBytes() == expected)
    #expect(try await slots.unlock(passphrase: passphrases[1], limits: two)?.copyBytes() == expected)
    for passphrase in passphrases[2...] {
      #expect(try slots.unlockBlocking(passphrase: passphrase, limits: two) == nil, "\(passphrase)")
    }
    #expect(try await slots.unlock(passphrase: passphrases[7], limits: two) == nil)
    // Exactly the work of three slots lets the third open.
    let three = UnlockLimitsInAll.room(for: 3, ofWork: work)
    #expect(try slots.unlockBlocking(passphrase: passphrases[2], limits: three)?.copyBytes() == expected)

    // The skipped slots are not derived. With the third slot's cost
    // rewritten to 4 TiB, and per-slot limits that let it be, the total
    // skips it before anything is allocated: the last passphrase is answered
    // absent. Without a total (the per-slot values alone) the 4 TiB slot is
    // derived, and its memory cannot be had.
    var file = try slots.toBytes()
    let third = timeCostAt + 2 * slotStride
    let tampered = withUnsafeBytes(of: UInt32(1).bigEndian, Array.init)
      + withUnsafeBytes(of: UInt32.max.bigEndian, Array.init) + [UInt8(1)]
    file.replaceSubrange(third..<third + tampered.count, with: tampered)
    let huge = try #require(try KeySlots(bytes: file))
    var roomy = two
    roomy.maxMemoryKiB = .max
    #expect(try huge.unlockBlocking(passphrase: passphrases[7], limits: roomy) == nil)
    let perSlot = PassphraseLimits(maxTimeCost: roomy.maxTimeCost, maxMemoryKiB: roomy.maxMemoryKiB, maxLanes: roomy.maxLanes)
    #expect(throws: KestromError.outOfMemory) {
      _ = try huge.unlockBlocking(passphrase: passphrases[7], limits: perSlot)
    }
    // The released C function bounds each slot only: the last slot of the
    // untampered file opens through it.
    var released = kestrom_passphrase_limits(
      max_time_cost: perSlot.maxTimeCost, max_memory_kib: perSlot.maxMemoryKiB, max_lanes: perSlot.maxLanes)
    var made: OpaquePointer?
    let status = passphrases[7].withCString { text in
      withExtendedLifetime(slots) {
        kestrom_key_slots_unlock_with_passphrase(slots.handle, text, strlen(text), &released, &made)
      }
    }
    #expect(status == KESTROM_OK)
    kestrom_storage_key_free(made)
  }

  @Test func changeAndRaiseFindTheirSlotWithinTheTotal() async throws {
    let (slots, passphrases, work, _) = try UnlockLimitsInAll.eightSlots()
    let file = try slots.toBytes()
    let two = UnlockLimitsInAll.room(for: 2, ofWork: work)
    let higher = PassphraseCost(timeCost: cheapCost.timeCost + 1, memoryKiB: cheapCost.memoryKiB, lanes: 1)
    let calls: [(String, () async throws -> Bool)] = [
      ("change", { try slots.changePassphraseBlocking(from: passphrases[2], to: "new", cost: cheapCost, limits: two) }),
      ("raise", { try slots.raisePassphraseCostBlocking(passphrases[2], to: higher, limits: two) }),
      ("async change", {
        try await slots.changePassphrase(from: passphrases[5], to: "new", cost: cheapCost, limits: two)
      }),
      ("async raise", { try await slots.raisePassphraseCost(passphrases[5], to: higher, limits: two) }),
    ]
    for (name, call) in calls {
      #expect(try await !call(), "\(name): a slot past the total was found")
    }
    #expect(try slots.toBytes() == file, "nothing changed")
    // Within the total, the second slot is found and raised.
    #expect(try await slots.raisePassphraseCost(passphrases[1], to: higher, limits: two))
    #expect(slots.slots[1] == .passphrase(cost: higher))

    // Limits of the per-slot values alone find a slot past any total, as
    // the released functions of the C interface do with the same values.
    let perSlot = PassphraseLimits(maxTimeCost: two.maxTimeCost, maxMemoryKiB: two.maxMemoryKiB, maxLanes: two.maxLanes)
    #expect(try slots.raisePassphraseCostBlocking(passphrases[5], to: higher, limits: perSlot))
    var released = kestrom_passphrase_limits(
      max_time_cost: perSlot.maxTimeCost, max_memory_kib: perSlot.maxMemoryKiB, max_lanes: perSlot.maxLanes)
    var (raiseCost, changeCost) = (higher.c, cheapCost.c)
    var (raised, changed) = (false, false)
    let raise = passphrases[6].withCString { text in
      withExtendedLifetime(slots) {
        kestrom_key_slots_raise_passphrase_cost(slots.handle, text, strlen(text), &raiseCost, &released, &raised)
      }
    }
    let change = passphrases[7].withCString { old in
      withExtendedLifetime(slots) {
        kestrom_key_slots_change_passphrase(slots.handle, old, strlen(old), "renewed", 7, &changeCost, &released, &changed)
      }
    }
    #expect(raise == KESTROM_OK && raised)
    #expect(change == KESTROM_OK && changed)
    #expect(slots.slots[5...7] == [.passphrase(cost: higher), .passphrase(cost: higher), .passphrase(cost: cheapCost)])
  }
}

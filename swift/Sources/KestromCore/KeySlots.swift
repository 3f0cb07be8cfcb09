import CKestromCore
import Dispatch

#if canImport(FoundationEssentials)
import FoundationEssentials
#else
import Foundation
#endif

/// What Argon2id spends on one passphrase derivation: passes over the
/// memory, the memory in KiB, and the lanes (1 to 255).
public struct PassphraseCost: Hashable, Sendable {
  public var timeCost: UInt32
  public var memoryKiB: UInt32
  public var lanes: UInt32

  public init(timeCost: UInt32, memoryKiB: UInt32, lanes: UInt32) {
    self.timeCost = timeCost
    self.memoryKiB = memoryKiB
    self.lanes = lanes
  }

  init(_ cost: kestrom_passphrase_cost) {
    self.init(timeCost: cost.time_cost, memoryKiB: cost.memory_kib, lanes: cost.lanes)
  }

  var c: kestrom_passphrase_cost {
    kestrom_passphrase_cost(time_cost: timeCost, memory_kib: memoryKiB, lanes: lanes)
  }

  /// The cost of a new passphrase slot unless another is named (t = 3,
  /// 64 MiB, 1 lane).
  public static var `default`: PassphraseCost { PassphraseCost(kestrom_default_passphrase_cost()) }

  /// The floor below which no passphrase slot is made (t = 2, 19 MiB, 1 lane).
  public static var minimum: PassphraseCost { PassphraseCost(kestrom_minimum_passphrase_cost()) }

  /// Why a new passphrase slot may not have this cost: the library's text of
  /// the first of its rules that the cost breaks (such as "the time cost is
  /// below the minimum"); `nil` when it may be used.
  public var refusal: String? {
    var cost = c
    let rule = kestrom_passphrase_cost_check(&cost)
    return rule == KESTROM_COST_USABLE ? nil : String(cString: kestrom_cost_rule_text(rule))
  }

  /// Whether this cost spends less time or less memory than `target`: after
  /// an unlock, whether a slot's cost should be raised
  /// (`KeySlots.raisePassphraseCost(_:to:limits:)`).
  public func isBelow(_ target: PassphraseCost) -> Bool {
    var cost = c
    var target = target.c
    return kestrom_passphrase_cost_is_below(&cost, &target)
  }
}

/// The most one unlock spends: on one passphrase slot, and in all.
///
/// A slot whose cost is above `maxTimeCost`, `maxMemoryKiB` or `maxLanes`
/// is skipped before anything is derived or allocated, so that a tampered
/// key file costs nothing. A slot's work is its time cost times its memory
/// in KiB, and a slot whose work would take the sum over the slots the
/// unlock derives past `maxTotalWork` is skipped in the same way; the slots
/// after a skipped one are still tried. Limits made with the three per-slot
/// values alone (`maxTotalWork` is then `UInt64.max`) bound each slot and
/// nothing in all, as before the total was added.
public struct PassphraseLimits: Hashable, Sendable {
  public var maxTimeCost: UInt32
  public var maxMemoryKiB: UInt32
  public var maxLanes: UInt32
  /// The most work, time cost times memory in KiB summed over the slots
  /// that one unlock derives; `UInt64.max` bounds nothing in all.
  public var maxTotalWork: UInt64

  public init(maxTimeCost: UInt32, maxMemoryKiB: UInt32, maxLanes: UInt32, maxTotalWork: UInt64 = .max) {
    self.maxTimeCost = maxTimeCost
    self.maxMemoryKiB = maxMemoryKiB
    self.maxLanes = maxLanes
    self.maxTotalWork = maxTotalWork
  }

  var c: kestrom_unlock_limits {
    kestrom_unlock_limits(
      max_time_cost: maxTimeCost, max_memory_kib: maxMemoryKiB, max_lanes: maxLanes, max_total_work: maxTotalWork)
  }

  /// The limits of an unlock unless others are named: the library's (t = 12,
  /// 256 MiB and 8 lanes a slot, and four times the default cost's work in
  /// all, so that an unlock of any key file does at most that and never
  /// holds more than 256 MiB).
  public static var `default`: PassphraseLimits {
    let limits = kestrom_default_unlock_limits()
    return PassphraseLimits(
      maxTimeCost: limits.max_time_cost, maxMemoryKiB: limits.max_memory_kib, maxLanes: limits.max_lanes,
      maxTotalWork: limits.max_total_work)
  }
}

/// The refusal of a passphrase slot with no passphrase: the package's own
/// text, beside the library's texts of the cost rules.
let emptyPassphraseText = "the passphrase is empty"

/// Throws `KestromError.invalidArgument` when no passphrase slot of a
/// passphrase of `count` bytes may be made at `cost`: an empty passphrase, or
/// a cost that breaks one of the library's rules, named in the library's
/// text. Checked before the C call, so that the error names the one cause.
func requireCreatable(_ count: Int, _ cost: PassphraseCost) throws {
  guard count > 0 else { throw KestromError.invalidArgument(emptyPassphraseText) }
  if let refusal = cost.refusal { throw KestromError.invalidArgument(refusal) }
}

/// What opens a slot of a key file.
public enum SlotKind: Hashable, Sendable {
  /// A passphrase, derived through Argon2id at `cost`.
  case passphrase(cost: PassphraseCost)
  /// A recovery code, shown to the user once.
  case recoveryCode
  /// A device key, kept in the platform's keystore.
  case deviceKey

  /// The kind that the library wrote into `info`; `nil` for a value that is
  /// no kind of the header's.
  init?(_ info: kestrom_slot_info) {
    switch info.kind {
    case KESTROM_SLOT_PASSPHRASE: self = .passphrase(cost: PassphraseCost(info.cost))
    case KESTROM_SLOT_RECOVERY_CODE: self = .recoveryCode
    case KESTROM_SLOT_DEVICE_KEY: self = .deviceKey
    default: return nil
    }
  }
}

/// Whether `text` reads as a recovery code: 56 characters of Crockford's
/// base32 (either case, O read as 0, I and L as 1, every "-" and space
/// ignored) with a matching check. False means mistyped; a code that reads
/// but opens no slot of a file is another file's.
public func isValidRecoveryCode(_ text: String) -> Bool {
  withSecretText(text) { text, count in
    var valid = false
    expectOK(kestrom_is_valid_recovery_code(text, count, &valid), "kestrom_is_valid_recovery_code")
    return valid
  }
}

/// A key file: one storage key wrapped under 1 to `KeySlots.maxSlots` slots,
/// each of which opens on its own (a passphrase, a recovery code, a device
/// key) and gives the same storage key. It keeps no copy of the storage key:
/// adding a slot borrows it, and refuses one that does not match.
///
/// A key file may be read (its slots, its bytes, the unlocks) from several
/// threads at once, but a change needs it alone: it is not `Sendable`, so
/// keep it in one task or actor.
///
/// The passphrase operations take as long as one Argon2id derivation. Each
/// is `async` under its plain name (`unlock(passphrase:)`, `addPassphrase`,
/// `changePassphrase`, `raisePassphraseCost`), and runs the derivation on a
/// dispatch queue, off the caller's thread and executor, while the caller
/// waits; each has a blocking form of its own name (`unlockBlocking`, ...),
/// which derives on the caller's thread. The two never share a name, so
/// that `try await` always means the `async` form: top-level code
/// (`main.swift`) prefers a synchronous function of the same name even where
/// `await` is written.
public final class KeySlots {
  let handle: OpaquePointer

  /// The most slots in a key file.
  public static let maxSlots = kestrom_max_slots()
  /// The shortest key file, in bytes: one slot of the smallest kind.
  public static let minFileSize = kestrom_min_key_file_size()
  /// The longest key file, in bytes: eight passphrase slots.
  public static let maxFileSize = kestrom_max_key_file_size()
  /// The length of a recovery code's text, in bytes.
  public static let recoveryCodeLength = kestrom_recovery_code_length()

  private init(adopting handle: OpaquePointer) {
    self.handle = handle
  }

  deinit {
    kestrom_key_slots_free(handle)
  }

  /// An empty set bound to `storageKey`, with no key file until a slot is
  /// added.
  public convenience init(storageKey: StorageKey) throws {
    let made = try storageKey.withBytes { key in try KeySlots.make(key) }
    self.init(adopting: made)
  }

  /// An empty set bound to the 32 bytes `storageKey`.
  ///
  /// Throws `KestromError.invalidArgument` for a key that is not 32 bytes.
  public convenience init(storageKey: some ContiguousBytes) throws {
    let made = try withFixed(storageKey, size: KestromSize.key, "storageKey") { key in
      try KeySlots.make(key)
    }
    self.init(adopting: made)
  }

  private static func make(_ key: UnsafePointer<UInt8>) throws -> OpaquePointer {
    var made: OpaquePointer?
    try check(kestrom_key_slots_new(key, &made), "kestrom_key_slots_new")
    guard let made else { throw KestromError.internalError("kestrom_key_slots_new made no set") }
    return made
  }

  /// Reads a key file; `nil` for any other version, a slot count of 0 or over
  /// `maxSlots`, an unknown kind, a cost the format does not allow, or a file
  /// too short or too long.
  public convenience init?(bytes: some ContiguousBytes) throws {
    let made = try withInput(bytes) { bytes, count -> OpaquePointer? in
      var made: OpaquePointer?
      guard try checkOpened(kestrom_key_slots_from_bytes(bytes, count, &made), "kestrom_key_slots_from_bytes")
      else { return nil }
      return made
    }
    guard let made else { return nil }
    self.init(adopting: made)
  }

  // --- adding and removing slots -------------------------------------------

  /// Appends a slot that `passphrase` (its UTF-8 bytes, as given) opens, at
  /// `cost`, with a fresh salt; false, changing nothing, when the set holds
  /// `maxSlots` slots or `storageKey` is not its key. It takes as long as one
  /// unlock, and derives on a dispatch queue, off the caller's thread and
  /// executor, while the caller waits.
  ///
  /// Throws `KestromError.invalidArgument`, before anything is derived, for
  /// an empty passphrase and for a cost that breaks one of the library's
  /// rules for a new slot (`PassphraseCost.refusal`), with the library's
  /// text of that rule; `.outOfMemory` when Argon2id's memory cannot be had;
  /// `.randomSourceFailed` when the random source fails.
  public func addPassphrase(
    _ passphrase: String, cost: PassphraseCost = .default, storageKey: StorageKey,
    isolation: isolated (any Actor)? = #isolation
  ) async throws -> Bool {
    let passphrase = SecretText(passphrase)
    return try await offExecutor(self) { slots in
      try passphrase.withText { text, count in try slots.addPassphrase(text, count, cost, storageKey) }
    }
  }

  /// `addPassphrase(_:cost:storageKey:)` on the caller's thread, which it
  /// holds for the whole derivation.
  public func addPassphraseBlocking(
    _ passphrase: String, cost: PassphraseCost = .default, storageKey: StorageKey
  ) throws -> Bool {
    try withSecretText(passphrase) { text, count in try addPassphrase(text, count, cost, storageKey) }
  }

  private func addPassphrase(
    _ text: UnsafePointer<CChar>?, _ count: Int, _ cost: PassphraseCost, _ storageKey: StorageKey
  ) throws -> Bool {
    try requireCreatable(count, cost)
    var cost = cost.c
    return try withExtendedLifetime(self) {
      try storageKey.withBytes { key in
        var added = false
        try check(
          kestrom_key_slots_add_passphrase(handle, key, text, count, &cost, &added),
          "kestrom_key_slots_add_passphrase")
        return added
      }
    }
  }

  /// Draws a recovery code and appends the slot it opens: the code's text,
  /// to show to the user once and then forget (it is the caller's, in Swift's
  /// memory); `nil`, changing nothing, when the set holds `maxSlots` slots or
  /// `storageKey` is not its key.
  ///
  /// Throws `KestromError.randomSourceFailed` when the random source fails.
  public func addRecoveryCode(storageKey: StorageKey) throws -> String? {
    try withExtendedLifetime(self) {
      try storageKey.withBytes { key in
        var added = false
        var status = KESTROM_OK
        let code = String(unsafeUninitializedCapacity: KeySlots.recoveryCodeLength) { buffer in
          var written = 0
          status = kestrom_key_slots_add_recovery_code(
            handle, key, characters(buffer.baseAddress), buffer.count, &written, &added)
          return status == KESTROM_OK && added ? written : 0
        }
        try check(status, "kestrom_key_slots_add_recovery_code")
        return added ? code : nil
      }
    }
  }

  /// Appends a slot that the 32-byte `deviceKey` opens; false, changing
  /// nothing, when the set holds `maxSlots` slots or `storageKey` is not its
  /// key.
  ///
  /// Throws `KestromError.invalidArgument` for a device key that is not 32
  /// bytes, and `.randomSourceFailed` when the random source fails.
  public func addDeviceKey(_ deviceKey: some ContiguousBytes, storageKey: StorageKey) throws -> Bool {
    try withExtendedLifetime(self) {
      try withFixed(deviceKey, size: KestromSize.deviceKey, "deviceKey") { deviceKey in
        try storageKey.withBytes { key in
          var added = false
          try check(kestrom_key_slots_add_device_key(handle, key, deviceKey, &added),
                    "kestrom_key_slots_add_device_key")
          return added
        }
      }
    }
  }

  /// Removes the slot at `index`; false, changing nothing, for an index out
  /// of range and for the last slot.
  @discardableResult
  public func remove(at index: Int) -> Bool {
    guard index >= 0 else { return false }
    return withExtendedLifetime(self) {
      var removed = false
      expectOK(kestrom_key_slots_remove(handle, index, &removed), "kestrom_key_slots_remove")
      return removed
    }
  }

  /// Replaces the first passphrase slot that `old` opens (within `limits`) by
  /// a slot of `new` at `cost`, in its place; false, changing nothing, when no
  /// slot opens. It derives off the caller's thread and executor, and fails
  /// as `addPassphrase(_:cost:storageKey:)` does.
  public func changePassphrase(
    from old: String, to new: String, cost: PassphraseCost = .default,
    limits: PassphraseLimits = .default, isolation: isolated (any Actor)? = #isolation
  ) async throws -> Bool {
    let old = SecretText(old)
    let new = SecretText(new)
    return try await offExecutor(self) { slots in
      try old.withText { old, oldCount in
        try new.withText { new, newCount in
          try slots.changePassphrase(old, oldCount, new, newCount, cost, limits)
        }
      }
    }
  }

  /// `changePassphrase(from:to:cost:limits:)` on the caller's thread.
  public func changePassphraseBlocking(
    from old: String, to new: String, cost: PassphraseCost = .default,
    limits: PassphraseLimits = .default
  ) throws -> Bool {
    try withSecretText(old) { old, oldCount in
      try withSecretText(new) { new, newCount in
        try changePassphrase(old, oldCount, new, newCount, cost, limits)
      }
    }
  }

  private func changePassphrase(
    _ old: UnsafePointer<CChar>?, _ oldCount: Int, _ new: UnsafePointer<CChar>?, _ newCount: Int,
    _ cost: PassphraseCost, _ limits: PassphraseLimits
  ) throws -> Bool {
    try requireCreatable(newCount, cost)
    var cost = cost.c
    return try withExtendedLifetime(self) {
      var limits = limits.c
      var changed = false
      try check(
        kestrom_key_slots_change_passphrase_within(handle, old, oldCount, new, newCount, &cost, &limits, &changed),
        "kestrom_key_slots_change_passphrase_within")
      return changed
    }
  }

  /// Rewrites the first passphrase slot that `passphrase` opens (within
  /// `limits`) at `cost` when its own cost is below it; false, changing
  /// nothing, when no slot opens or its cost is not below. It derives off
  /// the caller's thread and executor, and fails as
  /// `addPassphrase(_:cost:storageKey:)` does.
  public func raisePassphraseCost(
    _ passphrase: String, to cost: PassphraseCost = .default, limits: PassphraseLimits = .default,
    isolation: isolated (any Actor)? = #isolation
  ) async throws -> Bool {
    let passphrase = SecretText(passphrase)
    return try await offExecutor(self) { slots in
      try passphrase.withText { text, count in try slots.raisePassphraseCost(text, count, cost, limits) }
    }
  }

  /// `raisePassphraseCost(_:to:limits:)` on the caller's thread.
  public func raisePassphraseCostBlocking(
    _ passphrase: String, to cost: PassphraseCost = .default, limits: PassphraseLimits = .default
  ) throws -> Bool {
    try withSecretText(passphrase) { text, count in try raisePassphraseCost(text, count, cost, limits) }
  }

  private func raisePassphraseCost(
    _ text: UnsafePointer<CChar>?, _ count: Int, _ cost: PassphraseCost, _ limits: PassphraseLimits
  ) throws -> Bool {
    try requireCreatable(count, cost)
    var cost = cost.c
    return try withExtendedLifetime(self) {
      var limits = limits.c
      var raised = false
      try check(
        kestrom_key_slots_raise_passphrase_cost_within(handle, text, count, &cost, &limits, &raised),
        "kestrom_key_slots_raise_passphrase_cost_within")
      return raised
    }
  }

  // --- reading --------------------------------------------------------------

  /// What each slot says of itself, in file order.
  public var slots: [SlotKind] {
    withExtendedLifetime(self) {
      var count = 0
      expectOK(kestrom_key_slots_count(handle, &count), "kestrom_key_slots_count")
      return (0..<count).map { index in
        var info = kestrom_slot_info()
        expectOK(kestrom_key_slots_slot(handle, index, &info), "kestrom_key_slots_slot")
        guard let kind = SlotKind(info) else {
          fatalError("kestrom_key_slots_slot gave a kind of slot that does not exist: \(info.kind.rawValue)")
        }
        return kind
      }
    }
  }

  /// The key file's bytes, to store beside the blobs it opens.
  ///
  /// Throws `KestromError.invalidArgument` for a set with no slot, which has
  /// no key file.
  public func toBytes() throws -> [UInt8] {
    try withExtendedLifetime(self) {
      var size = 0
      expectOK(kestrom_key_slots_file_size(handle, &size), "kestrom_key_slots_file_size")
      return try output(capacity: size) { out, capacity, written in
        try check(kestrom_key_slots_to_bytes(handle, out, capacity, &written),
                  "kestrom_key_slots_to_bytes", invalid: "a key file with no slot has no bytes")
      }
    }
  }

  // --- unlocking ------------------------------------------------------------

  /// The storage key of the first passphrase slot that `passphrase` opens,
  /// trying them in file order and skipping, before deriving anything, every
  /// slot whose cost is above `limits` and every slot that would take the
  /// work of the unlock past `limits.maxTotalWork`; `nil` when none opens.
  /// It takes as long as the derivations it runs, which run on a dispatch
  /// queue, off the caller's thread and executor, while the caller waits.
  ///
  /// Throws `KestromError.outOfMemory` when Argon2id's memory cannot be had.
  public func unlock(
    passphrase: String, limits: PassphraseLimits = .default,
    isolation: isolated (any Actor)? = #isolation
  ) async throws -> StorageKey? {
    let passphrase = SecretText(passphrase)
    return try await offExecutor(self) { slots in
      try passphrase.withText { text, count in try slots.unlock(text, count, limits) }
    }
  }

  /// `unlock(passphrase:limits:)` on the caller's thread, which it holds for
  /// every derivation it runs.
  public func unlockBlocking(passphrase: String, limits: PassphraseLimits = .default) throws -> StorageKey? {
    try withSecretText(passphrase) { text, count in try unlock(text, count, limits) }
  }

  private func unlock(
    _ text: UnsafePointer<CChar>?, _ count: Int, _ limits: PassphraseLimits
  ) throws -> StorageKey? {
    try withExtendedLifetime(self) {
      var limits = limits.c
      var made: OpaquePointer?
      return try unlocked(
        kestrom_key_slots_unlock_with_passphrase_within(handle, text, count, &limits, &made), made,
        "kestrom_key_slots_unlock_with_passphrase_within")
    }
  }

  /// The storage key of the first recovery-code slot that `recoveryCode`
  /// opens; `nil` when none does, or when the text is not a recovery code.
  public func unlock(recoveryCode: String) throws -> StorageKey? {
    try withExtendedLifetime(self) {
      try withSecretText(recoveryCode) { text, count in
        var made: OpaquePointer?
        return try unlocked(
          kestrom_key_slots_unlock_with_recovery_code(handle, text, count, &made), made,
          "kestrom_key_slots_unlock_with_recovery_code")
      }
    }
  }

  /// The storage key of the first device-key slot that the 32-byte
  /// `deviceKey` opens; `nil` when none does.
  ///
  /// Throws `KestromError.invalidArgument` for a device key that is not 32
  /// bytes.
  public func unlock(deviceKey: some ContiguousBytes) throws -> StorageKey? {
    try withExtendedLifetime(self) {
      try withFixed(deviceKey, size: KestromSize.deviceKey, "deviceKey") { deviceKey in
        var made: OpaquePointer?
        return try unlocked(
          kestrom_key_slots_unlock_with_device_key(handle, deviceKey, &made), made,
          "kestrom_key_slots_unlock_with_device_key")
      }
    }
  }

  private func unlocked(
    _ status: kestrom_status, _ made: OpaquePointer?, _ function: StaticString
  ) throws -> StorageKey? {
    guard try checkOpened(status, function) else { return nil }
    return try StorageKey(adopting: made, function)
  }
}

/// Runs `work` on `slots` on a dispatch queue, off the caller's executor (a
/// derivation takes up to seconds, and would hold up an actor or a thread of
/// the cooperative pool), and gives its outcome to the caller, which waits.
///
/// The async forms run in the caller's isolation (`#isolation`), so that a
/// set kept by an actor stays the actor's: nothing is sent but what `work`
/// lends to the queue below.
private func offExecutor<R: Sendable>(
  _ slots: KeySlots, isolation: isolated (any Actor)? = #isolation,
  _ work: @escaping @Sendable (KeySlots) throws -> R
) async throws -> R {
  // The set is not Sendable: its owner is suspended here until the work
  // resumes it, so the queue's thread is the only one that uses it meanwhile.
  let lent = Lent(slots)
  return try await withCheckedThrowingContinuation(isolation: isolation) { continuation in
    DispatchQueue.global(qos: .userInitiated).async {
      continuation.resume(with: Result { try work(lent.value) })
    }
  }
}

/// A key file lent to one queue while its owner waits.
private struct Lent: @unchecked Sendable {
  let value: KeySlots
  init(_ value: KeySlots) { self.value = value }
}

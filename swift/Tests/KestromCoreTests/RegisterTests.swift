// No half of a storage key left in the vector registers after the async
// passphrase unlock: the derivation runs on a Dispatch worker thread, and
// the first lazily bound call that thread makes afterwards has the dynamic
// linker's resolver save every vector register on its stack, where nothing
// overwrites it. The probe (CStackProbe) makes such a call on the worker
// and searches the stack below it for either half of the key.
//
// The run that shows it is CTest's swift.registers: this suite alone in a
// fresh process, so that the worker pool of the unlock's quality of service
// holds the one thread that ran it, and each probed function is still
// unbound. Under LD_BIND_NOW nothing is bound lazily and the test would show
// nothing, so it does not run.
import CStackProbe
import Dispatch
import Foundation
import KestromCore
import Testing

/// Bytes that one queue's block reads, lent while the test waits.
private struct Lent: @unchecked Sendable {
  let pointer: UnsafeMutableBufferPointer<UInt8>
}

/// Runs `work` on the global queue of `qos` and gives its result.
private func onQueue<R: Sendable>(_ qos: DispatchQoS.QoSClass, _ work: @escaping @Sendable () -> R) async -> R {
  await withCheckedContinuation { continuation in
    DispatchQueue.global(qos: qos).async { continuation.resume(returning: work()) }
  }
}

/// The stack below the probe searched: far more than the resolver's frame.
private let depth = 16 * 1024

@Suite(
  .enabled(if: kestrom_probe_can_read_registers()),
  .enabled(if: ProcessInfo.processInfo.environment["LD_BIND_NOW"] == nil),
  .serialized)
struct VectorRegisters {
  @Test func theProbeSeesWhatTheResolverSavedOfTheRegisters() async {
    let pattern = Lent(pointer: .allocate(capacity: 16))
    defer { pattern.pointer.deallocate() }
    _ = pattern.pointer.initialize(from: randomBytes(16))
    // Another quality of service than the unlock's, to leave its pool alone.
    let seen = await onQueue(.utility) { kestrom_probe_control(pattern.pointer.baseAddress, depth) }
    #expect(seen, "the pattern loaded into the vector registers is not on the stack after a lazy call")
  }

  @Test func anAsyncUnlockLeavesNoHalfOfTheKeyInTheVectorRegisters() async throws {
    let key = randomBytes(KestromSize.key)
    let storageKey = try StorageKey(bytes: key)
    let slots = try KeySlots(storageKey: storageKey)
    let passphrase = "a passphrase for the register test"
    #expect(try slots.addPassphraseBlocking(passphrase, cost: cheapCost, storageKey: storageKey))
    let unlocked = try await slots.unlock(passphrase: passphrase)
    #expect(unlocked?.copyBytes() == key)
    // Let the worker that derived go back to its pool, then probe it.
    try await Task.sleep(for: .milliseconds(100))
    let half = KestromSize.key / 2
    let needles = Lent(pointer: .allocate(capacity: KestromSize.key))
    defer {
      needles.pointer.update(repeating: 0)
      needles.pointer.deallocate()
    }
    _ = needles.pointer.initialize(from: key)
    let found = await onQueue(.userInitiated) {
      kestrom_probe_first_call_saves(needles.pointer.baseAddress, half, 2, depth)
    }
    #expect(found & 1 == 0, "bytes 0 to 16 of the unlocked key are on the worker's stack")
    #expect(found & 2 == 0, "bytes 16 to 32 of the unlocked key are on the worker's stack")
  }
}

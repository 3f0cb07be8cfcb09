// The passphrase operations awaited in top-level code, as an application's
// main.swift writes them. Top-level code prefers a synchronous function of
// the same name even where `await` is written (the compiler's only sign is
// the warning "no 'async' operations occur within 'await' expression"), so
// this target is built with warnings as errors. Run, it checks through
// CDerivationHook that each derivation ran on another thread than the one
// that awaited it, and that the main actor answered while it ran; any
// failure ends it with status 1. (Top-level code is the main actor's; on
// Linux the main queue is drained by a worker thread once the program first
// waits, so the thread to compare with is the one that awaits each
// operation, not the process's first thread.) CTest's swift.top_level runs
// it.
import CDerivationHook
import Dispatch
import Foundation
import KestromCore

#if canImport(Glibc)
import Glibc
#elseif canImport(Darwin)
import Darwin
#endif

/// Ends the program with `message` on standard error.
func fail(_ message: String) -> Never {
  FileHandle.standardError.write(Data("top-level await: \(message)\n".utf8))
  exit(1)
}

/// What the hook saw of each passphrase C call: the thread that made it, and
/// whether the main actor answered while it waited.
final class Derivations: @unchecked Sendable {
  struct Call {
    let thread: pthread_t
    let mainActorAnswered: Bool
  }

  private let lock = NSLock()
  private var calls: [Call] = []

  func note() {
    let answered = DispatchSemaphore(value: 0)
    Task { @MainActor in answered.signal() }
    let mainActorAnswered = answered.wait(timeout: .now() + .seconds(10)) == .success
    lock.withLock { calls.append(Call(thread: pthread_self(), mainActorAnswered: mainActorAnswered)) }
  }

  var all: [Call] { lock.withLock { calls } }

  /// The hook, with a `Derivations` as its context. Defined here, not in
  /// top-level code, whose closures are the main actor's: the hook runs on
  /// the queue's thread.
  static let hook: kestrom_derivation_hook = { context, _, _ in
    Unmanaged<Derivations>.fromOpaque(context!).takeUnretainedValue().note()
  }
}

guard kestrom_derivation_hook_available() else { fail("no derivation hook on this platform") }
let derivations = Derivations()
kestrom_derivation_hook_set(Derivations.hook, Unmanaged.passUnretained(derivations).toOpaque())

let storageKey = try StorageKey.generate()
let slots = try KeySlots(storageKey: storageKey)
let cost = PassphraseCost.minimum
let higher = PassphraseCost(timeCost: cost.timeCost + 1, memoryKiB: cost.memoryKiB, lanes: cost.lanes)
// The thread that awaits each operation, as it calls it.
var callers: [pthread_t] = []

callers.append(pthread_self())
guard try await slots.addPassphrase("awaited at the top level", cost: cost, storageKey: storageKey)
else { fail("the passphrase slot was not added") }
callers.append(pthread_self())
guard try await slots.unlock(passphrase: "awaited at the top level")?.copyBytes() == storageKey.copyBytes()
else { fail("the passphrase does not unlock the storage key") }
callers.append(pthread_self())
guard try await slots.changePassphrase(from: "awaited at the top level", to: "changed at the top level", cost: cost)
else { fail("the passphrase was not changed") }
callers.append(pthread_self())
guard try await slots.raisePassphraseCost("changed at the top level", to: higher)
else { fail("the slot's cost was not raised") }

kestrom_derivation_hook_set(nil, nil)
let operations = ["addPassphrase", "unlock(passphrase:)", "changePassphrase", "raisePassphraseCost"]
let calls = derivations.all
guard calls.count == operations.count else {
  fail("the hook saw \(calls.count) passphrase calls for \(operations.count) operations")
}
for (operation, (caller, call)) in zip(operations, zip(callers, calls)) {
  if pthread_equal(caller, call.thread) != 0 {
    fail("\(operation) derived on the thread that awaited it: the blocking form ran")
  }
  if !call.mainActorAnswered { fail("the main actor did not answer while \(operation) derived") }
}
print("top-level await: \(operations.joined(separator: ", ")) derived off the thread that awaited each, "
  + "and the main actor answered meanwhile")

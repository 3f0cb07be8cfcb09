// Where `await` is written on a passphrase operation, its async form runs:
// the derivation runs off the caller's thread while the caller's executor
// stays free, in an async function, on the main actor and in an actor that
// keeps the key file. Seen through CDerivationHook, which runs a hook on
// the thread of each passphrase C call before the library's own function.
// Top-level code, where a synchronous function of the same name would be
// chosen even under `await`, is the TopLevelAwait program (CTest's
// swift.top_level).
import CDerivationHook
import Dispatch
import Foundation
import KestromCore
import Testing

#if canImport(Glibc)
import Glibc
#elseif canImport(Darwin)
import Darwin
#endif

/// One passphrase C call of a test's, as the hook saw it.
struct DerivationCall: Sendable {
  /// The thread that made the call, which derives.
  let thread: pthread_t
  /// Whether the test's `answer` ran to its end while the call waited;
  /// `nil` when no answer was asked for.
  let answered: Bool?
}

/// Notes the passphrase C calls whose passphrase begins with `marker`, so
/// that another test's calls are left out.
final class DerivationWatch: @unchecked Sendable {
  private let marker: [UInt8]
  private let answer: (@Sendable () async -> Void)?
  private let lock = NSLock()
  private var calls: [DerivationCall] = []

  private init(marker: String, answer: (@Sendable () async -> Void)?) {
    self.marker = Array(marker.utf8)
    self.answer = answer
  }

  private func note(_ passphrase: UnsafePointer<CChar>?, _ count: Int) {
    guard let passphrase, count >= marker.count,
      UnsafeRawBufferPointer(start: passphrase, count: marker.count).elementsEqual(marker)
    else { return }
    var answered: Bool?
    if let answer {
      let done = DispatchSemaphore(value: 0)
      Task {
        await answer()
        done.signal()
      }
      answered = done.wait(timeout: .now() + .seconds(10)) == .success
    }
    lock.withLock { calls.append(DerivationCall(thread: pthread_self(), answered: answered)) }
  }

  /// The hook, with a watch as its context. A closure of `watching` would
  /// have its caller's isolation, and the hook runs on the queue's thread.
  private static let hook: kestrom_derivation_hook = { context, passphrase, count in
    Unmanaged<DerivationWatch>.fromOpaque(context!).takeUnretainedValue().note(passphrase, count)
  }

  /// Runs `body` with the hook set, and gives the calls it noted of those
  /// whose passphrase begins with `marker`, in order. When `answer` is not
  /// `nil`, each call runs it on a task of its own and waits up to 10 s for
  /// it to end, before it derives: an executor that the derivation held
  /// could not run it.
  static func watching(
    marker: String, answer: (@Sendable () async -> Void)?,
    isolation: isolated (any Actor)? = #isolation, _ body: () async throws -> Void
  ) async throws -> [DerivationCall] {
    let watch = DerivationWatch(marker: marker, answer: answer)
    kestrom_derivation_hook_set(hook, Unmanaged.passUnretained(watch).toOpaque())
    defer { kestrom_derivation_hook_set(nil, nil) }
    try await body()
    return withExtendedLifetime(watch) { watch.lock.withLock { watch.calls } }
  }
}

/// Expects one call for each of the four operations, each made on another
/// thread than its caller's, and, when `answered`, with the answer given.
private func expectOffTheCaller(
  _ calls: [DerivationCall], callers: [pthread_t], answered: Bool, sourceLocation: SourceLocation = #_sourceLocation
) {
  let operations = ["addPassphrase", "unlock(passphrase:)", "changePassphrase", "raisePassphraseCost"]
  #expect(calls.count == operations.count, sourceLocation: sourceLocation)
  #expect(callers.count == operations.count, sourceLocation: sourceLocation)
  for (operation, (caller, call)) in zip(operations, zip(callers, calls)) {
    #expect(pthread_equal(caller, call.thread) == 0, "\(operation) derived on its caller's thread",
            sourceLocation: sourceLocation)
    if answered {
      #expect(call.answered == true, "the caller's executor did not answer while \(operation) derived",
              sourceLocation: sourceLocation)
    }
  }
}

/// A key file kept by an actor, as an application's model of its keys keeps
/// one: the set is not Sendable, and never leaves the actor.
private actor KeyFileKeeper {
  private let storageKey: StorageKey
  private let slots: KeySlots

  init(storageKey: StorageKey) throws {
    self.storageKey = storageKey
    slots = try KeySlots(storageKey: storageKey)
  }

  /// What another task asks of the actor while it awaits a derivation.
  func answer() {}

  /// Adds a slot of `passphrase`, unlocks with it, changes it and raises the
  /// new one's cost, awaiting each; gives the thread that awaited each and
  /// whether each did what it should.
  func everyOperation(_ passphrase: String) async throws -> (callers: [pthread_t], done: [Bool]) {
    let higher = PassphraseCost(timeCost: cheapCost.timeCost + 1, memoryKiB: cheapCost.memoryKiB, lanes: 1)
    var callers: [pthread_t] = []
    var done: [Bool] = []
    callers.append(pthread_self())
    done.append(try await slots.addPassphrase(passphrase, cost: cheapCost, storageKey: storageKey))
    callers.append(pthread_self())
    done.append(try await slots.unlock(passphrase: passphrase)?.copyBytes() == storageKey.copyBytes())
    callers.append(pthread_self())
    done.append(try await slots.changePassphrase(from: passphrase, to: passphrase + " changed", cost: cheapCost))
    callers.append(pthread_self())
    done.append(try await slots.raisePassphraseCost(passphrase + " changed", to: higher))
    return (callers, done)
  }
}

@Suite(.enabled(if: kestrom_derivation_hook_available()), .serialized)
struct AsyncFormsDeriveOffTheCaller {
  let higher = PassphraseCost(timeCost: cheapCost.timeCost + 1, memoryKiB: cheapCost.memoryKiB, lanes: 1)

  @Test func inAnAsyncFunction() async throws {
    let storageKey = try StorageKey.generate()
    let slots = try KeySlots(storageKey: storageKey)
    let passphrase = "async function " + randomPassphrase(16)
    var callers: [pthread_t] = []
    var done: [Bool] = []
    let calls = try await DerivationWatch.watching(marker: passphrase, answer: nil) {
      callers.append(pthread_self())
      done.append(try await slots.addPassphrase(passphrase, cost: cheapCost, storageKey: storageKey))
      callers.append(pthread_self())
      done.append(try await slots.unlock(passphrase: passphrase)?.copyBytes() == storageKey.copyBytes())
      callers.append(pthread_self())
      done.append(try await slots.changePassphrase(from: passphrase, to: passphrase + " changed", cost: cheapCost))
      callers.append(pthread_self())
      done.append(try await slots.raisePassphraseCost(passphrase + " changed", to: higher))
    }
    #expect(done == [true, true, true, true])
    expectOffTheCaller(calls, callers: callers, answered: false)
  }

  @MainActor
  @Test func onTheMainActor() async throws {
    let storageKey = try StorageKey.generate()
    let slots = try KeySlots(storageKey: storageKey)
    let passphrase = "main actor " + randomPassphrase(16)
    var callers: [pthread_t] = []
    var done: [Bool] = []
    let calls = try await DerivationWatch.watching(marker: passphrase, answer: { await MainActor.run {} }) {
      callers.append(pthread_self())
      done.append(try await slots.addPassphrase(passphrase, cost: cheapCost, storageKey: storageKey))
      callers.append(pthread_self())
      done.append(try await slots.unlock(passphrase: passphrase)?.copyBytes() == storageKey.copyBytes())
      callers.append(pthread_self())
      done.append(try await slots.changePassphrase(from: passphrase, to: passphrase + " changed", cost: cheapCost))
      callers.append(pthread_self())
      done.append(try await slots.raisePassphraseCost(passphrase + " changed", to: higher))
    }
    #expect(done == [true, true, true, true])
    expectOffTheCaller(calls, callers: callers, answered: true)
  }

  @Test func inAnActorThatKeepsTheKeyFile() async throws {
    let keeper = try KeyFileKeeper(storageKey: StorageKey.generate())
    let passphrase = "actor " + randomPassphrase(16)
    var outcome: (callers: [pthread_t], done: [Bool]) = ([], [])
    let calls = try await DerivationWatch.watching(marker: passphrase, answer: { await keeper.answer() }) {
      outcome = try await keeper.everyOperation(passphrase)
    }
    #expect(outcome.done == [true, true, true, true])
    expectOffTheCaller(calls, callers: outcome.callers, answered: true)
  }

  @Test func theBlockingFormsDeriveOnTheCallersThread() async throws {
    // The control: what the hook sees when the derivation does hold the
    // caller, so that the tests above would see it too.
    let storageKey = try StorageKey.generate()
    let slots = try KeySlots(storageKey: storageKey)
    let passphrase = "blocking " + randomPassphrase(16)
    var caller = pthread_self()
    var unlocked: [UInt8]?
    let calls = try await DerivationWatch.watching(marker: passphrase, answer: nil) {
      #expect(try slots.addPassphraseBlocking(passphrase, cost: cheapCost, storageKey: storageKey))
      caller = pthread_self()
      unlocked = try slots.unlockBlocking(passphrase: passphrase)?.copyBytes()
    }
    #expect(unlocked == storageKey.copyBytes())
    #expect(calls.count == 2)
    #expect(calls.last.map { pthread_equal($0.thread, caller) != 0 } == true)
  }
}

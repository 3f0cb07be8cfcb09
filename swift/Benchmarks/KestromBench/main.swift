// What one call of sealAtRest and openAtRest costs through KestromCore,
// beside the same call made straight to the C interface, in one run, for the
// two forms of each: the form that returns a new array, and the form that
// writes into a buffer of the caller's (`into:`). At 64 B the package's
// overhead (targets: at most 0.2 us over the C call for the returning form,
// 0.15 us for the caller-buffer form), at 1 MiB its throughput (at least 0.9
// of the C call's for the returning form, 0.95 for the caller-buffer form);
// and sealFile and openFile of a 32 MiB file beside kestrom_stream_seal_file
// and _open_file (at least 0.9 of the C call's rate). A call's figure is the
// median over --repeat rounds (41 unless told) of one run's CPU time per
// call (the thread's CPU clock, so that what other processes do to the
// machine counts less); in each round the C call and the package's forms run
// in turn, the order rotating from round to round, and what a form adds (its
// ratio) is the median of each round's difference (ratio) to the C call's
// run of that round. A target missed is followed by why, as measured: for
// a returning form, what the same call into a caller's buffer gives, and
// the spread of its rounds. Exits with 1 when a target is missed.
//
//   swift run -c release KestromBench [--repeat N]
import CKestromCore
import KestromCore

#if canImport(FoundationEssentials)
import FoundationEssentials
#else
import Foundation
#endif

#if canImport(Glibc)
import Glibc
#elseif canImport(Darwin)
import Darwin
#endif

let key = (0..<KestromSize.key).map(UInt8.init)
let label = Array("app/notes-at-rest/v1".utf8)

/// What a form must reach: at 64 B the most it may add to the C call, at
/// 1 MiB the least ratio of its rate to the C call's.
struct Target {
  let overhead: Double
  let ratio: Double
  static let returning = Target(overhead: 0.2e-6, ratio: 0.9)
  static let callerBuffer = Target(overhead: 0.15e-6, ratio: 0.95)
}
let fileTarget = 0.9

let repeats: Int = {
  let arguments = CommandLine.arguments
  guard let index = arguments.firstIndex(of: "--repeat"), index + 1 < arguments.count,
    let count = Int(arguments[index + 1]), count > 0
  else { return 41 }
  return count
}()

/// The CPU time this thread has used, in seconds.
func threadTime() -> Double {
  var now = timespec()
  precondition(clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) == 0, "no thread CPU clock")
  return Double(now.tv_sec) + Double(now.tv_nsec) * 1e-9
}

/// CPU seconds per call of `body` over one run of `calls` calls.
func run(_ calls: Int, _ body: () -> Int) -> Double {
  var sink = 0
  let start = threadTime()
  for _ in 0..<calls { sink &+= body() }
  let elapsed = threadTime() - start
  precondition(sink != 0, "the calls gave nothing")
  return elapsed / Double(calls)
}

/// Calls enough for one run of at least 5 ms: short runs, many of them,
/// so that every side of a round sees the same load.
func callsPerRun(_ body: () -> Int) -> Int {
  var calls = 1
  while run(calls, body) * Double(calls) < 0.005 { calls *= 2 }
  return calls
}

func median(_ values: [Double]) -> Double {
  let sorted = values.sorted()
  return sorted.count % 2 == 1 ? sorted[sorted.count / 2] : (sorted[sorted.count / 2 - 1] + sorted[sorted.count / 2]) / 2
}

/// The seconds per call of each of `bodies` in each of `repeats` rounds:
/// in a round every body runs once, the first of a round rotating.
func measure(_ bodies: [() -> Int]) -> [[Double]] {
  let calls = bodies.map(callsPerRun).max()!
  var runs = [[Double]](repeating: [], count: bodies.count)
  for round in 0..<repeats {
    for step in 0..<bodies.count {
      let index = (round + step) % bodies.count
      runs[index].append(run(calls, bodies[index]))
    }
  }
  return runs
}

// The C calls, into a buffer allocated once, as a C caller writes them.
func cSeal(_ plaintext: [UInt8], into out: UnsafeMutableRawBufferPointer) -> Int {
  var written = 0
  let status = plaintext.withUnsafeBufferPointer { plaintext in
    kestrom_seal_at_rest(key, label, label.count, plaintext.baseAddress, plaintext.count,
                         out.baseAddress?.assumingMemoryBound(to: UInt8.self), out.count, &written)
  }
  precondition(status == KESTROM_OK)
  return written
}

func cOpen(_ envelope: [UInt8], into out: UnsafeMutableRawBufferPointer) -> Int {
  var written = 0
  let status = envelope.withUnsafeBufferPointer { envelope in
    kestrom_open_at_rest(key, label, label.count, envelope.baseAddress, envelope.count,
                         out.baseAddress?.assumingMemoryBound(to: UInt8.self), out.count, &written)
  }
  precondition(status == KESTROM_OK)
  return written + 1
}

let storageKey = try StorageKey(bytes: key)
print("KestromCore over libkestrom_core \(libraryVersion); median of \(repeats) rounds of CPU time, in turn with the C call")
print("")
func column(_ text: String, _ width: Int) -> String {
  String(repeating: " ", count: max(0, width - text.count)) + text
}
/// `value` with two decimals.
func fixed(_ value: Double) -> String {
  let hundredths = Int((abs(value) * 100).rounded())
  let cents = hundredths % 100
  return (value < 0 && hundredths > 0 ? "-" : "") + "\(hundredths / 100).\(cents < 10 ? "0" : "")\(cents)"
}
func micro(_ seconds: Double) -> String {
  fixed(seconds * 1e6) + " us"
}
extension String {
  func padding(_ width: Int) -> String { self + String(repeating: " ", count: max(0, width - count)) }
}
let nameWidth = 36
print(
  "operation".padding(nameWidth) + column("size", 6) + column("C call", 12) + column("Swift call", 12)
    + column("Swift adds", 12) + column("ratio", 8) + "  target")

/// One form of a call through the package, and its target.
struct Form {
  let name: String
  let target: Target
  let body: () -> Int
}

/// What a form adds to the C call, and its ratio to it, round by round.
struct Figures {
  let adds: [Double]
  let ratios: [Double]
}

extension Array where Element == Double {
  var median: Double { KestromBench.median(self) }
  /// The middle half of the values: the spread of the rounds.
  var quartiles: (Double, Double) {
    let sorted = self.sorted()
    return (sorted[sorted.count / 4], sorted[(3 * sorted.count) / 4])
  }
}

/// Why `form` missed its target, as measured: for a returning form, what the
/// same call without its array gives (the caller-buffer forms); and for any
/// form, the spread of its rounds, and whether the target lies within it.
func why(_ form: Form, _ figure: Figures, size: Int, withoutArray: [Figures]) -> String {
  let small = size < 1 << 20
  let (low, high) = small ? figure.adds.quartiles : figure.ratios.quartiles
  let withinSpread = small ? form.target.overhead >= low : form.target.ratio <= high
  let spread = (small
    ? "its rounds add \(micro(low)) to \(micro(high)) (the middle half)"
    : "its rounds' ratios are \(fixed(low)) to \(fixed(high)) (the middle half)")
    + (withinSpread ? ", the target within them" : ", the target outside them")
  guard form.target.overhead == Target.returning.overhead, !withoutArray.isEmpty else {
    return "why: the call makes no array and passes its arguments as the C call does; \(spread)"
      + (withinSpread ? ": the machine's noise about the call" : "")
  }
  let array = small
    ? "the array it returns, made and released at each call (malloc, free, the runtime's reference count)"
    : "the array it returns, a fresh MiB at each call, whose pages the C call touches first"
  let without = small
    ? "adds \(micro(withoutArray.map(\.adds.median).min()!))"
    : "reaches \(fixed(withoutArray.map(\.ratios.median).max()!))"
  return "why: \(array); the same call into a buffer of the caller's \(without); \(spread)"
}

var missed = 0
for (sizeName, size) in [("64 B", 64), ("1 MiB", 1 << 20)] {
  let plaintext = [UInt8](repeating: 0x5A, count: size)
  let envelope = try sealAtRest(masterKey: key, label: label, plaintext: plaintext)
  let sealBuffer = UnsafeMutableRawBufferPointer.allocate(byteCount: kestrom_envelope_size(size), alignment: 16)
  let openBuffer = UnsafeMutableRawBufferPointer.allocate(byteCount: size, alignment: 16)
  defer {
    sealBuffer.deallocate()
    openBuffer.deallocate()
  }
  let operations: [(() -> Int, [Form])] = [
    ({ cSeal(plaintext, into: sealBuffer) }, [
      Form(name: "sealAtRest", target: .returning) {
        try! sealAtRest(masterKey: key, label: label, plaintext: plaintext).count
      },
      Form(name: "sealAtRest (StorageKey)", target: .returning) {
        try! sealAtRest(masterKey: storageKey, label: label, plaintext: plaintext).count
      },
      Form(name: "sealAtRest(into:)", target: .callerBuffer) {
        try! sealAtRest(masterKey: key, label: label, plaintext: plaintext, into: sealBuffer)
      },
      Form(name: "sealAtRest(into:) (StorageKey)", target: .callerBuffer) {
        try! sealAtRest(masterKey: storageKey, label: label, plaintext: plaintext, into: sealBuffer)
      },
    ]),
    ({ cOpen(envelope, into: openBuffer) }, [
      Form(name: "openAtRest", target: .returning) {
        try! openAtRest(masterKey: key, label: label, blob: envelope)!.count + 1
      },
      Form(name: "openAtRest (StorageKey)", target: .returning) {
        try! openAtRest(masterKey: storageKey, label: label, blob: envelope)!.count + 1
      },
      Form(name: "openAtRest(into:)", target: .callerBuffer) {
        try! openAtRest(masterKey: key, label: label, blob: envelope, into: openBuffer)! + 1
      },
      Form(name: "openAtRest(into:) (StorageKey)", target: .callerBuffer) {
        try! openAtRest(masterKey: storageKey, label: label, blob: envelope, into: openBuffer)! + 1
      },
    ]),
  ]
  for (c, forms) in operations {
    let runs = measure([c] + forms.map(\.body))
    let cRuns = runs[0]
    // What each form adds and its ratio are the medians of the rounds' own,
    // each round's pair measured under the same load.
    let figures = runs.dropFirst().map { swiftRuns in
      Figures(adds: zip(swiftRuns, cRuns).map { $0 - $1 }, ratios: zip(cRuns, swiftRuns).map { $0 / $1 })
    }
    // The same call without a new array: what the caller-buffer forms add.
    let withoutArray = zip(forms, figures).filter { $0.0.target.overhead == Target.callerBuffer.overhead }.map(\.1)
    for ((form, figure), swiftRuns) in zip(zip(forms, figures), runs.dropFirst()) {
      let (cCall, swiftCall) = (median(cRuns), median(swiftRuns))
      var line = form.name.padding(nameWidth) + column(sizeName, 6) + column(micro(cCall), 12)
        + column(micro(swiftCall), 12) + column(micro(figure.adds.median), 12) + column(fixed(figure.ratios.median), 8)
      let met: Bool
      if size < 1 << 20 {
        met = figure.adds.median <= form.target.overhead
        line += "  adds <= \(micro(form.target.overhead))"
      } else {
        met = figure.ratios.median >= form.target.ratio
        line += "  ratio >= \(fixed(form.target.ratio)) (\(fixed(Double(size) / swiftCall / 1e9)) GB/s)"
      }
      print(line + (met ? "  ok" : "  MISSED"))
      if !met {
        missed += 1
        print(String(repeating: " ", count: 4) + why(form, figure, size: size, withoutArray: withoutArray))
      }
    }
  }
}

// Streams: a file sealed and opened through the package (async, on a
// dispatch queue) beside the same C call made on this thread, on every core.
let fileSize = 32 << 20
var folderTemplate = Array("/tmp/kestrom-swift-bench-XXXXXX".utf8CString)
guard let made = mkdtemp(&folderTemplate) else { fatalError("mkdtemp failed: \(errno)") }
let folder = String(cString: made)
let plainPath = folder + "/plain", sealedPath = folder + "/sealed", openedPath = folder + "/opened"
do {
  guard let file = fopen(plainPath, "wb") else { fatalError("cannot write \(plainPath)") }
  let block = [UInt8](repeating: 0x5A, count: 1 << 20)
  for _ in 0..<(fileSize >> 20) { precondition(fwrite(block, 1, block.count, file) == block.count) }
  fclose(file)
}
let plainURL = URL(fileURLWithPath: plainPath)
let sealedURL = URL(fileURLWithPath: sealedPath)
let openedURL = URL(fileURLWithPath: openedPath)

/// Seconds that one call of `body` takes.
func once(_ body: () async throws -> Void) async rethrows -> Double {
  let clock = ContinuousClock()
  let start = clock.now
  try await body()
  let (seconds, attoseconds) = (clock.now - start).components
  return Double(seconds) + Double(attoseconds) * 1e-18
}

func cFile(_ seal: Bool) {
  var error: Int32 = 0
  let status = seal
    ? kestrom_stream_seal_file(key, label, label.count, plainPath, sealedPath, 0, &error)
    : kestrom_stream_open_file(key, label, label.count, sealedPath, openedPath, 0, &error)
  precondition(status == KESTROM_OK, "the C file call failed: \(status), errno \(error)")
}

let fileRepeats = max(3, repeats / 3)
for (name, seal) in [("sealFile", true), ("openFile", false)] {
  var cRuns: [Double] = []
  var swiftRuns: [Double] = []
  for run in 0..<fileRepeats {
    // Which side goes first alternates, so that neither always finds the
    // other's file in the page cache.
    if run % 2 == 0 { cRuns.append(await once { cFile(seal) }) }
    swiftRuns.append(try await once {
      if seal {
        try await sealFile(masterKey: storageKey, label: label, from: plainURL, to: sealedURL)
      } else {
        let opened = try await openFile(masterKey: storageKey, label: label, from: sealedURL, to: openedURL)
        precondition(opened, "the stream did not open")
      }
    })
    if run % 2 == 1 { cRuns.append(await once { cFile(seal) }) }
  }
  let (cCall, swiftCall) = (median(cRuns), median(swiftRuns))
  let ratio = cCall / swiftCall
  let met = ratio >= fileTarget
  print(
    name.padding(nameWidth) + column("32 MiB", 6) + column(fixed(cCall * 1e3) + " ms", 12)
      + column(fixed(swiftCall * 1e3) + " ms", 12) + column(fixed((swiftCall - cCall) * 1e3) + " ms", 12)
      + column(fixed(ratio), 8) + "  ratio >= \(fixed(fileTarget)) (\(fixed(Double(fileSize) / swiftCall / 1e9)) GB/s)"
      + (met ? "  ok" : "  MISSED"))
  if !met { missed += 1 }
}
for path in [plainPath, sealedPath, openedPath] { unlink(path) }
rmdir(folder)

print("")
print(missed == 0 ? "Swift: every target met" : "Swift: \(missed) targets missed")
exit(missed == 0 ? 0 : 1)

// What one call of sealAtRest and openAtRest costs through KestromCore,
// beside the same call made straight to the C interface, in one run: at 64 B
// the package's overhead (target: at most 0.2 us over the C call), at 1 MiB
// its throughput (target: at least 0.9 of the C call's); and sealFile and
// openFile of a 32 MiB file beside kestrom_stream_seal_file and _open_file
// (target: at least 0.9 of the C call's rate). Each figure is the median
// over --repeat runs of one run's time per call, the package's and the C
// call's runs interleaved. Exits with 1 when a target is missed.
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
let overheadTarget = 0.2e-6
let throughputTarget = 0.9

let repeats: Int = {
  let arguments = CommandLine.arguments
  guard let index = arguments.firstIndex(of: "--repeat"), index + 1 < arguments.count,
    let count = Int(arguments[index + 1]), count > 0
  else { return 15 }
  return count
}()

/// Seconds per call of `body` over one run of `calls` calls.
func run(_ calls: Int, _ body: () -> Int) -> Double {
  var sink = 0
  let clock = ContinuousClock()
  let start = clock.now
  for _ in 0..<calls { sink &+= body() }
  let elapsed = clock.now - start
  precondition(sink != 0, "the calls gave nothing")
  let (seconds, attoseconds) = elapsed.components
  return (Double(seconds) + Double(attoseconds) * 1e-18) / Double(calls)
}

/// Calls enough for one run of at least 0.05 s: short runs, many of them,
/// so that the two sides of a pair see the same load.
func callsPerRun(_ body: () -> Int) -> Int {
  var calls = 1
  while run(calls, body) * Double(calls) < 0.05 { calls *= 2 }
  return calls
}

func median(_ values: [Double]) -> Double {
  let sorted = values.sorted()
  return sorted.count % 2 == 1 ? sorted[sorted.count / 2] : (sorted[sorted.count / 2 - 1] + sorted[sorted.count / 2]) / 2
}

/// The median seconds per call of `c` and of `swift`, their runs interleaved.
func measure(c: () -> Int, swift: () -> Int) -> (c: Double, swift: Double) {
  let calls = max(callsPerRun(c), callsPerRun(swift))
  var cRuns: [Double] = []
  var swiftRuns: [Double] = []
  for _ in 0..<repeats {
    cRuns.append(run(calls, c))
    swiftRuns.append(run(calls, swift))
  }
  return (median(cRuns), median(swiftRuns))
}

// The C calls, into a buffer allocated once, as a C caller writes them.
func cSeal(_ plaintext: [UInt8], into out: UnsafeMutableBufferPointer<UInt8>) -> Int {
  var written = 0
  let status = plaintext.withUnsafeBufferPointer { plaintext in
    kestrom_seal_at_rest(key, label, label.count, plaintext.baseAddress, plaintext.count, out.baseAddress,
                         out.count, &written)
  }
  precondition(status == KESTROM_OK)
  return written
}

func cOpen(_ envelope: [UInt8], into out: UnsafeMutableBufferPointer<UInt8>) -> Int {
  var written = 0
  let status = envelope.withUnsafeBufferPointer { envelope in
    kestrom_open_at_rest(key, label, label.count, envelope.baseAddress, envelope.count, out.baseAddress,
                         out.count, &written)
  }
  precondition(status == KESTROM_OK)
  return written + 1
}

let storageKey = try StorageKey(bytes: key)
print("KestromCore over libkestrom_core \(libraryVersion); median of \(repeats) runs, interleaved with the C call's")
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
print(
  "operation".padding(26) + column("size", 6) + column("C call", 12) + column("Swift call", 12)
    + column("Swift adds", 12) + column("ratio", 8) + "  target")

extension String {
  func padding(_ width: Int) -> String { self + String(repeating: " ", count: max(0, width - count)) }
}

var missed = 0
for (sizeName, size) in [("64 B", 64), ("1 MiB", 1 << 20)] {
  let plaintext = [UInt8](repeating: 0x5A, count: size)
  let envelope = try sealAtRest(masterKey: key, label: label, plaintext: plaintext)
  let sealBuffer = UnsafeMutableBufferPointer<UInt8>.allocate(capacity: kestrom_envelope_size(size))
  let openBuffer = UnsafeMutableBufferPointer<UInt8>.allocate(capacity: size)
  defer {
    sealBuffer.deallocate()
    openBuffer.deallocate()
  }
  let cases: [(String, () -> Int, () -> Int)] = [
    ("sealAtRest", { cSeal(plaintext, into: sealBuffer) },
     { try! sealAtRest(masterKey: key, label: label, plaintext: plaintext).count }),
    ("sealAtRest (StorageKey)", { cSeal(plaintext, into: sealBuffer) },
     { try! sealAtRest(masterKey: storageKey, label: label, plaintext: plaintext).count }),
    ("openAtRest", { cOpen(envelope, into: openBuffer) },
     { try! openAtRest(masterKey: key, label: label, blob: envelope)!.count + 1 }),
    ("openAtRest (StorageKey)", { cOpen(envelope, into: openBuffer) },
     { try! openAtRest(masterKey: storageKey, label: label, blob: envelope)!.count + 1 }),
  ]
  for (name, c, swift) in cases {
    let (cCall, swiftCall) = measure(c: c, swift: swift)
    let ratio = cCall / swiftCall
    var line = name.padding(26) + column(sizeName, 6) + column(micro(cCall), 12) + column(micro(swiftCall), 12)
      + column(micro(swiftCall - cCall), 12) + column(fixed(ratio), 8)
    let met: Bool
    if size < 1 << 20 {
      met = swiftCall - cCall <= overheadTarget
      line += "  adds <= \(micro(overheadTarget))"
    } else {
      met = ratio >= throughputTarget
      line += "  ratio >= \(fixed(throughputTarget)) (\(fixed(Double(size) / swiftCall / 1e9)) GB/s)"
    }
    print(line + (met ? "  ok" : "  MISSED"))
    if !met { missed += 1 }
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
  let met = ratio >= throughputTarget
  print(
    name.padding(26) + column("32 MiB", 6) + column(fixed(cCall * 1e3) + " ms", 12)
      + column(fixed(swiftCall * 1e3) + " ms", 12) + column(fixed((swiftCall - cCall) * 1e3) + " ms", 12)
      + column(fixed(ratio), 8) + "  ratio >= \(fixed(throughputTarget)) (\(fixed(Double(fileSize) / swiftCall / 1e9)) GB/s)"
      + (met ? "  ok" : "  MISSED"))
  if !met { missed += 1 }
}
for path in [plainPath, sealedPath, openedPath] { unlink(path) }
rmdir(folder)

print("")
print(missed == 0 ? "Swift: every target met" : "Swift: \(missed) targets missed")
exit(missed == 0 ? 0 : 1)

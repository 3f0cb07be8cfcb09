// The program around swift/README.md's examples, as an application's
// main.swift: what they leave to the application (a peer's key, the streams'
// files, a recording, a download), then each example in a scope of its own,
// in the README's order, as top-level code.
import Foundation
import KestromCore

// A peer's public key.
let alicePublicKey = try Identity.generate().publicKey

// The streams' storage key, and their files in the folder the test runs in.
let key = try StorageKey.generate()
let folder = URL(fileURLWithPath: FileManager.default.currentDirectoryPath)
let videoURL = folder.appendingPathComponent("video.mp4")
let sealedURL = folder.appendingPathComponent("video.kstream")
let openedURL = folder.appendingPathComponent("video-opened.mp4")
try Data(count: 2_000_000).write(to: videoURL)
enum ImportError: Error { case damaged }

// A recording as it comes, and the file its stream goes to.
let microphone = AsyncStream<[UInt8]> { continuation in
  for _ in 0..<10 { continuation.yield([UInt8](repeating: 7, count: 30_000)) }
  continuation.finish()
}
let voiceURL = folder.appendingPathComponent("voice.kstream")
_ = FileManager.default.createFile(atPath: voiceURL.path, contents: nil)
let output = try FileHandle(forWritingTo: voiceURL)

// A backup as a download gives it: a stream under "app/backup/v1", in pieces.
let backupWriter = try StreamWriter(masterKey: key, label: "app/backup/v1")
let backup = try backupWriter.write([UInt8](repeating: 1, count: 200_000)) + backupWriter.finish()
let pieces = AsyncStream<[UInt8]> { continuation in
  for start in stride(from: 0, to: backup.count, by: 10_000) {
    continuation.yield(Array(backup[start..<min(start + 10_000, backup.count)]))
  }
  continuation.finish()
}
func restore(_ plaintext: [UInt8]) throws {}

// @examples

import CKestromCore
import Dispatch

#if canImport(FoundationEssentials)
import FoundationEssentials
#else
import Foundation
#endif

#if canImport(Darwin)
import Darwin
#elseif canImport(Glibc)
import Glibc
#elseif canImport(Musl)
import Musl
#endif

// Sealing and opening whole files as streams, on a dispatch queue.

/// Seals the file at `source` into a stream at `destination` under the
/// storage key `masterKey` and `label`, on up to `threads` threads (`nil`:
/// one per core; no thread is started for one, or for a file under 8 MiB).
/// It runs on a dispatch queue, off the caller's executor, and holds memory
/// of the order of a chunk for each thread. The stream is written to a new
/// temporary file beside `destination` (mode 0600) and renamed into place
/// only once it is whole: on any failure nothing is at `destination` that
/// was not there before, and no temporary file is left. Once started it
/// runs to its end, whether the task is cancelled or not.
///
/// Throws `KestromError.ioError` with the errno when reading or writing
/// fails (ENOENT, EACCES, ENOSPC, EFBIG for a source longer than a stream
/// holds), `.randomSourceFailed` when the random source fails, and
/// `.invalidArgument` for a URL that is not a file's or a thread count
/// under 1.
public func sealFile(
  masterKey: StorageKey, label: some ContiguousBytes, from source: URL, to destination: URL, threads: Int? = nil
) async throws {
  let job = try FileJob(.seal, .storage(masterKey), label, source, destination, threads)
  _ = try await job.run()
}

/// Seals a file under the 32 bytes `masterKey`; see
/// `sealFile(masterKey:label:from:to:threads:)`. The key is copied into a
/// buffer that is wiped once the seal is done.
public func sealFile(
  masterKey: some ContiguousBytes, label: some ContiguousBytes, from source: URL, to destination: URL,
  threads: Int? = nil
) async throws {
  let job = try FileJob(.seal, LentKey(masterKey), label, source, destination, threads)
  _ = try await job.run()
}

/// Seals a file under the UTF-8 bytes of `label`.
public func sealFile(
  masterKey: StorageKey, label: String, from source: URL, to destination: URL, threads: Int? = nil
) async throws {
  try await sealFile(masterKey: masterKey, label: Array(label.utf8), from: source, to: destination, threads: threads)
}

/// Seals a file under the 32 bytes `masterKey` and the UTF-8 bytes of
/// `label`.
public func sealFile(
  masterKey: some ContiguousBytes, label: String, from source: URL, to destination: URL, threads: Int? = nil
) async throws {
  let job = try FileJob(.seal, LentKey(masterKey), Array(label.utf8), source, destination, threads)
  _ = try await job.run()
}

/// Opens the stream in the file at `source` into its plaintext at
/// `destination` under the storage key `masterKey` and `label`, as `sealFile`
/// seals: true when it opened; false when the source is not a complete
/// stream under them (a chunk that does not open, a stream cut short or
/// extended), with nothing left at `destination` that was not there before
/// and no temporary file. The plaintext is visible under `destination` only
/// once every chunk, the final one included, has opened: the way to import a
/// stream whole.
///
/// Throws `KestromError.ioError` with the errno when reading or writing
/// fails, and `.invalidArgument` for a URL that is not a file's or a thread
/// count under 1.
public func openFile(
  masterKey: StorageKey, label: some ContiguousBytes, from source: URL, to destination: URL, threads: Int? = nil
) async throws -> Bool {
  try await FileJob(.open, .storage(masterKey), label, source, destination, threads).run()
}

/// Opens a stream's file under the 32 bytes `masterKey`; see
/// `openFile(masterKey:label:from:to:threads:)`. The key is copied into a
/// buffer that is wiped once the open is done.
public func openFile(
  masterKey: some ContiguousBytes, label: some ContiguousBytes, from source: URL, to destination: URL,
  threads: Int? = nil
) async throws -> Bool {
  try await FileJob(.open, LentKey(masterKey), label, source, destination, threads).run()
}

/// Opens a stream's file under the UTF-8 bytes of `label`.
public func openFile(
  masterKey: StorageKey, label: String, from source: URL, to destination: URL, threads: Int? = nil
) async throws -> Bool {
  try await FileJob(.open, .storage(masterKey), Array(label.utf8), source, destination, threads).run()
}

/// Opens a stream's file under the 32 bytes `masterKey` and the UTF-8 bytes
/// of `label`.
public func openFile(
  masterKey: some ContiguousBytes, label: String, from source: URL, to destination: URL, threads: Int? = nil
) async throws -> Bool {
  try await FileJob(.open, LentKey(masterKey), Array(label.utf8), source, destination, threads).run()
}

/// A storage key lent to a queue: the caller's `StorageKey`, or a wiped copy
/// of a key given as bytes.
private enum LentKey: Sendable {
  case storage(StorageKey)
  case bytes(SecretBytes)

  /// A copy of `key`, which must be 32 bytes.
  init(_ key: some ContiguousBytes) throws {
    try withFixed(key, size: KestromSize.key, "masterKey") { _ in }
    self = .bytes(SecretBytes(key))
  }

  func withBytes<R>(_ body: (UnsafePointer<UInt8>) throws -> R) throws -> R {
    switch self {
    case .storage(let key): return try key.withBytes(body)
    case .bytes(let key): return try withFixed(key, size: KestromSize.key, "masterKey", body)
    }
  }
}

/// One seal or open of a file, its arguments checked and copied, to run on a
/// dispatch queue.
private struct FileJob: Sendable {
  enum Operation: Sendable {
    case seal, open
  }

  let operation: Operation
  let key: LentKey
  let label: [UInt8]
  let source: [CChar]
  let destination: [CChar]
  let threads: UInt32

  init(
    _ operation: Operation, _ key: LentKey, _ label: some ContiguousBytes, _ source: URL, _ destination: URL,
    _ threads: Int?
  ) throws {
    self.operation = operation
    self.key = key
    self.label = label.withUnsafeBytes { Array($0) }
    self.source = try filePath(source, "source")
    self.destination = try filePath(destination, "destination")
    if let threads {
      guard threads >= 1, let count = UInt32(exactly: threads) else {
        throw KestromError.invalidArgument("threads must be at least 1 (nil for one per core), not \(threads)")
      }
      self.threads = count
    } else {
      self.threads = 0
    }
  }

  /// Runs the job on a dispatch queue, off the caller's executor (it takes as
  /// long as the file), and gives its outcome to the caller, which waits.
  func run() async throws -> Bool {
    try await withCheckedThrowingContinuation { continuation in
      DispatchQueue.global(qos: .userInitiated).async {
        continuation.resume(with: Result { try call() })
      }
    }
  }

  /// The C call, on the queue's thread, where the library keeps its fatal
  /// message: true when it was done, false for a stream that does not open.
  private func call() throws -> Bool {
    try key.withBytes { key in
      try withInput(label) { label, labelCount in
        try source.withUnsafeBufferPointer { source in
          try destination.withUnsafeBufferPointer { destination in
            var error: Int32 = 0
            let function: StaticString
            let status: kestrom_status
            switch operation {
            case .seal:
              function = "kestrom_stream_seal_file"
              status = kestrom_stream_seal_file(
                key, label, labelCount, source.baseAddress, destination.baseAddress, threads, &error)
            case .open:
              function = "kestrom_stream_open_file"
              status = kestrom_stream_open_file(
                key, label, labelCount, source.baseAddress, destination.baseAddress, threads, &error)
              if status == KESTROM_ABSENT { return false }
            }
            guard status == KESTROM_OK else {
              throw KestromError(status: status, function: function, invalid: nil, errno: error)
            }
            return true
          }
        }
      }
    }
  }
}

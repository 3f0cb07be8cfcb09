import CKestromCore

#if canImport(Darwin)
import Darwin
#elseif canImport(Glibc)
import Glibc
#elseif canImport(Musl)
import Musl
#endif

/// What the package throws: an argument that the library refuses, or a failure
/// that valid input on a working platform does not cause.
///
/// Refusals that are normal outcomes are results, not errors: a blob, key file
/// or message that does not open is `nil`, a changed key is
/// `PinCheck.changed`, a slot that cannot be added is `false` or `nil`.
public enum KestromError: Error, Equatable, Sendable {
  /// An argument that the library refuses: a key, nonce or root of the wrong
  /// length, a name that cannot be pinned, an empty passphrase, a cost below
  /// the minimum, a key file with no slot. The text says which.
  case invalidArgument(String)
  /// The operating system's random source failed or read short, and nothing
  /// was made. The text is the library's, such as
  /// "OS CSPRNG: Input/output error".
  case randomSourceFailed(String)
  /// Memory could not be obtained (for a passphrase slot, Argon2id's), and
  /// nothing was made.
  case outOfMemory
  /// Something a working platform does not do: a crypto library refused to
  /// work. The text is the library's.
  case internalError(String)
  /// Reading or writing a file failed (`sealFile`, `openFile`, a
  /// `StreamOpener` of a file); `errno` is the system's error number, such as
  /// ENOENT, EACCES, ENOSPC, or EFBIG for a source longer than a stream holds.
  case ioError(errno: Int32)
  /// A stream stopped verifying while it was read: a chunk does not open in
  /// its place (another key, label or stream, a changed byte), or the stream
  /// ends before its final chunk or goes on after it. The plaintext given
  /// out before is authentic, but the stream is not whole: discard it.
  case streamDoesNotVerify
}

extension KestromError: CustomStringConvertible {
  public var description: String {
    switch self {
    case .invalidArgument(let text): return "invalid argument: \(text)"
    case .randomSourceFailed(let text): return "the random source failed: \(text)"
    case .outOfMemory: return "out of memory"
    case .internalError(let text): return "internal error: \(text)"
    case .ioError(let errno): return "I/O error: \(String(cString: strerror(errno))) (errno \(errno))"
    case .streamDoesNotVerify: return "the stream does not verify"
    }
  }
}

extension KestromError {
  /// The error for a failed `status` of the C function `function`, with the
  /// library's text where it keeps one; `invalid` explains an invalid
  /// argument in the caller's terms, and `errno` is the error number that a
  /// file function gave with KESTROM_IO_ERROR.
  @usableFromInline
  init(status: kestrom_status, function: StaticString, invalid: String?, errno: Int32 = 0) {
    switch status {
    case KESTROM_INVALID_ARGUMENT:
      self = .invalidArgument(invalid ?? "\(function) refused its arguments")
    case KESTROM_RANDOM_SOURCE_FAILED:
      self = .randomSourceFailed(String(cString: kestrom_fatal_message()))
    case KESTROM_OUT_OF_MEMORY:
      self = .outOfMemory
    case KESTROM_INTERNAL_ERROR:
      self = .internalError(String(cString: kestrom_fatal_message()))
    case KESTROM_IO_ERROR:
      self = .ioError(errno: errno)
    default:
      // Absent and buffer-too-small are handled where they can happen; any
      // other status here is the library's own fault.
      self = .internalError("\(function): \(String(cString: kestrom_status_text(status)))")
    }
  }
}

/// Throws the error for `status` unless it is KESTROM_OK. The fatal message is
/// read on the thread that made the call, where the library keeps it.
@inlinable
func check(_ status: kestrom_status, _ function: StaticString, invalid: @autoclosure () -> String? = nil) throws {
  guard status != KESTROM_OK else { return }
  throw KestromError(status: status, function: function, invalid: invalid())
}

/// Gives true for KESTROM_OK and false for KESTROM_ABSENT (what does not
/// open); throws the error for any other status.
@inlinable
func checkOpened(_ status: kestrom_status, _ function: StaticString, invalid: @autoclosure () -> String? = nil) throws -> Bool {
  if status == KESTROM_ABSENT { return false }
  try check(status, function, invalid: invalid())
  return true
}

/// Stops the program when a C function that cannot fail for the arguments the
/// package gives it (live handles, buffers of the sizes it names) failed all
/// the same: that is a broken library, as a failed Swift allocation is a
/// broken platform.
@inline(__always)
func expectOK(_ status: kestrom_status, _ function: StaticString) {
  guard status != KESTROM_OK else { return }
  fatalError("\(function) failed where it cannot: \(String(cString: kestrom_status_text(status)))")
}

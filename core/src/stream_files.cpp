// Streams at rest, file to file: seal_file and open_file, the temporary file
// they write, and the threads that seal or open a regular file's chunks in
// parallel. Every chunk is read and written at its own offset (pread,
// pwrite), so that the threads share nothing but a counter of the next
// chunk and the first failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crypto_internal.hpp"
#include "kestrom_core/stream.hpp"

namespace kestrom::stream {

namespace {

namespace detail = crypto::detail;

// kEndOfFile is what read_at gives when the file ends before the bytes
// asked for: a value no errno has.
constexpr int kEndOfFile = -1;

// kSuffixBytes is the number of random bytes in a temporary file's name,
// and kMaxAttempts the number of names tried before giving up.
constexpr std::size_t kSuffixBytes = 8;
constexpr int kMaxAttempts = 4;
// kNameKept is how much of the destination's name the temporary file's name
// repeats: enough to recognise it, and short enough for any file system's
// limit with the rest.
constexpr std::size_t kNameKept = 128;

FileResult io_error(int error) {
  return {FileStatus::io_error, error};
}

FileResult does_not_open() {
  return {FileStatus::does_not_open, 0};
}

// Descriptor is a file descriptor, closed when it is released.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }

 private:
  int fd_;
};

// read_at reads exactly |out| at |offset|: 0, kEndOfFile when the file ends
// first, or the errno.
int read_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  while (!out.empty()) {
    const ssize_t got = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return kEndOfFile;
    out = out.subspan(static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
  }
  return 0;
}

// write_at writes all of |data| at |offset|: 0 or the errno.
int write_at(int fd, ByteView data, std::uint64_t offset) {
  while (!data.empty()) {
    const ssize_t put = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    if (put == 0) return EIO;
    data = data.subspan(static_cast<std::size_t>(put));
    offset += static_cast<std::uint64_t>(put);
  }
  return 0;
}

// read_some reads what comes next, up to |out|'s length, from a source
// that may not seek: the count (0 at the end), or the negated errno.
ssize_t read_some(int fd, std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t got = ::read(fd, out.data(), out.size());
    if (got >= 0) return got;
    if (errno != EINTR) return -errno;
  }
}

// kLonger is what ends_at gives for a file longer than the size it was
// given: another value no errno has.
constexpr int kLonger = -2;

// ends_at tells whether a regular file still ends after |size| bytes: 0,
// kLonger when a byte follows them, or the errno of reading it. (A shorter
// file has already been found short by the reads before.)
int ends_at(int fd, std::uint64_t size) {
  std::uint8_t byte = 0;
  const int read = read_at(fd, std::span(&byte, 1), size);
  if (read == kEndOfFile) return 0;
  return read == 0 ? kLonger : read;
}

// TempFile is the file that a result is written into before it is renamed
// to its destination: a new file beside it, mode 0600, under a name no one
// can have prepared (O_EXCL refuses a file or a link already there). It is
// removed when it is released, unless it was put into place.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path destination) : destination_(std::move(destination)) {
    directory_ = destination_.parent_path();
    if (directory_.empty()) directory_ = ".";
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile(TempFile&&) = delete;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (created_ && !placed_) ::unlink(path_.c_str());
  }

  // create makes the file: 0, or the errno. Throws
  // FatalError(kRandomSourceFailed, ...) when the name cannot be drawn.
  int create() {
    const std::string kept = destination_.filename().string().substr(0, kNameKept);
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      std::array<std::uint8_t, kSuffixBytes> suffix{};
      detail::fill_random(suffix);
      std::string name = "." + kept + ".";
      for (const std::uint8_t b : suffix) {
        name += "0123456789abcdef"[b >> 4];
        name += "0123456789abcdef"[b & 15];
      }
      name += ".tmp";
      path_ = directory_ / name;
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd_ >= 0) {
        created_ = true;
        return 0;
      }
      if (errno != EEXIST) return errno;
    }
    return EEXIST;
  }

  [[nodiscard]] int fd() const noexcept { return fd_; }

  // place flushes the file to disk, closes it and renames it to its
  // destination, then flushes the directory that holds the new name: 0, or
  // the errno. On a failure after the rename the destination is removed,
  // so that a failure never leaves a result behind.
  int place() {
    if (::fsync(fd_) != 0) return errno;
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return errno;
    if (::rename(path_.c_str(), destination_.c_str()) != 0) return errno;
    placed_ = true;
    const Descriptor directory(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A directory that cannot be opened for reading cannot be flushed
    // either; a file system that does not flush directories says EINVAL.
    if (directory.valid() && ::fsync(directory.get()) != 0 && errno != EINVAL) {
      const int error = errno;
      ::unlink(destination_.c_str());
      return error;
    }
    return 0;
  }

 private:
  std::filesystem::path destination_;
  std::filesystem::path directory_;
  std::filesystem::path path_;
  int fd_ = -1;
  bool created_ = false;
  bool placed_ = false;
};

// Outcome gathers what the threads of one job end in: the first failure,
// whichever thread meets it, after which every thread stops at its next
// chunk.
class Outcome {
 public:
  [[nodiscard]] bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }

  void fail(FileResult result) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (failed()) return;
    result_ = result;
    failed_.store(true, std::memory_order_release);
  }

  void fail(std::exception_ptr exception) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (failed()) return;
    exception_ = std::move(exception);
    failed_.store(true, std::memory_order_release);
  }

  // result gives the first failure, or done; it throws the first exception.
  FileResult result() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (exception_) std::rethrow_exception(exception_);
    return result_;
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> failed_{false};
  FileResult result_;
  std::exception_ptr exception_;
};

// thread_count is how many threads a job of |plaintext_size| bytes in
// |chunks| chunks runs on, the calling thread included, when |requested|
// are asked for.
unsigned thread_count(unsigned requested, std::uint64_t plaintext_size, std::uint64_t chunks) {
  if (plaintext_size < kParallelThreshold) return 1;
  unsigned threads = requested != 0 ? requested : std::max(1U, std::thread::hardware_concurrency());
  threads = std::min(threads, kMaxThreads);
  return static_cast<unsigned>(std::min<std::uint64_t>(threads, chunks));
}

// run_on runs |work| on |threads| threads, the calling thread among them,
// and returns when every one has. When the system gives fewer threads, the
// work runs on those it gives: each thread takes the next chunk until none
// is left, so the job is done whatever their number.
template <class Work>
void run_on(unsigned threads, Work& work) {
  std::vector<std::thread> started;
  try {
    started.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i) started.emplace_back([&work] { work(); });
  } catch (...) {  // std::system_error or std::bad_alloc: fewer threads
  }
  work();
  for (std::thread& thread : started) thread.join();
}

// seal_regular seals |size| bytes of the regular file |in| into |temp|.
FileResult seal_regular(KeyView storage_key, ByteView label, int in, std::uint64_t size,
                        const std::filesystem::path& destination, unsigned threads) {
  if (size > kMaxPlaintextSize) return io_error(EFBIG);
  StreamSealer sealer(storage_key, label, size);
  TempFile temp(destination);
  if (const int error = temp.create()) return io_error(error);
  if (const int error = write_at(temp.fd(), sealer.header(), 0)) return io_error(error);

  Outcome outcome;
  std::atomic<std::uint64_t> next{0};
  auto work = [&] {
    try {
      SecretBytes buffer(kSealedChunkSize);  // each chunk is sealed in place
      while (!outcome.failed()) {
        const std::uint64_t index = next.fetch_add(1, std::memory_order_relaxed);
        if (index >= sealer.chunk_count()) return;
        const ChunkSpan span = sealer.chunk_span(index);
        const auto plaintext = std::span(buffer).first(span.plaintext_size);
        const auto sealed = std::span(buffer).first(span.sealed_size);
        if (const int read = read_at(in, plaintext, span.plaintext_offset)) {
          // A source shorter than its size was when it was opened.
          outcome.fail(io_error(read == kEndOfFile ? EIO : read));
          return;
        }
        sealer.seal_chunk(index, plaintext, sealed);
        if (const int error = write_at(temp.fd(), sealed, span.sealed_offset)) {
          outcome.fail(io_error(error));
          return;
        }
      }
    } catch (...) {
      outcome.fail(std::current_exception());
    }
  };
  run_on(thread_count(threads, size, sealer.chunk_count()), work);
  if (const FileResult result = outcome.result(); !result.ok()) return result;
  // A source that grew while it was read: the stream holds an earlier state.
  if (const int end = ends_at(in, size)) return io_error(end == kLonger ? EIO : end);
  if (const int error = temp.place()) return io_error(error);
  return {};
}

// open_regular opens the stream in the regular file |in|, |size| bytes
// long, into |temp|.
FileResult open_regular(KeyView storage_key, ByteView label, int in, std::uint64_t size,
                        const std::filesystem::path& destination, unsigned threads) {
  Header header{};
  if (const int read = read_at(in, header, 0)) {
    return read == kEndOfFile ? does_not_open() : io_error(read);
  }
  const std::optional<StreamOpener> opener =
      StreamOpener::from_header(storage_key, label, header, size);
  if (!opener) return does_not_open();
  // A stream cut short or extended is refused before anything is written.
  {
    const ChunkSpan last = opener->chunk_span(opener->chunk_count() - 1);
    Bytes sealed(last.sealed_size);
    if (const int read = read_at(in, sealed, last.sealed_offset)) {
      return read == kEndOfFile ? does_not_open() : io_error(read);
    }
    if (!opener->verify_final(sealed)) return does_not_open();
  }
  TempFile temp(destination);
  if (const int error = temp.create()) return io_error(error);

  Outcome outcome;
  std::atomic<std::uint64_t> next{0};
  auto work = [&] {
    try {
      Bytes sealed(kSealedChunkSize);
      SecretBytes plaintext(kChunkSize);
      while (!outcome.failed()) {
        const std::uint64_t index = next.fetch_add(1, std::memory_order_relaxed);
        if (index >= opener->chunk_count()) return;
        const ChunkSpan span = opener->chunk_span(index);
        const auto chunk = std::span(sealed).first(span.sealed_size);
        const auto opened = std::span(plaintext).first(span.plaintext_size);
        if (const int read = read_at(in, chunk, span.sealed_offset)) {
          outcome.fail(read == kEndOfFile ? does_not_open() : io_error(read));
          return;
        }
        if (!opener->open_chunk(index, chunk, opened)) {
          outcome.fail(does_not_open());
          return;
        }
        if (const int error = write_at(temp.fd(), opened, span.plaintext_offset)) {
          outcome.fail(io_error(error));
          return;
        }
      }
    } catch (...) {
      outcome.fail(std::current_exception());
    }
  };
  run_on(thread_count(threads, opener->plaintext_size(), opener->chunk_count()), work);
  if (const FileResult result = outcome.result(); !result.ok()) return result;
  // Any byte after the final chunk.
  if (const int end = ends_at(in, size)) return end == kLonger ? does_not_open() : io_error(end);
  if (const int error = temp.place()) return io_error(error);
  return {};
}

// write_all writes |data| at the end of what |fd| holds: 0 or the errno.
int write_all(int fd, ByteView data) {
  while (!data.empty()) {
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    if (put == 0) return EIO;
    data = data.subspan(static_cast<std::size_t>(put));
  }
  return 0;
}

// seal_sequence seals what |in|, which may not seek, gives until its end.
FileResult seal_sequence(KeyView storage_key, ByteView label, int in,
                         const std::filesystem::path& destination) {
  StreamWriter writer(storage_key, label);
  TempFile temp(destination);
  if (const int error = temp.create()) return io_error(error);
  if (const int error = write_all(temp.fd(), writer.header())) return io_error(error);
  SecretBytes piece(kChunkSize);
  Bytes sealed(kSealedChunkSize);  // what one piece of a chunk's length gives, at most
  for (;;) {
    const ssize_t got = read_some(in, piece);
    if (got < 0) return io_error(static_cast<int>(-got));
    if (got == 0) break;
    const ByteView data = ByteView(piece).first(static_cast<std::size_t>(got));
    if (!writer.update_size(data.size())) return io_error(EFBIG);
    const std::size_t written = writer.update(data, sealed);
    if (const int error = write_all(temp.fd(), ByteView(sealed).first(written))) {
      return io_error(error);
    }
  }
  const std::size_t written = writer.finish(sealed);
  if (const int error = write_all(temp.fd(), ByteView(sealed).first(written))) {
    return io_error(error);
  }
  if (const int error = temp.place()) return io_error(error);
  return {};
}

// open_sequence opens the stream that |in|, which may not seek, gives.
FileResult open_sequence(KeyView storage_key, ByteView label, int in,
                         const std::filesystem::path& destination) {
  StreamReader reader(storage_key, label);
  TempFile temp(destination);
  if (const int error = temp.create()) return io_error(error);
  Bytes piece(kSealedChunkSize);
  SecretBytes plaintext(kChunkSize);  // what one piece of a chunk's length gives, at most
  for (;;) {
    const ssize_t got = read_some(in, piece);
    if (got < 0) return io_error(static_cast<int>(-got));
    if (got == 0) break;
    const std::optional<std::size_t> opened =
        reader.update(ByteView(piece).first(static_cast<std::size_t>(got)), plaintext);
    if (!opened) return does_not_open();
    if (const int error = write_all(temp.fd(), ByteView(plaintext).first(*opened))) {
      return io_error(error);
    }
  }
  const std::optional<std::size_t> opened = reader.finish(plaintext);
  if (!opened) return does_not_open();
  if (const int error = write_all(temp.fd(), ByteView(plaintext).first(*opened))) {
    return io_error(error);
  }
  if (const int error = temp.place()) return io_error(error);
  return {};
}

// Source is the file a job reads: opened, and whether it is a regular file
// and how long.
struct Source {
  int error = 0;
  bool regular = false;
  std::uint64_t size = 0;
};

// inspect tells what the open file |fd| is.
Source inspect(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return {errno, false, 0};
  if (S_ISDIR(status.st_mode)) return {EISDIR, false, 0};
  if (!S_ISREG(status.st_mode)) return {0, false, 0};
  return {0, true, static_cast<std::uint64_t>(status.st_size)};
}

// open_source opens |path| to be read: the descriptor, or -1 with the errno
// in |error|.
int open_source(const std::filesystem::path& path, int& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  error = fd < 0 ? errno : 0;
  return fd;
}

}  // namespace

FileResult seal_file(KeyView storage_key, ByteView label, const std::filesystem::path& source,
                     const std::filesystem::path& destination, unsigned threads) {
  int error = 0;
  const Descriptor in(open_source(source, error));
  if (!in.valid()) return io_error(error);
  const Source what = inspect(in.get());
  if (what.error != 0) return io_error(what.error);
  if (!what.regular) return seal_sequence(storage_key, label, in.get(), destination);
  return seal_regular(storage_key, label, in.get(), what.size, destination, threads);
}

FileResult open_file(KeyView storage_key, ByteView label, const std::filesystem::path& source,
                     const std::filesystem::path& destination, unsigned threads) {
  int error = 0;
  const Descriptor in(open_source(source, error));
  if (!in.valid()) return io_error(error);
  const Source what = inspect(in.get());
  if (what.error != 0) return io_error(what.error);
  if (!what.regular) return open_sequence(storage_key, label, in.get(), destination);
  return open_regular(storage_key, label, in.get(), what.size, destination, threads);
}

}  // namespace kestrom::stream

// Benchmarks of the at-rest layer beside the primitives it is made of, as
// each candidate library computes them, in one run, with closing tables of
// the ratios between them and their targets.
//
// The library calls sodium_init() itself when it is loaded (argon2id.cpp),
// so libsodium runs its vector code whether or not an application calls it;
// --sodium-init calls it once more before the run, as an
// application that uses libsodium itself would. --plot-data=FILE writes the
// throughput of sealing and opening against size for bench.gnuplot.
// --stream-dir=DIR is where the stream file runs make their folder of 1 GiB
// files (build by default, where make bench writes its results).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench_sizes.hpp"
#include "random_bench.hpp"
#include "crypto_internal.hpp"
#include "kestrom_core/kestrom_core.h"
#include "kestrom_core/kestrom_core.hpp"

namespace {

using namespace kestrom;
using bench::kMessageSizes;

const Bytes32 kKey = {1, 2, 3, 4, 5, 6, 7, 8};
const std::vector<std::int64_t> kBookSizes = {10, 1'000, 100'000};

ByteView label() {
  return as_bytes(identity::kIdentityLabel);
}

Bytes plaintext_of(const benchmark::State& state) {
  return Bytes(static_cast<std::size_t>(state.range(0)), 0xAB);
}

// --- sealing ---------------------------------------------------------------

void BM_seal_at_rest(benchmark::State& state) {
  const Bytes plaintext = plaintext_of(state);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::seal_at_rest(kKey, label(), plaintext));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_seal_at_rest)->Name("seal_at_rest")->Apply(bench::message_sizes);

void BM_open_at_rest(benchmark::State& state) {
  const Bytes envelope = crypto::seal_at_rest(kKey, label(), plaintext_of(state));
  for (auto _ : state) benchmark::DoNotOptimize(crypto::open_at_rest(kKey, label(), envelope));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_open_at_rest)->Name("open_at_rest")->Apply(bench::message_sizes);

// The same two through the C interface, into a buffer the caller keeps, as
// a binding calls them.
void BM_c_seal_at_rest(benchmark::State& state) {
  const Bytes plaintext = plaintext_of(state);
  Bytes envelope(kestrom_envelope_size(plaintext.size()));
  const ByteView aad = label();
  for (auto _ : state) {
    std::size_t written = 0;
    benchmark::DoNotOptimize(kestrom_seal_at_rest(kKey.data(), aad.data(), aad.size(),
                                                  plaintext.data(), plaintext.size(),
                                                  envelope.data(), envelope.size(), &written));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_c_seal_at_rest)->Name("c/seal_at_rest")->Apply(bench::c_interface_sizes);

void BM_c_open_at_rest(benchmark::State& state) {
  const Bytes envelope = crypto::seal_at_rest(kKey, label(), plaintext_of(state));
  Bytes plaintext(kestrom_plaintext_size(envelope.size()));
  const ByteView aad = label();
  for (auto _ : state) {
    std::size_t written = 0;
    benchmark::DoNotOptimize(kestrom_open_at_rest(kKey.data(), aad.data(), aad.size(),
                                                  envelope.data(), envelope.size(),
                                                  plaintext.data(), plaintext.size(), &written));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_c_open_at_rest)->Name("c/open_at_rest")->Apply(bench::c_interface_sizes);

// The library's own subkey derivation, for comparison with the candidates'.
void BM_subkey(benchmark::State& state) {
  const std::uint8_t salt[16] = {9};
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::detail::at_rest_subkey(kKey, salt, label()));
  }
}
BENCHMARK(BM_subkey)->Name("at_rest_subkey");

// --- identity --------------------------------------------------------------

void BM_identity_generate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(identity::Identity::generate());
}
BENCHMARK(BM_identity_generate)->Name("identity/generate");

void BM_identity_to_encrypted(benchmark::State& state) {
  const auto id = identity::Identity::generate();
  for (auto _ : state) benchmark::DoNotOptimize(id.to_encrypted(kKey));
}
BENCHMARK(BM_identity_to_encrypted)->Name("identity/to_encrypted");

void BM_identity_from_encrypted(benchmark::State& state) {
  const Bytes blob = identity::Identity::generate().to_encrypted(kKey);
  for (auto _ : state) benchmark::DoNotOptimize(identity::Identity::from_encrypted(kKey, blob));
}
BENCHMARK(BM_identity_from_encrypted)->Name("identity/from_encrypted");

void BM_identity_sign(benchmark::State& state) {
  const auto id = identity::Identity::generate();
  const Bytes message(static_cast<std::size_t>(state.range(0)), 0x6D);
  for (auto _ : state) benchmark::DoNotOptimize(id.sign(message));
}
BENCHMARK(BM_identity_sign)->Name("identity/sign")->ArgsProduct({bench::kSignedMessageSizes});

void BM_identity_verify(benchmark::State& state) {
  const auto id = identity::Identity::generate();
  const Bytes message(static_cast<std::size_t>(state.range(0)), 0x6D);
  const identity::Signature signature = id.sign(message);
  const Bytes32 public_key = id.public_key();
  for (auto _ : state) benchmark::DoNotOptimize(identity::verify(public_key, message, signature));
}
BENCHMARK(BM_identity_verify)->Name("identity/verify")->ArgsProduct({bench::kSignedMessageSizes});

// --- contacts --------------------------------------------------------------

// address_book makes |count| contacts with names like an address book's:
// 5 to 40 bytes of letters and blanks, in no particular order, half of them
// with a root. The same every run.
contacts::Contacts address_book(std::size_t count) {
  contacts::Contacts book;
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  while (book.size() < count) {
    const std::size_t length = 5 + next() % 36;
    std::string name;
    for (std::size_t i = 0; i < length; ++i) name += kLetters[next() % (sizeof kLetters - 1)];
    Bytes32 key;
    for (auto& b : key) b = static_cast<std::uint8_t>(next());
    if (book.verify_or_pin(name, key) == contacts::PinCheck{contacts::New{}} && next() % 2 == 0) {
      book.establish_root(name, key);
    }
  }
  return book;
}

void book_args(benchmark::internal::Benchmark* b) {
  for (const std::int64_t size : kBookSizes) b->Arg(size);
  b->Unit(benchmark::kMicrosecond);
}

// The book as an application holds it: read back from its blob at start-up.
contacts::Contacts loaded_address_book(std::size_t count) {
  return contacts::Contacts::from_encrypted(kKey, address_book(count).to_encrypted(kKey)).value();
}

void BM_contacts_to_encrypted(benchmark::State& state) {
  const auto book = loaded_address_book(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(book.to_encrypted(kKey));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_contacts_to_encrypted)->Apply(book_args);

// The same book just after it was pinned name by name in no particular order,
// before it was ever sealed and read back.
void BM_contacts_to_encrypted_as_pinned(benchmark::State& state) {
  const auto book = address_book(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(book.to_encrypted(kKey));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_contacts_to_encrypted_as_pinned)->Apply(book_args);

void BM_contacts_from_encrypted(benchmark::State& state) {
  const Bytes blob = address_book(static_cast<std::size_t>(state.range(0))).to_encrypted(kKey);
  for (auto _ : state) benchmark::DoNotOptimize(contacts::Contacts::from_encrypted(kKey, blob));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_contacts_from_encrypted)->Apply(book_args);

void BM_verify_or_pin_new_into_100000(benchmark::State& state) {
  auto book = address_book(100'000);
  const Bytes32 key{};
  std::uint64_t n = 0;
  std::vector<std::string> names(1 << 20);
  for (auto& name : names) name = "new contact " + std::to_string(n++);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(book.verify_or_pin(names[i++ % names.size()], key));
}
BENCHMARK(BM_verify_or_pin_new_into_100000);

// --- key slots -------------------------------------------------------------------

// The Argon2id candidates at the default cost: libargon2, which the library
// calls, and libsodium's crypto_pwhash, which takes one lane only.
const std::uint8_t kSlotSalt[16] = {7};
constexpr std::string_view kPassphrase = "correct horse battery staple";

crypto::detail::Argon2Cost default_argon2_cost() {
  const keyslots::PassphraseCost cost = keyslots::default_passphrase_cost();
  return {cost.time_cost, cost.memory_kib, cost.lanes};
}

void BM_argon2id_libargon2(benchmark::State& state) {
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    crypto::detail::argon2id_libargon2(as_bytes(kPassphrase), kSlotSalt, {}, {},
                                       default_argon2_cost(), out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_argon2id_libargon2)->Name("argon2id/libargon2")->Unit(benchmark::kMillisecond);

void BM_argon2id_libsodium(benchmark::State& state) {
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    if (!crypto::detail::argon2id_sodium(as_bytes(kPassphrase), kSlotSalt, default_argon2_cost(),
                                         out)) {
      state.SkipWithError("libsodium refused the cost");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_argon2id_libsodium)->Name("argon2id/libsodium")->Unit(benchmark::kMillisecond);

void BM_unlock_with_passphrase(benchmark::State& state) {
  keyslots::KeySlots set(kKey);
  if (!set.add_passphrase(kKey, kPassphrase)) state.SkipWithError("no slot");
  for (auto _ : state) benchmark::DoNotOptimize(set.unlock_with_passphrase(kPassphrase));
}
BENCHMARK(BM_unlock_with_passphrase)
    ->Name("keyslots/unlock_with_passphrase")
    ->Unit(benchmark::kMillisecond);

const Bytes32 kDeviceKey = {9, 8, 7};

void BM_unlock_with_device_key(benchmark::State& state) {
  keyslots::KeySlots set(kKey);
  if (!set.add_device_key(kKey, kDeviceKey)) state.SkipWithError("no slot");
  for (auto _ : state) benchmark::DoNotOptimize(set.unlock_with_device_key(kDeviceKey));
}
BENCHMARK(BM_unlock_with_device_key)->Name("keyslots/unlock_with_device_key");

// What a device key unlock is made of: the slot key's HKDF, the open of the
// 32-byte storage key, the key check's HKDF and its comparison.
void BM_device_key_unlock_parts(benchmark::State& state) {
  const std::array<std::uint8_t, 32> aad{};
  std::array<std::uint8_t, 32> slot_key{};
  crypto::detail::hkdf_sha256(kSlotSalt, kDeviceKey, as_bytes(keyslots::kDeviceKeyInfo), slot_key);
  std::array<std::uint8_t, 48> sealed{};
  crypto::detail::seal_into(slot_key, crypto::detail::kAtRestNonce, aad, kKey, sealed);
  for (auto _ : state) {
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 32> opened{};
    std::array<std::uint8_t, 32> check{};
    crypto::detail::hkdf_sha256(kSlotSalt, kDeviceKey, as_bytes(keyslots::kDeviceKeyInfo), key);
    benchmark::DoNotOptimize(
        crypto::detail::open_into(key, crypto::detail::kAtRestNonce, aad, sealed, opened));
    crypto::detail::hkdf_sha256({}, opened, as_bytes(keyslots::kKeyCheckInfo), check);
    benchmark::DoNotOptimize(crypto::detail::equal_in_constant_time(check, check));
  }
}
BENCHMARK(BM_device_key_unlock_parts)->Name("keyslots/device_key_unlock_parts");

// --- streams ---------------------------------------------------------------

// The file runs: seal_file and open_file of a 1 GiB file on 1, 2 and 4
// threads, beside OpenSSL's cipher doing the same file work on one thread,
// each output flushed to disk as seal_file flushes it. The files are in a
// folder made for the run under --stream-dir, on the file system the
// results go to, and removed at the end.
constexpr std::uint64_t kStreamFileSize = std::uint64_t{1} << 30;
// kStreamSpaceNeeded is the free space the runs need: the source, its
// stream and one output at a time.
constexpr std::uint64_t kStreamSpaceNeeded = std::uint64_t{3} << 30;
constexpr std::int64_t kStreamThreads[] = {1, 2, 4};
constexpr double kMiB = 1024.0 * 1024.0;
// kFileRun ends the name of every file run.
constexpr const char* kFileRun = "/iterations:1/real_time";

std::filesystem::path g_stream_parent = "build";

// StreamFiles is the folder of the file runs, with the 1 GiB source and its
// stream, both flushed to disk so that a run flushes only its own output.
// It is made when a file run first asks for it; when it cannot be (too
// little space, a failure), skipped() says why and the runs are skipped.
class StreamFiles {
 public:
  // get makes the files on its first call.
  static StreamFiles& get() {
    if (!instance()) instance().emplace();
    return *instance();
  }
  // made gives the files if a run asked for them, or nullptr.
  static StreamFiles* made() { return instance() ? &*instance() : nullptr; }

  StreamFiles() { skipped_ = make(); }
  StreamFiles(const StreamFiles&) = delete;
  StreamFiles& operator=(const StreamFiles&) = delete;
  ~StreamFiles() { remove(); }

  [[nodiscard]] bool ready() const { return skipped_.empty(); }
  [[nodiscard]] const std::string& skipped() const { return skipped_; }
  [[nodiscard]] const std::filesystem::path& source() const { return source_; }
  [[nodiscard]] const std::filesystem::path& sealed() const { return sealed_; }
  [[nodiscard]] const std::filesystem::path& output() const { return output_; }
  // header and subkey are the stream's, for OpenSSL to open it with.
  [[nodiscard]] const stream::Header& header() const { return header_; }
  [[nodiscard]] const Bytes32& subkey() const { return subkey_; }

  void remove_output() const {
    std::error_code ignored;
    std::filesystem::remove(output_, ignored);
  }

  // remove removes the folder and everything in it.
  void remove() {
    if (folder_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    folder_.clear();
  }

 private:
  static std::optional<StreamFiles>& instance() {
    static std::optional<StreamFiles> files;
    return files;
  }

  // make makes the folder and its two files: "" or why it could not.
  std::string make() {
    const std::string parent = g_stream_parent.string();
    struct statvfs space {};
    if (::statvfs(parent.c_str(), &space) != 0) {
      return "cannot read the free space of " + parent + ": " + std::strerror(errno);
    }
    const double free = static_cast<double>(space.f_bavail) * static_cast<double>(space.f_frsize);
    if (free < static_cast<double>(kStreamSpaceNeeded)) {
      char why[160];
      std::snprintf(why, sizeof why, "%.1f GiB free in %s, under the 3 GiB the 1 GiB runs need",
                    free / (kMiB * 1024), parent.c_str());
      return why;
    }
    std::string pattern = (g_stream_parent / "stream-bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return "cannot make a folder in " + parent + ": " + std::strerror(errno);
    }
    folder_ = pattern;
    source_ = folder_ / "source";
    sealed_ = folder_ / "sealed";
    output_ = folder_ / "output";
    std::string why = write_source();
    if (why.empty() && !stream::seal_file(kKey, label(), source_, sealed_).ok()) {
      why = "seal_file could not seal the source";
    }
    if (why.empty()) why = read_header();
    if (!why.empty()) remove();
    return why;
  }

  // write_source writes 1 GiB of bytes that differ from one MiB to the
  // next, and flushes them to disk.
  std::string write_source() const {
    std::FILE* file = std::fopen(source_.c_str(), "wb");
    if (file == nullptr) return "cannot write " + source_.string() + ": " + std::strerror(errno);
    std::vector<std::uint8_t> mib(1 << 20);
    std::uint64_t x = 0x9E3779B97F4A7C15u;
    bool ok = true;
    for (std::uint64_t written = 0; ok && written < kStreamFileSize; written += mib.size()) {
      for (auto& b : mib) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<std::uint8_t>(x);
      }
      ok = std::fwrite(mib.data(), 1, mib.size(), file) == mib.size();
    }
    ok = std::fflush(file) == 0 && ok && ::fsync(::fileno(file)) == 0;
    const int error = errno;
    ok = std::fclose(file) == 0 && ok;
    return ok ? "" : "cannot write " + source_.string() + ": " + std::strerror(error);
  }

  // read_header reads the stream's header and derives its subkey, as the
  // library does, for OpenSSL to open the same stream.
  std::string read_header() {
    std::ifstream in(sealed_, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(header_.data()), header_.size())) {
      return "cannot read the stream's header";
    }
    Bytes info(stream::kInfoPrefix.begin(), stream::kInfoPrefix.end());
    info.insert(info.end(), label().begin(), label().end());
    crypto::detail::hkdf_sha256(ByteView(header_).subspan(1), kKey, info, subkey_);
    return "";
  }

  std::string skipped_;
  std::filesystem::path folder_;
  std::filesystem::path source_;
  std::filesystem::path sealed_;
  std::filesystem::path output_;
  stream::Header header_{};
  Bytes32 subkey_{};
};

// file_run runs |job| (true when it succeeded) once per iteration, timed,
// and removes its output after each, untimed.
template <class Job>
void file_run(benchmark::State& state, const char* failure, Job job) {
  const StreamFiles& files = StreamFiles::get();
  if (!files.ready()) {
    state.SkipWithError(files.skipped().c_str());
    return;
  }
  for (auto _ : state) {
    const bool ok = job(files);
    state.PauseTiming();
    files.remove_output();
    if (!ok) {
      state.SkipWithError(failure);
      break;
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kStreamFileSize));
}

// Each file run is one call a repetition, timed by the wall clock: its
// threads' time is what a caller waits for, and so is the flush.
void stream_file_args(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

void thread_counts(benchmark::internal::Benchmark* b) {
  b->ArgName("threads");
  for (const std::int64_t threads : kStreamThreads) b->Arg(threads);
  stream_file_args(b);
}

void BM_stream_seal_file(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  file_run(state, "seal_file failed", [threads](const StreamFiles& files) {
    return stream::seal_file(kKey, label(), files.source(), files.output(), threads).ok();
  });
}
BENCHMARK(BM_stream_seal_file)->Name("stream/seal_file")->Apply(thread_counts);

void BM_stream_open_file(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  file_run(state, "open_file failed", [threads](const StreamFiles& files) {
    return stream::open_file(kKey, label(), files.sealed(), files.output(), threads).ok();
  });
}
BENCHMARK(BM_stream_open_file)->Name("stream/open_file")->Apply(thread_counts);

void BM_stream_seal_file_openssl(benchmark::State& state) {
  file_run(state, "OpenSSL could not seal the source", [](const StreamFiles& files) {
    return bench::openssl_seal_pieces(files.subkey(), files.header(), label(),
                                      files.source().c_str(), files.output().c_str());
  });
}
BENCHMARK(BM_stream_seal_file_openssl)->Name("stream_seal_file/openssl")->Apply(stream_file_args);

void BM_stream_open_file_openssl(benchmark::State& state) {
  file_run(state, "OpenSSL could not open the library's stream", [](const StreamFiles& files) {
    return bench::openssl_open_pieces(files.subkey(), label(), files.sealed().c_str(),
                                      files.output().c_str());
  });
}
BENCHMARK(BM_stream_open_file_openssl)->Name("stream_open_file/openssl")->Apply(stream_file_args);

// The flush to disk alone: 1 GiB written into the page cache as the file
// runs write their output, untimed, then fsync, timed. Every file run pays
// it once whatever its thread count, so it is shown beside their ratios.
void BM_stream_flush(benchmark::State& state) {
  const StreamFiles& files = StreamFiles::get();
  if (!files.ready()) {
    state.SkipWithError(files.skipped().c_str());
    return;
  }
  const std::vector<std::uint8_t> piece(stream::kSealedChunkSize, 0xAB);
  for (auto _ : state) {
    state.PauseTiming();
    std::FILE* file = std::fopen(files.output().c_str(), "wb");
    bool ok = file != nullptr;
    for (std::uint64_t written = 0; ok && written < kStreamFileSize; written += piece.size()) {
      ok = std::fwrite(piece.data(), 1, piece.size(), file) == piece.size();
    }
    ok = ok && std::fflush(file) == 0;
    state.ResumeTiming();
    ok = ok && ::fsync(::fileno(file)) == 0;
    state.PauseTiming();
    if (file != nullptr) std::fclose(file);
    files.remove_output();
    if (!ok) {
      state.SkipWithError("cannot write and flush 1 GiB");
      break;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_stream_flush)->Name("stream/flush")->Apply(stream_file_args);

// One chunk at random of a 64 MiB stream in memory, through an opener made
// once, as a media player seeks. The stream is larger than the last-level
// cache (32 MiB on the machines measured), so that a chunk comes from
// memory, as a file's chunk comes from the page cache.
void BM_stream_open_chunk_at_random(benchmark::State& state) {
  const auto chunks = static_cast<std::uint64_t>(state.range(0));
  const Bytes plaintext(chunks * stream::kChunkSize, 0xAB);
  stream::StreamSealer sealer(kKey, label(), plaintext.size());
  Bytes sealed(sealer.sealed_size());
  std::copy(sealer.header().begin(), sealer.header().end(), sealed.begin());
  for (std::uint64_t i = 0; i < chunks; ++i) {
    const stream::ChunkSpan span = sealer.chunk_span(i);
    sealer.seal_chunk(i, ByteView(plaintext).subspan(span.plaintext_offset, span.plaintext_size),
                      std::span(sealed).subspan(span.sealed_offset, span.sealed_size));
  }
  const std::optional<stream::StreamOpener> opener = stream::StreamOpener::from_header(
      kKey, label(), ByteView(sealed).first(stream::kHeaderSize), sealed.size());
  if (!opener) {
    state.SkipWithError("the stream does not open");
    return;
  }
  Bytes out(stream::kChunkSize);
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  bool opened = true;
  for (auto _ : state) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const std::uint64_t index = x % chunks;
    const stream::ChunkSpan span = opener->chunk_span(index);
    opened &= opener->open_chunk(
        index, ByteView(sealed).subspan(span.sealed_offset, span.sealed_size), out);
    benchmark::ClobberMemory();
  }
  if (!opened) state.SkipWithError("a chunk did not open");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream::kChunkSize));
}
BENCHMARK(BM_stream_open_chunk_at_random)
    ->Name("stream/open_chunk_at_random")
    ->ArgName("chunks")
    ->Arg(1024);

// MemoryRun is the resident memory of one seal_file or open_file of the
// 1 GiB file, run in a child process of its own: its largest resident
// memory (VmHWM in /proc/self/status) after the call less the same before
// it, in KiB.
struct MemoryRun {
  std::string operation;
  unsigned threads = 0;
  long growth_kib = -1;  // -1: not measured
  bool ok = false;
};

// peak_resident_kib reads the process's largest resident memory so far, in
// KiB, or -1.
long peak_resident_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// measure_in_child runs one seal_file (|seal|) or open_file in a forked
// child, which tells its memory through a pipe.
MemoryRun measure_in_child(const StreamFiles& files, bool seal, unsigned threads) {
  MemoryRun run{seal ? "seal_file" : "open_file", threads};
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return run;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    long report[3] = {peak_resident_kib(), -1, 0};
    bool ok = false;
    try {  // the child must never return into the parent's code
      ok = (seal ? stream::seal_file(kKey, label(), files.source(), files.output(), threads)
                 : stream::open_file(kKey, label(), files.sealed(), files.output(), threads))
               .ok();
    } catch (...) {
    }
    report[1] = peak_resident_kib();
    report[2] = ok ? 1 : 0;
    const bool sent = ::write(pipe_fds[1], report, sizeof report) == sizeof report;
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  long report[3] = {-1, -1, 0};
  const bool got = child > 0 && ::read(pipe_fds[0], report, sizeof report) == sizeof report;
  ::close(pipe_fds[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  files.remove_output();
  if (got && report[0] >= 0 && report[1] >= 0) {
    run.growth_kib = report[1] - report[0];
    run.ok = report[2] == 1;
  }
  return run;
}

// measure_stream_memory measures every thread count, sealing and opening.
std::vector<MemoryRun> measure_stream_memory(const StreamFiles& files) {
  std::vector<MemoryRun> runs;
  for (const bool seal : {true, false}) {
    for (const std::int64_t threads : kStreamThreads) {
      runs.push_back(measure_in_child(files, seal, static_cast<unsigned>(threads)));
    }
  }
  return runs;
}

// usable_cores is the number of cores this process may run on.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

// --- the ratios ------------------------------------------------------------

// RatioReporter shows the usual table and keeps each benchmark's median real
// time, from which the closing tables of ratios are made.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // The side-by-side runs print their own ratios and fail with an
      // error when one misses its target: each counts here as one ratio.
      if (run.run_name.str().find("side_by_side") != std::string::npos) {
        ++checked_;
        if (run.error_occurred) {
          ++missed_;
          side_by_side_missed_.push_back(run.run_name.str() + ": " + run.error_message);
        }
      }
      if (run.aggregate_name == "median" || run.aggregate_name.empty()) {
        ns_[run.run_name.str()] = run.GetAdjustedRealTime() * to_ns(run.time_unit);
        cpu_ns_[run.run_name.str()] = run.GetAdjustedCPUTime() * to_ns(run.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // print_ratios prints every ratio with its target; returns how many missed.
  int print_ratios(bool sodium_initialised) {
    std::printf("\nRatios (medians of this run; sodium_init() called by the library: %s%s)\n",
                crypto::detail::argon2id_sodium_vector_code() ? "yes" : "no",
                sodium_initialised ? ", and by the bench" : "");
    print_short_messages();
    print_long_messages();
    print_identity();
    print_contacts();
    print_c_interface();
    print_key_slots();
    print_streams();
    for (const std::string& missed : side_by_side_missed_) std::printf("  MISSED %s\n", missed.c_str());
    std::printf("\n%d of %d ratios within their targets\n", checked_ - missed_, checked_);
    return missed_;
  }

  // set_stream_memory gives the resident memory of the file runs.
  void set_stream_memory(std::vector<MemoryRun> runs) { stream_memory_ = std::move(runs); }

  // write_plot_data writes, per message size, the throughput in GB/s of
  // seal_at_rest, open_at_rest and each library's seal and open.
  void write_plot_data(const std::string& path) const {
    std::ofstream out(path);
    out << "# bytes seal_at_rest open_at_rest";
    for (const auto* library : kAeadLibraries) out << " seal/" << library << " open/" << library;
    out << "\n";
    for (const std::int64_t size : kMessageSizes) {
      if (size == 0) continue;
      const auto gbps = [&](const std::string& name) {
        return static_cast<double>(size) / at(name + suffix(size));
      };
      out << size << ' ' << gbps("seal_at_rest") << ' ' << gbps("open_at_rest");
      for (const auto* library : kAeadLibraries) {
        out << ' ' << gbps(std::string("aead_seal/") + library) << ' '
            << gbps(std::string("aead_open/") + library);
      }
      out << "\n";
    }
  }

 private:
  static constexpr const char* kAeadLibraries[] = {"libsodium", "openssl", "nettle"};
  static constexpr const char* kLibraries[] = {"libsodium", "nettle", "openssl"};

  // fastest is the shortest time of |primitive| among the libraries, with
  // the library's name.
  std::pair<double, std::string> fastest(const std::string& primitive,
                                         const std::string& arg = "") const {
    std::pair<double, std::string> best{std::numeric_limits<double>::infinity(), "none"};
    for (const auto* library : kLibraries) {
      const double ns = at(primitive + "/" + library + arg);
      if (ns > 0 && ns < best.first) best = {ns, library};
    }
    return best;
  }

  // check prints one ratio against its target: at most |limit| when |upper|,
  // at least otherwise.
  void check(const char* what, double ratio, double limit, bool upper) {
    const bool ok = upper ? ratio <= limit : ratio >= limit;
    ++checked_;
    if (!ok) ++missed_;
    std::printf("  %-44s %7.3f  target %s %.2f  %s\n", what, ratio, upper ? "<=" : ">=", limit,
                ok ? "ok" : "MISSED");
  }

  void print_short_messages() {
    std::printf("\nUp to 1 KiB: time against the sum of the fastest parts\n");
    const auto [hkdf, hkdf_library] = fastest("hkdf");
    const double salt = at("getrandom/16");
    std::printf("  parts: getrandom 16 B %.0f ns, HKDF %.0f ns (%s)\n", salt, hkdf,
                hkdf_library.c_str());
    for (const std::int64_t size : kMessageSizes) {
      if (size > 1024) continue;
      const std::string arg = suffix(size);
      const auto [aead_seal, seal_library] = fastest("aead_seal", arg);
      const auto [aead_open, open_library] = fastest("aead_open", arg);
      const double seal = at("seal_at_rest" + arg);
      const double open = at("open_at_rest" + arg);
      char what[96];
      std::snprintf(what, sizeof what, "seal_at_rest %lld B: %.0f / %.0f ns (%s)",
                    static_cast<long long>(size), seal, salt + hkdf + aead_seal,
                    seal_library.c_str());
      check(what, seal / (salt + hkdf + aead_seal), 1.3, true);
      std::snprintf(what, sizeof what, "open_at_rest %lld B: %.0f / %.0f ns (%s)",
                    static_cast<long long>(size), open, hkdf + aead_open, open_library.c_str());
      check(what, open / (hkdf + aead_open), 1.5, true);
    }
  }

  void print_long_messages() {
    std::printf("\nLong messages: throughput against the fastest ChaCha20-Poly1305\n");
    for (const std::int64_t size : kMessageSizes) {
      if (size <= 1024) continue;
      const std::string arg = suffix(size);
      const double limit = size == 70'000 ? 0.8 : 0.85;
      for (const auto& [operation, primitive] :
           {std::pair{"seal_at_rest", "aead_seal"}, std::pair{"open_at_rest", "aead_open"}}) {
        const auto [best, library] = fastest(primitive, arg);
        const double ours = at(operation + arg);
        char what[96];
        std::snprintf(what, sizeof what, "%s %lld B: %.2f / %.2f GB/s (%s)", operation,
                      static_cast<long long>(size), static_cast<double>(size) / ours,
                      static_cast<double>(size) / best, library.c_str());
        check(what, best / ours, limit, false);
      }
    }
  }

  void print_identity() {
    std::printf("\nIdentity: time against its parts\n");
    const auto [ed25519, library] = fastest("ed25519");
    const double generate = at("identity/generate");
    const double from = at("identity/from_encrypted");
    char what[96];
    std::snprintf(what, sizeof what, "generate: %.0f / %.0f ns (%s)", generate,
                  at("getrandom/32") + ed25519, library.c_str());
    check(what, generate / (at("getrandom/32") + ed25519), 1.15, true);
    std::snprintf(what, sizeof what, "from_encrypted: %.0f / %.0f ns", from,
                  at("open_at_rest/32") + ed25519);
    check(what, from / (at("open_at_rest/32") + ed25519), 1.15, true);
    for (const std::int64_t size : bench::kSignedMessageSizes) {
      const std::string arg = suffix(size);
      for (const auto* operation : {"sign", "verify"}) {
        const double ours = at(std::string("identity/") + operation + arg);
        const double alone = at(std::string("ed25519_") + operation + "/libsodium" + arg);
        std::snprintf(what, sizeof what, "%s %lld B: %.0f / %.0f ns (libsodium alone)", operation,
                      static_cast<long long>(size), ours, alone);
        check(what, ours / alone, 1.1, true);
      }
    }
  }

  void print_contacts() {
    std::printf("\nContacts, per contact\n  %-10s %16s %16s %16s\n", "contacts", "to_encrypted",
                "(as pinned)", "from_encrypted");
    for (const std::int64_t size : kBookSizes) {
      const std::string arg = suffix(size);
      const auto n = static_cast<double>(size);
      std::printf("  %-10lld %14.1fns %14.1fns %14.1fns\n", static_cast<long long>(size),
                  at("BM_contacts_to_encrypted" + arg) / n,
                  at("BM_contacts_to_encrypted_as_pinned" + arg) / n,
                  at("BM_contacts_from_encrypted" + arg) / n);
    }
    const auto per = [&](const std::string& name, std::int64_t size) {
      return at(name + suffix(size)) / static_cast<double>(size);
    };
    for (const auto* name : {"BM_contacts_to_encrypted", "BM_contacts_from_encrypted"}) {
      const std::string what = std::string(name + 12) + " at 100000 / at 1000";
      check(what.c_str(), per(name, 100'000) / per(name, 1'000), 1.5, true);
    }
  }

  void print_c_interface() {
    std::printf("\nThe C interface: its call against the C++ call\n");
    for (const std::int64_t size : bench::kCInterfaceSizes) {
      const std::string arg = suffix(size);
      for (const auto* operation : {"seal_at_rest", "open_at_rest"}) {
        const double c = at(std::string("c/") + operation + arg);
        const double cpp = at(operation + arg);
        char what[96];
        std::snprintf(what, sizeof what, "%s %lld B: %.0f / %.0f ns", operation,
                      static_cast<long long>(size), c, cpp);
        check(what, c / cpp, 1.05, true);
      }
    }
  }

  // print_key_slots compares the Argon2id candidates, a passphrase unlock
  // with the library's derivation, and a device key unlock with its parts.
  // A derivation takes a tenth of a second or more, over which a busy
  // machine's other work weighs more than the code does: they are compared
  // by the CPU time they took. The candidates' ratio is shown here; the
  // library's derivation (libsodium for one lane, libargon2 for more) is
  // held to the fastest by argon2id/side_by_side (argon2_bench.cpp).
  void print_key_slots() {
    std::printf("\nKey slots\n");
    const double libargon2 = cpu_at("argon2id/libargon2");
    const double libsodium = cpu_at("argon2id/libsodium");
    std::printf("  %-44s %7.3f  (libargon2 against the fastest; shown only)\n",
                ("Argon2id, CPU: libargon2 " + std::to_string(static_cast<int>(libargon2 / 1e6)) +
                 " ms, libsodium " + std::to_string(static_cast<int>(libsodium / 1e6)) + " ms")
                    .c_str(),
                std::min(libargon2, libsodium) / libargon2);
    char what[96];
    const double passphrase = cpu_at("keyslots/unlock_with_passphrase");
    // A slot of the default cost, one lane, is derived by libsodium.
    std::snprintf(what, sizeof what, "unlock_with_passphrase: %.0f / %.0f ms", passphrase / 1e6,
                  libsodium / 1e6);
    check(what, passphrase / libsodium, 1.1, true);
    const double device = at("keyslots/unlock_with_device_key");
    const double parts = at("keyslots/device_key_unlock_parts");
    std::snprintf(what, sizeof what, "unlock_with_device_key: %.0f / %.0f ns", device, parts);
    check(what, device / parts, 1.3, true);
  }

  // print_streams compares seal_file and open_file of a 1 GiB file with
  // OpenSSL's cipher doing the same file work, the thread counts with one
  // thread, and a chunk read at random with its parts, and holds the file
  // runs' resident memory to its limit. The file runs are timed by the wall
  // clock, as every ratio here but the key slots' is: their threads' time is
  // what a caller waits for, and each output's flush to disk is part of it.
  void print_streams() {
    std::printf("\nStreams: a 1 GiB file, wall time, each output flushed to disk\n");
    const StreamFiles* files = StreamFiles::made();
    if (files == nullptr) {
      std::printf("  not run\n");
    } else if (!files->ready()) {
      std::printf("  skipped: %s\n", files->skipped().c_str());
    } else {
      print_stream_files();
    }
    const double random = at("stream/open_chunk_at_random/chunks:1024");
    if (random > 0) {
      std::printf("\nStreams: one chunk of a 64 MiB stream in memory, at random, wall time\n");
      const auto [aead_open, library] = fastest("aead_open", "/65536");
      const auto [hkdf, hkdf_library] = fastest("hkdf");
      char what[96];
      std::snprintf(what, sizeof what, "open_chunk: %.0f / %.0f + %.0f ns (%s, %s)", random,
                    aead_open, hkdf, library.c_str(), hkdf_library.c_str());
      check(what, random / (aead_open + hkdf), 1.2, true);
    }
    if (files != nullptr && files->ready()) print_stream_memory();
  }

  void print_stream_files() {
    const auto rate = [](double ns) { return static_cast<double>(kStreamFileSize) / ns; };
    std::printf(
        "  parts: OpenSSL's ChaCha20-Poly1305 of 64 KiB alone, in memory: seal %.2f, open"
        " %.2f GB/s;\n  the flush of 1 GiB alone: %.0f ms, in every run whatever its"
        " threads\n",
        65536 / at("aead_seal/openssl/65536"), 65536 / at("aead_open/openssl/65536"),
        at(std::string("stream/flush") + kFileRun) / 1e6);
    for (const auto* operation : {"seal_file", "open_file"}) {
      const double openssl = at(std::string("stream_") + operation + "/openssl" + kFileRun);
      const double one = at(std::string("stream/") + operation + "/threads:1" + kFileRun);
      char what[96];
      std::snprintf(what, sizeof what, "%s, 1 thread: %.2f / %.2f GB/s (openssl)", operation,
                    rate(one), rate(openssl));
      check(what, openssl / one, 0.9, false);
    }
    const unsigned cores = usable_cores();
    for (const auto* operation : {"seal_file", "open_file"}) {
      const double one = at(std::string("stream/") + operation + "/threads:1" + kFileRun);
      for (const auto& [threads, limit] : {std::pair{2, 1.6}, std::pair{4, 3.0}}) {
        const double many = at(std::string("stream/") + operation +
                               "/threads:" + std::to_string(threads) + kFileRun);
        char what[96];
        std::snprintf(what, sizeof what, "%s, %d threads against 1: %.0f / %.0f ms", operation,
                      threads, many / 1e6, one / 1e6);
        if (cores < static_cast<unsigned>(threads)) {
          std::printf("  %-44s skipped: %u cores here\n", what, cores);
        } else {
          check(what, one / many, limit, false);
        }
      }
    }
    std::printf("  (%u cores here)\n", cores);
  }

  void print_stream_memory() {
    std::printf(
        "\nStreams: resident memory of a 1 GiB file run, in a child process each\n"
        "(its VmHWM in /proc/self/status after the call less before it)\n");
    for (const MemoryRun& run : stream_memory_) {
      char what[96];
      std::snprintf(what, sizeof what, "%s, %u thread%s: MiB above the start%s",
                    run.operation.c_str(), run.threads, run.threads == 1 ? "" : "s",
                    run.ok ? "" : " (the call failed)");
      const double mib = run.growth_kib < 0 || !run.ok
                             ? std::numeric_limits<double>::infinity()
                             : static_cast<double>(run.growth_kib) / 1024.0;
      check(what, mib, 16, true);
    }
  }

  // suffix is "/N", the argument part of a benchmark's name.
  static std::string suffix(std::int64_t n) {
    std::string out = "/";
    out += std::to_string(n);
    return out;
  }
  static double to_ns(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond:
        return 1;
      case benchmark::kMicrosecond:
        return 1e3;
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kSecond:
        return 1e9;
    }
    return 1;
  }
  double at(const std::string& name) const {
    const auto found = ns_.find(name);
    return found == ns_.end() ? 0.0 : found->second;
  }
  double cpu_at(const std::string& name) const {
    const auto found = cpu_ns_.find(name);
    return found == cpu_ns_.end() ? 0.0 : found->second;
  }

  std::map<std::string, double> ns_;
  std::map<std::string, double> cpu_ns_;
  std::vector<MemoryRun> stream_memory_;
  int checked_ = 0;
  int missed_ = 0;
  std::vector<std::string> side_by_side_missed_;
};

// take_flag removes |name| (as "--name" or "--name=value") from the command
// line and gives its value ("" for a bare flag), or nullopt when absent.
std::optional<std::string> take_flag(int& argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.substr(0, 2) != "--" || arg.substr(2, name.size()) != name) continue;
    const std::string_view rest = arg.substr(2 + name.size());
    if (!rest.empty() && rest[0] != '=') continue;
    std::copy(argv + i + 1, argv + argc, argv + i);
    --argc;
    return std::string(rest.empty() ? rest : rest.substr(1));
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const bool init = take_flag(argc, argv, "sodium-init").has_value();
  const std::optional<std::string> plot = take_flag(argc, argv, "plot-data");
  if (const auto dir = take_flag(argc, argv, "stream-dir")) g_stream_parent = *dir;
  if (init && sodium_init() < 0) return 1;
  bench::register_candidates();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (StreamFiles* files = StreamFiles::made(); files != nullptr && files->ready()) {
    reporter.set_stream_memory(measure_stream_memory(*files));
    files->remove();
  }
  int missed = reporter.print_ratios(init);
  missed += bench::print_random_source_ratios();
  if (plot) reporter.write_plot_data(*plot);
  benchmark::Shutdown();
  return missed == 0 ? 0 : 1;
}

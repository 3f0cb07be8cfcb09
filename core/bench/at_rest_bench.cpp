// Benchmarks of the at-rest layer beside the primitives it is made of, in one
// run, with a closing table of the ratios between them.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/random.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "crypto_internal.hpp"
#include "kestrom_core/kestrom_core.hpp"

namespace {

using namespace kestrom;

const Bytes32 kKey = {1, 2, 3, 4, 5, 6, 7, 8};
const std::vector<std::int64_t> kSizes = {0, 32, 64, 1 << 10, 64 << 10, 1 << 20};
const std::vector<std::int64_t> kBookSizes = {10, 1'000, 100'000};

ByteView label() {
  return as_bytes(identity::kIdentityLabel);
}

Bytes plaintext_of(const benchmark::State& state) {
  return Bytes(static_cast<std::size_t>(state.range(0)), 0xAB);
}

void size_args(benchmark::internal::Benchmark* b) {
  for (const std::int64_t size : kSizes) b->Arg(size);
}

// --- sealing and its parts -------------------------------------------------

void BM_seal_at_rest(benchmark::State& state) {
  const Bytes plaintext = plaintext_of(state);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::seal_at_rest(kKey, label(), plaintext));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_seal_at_rest)->Apply(size_args);

void BM_open_at_rest(benchmark::State& state) {
  const Bytes envelope = crypto::seal_at_rest(kKey, label(), plaintext_of(state));
  for (auto _ : state) benchmark::DoNotOptimize(crypto::open_at_rest(kKey, label(), envelope));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_open_at_rest)->Apply(size_args);

void BM_getrandom_16(benchmark::State& state) {
  std::uint8_t salt[16];
  for (auto _ : state) {
    benchmark::DoNotOptimize(getrandom(salt, sizeof salt, 0));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_getrandom_16)->Apply(size_args);

void BM_subkey(benchmark::State& state) {
  const std::uint8_t salt[16] = {9};
  for (auto _ : state)
    benchmark::DoNotOptimize(crypto::detail::at_rest_subkey(kKey, salt, label()));
}
BENCHMARK(BM_subkey)->Apply(size_args);

void BM_raw_encrypt(benchmark::State& state) {
  const Bytes plaintext = plaintext_of(state);
  Bytes out(plaintext.size() + crypto::kTagSize);
  const crypto::Nonce nonce{};
  for (auto _ : state) {
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(),
                                              plaintext.size(), label().data(), label().size(),
                                              nullptr, nonce.data(), kKey.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_raw_encrypt)->Apply(size_args);

void BM_raw_decrypt(benchmark::State& state) {
  const crypto::Nonce nonce{};
  const Bytes sealed = crypto::seal(kKey, nonce, label(), plaintext_of(state));
  Bytes out(sealed.size() - crypto::kTagSize);
  for (auto _ : state) {
    unsigned long long written = 0;
    benchmark::DoNotOptimize(crypto_aead_chacha20poly1305_ietf_decrypt(
        out.data(), &written, nullptr, sealed.data(), sealed.size(), label().data(), label().size(),
        nonce.data(), kKey.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_raw_decrypt)->Apply(size_args);

// --- identity --------------------------------------------------------------

void BM_identity_generate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(identity::Identity::generate());
}
BENCHMARK(BM_identity_generate);

void BM_identity_to_encrypted(benchmark::State& state) {
  const auto id = identity::Identity::generate();
  for (auto _ : state) benchmark::DoNotOptimize(id.to_encrypted(kKey));
}
BENCHMARK(BM_identity_to_encrypted);

void BM_identity_from_encrypted(benchmark::State& state) {
  const Bytes blob = identity::Identity::generate().to_encrypted(kKey);
  for (auto _ : state) benchmark::DoNotOptimize(identity::Identity::from_encrypted(kKey, blob));
}
BENCHMARK(BM_identity_from_encrypted);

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

// --- the ratios ------------------------------------------------------------

// RatioReporter shows the usual table and keeps each benchmark's median real
// time, from which the closing table of ratios is made.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name == "median" || run.aggregate_name.empty()) {
        ns_[run.run_name.str()] = run.GetAdjustedRealTime() * to_ns(run.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf("\n%-10s %12s %12s %8s %12s %12s %8s\n", "size", "seal_at_rest", "parts", "ratio",
                "open_at_rest", "parts", "ratio");
    for (const std::int64_t size : kSizes) {
      const std::string arg = suffix(size);
      const double seal = at("BM_seal_at_rest" + arg);
      const double seal_parts =
          at("BM_getrandom_16" + arg) + at("BM_subkey" + arg) + at("BM_raw_encrypt" + arg);
      const double open = at("BM_open_at_rest" + arg);
      const double open_parts = at("BM_subkey" + arg) + at("BM_raw_decrypt" + arg);
      std::printf("%-10lld %10.0fns %10.0fns %8.3f %10.0fns %10.0fns %8.3f\n",
                  static_cast<long long>(size), seal, seal_parts, seal / seal_parts, open,
                  open_parts, open / open_parts);
    }
    std::printf("\n%-10s %22s %22s %22s\n", "contacts", "to_encrypted/contact",
                "(as pinned)/contact", "from_encrypted/contact");
    for (const std::int64_t size : kBookSizes) {
      const std::string arg = suffix(size);
      const auto n = static_cast<double>(size);
      std::printf("%-10lld %20.1fns %20.1fns %20.1fns\n", static_cast<long long>(size),
                  at("BM_contacts_to_encrypted" + arg) / n,
                  at("BM_contacts_to_encrypted_as_pinned" + arg) / n,
                  at("BM_contacts_from_encrypted" + arg) / n);
    }
    const auto per = [&](const std::string& name, std::int64_t size) {
      return at(name + suffix(size)) / static_cast<double>(size);
    };
    std::printf(
        "per-contact cost, 100000 / 1000: to_encrypted %.3f, from_encrypted %.3f\n",
        per("BM_contacts_to_encrypted", 100'000) / per("BM_contacts_to_encrypted", 1'000),
        per("BM_contacts_from_encrypted", 100'000) / per("BM_contacts_from_encrypted", 1'000));
  }

 private:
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

  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  // An application that uses libsodium calls this itself; the library never
  // does. The raw primitives below run on the same implementations.
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}

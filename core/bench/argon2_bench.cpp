// A passphrase derivation at the default cost through the library's path,
// side by side with the fastest Argon2id on the machine: libsodium's
// crypto_pwhash_argon2id after sodium_init() (its vector code) and
// libargon2's argon2id_hash_raw, each called directly. The three run in
// interleaved rounds, in an order that turns each round, so that a busy
// machine's other work weighs on each alike (the rounds are its
// repetitions: it runs once, whatever the run's repetitions); each is timed by the CPU time
// of its thread, as the key slots' other figures are. The target: the
// library's derivation at 0.9 of the fastest or better.
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <string_view>
#include <vector>

#include "crypto_internal.hpp"
#include "kestrom_core/keyslots.hpp"

namespace kestrom::bench {
namespace {

constexpr double kTarget = 0.9;
constexpr int kRounds = 5;
const std::uint8_t kSalt[16] = {7};
constexpr std::string_view kPassphrase = "correct horse battery staple";

double thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_argon2id_side_by_side(benchmark::State& state) {
  if (sodium_init() < 0) {
    state.SkipWithError("sodium_init failed");
    return;
  }
  const keyslots::PassphraseCost cost = keyslots::default_passphrase_cost();
  const crypto::detail::Argon2Cost argon2_cost{cost.time_cost, cost.memory_kib, cost.lanes};
  const auto* passphrase = reinterpret_cast<const std::uint8_t*>(kPassphrase.data());
  std::array<std::uint8_t, 32> out{};
  bool failed = false;
  struct Candidate {
    const char* name;
    std::function<void()> derive;
    std::vector<double> cpu_ns;
  };
  std::array<Candidate, 3> candidates = {{
      {"library",
       [&] {
         crypto::detail::argon2id({passphrase, kPassphrase.size()}, kSalt, {}, {}, argon2_cost,
                                  out);
       },
       {}},
      {"libsodium",
       [&] {
         failed |=
             crypto_pwhash_argon2id(out.data(), out.size(), kPassphrase.data(), kPassphrase.size(),
                                    kSalt, cost.time_cost, std::size_t{cost.memory_kib} * 1024,
                                    crypto_pwhash_argon2id_ALG_ARGON2ID13) != 0;
       },
       {}},
      {"libargon2",
       [&] {
         failed |= argon2id_hash_raw(cost.time_cost, cost.memory_kib, cost.lanes,
                                     kPassphrase.data(), kPassphrase.size(), kSalt, sizeof kSalt,
                                     out.data(), out.size()) != ARGON2_OK;
       },
       {}},
  }};
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        Candidate& c = candidates[(i + static_cast<std::size_t>(round)) % candidates.size()];
        const double start = thread_cpu_ns();
        c.derive();
        c.cpu_ns.push_back(thread_cpu_ns() - start);
        benchmark::DoNotOptimize(out);
      }
    }
  }
  if (failed) {
    state.SkipWithError("a candidate library refused the default cost");
    return;
  }
  const double library = median(candidates[0].cpu_ns);
  const double libsodium = median(candidates[1].cpu_ns);
  const double libargon2 = median(candidates[2].cpu_ns);
  const double fastest = std::min(libsodium, libargon2);
  const double ratio = fastest / library;
  state.counters["library_ms"] = library / 1e6;
  state.counters["libsodium_ms"] = libsodium / 1e6;
  state.counters["libargon2_ms"] = libargon2 / 1e6;
  state.counters["of_fastest"] = ratio;
  std::printf(
      "Argon2id at the default cost, CPU, median of %d interleaved rounds: library %.0f ms,"
      " libsodium %.0f ms, libargon2 %.0f ms\n  the library's derivation against the fastest"
      " (%s): %.3f  target >= %.2f  %s\n",
      kRounds, library / 1e6, libsodium / 1e6, libargon2 / 1e6,
      libsodium <= libargon2 ? "libsodium" : "libargon2", ratio, kTarget,
      ratio >= kTarget ? "ok" : "MISSED");
  if (ratio < kTarget) state.SkipWithError("the library's derivation missed its target");
}
BENCHMARK(BM_argon2id_side_by_side)
    ->Name("argon2id/side_by_side")
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrom::bench

// The random source in the benchmarks: a 64-byte seal_at_rest against its
// parts, and a 16-byte draw through the vDSO beside the same draw through
// the system call, with the seal timed on each path. Side by side, in one
// process: each round times every operation in turn, starting from a
// different one each round, over enough calls to take about a millisecond,
// and each figure is the median of its rounds, so that the machine's other
// work weighs on all of them alike.
#include "random_bench.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "crypto_internal.hpp"
#include "kestrom_core/crypto.hpp"
#include "kestrom_core/identity.hpp"
#include "random_source.hpp"

namespace kestrom::bench {
namespace {

namespace source = crypto::detail::random_source_testing;

constexpr int kRounds = 15;
constexpr double kRoundNs = 1e6;
constexpr double kSealTarget = 1.25;

const Bytes32 kKey = {1, 2, 3, 4, 5, 6, 7, 8};

// Operation is one thing timed: |call|, with this thread's draws through
// the system call when |system_call_only|.
struct Operation {
  Operation(const char* operation_name, std::function<void()> operation,
            bool through_system_call = false)
      : name(operation_name), call(std::move(operation)), system_call_only(through_system_call) {}

  const char* name;
  std::function<void()> call;
  bool system_call_only;
  std::int64_t calls = 0;
  std::vector<double> ns;

  double time_calls(std::int64_t n) {
    source::set_system_call_only(system_call_only);
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < n; ++i) call();
    const auto end = std::chrono::steady_clock::now();
    source::set_system_call_only(false);
    return std::chrono::duration<double, std::nano>(end - start).count();
  }

  // calibrate sets the calls of a round: about kRoundNs of them.
  void calibrate() {
    std::int64_t n = 1;
    double took = time_calls(n);
    while (took < kRoundNs / 10 && n < (std::int64_t{1} << 30)) {
      n *= 2;
      took = time_calls(n);
    }
    calls = std::max<std::int64_t>(
        1, static_cast<std::int64_t>(kRoundNs / took * static_cast<double>(n)));
  }

  void round() { ns.push_back(time_calls(calls) / static_cast<double>(calls)); }

  double median() const {
    std::vector<double> sorted = ns;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
};

}  // namespace

int print_random_source_ratios() {
  const ByteView label = as_bytes(identity::kIdentityLabel);
  const Bytes plaintext(64, 0xAB);
  std::array<std::uint8_t, crypto::kSaltSize> salt{};
  Bytes sealed(plaintext.size() + crypto::kTagSize);
  const crypto::detail::Subkey subkey = crypto::detail::at_rest_subkey(kKey, salt, label);

  const auto seal = [&] { benchmark::DoNotOptimize(crypto::seal_at_rest(kKey, label, plaintext)); };
  const auto draw = [&] {
    crypto::detail::fill_random(salt);
    benchmark::ClobberMemory();
  };
  std::vector<Operation> operations;
  operations.emplace_back("seal_at_rest 64 B", seal);
  operations.emplace_back("seal_at_rest 64 B, system call", seal, true);
  operations.emplace_back("draw 16 B", draw);
  operations.emplace_back("draw 16 B, system call", draw, true);
  operations.emplace_back(
      "HKDF", [&] { benchmark::DoNotOptimize(crypto::detail::at_rest_subkey(kKey, salt, label)); });
  operations.emplace_back("AEAD 64 B", [&] {
    crypto::detail::seal_into(subkey.view(), crypto::detail::kAtRestNonce, label, plaintext,
                              sealed);
    benchmark::ClobberMemory();
  });
  for (Operation& operation : operations) operation.calibrate();
  for (int r = 0; r < kRounds; ++r) {
    for (std::size_t i = 0; i < operations.size(); ++i) {
      operations[(i + static_cast<std::size_t>(r)) % operations.size()].round();
    }
  }
  const auto at = [&](std::size_t i) { return operations[i].median(); };
  const bool vdso = source::path() == source::Path::vdso;
  std::printf("\nThe random source: side by side, medians of %d interleaved rounds\n", kRounds);
  if (vdso) {
    std::printf("  (draws through the vDSO's generator)\n");
  } else {
    std::printf("  (draws through the system call: %s)\n", source::fallback_reason());
  }
  for (const Operation& operation : operations) {
    std::printf("  %-44s %7.0f ns\n", operation.name, operation.median());
  }
  std::printf("  %-44s %7.1f  (shown only)\n", "draw 16 B: the system call / this path",
              at(3) / at(2));
  const double parts = at(2) + at(4) + at(5);
  char what[96];
  std::snprintf(what, sizeof what, "seal_at_rest 64 B: %.0f / %.0f ns", at(0), parts);
  const double ratio = at(0) / parts;
  const bool ok = ratio <= kSealTarget;
  std::printf("  %-44s %7.3f  target <= %.2f  %s\n", what, ratio, kSealTarget,
              ok ? "ok" : "MISSED");
  return ok ? 0 : 1;
}

}  // namespace kestrom::bench

// What one unlock may cost in all, side by side with one unlock of the
// default cost: a key file of eight passphrase slots, none of which the
// passphrase opens, their costs written into the file as a tampered or
// foreign file may have them. By default an unlock does at most four times
// the default cost's work, whatever the file. The file at the per-slot
// limits is held to 4 (nothing of it is derived). The file of default-cost
// slots derives four of them: four derivations against one unlock, which
// is one derivation and a little more, so its ratio is just under 4, and it
// is held to 4.2, the slack being this shared machine's noise between
// rounds (5 %). The file whose first slot takes the whole bound in one
// 256 MiB derivation does four times the default's work, and takes a little
// longer than that, since a pass over 256 MiB misses the caches and faults
// in pages more than four over 64 MiB do: it is shown, not held to a
// target. Each case runs in interleaved rounds, in an order that turns each
// round, timed by the CPU time of its thread, as the other key slot figures
// are; a ratio is the median over the rounds of each round's own ratio.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrom_core/keyslots.hpp"

namespace kestrom::bench {
namespace {

constexpr int kRounds = 7;
const Bytes32 kStorageKey = {4, 3, 2, 1};

double thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// eight_slots is a file of eight passphrase slots, each rewritten to
// |cost|: it reads, and no passphrase opens it.
std::optional<keyslots::KeySlots> eight_slots(const keyslots::PassphraseCost& cost) {
  using namespace keyslots;
  KeySlots set(kStorageKey);
  for (std::size_t i = 0; i < kMaxSlots; ++i) {
    if (!set.add_passphrase(kStorageKey, "not the one", minimum_passphrase_cost()))
      return std::nullopt;
  }
  Bytes file = set.to_bytes();
  for (std::size_t slot = kKeyFileHeaderSize; slot < file.size(); slot += kPassphraseSlotSize) {
    const std::size_t at = slot + 1 + kSlotSaltSize;
    for (std::size_t i = 0; i < 4; ++i) {
      file[at + i] = static_cast<std::uint8_t>(cost.time_cost >> (24 - 8 * i));
      file[at + 4 + i] = static_cast<std::uint8_t>(cost.memory_kib >> (24 - 8 * i));
    }
    file[at + 8] = cost.lanes;
  }
  return KeySlots::from_bytes(file);
}

void BM_unlock_bounded_side_by_side(benchmark::State& state) {
  using namespace keyslots;
  const PassphraseCost by_default = default_passphrase_cost();
  const PassphraseLimits limits = default_passphrase_limits();
  KeySlots one(kStorageKey);
  if (!one.add_passphrase(kStorageKey, "the one", by_default)) {
    state.SkipWithError("no slot");
    return;
  }
  struct Case {
    std::string name;
    std::optional<KeySlots> file;
    double target;  // 0: shown only
    std::vector<double> cpu_ns;
  };
  std::array<Case, 3> cases = {{
      {"eight slots at the per-slot limits (t = 12, 256 MiB)",
       eight_slots({limits.max_time_cost, limits.max_memory_kib, 1}),
       4.0,
       {}},
      {"eight slots of the default cost", eight_slots(by_default), 4.2, {}},
      {"eight slots of t = 3, 256 MiB (each the whole bound)",
       eight_slots({3, 256 * 1024, 1}),
       false,
       {}},
  }};
  for (const Case& c : cases) {
    if (!c.file) {
      state.SkipWithError("a file did not read");
      return;
    }
  }
  std::vector<double> default_unlock;
  bool wrong = false;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (std::size_t i = 0; i <= cases.size(); ++i) {
        const std::size_t which = (i + static_cast<std::size_t>(round)) % (cases.size() + 1);
        const double start = thread_cpu_ns();
        if (which == cases.size()) {
          wrong |= !one.unlock_with_passphrase("the one").has_value();
          default_unlock.push_back(thread_cpu_ns() - start);
        } else {
          wrong |= cases[which].file->unlock_with_passphrase("the one").has_value();
          cases[which].cpu_ns.push_back(thread_cpu_ns() - start);
        }
      }
    }
  }
  if (wrong) {
    state.SkipWithError("an unlock gave the wrong answer");
    return;
  }
  const double one_unlock = median(default_unlock);
  state.counters["default_unlock_ms"] = one_unlock / 1e6;
  std::printf(
      "One unlock in all, default limits, CPU, median of %d interleaved rounds, against one"
      " unlock of the default cost (%.0f ms):\n",
      kRounds, one_unlock / 1e6);
  bool missed = false;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::vector<double> ratios;
    for (std::size_t round = 0; round < c.cpu_ns.size(); ++round)
      ratios.push_back(c.cpu_ns[round] / default_unlock[round]);
    const double ns = median(c.cpu_ns);
    const double ratio = median(ratios);
    state.counters["ratio_" + std::to_string(i)] = ratio;
    if (c.target == 0) {
      std::printf("  %-54s %8.1f ms %7.3f  (work 4.00; shown only)\n", c.name.c_str(), ns / 1e6,
                  ratio);
      continue;
    }
    missed |= ratio > c.target;
    std::printf("  %-54s %8.1f ms %7.3f  target <= %.2f  %s\n", c.name.c_str(), ns / 1e6, ratio,
                c.target, ratio <= c.target ? "ok" : "MISSED");
  }
  if (missed) state.SkipWithError("an unlock went past its bound");
}
BENCHMARK(BM_unlock_bounded_side_by_side)
    ->Name("keyslots/unlock_bounded_side_by_side")
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrom::bench

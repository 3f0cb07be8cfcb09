// What the benchmarks share: the message sizes, and registration.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace kestrom::bench {

// The sizes of every message benchmark: empty, an identity seed, the sealing
// check's plaintext, 1 KiB, 64 KiB, a book of about 1,000 contacts (70 KB)
// and 1 MiB.
inline const std::vector<std::int64_t> kMessageSizes = {0,        32,     64,     1 << 10,
                                                        64 << 10, 70'000, 1 << 20};

// The sizes of the messages that are signed and verified: a prekey-sized one
// and 1 KiB.
inline const std::vector<std::int64_t> kSignedMessageSizes = {64, 1 << 10};

// The sizes at which the C interface is measured against the C++ calls.
inline const std::vector<std::int64_t> kCInterfaceSizes = {64, 1 << 20};

inline void c_interface_sizes(benchmark::internal::Benchmark* b) {
  for (const std::int64_t size : kCInterfaceSizes) b->Arg(size);
}

inline void message_sizes(benchmark::internal::Benchmark* b) {
  for (const std::int64_t size : kMessageSizes) b->Arg(size);
}

// register_candidates registers the candidate libraries' primitives.
void register_candidates();

}  // namespace kestrom::bench

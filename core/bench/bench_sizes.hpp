// What the benchmarks share: the message sizes, registration, and the
// candidate that the stream file functions are measured against.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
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

// openssl_seal_pieces seals the file |source| into |destination| as a
// stream, on one thread, with OpenSSL's ChaCha20-Poly1305 under |key| (the
// stream's subkey) and |aad| (its label), after |header|: each 64 KiB piece
// read at its offset, sealed in place with its nonce and written at its
// place, then the destination flushed to disk. openssl_open_pieces opens
// such a stream into its plaintext the same way. Both tell whether every
// read, write and tag succeeded.
bool openssl_seal_pieces(std::span<const std::uint8_t, 32> key,
                         std::span<const std::uint8_t> header, std::span<const std::uint8_t> aad,
                         const char* source, const char* destination);
bool openssl_open_pieces(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> aad,
                         const char* source, const char* destination);

}  // namespace kestrom::bench

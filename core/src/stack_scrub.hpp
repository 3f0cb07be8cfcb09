// Wiping what the crypto libraries leave on the stack.
//
// The libraries this module calls keep their working state (key words,
// keystream blocks, hash and HMAC states) in local variables that they do not
// wipe before returning, so it stays in their dead stack frames until
// something else overwrites it. Right after such a call, scrub_stack<Depth>()
// overwrites with zeros the Depth bytes just below the caller's frame, where
// those frames lay; each caller names the depth that its call is measured to
// use, with room to spare (the residue test checks that nothing survives).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrom_core/bytes.hpp"

namespace kestrom::crypto::detail {

// kScrubDepth is the scrub after a call into a crypto library. Measured with
// the libraries of Debian 12 (deepest frames from the caller's stack pointer,
// steady state): libsodium's ChaCha20-Poly1305 about 1,000 bytes (2,300 after
// sodium_init() picks its AVX2 code), OpenSSL's 630, nettle's HMAC-SHA-256
// 680, libsodium's Ed25519 key generation 1,440. The first call of a library
// function through the PLT also runs the dynamic linker's symbol binding,
// which saves every vector register below it: 3,600 bytes at most. 8 KiB
// covers all of these twice over and costs about 0.1 us.
inline constexpr std::size_t kScrubDepth = std::size_t{8} * 1024;

// scrub_stack zeroes Depth bytes of stack directly below the caller's frame.
// It must not be inlined (its frame is what lies over the dead frames) and it
// calls nothing, so that no call of its own, and no first-call symbol binding
// with the registers it saves, lands below the bytes it has just cleared.
template <std::size_t Depth = kScrubDepth>
[[gnu::noinline]] void scrub_stack() noexcept {
  static_assert(Depth % 8 == 0);
  alignas(16) std::uint64_t area[Depth / 8];
#if defined(__x86_64__)
  std::uint64_t* at = area;
  std::size_t words = Depth / 8;
  asm volatile("rep stosq" : "+D"(at), "+c"(words) : "a"(std::uint64_t{0}) : "memory");
#else
  secure_wipe(area, sizeof area);
#endif
  // The zeros must reach memory even though nothing reads them.
  asm volatile("" : : "r"(area) : "memory");
}

}  // namespace kestrom::crypto::detail

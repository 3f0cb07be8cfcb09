// Ed25519 (RFC 8032): the one place that calls the library that computes it.
// libsodium computes it, by measurement (docs/performance.md): a public key
// from a seed in 16 us, against nettle's 25 and OpenSSL's 31. The secret key
// forms it takes and writes live in wiped holders, and the stack its SHA-512
// and scalar multiplication used is wiped after each call that handles a
// secret (see stack_scrub.hpp).
#include <sodium.h>

#include <algorithm>

#include "crypto_internal.hpp"
#include "stack_scrub.hpp"

namespace kestrom::crypto::detail {

static_assert(crypto_sign_SEEDBYTES == 32);
static_assert(crypto_sign_PUBLICKEYBYTES == 32);
static_assert(crypto_sign_BYTES == kEd25519SignatureSize);

namespace {

// libsodium's secret key form: the seed, then the public key.
using SecretKey = SecretArray<crypto_sign_SECRETKEYBYTES>;

// An empty message may come as a null pointer, which libsodium would hash from.
const std::uint8_t* message_data(ByteView message) noexcept {
  static constexpr std::uint8_t kNoMessage = 0;
  return message.empty() ? &kNoMessage : message.data();
}

}  // namespace

Bytes32 ed25519_public_key(const SecretArray<32>& seed) noexcept {
  Bytes32 public_key{};
  {
    SecretKey secret_key;
    crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
  }
  scrub_stack();
  return public_key;
}

void ed25519_sign(const SecretArray<32>& seed, const Bytes32& public_key, ByteView message,
                  std::span<std::uint8_t, kEd25519SignatureSize> signature) noexcept {
  {
    // Put together from what the identity holds, rather than derived from
    // the seed again, which would cost as much as the signature itself.
    SecretKey secret_key;
    std::copy(public_key.begin(), public_key.end(),
              std::copy(seed.view().begin(), seed.view().end(), secret_key.data()));
    crypto_sign_detached(signature.data(), nullptr, message_data(message), message.size(),
                         secret_key.data());
  }
  scrub_stack();
}

bool ed25519_verify(const Bytes32& public_key, ByteView message, ByteView signature) noexcept {
  if (signature.size() != kEd25519SignatureSize) return false;
  // libsodium refuses a non-canonical S, a non-canonical or small-order R or
  // public key, and a public key that is not a point: the strict rules. Only
  // public values pass through it, so its stack is left as it is.
  return crypto_sign_verify_detached(signature.data(), message_data(message), message.size(),
                                     public_key.data()) == 0;
}

}  // namespace kestrom::crypto::detail

// Ed25519 key generation from a seed (RFC 8032): the one place that calls
// the library that computes it. libsodium computes it, by measurement
// (docs/performance.md): 16 us, against nettle's 25 and OpenSSL's 31. The
// 64-byte secret key it writes lives in a wiped holder, and the stack its
// SHA-512 and scalar multiplication used is wiped after the call (see
// stack_scrub.hpp).
#include <sodium.h>

#include "crypto_internal.hpp"
#include "stack_scrub.hpp"

namespace kestrom::crypto::detail {

static_assert(crypto_sign_SEEDBYTES == 32);
static_assert(crypto_sign_PUBLICKEYBYTES == 32);

Bytes32 ed25519_public_key(const SecretArray<32>& seed) noexcept {
  Bytes32 public_key{};
  {
    // libsodium's secret key form holds the seed again, then the public key.
    SecretArray<crypto_sign_SECRETKEYBYTES> secret_key;
    crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
  }
  scrub_stack();
  return public_key;
}

}  // namespace kestrom::crypto::detail

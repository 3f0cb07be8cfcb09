#include "kestrom_core/identity.hpp"

#include <sodium.h>

#include <algorithm>

#include "crypto_internal.hpp"

namespace kestrom::identity {

static_assert(crypto_sign_SEEDBYTES == 32);
static_assert(crypto_sign_PUBLICKEYBYTES == 32);
static_assert(kIdentityBlobSize == crypto_sign_SEEDBYTES + crypto::kEnvelopeOverhead);

Identity::Identity(const SecretArray<32>& seed) noexcept : seed_(seed) {
  // libsodium's secret key form holds the seed again, followed by the public
  // key; it is only needed here, and wiped.
  SecretArray<crypto_sign_SECRETKEYBYTES> secret_key;
  crypto_sign_seed_keypair(public_key_.data(), secret_key.data(), seed_.data());
}

Identity Identity::generate() {
  SecretArray<32> seed;
  crypto::detail::fill_random(seed.span());
  return Identity(seed);
}

Bytes32 Identity::public_key() const noexcept {
  return public_key_;
}

Bytes Identity::to_encrypted(const Bytes32& storage_key) const {
  const SecretArray<32> secret = seed_;
  return crypto::seal_at_rest(storage_key, as_bytes(kIdentityLabel), secret.view());
}

std::optional<Identity> Identity::from_encrypted(const Bytes32& storage_key, ByteView blob) {
  const std::optional<SecretBytes> plaintext =
      crypto::detail::open_at_rest_as<SecretBytes>(storage_key, as_bytes(kIdentityLabel), blob);
  if (!plaintext || plaintext->size() != SecretArray<32>::size()) return std::nullopt;
  SecretArray<32> seed;
  std::copy(plaintext->begin(), plaintext->end(), seed.data());
  return Identity(seed);
}

}  // namespace kestrom::identity

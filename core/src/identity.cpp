#include "kestrom_core/identity.hpp"

#include <algorithm>

#include "crypto_internal.hpp"

namespace kestrom::identity {

static_assert(kIdentityBlobSize == SecretArray<32>::size() + crypto::kEnvelopeOverhead);

Identity::Identity(const SecretArray<32>& seed) noexcept
    : seed_(seed), public_key_(crypto::detail::ed25519_public_key(seed_)) {}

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

/*
 * Holds an Ed25519 seed and the public key derived from it when constructed, and signs with both.
 * A moved-from identity has has_key_ false, so public_key, sign and to_encrypted throw
 * std::logic_error. The seed is saved sealed under a storage key with kIdentityLabel and loaded
 * back under the same label.
 */
#include "kestrom_core/identity.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "crypto_internal.hpp"

namespace kestrom::identity {

static_assert(kIdentityBlobSize == SecretArray<32>::size() + crypto::kEnvelopeOverhead);
static_assert(kSignatureSize == crypto::detail::kEd25519SignatureSize);

// The public key is derived once here; ed25519_sign is handed it with the seed, so signing never
// derives it again.
Identity::Identity(const SecretArray<32>& seed) noexcept
    : seed_(seed), public_key_(crypto::detail::ed25519_public_key(seed_)) {}

Identity::Identity(Identity&& other) noexcept
    : seed_(std::move(other.seed_)),
      public_key_(std::exchange(other.public_key_, {})),
      has_key_(std::exchange(other.has_key_, false)) {}

Identity& Identity::operator=(Identity&& other) noexcept {
  // Without this check, a self-move would move seed_ onto itself.
  if (this != &other) {
    seed_ = std::move(other.seed_);
    public_key_ = std::exchange(other.public_key_, {});
    has_key_ = std::exchange(other.has_key_, false);
  }
  return *this;
}

void Identity::require_key() const {
  if (!has_key_) throw std::logic_error("this identity holds no key: it has been moved from");
}

Identity Identity::generate() {
  SecretArray<32> seed;
  crypto::detail::fill_random(seed.span());
  return Identity(seed);
}

Bytes32 Identity::public_key() const {
  require_key();
  return public_key_;
}

Signature Identity::sign(ByteView message) const {
  require_key();
  Signature signature{};
  crypto::detail::ed25519_sign(seed_, public_key_, message, signature);
  return signature;
}

Bytes Identity::to_encrypted(KeyView storage_key) const {
  require_key();
  const SecretArray<32> secret = seed_;
  return crypto::seal_at_rest(storage_key, as_bytes(kIdentityLabel), secret.view());
}

std::optional<Identity> Identity::from_encrypted(KeyView storage_key, ByteView blob) {
  const std::optional<SecretBytes> plaintext =
      crypto::detail::open_at_rest_as<SecretBytes>(storage_key, as_bytes(kIdentityLabel), blob);
  // A blob that opens to anything but exactly 32 bytes gives nullopt, like one that does not open.
  if (!plaintext || plaintext->size() != SecretArray<32>::size()) return std::nullopt;
  SecretArray<32> seed;
  std::copy(plaintext->begin(), plaintext->end(), seed.data());
  return Identity(seed);
}

// A signature of the wrong length gives false, not an error.
bool verify(const Bytes32& public_key, ByteView message, ByteView signature) noexcept {
  return crypto::detail::ed25519_verify(public_key, message, signature);
}

}  // namespace kestrom::identity

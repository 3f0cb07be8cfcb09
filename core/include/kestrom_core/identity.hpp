// The user's long-term Ed25519 signing identity, and its sealed blob.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "kestrom_core/bytes.hpp"
#include "kestrom_core/export.hpp"

namespace kestrom::identity {

// kIdentityLabel names the identity blob; it is bound into the blob's subkey
// and tag, so that no other kind of blob reads back as an identity.
inline constexpr std::string_view kIdentityLabel = "kestrom/identity-at-rest/v1";

// kIdentityBlobSize is the length of every identity blob: salt, the sealed
// 32-byte seed, tag.
inline constexpr std::size_t kIdentityBlobSize = 64;

// Identity is an Ed25519 signing key (RFC 8032): a secret 32-byte seed and the
// public key derived from it. The seed never leaves the identity in the clear
// and is wiped when the identity is released. A copy is an independent
// identity that wipes its own seed; a move wipes the seed of the moved-from
// identity. No operation changes an identity once it is made.
class KESTROM_CORE_EXPORT Identity {
 public:
  // generate makes a new identity from a seed drawn from getrandom(2) in one
  // request. Uses no heap. Throws FatalError(kRandomSourceFailed, ...) when
  // the random source fails; no identity is made and the seed is wiped.
  [[nodiscard]] static Identity generate();

  // public_key returns the 32-byte RFC 8032 encoding of the public key, as
  // derived when the identity was made. Cannot fail; uses no heap.
  [[nodiscard]] Bytes32 public_key() const noexcept;

  // to_encrypted seals the seed, and nothing else, under |storage_key| and
  // kIdentityLabel into a new 64-byte identity blob owned by the caller. Two
  // calls give different blobs. The seed's copy is wiped on every way out.
  // Throws FatalError(kRandomSourceFailed, ...) when the random source fails.
  [[nodiscard]] Bytes to_encrypted(const Bytes32& storage_key) const;

  // from_encrypted reads an identity back from a blob that to_encrypted made
  // under the same |storage_key|. Returns nullopt, without a reason, when the
  // blob does not open under that key and kIdentityLabel or does not hold
  // exactly 32 bytes; never throws for any blob. The opened seed is wiped.
  [[nodiscard]] static std::optional<Identity> from_encrypted(const Bytes32& storage_key,
                                                              ByteView blob);

 private:
  explicit Identity(const SecretArray<32>& seed) noexcept;

  SecretArray<32> seed_;
  Bytes32 public_key_{};
};

}  // namespace kestrom::identity

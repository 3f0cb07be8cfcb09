// The user's long-term Ed25519 signing identity, and its sealed blob.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

// kSignatureSize is the length of an Ed25519 signature.
inline constexpr std::size_t kSignatureSize = 64;

// Signature is an Ed25519 signature (RFC 8032): the encoded point R, then S.
using Signature = std::array<std::uint8_t, kSignatureSize>;

// Identity is an Ed25519 signing key (RFC 8032): a secret 32-byte seed and the
// public key derived from it. The seed never leaves the identity in the clear
// and is wiped when the identity is released. A copy is an independent
// identity that wipes its own seed. No operation changes an identity once it
// is made, except a move: the moved-from identity holds no key any more (its
// seed is wiped and has_key() is false), and every operation that would use
// the key throws std::logic_error on it rather than give a result for a key it
// does not hold. Assigning another identity to it makes it whole again.
class KESTROM_CORE_EXPORT Identity {
 public:
  // generate makes a new identity from a seed drawn from getrandom(2) in one
  // request. Uses no heap. Throws FatalError(kRandomSourceFailed, ...) when
  // the random source fails; no identity is made and the seed is wiped.
  [[nodiscard]] static Identity generate();

  // has_key tells whether the identity holds a key: true for every identity
  // that generate or from_encrypted made, or that was copied or assigned from
  // one; false only after it has been moved from.
  [[nodiscard]] bool has_key() const noexcept { return has_key_; }

  // public_key returns the 32-byte RFC 8032 encoding of the public key, as
  // derived when the identity was made. Uses no heap. Throws std::logic_error
  // when the identity holds no key (it has been moved from).
  [[nodiscard]] Bytes32 public_key() const;

  // sign returns the 64-byte Ed25519 signature (RFC 8032, pure Ed25519) of
  // |message|, of any length, under the identity's key. The same message
  // always gives the same signature. The secret key form that signing needs
  // exists only during the call and is wiped, as is what the signing
  // computes from the seed. Throws std::logic_error when the identity holds
  // no key (it has been moved from).
  [[nodiscard]] Signature sign(ByteView message) const;

  // to_encrypted seals the seed, and nothing else, under |storage_key| and
  // kIdentityLabel into a new 64-byte identity blob owned by the caller. Two
  // calls give different blobs. The seed's copy is wiped on every way out.
  // Throws FatalError(kRandomSourceFailed, ...) when the random source fails,
  // and std::logic_error when the identity holds no key (it has been moved
  // from): it never seals a seed it does not hold.
  [[nodiscard]] Bytes to_encrypted(KeyView storage_key) const;

  // from_encrypted reads an identity back from a blob that to_encrypted made
  // under the same |storage_key|. Returns nullopt, without a reason, when the
  // blob does not open under that key and kIdentityLabel or does not hold
  // exactly 32 bytes; never throws for any blob. The opened seed is wiped.
  [[nodiscard]] static std::optional<Identity> from_encrypted(KeyView storage_key, ByteView blob);

  Identity(const Identity&) = default;
  Identity& operator=(const Identity&) = default;
  // A move hands the key over: |other| is left holding none, its seed wiped.
  Identity(Identity&& other) noexcept;
  Identity& operator=(Identity&& other) noexcept;
  ~Identity() = default;

 private:
  explicit Identity(const SecretArray<32>& seed) noexcept;

  // require_key throws std::logic_error unless the identity holds a key.
  void require_key() const;

  SecretArray<32> seed_;
  Bytes32 public_key_{};
  bool has_key_ = true;
};

// verify tells whether |signature| is a valid Ed25519 signature (RFC 8032,
// pure Ed25519) of |message| under |public_key|. It follows the strict rules:
// false for a signature that is not 64 bytes, whose S is not below the group
// order, or whose R or |public_key| is not a canonical encoding of a point of
// large order. Never throws.
[[nodiscard]] KESTROM_CORE_EXPORT bool verify(const Bytes32& public_key, ByteView message,
                                              ByteView signature) noexcept;

}  // namespace kestrom::identity

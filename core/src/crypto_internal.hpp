// Pieces of the crypto module that the other modules and the tests reach,
// but that are not part of the public API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kestrom_core/bytes.hpp"
#include "kestrom_core/crypto.hpp"

namespace kestrom::crypto::detail {

using Subkey = SecretArray<kKeySize>;
using Prk = SecretArray<32>;

// kAtRestInfoPrefix comes before the label in the HKDF info of every subkey.
inline constexpr std::string_view kAtRestInfoPrefix = "kestrom/v1/at-rest/";

// kAtRestNonce is the nonce of every at-rest seal. Reusing it is sound only
// because each seal uses a subkey derived from a salt drawn for it alone.
inline constexpr Nonce kAtRestNonce{};

// kHkdfMaxOutput is the longest output HKDF-SHA-256 can expand to.
inline constexpr std::size_t kHkdfMaxOutput = std::size_t{255} * 32;

// fill_random fills |out| from the kernel's random generator in one
// request: through the vDSO where the kernel exports it, through
// getrandom(2) otherwise (random_source.hpp says when). Throws
// FatalError(kRandomSourceFailed, strerror text) on any error; there is no
// retry and no other source.
void fill_random(std::span<std::uint8_t> out);

// hkdf_extract is HKDF-Extract with SHA-256 (RFC 5869): HMAC-SHA-256 keyed
// with |salt| over |ikm|. The returned key wipes itself.
[[nodiscard]] Prk hkdf_extract(ByteView salt, ByteView ikm);

// hkdf_expand is HKDF-Expand with SHA-256: fills |out| from |prk| and |info|.
// Returns false, leaving |out| zeroed, when |out| is longer than
// kHkdfMaxOutput. Every intermediate block is wiped.
[[nodiscard]] bool hkdf_expand(const Prk& prk, ByteView info, std::span<std::uint8_t> out);

// hkdf_sha256 is HKDF-Extract then HKDF-Expand to 32 bytes, into |out|, in
// one call: what a subkey needs, with the stack wiped once.
void hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t, 32> out);

// at_rest_subkey derives the one-use key of an envelope: HKDF-SHA-256 with
// salt |salt|, input keying material |master_key|, info kAtRestInfoPrefix
// followed by |domain|, 32 bytes. It cannot fail: 32 bytes is far below what
// HKDF-SHA-256 can expand to.
[[nodiscard]] Subkey at_rest_subkey(KeyView master_key, ByteView salt, ByteView domain);

// kShortMessageMax is the longest message that seal_into and open_into hand
// to the short-message implementation (libsodium's); longer ones go to the
// long-message one (OpenSSL's). Both compute the same bytes; the choice is by
// speed: measured on Debian 12, x86-64, libsodium is faster up to about 420
// bytes and OpenSSL from about 470.
inline constexpr std::size_t kShortMessageMax = 448;

// seal_into is seal writing into |out|, which must be plaintext.size() + 16
// bytes long and may begin where |plaintext| begins (sealing in place).
// seal_short and seal_long are its two implementations, for messages of up
// to kShortMessageMax bytes and for longer ones; each takes any length. The
// library's stack is wiped after each.
void seal_into(std::span<const std::uint8_t, kKeySize> key, const Nonce& nonce, ByteView aad,
               ByteView plaintext, std::span<std::uint8_t> out);
void seal_short(std::span<const std::uint8_t, kKeySize> key, const Nonce& nonce, ByteView aad,
                ByteView plaintext, std::span<std::uint8_t> out);
void seal_long(std::span<const std::uint8_t, kKeySize> key, const Nonce& nonce, ByteView aad,
               ByteView plaintext, std::span<std::uint8_t> out);

// open_into is open writing into |out|, which must be ciphertext.size() - 16
// bytes long. Returns false, with |out| holding no plaintext (wiped if the
// implementation decrypted before it verified), when the ciphertext is too
// short or too long or its tag does not verify. open_short and open_long are
// its two implementations, as for seal_into.
[[nodiscard]] bool open_into(std::span<const std::uint8_t, kKeySize> key, const Nonce& nonce,
                             ByteView aad, ByteView ciphertext, std::span<std::uint8_t> out);
[[nodiscard]] bool open_short(std::span<const std::uint8_t, kKeySize> key, const Nonce& nonce,
                              ByteView aad, ByteView ciphertext, std::span<std::uint8_t> out);
[[nodiscard]] bool open_long(std::span<const std::uint8_t, kKeySize> key, const Nonce& nonce,
                             ByteView aad, ByteView ciphertext, std::span<std::uint8_t> out);

// kEd25519SignatureSize is the length of an Ed25519 signature: R, then S.
inline constexpr std::size_t kEd25519SignatureSize = 64;

// ed25519_public_key gives the RFC 8032 public key of |seed|. Every secret it
// computes on the way is wiped.
[[nodiscard]] Bytes32 ed25519_public_key(const SecretArray<32>& seed) noexcept;

// ed25519_sign writes into |signature| the RFC 8032 (pure Ed25519) signature
// of |message| under the key made from |seed|, whose public key is
// |public_key|. Deterministic. The secret key form it assembles, the
// expanded key and the nonce are wiped.
void ed25519_sign(const SecretArray<32>& seed, const Bytes32& public_key, ByteView message,
                  std::span<std::uint8_t, kEd25519SignatureSize> signature) noexcept;

// ed25519_verify tells whether |signature| is a valid signature of |message|
// under |public_key|, by the strict rules: false for a signature that is not
// 64 bytes, a non-canonical S, a malformed or small-order R or key.
[[nodiscard]] bool ed25519_verify(const Bytes32& public_key, ByteView message,
                                  ByteView signature) noexcept;

// seal_envelope draws a salt into the first 16 bytes of |envelope| and seals
// |plaintext| behind it under the subkey that salt gives: seal_at_rest into
// a buffer of the caller's, which must be plaintext.size() + 32 bytes long.
// |plaintext| may be the envelope's own middle, which is then sealed in
// place; it must not overlap the envelope otherwise. Throws as seal_at_rest
// does.
void seal_envelope(KeyView master_key, ByteView aad, ByteView plaintext,
                   std::span<std::uint8_t> envelope);

// seal_at_rest_in_place seals an envelope laid out in |envelope| by the
// caller: 16 bytes for the salt, the plaintext, 16 bytes for the tag. It
// draws the salt into the first 16 bytes and turns the plaintext into its
// ciphertext in place, so that no copy of the plaintext is made. Throws as
// seal_at_rest does, after wiping |envelope|.
void seal_at_rest_in_place(KeyView master_key, ByteView aad, std::span<std::uint8_t> envelope);

// open_at_rest_into is open_at_rest writing into |out|, which must be
// blob.size() - 32 bytes long; |blob| must hold at least 32 bytes.
[[nodiscard]] bool open_at_rest_into(KeyView master_key, ByteView aad, ByteView blob,
                                     std::span<std::uint8_t> out);

// open_at_rest_as is open_at_rest with the plaintext in a |Buffer| of the
// caller's choice, such as SecretBytes for plaintexts that must be wiped.
template <class Buffer>
[[nodiscard]] std::optional<Buffer> open_at_rest_as(KeyView master_key, ByteView aad,
                                                    ByteView blob) {
  if (blob.size() < kEnvelopeOverhead) return std::nullopt;
  if (blob.size() - kEnvelopeOverhead >= kMaxMessageSize) return std::nullopt;
  Buffer plaintext(blob.size() - kEnvelopeOverhead);
  if (!open_at_rest_into(master_key, aad, blob, plaintext)) return std::nullopt;
  return plaintext;
}

// Argon2Cost is what one Argon2id derivation spends: passes, memory in KiB,
// lanes.
struct Argon2Cost {
  std::uint32_t time_cost;
  std::uint32_t memory_kib;
  std::uint32_t lanes;
};

// argon2id is Argon2id version 0x13 (RFC 9106) of |password| with |salt|,
// and |secret| and |associated| (empty for every use in the library but the
// RFC's test), at |cost|, into |out|: 32 bytes. Single-threaded whatever the
// lanes. Computed by libsodium where it takes the derivation exactly (one
// lane, a 16-byte salt, no secret or associated data, a cost it accepts), by
// libargon2 otherwise, and by libargon2 again when libsodium fails; both give
// the same bytes. libargon2's working memory comes from malloc and is wiped
// before it is freed; libsodium maps its own and unmaps it unwiped
// (argon2id.cpp says what is left). The stack is wiped after the call.
// Throws std::bad_alloc when the memory cannot be had, and
// FatalError(kPassphraseDerivationFailed, ...) for a cost the library
// refuses (which the callers check beforehand) or when libsodium could not
// be initialised.
void argon2id(ByteView password, ByteView salt, ByteView secret, ByteView associated,
              const Argon2Cost& cost, std::span<std::uint8_t, 32> out);

// argon2id_libargon2 is argon2id computed by libargon2 whatever the cost:
// the reference that libsodium's bytes are checked against, and the
// benchmark's other candidate.
void argon2id_libargon2(ByteView password, ByteView salt, ByteView secret, ByteView associated,
                        const Argon2Cost& cost, std::span<std::uint8_t, 32> out);

// argon2id_sodium is argon2id computed by libsodium only, with no secret or
// associated data. Returns false, with |out| wiped, when libsodium does not
// take the derivation or fails.
[[nodiscard]] bool argon2id_sodium(ByteView password, ByteView salt, const Argon2Cost& cost,
                                   std::span<std::uint8_t, 32> out);

// argon2id_sodium_vector_code tells whether sodium_init() was called, so
// that libsodium runs its vector code. The library calls it when it is
// loaded unless the random source, which sodium_init() draws from, does not
// answer; libsodium's portable code computes the same bytes.
[[nodiscard]] bool argon2id_sodium_vector_code() noexcept;

// sha256 is SHA-256 of |first| followed by |second|, into |out|. Its state
// and the stack it used are wiped.
void sha256(ByteView first, ByteView second, std::span<std::uint8_t, 32> out) noexcept;

// equal_in_constant_time tells whether |a| and |b|, of the same length, hold
// the same bytes, in a time that depends on their length only.
[[nodiscard]] bool equal_in_constant_time(ByteView a, ByteView b) noexcept;

}  // namespace kestrom::crypto::detail

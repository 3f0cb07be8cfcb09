// Authenticated encryption and at-rest sealing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrom_core/bytes.hpp"
#include "kestrom_core/export.hpp"

// The library calls sodium_init() itself, once, when it is loaded, so that
// libsodium's Argon2id runs its vector code. That call draws from
// libsodium's own random source, retries getrandom(2) while it says EAGAIN
// and aborts the process when no source works, none of which this library
// may do: so the library first asks getrandom(2) without blocking, and calls
// sodium_init() only when it answers; otherwise libsodium runs its portable
// code, which gives the same bytes. Nothing here depends on whether the
// application calls it too.
namespace kestrom::crypto {

// The sizes of the cipher's key, nonce and tag, and of an envelope's salt.
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSaltSize = 16;

// kEnvelopeOverhead is what an at-rest envelope adds to its plaintext: the
// salt in front, the tag behind.
inline constexpr std::size_t kEnvelopeOverhead = kSaltSize + kTagSize;

// kMaxMessageSize is the first plaintext length the cipher cannot take:
// (2^32 - 1) blocks of 64 bytes, the reach of its 32-bit block counter.
inline constexpr std::uint64_t kMaxMessageSize = 274'877'906'880;

// Nonce is the cipher's 96-bit nonce.
using Nonce = std::array<std::uint8_t, kNonceSize>;

// seal encrypts |plaintext| with ChaCha20-Poly1305 (RFC 8439) under |key| and
// |nonce|, authenticating |aad| too, and returns the ciphertext followed by the
// 16-byte tag: plaintext.size() + 16 bytes, owned by the caller. The same
// inputs always give the same output; keeping (key, nonce) pairs unique is the
// caller's duty. Throws FatalError(kEncryptionFailed) for a plaintext of
// kMaxMessageSize bytes or more.
[[nodiscard]] KESTROM_CORE_EXPORT Bytes seal(KeyView key, const Nonce& nonce, ByteView aad,
                                             ByteView plaintext);

// open verifies the tag at the end of |ciphertext| against |key|, |nonce| and
// |aad| in constant time and, only if it holds, returns the decrypted bytes
// before it. Returns nullopt, with no plaintext produced, for input shorter
// than the tag, a tag that does not verify, or input past the size limit. The
// plaintext is the caller's to keep and to wipe.
[[nodiscard]] KESTROM_CORE_EXPORT std::optional<Bytes> open(KeyView key, const Nonce& nonce,
                                                            ByteView aad, ByteView ciphertext);

// seal_at_rest seals |plaintext| into an at-rest envelope: a fresh 16-byte
// salt from the operating system's random source, then |plaintext| sealed under
// a one-use subkey derived from |master_key|, the salt and |aad| (the record's
// label), with the all-zero nonce and |aad| as associated data. The envelope is
// plaintext.size() + 32 bytes, owned by the caller; |aad| is not stored in it.
// |master_key| is only borrowed, and the subkey is wiped before returning.
// Throws FatalError(kRandomSourceFailed, ...) when the random source fails, in
// which case no envelope exists, and FatalError(kEncryptionFailed) for a
// plaintext of kMaxMessageSize bytes or more.
[[nodiscard]] KESTROM_CORE_EXPORT Bytes seal_at_rest(KeyView master_key, ByteView aad,
                                                     ByteView plaintext);

// open_at_rest opens an envelope made by seal_at_rest with the same
// |master_key| and |aad|. Returns nullopt, without a reason and with nothing
// partial, when |blob| is too short for a salt and a tag, was sealed under
// another key or label, or has any byte changed, removed or added. The subkey
// is wiped before returning; the plaintext is the caller's to keep and to wipe.
[[nodiscard]] KESTROM_CORE_EXPORT std::optional<Bytes> open_at_rest(KeyView master_key,
                                                                    ByteView aad, ByteView blob);

}  // namespace kestrom::crypto

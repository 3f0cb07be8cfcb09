#include "kestrom_core/crypto.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crypto_internal.hpp"
#include "kestrom_core/fatal.hpp"

namespace kestrom::crypto {

static_assert(kKeySize == crypto_aead_chacha20poly1305_ietf_KEYBYTES);
static_assert(kNonceSize == crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
static_assert(kTagSize == crypto_aead_chacha20poly1305_ietf_ABYTES);
static_assert(kMaxMessageSize == 64 * ((std::uint64_t{1} << 32) - 1));
// libsodium aborts the process past its own limit; ours is never above it.
static_assert(kMaxMessageSize <= crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX);
static_assert(detail::Prk::size() == crypto_auth_hmacsha256_BYTES);

namespace detail {
namespace {

// HmacSha256 is one HMAC-SHA-256 computation whose state, which holds
// material derived from the key, is wiped on every way out.
class HmacSha256 {
 public:
  explicit HmacSha256(ByteView key) noexcept {
    // libsodium declares the key pointer non-null even for an empty key, as
    // HKDF's empty salt is; an empty view may carry a null pointer.
    static constexpr std::uint8_t kNoKey = 0;
    crypto_auth_hmacsha256_init(&state_, key.empty() ? &kNoKey : key.data(), key.size());
  }
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  HmacSha256(HmacSha256&&) = delete;
  HmacSha256& operator=(HmacSha256&&) = delete;
  ~HmacSha256() { secure_wipe(&state_, sizeof state_); }

  void update(ByteView data) noexcept {
    crypto_auth_hmacsha256_update(&state_, data.data(), data.size());
  }
  void finish(std::span<std::uint8_t, crypto_auth_hmacsha256_BYTES> mac) noexcept {
    crypto_auth_hmacsha256_final(&state_, mac.data());
  }

 private:
  crypto_auth_hmacsha256_state state_{};
};

std::string error_text(int error) {
  char buffer[256];
  // GNU strerror_r: returns the text, in |buffer| or a static string.
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace

void fill_random(std::span<std::uint8_t> out) {
  const ssize_t got = getrandom(out.data(), out.size(), 0);
  if (got < 0) throw FatalError(kRandomSourceFailed, error_text(errno));
  // Requests of up to 256 bytes are never cut short once the pool is ready;
  // a short read would still leave bytes unfilled, so it is a failure too.
  if (static_cast<std::size_t>(got) != out.size()) {
    throw FatalError(kRandomSourceFailed, "short read");
  }
}

Prk hkdf_extract(ByteView salt, ByteView ikm) {
  Prk prk;
  HmacSha256 hmac(salt);
  hmac.update(ikm);
  hmac.finish(prk.span());
  return prk;
}

bool hkdf_expand(const Prk& prk, ByteView info, std::span<std::uint8_t> out) {
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  if (out.size() > kHkdfMaxOutput) return false;
  SecretArray<crypto_auth_hmacsha256_BYTES> block;
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    HmacSha256 hmac(prk.view());
    if (counter > 1) hmac.update(block.view());
    hmac.update(info);
    hmac.update(ByteView(&counter, 1));
    hmac.finish(block.span());
    const std::size_t take = std::min(block.size(), out.size() - done);
    std::copy_n(block.data(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
  }
  return true;
}

Subkey at_rest_subkey(const Bytes32& master_key, ByteView salt, ByteView domain) {
  const Prk prk = hkdf_extract(salt, master_key);
  // A span's size is at most PTRDIFF_MAX, so this sum cannot overflow.
  Bytes info;
  info.reserve(kAtRestInfoPrefix.size() + domain.size());
  const ByteView prefix = as_bytes(kAtRestInfoPrefix);
  info.insert(info.end(), prefix.begin(), prefix.end());
  info.insert(info.end(), domain.begin(), domain.end());
  Subkey subkey;
  if (!hkdf_expand(prk, info, subkey.span())) throw FatalError(kKeyDerivationFailed);
  return subkey;
}

void seal_into(std::span<const std::uint8_t, kKeySize> key, const Nonce& nonce, ByteView aad,
               ByteView plaintext, std::span<std::uint8_t> out) {
  // Checked here because libsodium would abort the process instead.
  if (plaintext.size() >= kMaxMessageSize) throw FatalError(kEncryptionFailed);
  unsigned long long written = 0;
  const int rc = crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(),
                                                           plaintext.size(), aad.data(), aad.size(),
                                                           nullptr, nonce.data(), key.data());
  if (rc != 0 || written != out.size()) throw FatalError(kEncryptionFailed);
}

bool open_into(std::span<const std::uint8_t, kKeySize> key, const Nonce& nonce, ByteView aad,
               ByteView ciphertext, std::span<std::uint8_t> out) {
  if (ciphertext.size() < kTagSize) return false;
  if (ciphertext.size() - kTagSize >= kMaxMessageSize) return false;
  // libsodium checks the tag in constant time before it decrypts anything.
  unsigned long long written = 0;
  const int rc = crypto_aead_chacha20poly1305_ietf_decrypt(
      out.data(), &written, nullptr, ciphertext.data(), ciphertext.size(), aad.data(), aad.size(),
      nonce.data(), key.data());
  return rc == 0 && written == out.size();
}

bool open_at_rest_into(const Bytes32& master_key, ByteView aad, ByteView blob,
                       std::span<std::uint8_t> out) {
  const Subkey subkey = at_rest_subkey(master_key, blob.first(kSaltSize), aad);
  return open_into(subkey.view(), kAtRestNonce, aad, blob.subspan(kSaltSize), out);
}

}  // namespace detail

Bytes seal(const Bytes32& key, const Nonce& nonce, ByteView aad, ByteView plaintext) {
  if (plaintext.size() >= kMaxMessageSize) throw FatalError(kEncryptionFailed);
  Bytes out(plaintext.size() + kTagSize);
  detail::seal_into(key, nonce, aad, plaintext, out);
  return out;
}

std::optional<Bytes> open(const Bytes32& key, const Nonce& nonce, ByteView aad,
                          ByteView ciphertext) {
  if (ciphertext.size() < kTagSize || ciphertext.size() - kTagSize >= kMaxMessageSize) {
    return std::nullopt;
  }
  Bytes plaintext(ciphertext.size() - kTagSize);
  if (!detail::open_into(key, nonce, aad, ciphertext, plaintext)) return std::nullopt;
  return plaintext;
}

Bytes seal_at_rest(const Bytes32& master_key, ByteView aad, ByteView plaintext) {
  if (plaintext.size() >= kMaxMessageSize) throw FatalError(kEncryptionFailed);
  std::array<std::uint8_t, kSaltSize> salt{};
  detail::fill_random(salt);
  const detail::Subkey subkey = detail::at_rest_subkey(master_key, salt, aad);
  // Sealed straight into the envelope, behind the salt: one buffer, one pass.
  Bytes envelope(kSaltSize + plaintext.size() + kTagSize);
  std::copy(salt.begin(), salt.end(), envelope.begin());
  detail::seal_into(subkey.view(), detail::kAtRestNonce, aad, plaintext,
                    std::span(envelope).subspan(kSaltSize));
  return envelope;
}

std::optional<Bytes> open_at_rest(const Bytes32& master_key, ByteView aad, ByteView blob) {
  return detail::open_at_rest_as<Bytes>(master_key, aad, blob);
}

}  // namespace kestrom::crypto

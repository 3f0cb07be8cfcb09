// ChaCha20-Poly1305 (RFC 8439): the one place that calls the libraries that
// compute it. Which library computes a message depends on its length, by
// measurement (docs/performance.md): libsodium is fastest for short messages,
// where the cost is setting up, and OpenSSL, whose assembly uses the CPU's
// vector units, for everything longer; libsodium, without sodium_init(),
// reaches only a seventh of OpenSSL's speed on long messages. Both compute
// the same bytes. After each call the stack that the library used is wiped
// (see stack_scrub.hpp): neither library wipes its own key words and
// keystream there.
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <memory>
#include <new>

#include "crypto_internal.hpp"
#include "kestrom_core/fatal.hpp"
#include "stack_scrub.hpp"

namespace kestrom::crypto::detail {

static_assert(kKeySize == crypto_aead_chacha20poly1305_ietf_KEYBYTES);
static_assert(kNonceSize == crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
static_assert(kTagSize == crypto_aead_chacha20poly1305_ietf_ABYTES);
static_assert(kMaxMessageSize == 64 * ((std::uint64_t{1} << 32) - 1));
// libsodium aborts the process past its own limit; ours is never above it.
static_assert(kMaxMessageSize <= crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX);

namespace {

// --- libsodium: short messages ---------------------------------------------

void sodium_seal(std::span<const std::uint8_t, kKeySize> key, const Nonce& nonce, ByteView aad,
                 ByteView plaintext, std::span<std::uint8_t> out) {
  unsigned long long written = 0;
  const int rc = crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(),
                                                           plaintext.size(), aad.data(), aad.size(),
                                                           nullptr, nonce.data(), key.data());
  scrub_stack();
  if (rc != 0 || written != out.size()) throw FatalError(FatalKind::encryption_failed);
}

bool sodium_open(std::span<const std::uint8_t, kKeySize> key, const Nonce& nonce, ByteView aad,
                 ByteView ciphertext, std::span<std::uint8_t> out) {
  // libsodium checks the tag in constant time before it decrypts anything.
  unsigned long long written = 0;
  const int rc = crypto_aead_chacha20poly1305_ietf_decrypt(
      out.data(), &written, nullptr, ciphertext.data(), ciphertext.size(), aad.data(), aad.size(),
      nonce.data(), key.data());
  scrub_stack();
  return rc == 0 && written == out.size();
}

// --- OpenSSL: long messages ------------------------------------------------

// The algorithm handle, fetched from OpenSSL's default provider once and
// never changed afterwards; freed at exit. Fetching it on every call (as the
// EVP_chacha20_poly1305() shortcut does) costs as much as sealing 1 KiB.
class Algorithm {
 public:
  Algorithm() noexcept : cipher_(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr)) {}
  Algorithm(const Algorithm&) = delete;
  Algorithm& operator=(const Algorithm&) = delete;
  Algorithm(Algorithm&&) = delete;
  Algorithm& operator=(Algorithm&&) = delete;
  ~Algorithm() { EVP_CIPHER_free(cipher_); }
  [[nodiscard]] const EVP_CIPHER* get() const noexcept { return cipher_; }

 private:
  EVP_CIPHER* cipher_;
};

const EVP_CIPHER* chacha20_poly1305() noexcept {
  static const Algorithm algorithm;  // initialised once, thread-safely
  return algorithm.get();
}

// Context is one cipher instance. OpenSSL wipes its key and Poly1305 state
// when the context is freed.
struct ContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

// start makes an instance keyed for one message; nullptr when OpenSSL cannot.
Context start(std::span<const std::uint8_t, kKeySize> key, const Nonce& nonce, int encrypt) {
  const EVP_CIPHER* cipher = chacha20_poly1305();
  if (cipher == nullptr) return nullptr;
  Context ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::bad_alloc();
  if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), encrypt, nullptr) != 1) {
    return nullptr;
  }
  return ctx;
}

// next_piece is how many of the |left| bytes to hand OpenSSL in one call.
// Pieces fit OpenSSL's int lengths. And the last piece is cut in two: OpenSSL
// 3.0's x86-64 code takes a quarter longer over a whole call whose length
// leaves 64 to 127 bytes over a multiple of 128 (measured on Debian 12 with
// AVX-512: 70,000 bytes in 23.9 us, 69,888 then 112 in 18.6 us). Given the
// multiple of 128 first and the rest in a second call it runs at full speed,
// and the bytes are the same, since the keystream and the MAC carry over
// between calls.
std::size_t next_piece(std::size_t left) noexcept {
  constexpr std::size_t kPiece = std::size_t{1} << 30;  // a multiple of 128
  constexpr std::size_t kStride = 128;
  if (left > kPiece) return kPiece;
  return left >= kStride ? left - left % kStride : left;
}

// update feeds |in| through the instance, into |out| (nullptr for associated
// data), in the pieces that next_piece gives.
bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, ByteView in) {
  while (!in.empty()) {
    const std::size_t n = next_piece(in.size());
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in.data(), static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(written) != n) {
      return false;
    }
    if (out != nullptr) out += n;
    in = in.subspan(n);
  }
  return true;
}

bool openssl_seal(std::span<const std::uint8_t, kKeySize> key, const Nonce& nonce, ByteView aad,
                  ByteView plaintext, std::span<std::uint8_t> out) {
  const Context ctx = start(key, nonce, 1);
  int tail = 0;
  return ctx && update(ctx.get(), nullptr, aad) && update(ctx.get(), out.data(), plaintext) &&
         EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &tail) == 1 && tail == 0 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize),
                             out.data() + plaintext.size()) == 1;
}

// openssl_open decrypts before it verifies, as OpenSSL's interface does; the
// plaintext lands only in |out|, the library's own buffer, which the caller
// hands on only when this returns true.
bool openssl_open(std::span<const std::uint8_t, kKeySize> key, const Nonce& nonce, ByteView aad,
                  ByteView ciphertext, std::span<std::uint8_t> out) {
  const ByteView body = ciphertext.first(ciphertext.size() - kTagSize);
  std::array<std::uint8_t, kTagSize> tag{};
  std::copy(ciphertext.end() - kTagSize, ciphertext.end(), tag.begin());
  const Context ctx = start(key, nonce, 0);
  int tail = 0;
  // OpenSSL compares the tags in constant time (CRYPTO_memcmp).
  return ctx && update(ctx.get(), nullptr, aad) && update(ctx.get(), out.data(), body) &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize),
                             tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), out.data() + body.size(), &tail) == 1 && tail == 0;
}

}  // namespace

void seal_short(std::span<const std::uint8_t, kKeySize> key, const Nonce& nonce, ByteView aad,
                ByteView plaintext, std::span<std::uint8_t> out) {
  if (plaintext.size() >= kMaxMessageSize) throw FatalError(FatalKind::encryption_failed);
  sodium_seal(key, nonce, aad, plaintext, out);
}

void seal_long(std::span<const std::uint8_t, kKeySize> key, const Nonce& nonce, ByteView aad,
               ByteView plaintext, std::span<std::uint8_t> out) {
  if (plaintext.size() >= kMaxMessageSize) throw FatalError(FatalKind::encryption_failed);
  const bool sealed = openssl_seal(key, nonce, aad, plaintext, out);
  scrub_stack();
  if (!sealed) throw FatalError(FatalKind::encryption_failed);
}

bool open_short(std::span<const std::uint8_t, kKeySize> key, const Nonce& nonce, ByteView aad,
                ByteView ciphertext, std::span<std::uint8_t> out) {
  if (ciphertext.size() < kTagSize || ciphertext.size() - kTagSize >= kMaxMessageSize) {
    return false;
  }
  return sodium_open(key, nonce, aad, ciphertext, out);
}

bool open_long(std::span<const std::uint8_t, kKeySize> key, const Nonce& nonce, ByteView aad,
               ByteView ciphertext, std::span<std::uint8_t> out) {
  if (ciphertext.size() < kTagSize || ciphertext.size() - kTagSize >= kMaxMessageSize) {
    return false;
  }
  const bool opened = openssl_open(key, nonce, aad, ciphertext, out);
  scrub_stack();
  if (!opened) secure_wipe(out.data(), out.size());
  return opened;
}

void seal_into(std::span<const std::uint8_t, kKeySize> key, const Nonce& nonce, ByteView aad,
               ByteView plaintext, std::span<std::uint8_t> out) {
  if (plaintext.size() <= kShortMessageMax) {
    seal_short(key, nonce, aad, plaintext, out);
  } else {
    seal_long(key, nonce, aad, plaintext, out);
  }
}

bool open_into(std::span<const std::uint8_t, kKeySize> key, const Nonce& nonce, ByteView aad,
               ByteView ciphertext, std::span<std::uint8_t> out) {
  if (ciphertext.size() < kTagSize) return false;
  if (ciphertext.size() - kTagSize <= kShortMessageMax) {
    return open_short(key, nonce, aad, ciphertext, out);
  }
  return open_long(key, nonce, aad, ciphertext, out);
}

}  // namespace kestrom::crypto::detail

// HKDF (RFC 5869) with HMAC-SHA-256: the one place that calls the library
// that computes it. nettle computes it, by measurement (docs/performance.md):
// its SHA-256 uses the CPU's SHA instructions, which makes a subkey three
// times faster than libsodium's HMAC and OpenSSL's EVP_KDF. nettle's HMAC
// keeps its state in a context that lives here and is wiped here; the stack
// it used is wiped after each call (see stack_scrub.hpp).
#include "crypto_internal.hpp"
#include "stack_scrub.hpp"

// nettle names its functions through macros; these two would rename this
// module's own functions of the same names, so they are called by their
// real names below.
#include <nettle/hkdf.h>
#include <nettle/hmac.h>
#undef hkdf_extract
#undef hkdf_expand

namespace kestrom::crypto::detail {

static_assert(Prk::size() == SHA256_DIGEST_SIZE);

namespace {

// HmacSha256 is a keyed HMAC-SHA-256 computation whose context, which holds
// the hash states of the key's two pads, is wiped on every way out.
class HmacSha256 {
 public:
  explicit HmacSha256(ByteView key) noexcept {
    // An empty view may carry a null pointer, which nettle would copy from.
    static constexpr std::uint8_t kNoKey = 0;
    hmac_sha256_set_key(&ctx_, key.size(), key.empty() ? &kNoKey : key.data());
  }
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  HmacSha256(HmacSha256&&) = delete;
  HmacSha256& operator=(HmacSha256&&) = delete;
  ~HmacSha256() { secure_wipe(&ctx_, sizeof ctx_); }

  [[nodiscard]] void* context() noexcept { return &ctx_; }

  // nettle's HKDF drives the MAC through these, with |ctx| as given.
  static void update(void* ctx, std::size_t length, const std::uint8_t* data) {
    hmac_sha256_update(static_cast<hmac_sha256_ctx*>(ctx), length, data);
  }
  static void digest(void* ctx, std::size_t length, std::uint8_t* out) {
    hmac_sha256_digest(static_cast<hmac_sha256_ctx*>(ctx), length, out);
  }

 private:
  hmac_sha256_ctx ctx_{};
};

void extract(ByteView salt, ByteView ikm, std::span<std::uint8_t, SHA256_DIGEST_SIZE> prk) {
  HmacSha256 hmac(salt);
  static constexpr std::uint8_t kNoInput = 0;
  nettle_hkdf_extract(hmac.context(), &HmacSha256::update, &HmacSha256::digest, prk.size(),
                      ikm.size(), ikm.empty() ? &kNoInput : ikm.data(), prk.data());
}

void expand(const Prk& prk, ByteView info, std::span<std::uint8_t> out) {
  HmacSha256 hmac(prk.view());
  static constexpr std::uint8_t kNoInfo = 0;
  nettle_hkdf_expand(hmac.context(), &HmacSha256::update, &HmacSha256::digest, prk.size(),
                     info.size(), info.empty() ? &kNoInfo : info.data(), out.size(), out.data());
}

}  // namespace

void hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t, 32> out) {
  {
    Prk prk;
    extract(salt, ikm, prk.span());
    expand(prk, info, out);
  }
  scrub_stack();
}

Prk hkdf_extract(ByteView salt, ByteView ikm) {
  Prk prk;
  extract(salt, ikm, prk.span());
  scrub_stack();
  return prk;
}

bool hkdf_expand(const Prk& prk, ByteView info, std::span<std::uint8_t> out) {
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  // nettle does not check the limit: its block counter would wrap.
  if (out.size() > kHkdfMaxOutput) return false;
  expand(prk, info, out);
  scrub_stack();
  return true;
}

}  // namespace kestrom::crypto::detail

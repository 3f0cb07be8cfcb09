#include "kestrom_core/crypto.hpp"

#include <algorithm>
#include <cstring>

#include "crypto_internal.hpp"
#include "kestrom_core/fatal.hpp"
#include "random_source.hpp"

namespace kestrom::crypto {

namespace detail {
namespace {

std::string error_text(int error) {
  char buffer[256];
  // GNU strerror_r: returns the text, in |buffer| or a static string.
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace

void seal_envelope(KeyView master_key, ByteView aad, ByteView plaintext,
                   std::span<std::uint8_t> envelope) {
  const std::span<std::uint8_t> salt = envelope.first(kSaltSize);
  fill_random(salt);
  const Subkey subkey = at_rest_subkey(master_key, salt, aad);
  seal_into(subkey.view(), kAtRestNonce, aad, plaintext, envelope.subspan(kSaltSize));
}

void fill_random(std::span<std::uint8_t> out) {
  // The vDSO's generator where the kernel has one, getrandom(2) otherwise
  // (random_source.hpp); either way an error comes back as -errno, the
  // system call's own.
  const ssize_t got = draw_random(out);
  if (got < 0) {
    throw FatalError(FatalKind::random_source_failed, error_text(static_cast<int>(-got)));
  }
  // Requests of up to 256 bytes are never cut short once the pool is ready;
  // a short read would still leave bytes unfilled, so it is a failure too.
  if (static_cast<std::size_t>(got) != out.size()) {
    throw FatalError(FatalKind::random_source_failed, "short read");
  }
}

Subkey at_rest_subkey(KeyView master_key, ByteView salt, ByteView domain) {
  // The info is the prefix followed by the label. Labels are short, so it is
  // put together on the stack; a longer one gets a buffer of its exact size.
  // A span's size is at most PTRDIFF_MAX, so the sum cannot overflow.
  const std::size_t info_size = kAtRestInfoPrefix.size() + domain.size();
  std::array<std::uint8_t, 128> small_info{};
  Bytes large_info;
  std::span<std::uint8_t> info;
  if (info_size <= small_info.size()) {
    info = std::span(small_info).first(info_size);
  } else {
    large_info.resize(info_size);
    info = large_info;
  }
  const ByteView prefix = as_bytes(kAtRestInfoPrefix);
  std::copy(domain.begin(), domain.end(), std::copy(prefix.begin(), prefix.end(), info.begin()));
  Subkey subkey;
  hkdf_sha256(salt, master_key, info, subkey.span());
  return subkey;
}

void seal_at_rest_in_place(KeyView master_key, ByteView aad, std::span<std::uint8_t> envelope) {
  try {
    if (envelope.size() < kEnvelopeOverhead ||
        envelope.size() - kEnvelopeOverhead >= kMaxMessageSize) {
      throw FatalError(FatalKind::encryption_failed);
    }
    seal_envelope(master_key, aad, envelope.subspan(kSaltSize, envelope.size() - kEnvelopeOverhead),
                  envelope);
  } catch (...) {
    secure_wipe(envelope.data(), envelope.size());
    throw;
  }
}

bool open_at_rest_into(KeyView master_key, ByteView aad, ByteView blob,
                       std::span<std::uint8_t> out) {
  const Subkey subkey = at_rest_subkey(master_key, blob.first(kSaltSize), aad);
  return open_into(subkey.view(), kAtRestNonce, aad, blob.subspan(kSaltSize), out);
}

}  // namespace detail

Bytes seal(KeyView key, const Nonce& nonce, ByteView aad, ByteView plaintext) {
  if (plaintext.size() >= kMaxMessageSize) throw FatalError(FatalKind::encryption_failed);
  Bytes out(plaintext.size() + kTagSize);
  detail::seal_into(key, nonce, aad, plaintext, out);
  return out;
}

std::optional<Bytes> open(KeyView key, const Nonce& nonce, ByteView aad, ByteView ciphertext) {
  if (ciphertext.size() < kTagSize || ciphertext.size() - kTagSize >= kMaxMessageSize) {
    return std::nullopt;
  }
  Bytes plaintext(ciphertext.size() - kTagSize);
  if (!detail::open_into(key, nonce, aad, ciphertext, plaintext)) return std::nullopt;
  return plaintext;
}

Bytes seal_at_rest(KeyView master_key, ByteView aad, ByteView plaintext) {
  if (plaintext.size() >= kMaxMessageSize) throw FatalError(FatalKind::encryption_failed);
  // Sealed straight into the envelope, behind the salt: one buffer, one pass.
  Bytes envelope(kEnvelopeOverhead + plaintext.size());
  detail::seal_envelope(master_key, aad, plaintext, envelope);
  return envelope;
}

std::optional<Bytes> open_at_rest(KeyView master_key, ByteView aad, ByteView blob) {
  return detail::open_at_rest_as<Bytes>(master_key, aad, blob);
}

}  // namespace kestrom::crypto

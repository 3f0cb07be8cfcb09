// The library's stored formats computed from their definitions, with
// OpenSSL rather than with the libraries the library uses: the at-rest
// subkey, an envelope, a contacts record. Tests compare the library, and the
// committed known-answer blobs, with these.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrom::definition {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

inline Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// hkdf is RFC 5869 HKDF-SHA-256; |mode| is one of OpenSSL's EVP_KDF_HKDF_MODE_*.
inline Bytes hkdf(int mode, const Bytes& salt, const Bytes& ikm, const Bytes& info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(32);
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  if (ok != 1) throw std::runtime_error("HKDF");
  return out;
}

// at_rest_info is the HKDF info of a subkey: the prefix, then the label.
inline Bytes at_rest_info(const Bytes& label) {
  return concat(bytes_of("kestrom/v1/at-rest/"), label);
}

inline Bytes subkey(const Bytes& master_key, const Bytes& salt, const Bytes& label) {
  return hkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, salt, master_key, at_rest_info(label));
}

// chacha20_poly1305 is RFC 8439 AEAD_CHACHA20_POLY1305: ciphertext, then tag.
inline Bytes chacha20_poly1305(const Bytes& key, const Bytes& nonce, const Bytes& aad,
                               const Bytes& plaintext) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(plaintext.size() + 16);
  int n = 0;
  bool ok =
      EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1;
  if (!aad.empty())
    ok = ok && EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), int(aad.size())) == 1;
  if (!plaintext.empty()) {
    ok = ok && EVP_EncryptUpdate(ctx, out.data(), &n, plaintext.data(), int(plaintext.size())) == 1;
  }
  ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &n) == 1;
  ok =
      ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plaintext.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("ChaCha20-Poly1305");
  return out;
}

// envelope is the at-rest envelope: the salt, then the plaintext sealed under
// the subkey with the all-zero nonce and the label as associated data.
inline Bytes envelope(const Bytes& master_key, const Bytes& label, const Bytes& salt,
                      const Bytes& plaintext) {
  return concat(salt,
                chacha20_poly1305(subkey(master_key, salt, label), Bytes(12, 0), label, plaintext));
}

// Contact is one entry of a contacts record.
struct Contact {
  std::string name;
  Bytes pubkey;
  bool verified = false;
  std::optional<Bytes> root;
};

// contacts_record lays |contacts| out as the record does, in the order given.
inline Bytes contacts_record(const std::vector<Contact>& contacts) {
  Bytes out = {1};
  for (const Contact& c : contacts) {
    out.push_back(static_cast<std::uint8_t>(c.name.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(c.name.size() & 0xFF));
    out.insert(out.end(), c.name.begin(), c.name.end());
    out.insert(out.end(), c.pubkey.begin(), c.pubkey.end());
    out.push_back(c.verified ? 1 : 0);
    out.push_back(c.root ? 1 : 0);
    if (c.root) out.insert(out.end(), c.root->begin(), c.root->end());
  }
  return out;
}

}  // namespace kestrom::definition

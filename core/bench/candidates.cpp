// The primitives the library is made of, as each candidate library computes
// them, measured in the same run as the library's own operations: the
// figures that chose which library computes what, and the floors that the
// library's ratios are taken against. Each is called as its documentation
// intends, in the form the library would use (algorithm handles fetched once,
// a fresh context per message).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <nettle/chacha-poly1305.h>
#include <nettle/eddsa.h>
#include <nettle/hkdf.h>
#include <nettle/hmac.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "bench_sizes.hpp"
#include "kestrom_core/stream.hpp"

namespace kestrom::bench {
namespace {

// Only the first eight bytes are set and the rest are zero. The same 32 bytes serve as the AEAD
// key, the HKDF input key and the Ed25519 seed, so every library is measured on identical inputs.
const std::uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8};
const std::uint8_t kNonce[12] = {};
// Only the first byte is set; the other fifteen are zero.
const std::uint8_t kSalt[16] = {9};
// The subkey's info: the 19-byte prefix and a 27-byte label.
const std::uint8_t kInfo[46] = {'k'};
// 27 bytes, the same length as the label that ends kInfo, so the AEAD runs see associated data of
// the size a stream's label has.
const std::uint8_t kAad[27] = {'k'};

// Builds the benchmark's input: state.range(0) bytes of 0xAB, taken from the size registered with
// message_sizes. Size 0 gives an empty vector, and each seal then produces only a 16-byte tag.
std::vector<std::uint8_t> message(const benchmark::State& state) {
  return std::vector<std::uint8_t>(static_cast<std::size_t>(state.range(0)), 0xAB);
}

// Called after the timing loop, when iterations() is final, so the runner can report throughput.
// For example, 2,000 iterations at 1 KiB record 2,048,000 bytes; size 0 records none.
void sized(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// --- ChaCha20-Poly1305 -----------------------------------------------------

void BM_aead_seal_libsodium(benchmark::State& state) {
  const auto in = message(state);
  // Room for the ciphertext plus the 16-byte Poly1305 tag that the combined-mode call appends.
  std::vector<std::uint8_t> out(in.size() + 16);
  for (auto _ : state) {
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, in.data(), in.size(), kAad,
                                              sizeof kAad, nullptr, kNonce, kKey);
    // Makes the compiler treat the stores into out as observed, so the encryption can't be dropped
    // as dead work.
    benchmark::ClobberMemory();
  }
  sized(state);
}

// The sealed input is prepared once before the loop, so only decryption and tag verification are
// timed.
void BM_aead_open_libsodium(benchmark::State& state) {
  const auto in = message(state);
  std::vector<std::uint8_t> sealed(in.size() + 16);
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &written, in.data(), in.size(), kAad,
                                            sizeof kAad, nullptr, kNonce, kKey);
  std::vector<std::uint8_t> out(in.size());
  for (auto _ : state) {
    // The decrypt call returns 0 only when the tag verifies; keeping that result stops the call
    // from being optimised away.
    benchmark::DoNotOptimize(
        crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, sealed.data(),
                                                  sealed.size(), kAad, sizeof kAad, kNonce, kKey));
    benchmark::ClobberMemory();
  }
  sized(state);
}

const EVP_CIPHER* openssl_cipher() {
  // A function-local static is initialised on the first call only, and every OpenSSL path in this
  // file shares the same cipher handle for the rest of the process.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

// openssl_body feeds |size| bytes through |ctx|: a multiple of 128 first, then
// the rest, which OpenSSL 3.0's x86-64 code runs up to a quarter faster than
// one call when the length leaves 64 to 127 bytes over a multiple of 128.
void openssl_body(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in,
                  std::size_t size) {
  int n = 0;
  // Rounds size down to a multiple of 128. For 70,000 bytes, first is 69,888 and the second call
  // takes the last 112. For 64 bytes, first is 0 and only the second call runs. For 0 bytes,
  // neither call runs.
  const std::size_t first = size - size % 128;
  if (first > 0) EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(first));
  if (first < size)
    EVP_CipherUpdate(ctx, out + first, &n, in + first, static_cast<int>(size - first));
}

// |out| must hold in.size() + 16 bytes. The order matters: init, then the AAD, then the body, then
// Final, and only after Final is the tag available to fetch.
void openssl_seal(const std::vector<std::uint8_t>& in, std::uint8_t* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex2(ctx, openssl_cipher(), kKey, kNonce, nullptr);
  // A null output pointer makes this update feed associated data. It has to come before any body
  // bytes.
  EVP_EncryptUpdate(ctx, nullptr, &n, kAad, sizeof kAad);
  openssl_body(ctx, out, in.data(), in.size());
  EVP_EncryptFinal_ex(ctx, out + in.size(), &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + in.size());
  EVP_CIPHER_CTX_free(ctx);
}

// openssl_seal creates and frees a context on every call, so context setup is part of each timed
// iteration.
void BM_aead_seal_openssl(benchmark::State& state) {
  const auto in = message(state);
  std::vector<std::uint8_t> out(in.size() + 16);
  for (auto _ : state) {
    openssl_seal(in, out.data());
    benchmark::ClobberMemory();
  }
  sized(state);
}

void BM_aead_open_openssl(benchmark::State& state) {
  const auto in = message(state);
  std::vector<std::uint8_t> sealed(in.size() + 16);
  openssl_seal(in, sealed.data());
  std::vector<std::uint8_t> out(in.size());
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_DecryptInit_ex2(ctx, openssl_cipher(), kKey, kNonce, nullptr);
    EVP_DecryptUpdate(ctx, nullptr, &n, kAad, sizeof kAad);
    // Only the first in.size() bytes of sealed are deciphered; the trailing 16 bytes are the tag.
    openssl_body(ctx, out.data(), sealed.data(), in.size());
    // The expected tag has to be set before Final, which then returns 1 only if the computed tag
    // matches it.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + in.size());
    benchmark::DoNotOptimize(EVP_DecryptFinal_ex(ctx, out.data() + in.size(), &n));
    EVP_CIPHER_CTX_free(ctx);
    benchmark::ClobberMemory();
  }
  sized(state);
}

// The nettle context lives on the stack, so no allocation is timed. Key, nonce and AAD are set
// again each iteration, and the AAD update must precede encrypt.
void BM_aead_seal_nettle(benchmark::State& state) {
  const auto in = message(state);
  std::vector<std::uint8_t> out(in.size() + 16);
  for (auto _ : state) {
    chacha_poly1305_ctx ctx;
    chacha_poly1305_set_key(&ctx, kKey);
    chacha_poly1305_set_nonce(&ctx, kNonce);
    chacha_poly1305_update(&ctx, sizeof kAad, kAad);
    chacha_poly1305_encrypt(&ctx, in.size(), out.data(), in.data());
    chacha_poly1305_digest(&ctx, 16, out.data() + in.size());
    benchmark::ClobberMemory();
  }
  sized(state);
}

// Decrypts the plain input buffer rather than a sealed one. nettle's digest only produces the tag
// and leaves comparison to the caller, so this measures deciphering plus tag computation.
void BM_aead_open_nettle(benchmark::State& state) {
  const auto in = message(state);
  std::vector<std::uint8_t> out(in.size());
  std::uint8_t tag[16];
  for (auto _ : state) {
    chacha_poly1305_ctx ctx;
    chacha_poly1305_set_key(&ctx, kKey);
    chacha_poly1305_set_nonce(&ctx, kNonce);
    chacha_poly1305_update(&ctx, sizeof kAad, kAad);
    chacha_poly1305_decrypt(&ctx, in.size(), out.data(), in.data());
    chacha_poly1305_digest(&ctx, 16, tag);
    benchmark::DoNotOptimize(tag);
    benchmark::ClobberMemory();
  }
  sized(state);
}

// --- ChaCha20-Poly1305 over a stream's pieces, file to file ----------------
//
// What seal_file and open_file do on one thread with OpenSSL's cipher in
// place of the library's: each 64 KiB piece read at its offset, sealed or
// opened in place with the piece's nonce (its index as 11 bytes big-endian,
// then the final flag) and the label as associated data, written at its
// offset, and the output flushed to disk. A fresh context for each piece.

// File is a file descriptor, closed when it is released.
class File {
 public:
  // Takes ownership of the descriptor, including -1 from a failed open, which the destructor
  // skips. Copying is deleted so each descriptor is closed exactly once.
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Loops because pread may return fewer bytes than asked. For a 65,536-byte read that returns
// 40,000, the next call asks for 25,536 at offset + 40,000. End of file before size bytes (0) or
// an error (-1) returns false; size 0 returns true without reading.
bool read_exactly(int fd, std::uint8_t* out, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

// The positional counterpart of read_exactly: partial writes advance the pointer and the offset,
// and a return of 0 or -1 fails the whole write.
bool write_exactly(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t put = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (put <= 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
    offset += static_cast<std::uint64_t>(put);
  }
  return true;
}

// Byte i of the index goes to nonce[10 - i], so bytes 3 to 10 hold the 64-bit index big-endian and
// bytes 0 to 2 stay zero. For example, index 0x0102, not final, gives nonce[9] = 0x01, nonce[10] =
// 0x02 and nonce[11] = 0.
std::array<std::uint8_t, 12> piece_nonce(std::uint64_t index, bool final) {
  std::array<std::uint8_t, 12> nonce{};
  for (std::size_t i = 0; i < sizeof index; ++i) {
    nonce[10 - i] = static_cast<std::uint8_t>(index >> (8 * i));
  }
  nonce[11] = final ? 1 : 0;
  return nonce;
}

// openssl_piece seals (|seal|) or opens |size| bytes at |data| in place; the
// tag follows them. Opening tells whether the tag verified.
bool openssl_piece(bool seal, const std::uint8_t* key, const std::array<std::uint8_t, 12>& nonce,
                   std::span<const std::uint8_t> aad, std::uint8_t* data, std::size_t size) {
  // |data| is both input and output, and it must have 16 more bytes after |size| for the tag. The
  // && chains stop at the first failed call, and the context is freed on every path.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok =
      EVP_CipherInit_ex2(ctx, openssl_cipher(), key, nonce.data(), seal ? 1 : 0, nullptr) == 1 &&
      EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
  if (ok) {
    openssl_body(ctx, data, data, size);
    if (seal) {
      // When sealing, Final completes the tag, and GET_TAG then writes it over the 16 bytes after
      // the piece.
      ok = EVP_CipherFinal_ex(ctx, data + size, &n) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, data + size) == 1;
    } else {
      // When opening, the stored tag is installed first; Final fails if it does not match.
      ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, data + size) == 1 &&
           EVP_CipherFinal_ex(ctx, data + size, &n) == 1;
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// A failed fstat returns 0, so it looks the same as an empty file to the callers.
std::uint64_t file_size(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// --- HKDF-SHA-256: one subkey (extract, then one block of expand) ----------

void BM_hkdf_libsodium(benchmark::State& state) {
  // HKDF built by hand from HMAC-SHA-256. Extract is HMAC keyed by the salt over the input key.
  // Expand's first block is HMAC keyed by the result over info followed by the counter byte 1. One
  // block gives 32 bytes, exactly the subkey's length.
  for (auto _ : state) {
    std::uint8_t prk[32];
    std::uint8_t okm[32];
    const std::uint8_t counter = 1;
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, kSalt, sizeof kSalt);
    crypto_auth_hmacsha256_update(&st, kKey, sizeof kKey);
    crypto_auth_hmacsha256_final(&st, prk);
    crypto_auth_hmacsha256_init(&st, prk, sizeof prk);
    crypto_auth_hmacsha256_update(&st, kInfo, sizeof kInfo);
    crypto_auth_hmacsha256_update(&st, &counter, 1);
    crypto_auth_hmacsha256_final(&st, okm);
    benchmark::DoNotOptimize(okm);
  }
}

// nettle's HKDF calls take an untyped context and function pointers; these adapters cast the
// context back to the HMAC-SHA-256 state.
void hmac_update(void* ctx, std::size_t n, const std::uint8_t* data) {
  hmac_sha256_update(static_cast<hmac_sha256_ctx*>(ctx), n, data);
}
void hmac_digest(void* ctx, std::size_t n, std::uint8_t* out) {
  hmac_sha256_digest(static_cast<hmac_sha256_ctx*>(ctx), n, out);
}

void BM_hkdf_nettle(benchmark::State& state) {
  for (auto _ : state) {
    std::uint8_t prk[32];
    std::uint8_t okm[32];
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, sizeof kSalt, kSalt);
    // Extract uses whatever key ctx holds, so the salt has to be set on the line before.
    nettle_hkdf_extract(&ctx, hmac_update, hmac_digest, 32, sizeof kKey, kKey, prk);
    // Re-keys with the pseudorandom key before expand, for the same reason.
    hmac_sha256_set_key(&ctx, sizeof prk, prk);
    nettle_hkdf_expand(&ctx, hmac_update, hmac_digest, 32, sizeof kInfo, kInfo, 32, okm);
    benchmark::DoNotOptimize(okm);
  }
}

void BM_hkdf_openssl(benchmark::State& state) {
  // The KDF handle is fetched once. A new context and parameter array are built on every iteration
  // and are part of the timing.
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  for (auto _ : state) {
    std::uint8_t okm[32];
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The OSSL_PARAM constructors take non-const pointers, hence the const_casts on the constant
    // inputs. With no mode parameter given, derive performs both extract and expand.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(kKey),
                                          sizeof kKey),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(kSalt),
                                          sizeof kSalt),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(kInfo),
                                          sizeof kInfo),
        OSSL_PARAM_construct_end(),
    };
    benchmark::DoNotOptimize(EVP_KDF_derive(ctx, okm, sizeof okm, params));
    EVP_KDF_CTX_free(ctx);
    benchmark::DoNotOptimize(okm);
  }
}

// --- Ed25519: public key from a seed ---------------------------------------

void BM_ed25519_libsodium(benchmark::State& state) {
  for (auto _ : state) {
    std::uint8_t pk[32];
    std::uint8_t sk[64];
    // libsodium always derives the whole keypair from the seed, so the 64-byte secret key is
    // produced as well as the public key.
    crypto_sign_seed_keypair(pk, sk, kKey);
    benchmark::DoNotOptimize(pk);
  }
}

void BM_ed25519_nettle(benchmark::State& state) {
  for (auto _ : state) {
    std::uint8_t pk[32];
    ed25519_sha512_public_key(pk, kKey);
    benchmark::DoNotOptimize(pk);
  }
}

void BM_ed25519_openssl(benchmark::State& state) {
  for (auto _ : state) {
    std::uint8_t pk[32];
    std::size_t length = sizeof pk;
    // Builds a key object from the raw 32-byte seed and reads its public half. The allocation and
    // the free are timed with it. On input, length is the buffer's capacity.
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kKey, sizeof kKey);
    EVP_PKEY_get_raw_public_key(key, pk, &length);
    EVP_PKEY_free(key);
    benchmark::DoNotOptimize(pk);
  }
}

// --- Ed25519: signing and verification, libsodium's calls alone -----------

void BM_ed25519_sign_libsodium(benchmark::State& state) {
  // The keypair and the message of range(0) bytes of 0x6D are made once, so only signing is timed.
  std::uint8_t pk[32];
  std::uint8_t sk[64];
  crypto_sign_seed_keypair(pk, sk, kKey);
  const std::vector<std::uint8_t> message(static_cast<std::size_t>(state.range(0)), 0x6D);
  for (auto _ : state) {
    std::uint8_t signature[64];
    // The null pointer means the signature length is not returned; a detached Ed25519 signature is
    // always 64 bytes.
    crypto_sign_detached(signature, nullptr, message.data(), message.size(), sk);
    benchmark::DoNotOptimize(signature);
  }
}

void BM_ed25519_verify_libsodium(benchmark::State& state) {
  std::uint8_t pk[32];
  std::uint8_t sk[64];
  crypto_sign_seed_keypair(pk, sk, kKey);
  const std::vector<std::uint8_t> message(static_cast<std::size_t>(state.range(0)), 0x6D);
  std::uint8_t signature[64];
  crypto_sign_detached(signature, nullptr, message.data(), message.size(), sk);
  // The signature is made once before the loop; verify returns 0 when it is valid, and that result
  // is kept from being optimised away.
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crypto_sign_verify_detached(signature, message.data(), message.size(), pk));
  }
}

// --- the random source -----------------------------------------------------

template <std::size_t N>
void BM_getrandom(benchmark::State& state) {
  // Left uninitialised because getrandom overwrites it. With flags 0, getrandom blocks only until
  // the kernel's pool is initialised.
  std::array<std::uint8_t, N> out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(getrandom(out.data(), out.size(), 0));
    benchmark::ClobberMemory();
  }
}

}  // namespace

bool openssl_seal_pieces(std::span<const std::uint8_t, 32> key,
                         std::span<const std::uint8_t> header, std::span<const std::uint8_t> aad,
                         const char* source, const char* destination) {
  using namespace kestrom::stream;
  const File in(::open(source, O_RDONLY | O_CLOEXEC));
  const File out(::open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // Both descriptors are checked only after both opens have been tried; File closes whichever one
  // succeeded on every return.
  if (in.get() < 0 || out.get() < 0) return false;
  const std::uint64_t size = file_size(in.get());
  // Rounds up to whole pieces, with at least one, so an empty source still yields a single empty
  // final piece. With 64 KiB pieces, a 150,000-byte file gives 3 pieces of 65,536, 65,536 and
  // 18,928 bytes.
  const std::uint64_t count = std::max<std::uint64_t>(1, (size + kChunkSize - 1) / kChunkSize);
  // The header goes at offset 0; sealed pieces follow from kHeaderSize.
  if (!write_exactly(out.get(), header.data(), header.size(), 0)) return false;
  // The buffer is kSealedChunkSize long so that each piece's tag can be appended to it in place.
  std::vector<std::uint8_t> piece(kSealedChunkSize);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t length =
        i + 1 < count ? kChunkSize : static_cast<std::size_t>(size - i * kChunkSize);
    // Only the last piece gets the final flag in its nonce. A piece sealed as final only opens as
    // final, and one sealed as not final only opens as not final.
    if (!read_exactly(in.get(), piece.data(), length, i * kChunkSize) ||
        !openssl_piece(true, key.data(), piece_nonce(i, i + 1 == count), aad, piece.data(),
                       length) ||
        !write_exactly(out.get(), piece.data(), length + kTagSize,
                       kHeaderSize + i * kSealedChunkSize)) {
      return false;
    }
  }
  // The result of fsync is the return value, so success also means the data reached the disk.
  return ::fsync(out.get()) == 0;
}

bool openssl_open_pieces(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> aad,
                         const char* source, const char* destination) {
  using namespace kestrom::stream;
  const File in(::open(source, O_RDONLY | O_CLOEXEC));
  const File out(::open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (in.get() < 0 || out.get() < 0) return false;
  const std::uint64_t size = file_size(in.get());
  // Rejects inputs too short to hold a header and a final piece before anything is read.
  if (size < kMinSealedSize) return false;
  // Counts the sealed pieces after the header, rounding up so that a short last piece counts.
  const std::uint64_t count = (size - kHeaderSize + kSealedChunkSize - 1) / kSealedChunkSize;
  std::vector<std::uint8_t> piece(kSealedChunkSize);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t sealed =
        i + 1 < count ? kSealedChunkSize
                      : static_cast<std::size_t>(size - kHeaderSize - i * kSealedChunkSize);
    // The last piece holds whatever bytes remain after the full pieces. If that is shorter than a
    // tag, the stream is rejected. A piece of s sealed bytes yields s − kTagSize bytes of
    // plaintext at offset i * kChunkSize.
    if (sealed < kTagSize ||
        !read_exactly(in.get(), piece.data(), sealed, kHeaderSize + i * kSealedChunkSize) ||
        !openssl_piece(false, key.data(), piece_nonce(i, i + 1 == count), aad, piece.data(),
                       sealed - kTagSize) ||
        !write_exactly(out.get(), piece.data(), sealed - kTagSize, i * kChunkSize)) {
      // Pieces already written stay in the destination when a later read, tag or write fails.
      return false;
    }
  }
  return ::fsync(out.get()) == 0;
}

void register_candidates() {
  // Every pair has the same type (name string, function pointer), which lets the braced list
  // deduce one initializer_list element type for the structured binding.
  for (const auto& [name, fn] : {
           std::pair{"aead_seal/libsodium", &BM_aead_seal_libsodium},
           std::pair{"aead_open/libsodium", &BM_aead_open_libsodium},
           std::pair{"aead_seal/openssl", &BM_aead_seal_openssl},
           std::pair{"aead_open/openssl", &BM_aead_open_openssl},
           std::pair{"aead_seal/nettle", &BM_aead_seal_nettle},
           std::pair{"aead_open/nettle", &BM_aead_open_nettle},
       }) {
    // Each AEAD candidate is run at every size in kMessageSizes, and the results are reported as
    // name/size.
    benchmark::RegisterBenchmark(name, fn)->Apply(message_sizes);
  }
  benchmark::RegisterBenchmark("hkdf/libsodium", &BM_hkdf_libsodium);
  benchmark::RegisterBenchmark("hkdf/nettle", &BM_hkdf_nettle);
  benchmark::RegisterBenchmark("hkdf/openssl", &BM_hkdf_openssl);
  benchmark::RegisterBenchmark("ed25519/libsodium", &BM_ed25519_libsodium);
  benchmark::RegisterBenchmark("ed25519/nettle", &BM_ed25519_nettle);
  benchmark::RegisterBenchmark("ed25519/openssl", &BM_ed25519_openssl);
  // Each signing size is registered separately under the same name with one argument.
  for (const std::int64_t size : kSignedMessageSizes) {
    benchmark::RegisterBenchmark("ed25519_sign/libsodium", &BM_ed25519_sign_libsodium)->Arg(size);
    benchmark::RegisterBenchmark("ed25519_verify/libsodium", &BM_ed25519_verify_libsodium)
        ->Arg(size);
  }
  benchmark::RegisterBenchmark("getrandom/16", &BM_getrandom<16>);
  benchmark::RegisterBenchmark("getrandom/32", &BM_getrandom<32>);
}

}  // namespace kestrom::bench

// What is left in memory after each operation that handles a secret: the
// dead stack frames of the library and of the libraries it calls, and every
// heap block given up during the operation.
//
// The test makes the random draws known (scripted_random.hpp), computes every
// secret an operation handles with another library
// (OpenSSL), runs the operation on a stack that the test owns and watches
// every free() the operation makes. A secret is found when any of its
// 32-byte values, or the 64-byte HMAC pads made from it, stand anywhere in
// that stack or in a block at the moment it is freed. Memory that a library
// maps itself and gives back with munmap(2) (libsodium's Argon2id memory) is
// looked at when it is unmapped, apart from the heap.
//
// This program replaces malloc, free and munmap, so it is not built under
// the sanitizers, whose runtimes replace them too.
#include <argon2.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto_internal.hpp"
#include "definition.hpp"
#include "kestrom_core/kestrom_core.h"
#include "kestrom_core/kestrom_core.hpp"
#include "scripted_random.hpp"

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* p);
void* __libc_realloc(void* p, size_t size);
}

namespace residue {

// A needle is one value of a secret, named for the report.
struct Needle {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

// What the allocator hooks look at; set only while an operation runs, by the
// one thread that runs it.
std::atomic<bool> armed{false};
const std::vector<Needle>* watched = nullptr;
// The first needle found in a freed block, as an index into |watched|.
std::atomic<int> found_in_freed{-1};

void scan_freed(const void* p) {
  if (p == nullptr || !armed.load(std::memory_order_relaxed)) return;
  const auto* begin = static_cast<const std::uint8_t*>(p);
  const auto* end = begin + malloc_usable_size(const_cast<void*>(p));
  for (std::size_t i = 0; i < watched->size(); ++i) {
    const auto& needle = (*watched)[i].bytes;
    if (std::search(begin, end, needle.begin(), needle.end()) != end) {
      int none = -1;
      found_in_freed.compare_exchange_strong(none, static_cast<int>(i));
    }
  }
}

// A mapping given back while armed: where it was, how long, and the first
// needle it held, as an index into |watched| (-1 for none). The few that an
// operation unmaps are kept in place, so that the hook allocates nothing.
struct Unmapped {
  const void* at;
  std::size_t length;
  int needle;
};
constexpr std::size_t kMaxUnmapped = 16;
std::array<Unmapped, kMaxUnmapped> unmapped{};
std::atomic<std::size_t> unmapped_count{0};

// Where the next unmapping of more than two blocks leaves its last two, when
// set: the test takes Argon2id's last blocks from libsodium's memory so.
constexpr std::size_t kArgon2BlockSize = 1024;
std::vector<std::uint8_t>* last_blocks = nullptr;

void scan_unmapped(const void* p, std::size_t length) {
  if (last_blocks != nullptr && length > 2 * kArgon2BlockSize) {
    const auto* end = static_cast<const std::uint8_t*>(p) + length;
    last_blocks->assign(end - 2 * kArgon2BlockSize, end);
  }
  if (p == nullptr || !armed.load(std::memory_order_relaxed)) return;
  const std::size_t n = unmapped_count.fetch_add(1);
  if (n >= kMaxUnmapped) return;
  const auto* begin = static_cast<const std::uint8_t*>(p);
  const auto* end = begin + length;
  int found = -1;
  for (std::size_t i = 0; i < watched->size() && found < 0; ++i) {
    const auto& needle = (*watched)[i].bytes;
    if (std::search(begin, end, needle.begin(), needle.end()) != end) found = static_cast<int>(i);
  }
  unmapped[n] = {p, length, found};
}

// Blocks handed out while armed start zeroed, so that what a freed block
// holds was written during the operation, not left by an earlier owner.
void clear_new(void* p) {
  if (p != nullptr && armed.load(std::memory_order_relaxed)) {
    std::memset(p, 0, malloc_usable_size(p));
  }
}

}  // namespace residue

extern "C" void* malloc(size_t size) {
  void* p = __libc_malloc(size);
  residue::clear_new(p);
  return p;
}

extern "C" void free(void* p) {
  residue::scan_freed(p);
  __libc_free(p);
}

// The C library's own unmappings (of large heap blocks, say) do not come
// through here: they are free()'s, which the hook above sees.
extern "C" int munmap(void* p, size_t length) {
  residue::scan_unmapped(p, length);
  return static_cast<int>(syscall(SYS_munmap, p, length));
}

extern "C" void* realloc(void* p, size_t size) {
  // A block that moves is given up with what it held.
  residue::scan_freed(p);
  return __libc_realloc(p, size);
}

namespace kestrom {
namespace {

using residue::Needle;

constexpr std::size_t kTestStackSize = 256 * 1024;
constexpr std::uint8_t kPaint = 0xA5;

// --- secrets computed independently, with OpenSSL -------------------------

// chacha20_block gives the first 32 bytes of ChaCha20 keystream block
// |counter| under |key| and the all-zero nonce.
Bytes chacha20_block(ByteView key, std::uint32_t counter) {
  std::uint8_t iv[16] = {};
  std::memcpy(iv, &counter, sizeof counter);  // the counter is little-endian
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv);
  const Bytes zeros(32);
  Bytes out(32);
  int written = 0;
  EVP_EncryptUpdate(ctx, out.data(), &written, zeros.data(), 32);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

Bytes sha512(ByteView data) {
  Bytes out(64);
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha512(), nullptr);
  return out;
}

Bytes sha256(ByteView data) {
  Bytes out(32);
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr);
  return out;
}

// hmac_inner_hash is the inner hash of HMAC-SHA-256 keyed with |key| (of at
// most 64 bytes) over |data|: SHA-256((key ^ ipad) || data). With the key's
// outer pad, which may be public, it gives the MAC; so it is as secret as
// the MAC.
Bytes hmac_inner_hash(ByteView key, ByteView data) {
  Bytes block(64, 0x36);
  for (std::size_t i = 0; i < key.size(); ++i) block[i] ^= key[i];
  block.insert(block.end(), data.begin(), data.end());
  return sha256(block);
}

// hmac_pads are the two 64-byte blocks HMAC-SHA-256 makes of a 32-byte key.
void add_hmac_pads(std::vector<Needle>& needles, const std::string& name, ByteView key) {
  for (const auto& [pad_name, pad] : {std::pair{"ipad", 0x36}, std::pair{"opad", 0x5C}}) {
    Bytes block(64, static_cast<std::uint8_t>(pad));
    for (std::size_t i = 0; i < key.size(); ++i) block[i] ^= key[i];
    needles.push_back({name + " ^ " + pad_name, block});
  }
}

// envelope_secrets are the secrets of sealing or opening an envelope with
// salt |salt|: the HKDF pseudorandom key, the inner hashes of the two HMACs
// that derive it and the subkey, the HMAC pads of both, the subkey and
// its HMAC pads (its last expansion step keys HMAC with the PRK, not with it,
// but a copy is a copy), the Poly1305 one-time key, and the keystream that
// covers the plaintext.
std::vector<Needle> envelope_secrets(const Bytes32& master_key, ByteView label, ByteView salt) {
  const Bytes key(master_key.begin(), master_key.end());
  const Bytes salt_bytes(salt.begin(), salt.end());
  const Bytes prk = definition::hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt_bytes, key, {});
  const Bytes subkey = definition::subkey(key, salt_bytes, Bytes(label.begin(), label.end()));
  Bytes expand_input = definition::at_rest_info(Bytes(label.begin(), label.end()));
  expand_input.push_back(1);  // the counter of the first (and only) block
  std::vector<Needle> needles = {
      {"HKDF PRK", prk},
      {"HKDF extract inner hash", hmac_inner_hash(salt, key)},
      {"HKDF expand inner hash", hmac_inner_hash(prk, expand_input)},
      {"subkey", subkey},
      {"Poly1305 key", chacha20_block(subkey, 0)},
      {"keystream block 1", chacha20_block(subkey, 1)},
  };
  add_hmac_pads(needles, "PRK", prk);
  add_hmac_pads(needles, "subkey", subkey);
  return needles;
}

// message_secrets are the plaintext and the keystream that covers it, as
// runs of the first 32 bytes and of the final partial block when that holds
// 16 bytes or more (shorter runs could turn up by chance).
void add_message_secrets(std::vector<Needle>& needles, ByteView plaintext, ByteView sealed) {
  const auto add = [&](const std::string& where, std::size_t from, std::size_t length) {
    Bytes keystream(length);
    for (std::size_t i = 0; i < length; ++i) keystream[i] = plaintext[from + i] ^ sealed[from + i];
    needles.push_back({"plaintext " + where,
                       Bytes(plaintext.begin() + static_cast<std::ptrdiff_t>(from),
                             plaintext.begin() + static_cast<std::ptrdiff_t>(from + length))});
    needles.push_back({"keystream " + where, keystream});
  };
  if (plaintext.size() >= 16) add("start", 0, std::min<std::size_t>(32, plaintext.size()));
  const std::size_t tail = plaintext.size() % 64;
  if (plaintext.size() > 64 && tail >= 16) add("final block", plaintext.size() - tail, tail);
}

// --- running an operation where its residue can be seen --------------------

// A TestStack is stack memory the test owns: an operation runs on it through
// swapcontext, and what its dead frames hold can be read afterwards.
class TestStack {
 public:
  TestStack() : memory_(kTestStackSize) {}

  // run paints the stack, runs |op| on it with the heap hooks armed for
  // |needles|, and returns what it finds.
  std::string run(const std::function<void()>& op, const std::vector<Needle>& needles) {
    std::fill(memory_.begin(), memory_.end(), kPaint);
    op_ = &op;
    residue::watched = &needles;
    residue::found_in_freed = -1;
    residue::unmapped_count = 0;
    getcontext(&callee_);
    callee_.uc_stack.ss_sp = memory_.data();
    callee_.uc_stack.ss_size = memory_.size();
    callee_.uc_link = &caller_;
    makecontext(&callee_, &TestStack::trampoline, 0);
    current_ = this;
    residue::armed = true;
    swapcontext(&caller_, &callee_);
    residue::armed = false;
    current_ = nullptr;
    if (!error_.empty()) return "the operation threw: " + error_;
    return report(needles);
  }

  // used_depth is how far down the last run wrote.
  std::size_t used_depth() const {
    const auto first =
        std::find_if(memory_.begin(), memory_.end(), [](std::uint8_t b) { return b != kPaint; });
    return static_cast<std::size_t>(memory_.end() - first);
  }

 private:
  static void trampoline() {
    try {
      (*current_->op_)();
    } catch (const std::exception& e) {
      current_->error_ = e.what();
    }
  }

  std::string report(const std::vector<Needle>& needles) const {
    std::string found;
    for (const Needle& needle : needles) {
      const auto at =
          std::search(memory_.begin(), memory_.end(), needle.bytes.begin(), needle.bytes.end());
      if (at != memory_.end()) {
        found += needle.name + " on the stack, " + std::to_string(memory_.end() - at) +
                 " bytes below its top; ";
      }
    }
    if (const int i = residue::found_in_freed; i >= 0) {
      found += needles[static_cast<std::size_t>(i)].name + " in a freed heap block; ";
    }
    return found;
  }

  static inline TestStack* current_ = nullptr;
  std::vector<std::uint8_t> memory_;
  const std::function<void()>* op_ = nullptr;
  std::string error_;
  ucontext_t caller_{};
  ucontext_t callee_{};
};

Bytes32 pattern(std::uint8_t start) {
  Bytes32 out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(start + 7 * i);
  return out;
}

Bytes message(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(0x30 + i * 13);
  return out;
}

class ResidueTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::script_draws({}); }

  // seal_known seals |plaintext| under a salt the test chose.
  Bytes seal_known(ByteView label, ByteView plaintext) const {
    testing::script_draws({Bytes(salt.begin(), salt.end())});
    return crypto::seal_at_rest(master_key, label, plaintext);
  }

  std::vector<Needle> needles_for(ByteView label, ByteView plaintext, ByteView envelope) const {
    std::vector<Needle> needles = envelope_secrets(master_key, label, salt);
    add_message_secrets(needles, plaintext, envelope.subspan(crypto::kSaltSize));
    return needles;
  }

  TestStack stack;
  const Bytes32 master_key = pattern(0x11);
  const std::array<std::uint8_t, 16> salt = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7,
                                             0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF};
};

// The sizes cover each way the cipher may handle a message: none at all, a
// single partial block, whole blocks, and long messages with a partial final
// block.
const std::size_t kSizes[] = {0, 32, 33, 64, 100, 1024 + 33, 64 * 1024 + 40, (1 << 20) + 17};

TEST_F(ResidueTest, SealAtRestLeavesNothingOfItsSecrets) {
  const ByteView label = as_bytes("leak-test/v1");
  for (const std::size_t size : kSizes) {
    SCOPED_TRACE(std::to_string(size) + "-byte plaintext");
    const Bytes plaintext = message(size);
    const Bytes expected = seal_known(label, plaintext);
    const auto needles = needles_for(label, plaintext, expected);
    std::optional<Bytes> envelope;
    testing::script_draws({Bytes(salt.begin(), salt.end())});
    EXPECT_EQ(
        stack.run([&] { envelope.emplace(crypto::seal_at_rest(master_key, label, plaintext)); },
                  needles),
        "");
    EXPECT_EQ(envelope, expected);
  }
}

TEST_F(ResidueTest, OpenAtRestLeavesNothingOfItsSecretsOpenedOrRefused) {
  const ByteView label = as_bytes("leak-test/v1");
  for (const std::size_t size : kSizes) {
    SCOPED_TRACE(std::to_string(size) + "-byte plaintext");
    const Bytes plaintext = message(size);
    const Bytes envelope = seal_known(label, plaintext);
    const auto needles = needles_for(label, plaintext, envelope);
    std::optional<std::optional<Bytes>> opened;
    EXPECT_EQ(stack.run([&] { opened.emplace(crypto::open_at_rest(master_key, label, envelope)); },
                        needles),
              "");
    EXPECT_EQ(opened, std::optional{std::optional{plaintext}});

    // A refused envelope: whatever was decrypted before the tag was checked
    // must be gone too.
    Bytes tampered = envelope;
    tampered.back() ^= 1;
    opened.reset();
    EXPECT_EQ(stack.run([&] { opened.emplace(crypto::open_at_rest(master_key, label, tampered)); },
                        needles),
              "")
        << "tampered tag";
    EXPECT_EQ(opened, std::optional<std::optional<Bytes>>(std::in_place, std::nullopt));
  }
}

// The subkey's derivation alone: within a seal or an open, the cipher's
// later scrub would also cover what the key derivation left.
TEST_F(ResidueTest, SubkeyDerivationLeavesNothingOfItsSecrets) {
  const ByteView label = as_bytes(identity::kIdentityLabel);
  const auto needles = envelope_secrets(master_key, label, salt);
  Bytes32 derived{};
  EXPECT_EQ(stack.run(
                [&] {
                  const auto subkey = crypto::detail::at_rest_subkey(master_key, salt, label);
                  derived = subkey.array();
                },
                needles),
            "");
  EXPECT_EQ(Bytes(derived.begin(), derived.end()),
            definition::subkey(Bytes(master_key.begin(), master_key.end()),
                               Bytes(salt.begin(), salt.end()), Bytes(label.begin(), label.end())));
}

// identity_secrets are an identity's seed and what Ed25519 makes of it: the
// SHA-512 of the seed, whose first half (clamped) is the signing scalar and
// whose second half is the nonce prefix.
std::vector<Needle> identity_secrets(const Bytes32& seed) {
  const Bytes hash = sha512(seed);
  return {
      {"seed", Bytes(seed.begin(), seed.end())},
      // Clamping changes the first and the last byte of the scalar.
      {"signing scalar", Bytes(hash.begin() + 1, hash.begin() + 31)},
      {"nonce prefix", Bytes(hash.begin() + 32, hash.end())},
  };
}

TEST_F(ResidueTest, IdentityOperationsLeaveNothingOfTheSeed) {
  const ByteView label = as_bytes(identity::kIdentityLabel);
  const Bytes32 seed = pattern(0x5A);
  std::vector<Needle> needles = identity_secrets(seed);
  const Bytes blob = seal_known(label, seed);
  for (Needle& n : needles_for(label, seed, blob)) needles.push_back(std::move(n));

  // The identity lives in storage the test owns, off the test stack; its own
  // seed is live there until it is released, and is not looked for there.
  std::optional<identity::Identity> id;

  testing::script_draws({Bytes(seed.begin(), seed.end())});
  EXPECT_EQ(stack.run([&] { id.emplace(identity::Identity::generate()); }, needles), "")
      << "generate";
  ASSERT_TRUE(id.has_value());
  const Bytes32 public_key = id->public_key();

  std::optional<Bytes> sealed;
  testing::script_draws({Bytes(salt.begin(), salt.end())});
  EXPECT_EQ(stack.run([&] { sealed.emplace(id->to_encrypted(master_key)); }, needles), "")
      << "to_encrypted";
  EXPECT_EQ(sealed, blob);

  std::optional<identity::Identity> back;
  EXPECT_EQ(
      stack.run([&] { back = identity::Identity::from_encrypted(master_key, blob); }, needles), "")
      << "from_encrypted";
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->public_key(), public_key);

  EXPECT_EQ(stack.run([&] { back.reset(); }, needles), "") << "release";
}

// signing_nonce is the per-signature secret of Ed25519 (RFC 8032, section
// 5.1.6): r = SHA-512(nonce prefix || message), as hashed and as reduced
// modulo the group order L, little-endian.
std::vector<Needle> signing_nonce(const Bytes32& seed, ByteView message) {
  const Bytes hash = sha512(seed);
  Bytes prefixed(hash.begin() + 32, hash.end());
  prefixed.insert(prefixed.end(), message.begin(), message.end());
  const Bytes r = sha512(prefixed);

  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* order = nullptr;
  BN_hex2bn(&order, "1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed");
  BIGNUM* wide = BN_lebin2bn(r.data(), static_cast<int>(r.size()), nullptr);
  BIGNUM* reduced = BN_new();
  BN_mod(reduced, wide, order, ctx);
  Bytes r_reduced(32);
  BN_bn2lebinpad(reduced, r_reduced.data(), static_cast<int>(r_reduced.size()));
  BN_free(reduced);
  BN_free(wide);
  BN_free(order);
  BN_CTX_free(ctx);
  return {{"signing nonce, hashed", r}, {"signing nonce, reduced", r_reduced}};
}

TEST_F(ResidueTest, SigningLeavesNothingOfTheSeedTheExpandedKeyOrTheNonce) {
  const ByteView label = as_bytes(identity::kIdentityLabel);
  const Bytes32 seed = pattern(0x5A);
  const auto id = identity::Identity::from_encrypted(master_key, seal_known(label, seed));
  ASSERT_TRUE(id.has_value());
  for (const std::size_t size : {std::size_t{0}, std::size_t{64}, std::size_t{1024}}) {
    SCOPED_TRACE(std::to_string(size) + "-byte message");
    const Bytes signed_message = message(size);
    std::vector<Needle> needles = identity_secrets(seed);
    for (Needle& n : signing_nonce(seed, signed_message)) needles.push_back(std::move(n));
    identity::Signature signature{};
    EXPECT_EQ(stack.run([&] { signature = id->sign(signed_message); }, needles), "");
    EXPECT_TRUE(identity::verify(id->public_key(), signed_message, signature));
  }
}

// The C interface copies the caller's key and keeps identities in handles
// of its own: nothing of a secret may survive those copies either, the key's
// among them.
TEST_F(ResidueTest, CInterfaceLeavesNothingOfItsSecrets) {
  const ByteView label = as_bytes(identity::kIdentityLabel);
  const Bytes32 seed = pattern(0x5A);
  const Bytes signed_message = message(64);
  const Bytes blob = seal_known(label, seed);
  std::vector<Needle> needles = identity_secrets(seed);
  for (Needle& n : needles_for(label, seed, blob)) needles.push_back(std::move(n));
  for (Needle& n : signing_nonce(seed, signed_message)) needles.push_back(std::move(n));
  needles.push_back({"master key", Bytes(master_key.begin(), master_key.end())});

  Bytes envelope(blob.size());
  std::size_t length = 0;
  testing::script_draws({Bytes(salt.begin(), salt.end())});
  EXPECT_EQ(stack.run(
                [&] {
                  (void)kestrom_seal_at_rest(master_key.data(), label.data(), label.size(),
                                             seed.data(), seed.size(), envelope.data(),
                                             envelope.size(), &length);
                },
                needles),
            "")
      << "kestrom_seal_at_rest";
  EXPECT_EQ(envelope, blob);

  Bytes opened(seed.size());
  EXPECT_EQ(stack.run(
                [&] {
                  (void)kestrom_open_at_rest(master_key.data(), label.data(), label.size(),
                                             blob.data(), blob.size(), opened.data(), opened.size(),
                                             &length);
                },
                needles),
            "")
      << "kestrom_open_at_rest";
  EXPECT_EQ(opened, Bytes(seed.begin(), seed.end()));

  kestrom_identity* id = nullptr;
  EXPECT_EQ(stack.run(
                [&] {
                  (void)kestrom_identity_from_encrypted(master_key.data(), blob.data(), blob.size(),
                                                        &id);
                },
                needles),
            "")
      << "kestrom_identity_from_encrypted";
  ASSERT_NE(id, nullptr);

  identity::Signature signature{};
  EXPECT_EQ(stack.run(
                [&] {
                  (void)kestrom_identity_sign(id, signed_message.data(), signed_message.size(),
                                              signature.data());
                },
                needles),
            "")
      << "kestrom_identity_sign";

  Bytes resealed(blob.size());
  testing::script_draws({Bytes(salt.begin(), salt.end())});
  EXPECT_EQ(stack.run(
                [&] {
                  (void)kestrom_identity_to_encrypted(id, master_key.data(), resealed.data(),
                                                      resealed.size(), &length);
                },
                needles),
            "")
      << "kestrom_identity_to_encrypted";
  EXPECT_EQ(resealed, blob);

  EXPECT_EQ(stack.run([&] { kestrom_identity_free(id); }, needles), "") << "kestrom_identity_free";

  testing::script_draws({Bytes(seed.begin(), seed.end())});
  EXPECT_EQ(stack.run(
                [&] {
                  kestrom_identity* generated = nullptr;
                  (void)kestrom_identity_generate(&generated);
                  kestrom_identity_free(generated);
                },
                needles),
            "")
      << "kestrom_identity_generate, then kestrom_identity_free";
}

// The contacts blob is sealed in place, in a buffer the book writes its
// record into; its subkey must be gone as after any other seal.
TEST_F(ResidueTest, ContactsBlobLeavesNothingOfItsSubkey) {
  const ByteView label = as_bytes(contacts::kContactsLabel);
  contacts::Contacts book;
  (void)book.verify_or_pin("alice", pattern(0x70));
  (void)book.establish_root("alice", pattern(0x90));
  const Bytes record = [&] {
    testing::script_draws({Bytes(salt.begin(), salt.end())});
    return crypto::open_at_rest(master_key, label, book.to_encrypted(master_key)).value();
  }();
  const Bytes blob = seal_known(label, record);
  const auto needles = needles_for(label, record, blob);

  std::optional<Bytes> sealed;
  testing::script_draws({Bytes(salt.begin(), salt.end())});
  EXPECT_EQ(stack.run([&] { sealed.emplace(book.to_encrypted(master_key)); }, needles), "")
      << "to_encrypted";
  EXPECT_EQ(sealed, blob);

  std::optional<contacts::Contacts> back;
  EXPECT_EQ(
      stack.run([&] { back = contacts::Contacts::from_encrypted(master_key, blob); }, needles), "")
      << "from_encrypted";
  EXPECT_EQ(back, book);
}

}  // namespace
}  // namespace kestrom

// --- key slots ------------------------------------------------------------------

namespace kestrom {
namespace {

Bytes blake2b512(ByteView data) {
  Bytes out(64);
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_blake2b512(), nullptr);
  return out;
}

void put_le32(Bytes& out, std::size_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// argon2id_secrets are what Argon2id (RFC 9106, section 3.2) makes of a
// passphrase before its memory: the 64-byte pre-hash H0 over the parameters
// and the passphrase, and the first 32 bytes of the first block, the first
// output of H' over H0 || 0 || 0; and the passphrase itself, which its
// hashes take in.
std::vector<Needle> argon2id_secrets(ByteView passphrase, ByteView salt,
                                     const keyslots::PassphraseCost& cost) {
  Bytes input;
  put_le32(input, cost.lanes);
  put_le32(input, 32);  // the tag's length
  put_le32(input, cost.memory_kib);
  put_le32(input, cost.time_cost);
  put_le32(input, 0x13);
  put_le32(input, 2);  // Argon2id
  put_le32(input, passphrase.size());
  input.insert(input.end(), passphrase.begin(), passphrase.end());
  put_le32(input, salt.size());
  input.insert(input.end(), salt.begin(), salt.end());
  put_le32(input, 0);  // no secret
  put_le32(input, 0);  // no associated data
  const Bytes h0 = blake2b512(input);
  Bytes first;
  put_le32(first, 1024);
  first.insert(first.end(), h0.begin(), h0.end());
  put_le32(first, 0);
  put_le32(first, 0);
  const Bytes v1 = blake2b512(first);
  return {{"passphrase", Bytes(passphrase.begin(), passphrase.end())},
          {"Argon2id H0", h0},
          {"Argon2id block 0", Bytes(v1.begin(), v1.begin() + 32)}};
}

// add_argon2id_last_blocks adds the first 32 bytes of each of the last two
// blocks that Argon2id fills, with one lane: what a derivation's final frames
// work on. libargon2 wipes its memory before it gives it back, libsodium
// does not: the blocks are taken from libsodium's mapping as it is unmapped,
// in a derivation of their own.
void add_argon2id_last_blocks(std::vector<Needle>& needles, ByteView passphrase, ByteView salt,
                              const keyslots::PassphraseCost& cost) {
  if (cost.lanes != 1) throw std::invalid_argument("the last blocks are taken for one lane");
  Bytes blocks;
  residue::last_blocks = &blocks;
  Bytes tag(32);
  const int rc = crypto_pwhash_argon2id(
      tag.data(), tag.size(), reinterpret_cast<const char*>(passphrase.data()), passphrase.size(),
      salt.data(), cost.time_cost, std::size_t{cost.memory_kib} * 1024,
      crypto_pwhash_argon2id_ALG_ARGON2ID13);
  residue::last_blocks = nullptr;
  if (rc != 0 || blocks.size() != 2 * residue::kArgon2BlockSize) {
    throw std::runtime_error("the last blocks were not taken");
  }
  needles.push_back({"Argon2id last block but one", Bytes(blocks.begin(), blocks.begin() + 32)});
  const auto last = blocks.begin() + residue::kArgon2BlockSize;
  needles.push_back({"Argon2id last block", Bytes(last, last + 32)});
}

// hkdf_secrets are the secrets of one HKDF-SHA-256 derivation of 32 bytes
// from |ikm|: its PRK, the inner hashes of its two HMACs, the PRK's pads and
// the output.
void add_hkdf_secrets(std::vector<Needle>& needles, const std::string& name, const Bytes& salt,
                      const Bytes& ikm, const Bytes& info) {
  // An empty salt is HMAC-SHA-256's key of 32 zero bytes (RFC 5869), which
  // OpenSSL is given in its place.
  const Bytes hkdf_salt = salt.empty() ? Bytes(32, 0) : salt;
  const Bytes prk = definition::hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, hkdf_salt, ikm, {});
  Bytes expand_input = info;
  expand_input.push_back(1);
  needles.push_back({name + " PRK", prk});
  needles.push_back({name + " extract inner hash", hmac_inner_hash(salt, ikm)});
  needles.push_back({name + " expand inner hash", hmac_inner_hash(prk, expand_input)});
  needles.push_back({name, definition::hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, hkdf_salt, prk, info)});
  add_hmac_pads(needles, name + " PRK", prk);
}

// seal_secrets are the secrets of sealing or opening a slot under |slot_key|:
// the key, the Poly1305 key and the keystream over the storage key.
void add_seal_secrets(std::vector<Needle>& needles, const Bytes& slot_key) {
  needles.push_back({"slot key", slot_key});
  needles.push_back({"slot Poly1305 key", chacha20_block(slot_key, 0)});
  needles.push_back({"slot keystream", chacha20_block(slot_key, 1)});
}

class KeySlotResidueTest : public ResidueTest {
 protected:
  // The first call of secure_wipe's libsodium function through the PLT runs
  // the dynamic linker's symbol binding, which saves the vector registers on
  // the stack: after a move of a storage key, its bytes. That happens once in
  // a process, in the caller's code, where no scrub of the library reaches;
  // the shared library is linked to bind its symbols when it is loaded
  // instead. Here it is made to happen before the test, as in any process
  // that has wiped anything before.
  void SetUp() override {
    std::uint8_t warm = 0;
    secure_wipe(&warm, sizeof warm);
  }

  std::vector<Needle> storage_key_secrets() const {
    std::vector<Needle> needles = {{"storage key", Bytes(storage_key.begin(), storage_key.end())}};
    add_hkdf_secrets(needles, "key check", {}, Bytes(storage_key.begin(), storage_key.end()),
                     definition::bytes_of(keyslots::kKeyCheckInfo));
    // The key check itself is public: it stands in the file.
    needles.erase(std::remove_if(needles.begin(), needles.end(),
                                 [](const Needle& n) { return n.name == "key check"; }),
                  needles.end());
    return needles;
  }

  std::vector<Needle> passphrase_secrets(std::string_view text) const {
    std::vector<Needle> needles = storage_key_secrets();
    for (Needle& n : argon2id_secrets(as_bytes(text), salt, cost)) needles.push_back(n);
    Bytes slot_key(32);
    ::argon2id_hash_raw(cost.time_cost, cost.memory_kib, cost.lanes, text.data(),
                        text.size(), salt.data(), salt.size(), slot_key.data(),
                        slot_key.size());
    add_seal_secrets(needles, slot_key);
    return needles;
  }

  std::vector<Needle> hkdf_slot_secrets(const std::string& name, const Bytes32& secret,
                                        std::string_view info) const {
    std::vector<Needle> needles = storage_key_secrets();
    const Bytes ikm(secret.begin(), secret.end());
    needles.push_back({name, ikm});
    add_hkdf_secrets(needles, "slot key", Bytes(salt.begin(), salt.end()), ikm,
                     definition::bytes_of(info));
    needles.erase(std::remove_if(needles.begin(), needles.end(),
                                 [](const Needle& n) { return n.name == "slot key"; }),
                  needles.end());
    add_seal_secrets(
        needles, definition::hkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND,
                                  Bytes(salt.begin(), salt.end()), ikm, definition::bytes_of(info)));
    return needles;
  }

  Bytes salt_draw() const { return Bytes(salt.begin(), salt.end()); }

  const Bytes32 storage_key = pattern(0x21);
  const Bytes32 device_key = pattern(0x31);
  const Bytes32 code_bytes = pattern(0x41);
  const keyslots::PassphraseCost cost = keyslots::minimum_passphrase_cost();
  const std::string passphrase = "a passphrase of some length";
};

TEST_F(KeySlotResidueTest, MakingAStorageKeyAndASetLeavesNothingOfTheKey) {
  const auto needles = storage_key_secrets();
  std::optional<keyslots::StorageKey> key;
  testing::script_draws({Bytes(storage_key.begin(), storage_key.end())});
  EXPECT_EQ(stack.run([&] { key.emplace(keyslots::generate_storage_key()); }, needles), "")
      << "generate_storage_key";
  ASSERT_EQ(key->array(), storage_key);
  std::optional<keyslots::KeySlots> set;
  EXPECT_EQ(stack.run([&] { set.emplace(key->view()); }, needles), "") << "KeySlots";
  EXPECT_EQ(stack.run([&] { key.reset(); }, needles), "") << "release";
}

TEST_F(KeySlotResidueTest, APassphraseSlotLeavesNothingOfItsSecretsOrArgon2sMemory) {
  const auto needles = passphrase_secrets(passphrase);
  keyslots::KeySlots set(storage_key);
  testing::script_draws({salt_draw()});
  EXPECT_EQ(stack.run([&] { ASSERT_TRUE(set.add_passphrase(storage_key, passphrase, cost)); },
                      needles),
            "")
      << "add_passphrase";
  std::optional<keyslots::StorageKey> key;
  EXPECT_EQ(stack.run([&] { key = set.unlock_with_passphrase(passphrase); }, needles), "")
      << "unlock_with_passphrase";
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->array(), storage_key);
  const std::string wrong = passphrase + "!";
  EXPECT_EQ(stack.run([&] { key = set.unlock_with_passphrase(wrong); }, needles), "")
      << "a wrong passphrase";
  EXPECT_FALSE(key.has_value());
}

// Argon2id's derivation alone, through each library: within an unlock, the
// cipher's scrub would also cover what it left. libargon2's working memory is
// the library's, wiped before it is freed. libsodium's is a mapping of its
// own, which it unmaps without wiping (argon2id.cpp): it must leave the
// process whole, as one unmapping of at least the cost's memory and never
// through the heap, and be gone once the call returns.
TEST_F(KeySlotResidueTest, Argon2idAloneLeavesNothingOfItsSecretsOrItsMemory) {
  using Derive =
      std::function<void(const crypto::detail::Argon2Cost&, std::span<std::uint8_t, 32>)>;
  struct Way {
    std::string what;
    keyslots::PassphraseCost cost;
    bool libsodium;
    Derive derive;
  };
  const ByteView text = as_bytes(passphrase);
  const std::vector<Way> ways = {
      {"the library's path, one lane: libsodium", cost, true,
       [&](const auto& c, auto out) { crypto::detail::argon2id(text, salt, {}, {}, c, out); }},
      {"libsodium alone", cost, true,
       [&](const auto& c, auto out) {
         if (!crypto::detail::argon2id_sodium(text, salt, c, out)) throw std::runtime_error("no");
       }},
      {"libargon2 alone", cost, false,
       [&](const auto& c, auto out) {
         crypto::detail::argon2id_libargon2(text, salt, {}, {}, c, out);
       }},
      {"the library's path, two lanes: libargon2",
       {2, 1024, 2},
       false,
       [&](const auto& c, auto out) { crypto::detail::argon2id(text, salt, {}, {}, c, out); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    const crypto::detail::Argon2Cost c{way.cost.time_cost, way.cost.memory_kib, way.cost.lanes};
    std::vector<Needle> needles = argon2id_secrets(text, salt, way.cost);
    if (way.cost.lanes == 1) add_argon2id_last_blocks(needles, text, salt, way.cost);
    std::array<std::uint8_t, 32> out{};
    EXPECT_EQ(stack.run([&] { way.derive(c, out); }, needles), "");

    // Looked at before anything else is allocated, which could be mapped
    // where the working memory was.
    const std::size_t count = std::min(residue::unmapped_count.load(), residue::kMaxUnmapped);
    std::size_t working_memory = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const residue::Unmapped& u = residue::unmapped[i];
      if (u.length >= std::size_t{c.memory_kib} * 1024) ++working_memory;
      if (u.needle >= 0) {
        EXPECT_TRUE(way.libsodium) << needles[static_cast<std::size_t>(u.needle)].name
                                   << " in memory unmapped by libargon2's path";
      }
      // Gone: msync of a range with no mapping says ENOMEM.
      errno = 0;
      EXPECT_EQ(::msync(const_cast<void*>(u.at), u.length, MS_ASYNC), -1);
      EXPECT_EQ(errno, ENOMEM) << "a mapping given back is mapped again";
    }
    EXPECT_EQ(working_memory, way.libsodium ? 1u : 0u)
        << "the working memory did not leave as one unmapping";

    Bytes expected(32);
    ::argon2id_hash_raw(c.time_cost, c.memory_kib, c.lanes, passphrase.data(), passphrase.size(),
                        salt.data(), salt.size(), expected.data(), expected.size());
    EXPECT_EQ(Bytes(out.begin(), out.end()), expected);
  }
}

TEST_F(KeySlotResidueTest, ChangingAPassphraseLeavesNothingOfEither) {
  const std::string replacement = "another passphrase, longer still";
  auto needles = passphrase_secrets(passphrase);
  for (Needle& n : argon2id_secrets(as_bytes(replacement), salt, cost)) {
    n.name = "new " + n.name;
    needles.push_back(n);
  }
  keyslots::KeySlots set(storage_key);
  testing::script_draws({salt_draw()});
  ASSERT_TRUE(set.add_passphrase(storage_key, passphrase, cost));
  testing::script_draws({salt_draw()});
  EXPECT_EQ(stack.run([&] { ASSERT_TRUE(set.change_passphrase(passphrase, replacement, cost)); },
                      needles),
            "");
  EXPECT_TRUE(set.unlock_with_passphrase(replacement).has_value());
}

TEST_F(KeySlotResidueTest, ADeviceKeySlotLeavesNothingOfItsSecrets) {
  const auto needles =
      hkdf_slot_secrets("device key", device_key, keyslots::kDeviceKeyInfo);
  keyslots::KeySlots set(storage_key);
  testing::script_draws({salt_draw()});
  EXPECT_EQ(stack.run([&] { ASSERT_TRUE(set.add_device_key(storage_key, device_key)); }, needles),
            "")
      << "add_device_key";
  std::optional<keyslots::StorageKey> key;
  EXPECT_EQ(stack.run([&] { key = set.unlock_with_device_key(device_key); }, needles), "")
      << "unlock_with_device_key";
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->array(), storage_key);
}

TEST_F(KeySlotResidueTest, ARecoveryCodeLeavesNothingOfItsBytesOrText) {
  auto needles = hkdf_slot_secrets("recovery code bytes", code_bytes,
                                   keyslots::kRecoveryCodeInfo);
  const Bytes check_input = definition::concat(definition::bytes_of(keyslots::kRecoveryCheckPrefix),
                                               Bytes(code_bytes.begin(), code_bytes.end()));
  needles.push_back({"recovery code check digest", sha256(check_input)});
  keyslots::KeySlots set(storage_key);
  std::optional<keyslots::RecoveryCode> code;
  testing::script_draws({Bytes(code_bytes.begin(), code_bytes.end()), salt_draw()});
  // The text is only known once it is made; it is looked for in what the
  // unlocks leave.
  EXPECT_EQ(stack.run([&] { code = set.add_recovery_code(storage_key); }, needles), "")
      << "add_recovery_code";
  ASSERT_TRUE(code.has_value());
  const std::string text(reinterpret_cast<const char*>(code->data()), code->size());
  needles.push_back({"recovery code text", definition::bytes_of(text)});
  needles.push_back({"recovery code text's first half", definition::bytes_of(text.substr(0, 34))});
  std::optional<keyslots::StorageKey> key;
  EXPECT_EQ(stack.run([&] { key = set.unlock_with_recovery_code(text); }, needles), "")
      << "unlock_with_recovery_code";
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->array(), storage_key);
  bool valid = false;
  EXPECT_EQ(stack.run([&] { valid = keyslots::is_valid_recovery_code(text); }, needles), "")
      << "is_valid_recovery_code";
  EXPECT_TRUE(valid);
}

// Through the C interface: its copies of the device key and the storage
// key's handle leave nothing either.
TEST_F(KeySlotResidueTest, CInterfaceKeySlotsLeaveNothingOfTheirSecrets) {
  const auto needles =
      hkdf_slot_secrets("device key", device_key, keyslots::kDeviceKeyInfo);
  kestrom_key_slots* set = nullptr;
  ASSERT_EQ(kestrom_key_slots_new(storage_key.data(), &set), KESTROM_OK);
  bool added = false;
  testing::script_draws({salt_draw()});
  EXPECT_EQ(stack.run(
                [&] {
                  (void)kestrom_key_slots_add_device_key(set, storage_key.data(), device_key.data(),
                                                         &added);
                },
                needles),
            "")
      << "kestrom_key_slots_add_device_key";
  ASSERT_TRUE(added);
  kestrom_storage_key* key = nullptr;
  EXPECT_EQ(stack.run([&] { (void)kestrom_key_slots_unlock_with_device_key(set, device_key.data(), &key); },
                      needles),
            "")
      << "kestrom_key_slots_unlock_with_device_key";
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(stack.run([&] { kestrom_storage_key_free(key); }, needles), "")
      << "kestrom_storage_key_free";
  EXPECT_EQ(stack.run(
                [&] {
                  kestrom_storage_key* copy = nullptr;
                  (void)kestrom_storage_key_from_bytes(storage_key.data(), &copy);
                  kestrom_storage_key_free(copy);
                },
                needles),
            "")
      << "kestrom_storage_key_from_bytes, then kestrom_storage_key_free";
  kestrom_key_slots_free(set);
}

}  // namespace
}  // namespace kestrom

// --- streams ------------------------------------------------------------------------

namespace kestrom {
namespace {

// chacha20_block_with gives the first 32 bytes of ChaCha20 keystream block
// |counter| under |key| and |nonce|.
Bytes chacha20_block_with(ByteView key, ByteView nonce, std::uint32_t counter) {
  std::uint8_t iv[16] = {};
  std::memcpy(iv, &counter, sizeof counter);  // the counter is little-endian
  std::memcpy(iv + 4, nonce.data(), 12);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv);
  const Bytes zeros(32);
  Bytes out(32);
  int written = 0;
  EVP_EncryptUpdate(ctx, out.data(), &written, zeros.data(), 32);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

class StreamResidueTest : public ResidueTest {
 protected:
  // As for the key slots: the first wipe's symbol binding happens before
  // the test, as in any process that has wiped anything before.
  void SetUp() override {
    std::uint8_t warm = 0;
    secure_wipe(&warm, sizeof warm);
  }

  Bytes salt_draw() const { return Bytes(salt.begin(), salt.end()); }

  // sealed seals |plaintext| under the test's salt, through the library.
  Bytes sealed(ByteView plaintext) const {
    testing::script_draws({salt_draw()});
    stream::StreamSealer sealer(master_key, label, plaintext.size());
    Bytes out(sealer.sealed_size());
    std::copy(sealer.header().begin(), sealer.header().end(), out.begin());
    for (std::uint64_t i = 0; i < sealer.chunk_count(); ++i) {
      const stream::ChunkSpan span = sealer.chunk_span(i);
      sealer.seal_chunk(i, plaintext.subspan(span.plaintext_offset, span.plaintext_size),
                        std::span(out).subspan(span.sealed_offset, span.sealed_size));
    }
    return out;
  }

  // needles_for_stream are the secrets of a stream of |plaintext|: the
  // storage key (which the reader copies), the subkey's derivation and the
  // subkey with its HMAC pads, and for every chunk its Poly1305 key, its
  // first keystream block, and the plaintext and keystream runs.
  std::vector<Needle> needles_for_stream(ByteView plaintext, ByteView stream) const {
    const Bytes key(master_key.begin(), master_key.end());
    const Bytes info = definition::concat(definition::bytes_of(stream::kInfoPrefix),
                                          Bytes(label.begin(), label.end()));
    std::vector<Needle> needles = {{"storage key", key}};
    add_hkdf_secrets(needles, "stream subkey", salt_draw(), key, info);
    const Bytes subkey =
        definition::hkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, salt_draw(), key, info);
    add_hmac_pads(needles, "stream subkey", subkey);
    const std::uint64_t chunks =
        plaintext.empty() ? 1 : (plaintext.size() - 1) / stream::kChunkSize + 1;
    for (std::uint64_t i = 0; i < chunks; ++i) {
      Bytes nonce(12, 0);
      for (int b = 0; b < 8; ++b) nonce[10 - b] = static_cast<std::uint8_t>(i >> (8 * b));
      nonce[11] = i + 1 == chunks ? 1 : 0;
      const std::string name = "chunk " + std::to_string(i);
      needles.push_back({name + " Poly1305 key", chacha20_block_with(subkey, nonce, 0)});
      needles.push_back({name + " keystream block 1", chacha20_block_with(subkey, nonce, 1)});
      const std::size_t from = static_cast<std::size_t>(i) * stream::kChunkSize;
      const std::size_t length = std::min(stream::kChunkSize, plaintext.size() - from);
      std::vector<Needle> runs;
      add_message_secrets(
          runs, plaintext.subspan(from, length),
          stream.subspan(stream::kHeaderSize + i * stream::kSealedChunkSize, length));
      for (Needle& n : runs) needles.push_back({name + " " + n.name, std::move(n.bytes)});
    }
    return needles;
  }

  const ByteView label = as_bytes("app/video-at-rest/v1");
};

// The sizes reach an empty stream, one short chunk, and streams whose
// chunks go through the long-message cipher, with a short final chunk.
const std::size_t kStreamSizes[] = {0, 100, 64 * 1024 + 40, 2 * 64 * 1024 + 100};

TEST_F(StreamResidueTest, SealingAStreamLeavesNothingOfItsSecrets) {
  for (const std::size_t size : kStreamSizes) {
    SCOPED_TRACE(std::to_string(size) + "-byte plaintext");
    const Bytes plaintext = message(size);
    const Bytes expected = sealed(plaintext);
    const auto needles = needles_for_stream(plaintext, expected);

    Bytes out(expected.size());
    testing::script_draws({salt_draw()});
    EXPECT_EQ(stack.run(
                  [&] {
                    stream::StreamSealer sealer(master_key, label, plaintext.size());
                    std::copy(sealer.header().begin(), sealer.header().end(), out.begin());
                    for (std::uint64_t i = 0; i < sealer.chunk_count(); ++i) {
                      const stream::ChunkSpan span = sealer.chunk_span(i);
                      sealer.seal_chunk(
                          i,
                          ByteView(plaintext).subspan(span.plaintext_offset, span.plaintext_size),
                          std::span(out).subspan(span.sealed_offset, span.sealed_size));
                    }
                  },
                  needles),
              "")
        << "StreamSealer";
    EXPECT_EQ(out, expected);

    // The writer holds the plaintext back in a buffer of its own, in pieces
    // that do not fall on chunk boundaries.
    Bytes written;
    written.reserve(expected.size());
    Bytes chunk(2 * stream::kSealedChunkSize);
    testing::script_draws({salt_draw()});
    EXPECT_EQ(stack.run(
                  [&] {
                    stream::StreamWriter writer(master_key, label);
                    written.assign(writer.header().begin(), writer.header().end());
                    for (std::size_t at = 0; at < plaintext.size(); at += 1000) {
                      const ByteView piece =
                          ByteView(plaintext).subspan(at, std::min<std::size_t>(1000, size - at));
                      const std::size_t n = writer.update(piece, chunk);
                      written.insert(written.end(), chunk.begin(),
                                     chunk.begin() + static_cast<std::ptrdiff_t>(n));
                    }
                    const std::size_t n = writer.finish(chunk);
                    written.insert(written.end(), chunk.begin(),
                                   chunk.begin() + static_cast<std::ptrdiff_t>(n));
                  },
                  needles),
              "")
        << "StreamWriter";
    EXPECT_EQ(written, expected);
  }
}

TEST_F(StreamResidueTest, OpeningAStreamLeavesNothingOfItsSecretsOpenedOrRefused) {
  for (const std::size_t size : kStreamSizes) {
    SCOPED_TRACE(std::to_string(size) + "-byte plaintext");
    const Bytes plaintext = message(size);
    const Bytes stream_bytes = sealed(plaintext);
    const auto needles = needles_for_stream(plaintext, stream_bytes);
    Bytes tampered = stream_bytes;
    tampered.back() ^= 1;  // the final chunk's tag

    for (const Bytes* input : {&stream_bytes, static_cast<const Bytes*>(&tampered)}) {
      const bool intact = input == &stream_bytes;
      SCOPED_TRACE(intact ? "intact" : "final tag changed");
      Bytes out(size);
      bool opened = true;
      EXPECT_EQ(stack.run(
                    [&] {
                      const ByteView s = *input;
                      const auto opener = stream::StreamOpener::from_header(
                          master_key, label, s.first(stream::kHeaderSize), s.size());
                      for (std::uint64_t i = 0; opener && i < opener->chunk_count(); ++i) {
                        const stream::ChunkSpan span = opener->chunk_span(i);
                        opened =
                            opener->open_chunk(i, s.subspan(span.sealed_offset, span.sealed_size),
                                               std::span(out).subspan(span.plaintext_offset,
                                                                      span.plaintext_size)) &&
                            opened;
                        if (i + 1 == opener->chunk_count()) {
                          opened = opener->verify_final(s.subspan(span.sealed_offset)) && opened;
                        }
                      }
                    },
                    needles),
                "")
          << "StreamOpener";
      EXPECT_EQ(opened, intact);
      if (intact) {
        EXPECT_EQ(out, plaintext);
      }

      // The test's own buffers are made beforehand: what they hold is the
      // test's, and is not given up during the operation.
      Bytes read;
      read.reserve(size + 2 * stream::kChunkSize);
      Bytes chunk(2 * stream::kChunkSize);
      std::optional<std::size_t> last;
      EXPECT_EQ(
          stack.run(
              [&] {
                stream::StreamReader reader(master_key, label);
                for (std::size_t at = 0; at < input->size(); at += 1000) {
                  const auto n = reader.update(
                      ByteView(*input).subspan(at, std::min<std::size_t>(1000, input->size() - at)),
                      chunk);
                  if (!n) return;
                  read.insert(read.end(), chunk.begin(),
                              chunk.begin() + static_cast<std::ptrdiff_t>(*n));
                }
                last = reader.finish(chunk);
                if (last)
                  read.insert(read.end(), chunk.begin(),
                              chunk.begin() + static_cast<std::ptrdiff_t>(*last));
              },
              needles),
          "")
          << "StreamReader";
      EXPECT_EQ(last.has_value(), intact);
      if (intact) {
        EXPECT_EQ(read, plaintext);
      }
    }
  }
}

// A reader released before its header is whole still holds its copy of the
// storage key: it must be wiped.
TEST_F(StreamResidueTest, AReaderReleasedEarlyLeavesNothingOfTheStorageKey) {
  const Bytes plaintext = message(100);
  const Bytes stream_bytes = sealed(plaintext);
  const auto needles = needles_for_stream(plaintext, stream_bytes);
  for (const std::size_t taken :
       {std::size_t{0}, stream::kHeaderSize - 1, stream::kHeaderSize + 50}) {
    SCOPED_TRACE(taken);
    EXPECT_EQ(stack.run(
                  [&] {
                    auto reader = std::make_unique<stream::StreamReader>(master_key, label);
                    (void)reader->update(ByteView(stream_bytes).first(taken), {});
                  },
                  needles),
              "");
  }
}

// Through the C interface: its handles own the same objects, and freeing
// them leaves nothing either.
TEST_F(StreamResidueTest, CInterfaceStreamHandlesLeaveNothingOfTheirSecrets) {
  const Bytes plaintext = message(2 * 64 * 1024 + 100);
  const Bytes expected = sealed(plaintext);
  const auto needles = needles_for_stream(plaintext, expected);
  Bytes out(expected.size());
  testing::script_draws({salt_draw()});
  EXPECT_EQ(stack.run(
                [&] {
                  kestrom_stream_sealer* sealer = nullptr;
                  (void)kestrom_stream_sealer_new(master_key.data(), label.data(), label.size(),
                                                  plaintext.size(), &sealer);
                  (void)kestrom_stream_sealer_header(sealer, out.data());
                  for (std::uint64_t i = 0; i < 3; ++i) {
                    kestrom_stream_chunk_span span{};
                    std::size_t n = 0;
                    (void)kestrom_stream_sealer_chunk_span(sealer, i, &span);
                    (void)kestrom_stream_sealer_seal_chunk(
                        sealer, i, plaintext.data() + span.plaintext_offset, span.plaintext_len,
                        out.data() + span.sealed_offset, span.sealed_len, &n);
                  }
                  kestrom_stream_sealer_free(sealer);
                },
                needles),
            "")
      << "the sealer's handle";
  EXPECT_EQ(out, expected);

  Bytes opened(plaintext.size() + 64 * 1024);
  std::size_t total = 0;
  EXPECT_EQ(
      stack.run(
          [&] {
            kestrom_stream_reader* reader = nullptr;
            (void)kestrom_stream_reader_new(master_key.data(), label.data(), label.size(), &reader);
            for (std::size_t at = 0; at < expected.size(); at += 1000) {
              std::size_t n = 0;
              (void)kestrom_stream_reader_update(reader, expected.data() + at,
                                                 std::min<std::size_t>(1000, expected.size() - at),
                                                 opened.data() + total, opened.size() - total, &n);
              total += n;
            }
            std::size_t n = 0;
            (void)kestrom_stream_reader_finish(reader, opened.data() + total, opened.size() - total,
                                               &n);
            total += n;
            kestrom_stream_reader_free(reader);
          },
          needles),
      "")
      << "the reader's handle";
  EXPECT_EQ(Bytes(opened.begin(), opened.begin() + static_cast<std::ptrdiff_t>(total)), plaintext);

  EXPECT_EQ(stack.run(
                [&] {
                  kestrom_stream_opener* opener = nullptr;
                  (void)kestrom_stream_opener_new(master_key.data(), label.data(), label.size(),
                                                  expected.data(), stream::kHeaderSize,
                                                  expected.size(), &opener);
                  std::size_t n = 0;
                  (void)kestrom_stream_opener_open_chunk(
                      opener, 1, expected.data() + stream::kHeaderSize + stream::kSealedChunkSize,
                      stream::kSealedChunkSize, opened.data(), opened.size(), &n);
                  kestrom_stream_opener_free(opener);
                },
                needles),
            "")
      << "the opener's handle";
}

TEST_F(StreamResidueTest, TheFileFunctionsLeaveNothingOfTheirSecrets) {
  char folder_name[] = "/tmp/kestrom-residue-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_name), nullptr);
  const std::string folder = folder_name;
  const std::string plain = folder + "/plain";
  const std::string sealed_path = folder + "/sealed";
  const std::string opened_path = folder + "/opened";
  // The first call of each system function through the PLT runs the
  // dynamic linker's symbol binding, which saves the vector registers on the
  // stack, as SetUp explains: made to happen once before, with another key.
  {
    std::FILE* f = std::fopen(plain.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    const Bytes32 other = pattern(0x99);
    ASSERT_TRUE(stream::seal_file(other, label, plain, sealed_path).ok());
    ASSERT_TRUE(stream::open_file(other, label, sealed_path, opened_path).ok());
  }
  for (const std::size_t size : kStreamSizes) {
    SCOPED_TRACE(std::to_string(size) + "-byte plaintext");
    const Bytes plaintext = message(size);
    const Bytes expected = sealed(plaintext);
    const auto needles = needles_for_stream(plaintext, expected);
    {
      std::FILE* f = std::fopen(plain.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fwrite(plaintext.data(), 1, plaintext.size(), f);
      std::fclose(f);
    }
    stream::FileResult result;
    testing::script_draws({salt_draw(), Bytes(8, 0x33)});
    EXPECT_EQ(stack.run([&] { result = stream::seal_file(master_key, label, plain, sealed_path); },
                        needles),
              "")
        << "seal_file";
    EXPECT_TRUE(result.ok());
    testing::script_draws({});
    EXPECT_EQ(
        stack.run([&] { result = stream::open_file(master_key, label, sealed_path, opened_path); },
                  needles),
        "")
        << "open_file";
    EXPECT_TRUE(result.ok());
  }
  for (const std::string& path : {plain, sealed_path, opened_path}) ::unlink(path.c_str());
  ::rmdir(folder.c_str());
}

}  // namespace
}  // namespace kestrom

/*
 * Checks the ChaCha20-Poly1305 seal and open against RFC 8439 and Wycheproof vectors, running each
 * vector through the public functions and through the short- and long-message implementations they
 * choose between by length. HKDF-SHA256 is checked against RFC 5869 and Wycheproof. The at-rest
 * subkey is checked against its definition as HKDF over the salt and master key with the info
 * "kestrom/v1/at-rest/" followed by the label. seal_at_rest is shown to write a 16-byte random
 * salt followed by the message sealed under that subkey, with a zero nonce and the label as
 * associated data, and open_at_rest is shown to refuse every change. Size limits are tested on an
 * unreadable memory region, and FatalError on its kinds and texts.
 */
#include "kestrom_core/crypto.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>

#include "crypto_internal.hpp"
#include "kestrom_core/fatal.hpp"
#include "test_support.hpp"

namespace kestrom::crypto {
namespace {

using testing::filled;
using testing::from_hex;

// Two labels that differ, used to show that changing the label changes the subkey and defeats
// opening.
constexpr std::string_view kLabel = "kestrom/identity-at-rest/v1";
constexpr std::string_view kOtherLabel = "kestrom/contacts-at-rest/v1";

Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Bytes i*7+1, wrapping at 256; because 7 is odd, any 256 consecutive positions hold distinct
// values, and no test depends on zeros.
Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return out;
}

// --- seal and open ---------------------------------------------------------

// The ways a message can be sealed and opened: the public functions, which
// pick an implementation by length, and each implementation called directly
// at every length, so that every vector runs through each of them.
struct Implementation {
  const char* name;
  // Both pointers have the allocating shape of the public seal and open, so one table can hold all
  // three implementations.
  Bytes (*seal)(KeyView, const Nonce&, ByteView, ByteView);
  std::optional<Bytes> (*open)(KeyView, const Nonce&, ByteView, ByteView);
};

template <auto SealInto, auto OpenInto>
constexpr Implementation implementation(const char* name) {
  // Adapts a write-into-buffer pair to that shape. Seal sizes its output as plaintext plus tag.
  // Open refuses input shorter than the tag before subtracting, since size() - kTagSize would
  // otherwise wrap around.
  return {
      name,
      [](KeyView key, const Nonce& nonce, ByteView aad, ByteView plaintext) {
        Bytes out(plaintext.size() + kTagSize);
        SealInto(key, nonce, aad, plaintext, out);
        return out;
      },
      [](KeyView key, const Nonce& nonce, ByteView aad, ByteView sealed) -> std::optional<Bytes> {
        if (sealed.size() < kTagSize) return std::nullopt;
        Bytes out(sealed.size() - kTagSize);
        if (!OpenInto(key, nonce, aad, sealed, out)) return std::nullopt;
        return out;
      },
  };
}

// Entries 1 and 2 are used below as the short and long implementation, so this order must stay.
const Implementation kImplementations[] = {
    {"seal and open", &seal, &open},
    implementation<&detail::seal_short, &detail::open_short>("short-message implementation"),
    implementation<&detail::seal_long, &detail::open_long>("long-message implementation"),
};

TEST(Seal, MatchesRfc8439Section282) {
  const auto vectors = testing::load_vectors("rfc.json");
  for (const Implementation& impl : kImplementations) {
    SCOPED_TRACE(impl.name);
    for (const auto& v : vectors["chacha20_poly1305"]) {
      SCOPED_TRACE(v["source"].get<std::string>());
      const Bytes32 key = testing::array_from_hex<32>(v["key"].get<std::string>());
      const Nonce nonce = testing::array_from_hex<12>(v["nonce"].get<std::string>());
      const Bytes aad = from_hex(v["aad"].get<std::string>());
      const Bytes plaintext = from_hex(v["plaintext"].get<std::string>());
      // Each vector gives ciphertext and tag separately; sealed output is the ciphertext followed
      // by the tag.
      const Bytes expected = concat(from_hex(v["ciphertext"].get<std::string>()),
                                    from_hex(v["tag"].get<std::string>()));
      EXPECT_EQ(impl.seal(key, nonce, aad, plaintext), expected);
      EXPECT_EQ(impl.open(key, nonce, aad, expected), plaintext);
    }
  }
}

// Wycheproof chacha20_poly1305_test.json, the group with a 96-bit nonce:
// valid cases seal to the expected bytes and open back; invalid ones (forged
// tags, altered ciphertexts) open to nothing.
TEST(Seal, MatchesWycheproofWith96BitNonce) {
  const auto file = testing::load_vectors("wycheproof/chacha20_poly1305_test.json");
  for (const Implementation& impl : kImplementations) {
    SCOPED_TRACE(impl.name);
    int valid = 0;
    int invalid = 0;
    for (const auto& group : file["testGroups"]) {
      // Only the groups matching this cipher: a 96-bit nonce, a 256-bit key and a 128-bit tag.
      if (group["ivSize"] != 96 || group["keySize"] != 256 || group["tagSize"] != 128) continue;
      for (const auto& t : group["tests"]) {
        SCOPED_TRACE("Wycheproof tcId " + std::to_string(t["tcId"].get<int>()));
        const Bytes32 key = testing::array_from_hex<32>(t["key"].get<std::string>());
        const Nonce nonce = testing::array_from_hex<12>(t["iv"].get<std::string>());
        const Bytes aad = from_hex(t["aad"].get<std::string>());
        const Bytes msg = from_hex(t["msg"].get<std::string>());
        const Bytes sealed =
            concat(from_hex(t["ct"].get<std::string>()), from_hex(t["tag"].get<std::string>()));
        if (t["result"] == "valid") {
          ++valid;
          EXPECT_EQ(impl.seal(key, nonce, aad, msg), sealed);
          EXPECT_EQ(impl.open(key, nonce, aad, sealed), msg);
        } else {
          ++invalid;
          EXPECT_EQ(impl.open(key, nonce, aad, sealed), std::nullopt);
        }
      }
    }
    // Shows the filter did not skip everything: both valid and invalid cases ran for each
    // implementation.
    EXPECT_GT(valid, 0);
    EXPECT_GT(invalid, 0);
  }
}

// The two implementations agree at every length around the switch between
// them and around the cipher's 64-byte blocks, and each opens what the other
// sealed; every altered tag is refused by both.
TEST(Seal, ImplementationsAgreeAtEveryLength) {
  const Bytes32 key = filled(0x3C);
  // Nine initializers; the last three bytes of the nonce are zero.
  const Nonce nonce = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  const Bytes aad = pattern(27);
  std::vector<std::size_t> lengths;
  // Every length from 0 to 65 past twice the switch point, so both sides of the switch and several
  // 64-byte block edges are covered, plus 64 KiB and 1 MiB + 17.
  for (std::size_t n = 0; n <= 2 * detail::kShortMessageMax + 65; ++n) lengths.push_back(n);
  for (const std::size_t n : {std::size_t{64} << 10, (std::size_t{1} << 20) + 17}) {
    lengths.push_back(n);
  }
  const auto& shorter = kImplementations[1];
  const auto& longer = kImplementations[2];
  for (const std::size_t n : lengths) {
    SCOPED_TRACE(std::to_string(n) + "-byte message");
    const Bytes plaintext = pattern(n);
    const Bytes sealed = shorter.seal(key, nonce, aad, plaintext);
    // ASSERT stops this length on a mismatch, since every later check uses sealed.
    ASSERT_EQ(longer.seal(key, nonce, aad, plaintext), sealed);
    EXPECT_EQ(seal(key, nonce, aad, plaintext), sealed);
    EXPECT_EQ(longer.open(key, nonce, aad, sealed), plaintext);
    EXPECT_EQ(shorter.open(key, nonce, aad, sealed), plaintext);
    Bytes forged = sealed;
    // Flips one bit of the tag's last byte.
    forged.back() ^= 0x40;
    EXPECT_EQ(longer.open(key, nonce, aad, forged), std::nullopt);
    EXPECT_EQ(shorter.open(key, nonce, aad, forged), std::nullopt);
  }
}

// An implementation that decrypts before it verifies must leave nothing of
// the plaintext in the buffer it was given when the tag fails.
TEST(Seal, RefusedOpenLeavesTheOutputBufferZero) {
  const Bytes32 key = filled(0x3D);
  const Bytes plaintext = pattern(1000);
  // A 1000-byte message under a zero nonce and no associated data, with its tag altered after
  // sealing.
  Bytes sealed = seal(key, Nonce{}, {}, plaintext);
  sealed.back() ^= 1;
  for (const auto open_into : {&detail::open_short, &detail::open_long}) {
    // Filled with 0xEE, so bytes the function never wrote can be told apart from those it zeroed.
    Bytes out(plaintext.size(), 0xEE);
    EXPECT_FALSE(open_into(key, Nonce{}, {}, sealed, out));
    EXPECT_TRUE(
        std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0 || b == 0xEE; }));
    // The first 16 plaintext bytes must not appear anywhere in the output.
    EXPECT_EQ(std::search(out.begin(), out.end(), plaintext.begin(), plaintext.begin() + 16),
              out.end());
  }
}

class SealOpenTest : public ::testing::Test {
 protected:
  const Bytes32 key = filled(0x11);
  const Nonce nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Bytes aad = pattern(13);
};

TEST_F(SealOpenTest, EmptyPlaintextSealsToTagAloneAndOpensToPresentEmpty) {
  const Bytes sealed = seal(key, nonce, aad, {});
  ASSERT_EQ(sealed.size(), kTagSize);
  const auto opened = open(key, nonce, aad, sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

TEST_F(SealOpenTest, IsDeterministicAndHidesThePlaintext) {
  const Bytes plaintext = pattern(64);
  const Bytes sealed = seal(key, nonce, aad, plaintext);
  // 64 bytes of ciphertext plus the 16-byte tag.
  ASSERT_EQ(sealed.size(), 80u);
  EXPECT_NE(Bytes(sealed.begin(), sealed.begin() + 64), plaintext);
  EXPECT_EQ(seal(key, nonce, aad, plaintext), sealed);
}

TEST_F(SealOpenTest, AssociatedDataIsNotCarriedInTheOutput) {
  const Bytes plaintext = pattern(20);
  // The associated data is authenticated but not carried, so the output length depends on the
  // plaintext alone.
  EXPECT_EQ(seal(key, nonce, {}, plaintext).size(),
            seal(key, nonce, pattern(1000), plaintext).size());
}

TEST_F(SealOpenTest, OpenRefusesAnythingButTheExactInputs) {
  const Bytes sealed = seal(key, nonce, aad, pattern(33));
  Nonce other_nonce = nonce;
  other_nonce[11] ^= 1;
  EXPECT_EQ(open(filled(0x12), nonce, aad, sealed), std::nullopt) << "another key";
  EXPECT_EQ(open(key, other_nonce, aad, sealed), std::nullopt) << "another nonce";
  EXPECT_EQ(open(key, nonce, pattern(12), sealed), std::nullopt) << "other associated data";
  // Flips each of the 392 bits of the 49-byte sealed message, 33 bytes plus the tag, one at a
  // time.
  for (std::size_t i = 0; i < sealed.size() * 8; ++i) {
    Bytes flipped = sealed;
    flipped[i / 8] ^= static_cast<std::uint8_t>(1u << (i % 8));
    EXPECT_EQ(open(key, nonce, aad, flipped), std::nullopt) << "bit " << i << " flipped";
  }
  EXPECT_EQ(open(key, nonce, aad, ByteView(sealed).first(sealed.size() - 1)), std::nullopt)
      << "last byte removed";
  Bytes extended = sealed;
  extended.push_back(0);
  EXPECT_EQ(open(key, nonce, aad, extended), std::nullopt) << "one byte appended";
}

TEST_F(SealOpenTest, OpenRefusesInputShorterThanTheTag) {
  const Bytes input = pattern(kTagSize - 1);
  for (std::size_t n = 0; n < kTagSize; ++n) {
    EXPECT_EQ(open(key, nonce, aad, ByteView(input).first(n)), std::nullopt) << n << " bytes";
  }
}

// A reserved but inaccessible region as long as the cipher's limit: the size
// checks must refuse it before any byte is read, or the test dies on a fault.
class OversizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The largest input any test below hands in, so no view of the region reaches past the
    // mapping.
    size_ = kMaxMessageSize + kEnvelopeOverhead;
    // PROT_NONE makes any read fault, and MAP_NORESERVE takes address space without committing
    // memory.
    region_ = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region_ == MAP_FAILED) GTEST_SKIP() << "cannot reserve 256 GiB of address space here";
  }
  void TearDown() override {
    if (region_ != MAP_FAILED) munmap(region_, size_);
  }
  // A view of the first n bytes of the region; nothing may read through it.
  ByteView region(std::uint64_t n) const { return {static_cast<const std::uint8_t*>(region_), n}; }

  std::size_t size_ = 0;
  void* region_ = MAP_FAILED;
};

TEST_F(OversizeTest, SealThrowsInsteadOfAborting) {
  const Bytes32 key = filled(1);
  // Room for the tag alone: the size check must throw before anything is written.
  std::array<std::uint8_t, kTagSize> no_room{};
  for (const auto seal_into : {&detail::seal_short, &detail::seal_long}) {
    // A plaintext of exactly kMaxMessageSize is already refused.
    EXPECT_THROW(seal_into(key, Nonce{}, {}, region(kMaxMessageSize), no_room), FatalError);
  }
  try {
    (void)seal(key, Nonce{}, {}, region(kMaxMessageSize));
    FAIL() << "seal accepted a plaintext at the size limit";
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()), kEncryptionFailed);
    EXPECT_EQ(e.kind(), FatalKind::encryption_failed);
  }
  EXPECT_THROW((void)seal_at_rest(key, {}, region(kMaxMessageSize)), FatalError);
}

TEST_F(OversizeTest, OpenRefusesInsteadOfAborting) {
  const Bytes32 key = filled(1);
  std::array<std::uint8_t, 1> no_room{};
  for (const auto open_into : {&detail::open_short, &detail::open_long}) {
    // kMaxMessageSize + kTagSize is what sealing a message at the limit would produce; open
    // refuses it by returning false or nullopt rather than throwing.
    EXPECT_FALSE(open_into(key, Nonce{}, {}, region(kMaxMessageSize + kTagSize), no_room));
  }
  EXPECT_EQ(open(key, Nonce{}, {}, region(kMaxMessageSize + kTagSize)), std::nullopt);
  EXPECT_EQ(open_at_rest(key, {}, region(kMaxMessageSize + kEnvelopeOverhead)), std::nullopt);
}

// --- HKDF and the subkey ---------------------------------------------------

Bytes expand(ByteView salt, ByteView ikm, ByteView info, std::size_t length, bool& ok) {
  Bytes okm(length);
  // okm is sized to the requested length, and ok reports whether expand accepted that length.
  ok = detail::hkdf_expand(detail::hkdf_extract(salt, ikm), info, okm);
  return okm;
}

TEST(Hkdf, MatchesRfc5869TestCases1To3) {
  const auto vectors = testing::load_vectors("rfc.json");
  for (const auto& v : vectors["hkdf_sha256"]) {
    SCOPED_TRACE(v["source"].get<std::string>());
    const Bytes salt = from_hex(v["salt"].get<std::string>());
    const Bytes ikm = from_hex(v["ikm"].get<std::string>());
    const auto prk = detail::hkdf_extract(salt, ikm);
    // The pseudorandom key is compared as bytes through its view.
    EXPECT_EQ(Bytes(prk.view().begin(), prk.view().end()), from_hex(v["prk"].get<std::string>()));
    bool ok = false;
    EXPECT_EQ(expand(salt, ikm, from_hex(v["info"].get<std::string>()), v["length"], ok),
              from_hex(v["okm"].get<std::string>()));
    EXPECT_TRUE(ok);
  }
}

// Wycheproof hkdf_sha256_test.json: valid cases give the expected output;
// the invalid ones ask for more than 255 blocks, which expand refuses.
TEST(Hkdf, MatchesWycheproof) {
  const auto file = testing::load_vectors("wycheproof/hkdf_sha256_test.json");
  for (const auto& group : file["testGroups"]) {
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("Wycheproof tcId " + std::to_string(t["tcId"].get<int>()));
      bool ok = false;
      const Bytes okm =
          expand(from_hex(t["salt"].get<std::string>()), from_hex(t["ikm"].get<std::string>()),
                 from_hex(t["info"].get<std::string>()), t["size"], ok);
      if (t["result"] == "valid") {
        EXPECT_TRUE(ok);
        EXPECT_EQ(okm, from_hex(t["okm"].get<std::string>()));
      } else {
        EXPECT_FALSE(ok);
        // A refused expand leaves the output all zero rather than partly filled.
        EXPECT_TRUE(testing::all_zero(okm));
      }
    }
  }
}

TEST(AtRestSubkey, IsDeterministicAndDependsOnEveryInput) {
  const Bytes32 master = filled(0x21);
  const Bytes salt = pattern(16);
  // Every later call changes exactly one input: the master, one salt bit, or the label.
  const auto base = detail::at_rest_subkey(master, salt, as_bytes(kLabel)).array();
  EXPECT_EQ(detail::at_rest_subkey(master, salt, as_bytes(kLabel)).array(), base);

  Bytes other_salt = salt;
  other_salt[15] ^= 1;
  EXPECT_NE(detail::at_rest_subkey(filled(0x22), salt, as_bytes(kLabel)).array(), base);
  EXPECT_NE(detail::at_rest_subkey(master, other_salt, as_bytes(kLabel)).array(), base);
  EXPECT_NE(detail::at_rest_subkey(master, salt, as_bytes(kOtherLabel)).array(), base);
}

// Labels of every length give the subkey of the definition: HKDF with the
// info "kestrom/v1/at-rest/" followed by the label (short labels and long
// ones are put together in different buffers).
TEST(AtRestSubkey, MatchesItsDefinitionForLabelsOfAnyLength) {
  const Bytes32 master = filled(0x24);
  const Bytes salt = pattern(16);
  // Lengths from empty to 1000, including the adjacent pair 109 and 110; the expected subkey is
  // computed directly by extracting with the salt and master, then expanding the prefixed label to
  // 32 bytes.
  for (const std::size_t length : {0u, 1u, 27u, 109u, 110u, 1000u}) {
    SCOPED_TRACE(std::to_string(length) + "-byte label");
    const Bytes label = pattern(length);
    Bytes32 expected{};
    ASSERT_TRUE(detail::hkdf_expand(detail::hkdf_extract(salt, master),
                                    concat(as_bytes("kestrom/v1/at-rest/"), label), expected));
    EXPECT_EQ(detail::at_rest_subkey(master, salt, label).array(), expected);
  }
}

TEST(AtRestSubkey, HolderIsZeroAfterRelease) {
  testing::Arena<detail::Subkey> arena;
  // The Subkey lives in the arena's storage, so its bytes can be read after it ends; release must
  // leave them all zero.
  arena.emplace(detail::at_rest_subkey(filled(0x21), pattern(16), as_bytes(kLabel)));
  ASSERT_FALSE(testing::all_zero(arena.bytes()));
  arena.release();
  EXPECT_TRUE(testing::all_zero(arena.bytes()));
}

// --- seal_at_rest and open_at_rest -----------------------------------------

class AtRestTest : public ::testing::Test {
 protected:
  const Bytes32 master = filled(0x42);
  const ByteView label = as_bytes(kLabel);
};

TEST_F(AtRestTest, RoundTripsAndAddsThirtyTwoBytes) {
  for (const std::size_t n : {0u, 1u, 64u}) {
    SCOPED_TRACE(std::to_string(n) + "-byte plaintext");
    const Bytes plaintext = pattern(n);
    const Bytes envelope = seal_at_rest(master, label, plaintext);
    // 16 bytes of salt and 16 of tag.
    EXPECT_EQ(envelope.size(), n + 32);
    const auto opened = open_at_rest(master, label, envelope);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plaintext);
  }
}

TEST_F(AtRestTest, KnownAnswerSaltThenSealUnderDerivedSubkey) {
  const Bytes plaintext = pattern(45);
  const Bytes envelope = seal_at_rest(master, label, plaintext);
  const ByteView salt = ByteView(envelope).first(16);

  // The subkey as RFC 5869 defines it, computed here from its parts.
  const Bytes info = concat(as_bytes("kestrom/v1/at-rest/"), label);
  // 19 bytes of prefix plus the 27-byte label.
  ASSERT_EQ(info.size(), 46u);
  Bytes32 subkey{};
  ASSERT_TRUE(detail::hkdf_expand(detail::hkdf_extract(salt, master), info, subkey));

  // After the salt, the envelope is exactly seal under the subkey with an all-zero nonce and the
  // label as associated data; the subkey changes with each salt.
  EXPECT_EQ(Bytes(envelope.begin() + 16, envelope.end()), seal(subkey, Nonce{}, label, plaintext));
}

TEST_F(AtRestTest, TwoSealsDifferAndBothOpen) {
  const Bytes plaintext = pattern(64);
  const Bytes first = seal_at_rest(master, label, plaintext);
  const Bytes second = seal_at_rest(master, label, plaintext);
  EXPECT_EQ(first.size(), second.size());
  EXPECT_NE(first, second);
  // The salts differ, which is what makes the two envelopes differ.
  EXPECT_NE(Bytes(first.begin(), first.begin() + 16), Bytes(second.begin(), second.begin() + 16));
  EXPECT_EQ(open_at_rest(master, label, first), plaintext);
  EXPECT_EQ(open_at_rest(master, label, second), plaintext);
}

// Every byte of every salt comes from the random source: a salt drawn only in
// part would leave positions that never change.
TEST_F(AtRestTest, EveryByteOfTheSaltIsDrawn) {
  std::vector<Bytes> salts;
  // kDrawSamples envelopes of an empty plaintext; only their salts are kept.
  for (std::size_t i = 0; i < testing::kDrawSamples; ++i) {
    const Bytes envelope = seal_at_rest(master, label, {});
    salts.emplace_back(envelope.begin(), envelope.begin() + kSaltSize);
  }
  EXPECT_GE(testing::fewest_values_per_position(salts), testing::kFewestValues);
}

TEST_F(AtRestTest, PlaintextDoesNotOccurInTheEnvelope) {
  const Bytes plaintext(64, 0xAB);
  const Bytes envelope = seal_at_rest(master, label, plaintext);
  EXPECT_EQ(std::search(envelope.begin(), envelope.end(), plaintext.begin(), plaintext.end()),
            envelope.end());
}

TEST_F(AtRestTest, WrongKeyOrLabelGivesAbsent) {
  const Bytes envelope = seal_at_rest(master, label, pattern(32));
  EXPECT_EQ(open_at_rest(filled(0x43), label, envelope), std::nullopt);
  EXPECT_EQ(open_at_rest(master, as_bytes(kOtherLabel), envelope), std::nullopt);
  // An empty label counts as a different label too.
  EXPECT_EQ(open_at_rest(master, {}, envelope), std::nullopt);
}

TEST_F(AtRestTest, BlobsTooShortForSaltAndTagGiveAbsent) {
  const Bytes blob = pattern(31);
  // Anything under 32 bytes cannot hold both salt and tag.
  for (std::size_t n = 0; n < 32; ++n) {
    EXPECT_EQ(open_at_rest(master, label, ByteView(blob).first(n)), std::nullopt) << n << " bytes";
  }
}

TEST_F(AtRestTest, EverySingleByteChangeTruncationAndExtensionGivesAbsent) {
  const Bytes envelope = seal_at_rest(master, label, pattern(64));
  for (std::size_t i = 0; i < envelope.size(); ++i) {
    // Three changes per byte: the lowest bit, the highest bit and all bits.
    for (const std::uint8_t delta : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
      Bytes changed = envelope;
      changed[i] ^= delta;
      EXPECT_EQ(open_at_rest(master, label, changed), std::nullopt) << "byte " << i;
    }
  }
  // Every truncation, including the empty blob.
  for (std::size_t n = 0; n < envelope.size(); ++n) {
    EXPECT_EQ(open_at_rest(master, label, ByteView(envelope).first(n)), std::nullopt)
        << "cut to " << n;
  }
  Bytes extended = envelope;
  extended.push_back(0);
  EXPECT_EQ(open_at_rest(master, label, extended), std::nullopt);
}

// A key is lent as a KeyView from whatever holds it: a wiping holder, a plain
// array or the caller's own bytes. The view is of the holder's own bytes, so
// no copy of the key is made to lend it.
TEST(KeyView, EveryHolderOfAKeyIsLentWithoutACopy) {
  const Bytes32 plain = filled(0x5C);
  const SecretArray<32> wiping(plain);
  // Converting the wiping holder to a KeyView shares its data pointer.
  const KeyView lent = wiping;
  EXPECT_EQ(lent.data(), wiping.data());

  const Bytes sealed = seal_at_rest(wiping, as_bytes("kestrom/key-view-test/v1"), plain);
  // Sealed with the holder, then opened with the plain array and with a view over the caller's
  // bytes: all three lend the same key.
  EXPECT_EQ(open_at_rest(plain, as_bytes("kestrom/key-view-test/v1"), sealed),
            Bytes(plain.begin(), plain.end()));
  EXPECT_EQ(open_at_rest(KeyView(plain.data(), plain.size()), as_bytes("kestrom/key-view-test/v1"),
                         sealed),
            Bytes(plain.begin(), plain.end()));
}

// A FatalError's kind is a value of its own, and its text is the kind's
// fixed message with the component's detail; a message given as text takes
// the kind whose fixed message it is.
TEST(FatalError, CarriesItsKindBesideItsText) {
  const struct {
    FatalKind kind;
    std::string_view message;
  } kinds[] = {
      {FatalKind::random_source_failed, kRandomSourceFailed},
      {FatalKind::key_derivation_failed, kKeyDerivationFailed},
      {FatalKind::encryption_failed, kEncryptionFailed},
      {FatalKind::passphrase_derivation_failed, kPassphraseDerivationFailed},
  };
  for (const auto& [kind, message] : kinds) {
    SCOPED_TRACE(std::string(message));
    // Without detail, the text is the fixed message alone; with detail, ": " and the detail follow
    // it.
    EXPECT_EQ(FatalError(kind).what(), std::string(message));
    EXPECT_EQ(FatalError(kind, "detail").what(), std::string(message) + ": detail");
    EXPECT_EQ(FatalError(kind, "detail").kind(), kind);
    // Building a FatalError from a fixed message given as text recovers that message's kind.
    EXPECT_EQ(FatalError(message, "detail").kind(), kind);
  }
  // Text that is not exactly one of the fixed messages gets the kind other.
  EXPECT_EQ(FatalError("OS CSPRNG is a prefix, not the message").kind(), FatalKind::other);
}

}  // namespace
}  // namespace kestrom::crypto

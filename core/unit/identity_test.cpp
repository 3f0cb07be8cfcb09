#include "kestrom_core/identity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "alloc_counter.hpp"
#include "kestrom_core/crypto.hpp"
#include "test_support.hpp"

namespace kestrom::identity {
namespace {

using crypto::seal_at_rest;
using testing::Arena;
using testing::filled;

bool contains(ByteView haystack, ByteView needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// offset_of gives where |needle| starts in |haystack|, or npos.
std::size_t offset_of(ByteView haystack, ByteView needle) {
  const auto at = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
  return at == haystack.end() ? std::string::npos : static_cast<std::size_t>(at - haystack.begin());
}

class IdentityTest : public ::testing::Test {
 protected:
  // An identity whose seed the test knows: sealed by hand, read back.
  Identity from_seed(const Bytes32& seed) const {
    const auto id =
        Identity::from_encrypted(key, seal_at_rest(key, as_bytes(kIdentityLabel), seed));
    if (!id) throw std::runtime_error("a 32-byte plaintext must read back");
    return *id;
  }

  const Bytes32 key = filled(0x51);
  const Bytes32 known_seed = filled(0x9C);
};

TEST_F(IdentityTest, SeedsReadBackToTheirRfc8032PublicKeys) {
  const auto vectors = testing::load_vectors("rfc.json");
  for (const auto& v : vectors["ed25519_keygen"]) {
    SCOPED_TRACE(v["source"].get<std::string>());
    const Bytes32 seed = testing::array_from_hex<32>(v["seed"].get<std::string>());
    EXPECT_EQ(from_seed(seed).public_key(),
              testing::array_from_hex<32>(v["public_key"].get<std::string>()));
  }
}

// Every byte of every seed comes from the random source, read back through
// the identity blob, which holds the seed alone.
TEST_F(IdentityTest, EveryByteOfTheSeedIsDrawn) {
  std::vector<Bytes> seeds;
  for (std::size_t i = 0; i < testing::kDrawSamples; ++i) {
    const Identity id = Identity::generate();
    seeds.push_back(
        crypto::open_at_rest(key, as_bytes(kIdentityLabel), id.to_encrypted(key)).value());
  }
  ASSERT_EQ(seeds.front().size(), 32u);
  EXPECT_GE(testing::fewest_values_per_position(seeds), testing::kFewestValues);
}

TEST_F(IdentityTest, PlaintextsOtherThan32BytesGiveAbsent) {
  for (const std::size_t n : {0u, 31u, 33u}) {
    const Bytes plaintext(n, 0x9C);
    EXPECT_EQ(Identity::from_encrypted(key, seal_at_rest(key, as_bytes(kIdentityLabel), plaintext)),
              std::nullopt)
        << n << " bytes";
  }
}

TEST_F(IdentityTest, GenerateDrawsAFreshSeedEachTime) {
  EXPECT_NE(Identity::generate().public_key(), Identity::generate().public_key());
}

TEST_F(IdentityTest, GenerateAndPublicKeyUseNoHeap) {
  if (!testing::allocations_are_counted()) GTEST_SKIP() << "this build cannot count allocations";
  const testing::AllocationCount allocations;
  const Identity id = Identity::generate();
  const Bytes32 public_key = id.public_key();
  EXPECT_EQ(allocations(), 0u);
  EXPECT_NE(public_key, Bytes32{});
}

TEST_F(IdentityTest, BlobIs64BytesAndHoldsNeitherPublicKeyNorSeed) {
  const Identity id = from_seed(known_seed);
  const Bytes blob = id.to_encrypted(key);
  EXPECT_EQ(blob.size(), kIdentityBlobSize);
  EXPECT_FALSE(contains(blob, id.public_key()));
  EXPECT_FALSE(contains(blob, known_seed));
  EXPECT_EQ(Identity::generate().to_encrypted(key).size(), kIdentityBlobSize);
}

TEST_F(IdentityTest, SealsDifferAndAllReadBackToTheSamePublicKey) {
  const Identity id = Identity::generate();
  const Bytes first = id.to_encrypted(key);
  const Bytes second = id.to_encrypted(key);
  EXPECT_NE(first, second);
  const auto back = Identity::from_encrypted(key, first);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->public_key(), id.public_key());
  EXPECT_EQ(Identity::from_encrypted(key, second)->public_key(), id.public_key());

  const Bytes third = back->to_encrypted(key);
  EXPECT_NE(third, first);
  EXPECT_NE(third, second);
  EXPECT_EQ(Identity::from_encrypted(key, third)->public_key(), id.public_key());
}

TEST_F(IdentityTest, ReleasingTheReadBackIdentityLeavesTheOriginalUsable) {
  const Identity id = Identity::generate();
  {
    const auto back = Identity::from_encrypted(key, id.to_encrypted(key));
    ASSERT_TRUE(back.has_value());
  }
  EXPECT_EQ(Identity::from_encrypted(key, id.to_encrypted(key))->public_key(), id.public_key());
}

TEST_F(IdentityTest, DamagedOrForeignBlobsGiveAbsent) {
  const Bytes blob = from_seed(known_seed).to_encrypted(key);
  EXPECT_EQ(Identity::from_encrypted(filled(0x52), blob), std::nullopt) << "wrong key";
  for (std::size_t i = 0; i < blob.size(); ++i) {
    Bytes changed = blob;
    changed[i] ^= 0x01;
    EXPECT_EQ(Identity::from_encrypted(key, changed), std::nullopt) << "byte " << i << " changed";
  }
  for (std::size_t n = 0; n < blob.size(); ++n) {
    EXPECT_EQ(Identity::from_encrypted(key, ByteView(blob).first(n)), std::nullopt)
        << n << " bytes";
  }
  Bytes extended = blob;
  extended.push_back(0);
  EXPECT_EQ(Identity::from_encrypted(key, extended), std::nullopt) << "65 bytes";

  const Bytes contacts_blob =
      seal_at_rest(key, as_bytes("kestrom/contacts-at-rest/v1"), known_seed);
  EXPECT_EQ(Identity::from_encrypted(key, contacts_blob), std::nullopt) << "contacts label";
}

TEST_F(IdentityTest, ReleaseOverwritesTheSeedWithZeros) {
  Arena<Identity> arena;
  arena.emplace(from_seed(known_seed));
  const std::size_t at = offset_of(arena.bytes(), known_seed);
  ASSERT_NE(at, std::string::npos) << "the seed must be inside the identity";
  arena.release();
  EXPECT_TRUE(testing::all_zero(arena.bytes().subspan(at, 32)));
}

TEST_F(IdentityTest, MovedFromIdentityHoldsNoSeed) {
  Arena<Identity> arena;
  Identity& original = arena.emplace(from_seed(known_seed));
  const Bytes32 public_key = original.public_key();
  const std::size_t at = offset_of(arena.bytes(), known_seed);
  ASSERT_NE(at, std::string::npos);

  const Identity moved = std::move(original);
  EXPECT_TRUE(testing::all_zero(arena.bytes().subspan(at, 32)));
  EXPECT_EQ(Identity::from_encrypted(key, moved.to_encrypted(key))->public_key(), public_key);
}

TEST_F(IdentityTest, CopyIsIndependentAndWipesItsOwnSeed) {
  const Identity original = from_seed(known_seed);
  Arena<Identity> arena;
  arena.emplace(original);
  const std::size_t at = offset_of(arena.bytes(), known_seed);
  ASSERT_NE(at, std::string::npos);
  arena.release();
  EXPECT_TRUE(testing::all_zero(arena.bytes().subspan(at, 32)));
  EXPECT_EQ(Identity::from_encrypted(key, original.to_encrypted(key))->public_key(),
            original.public_key());
}

}  // namespace
}  // namespace kestrom::identity

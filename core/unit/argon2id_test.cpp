// Argon2id through the two libraries that compute it: libsodium, for the
// derivations it takes exactly, and libargon2 for the rest. Both must give
// the same bytes wherever libsodium is used, and the library's path must
// give the reference's bytes for every derivation.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "crypto_internal.hpp"
#include "kestrom_core/fatal.hpp"
#include "test_support.hpp"

namespace kestrom::crypto::detail {
namespace {

using testing::from_hex;
using Output = std::array<std::uint8_t, 32>;

Bytes text_bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

Bytes pattern(std::size_t n, std::uint8_t start) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(start + 37 * i);
  return out;
}

Output filled_output() {
  Output out;
  out.fill(0xEE);
  return out;
}

const Output kZeros{};

Output reference(ByteView password, ByteView salt, const Argon2Cost& cost, ByteView secret = {},
                 ByteView associated = {}) {
  Output out{};
  argon2id_libargon2(password, salt, secret, associated, cost, out);
  return out;
}

Output library(ByteView password, ByteView salt, const Argon2Cost& cost, ByteView secret = {},
               ByteView associated = {}) {
  Output out{};
  argon2id(password, salt, secret, associated, cost, out);
  return out;
}

// The whole call runs at load; a process whose random source answers has
// libsodium's vector code, which the rest of these tests then exercise.
TEST(Argon2idTest, LibsodiumRunsItsVectorCode) {
  EXPECT_TRUE(argon2id_sodium_vector_code());
}

// One lane and a 16-byte salt: libsodium's. Memories that are and are not
// multiples of the four slices, the smallest of each library's reach (8 KiB),
// passes from one, and passphrases empty, of one byte, of every byte value
// and long.
TEST(Argon2idTest, BothLibrariesGiveTheSameBytesForOneLane) {
  struct Case {
    Argon2Cost cost;
    Bytes password;
  };
  Bytes every_byte(256);
  for (std::size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = static_cast<std::uint8_t>(i);
  const std::vector<Case> cases = {
      {{1, 8, 1}, {}},
      {{1, 9, 1}, text_bytes("x")},
      {{1, 11, 1}, every_byte},
      {{2, 12, 1}, text_bytes("correct horse battery staple")},
      {{3, 16, 1}, pattern(1000, 3)},
      {{1, 64, 1}, text_bytes("p\xC3\xA4ssphrase")},
      {{4, 257, 1}, text_bytes("four passes")},
      {{1, 1024, 1}, text_bytes("a MiB")},
      {{2, 19456, 1}, text_bytes("the library's minimum")},
  };
  const Bytes salt = pattern(16, 0xC0);
  for (const Case& c : cases) {
    SCOPED_TRACE("t=" + std::to_string(c.cost.time_cost) +
                 " m=" + std::to_string(c.cost.memory_kib) + " KiB, a passphrase of " +
                 std::to_string(c.password.size()) + " bytes");
    const Output expected = reference(c.password, salt, c.cost);
    Output sodium = filled_output();
    ASSERT_TRUE(argon2id_sodium(c.password, salt, c.cost, sodium));
    EXPECT_EQ(sodium, expected);
    EXPECT_EQ(library(c.password, salt, c.cost), expected);
  }
}

// What libsodium cannot take exactly goes to libargon2, and the library's
// path gives libargon2's bytes: more than one lane, a salt of another length,
// a secret or associated data.
TEST(Argon2idTest, WhatLibsodiumDoesNotTakeIsComputedByLibargon2) {
  struct Case {
    std::string what;
    Argon2Cost cost;
    Bytes salt;
    Bytes secret;
    Bytes associated;
  };
  const std::vector<Case> cases = {
      {"two lanes", {2, 64, 2}, pattern(16, 1), {}, {}},
      {"four lanes", {1, 128, 4}, pattern(16, 2), {}, {}},
      {"an 8-byte salt", {1, 64, 1}, pattern(8, 3), {}, {}},
      {"a 32-byte salt", {1, 64, 1}, pattern(32, 4), {}, {}},
      {"a secret", {1, 64, 1}, pattern(16, 5), pattern(8, 6), {}},
      {"associated data", {1, 64, 1}, pattern(16, 7), {}, pattern(12, 8)},
  };
  const Bytes password = text_bytes("not libsodium's");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.secret.empty() && c.associated.empty()) {
      Output sodium = filled_output();
      EXPECT_FALSE(argon2id_sodium(password, c.salt, c.cost, sodium));
      EXPECT_EQ(sodium, kZeros);
    }
    EXPECT_EQ(library(password, c.salt, c.cost, c.secret, c.associated),
              reference(password, c.salt, c.cost, c.secret, c.associated));
  }
}

// A cost below what either library takes is refused by libsodium and, on
// the library's path, reported by libargon2 as the fatal failure that a
// checked cost never meets, with no output.
TEST(Argon2idTest, ACostNeitherLibraryTakesIsRefused) {
  const Bytes salt = pattern(16, 9);
  const Bytes password = text_bytes("refused");
  for (const Argon2Cost cost : {Argon2Cost{0, 64, 1}, Argon2Cost{1, 7, 1}, Argon2Cost{1, 0, 1}}) {
    SCOPED_TRACE("t=" + std::to_string(cost.time_cost) + " m=" + std::to_string(cost.memory_kib));
    Output sodium = filled_output();
    EXPECT_FALSE(argon2id_sodium(password, salt, cost, sodium));
    EXPECT_EQ(sodium, kZeros);
    Output out = filled_output();
    try {
      argon2id(password, salt, {}, {}, cost, out);
      ADD_FAILURE() << "the cost was taken";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.kind(), FatalKind::passphrase_derivation_failed);
    }
    EXPECT_EQ(out, kZeros);
  }
}

// Every passphrase slot of the committed key files gives its slot key
// through the library's path and through libargon2, and through libsodium
// wherever it has one lane.
TEST(Argon2idTest, EveryKnownPassphraseSlotGivesItsKeyThroughEachLibrary) {
  const nlohmann::json files = testing::load_vectors("key_slots.json")["files"];
  int one_lane = 0;
  int more_lanes = 0;
  for (const auto& file : files) {
    for (const auto& slot : file["slots"]) {
      if (slot["kind"].get<std::string>() != "passphrase") continue;
      SCOPED_TRACE(file["name"].get<std::string>());
      const Bytes password = text_bytes(slot["passphrase"].get<std::string>());
      const Bytes salt = from_hex(slot["salt"].get<std::string>());
      const Argon2Cost cost{slot["time_cost"].get<std::uint32_t>(),
                            slot["memory_kib"].get<std::uint32_t>(),
                            slot["lanes"].get<std::uint32_t>()};
      const Bytes slot_key = from_hex(slot["slot_key"].get<std::string>());
      const auto as_bytes = [](const Output& out) { return Bytes(out.begin(), out.end()); };
      EXPECT_EQ(as_bytes(library(password, salt, cost)), slot_key);
      EXPECT_EQ(as_bytes(reference(password, salt, cost)), slot_key);
      Output sodium{};
      const bool taken = argon2id_sodium(password, salt, cost, sodium);
      EXPECT_EQ(taken, cost.lanes == 1);
      if (taken) {
        EXPECT_EQ(as_bytes(sodium), slot_key);
      }
      ++(cost.lanes == 1 ? one_lane : more_lanes);
    }
  }
  // The files hold slots of both kinds, so that each path is exercised.
  EXPECT_GT(one_lane, 0);
  EXPECT_GT(more_lanes, 0);
}

}  // namespace
}  // namespace kestrom::crypto::detail

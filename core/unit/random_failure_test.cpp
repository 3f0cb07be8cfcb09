// What the library does when the operating system's random source fails.
// These tests need getrandom(2) to fail: CTest runs them under
// getrandom_fails, and they fail anywhere else.
#include <gtest/gtest.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "crypto_internal.hpp"
#include "kestrom_core/contacts.hpp"
#include "kestrom_core/crypto.hpp"
#include "kestrom_core/fatal.hpp"
#include "kestrom_core/identity.hpp"
#include "test_support.hpp"

namespace kestrom {
namespace {

// failing_source_text is the text every random draw must fail with, or
// nullopt when getrandom works here.
std::optional<std::string> failing_source_text() {
  std::uint8_t probe = 0;
  if (getrandom(&probe, 1, 0) >= 0) return std::nullopt;
  return "OS CSPRNG: " + std::string(std::strerror(errno));
}

// An identity blob made without the random source: a fixed salt, the subkey
// derived from it, and the seal, as seal_at_rest would lay them out.
Bytes identity_blob_without_randomness(const Bytes32& key, const Bytes32& seed) {
  const Bytes salt(crypto::kSaltSize, 0x07);
  const auto label = as_bytes(identity::kIdentityLabel);
  const auto subkey = crypto::detail::at_rest_subkey(key, salt, label);
  const Bytes sealed = crypto::seal(subkey, crypto::detail::kAtRestNonce, label, seed);
  Bytes blob = salt;
  blob.insert(blob.end(), sealed.begin(), sealed.end());
  return blob;
}

TEST(RandomSourceFailure, EveryDrawEndsInTheFatalFailureAndReturnsNothing) {
  const auto expected = failing_source_text();
  ASSERT_TRUE(expected.has_value()) << "getrandom works here; run this under getrandom_fails";

  const Bytes32 key = testing::filled(0x61);
  const auto id = identity::Identity::from_encrypted(
      key, identity_blob_without_randomness(key, testing::filled(0x62)));
  ASSERT_TRUE(id.has_value()) << "reading needs no randomness";

  const std::vector<std::pair<std::string, std::function<void()>>> draws = {
      {"seal_at_rest", [&] { (void)crypto::seal_at_rest(key, as_bytes("label"), Bytes(64, 1)); }},
      {"Identity::generate", [] { (void)identity::Identity::generate(); }},
      {"Identity::to_encrypted", [&] { (void)id->to_encrypted(key); }},
      {"Contacts::to_encrypted", [&] { (void)contacts::Contacts().to_encrypted(key); }},
  };
  for (const auto& [name, draw] : draws) {
    SCOPED_TRACE(name);
    try {
      draw();
      ADD_FAILURE() << "returned a result although the random source failed";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.what(), *expected);
      EXPECT_EQ(e.kind(), FatalKind::random_source_failed);
    }
  }
}

}  // namespace
}  // namespace kestrom

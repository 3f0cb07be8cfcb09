// What the library does when the random source answers with fewer bytes
// than it was asked for: the draws are scripted (scripted_random.hpp), so
// that a short read can be made to happen.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kestrom_core/kestrom_core.hpp"
#include "scripted_random.hpp"
#include "test_support.hpp"

namespace kestrom {
namespace {

class RandomSourceTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::script_draws({}); }

  const Bytes32 key = testing::filled(0x3D);
};

// Every draw of the library, with the size it asks for. A salt or a seed of
// which a byte was never drawn is as good as a fixed one, so a short read is
// the fatal failure, with no retry, just as an error of the source is.
TEST_F(RandomSourceTest, AShortReadIsTheFatalFailureAndReturnsNothing) {
  const identity::Identity id = identity::Identity::generate();
  const std::vector<std::pair<std::string, std::function<void()>>> draws = {
      {"seal_at_rest", [&] { (void)crypto::seal_at_rest(key, as_bytes("label"), Bytes(64, 1)); }},
      {"Identity::generate", [] { (void)identity::Identity::generate(); }},
      {"Identity::to_encrypted", [&] { (void)id.to_encrypted(key); }},
      {"Contacts::to_encrypted", [&] { (void)contacts::Contacts().to_encrypted(key); }},
  };
  const std::vector<std::size_t> requested = {crypto::kSaltSize, 32, crypto::kSaltSize,
                                              crypto::kSaltSize};
  for (std::size_t i = 0; i < draws.size(); ++i) {
    for (const std::size_t got : {std::size_t{0}, requested[i] - 1}) {
      SCOPED_TRACE(draws[i].first + ", " + std::to_string(got) + " of " +
                   std::to_string(requested[i]) + " bytes");
      testing::script_draws({Bytes(got, 0x5E)});
      try {
        draws[i].second();
        ADD_FAILURE() << "returned a result from a short read";
      } catch (const FatalError& e) {
        EXPECT_EQ(std::string(e.what()), "OS CSPRNG: short read");
        EXPECT_EQ(e.kind(), FatalKind::random_source_failed);
      }
      EXPECT_EQ(testing::draws_left(), 0u) << "the short draw was taken, and only it";
    }
  }
}

}  // namespace
}  // namespace kestrom

// The random source failing, through the path this run takes: CTest runs
// this program under getrandom_fails once as it comes, which takes the
// vDSO's generator where the kernel has one, and once with
// KESTROM_RANDOM_SYSCALL=1. The vDSO seeds a thread's state from the system
// call, which the filter fails, and gives that call's error back.
#include <gtest/gtest.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "crypto_internal.hpp"
#include "kestrom_core/fatal.hpp"
#include "random_paths.hpp"
#include "random_source.hpp"

namespace kestrom {
namespace {

namespace source = crypto::detail::random_source_testing;

TEST(RandomSourceFailurePath, IsTheFatalFailureThroughThePathThisRunTakes) {
  std::uint8_t probe = 0;
  ASSERT_LT(getrandom(&probe, 1, 0), 0) << "getrandom works here; run this under getrandom_fails";
  const std::string expected = "OS CSPRNG: " + std::string(std::strerror(errno));
  ASSERT_EQ(source::path(), testing::expected_path());

  // Every draw fails alike: a state whose seeding failed is not kept.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const source::ThreadDraws before = source::thread_draws();
    std::array<std::uint8_t, 16> out{};
    try {
      crypto::detail::fill_random(out);
      ADD_FAILURE() << "drew although the random source failed";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.what(), expected);
      EXPECT_EQ(e.kind(), FatalKind::random_source_failed);
    }
    EXPECT_EQ(out, decltype(out){}) << "a failed draw wrote to the buffer";
    const source::ThreadDraws after = source::thread_draws();
    if (testing::expected_path() == source::Path::vdso) {
      EXPECT_EQ(after.vdso, before.vdso + 1);
      EXPECT_EQ(after.system_call, before.system_call);
    } else {
      EXPECT_EQ(after.system_call, before.system_call + 1);
    }
  }
}

}  // namespace
}  // namespace kestrom

#include "kestrom_core/bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "test_support.hpp"

namespace kestrom {
namespace {

using testing::all_zero;
using testing::Arena;

// WatchingAllocator fills new storage with a pattern and, when storage comes
// back, records whether every byte of it (the whole allocation) is zero. That
// is the moment after WipingAllocator's wipe and before the memory is freed.
struct Watch {
  std::size_t returned = 0;
  std::size_t returned_unwiped = 0;
  std::size_t bytes_returned = 0;
};

template <class T>
struct WatchingAllocator {
  using value_type = T;
  Watch* watch;

  explicit WatchingAllocator(Watch* w) : watch(w) {}
  template <class U>
  WatchingAllocator(const WatchingAllocator<U>& other) : watch(other.watch) {}

  T* allocate(std::size_t n) {
    T* p = std::allocator<T>().allocate(n);
    std::memset(static_cast<void*>(p), 0xA5, n * sizeof(T));
    return p;
  }
  void deallocate(T* p, std::size_t n) {
    ++watch->returned;
    watch->bytes_returned += n * sizeof(T);
    if (!all_zero({reinterpret_cast<const std::uint8_t*>(p), n * sizeof(T)})) {
      ++watch->returned_unwiped;
    }
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WatchingAllocator<U>& other) const {
    return watch == other.watch;
  }
};

using WatchedSecret =
    std::vector<std::uint8_t, WipingAllocator<std::uint8_t, WatchingAllocator<std::uint8_t>>>;

WatchedSecret make_secret(Watch& watch) {
  return WatchedSecret(WipingAllocator<std::uint8_t, WatchingAllocator<std::uint8_t>>(
      WatchingAllocator<std::uint8_t>(&watch)));
}

TEST(SecretBytes, ReleaseWipesWholeCapacityNotOnlySize) {
  Watch watch;
  {
    WatchedSecret secret = make_secret(watch);
    secret.reserve(64);
    secret.assign(10, 0x42);  // 54 bytes of capacity stay unused
  }
  EXPECT_EQ(watch.returned, 1u);
  EXPECT_EQ(watch.bytes_returned, 64u);
  EXPECT_EQ(watch.returned_unwiped, 0u);
}

TEST(SecretBytes, GrowingWipesEveryOldBuffer) {
  Watch watch;
  {
    WatchedSecret secret = make_secret(watch);
    for (int i = 0; i < 1000; ++i) secret.push_back(static_cast<std::uint8_t>(i | 1));
    secret.resize(3);
    secret.shrink_to_fit();
    EXPECT_GT(watch.returned, 2u);  // it grew several times and shrank once
  }
  EXPECT_EQ(watch.returned_unwiped, 0u);
}

TEST(SecretBytes, CopyAndMoveLeaveNoUnwipedStorage) {
  Watch watch;
  {
    WatchedSecret original = make_secret(watch);
    original.assign(32, 0x77);
    WatchedSecret copy = original;
    WatchedSecret moved = std::move(copy);
    WatchedSecret assigned = make_secret(watch);
    assigned.assign(8, 0x11);
    assigned = std::move(moved);  // gives up its own 8-byte buffer
    EXPECT_EQ(assigned, original);
  }
  EXPECT_EQ(watch.returned, 3u);
  EXPECT_EQ(watch.returned_unwiped, 0u);
}

TEST(SecretArray, ReleaseWipesTheBytes) {
  Arena<SecretArray<32>> arena;
  arena.emplace(testing::filled(0x5C));
  ASSERT_TRUE(std::all_of(arena.bytes().begin(), arena.bytes().end(),
                          [](std::uint8_t b) { return b == 0x5C; }));
  arena.release();
  EXPECT_TRUE(all_zero(arena.bytes()));
}

TEST(SecretArray, MoveWipesTheSource) {
  Arena<SecretArray<32>> source;
  SecretArray<32>& from = source.emplace(testing::filled(0x3D));
  SecretArray<32> to(std::move(from));
  EXPECT_TRUE(all_zero(source.bytes()));
  EXPECT_EQ(to.array(), testing::filled(0x3D));

  SecretArray<32> assigned(testing::filled(0x01));
  assigned = std::move(to);
  EXPECT_EQ(assigned.array(), testing::filled(0x3D));
  EXPECT_TRUE(all_zero(to.view()));  // NOLINT(bugprone-use-after-move): that is the point
}

TEST(SecretArray, CopyIsWipedOnItsOwnRelease) {
  SecretArray<32> original(testing::filled(0x6E));
  Arena<SecretArray<32>> arena;
  arena.emplace(original);
  arena.release();
  EXPECT_TRUE(all_zero(arena.bytes()));
  EXPECT_EQ(original.array(), testing::filled(0x6E));
}

TEST(AsBytes, ViewsTheCharactersWithoutCopying) {
  constexpr std::string_view text = "kestrom";
  const ByteView view = as_bytes(text);
  EXPECT_EQ(static_cast<const void*>(view.data()), static_cast<const void*>(text.data()));
  EXPECT_EQ(view.size(), 7u);
  EXPECT_EQ(view[0], 'k');
}

}  // namespace
}  // namespace kestrom

// Counts the calls of the global operator new on the calling thread, so that
// a test can tell how many heap allocations an operation makes.
#pragma once

#include <cstddef>
#include <vector>

namespace kestrom::testing {

std::size_t allocations_on_this_thread() noexcept;

// allocation_size gives the size asked for by allocation number |index| on
// this thread, for the most recent kRememberedSizes allocations.
inline constexpr std::size_t kRememberedSizes = 64;
std::size_t allocation_size(std::size_t index) noexcept;

// allocations_are_counted is false where a runtime owns operator new: under
// ThreadSanitizer and under valgrind.
bool allocations_are_counted() noexcept;

// AllocationCount tells how many allocations happened since it was made.
class AllocationCount {
 public:
  AllocationCount() : start_(allocations_on_this_thread()) {}
  std::size_t operator()() const { return allocations_on_this_thread() - start_; }

  // sizes lists the sizes of the allocations counted, up to kRememberedSizes.
  std::vector<std::size_t> sizes() const {
    std::vector<std::size_t> out;
    const std::size_t end = allocations_on_this_thread();
    for (std::size_t i = start_; i < end && out.size() < kRememberedSizes; ++i) {
      out.push_back(allocation_size(i));
    }
    return out;
  }

 private:
  std::size_t start_;
};

}  // namespace kestrom::testing

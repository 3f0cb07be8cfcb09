// Counts the calls of the global operator new on the calling thread, so that
// a test can tell how many heap allocations an operation makes.
#pragma once

#include <cstddef>

namespace kestrom::testing {

std::size_t allocations_on_this_thread() noexcept;

// allocations_are_counted is false in builds whose runtime owns operator new.
bool allocations_are_counted() noexcept;

// AllocationCount tells how many allocations happened since it was made.
class AllocationCount {
 public:
  AllocationCount() : start_(allocations_on_this_thread()) {}
  std::size_t operator()() const { return allocations_on_this_thread() - start_; }

 private:
  std::size_t start_;
};

}  // namespace kestrom::testing

// Replaces the global allocation functions of the test binary with counting
// ones that forward to malloc and free. ThreadSanitizer's runtime defines
// them itself and valgrind replaces them, so under either there is nothing
// to count.
#include "alloc_counter.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTROM_NO_ALLOCATION_COUNT 1
#endif
#endif

namespace {
thread_local std::size_t t_allocations = 0;
thread_local std::size_t t_sizes[kestrom::testing::kRememberedSizes] = {};
}  // namespace

namespace kestrom::testing {

std::size_t allocations_on_this_thread() noexcept {
  return t_allocations;
}

std::size_t allocation_size(std::size_t index) noexcept {
  return t_sizes[index % kRememberedSizes];
}

bool allocations_are_counted() noexcept {
#if defined(KESTROM_NO_ALLOCATION_COUNT)
  return false;
#else
  // valgrind puts its own operator new in place of this one, and announces
  // itself through the libraries it preloads.
  const char* preload = std::getenv("LD_PRELOAD");
  return preload == nullptr || std::strstr(preload, "vgpreload") == nullptr;
#endif
}

}  // namespace kestrom::testing

#if !defined(KESTROM_NO_ALLOCATION_COUNT)
void* operator new(std::size_t size) {
  t_sizes[t_allocations % kestrom::testing::kRememberedSizes] = size;
  ++t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return ::operator new(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
#endif

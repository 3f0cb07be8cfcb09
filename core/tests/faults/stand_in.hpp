// Each fault variant is a small shared library that the checker is linked
// with in front of the real library. It defines one or two of the library's
// public functions again, with one planted fault, and reaches the real
// definition behind its own through the dynamic linker. Nothing of this
// enters the library's sources: the checker and the library are built
// unchanged, and only the link differs.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace kestrom::faults {

// address_of gives the entry address of a function or of a non-virtual
// member function (whose pointer, in the Itanium C++ ABI, begins with it).
template <class F>
void* address_of(F f) {
  if constexpr (std::is_member_function_pointer_v<F>) {
    void* entry = nullptr;
    std::memcpy(&entry, &f, sizeof entry);
    return entry;
  } else {
    return reinterpret_cast<void*>(f);
  }
}

// real gives the definition that the one at |self| stands in front of, as a
// |Fn|: the same function, a member taking its object as the first argument.
template <class Fn>
Fn real(void* self) {
  Dl_info info{};
  void* next = nullptr;
  if (dladdr(self, &info) != 0 && info.dli_sname != nullptr) {
    next = dlsym(RTLD_NEXT, info.dli_sname);
  }
  if (next == nullptr) {
    std::fprintf(stderr, "fault variant: no real definition behind %p\n", self);
    std::abort();
  }
  return reinterpret_cast<Fn>(next);
}

}  // namespace kestrom::faults

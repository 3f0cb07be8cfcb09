// Which path the library's random draws should take here, found apart from
// the library: the dynamic linker's own view of the vDSO, the environment
// and the C library's version.
#pragma once

#include <dlfcn.h>
#include <gnu/libc-version.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "random_source.hpp"

namespace kestrom::testing {

using crypto::detail::random_source_testing::Path;

// forced_system_call tells whether this run asks for the system call.
inline bool forced_system_call() {
  const char* value = std::getenv("KESTROM_RANDOM_SYSCALL");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// kernel_vdso_getrandom is the vDSO's getrandom as the dynamic linker finds
// it, or nullptr where the kernel maps none (or no vDSO at all, as under
// valgrind or an emulator).
inline void* kernel_vdso_getrandom() {
#if defined(__x86_64__)
  const char* name = "__vdso_getrandom";
  const char* version = "LINUX_2.6";
#elif defined(__aarch64__)
  const char* name = "__kernel_getrandom";
  const char* version = "LINUX_2.6.39";
#else
  return nullptr;
#endif
  void* vdso = dlopen("linux-vdso.so.1", RTLD_NOLOAD | RTLD_LAZY);
  if (vdso == nullptr) return nullptr;
  void* function = dlvsym(vdso, name, version);
  dlclose(vdso);
  return function;
}

// libc_draws_from_vdso tells whether getrandom(3) uses the vDSO itself
// (glibc 2.41 and later), in which case the library leaves it the choice.
inline bool libc_draws_from_vdso() {
  int major = 0;
  int minor = 0;
  if (std::sscanf(gnu_get_libc_version(), "%d.%d", &major, &minor) != 2) return false;
  return major > 2 || (major == 2 && minor >= 41);
}

// expected_path is the path a program that leaves getrandom alone takes.
inline Path expected_path() {
  if (forced_system_call() || libc_draws_from_vdso() || kernel_vdso_getrandom() == nullptr) {
    return Path::system_call;
  }
  return Path::vdso;
}

// why_no_vdso says, for a test that needs the vDSO, why it is not here.
inline std::string why_no_vdso() {
  if (forced_system_call()) return "KESTROM_RANDOM_SYSCALL=1 asks for the system call";
  if (libc_draws_from_vdso()) return "the C library draws from the vDSO itself";
  return "this kernel maps no vDSO getrandom here";
}

}  // namespace kestrom::testing

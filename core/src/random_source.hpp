// The operating system's random source, as the library draws from it.
//
// The fast path is the kernel's own generator in the vDSO (__vdso_getrandom,
// Linux 6.11 and later): the same kernel-seeded randomness as getrandom(2),
// drawn without entering the kernel, from a small state per thread that the
// kernel keeps seeded. Every draw falls back to getrandom(3) whenever the
// fast path is missing or cannot be set up:
// - KESTROM_RANDOM_SYSCALL=1 in the environment (read once, when the library
//   is loaded);
// - the getrandom this library is bound to is not the C library's own (a
//   program or a preloaded library defines it, as the tests that script the
//   draws do): then every draw calls it;
// - a C library that uses the vDSO itself (glibc 2.41 and later): it chooses;
// - no vDSO (valgrind, an emulator), no such symbol in it, its parameter call
//   failing, or no state to be had for the thread (mmap failing);
// - a draw from a signal handler while the same thread is drawing.
// On glibc before 2.41, getrandom(3) is the system call itself.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrom::crypto::detail {

// draw_random fills |out| in one request and gives the number of bytes
// written, or -errno when the source failed. Through either path an error
// is the system call's own: the vDSO gets its seed from getrandom(2), and
// gives that call's error back when it fails.
[[nodiscard]] ssize_t draw_random(std::span<std::uint8_t> out) noexcept;

// What the tests look at; nothing in the library depends on them.
namespace random_source_testing {

enum class Path { vdso, system_call };

// path is the path this process's draws take, and fallback_reason why it is
// the system call (nullptr for the vDSO).
Path path() noexcept;
const char* fallback_reason() noexcept;

// vdso_function is the vDSO's getrandom as found in its symbol table, or
// nullptr.
const void* vdso_function() noexcept;

// find_in_image finds the function |name| of |version| in the ELF image
// |image| (a shared object as it lies in its file, or the vDSO, which is
// mapped as it lies in its file) as the vDSO is searched, or nullptr.
const void* find_in_image(const std::uint8_t* image, const char* name,
                          const char* version) noexcept;

// state_size is the size of a vDSO state, as the vDSO gives it (0 on the
// system call's path).
std::size_t state_size() noexcept;

// thread_state is the calling thread's vDSO state, nullptr before its first
// draw through the vDSO (and always on the system call's path).
const void* thread_state() noexcept;

// The calling thread's draws through each path so far.
struct ThreadDraws {
  std::uint64_t vdso = 0;
  std::uint64_t system_call = 0;
};
ThreadDraws thread_draws() noexcept;

// The states mapped so far, and how many of them threads hold.
struct StateCounts {
  std::size_t mapped = 0;
  std::size_t held = 0;
};
StateCounts state_counts() noexcept;

// set_system_call_only makes the calling thread's draws take the system
// call (true) or the path chosen for the process again (false), so that a
// benchmark can time both paths side by side in one run.
void set_system_call_only(bool only) noexcept;

// set_inside_draw makes every draw call |hook| once it has marked its thread
// as drawing, before it draws (nullptr: no call). A hook that raises a
// signal whose handler draws shows what a draw from a signal handler does.
void set_inside_draw(void (*hook)()) noexcept;

}  // namespace random_source_testing
}  // namespace kestrom::crypto::detail

/*
 * Keeps a list of scripted draws and an index into it. The getrandom override below hands the
 * draws out in order, then falls back to the real system call once the index reaches the end of
 * the list.
 */
#include "scripted_random.hpp"

#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace kestrom::testing {
namespace {

std::vector<std::vector<std::uint8_t>> scripted;
std::size_t next_draw = 0;

}  // namespace

void script_draws(std::vector<std::vector<std::uint8_t>> draws) {
  scripted = std::move(draws);
  next_draw = 0;
}

std::size_t draws_left() {
  return scripted.size() - next_draw;
}

}  // namespace kestrom::testing

extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  using kestrom::testing::next_draw;
  using kestrom::testing::scripted;
  // Once every scripted draw is taken, the raw syscall is used instead of getrandom, since calling
  // getrandom here would land back in this override.
  if (next_draw == scripted.size()) return syscall(SYS_getrandom, buffer, length, flags);
  const std::vector<std::uint8_t>& draw = scripted[next_draw++];
  if (draw.size() > length) std::abort();  // the test scripted the wrong draw
  if (!draw.empty()) std::memcpy(buffer, draw.data(), draw.size());
  return static_cast<ssize_t>(draw.size());
}

// Fault: the random source gives the same bytes every time, so every
// envelope of a plaintext has the same salt.
#include <sys/types.h>

#include <cstring>

extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int /*flags*/) {
  std::memset(buffer, 0x42, length);
  return static_cast<ssize_t>(length);
}

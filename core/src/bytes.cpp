#include "kestrom_core/bytes.hpp"

#include <sodium.h>

#include <string>

#include "kestrom_core/fatal.hpp"

namespace kestrom {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr) sodium_memzero(data, size);
}

FatalError::FatalError(std::string_view message) : std::runtime_error(std::string(message)) {}

FatalError::FatalError(std::string_view message, std::string_view detail)
    : std::runtime_error(std::string(message) + ": " + std::string(detail)) {}

}  // namespace kestrom

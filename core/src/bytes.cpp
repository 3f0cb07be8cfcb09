/*
 * Wipes memory through libsodium's sodium_memzero and builds FatalError, a std::runtime_error that
 * carries a FatalKind. message_of and kind_of translate between a kind and its fixed text, so a
 * FatalError built from text still reports a kind. Any detail is appended after ": ".
 */
#include "kestrom_core/bytes.hpp"

#include <sodium.h>

#include <string>

#include "kestrom_core/fatal.hpp"

namespace kestrom {

void secure_wipe(void* data, std::size_t size) noexcept {
  // A null pointer is skipped whatever the size, so an empty view with no data can be wiped.
  if (data != nullptr) sodium_memzero(data, size);
}

namespace {

std::string_view message_of(FatalKind kind) noexcept {
  switch (kind) {
    case FatalKind::random_source_failed:
      return kRandomSourceFailed;
    case FatalKind::key_derivation_failed:
      return kKeyDerivationFailed;
    case FatalKind::encryption_failed:
      return kEncryptionFailed;
    case FatalKind::passphrase_derivation_failed:
      return kPassphraseDerivationFailed;
    case FatalKind::other:
      break;
  }
  // FatalKind::other, and any value outside the listed enumerators, falls through to this generic
  // text.
  return "fatal error";
}

// Only an exact match counts: a known text with anything appended maps to other.
FatalKind kind_of(std::string_view message) noexcept {
  for (const FatalKind kind :
       {FatalKind::random_source_failed, FatalKind::key_derivation_failed,
        FatalKind::encryption_failed, FatalKind::passphrase_derivation_failed}) {
    if (message == message_of(kind)) return kind;
  }
  return FatalKind::other;
}

}  // namespace

FatalError::FatalError(FatalKind kind)
    : std::runtime_error(std::string(message_of(kind))), kind_(kind) {}

FatalError::FatalError(FatalKind kind, std::string_view detail)
    : std::runtime_error(std::string(message_of(kind)) + ": " + std::string(detail)), kind_(kind) {}

FatalError::FatalError(std::string_view message)
    : std::runtime_error(std::string(message)), kind_(kind_of(message)) {}

FatalError::FatalError(std::string_view message, std::string_view detail)
    : std::runtime_error(std::string(message) + ": " + std::string(detail)),
      kind_(kind_of(message)) {}

}  // namespace kestrom

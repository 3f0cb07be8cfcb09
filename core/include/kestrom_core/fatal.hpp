// The one exception type of the library.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kestrom_core/export.hpp"

namespace kestrom {

// The fixed messages of FatalError.
inline constexpr std::string_view kRandomSourceFailed = "OS CSPRNG";
inline constexpr std::string_view kKeyDerivationFailed = "HKDF-SHA256 supports 32-byte output";
inline constexpr std::string_view kEncryptionFailed =
    "ChaCha20-Poly1305 encryption does not fail for valid inputs";
inline constexpr std::string_view kPassphraseDerivationFailed =
    "Argon2id does not fail for valid inputs";

// FatalKind is what failed, one kind per fixed message; other is a message
// that is none of them.
enum class FatalKind : std::uint8_t {
  random_source_failed,          // kRandomSourceFailed
  key_derivation_failed,         // kKeyDerivationFailed
  encryption_failed,             // kEncryptionFailed
  passphrase_derivation_failed,  // kPassphraseDerivationFailed
  other,
};

// FatalError reports what a working platform and valid inputs cannot cause:
// the random source failed, key derivation refused a 32-byte output, the
// cipher refused to encrypt, or Argon2id refused a cost the library had
// checked. Reading stored data never throws it. what() is the fixed message,
// followed by ": " and the failing component's own description where it
// gives one; kind() tells which failure it is, as a value.
class KESTROM_CORE_EXPORT FatalError : public std::runtime_error {
 public:
  // FatalError(kind) and FatalError(kind, detail) report |kind| with its
  // fixed message, and the component's |detail| after it.
  explicit FatalError(FatalKind kind);
  FatalError(FatalKind kind, std::string_view detail);
  // The forms with a message take the kind whose fixed message |message|
  // is, other for any other text.
  explicit FatalError(std::string_view message);
  FatalError(std::string_view message, std::string_view detail);

  [[nodiscard]] FatalKind kind() const noexcept { return kind_; }

 private:
  FatalKind kind_;
};

}  // namespace kestrom

// Fault: an identity blob never reads back.
#include "kestrom_core/kestrom_core.hpp"

namespace kestrom::identity {

std::optional<Identity> Identity::from_encrypted(KeyView /*storage_key*/, ByteView /*blob*/) {
  return std::nullopt;
}

}  // namespace kestrom::identity

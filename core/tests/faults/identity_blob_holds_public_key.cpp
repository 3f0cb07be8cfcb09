// Fault: the identity blob carries the public key beside the sealed seed.
#include "kestrom_core/kestrom_core.hpp"
#include "stand_in.hpp"

namespace kestrom::identity {

Bytes Identity::to_encrypted(KeyView storage_key) const {
  using Fn = Bytes (*)(const Identity*, KeyView);
  static const Fn next = faults::real<Fn>(faults::address_of(&Identity::to_encrypted));
  Bytes blob = next(this, storage_key);
  const Bytes32 key = public_key();
  blob.insert(blob.end(), key.begin(), key.end());
  return blob;
}

}  // namespace kestrom::identity

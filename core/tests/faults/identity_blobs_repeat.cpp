// Fault: sealing an identity again gives the blob of its first sealing.
#include <map>
#include <mutex>

#include "kestrom_core/kestrom_core.hpp"
#include "stand_in.hpp"

namespace kestrom::identity {

Bytes Identity::to_encrypted(KeyView storage_key) const {
  using Fn = Bytes (*)(const Identity*, KeyView);
  static const Fn next = faults::real<Fn>(faults::address_of(&Identity::to_encrypted));
  static std::mutex mutex;
  static std::map<Bytes32, Bytes> first_blob;
  const std::lock_guard lock(mutex);
  const auto [at, inserted] = first_blob.try_emplace(public_key());
  if (inserted) at->second = next(this, storage_key);
  return at->second;
}

}  // namespace kestrom::identity

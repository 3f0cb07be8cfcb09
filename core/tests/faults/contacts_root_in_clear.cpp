// Fault: the contacts blob carries each pairwise root in the clear beside
// the sealed record.
#include "kestrom_core/kestrom_core.hpp"
#include "stand_in.hpp"

namespace kestrom::contacts {

Bytes Contacts::to_encrypted(KeyView storage_key) const {
  using Fn = Bytes (*)(const Contacts*, KeyView);
  static const Fn next = faults::real<Fn>(faults::address_of(&Contacts::to_encrypted));
  Bytes blob = next(this, storage_key);
  for (const auto& [name, entry] : *this) {
    if (entry.root) blob.insert(blob.end(), entry.root->begin(), entry.root->end());
  }
  return blob;
}

}  // namespace kestrom::contacts

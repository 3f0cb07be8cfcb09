// Fault: a contact book reads back without its pairwise roots.
#include "kestrom_core/kestrom_core.hpp"
#include "stand_in.hpp"

namespace kestrom::contacts {

// Passes the real read's absent result through, but keeps only each name's pin and verified mark,
// so no pairwise root survives the read.
std::optional<Contacts> Contacts::from_encrypted(KeyView storage_key, ByteView blob) {
  using Fn = std::optional<Contacts> (*)(KeyView, ByteView);
  // Looked up once: the real definition behind this one, found by this symbol's name.
  static const Fn next = faults::real<Fn>(faults::address_of(&Contacts::from_encrypted));
  const std::optional<Contacts> read = next(storage_key, blob);
  if (!read) return std::nullopt;
  Contacts without_roots;
  for (const auto& [name, entry] : *read) {
    (void)without_roots.verify_or_pin(name, entry.pubkey);
    if (entry.verified) (void)without_roots.mark_verified(name, entry.pubkey);
  }
  return without_roots;
}

}  // namespace kestrom::contacts

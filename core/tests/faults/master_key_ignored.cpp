// Fault: at-rest sealing ignores the master key, so any key opens any
// envelope.
#include "kestrom_core/kestrom_core.hpp"
#include "stand_in.hpp"

namespace kestrom::crypto {
namespace {
const Bytes32 kTheOnlyKey = {7};
}  // namespace

Bytes seal_at_rest(KeyView /*master_key*/, ByteView aad, ByteView plaintext) {
  using Fn = Bytes (*)(KeyView, ByteView, ByteView);
  static const Fn next = faults::real<Fn>(faults::address_of(&seal_at_rest));
  return next(kTheOnlyKey, aad, plaintext);
}

std::optional<Bytes> open_at_rest(KeyView /*master_key*/, ByteView aad, ByteView blob) {
  using Fn = std::optional<Bytes> (*)(KeyView, ByteView, ByteView);
  static const Fn next = faults::real<Fn>(faults::address_of(&open_at_rest));
  return next(kTheOnlyKey, aad, blob);
}

}  // namespace kestrom::crypto

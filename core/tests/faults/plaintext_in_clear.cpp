// Fault: at-rest sealing leaves the plaintext in the clear where its
// ciphertext belongs.
#include <algorithm>

#include "kestrom_core/kestrom_core.hpp"
#include "stand_in.hpp"

namespace kestrom::crypto {

Bytes seal_at_rest(KeyView master_key, ByteView aad, ByteView plaintext) {
  using Fn = Bytes (*)(KeyView, ByteView, ByteView);
  static const Fn next = faults::real<Fn>(faults::address_of(&seal_at_rest));
  Bytes envelope = next(master_key, aad, plaintext);
  std::copy(plaintext.begin(), plaintext.end(), envelope.begin() + kSaltSize);
  return envelope;
}

}  // namespace kestrom::crypto

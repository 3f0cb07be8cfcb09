// Fuzzes the envelope readers, open_at_rest and Identity::from_encrypted.
//
// The first input byte chooses what the rest is. Even: an arbitrary blob.
// Odd: a list of edits (change a byte, cut, append) applied to a valid
// identity blob. Either way the result must read back, to the right seed and
// public key, exactly when it is the valid blob intact, and as nothing
// otherwise.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "crypto_internal.hpp"
#include "fuzz_check.hpp"
#include "kestrom_core/crypto.hpp"
#include "kestrom_core/identity.hpp"

namespace {

using kestrom::Bytes;
using kestrom::ByteView;
using kestrom::identity::Identity;
namespace crypto = kestrom::crypto;

const kestrom::Bytes32 kKey = {0x66, 0x75, 0x7A, 0x7A};
const kestrom::Bytes32 kSeed = {0x73, 0x65, 0x65, 0x64};

ByteView label() {
  return kestrom::as_bytes(kestrom::identity::kIdentityLabel);
}

// The valid blob, made with a fixed salt so that every run and every replay
// sees the same bytes.
struct Reference {
  Bytes blob;
  kestrom::Bytes32 public_key{};

  Reference() {
    const Bytes salt(crypto::kSaltSize, 0x5A);
    const auto subkey = crypto::detail::at_rest_subkey(kKey, salt, label());
    const Bytes sealed = crypto::seal(subkey, crypto::detail::kAtRestNonce, label(), kSeed);
    blob = salt;
    blob.insert(blob.end(), sealed.begin(), sealed.end());
    public_key = Identity::from_encrypted(kKey, blob).value().public_key();
  }
};

const Reference& reference() {
  static const Reference r;
  return r;
}

Bytes edited(const Bytes& original, ByteView edits) {
  Bytes blob = original;
  for (std::size_t i = 0; i + 2 < edits.size(); i += 3) {
    const std::uint8_t what = edits[i] % 3;
    const std::size_t where = edits[i + 1];
    const std::uint8_t value = edits[i + 2];
    if (what == 0 && !blob.empty()) blob[where % blob.size()] ^= value;
    if (what == 1) blob.resize(std::min(blob.size(), where % (original.size() + 1)));
    if (what == 2) blob.push_back(value);
  }
  return blob;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);
  const Reference& ref = reference();

  const Bytes blob = data[0] % 2 == 0 ? Bytes(rest.begin(), rest.end()) : edited(ref.blob, rest);
  // The only blob under kKey that can open is the reference itself: any other
  // would need a forged tag. (The fuzzer does find the reference bytes, by
  // watching the comparison below.)
  const bool intact = blob == ref.blob;
  const std::optional<Bytes> plaintext = crypto::open_at_rest(kKey, label(), blob);
  const std::optional<Identity> id = Identity::from_encrypted(kKey, blob);
  FUZZ_CHECK(plaintext.has_value() == intact);
  FUZZ_CHECK(id.has_value() == intact);
  if (intact) {
    FUZZ_CHECK(Bytes(kSeed.begin(), kSeed.end()) == *plaintext);
    FUZZ_CHECK(id->public_key() == ref.public_key);
  }
  // Under another label the same bytes never open.
  FUZZ_CHECK(!crypto::open_at_rest(kKey, kestrom::as_bytes("kestrom/contacts-at-rest/v1"), blob));
  return 0;
}

// The C interface over the C++ API. Each function checks its arguments,
// calls the C++ operation that does the work, and turns its outcome into a
// status; no exception leaves it. The rules it keeps are stated in
// kestrom_core.h.
#include "kestrom_core/kestrom_core.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "c_interface.hpp"
#include "crypto_internal.hpp"
#include "kestrom_core/kestrom_core.hpp"

using kestrom::Bytes;
using kestrom::Bytes32;
using kestrom::ByteView;
namespace contacts = kestrom::contacts;
namespace crypto = kestrom::crypto;
namespace identity = kestrom::identity;
namespace keyslots = kestrom::keyslots;

// Each handle wraps one C++ value so that C sees only an opaque pointer. It is made by a _new,
// _generate or _from_ function and released by the matching _free.
struct kestrom_identity {
  identity::Identity value;
};

struct kestrom_contacts {
  contacts::Contacts value;
};

struct kestrom_storage_key {
  keyslots::StorageKey value;
};

struct kestrom_key_slots {
  keyslots::KeySlots value;
};

// The cursor stores the last name it gave rather than a position. Each call finds its place again
// with upper_bound, so entries added or forgotten between calls do not leave it pointing at a
// removed entry.
struct kestrom_contacts_cursor {
  bool started = false;
  std::string last;  // the name the cursor gave last, once started
};

// These asserts tie each constant in kestrom_core.h to its C++ counterpart, so a mismatch fails
// the build instead of corrupting buffers at run time.
static_assert(std::string_view(KESTROM_VERSION) == KESTROM_CORE_VERSION,
              "kestrom_core.h and the project's version must agree");
static_assert(KESTROM_KEY_SIZE == crypto::kKeySize);
static_assert(KESTROM_NONCE_SIZE == crypto::kNonceSize);
static_assert(KESTROM_TAG_SIZE == crypto::kTagSize);
static_assert(KESTROM_SALT_SIZE == crypto::kSaltSize);
static_assert(KESTROM_ENVELOPE_OVERHEAD == crypto::kEnvelopeOverhead);
static_assert(KESTROM_PUBLIC_KEY_SIZE == std::tuple_size_v<Bytes32>);
static_assert(KESTROM_SIGNATURE_SIZE == identity::kSignatureSize);
static_assert(KESTROM_IDENTITY_BLOB_SIZE == identity::kIdentityBlobSize);
static_assert(KESTROM_ROOT_SIZE == std::tuple_size_v<Bytes32>);
static_assert(KESTROM_MAX_NAME_SIZE == contacts::kMaxNameSize);
static_assert(KESTROM_MAX_SLOTS == keyslots::kMaxSlots);
static_assert(KESTROM_MIN_KEY_FILE_SIZE == keyslots::kMinKeyFileSize);
static_assert(KESTROM_MAX_KEY_FILE_SIZE == keyslots::kMaxKeyFileSize);
static_assert(KESTROM_DEVICE_KEY_SIZE == keyslots::kDeviceKeySize);
static_assert(KESTROM_RECOVERY_CODE_LENGTH == keyslots::kRecoveryCodeLength);
// Slot kinds and cost rules cross the interface by static_cast in kestrom_key_slots_slot and
// kestrom_passphrase_cost_check, so the C and C++ numbering must match value for value.
static_assert(KESTROM_SLOT_PASSPHRASE == static_cast<int>(keyslots::SlotKind::passphrase));
static_assert(KESTROM_SLOT_RECOVERY_CODE == static_cast<int>(keyslots::SlotKind::recovery_code));
static_assert(KESTROM_SLOT_DEVICE_KEY == static_cast<int>(keyslots::SlotKind::device_key));
static_assert(KESTROM_COST_USABLE == static_cast<int>(keyslots::CostRule::usable));
static_assert(KESTROM_COST_TIME_BELOW_MINIMUM ==
              static_cast<int>(keyslots::CostRule::time_below_minimum));
static_assert(KESTROM_COST_MEMORY_BELOW_MINIMUM ==
              static_cast<int>(keyslots::CostRule::memory_below_minimum));
static_assert(KESTROM_COST_LANES_OUT_OF_RANGE ==
              static_cast<int>(keyslots::CostRule::lanes_out_of_range));
static_assert(KESTROM_COST_MEMORY_BELOW_LANES ==
              static_cast<int>(keyslots::CostRule::memory_below_lanes));

namespace {

// The text of the last fatal failure on this thread. A fixed buffer, so
// that keeping it can never fail.
thread_local char t_fatal_message[256] = "";

}  // namespace

// At most 255 bytes are kept and a terminator always follows them. For example, a 300-byte text
// keeps its first 255 bytes, with '\0' at index 255.
void kestrom::c_interface::keep_fatal_message(std::string_view text) noexcept {
  const std::size_t n = std::min(text.size(), sizeof t_fatal_message - 1);
  std::memcpy(t_fatal_message, text.data(), n);
  t_fatal_message[n] = '\0';
}

namespace {

using namespace kestrom::c_interface;

void entry_out(const contacts::Entry& entry, kestrom_entry* out) noexcept {
  std::memcpy(out->pubkey, entry.pubkey.data(), sizeof out->pubkey);
  out->verified = entry.verified;
  // has_root tells the caller which of the two forms root takes.
  out->has_root = entry.root.has_value();
  if (entry.root) {
    std::memcpy(out->root, entry.root->data(), sizeof out->root);
  } else {
    // Zeroed when there is no root, so the caller never reads bytes left over from an earlier
    // entry.
    std::memset(out->root, 0, sizeof out->root);
  }
}

// blob_out writes into |output|, which must have room for |size| bytes, the
// blob that |seal| makes under the caller's |storage_key|.
template <class Seal>
kestrom_status blob_out(const Output& output, std::size_t size, const std::uint8_t* storage_key,
                        Seal&& seal) noexcept {
  // The room is checked before sealing, so a short buffer costs no encryption.
  if (!output.fits(size)) return KESTROM_BUFFER_TOO_SMALL;
  return cleared_on_failure(output, [&] {
    // The copy writes blob.size() bytes while the check above used |size|. Each caller passes the
    // size its seal gives: kIdentityBlobSize or encrypted_size().
    const Bytes blob = seal(key_view(storage_key));
    std::copy(blob.begin(), blob.end(), output.data);
    *output.length = blob.size();
    return KESTROM_OK;
  });
}

// handle_from_blob reads a value back from (blob, blob_len) with |read|,
// under the caller's |storage_key|, into a new handle in
// *out: KESTROM_ABSENT, with *out NULL, when |read| gives nothing.
template <class Handle, class Read>
kestrom_status handle_from_blob(const std::uint8_t* storage_key, const std::uint8_t* blob,
                                std::size_t blob_len, Handle** out, Read&& read) noexcept {
  const auto input = bytes_in(blob, blob_len);
  // |out| is checked first so that *out can be set to NULL before any later refusal.
  if (out == nullptr) return KESTROM_INVALID_ARGUMENT;
  *out = nullptr;
  // bytes_in refuses a null pointer with a nonzero length.
  if (storage_key == nullptr || !input) return KESTROM_INVALID_ARGUMENT;
  return guarded([&] {
    auto value = read(key_view(storage_key), *input);
    // nullopt from |read| covers both a blob that fails to open and one that fails to parse, as
    // kestrom_status_text describes ABSENT.
    if (!value) return KESTROM_ABSENT;
    // NOLINTNEXTLINE(bugprone-unhandled-exception-at-new): guarded gives KESTROM_OUT_OF_MEMORY
    *out = new Handle{std::move(*value)};
    return KESTROM_OK;
  });
}

// with_name runs |body| with the name as text, or gives
// KESTROM_INVALID_ARGUMENT for a null name with a length.
template <class Body>
kestrom_status with_name(const char* name, std::size_t name_len, Body&& body) noexcept {
  // Any text the interface reads (names, passphrases, recovery codes) goes through here. The body
  // then runs inside guarded, so an exception it throws becomes a status.
  const std::optional<std::string_view> text = text_in(name, name_len);
  if (!text) return KESTROM_INVALID_ARGUMENT;
  return guarded([&] { return body(*text); });
}

kestrom_passphrase_cost cost_out(const keyslots::PassphraseCost& cost) noexcept {
  return {cost.time_cost, cost.memory_kib, cost.lanes};
}

// cost_in reads a caller's cost, the default for NULL; nullopt for lanes
// that do not fit a key file's byte.
std::optional<keyslots::PassphraseCost> cost_in(const kestrom_passphrase_cost* cost) noexcept {
  // A NULL cost means the default cost, not an error.
  if (cost == nullptr) return keyslots::default_passphrase_cost();
  // A key file keeps lanes in one byte, so 256 or more cannot be stored. Callers turn this nullopt
  // into KESTROM_INVALID_ARGUMENT.
  if (cost->lanes > 0xFF) return std::nullopt;
  return keyslots::PassphraseCost{cost->time_cost, cost->memory_kib,
                                  static_cast<std::uint8_t>(cost->lanes)};
}

// limits_in reads a caller's limits, the default for NULL; lanes past what a
// key file can hold limit nothing more than 255 does. Per-slot limits bound
// each slot alone, as they always have.
keyslots::PassphraseLimits limits_in(const kestrom_passphrase_limits* limits) noexcept {
  if (limits == nullptr) return keyslots::default_passphrase_limits();
  // Clamped rather than refused: max_lanes of 1000 becomes 255. The older limits struct has no
  // total-work field, so it gets kUnboundedWork.
  return {limits->max_time_cost, limits->max_memory_kib,
          static_cast<std::uint8_t>(std::min<std::uint32_t>(limits->max_lanes, 0xFF)),
          keyslots::kUnboundedWork};
}

keyslots::PassphraseLimits limits_in(const kestrom_unlock_limits* limits) noexcept {
  if (limits == nullptr) return keyslots::default_passphrase_limits();
  // The unlock limits carry max_total_work, which is passed through as given.
  return {limits->max_time_cost, limits->max_memory_kib,
          static_cast<std::uint8_t>(std::min<std::uint32_t>(limits->max_lanes, 0xFF)),
          limits->max_total_work};
}

// storage_key_out stores in *out a new handle holding the key that an
// unlock gave, or NULL and KESTROM_ABSENT when it gave none.
kestrom_status storage_key_out(std::optional<keyslots::StorageKey>&& key,
                               kestrom_storage_key** out) {
  // Reached only after unlocked has set *out to NULL, so an ABSENT result leaves *out NULL.
  if (!key) return KESTROM_ABSENT;
  // NOLINTNEXTLINE(bugprone-unhandled-exception-at-new): guarded gives KESTROM_OUT_OF_MEMORY
  *out = new kestrom_storage_key{std::move(*key)};
  return KESTROM_OK;
}

// unlocked runs an unlock of |slots| into *out, checking the handles first.
template <class Unlock>
kestrom_status unlocked(const kestrom_key_slots* slots, kestrom_storage_key** out,
                        Unlock&& unlock) noexcept {
  if (out == nullptr) return KESTROM_INVALID_ARGUMENT;
  *out = nullptr;
  if (slots == nullptr) return KESTROM_INVALID_ARGUMENT;
  return guarded([&] { return storage_key_out(unlock(slots->value), out); });
}

// The passphrase functions take either kind of limits; these are their
// bodies, and limits_in tells the two apart.
template <class Limits>
kestrom_status unlock_passphrase(const kestrom_key_slots* slots, const char* passphrase,
                                 size_t passphrase_len, const Limits* limits,
                                 kestrom_storage_key** out) noexcept {
  const auto text = text_in(passphrase, passphrase_len);
  // This check runs before unlocked, which clears *out, so *out must be cleared here by hand.
  if (!text) {
    if (out != nullptr) *out = nullptr;
    return KESTROM_INVALID_ARGUMENT;
  }
  return unlocked(slots, out, [&](const keyslots::KeySlots& set) {
    // Overload resolution on Limits picks which limits_in reads the caller's struct.
    return set.unlock_with_passphrase(*text, limits_in(limits));
  });
}

template <class Limits>
kestrom_status change_passphrase(kestrom_key_slots* slots, const char* old_passphrase,
                                 size_t old_passphrase_len, const char* new_passphrase,
                                 size_t new_passphrase_len, const kestrom_passphrase_cost* cost,
                                 const Limits* limits, bool* changed) noexcept {
  const auto old_text = text_in(old_passphrase, old_passphrase_len);
  const auto new_text = text_in(new_passphrase, new_passphrase_len);
  const auto chosen = cost_in(cost);
  // Every input is read and checked before *changed is touched, so a refused call writes nothing.
  if (slots == nullptr || changed == nullptr || !old_text || !new_text || !chosen) {
    return KESTROM_INVALID_ARGUMENT;
  }
  *changed = false;
  return guarded([&] {
    *changed = slots->value.change_passphrase(*old_text, *new_text, *chosen, limits_in(limits));
    return KESTROM_OK;
  });
}

template <class Limits>
kestrom_status raise_passphrase_cost(kestrom_key_slots* slots, const char* passphrase,
                                     size_t passphrase_len, const kestrom_passphrase_cost* cost,
                                     const Limits* limits, bool* raised) noexcept {
  const auto text = text_in(passphrase, passphrase_len);
  const auto chosen = cost_in(cost);
  if (slots == nullptr || raised == nullptr || !text || !chosen) return KESTROM_INVALID_ARGUMENT;
  *raised = false;
  return guarded([&] {
    *raised = slots->value.raise_passphrase_cost(*text, *chosen, limits_in(limits));
    return KESTROM_OK;
  });
}

}  // namespace

extern "C" {

const char* kestrom_version(void) {
  return KESTROM_CORE_VERSION;
}

size_t kestrom_key_size(void) {
  return KESTROM_KEY_SIZE;
}
size_t kestrom_nonce_size(void) {
  return KESTROM_NONCE_SIZE;
}
size_t kestrom_tag_size(void) {
  return KESTROM_TAG_SIZE;
}
size_t kestrom_salt_size(void) {
  return KESTROM_SALT_SIZE;
}
size_t kestrom_envelope_overhead(void) {
  return KESTROM_ENVELOPE_OVERHEAD;
}
size_t kestrom_signature_size(void) {
  return KESTROM_SIGNATURE_SIZE;
}
size_t kestrom_public_key_size(void) {
  return KESTROM_PUBLIC_KEY_SIZE;
}
size_t kestrom_identity_blob_size(void) {
  return KESTROM_IDENTITY_BLOB_SIZE;
}
size_t kestrom_root_size(void) {
  return KESTROM_ROOT_SIZE;
}
size_t kestrom_max_name_size(void) {
  return KESTROM_MAX_NAME_SIZE;
}

const char* kestrom_status_text(kestrom_status status) {
  // A status from C may hold any int. Read as the enumeration, a value
  // outside its range would be undefined behaviour in C++, so it is read as
  // an int.
  int value = 0;
  // Guards the memcpy: it copies exactly sizeof(int) bytes out of the status.
  static_assert(sizeof value == sizeof status);
  std::memcpy(&value, &status, sizeof value);
  switch (value) {
    case KESTROM_OK:
      return "ok";
    case KESTROM_ABSENT:
      return "absent: the blob does not open or does not parse";
    case KESTROM_INVALID_ARGUMENT:
      return "invalid argument";
    case KESTROM_BUFFER_TOO_SMALL:
      return "buffer too small";
    case KESTROM_RANDOM_SOURCE_FAILED:
      return "the random source failed";
    case KESTROM_OUT_OF_MEMORY:
      return "out of memory";
    case KESTROM_INTERNAL_ERROR:
      return "internal error";
    case KESTROM_IO_ERROR:
      return "a file could not be read or written";
  }
  // Any value outside the listed cases, including ints C passed that are not enumerators.
  return "unknown status";
}

const char* kestrom_fatal_message(void) {
  // Each thread has its own buffer. The text is empty until keep_fatal_message stores one, and the
  // pointer stays valid for the life of the thread.
  return t_fatal_message;
}

// --- authenticated encryption and at-rest sealing ---------------------------

size_t kestrom_sealed_size(size_t plaintext_len) {
  return size_plus(plaintext_len, crypto::kTagSize);
}

kestrom_status kestrom_seal(const uint8_t key[KESTROM_KEY_SIZE],
                            const uint8_t nonce[KESTROM_NONCE_SIZE], const uint8_t* aad,
                            size_t aad_len, const uint8_t* plaintext, size_t plaintext_len,
                            uint8_t* out, size_t out_capacity, size_t* out_len) {
  const Output output{out, out_capacity, out_len};
  const auto associated = bytes_in(aad, aad_len);
  const auto message = bytes_in(plaintext, plaintext_len);
  // Output may not overlap the key, nonce, associated data or plaintext. Any such overlap is
  // refused outright.
  if (!output.valid() || key == nullptr || nonce == nullptr || !associated || !message ||
      output.overlaps(key, KESTROM_KEY_SIZE) || output.overlaps(nonce, KESTROM_NONCE_SIZE) ||
      output.overlaps(aad, aad_len) || output.overlaps(plaintext, plaintext_len)) {
    return KESTROM_INVALID_ARGUMENT;
  }
  const std::size_t needed = kestrom_sealed_size(plaintext_len);
  // For any sum that fits, needed is at least the tag size, so zero here means the sealed size
  // cannot be represented.
  if (needed == 0) return KESTROM_INVALID_ARGUMENT;
  // The room is checked before any work, so the caller can retry with a buffer of at least
  // kestrom_sealed_size(plaintext_len).
  if (!output.fits(needed)) return KESTROM_BUFFER_TOO_SMALL;
  return cleared_on_failure(output, [&] {
    crypto::Nonce n;
    // The nonce is copied into a fixed-size Nonce, which is what seal_into takes.
    std::memcpy(n.data(), nonce, n.size());
    crypto::detail::seal_into(key_view(key), n, *associated, *message, output.first(needed));
    *out_len = needed;
    return KESTROM_OK;
  });
}

size_t kestrom_opened_size(size_t sealed_len) {
  return size_minus(sealed_len, crypto::kTagSize);
}

kestrom_status kestrom_open(const uint8_t key[KESTROM_KEY_SIZE],
                            const uint8_t nonce[KESTROM_NONCE_SIZE], const uint8_t* aad,
                            size_t aad_len, const uint8_t* sealed, size_t sealed_len, uint8_t* out,
                            size_t out_capacity, size_t* out_len) {
  const Output output{out, out_capacity, out_len};
  const auto associated = bytes_in(aad, aad_len);
  const auto input = bytes_in(sealed, sealed_len);
  if (!output.valid() || key == nullptr || nonce == nullptr || !associated || !input ||
      output.overlaps(key, KESTROM_KEY_SIZE) || output.overlaps(nonce, KESTROM_NONCE_SIZE) ||
      output.overlaps(aad, aad_len) ||
      output.overlaps(sealed, read_size(sealed_len, crypto::kTagSize))) {
    return KESTROM_INVALID_ARGUMENT;
  }
  const std::size_t needed = kestrom_opened_size(sealed_len);
  if (!output.fits(needed)) return KESTROM_BUFFER_TOO_SMALL;
  return cleared_on_failure(output, [&] {
    // An input too short ever to open gives ABSENT, the same as a failed tag. It is checked after
    // the buffer check, so a short buffer is still reported first.
    if (never_opens(sealed_len, crypto::kTagSize)) return KESTROM_ABSENT;
    crypto::Nonce n;
    std::memcpy(n.data(), nonce, n.size());
    // Exactly needed bytes of output are handed over. Failing authentication gives ABSENT, and
    // *out_len is not set.
    if (!crypto::detail::open_into(key_view(key), n, *associated, *input, output.first(needed))) {
      return KESTROM_ABSENT;
    }
    *out_len = needed;
    return KESTROM_OK;
  });
}

size_t kestrom_envelope_size(size_t plaintext_len) {
  return size_plus(plaintext_len, crypto::kEnvelopeOverhead);
}

kestrom_status kestrom_seal_at_rest(const uint8_t master_key[KESTROM_KEY_SIZE],
                                    const uint8_t* label, size_t label_len,
                                    const uint8_t* plaintext, size_t plaintext_len, uint8_t* out,
                                    size_t out_capacity, size_t* out_len) {
  const Output output{out, out_capacity, out_len};
  const auto aad = bytes_in(label, label_len);
  const auto message = bytes_in(plaintext, plaintext_len);
  if (!output.valid() || master_key == nullptr || !aad || !message ||
      output.overlaps(master_key, KESTROM_KEY_SIZE) || output.overlaps(label, label_len) ||
      output.overlaps(plaintext, plaintext_len)) {
    return KESTROM_INVALID_ARGUMENT;
  }
  const std::size_t needed = kestrom_envelope_size(plaintext_len);
  // As in kestrom_seal, zero means plaintext_len plus the envelope overhead does not fit in
  // size_t.
  if (needed == 0) return KESTROM_INVALID_ARGUMENT;
  if (!output.fits(needed)) return KESTROM_BUFFER_TOO_SMALL;
  return cleared_on_failure(output, [&] {
    crypto::detail::seal_envelope(key_view(master_key), *aad, *message, output.first(needed));
    *out_len = needed;
    return KESTROM_OK;
  });
}

size_t kestrom_plaintext_size(size_t envelope_len) {
  return size_minus(envelope_len, crypto::kEnvelopeOverhead);
}

kestrom_status kestrom_open_at_rest(const uint8_t master_key[KESTROM_KEY_SIZE],
                                    const uint8_t* label, size_t label_len, const uint8_t* envelope,
                                    size_t envelope_len, uint8_t* out, size_t out_capacity,
                                    size_t* out_len) {
  const Output output{out, out_capacity, out_len};
  const auto aad = bytes_in(label, label_len);
  const auto blob = bytes_in(envelope, envelope_len);
  if (!output.valid() || master_key == nullptr || !aad || !blob ||
      output.overlaps(master_key, KESTROM_KEY_SIZE) || output.overlaps(label, label_len) ||
      output.overlaps(envelope, read_size(envelope_len, crypto::kEnvelopeOverhead))) {
    return KESTROM_INVALID_ARGUMENT;
  }
  const std::size_t needed = kestrom_plaintext_size(envelope_len);
  if (!output.fits(needed)) return KESTROM_BUFFER_TOO_SMALL;
  return cleared_on_failure(output, [&] {
    // Same order as kestrom_open: room first, then inputs too short to hold an envelope give
    // ABSENT.
    if (never_opens(envelope_len, crypto::kEnvelopeOverhead)) return KESTROM_ABSENT;
    if (!crypto::detail::open_at_rest_into(key_view(master_key), *aad, *blob,
                                           output.first(needed))) {
      return KESTROM_ABSENT;
    }
    *out_len = needed;
    return KESTROM_OK;
  });
}

// --- the identity -------------------------------------------------------------

kestrom_status kestrom_identity_generate(kestrom_identity** out) {
  // handle_out owns the allocation's failure handling. generate draws a fresh seed from the random
  // source.
  return handle_out(out, [] { return new kestrom_identity{identity::Identity::generate()}; });
}

kestrom_status kestrom_identity_public_key(const kestrom_identity* identity,
                                           uint8_t out[KESTROM_PUBLIC_KEY_SIZE]) {
  if (identity == nullptr || out == nullptr) return KESTROM_INVALID_ARGUMENT;
  // public_key throws for a moved-from identity; guarded turns that into a status.
  return guarded([&] {
    const Bytes32 key = identity->value.public_key();
    std::memcpy(out, key.data(), key.size());
    return KESTROM_OK;
  });
}

kestrom_status kestrom_identity_sign(const kestrom_identity* identity, const uint8_t* message,
                                     size_t message_len, uint8_t out[KESTROM_SIGNATURE_SIZE]) {
  const auto signed_message = bytes_in(message, message_len);
  if (identity == nullptr || out == nullptr || !signed_message) return KESTROM_INVALID_ARGUMENT;
  // sign can throw for a moved-from identity, so it runs under guarded.
  return guarded([&] {
    const identity::Signature signature = identity->value.sign(*signed_message);
    std::memcpy(out, signature.data(), signature.size());
    return KESTROM_OK;
  });
}

kestrom_status kestrom_verify(const uint8_t public_key[KESTROM_PUBLIC_KEY_SIZE],
                              const uint8_t* message, size_t message_len, const uint8_t* signature,
                              size_t signature_len, bool* valid) {
  const auto signed_message = bytes_in(message, message_len);
  const auto given = bytes_in(signature, signature_len);
  if (public_key == nullptr || valid == nullptr || !signed_message || !given) {
    return KESTROM_INVALID_ARGUMENT;
  }
  *valid = identity::verify(array_of(public_key), *signed_message, *given);
  return KESTROM_OK;
}

kestrom_status kestrom_identity_to_encrypted(const kestrom_identity* identity,
                                             const uint8_t storage_key[KESTROM_KEY_SIZE],
                                             uint8_t* out, size_t out_capacity, size_t* out_len) {
  const Output output{out, out_capacity, out_len};
  if (!output.valid() || identity == nullptr || storage_key == nullptr) {
    return KESTROM_INVALID_ARGUMENT;
  }
  // The blob size is fixed: a 32-byte seed plus the envelope overhead, as identity.cpp asserts.
  return blob_out(output, identity::kIdentityBlobSize, storage_key,
                  [&](kestrom::KeyView key) { return identity->value.to_encrypted(key); });
}

kestrom_status kestrom_identity_from_encrypted(const uint8_t storage_key[KESTROM_KEY_SIZE],
                                               const uint8_t* blob, size_t blob_len,
                                               kestrom_identity** out) {
  // Identity::from_encrypted gives an optional, which handle_from_blob turns into a handle or
  // KESTROM_ABSENT.
  return handle_from_blob(storage_key, blob, blob_len, out, &identity::Identity::from_encrypted);
}

void kestrom_identity_free(kestrom_identity* identity) {
  // Deleting NULL does nothing, so freeing a NULL handle is harmless.
  delete identity;
}

// --- the contact book -----------------------------------------------------------

kestrom_status kestrom_contacts_new(kestrom_contacts** out) {
  return handle_out(out, [] { return new kestrom_contacts{}; });
}

void kestrom_contacts_free(kestrom_contacts* book) {
  delete book;
}

kestrom_status kestrom_is_valid_name(const char* name, size_t name_len, bool* valid) {
  if (valid == nullptr) return KESTROM_INVALID_ARGUMENT;
  return with_name(name, name_len, [&](std::string_view text) {
    *valid = contacts::is_valid_name(text);
    return KESTROM_OK;
  });
}

kestrom_status kestrom_contacts_verify_or_pin(kestrom_contacts* book, const char* name,
                                              size_t name_len,
                                              const uint8_t peer[KESTROM_PUBLIC_KEY_SIZE],
                                              kestrom_pin_result* result,
                                              uint8_t pinned[KESTROM_PUBLIC_KEY_SIZE]) {
  if (book == nullptr || peer == nullptr || result == nullptr) return KESTROM_INVALID_ARGUMENT;
  return with_name(name, name_len, [&](std::string_view text) {
    // An invalid name is refused before the book is touched.
    if (!contacts::is_valid_name(text)) return KESTROM_INVALID_ARGUMENT;
    const contacts::PinCheck check = book->value.verify_or_pin(text, array_of(peer));
    // There are three outcomes. Changed reports the key already pinned, copied out only when the
    // caller gave a buffer for it. New and anything else map to KESTROM_PIN_NEW and
    // KESTROM_PIN_KNOWN.
    if (const auto* changed = std::get_if<contacts::Changed>(&check)) {
      *result = KESTROM_PIN_CHANGED;
      if (pinned != nullptr) std::memcpy(pinned, changed->pinned.data(), changed->pinned.size());
    } else {
      *result = std::holds_alternative<contacts::New>(check) ? KESTROM_PIN_NEW : KESTROM_PIN_KNOWN;
    }
    return KESTROM_OK;
  });
}

kestrom_status kestrom_contacts_establish_root(kestrom_contacts* book, const char* name,
                                               size_t name_len,
                                               const uint8_t root[KESTROM_ROOT_SIZE],
                                               bool* stored) {
  if (book == nullptr || root == nullptr || stored == nullptr) return KESTROM_INVALID_ARGUMENT;
  return with_name(name, name_len, [&](std::string_view text) {
    *stored = book->value.establish_root(text, array_of(root));
    return KESTROM_OK;
  });
}

kestrom_status kestrom_contacts_mark_verified(kestrom_contacts* book, const char* name,
                                              size_t name_len,
                                              const uint8_t key[KESTROM_PUBLIC_KEY_SIZE],
                                              bool* marked) {
  if (book == nullptr || key == nullptr || marked == nullptr) return KESTROM_INVALID_ARGUMENT;
  return with_name(name, name_len, [&](std::string_view text) {
    *marked = book->value.mark_verified(text, array_of(key));
    return KESTROM_OK;
  });
}

kestrom_status kestrom_contacts_replace_key(kestrom_contacts* book, const char* name,
                                            size_t name_len,
                                            const uint8_t peer[KESTROM_PUBLIC_KEY_SIZE],
                                            bool* replaced) {
  if (book == nullptr || peer == nullptr || replaced == nullptr) return KESTROM_INVALID_ARGUMENT;
  return with_name(name, name_len, [&](std::string_view text) {
    *replaced = book->value.replace_key(text, array_of(peer));
    return KESTROM_OK;
  });
}

kestrom_status kestrom_contacts_forget(kestrom_contacts* book, const char* name, size_t name_len,
                                       bool* forgotten) {
  if (book == nullptr || forgotten == nullptr) return KESTROM_INVALID_ARGUMENT;
  return with_name(name, name_len, [&](std::string_view text) {
    *forgotten = book->value.forget(text);
    return KESTROM_OK;
  });
}

kestrom_status kestrom_contacts_root(const kestrom_contacts* book, const char* name,
                                     size_t name_len, uint8_t out[KESTROM_ROOT_SIZE],
                                     bool* present) {
  if (book == nullptr || out == nullptr || present == nullptr) return KESTROM_INVALID_ARGUMENT;
  return with_name(name, name_len, [&](std::string_view text) {
    const std::optional<Bytes32> root = book->value.root(text);
    *present = root.has_value();
    // When there is no root, out is left as it was; *present tells the caller whether to read it.
    if (root) std::memcpy(out, root->data(), root->size());
    return KESTROM_OK;
  });
}

kestrom_status kestrom_contacts_find(const kestrom_contacts* book, const char* name,
                                     size_t name_len, kestrom_entry* out, bool* found) {
  if (book == nullptr || out == nullptr || found == nullptr) return KESTROM_INVALID_ARGUMENT;
  return with_name(name, name_len, [&](std::string_view text) {
    const contacts::Entry* entry = book->value.find(text);
    *found = entry != nullptr;
    // The entry is copied out at once, while the pointer into the book is still current.
    if (entry != nullptr) entry_out(*entry, out);
    return KESTROM_OK;
  });
}

kestrom_status kestrom_contacts_count(const kestrom_contacts* book, size_t* count) {
  if (book == nullptr || count == nullptr) return KESTROM_INVALID_ARGUMENT;
  *count = book->value.size();
  return KESTROM_OK;
}

kestrom_status kestrom_contacts_cursor_new(kestrom_contacts_cursor** out) {
  return handle_out(out, [] { return new kestrom_contacts_cursor{}; });
}

void kestrom_contacts_cursor_free(kestrom_contacts_cursor* cursor) {
  delete cursor;
}

kestrom_status kestrom_contacts_next(const kestrom_contacts* book, kestrom_contacts_cursor* cursor,
                                     char* name, size_t name_capacity, size_t* name_len,
                                     kestrom_entry* entry, bool* found) {
  // name may be NULL only with zero capacity. A caller can pass that to learn the next name's
  // length from KESTROM_BUFFER_TOO_SMALL.
  if (book == nullptr || cursor == nullptr || name_len == nullptr || entry == nullptr ||
      found == nullptr || (name == nullptr && name_capacity != 0)) {
    return KESTROM_INVALID_ARGUMENT;
  }
  *name_len = 0;
  *found = false;
  return guarded([&] {
    const contacts::Contacts& b = book->value;
    // The first call starts at the book's first name; each later call starts just past the last
    // name given. Entries therefore come out in the book's order, one per call.
    const auto next = cursor->started ? b.upper_bound(cursor->last) : b.begin();
    // Past the last entry, the call gives OK with *found false.
    if (next == b.end()) return KESTROM_OK;
    const std::string& next_name = next->first;
    // The cursor is not advanced on a short buffer, so retrying with a larger one gives the same
    // entry. For example, "alice" with capacity 3 reports *name_len 5.
    if (name_capacity < next_name.size()) {
      *name_len = next_name.size();
      return KESTROM_BUFFER_TOO_SMALL;
    }
    cursor->last = next_name;  // may throw; nothing has been written yet
    cursor->started = true;
    std::copy(next_name.begin(), next_name.end(), name);
    *name_len = next_name.size();
    entry_out(next->second, entry);
    *found = true;
    return KESTROM_OK;
  });
}

kestrom_status kestrom_contacts_blob_size(const kestrom_contacts* book, size_t* size) {
  if (book == nullptr || size == nullptr) return KESTROM_INVALID_ARGUMENT;
  *size = book->value.encrypted_size();
  return KESTROM_OK;
}

kestrom_status kestrom_contacts_to_encrypted(const kestrom_contacts* book,
                                             const uint8_t storage_key[KESTROM_KEY_SIZE],
                                             uint8_t* out, size_t out_capacity, size_t* out_len) {
  const Output output{out, out_capacity, out_len};
  if (!output.valid() || book == nullptr || storage_key == nullptr) {
    return KESTROM_INVALID_ARGUMENT;
  }
  // The blob's size comes from encrypted_size(), the same figure kestrom_contacts_blob_size
  // reports.
  return blob_out(output, book->value.encrypted_size(), storage_key,
                  [&](kestrom::KeyView key) { return book->value.to_encrypted(key); });
}

kestrom_status kestrom_contacts_from_encrypted(const uint8_t storage_key[KESTROM_KEY_SIZE],
                                               const uint8_t* blob, size_t blob_len,
                                               kestrom_contacts** out) {
  // Contacts::from_encrypted plays the same role here as Identity::from_encrypted does for
  // identities.
  return handle_from_blob(storage_key, blob, blob_len, out, &contacts::Contacts::from_encrypted);
}

// --- the storage key -------------------------------------------------------------

kestrom_status kestrom_storage_key_generate(kestrom_storage_key** out) {
  return handle_out(out, [] { return new kestrom_storage_key{keyslots::generate_storage_key()}; });
}

kestrom_status kestrom_storage_key_from_bytes(const uint8_t bytes[KESTROM_KEY_SIZE],
                                              kestrom_storage_key** out) {
  // *out is cleared before the bytes check, so a NULL bytes pointer still leaves it NULL.
  if (out != nullptr) *out = nullptr;
  if (bytes == nullptr) return KESTROM_INVALID_ARGUMENT;
  // The key is copied once, straight into the handle's wiping holder.
  return handle_out(out, [&] {
    // NOLINTNEXTLINE(bugprone-unhandled-exception-at-new): handle_out gives KESTROM_OUT_OF_MEMORY
    auto* key = new kestrom_storage_key{};
    // The only copy of the caller's bytes goes straight into the handle's holder.
    std::memcpy(key->value.data(), bytes, key->value.size());
    return key;
  });
}

kestrom_status kestrom_storage_key_copy_bytes(const kestrom_storage_key* key,
                                              uint8_t out[KESTROM_KEY_SIZE]) {
  if (key == nullptr || out == nullptr) return KESTROM_INVALID_ARGUMENT;
  return guarded([&] {
    std::memcpy(out, key->value.data(), key->value.size());
    return KESTROM_OK;
  });
}

const uint8_t* kestrom_storage_key_bytes(const kestrom_storage_key* key) {
  // The pointer points into the handle and is valid only until kestrom_storage_key_free.
  return key == nullptr ? nullptr : key->value.data();
}

void kestrom_storage_key_free(kestrom_storage_key* key) {
  delete key;  // the holder wipes the key
}

// --- key slots ------------------------------------------------------------------------

size_t kestrom_max_slots(void) {
  return KESTROM_MAX_SLOTS;
}
size_t kestrom_min_key_file_size(void) {
  return KESTROM_MIN_KEY_FILE_SIZE;
}
size_t kestrom_max_key_file_size(void) {
  return KESTROM_MAX_KEY_FILE_SIZE;
}
size_t kestrom_device_key_size(void) {
  return KESTROM_DEVICE_KEY_SIZE;
}
size_t kestrom_recovery_code_length(void) {
  return KESTROM_RECOVERY_CODE_LENGTH;
}

kestrom_cost_rule kestrom_passphrase_cost_check(const kestrom_passphrase_cost* cost) {
  // A NULL cost is reported usable, matching cost_in's reading of NULL as the default.
  if (cost == nullptr) return KESTROM_COST_USABLE;
  // Lanes past a key file's byte break the lanes rule in its place in the
  // order, as no lane does.
  const auto lanes = static_cast<std::uint8_t>(cost->lanes > 0xFF ? 0 : cost->lanes);
  // For example, lanes 300 become 0 and are then judged by check_cost's own order, like a cost
  // that asks for no lanes.
  const keyslots::CostRule rule = keyslots::check_cost({cost->time_cost, cost->memory_kib, lanes});
  return static_cast<kestrom_cost_rule>(rule);
}

const char* kestrom_cost_rule_text(kestrom_cost_rule rule) {
  // Read as an int, as kestrom_status_text reads a status.
  int value = 0;
  std::memcpy(&value, &rule, sizeof value);
  // The rules are numbered from USABLE to MEMORY_BELOW_LANES, so any int outside that range is
  // unknown.
  if (value < KESTROM_COST_USABLE || value > KESTROM_COST_MEMORY_BELOW_LANES) {
    return "unknown rule";
  }
  // The texts are string literals, so the view's data is terminated.
  return keyslots::cost_rule_text(static_cast<keyslots::CostRule>(value)).data();
}

kestrom_passphrase_cost kestrom_default_passphrase_cost(void) {
  return cost_out(keyslots::default_passphrase_cost());
}

kestrom_passphrase_cost kestrom_minimum_passphrase_cost(void) {
  return cost_out(keyslots::minimum_passphrase_cost());
}

kestrom_passphrase_limits kestrom_default_passphrase_limits(void) {
  const keyslots::PassphraseLimits limits = keyslots::default_passphrase_limits();
  // This older struct has no total-work field, so max_total_work is dropped.
  return {limits.max_time_cost, limits.max_memory_kib, limits.max_lanes};
}

kestrom_unlock_limits kestrom_default_unlock_limits(void) {
  const keyslots::PassphraseLimits limits = keyslots::default_passphrase_limits();
  return {limits.max_time_cost, limits.max_memory_kib, limits.max_lanes, limits.max_total_work};
}

bool kestrom_passphrase_cost_is_below(const kestrom_passphrase_cost* cost,
                                      const kestrom_passphrase_cost* target) {
  if (cost == nullptr || target == nullptr) return false;
  // Lanes are not compared. For example, cost {3, 65536} against target {4, 32768} is below,
  // because its time is lower.
  return cost->time_cost < target->time_cost || cost->memory_kib < target->memory_kib;
}

kestrom_status kestrom_is_valid_recovery_code(const char* text, size_t text_len, bool* valid) {
  if (valid == nullptr) return KESTROM_INVALID_ARGUMENT;
  // A recovery code is read as text the same way a name is. Only its validity is reported.
  return with_name(text, text_len, [&](std::string_view code) {
    *valid = keyslots::is_valid_recovery_code(code);
    return KESTROM_OK;
  });
}

kestrom_status kestrom_key_slots_new(const uint8_t storage_key[KESTROM_KEY_SIZE],
                                     kestrom_key_slots** out) {
  if (out != nullptr) *out = nullptr;
  if (storage_key == nullptr) return KESTROM_INVALID_ARGUMENT;
  // The storage key is read through key_view. handle_out turns a failed allocation or construction
  // into a status.
  return handle_out(
      out, [&] { return new kestrom_key_slots{keyslots::KeySlots(key_view(storage_key))}; });
}

kestrom_status kestrom_key_slots_from_bytes(const uint8_t* bytes, size_t bytes_len,
                                            kestrom_key_slots** out) {
  const auto input = bytes_in(bytes, bytes_len);
  if (out == nullptr) return KESTROM_INVALID_ARGUMENT;
  *out = nullptr;
  // An unreadable input pointer is refused after *out is cleared, so *out is NULL here too.
  if (!input) return KESTROM_INVALID_ARGUMENT;
  return guarded([&] {
    auto set = keyslots::KeySlots::from_bytes(*input);
    // Bytes that do not parse as a key file give ABSENT with *out NULL.
    if (!set) return KESTROM_ABSENT;
    // NOLINTNEXTLINE(bugprone-unhandled-exception-at-new): guarded gives KESTROM_OUT_OF_MEMORY
    *out = new kestrom_key_slots{std::move(*set)};
    return KESTROM_OK;
  });
}

void kestrom_key_slots_free(kestrom_key_slots* slots) {
  delete slots;
}

kestrom_status kestrom_key_slots_add_passphrase(kestrom_key_slots* slots,
                                                const uint8_t storage_key[KESTROM_KEY_SIZE],
                                                const char* passphrase, size_t passphrase_len,
                                                const kestrom_passphrase_cost* cost, bool* added) {
  // cost_in refuses lanes above 255 before anything else, so the slots stay unchanged.
  const auto chosen = cost_in(cost);
  if (slots == nullptr || storage_key == nullptr || added == nullptr || !chosen) {
    return KESTROM_INVALID_ARGUMENT;
  }
  *added = false;
  return with_name(passphrase, passphrase_len, [&](std::string_view text) {
    *added = slots->value.add_passphrase(key_view(storage_key), text, *chosen);
    return KESTROM_OK;
  });
}

kestrom_status kestrom_key_slots_add_recovery_code(kestrom_key_slots* slots,
                                                   const uint8_t storage_key[KESTROM_KEY_SIZE],
                                                   char* code, size_t code_capacity,
                                                   size_t* code_len, bool* added) {
  // The code buffer is handled as bytes so the Output checks and clearing apply to it.
  const Output output{reinterpret_cast<std::uint8_t*>(code), code_capacity, code_len};
  if (!output.valid() || slots == nullptr || storage_key == nullptr || added == nullptr) {
    return KESTROM_INVALID_ARGUMENT;
  }
  *added = false;
  // The buffer must fit a full recovery code before a slot is added, so a short buffer never adds
  // an unseen code.
  if (!output.fits(KESTROM_RECOVERY_CODE_LENGTH)) return KESTROM_BUFFER_TOO_SMALL;
  return cleared_on_failure(output, [&] {
    const auto text = slots->value.add_recovery_code(key_view(storage_key));
    // When no slot was added, *added stays false and the status is still OK.
    if (!text) return KESTROM_OK;
    std::memcpy(code, text->data(), text->size());
    *code_len = text->size();
    *added = true;
    return KESTROM_OK;
  });
}

kestrom_status kestrom_key_slots_add_device_key(kestrom_key_slots* slots,
                                                const uint8_t storage_key[KESTROM_KEY_SIZE],
                                                const uint8_t device_key[KESTROM_DEVICE_KEY_SIZE],
                                                bool* added) {
  if (slots == nullptr || storage_key == nullptr || device_key == nullptr || added == nullptr) {
    return KESTROM_INVALID_ARGUMENT;
  }
  *added = false;
  return guarded([&] {
    *added = slots->value.add_device_key(key_view(storage_key), key_view(device_key));
    return KESTROM_OK;
  });
}

kestrom_status kestrom_key_slots_remove(kestrom_key_slots* slots, size_t index, bool* removed) {
  if (slots == nullptr || removed == nullptr) return KESTROM_INVALID_ARGUMENT;
  *removed = slots->value.remove(index);
  return KESTROM_OK;
}

kestrom_status kestrom_key_slots_count(const kestrom_key_slots* slots, size_t* count) {
  if (slots == nullptr || count == nullptr) return KESTROM_INVALID_ARGUMENT;
  *count = slots->value.size();
  return KESTROM_OK;
}

kestrom_status kestrom_key_slots_slot(const kestrom_key_slots* slots, size_t index,
                                      kestrom_slot_info* out) {
  if (slots == nullptr || out == nullptr) return KESTROM_INVALID_ARGUMENT;
  return guarded([&] {
    // The slot list is copied on each call.
    const std::vector<keyslots::SlotInfo> all = slots->value.slots();
    // An index at or past the count is refused, not read.
    if (index >= all.size()) return KESTROM_INVALID_ARGUMENT;
    out->kind = static_cast<kestrom_slot_kind>(all[index].kind);
    // Slots without a passphrase cost report a cost of all zeros.
    out->cost = all[index].cost ? cost_out(*all[index].cost) : kestrom_passphrase_cost{0, 0, 0};
    return KESTROM_OK;
  });
}

kestrom_status kestrom_key_slots_file_size(const kestrom_key_slots* slots, size_t* size) {
  if (slots == nullptr || size == nullptr) return KESTROM_INVALID_ARGUMENT;
  *size = slots->value.file_size();
  return KESTROM_OK;
}

kestrom_status kestrom_key_slots_to_bytes(const kestrom_key_slots* slots, uint8_t* out,
                                          size_t out_capacity, size_t* out_len) {
  const Output output{out, out_capacity, out_len};
  // An empty set is refused: there is no file to write without a slot.
  if (!output.valid() || slots == nullptr || slots->value.size() == 0) {
    return KESTROM_INVALID_ARGUMENT;
  }
  // The needed size comes from file_size(), so a caller can size the buffer with
  // kestrom_key_slots_file_size first.
  const std::size_t needed = slots->value.file_size();
  if (!output.fits(needed)) return KESTROM_BUFFER_TOO_SMALL;
  return cleared_on_failure(output, [&] {
    const Bytes file = slots->value.to_bytes();
    std::copy(file.begin(), file.end(), out);
    *out_len = file.size();
    return KESTROM_OK;
  });
}

kestrom_status kestrom_key_slots_unlock_with_passphrase(const kestrom_key_slots* slots,
                                                        const char* passphrase,
                                                        size_t passphrase_len,
                                                        const kestrom_passphrase_limits* limits,
                                                        kestrom_storage_key** out) {
  // Both unlock functions share one body. The limits type decides whether max_total_work is taken
  // from the caller or left unbounded.
  return unlock_passphrase(slots, passphrase, passphrase_len, limits, out);
}

kestrom_status kestrom_key_slots_unlock_with_passphrase_within(const kestrom_key_slots* slots,
                                                               const char* passphrase,
                                                               size_t passphrase_len,
                                                               const kestrom_unlock_limits* limits,
                                                               kestrom_storage_key** out) {
  return unlock_passphrase(slots, passphrase, passphrase_len, limits, out);
}

kestrom_status kestrom_key_slots_unlock_with_recovery_code(const kestrom_key_slots* slots,
                                                           const char* text, size_t text_len,
                                                           kestrom_storage_key** out) {
  const auto code = text_in(text, text_len);
  // text_in refuses a null text with a length; *out is cleared here because unlocked is never
  // reached.
  if (!code) {
    if (out != nullptr) *out = nullptr;
    return KESTROM_INVALID_ARGUMENT;
  }
  return unlocked(slots, out, [&](const keyslots::KeySlots& set) {
    return set.unlock_with_recovery_code(*code);
  });
}

kestrom_status kestrom_key_slots_unlock_with_device_key(
    const kestrom_key_slots* slots, const uint8_t device_key[KESTROM_DEVICE_KEY_SIZE],
    kestrom_storage_key** out) {
  // The device key is checked before unlocked, so *out is cleared here by hand.
  if (device_key == nullptr) {
    if (out != nullptr) *out = nullptr;
    return KESTROM_INVALID_ARGUMENT;
  }
  return unlocked(slots, out, [&](const keyslots::KeySlots& set) {
    return set.unlock_with_device_key(key_view(device_key));
  });
}

kestrom_status kestrom_key_slots_change_passphrase(
    kestrom_key_slots* slots, const char* old_passphrase, size_t old_passphrase_len,
    const char* new_passphrase, size_t new_passphrase_len, const kestrom_passphrase_cost* cost,
    const kestrom_passphrase_limits* limits, bool* changed) {
  // The limits struct's type picks the limits_in overload inside change_passphrase.
  return change_passphrase(slots, old_passphrase, old_passphrase_len, new_passphrase,
                           new_passphrase_len, cost, limits, changed);
}

kestrom_status kestrom_key_slots_change_passphrase_within(
    kestrom_key_slots* slots, const char* old_passphrase, size_t old_passphrase_len,
    const char* new_passphrase, size_t new_passphrase_len, const kestrom_passphrase_cost* cost,
    const kestrom_unlock_limits* limits, bool* changed) {
  return change_passphrase(slots, old_passphrase, old_passphrase_len, new_passphrase,
                           new_passphrase_len, cost, limits, changed);
}

kestrom_status kestrom_key_slots_raise_passphrase_cost(
    kestrom_key_slots* slots, const char* passphrase, size_t passphrase_len,
    const kestrom_passphrase_cost* cost, const kestrom_passphrase_limits* limits, bool* raised) {
  // The limits struct's type picks the limits_in overload inside raise_passphrase_cost.
  return raise_passphrase_cost(slots, passphrase, passphrase_len, cost, limits, raised);
}

kestrom_status kestrom_key_slots_raise_passphrase_cost_within(
    kestrom_key_slots* slots, const char* passphrase, size_t passphrase_len,
    const kestrom_passphrase_cost* cost, const kestrom_unlock_limits* limits, bool* raised) {
  return raise_passphrase_cost(slots, passphrase, passphrase_len, cost, limits, raised);
}

}  // extern "C"

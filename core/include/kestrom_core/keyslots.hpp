// Key slots: the key file that holds an application's 32-byte storage key,
// wrapped under up to eight slots, each of which opens on its own: a
// passphrase (Argon2id), a recovery code shown to the user once, or a device
// key kept in the platform's keystore. Every slot gives the same storage key,
// so changing a passphrase rewrites one slot of a small file and no blob.
//
// The key file (numbers big-endian):
//   version (1 byte, 1) | key check (32) | slot count N (1 byte, 1 to 8) |
//   N slots, back to back, nothing after the last.
// A slot:
//   kind (1: passphrase, 2: recovery code, 3: device key) | salt (16) |
//   passphrase slots only: time cost (4), memory cost in KiB (4), lanes (1) |
//   the storage key sealed under the slot key (32 bytes and a 16-byte tag).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kestrom_core/bytes.hpp"
#include "kestrom_core/export.hpp"

namespace kestrom::keyslots {

// kKeyFileVersion is the first byte of every key file.
inline constexpr std::uint8_t kKeyFileVersion = 1;
// kMaxSlots is the most slots a key file holds; it holds at least one.
inline constexpr std::size_t kMaxSlots = 8;
// kKeyCheckSize is the length of the key check, and kSlotSaltSize of a
// slot's salt.
inline constexpr std::size_t kKeyCheckSize = 32;
inline constexpr std::size_t kSlotSaltSize = 16;
// kSlotSize is the length of a recovery code or device key slot;
// kPassphraseSlotSize of a passphrase slot, which also holds its cost.
inline constexpr std::size_t kSlotSize = 65;
inline constexpr std::size_t kPassphraseSlotSize = 74;
// kMinKeyFileSize and kMaxKeyFileSize bound the length of a key file.
inline constexpr std::size_t kKeyFileHeaderSize = 1 + kKeyCheckSize + 1;
inline constexpr std::size_t kMinKeyFileSize = kKeyFileHeaderSize + kSlotSize;
inline constexpr std::size_t kMaxKeyFileSize = kKeyFileHeaderSize + kMaxSlots * kPassphraseSlotSize;
// kDeviceKeySize is the length of a device key.
inline constexpr std::size_t kDeviceKeySize = 32;
// kMaxPassphraseSize is the longest passphrase, in bytes, that Argon2id
// takes.
inline constexpr std::size_t kMaxPassphraseSize = 0xFFFFFFFF;
// kRecoveryCodeLength is the length of a recovery code's text: 56
// characters in 14 groups of 4, joined by "-".
inline constexpr std::size_t kRecoveryCodeLength = 69;
// kMaxRecoveryCodeText is the longest text that reads as a recovery code,
// spaces and dashes included: a longer one does not.
inline constexpr std::size_t kMaxRecoveryCodeText = 1024;

// The texts bound into a key file: the key check's HKDF info, the associated
// data that comes first in every slot's seal, the HKDF info of recovery code
// and device key slot keys, and what a recovery code's check hashes first.
inline constexpr std::string_view kKeyCheckInfo = "kestrom/v1/key-check";
inline constexpr std::string_view kSlotAad = "kestrom/key-slot/v1";
inline constexpr std::string_view kRecoveryCodeInfo = "kestrom/v1/key-slot/recovery-code";
inline constexpr std::string_view kDeviceKeyInfo = "kestrom/v1/key-slot/device-key";
inline constexpr std::string_view kRecoveryCheckPrefix = "kestrom/recovery-code/v1";

// StorageKey is a 32-byte storage key in a holder that wipes it.
using StorageKey = SecretArray<32>;

// KeyView is a 32-byte key borrowed for a call: a StorageKey, a Bytes32, or
// the caller's own bytes (the library-wide kestrom::KeyView).
using KeyView = kestrom::KeyView;

// RecoveryCode is a recovery code's text, kRecoveryCodeLength characters, in
// a holder that wipes it.
using RecoveryCode = SecretArray<kRecoveryCodeLength>;

// SlotKind is what opens a slot; the values are the kind byte of the file.
enum class SlotKind : std::uint8_t { passphrase = 1, recovery_code = 2, device_key = 3 };

// PassphraseCost is what Argon2id spends on one derivation: passes over the
// memory, the memory in KiB, and the lanes it is split into.
struct PassphraseCost {
  std::uint32_t time_cost = 0;
  std::uint32_t memory_kib = 0;
  std::uint8_t lanes = 0;
  friend bool operator==(const PassphraseCost&, const PassphraseCost&) = default;
};

// kUnboundedWork, as PassphraseLimits::max_total_work, bounds an unlock by
// its per-slot limits alone.
inline constexpr std::uint64_t kUnboundedWork = UINT64_MAX;

// PassphraseLimits is the most that one unlock spends: on one slot (a slot
// whose cost is above any of the first three is skipped) and in all: the
// work of a slot is its time cost times its memory in KiB, and a slot whose
// work would take the sum over the slots the unlock derives past
// max_total_work is skipped. Either way a slot is skipped before anything is
// derived or allocated, and the slots after it are still tried. Limits made
// with the three per-slot values only bound each slot, as they did before
// max_total_work was added.
struct PassphraseLimits {
  std::uint32_t max_time_cost = 0;
  std::uint32_t max_memory_kib = 0;
  std::uint8_t max_lanes = 0;
  std::uint64_t max_total_work = kUnboundedWork;
  friend bool operator==(const PassphraseLimits&, const PassphraseLimits&) = default;
};

// work is what a derivation at |cost| spends, as max_total_work counts it.
[[nodiscard]] constexpr std::uint64_t work(const PassphraseCost& cost) noexcept {
  return std::uint64_t{cost.time_cost} * cost.memory_kib;
}

// SlotInfo is what a slot says of itself: its kind and, for a passphrase,
// its cost.
struct SlotInfo {
  SlotKind kind = SlotKind::passphrase;
  std::optional<PassphraseCost> cost;
  friend bool operator==(const SlotInfo&, const SlotInfo&) = default;
};

// default_passphrase_cost is the cost of a new passphrase slot unless the
// caller names another: t = 3, 64 MiB, one lane (RFC 9106's second
// recommendation, and the most memory a phone app's extension may use),
// chosen by measurement (docs/performance.md).
[[nodiscard]] KESTROM_CORE_EXPORT PassphraseCost default_passphrase_cost() noexcept;

// minimum_passphrase_cost is the floor below which no passphrase slot is
// made: t = 2, 19 MiB (OWASP's), one lane.
[[nodiscard]] KESTROM_CORE_EXPORT PassphraseCost minimum_passphrase_cost() noexcept;

// default_passphrase_limits are the limits of an unlock unless the caller
// names others: per slot, four times the default time cost, 256 MiB and 8
// lanes; in all, four times the default cost's work (t = 3 at 64 MiB), so
// that no key file, however it was made, costs an unlock more than that, or
// more than 256 MiB at a time.
[[nodiscard]] KESTROM_CORE_EXPORT PassphraseLimits default_passphrase_limits() noexcept;

// CostRule is the rule that a cost breaks for a new passphrase slot, or
// usable when it breaks none.
enum class CostRule : std::uint8_t {
  usable = 0,
  time_below_minimum = 1,    // fewer passes than minimum_passphrase_cost()
  memory_below_minimum = 2,  // less memory than minimum_passphrase_cost()
  lanes_out_of_range = 3,    // no lane (a key file holds at most 255)
  memory_below_lanes = 4,    // less than 8 KiB of memory a lane
};

// check_cost gives the first rule, in CostRule's order, that |cost| breaks
// for a new passphrase slot, or CostRule::usable. Every operation that makes
// a passphrase slot refuses exactly the costs that break one.
[[nodiscard]] KESTROM_CORE_EXPORT CostRule check_cost(const PassphraseCost& cost) noexcept;

// cost_rule_text names |rule| in English, such as "the time cost is below
// the minimum": the message of the std::invalid_argument that refuses a
// cost. A static text.
[[nodiscard]] KESTROM_CORE_EXPORT std::string_view cost_rule_text(CostRule rule) noexcept;

// is_below tells whether |cost| spends less time or less memory than
// |target|: after an unlock, whether a slot's cost should be raised to
// today's default.
[[nodiscard]] KESTROM_CORE_EXPORT bool is_below(const PassphraseCost& cost,
                                                const PassphraseCost& target) noexcept;

// generate_storage_key draws a new storage key from getrandom(2) in one
// request. Throws FatalError(kRandomSourceFailed, ...) when the random source
// fails; no key is made.
[[nodiscard]] KESTROM_CORE_EXPORT StorageKey generate_storage_key();

// is_valid_recovery_code tells whether |text| reads as a recovery code: 56
// characters of Crockford's base32 (either case, O read as 0, I and L as 1,
// every "-" and space ignored) whose last three bytes are the check of the
// first 32, in a text of at most kMaxRecoveryCodeText bytes. False tells a
// mistyped code from one that opens no slot.
[[nodiscard]] KESTROM_CORE_EXPORT bool is_valid_recovery_code(std::string_view text) noexcept;

// KeySlots is the key file of one storage key: its key check and its slots,
// in file order. It holds the storage key only as the key check, and keeps no
// copy of it: every operation that wraps the key borrows it from the caller,
// and refuses it when it does not match the key check, so that no file ever
// wraps two keys. A move leaves the source an empty set bound to the same
// key. Reading it from several threads at once is safe; changing it needs it
// alone.
class KESTROM_CORE_EXPORT KeySlots {
 public:
  // KeySlots(storage_key) is an empty set bound to |storage_key|: it computes
  // the key check and keeps nothing else of the key. An application that has
  // a storage key already adopts it this way.
  explicit KeySlots(KeyView storage_key);

  // from_bytes reads a key file. Returns nullopt, never a partial set, for
  // any other version, a slot count of 0 or over kMaxSlots, an unknown kind,
  // a time cost or lane count of 0, a memory cost below 8 KiB a lane, or a
  // file too short or too long for its slots. Opens nothing: a slot's seal is
  // checked only when it is unlocked.
  [[nodiscard]] static std::optional<KeySlots> from_bytes(ByteView bytes);

  // add_passphrase appends a passphrase slot: Argon2id at |cost| of the
  // bytes of |passphrase| as given (no normalisation), with a fresh salt.
  // Returns false, the set unchanged, when it holds kMaxSlots slots or
  // |storage_key| does not match its key check. Throws
  // std::invalid_argument for an empty passphrase or one longer than
  // kMaxPassphraseSize, or a cost that breaks a rule of check_cost (its
  // message is cost_rule_text);
  // FatalError(kRandomSourceFailed, ...) when the random source fails, and
  // std::bad_alloc when Argon2id's memory cannot be had, the set unchanged.
  // The slot key and Argon2id's memory are wiped.
  [[nodiscard]] bool add_passphrase(KeyView storage_key, std::string_view passphrase,
                                    const PassphraseCost& cost = default_passphrase_cost());

  // add_recovery_code draws a recovery code (32 bytes, one request), appends
  // the slot it opens and gives the code's text, to show to the user once.
  // Returns nullopt, the set unchanged, when it holds kMaxSlots slots or
  // |storage_key| does not match its key check. Throws as add_passphrase
  // does for the random source. The code's bytes and slot key are wiped.
  [[nodiscard]] std::optional<RecoveryCode> add_recovery_code(KeyView storage_key);

  // add_device_key appends a slot that |device_key|, 32 bytes the
  // application keeps in the platform's keystore, opens. Refuses, and
  // throws, as add_recovery_code does.
  [[nodiscard]] bool add_device_key(KeyView storage_key, KeyView device_key);

  // remove removes the slot at |index|. Returns false, the set unchanged,
  // for an index out of range and for the last slot: a key file always
  // opens.
  [[nodiscard]] bool remove(std::size_t index) noexcept;

  // slots gives each slot's kind and, for a passphrase, its cost, in file
  // order; size gives their count.
  [[nodiscard]] std::vector<SlotInfo> slots() const;
  [[nodiscard]] std::size_t size() const noexcept { return slots_.size(); }

  // file_size is the length of the key file that to_bytes writes; 0 for an
  // empty set.
  [[nodiscard]] std::size_t file_size() const noexcept;

  // to_bytes writes the key file. Throws std::logic_error for an empty set,
  // which has no key file.
  [[nodiscard]] Bytes to_bytes() const;

  // The unlocks try the slots of their kind in file order and give the
  // storage key of the first that opens and matches the key check; nullopt,
  // without a reason, when none does. They never throw for any file or
  // input, but std::bad_alloc when Argon2id's memory cannot be had. Every
  // slot key and Argon2id's memory are wiped.
  //
  // unlock_with_passphrase skips, before deriving or allocating anything, a
  // slot whose cost is above any of |limits| or whose work would take the
  // unlock past |limits|.max_total_work.
  [[nodiscard]] std::optional<StorageKey> unlock_with_passphrase(
      std::string_view passphrase,
      const PassphraseLimits& limits = default_passphrase_limits()) const;
  // unlock_with_recovery_code reads |text| as is_valid_recovery_code does;
  // nullopt for text that does not read.
  [[nodiscard]] std::optional<StorageKey> unlock_with_recovery_code(std::string_view text) const;
  [[nodiscard]] std::optional<StorageKey> unlock_with_device_key(KeyView device_key) const;

  // change_passphrase replaces the first passphrase slot that
  // |old_passphrase| opens (within |limits|) by a slot of |new_passphrase| at
  // |cost|, in its place, with a fresh salt. Returns false, the set
  // unchanged, when no slot opens. Throws as add_passphrase does.
  [[nodiscard]] bool change_passphrase(
      std::string_view old_passphrase, std::string_view new_passphrase,
      const PassphraseCost& cost = default_passphrase_cost(),
      const PassphraseLimits& limits = default_passphrase_limits());

  // raise_passphrase_cost rewrites the first passphrase slot that
  // |passphrase| opens at |cost| when its own cost is below it (is_below).
  // Returns true when it rewrote it; false, the set unchanged, when no slot
  // opens or its cost is not below. Throws as add_passphrase does.
  [[nodiscard]] bool raise_passphrase_cost(
      std::string_view passphrase, const PassphraseCost& cost = default_passphrase_cost(),
      const PassphraseLimits& limits = default_passphrase_limits());

  // key_check is the key check of the bound storage key.
  [[nodiscard]] const Bytes32& key_check() const noexcept { return key_check_; }

  KeySlots(const KeySlots&) = default;
  KeySlots& operator=(const KeySlots&) = default;
  KeySlots(KeySlots&& other) noexcept;
  KeySlots& operator=(KeySlots&& other) noexcept;
  ~KeySlots() = default;

  friend bool operator==(const KeySlots&, const KeySlots&) = default;

 private:
  struct Slot {
    SlotKind kind = SlotKind::passphrase;
    std::array<std::uint8_t, kSlotSaltSize> salt{};
    PassphraseCost cost;  // passphrase slots only
    std::array<std::uint8_t, 48> sealed{};
    friend bool operator==(const Slot&, const Slot&) = default;
  };

  KeySlots() = default;
  [[nodiscard]] bool matches(KeyView storage_key) const noexcept;
  [[nodiscard]] Slot make_slot(SlotKind kind, KeyView storage_key, ByteView secret,
                               const PassphraseCost& cost) const;
  [[nodiscard]] std::optional<StorageKey> open_slot(const Slot& slot, ByteView secret) const;
  [[nodiscard]] std::optional<std::size_t> find_passphrase_slot(std::string_view passphrase,
                                                                const PassphraseLimits& limits,
                                                                StorageKey& storage_key) const;

  Bytes32 key_check_{};
  std::vector<Slot> slots_;
};

}  // namespace kestrom::keyslots

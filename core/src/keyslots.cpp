#include "kestrom_core/keyslots.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "crypto_internal.hpp"
#include "record_reader.hpp"
#include "record_writer.hpp"

namespace kestrom::keyslots {

namespace detail = crypto::detail;

static_assert(kSlotSize == 1 + kSlotSaltSize + crypto::kKeySize + crypto::kTagSize);
static_assert(kMaxKeyFileSize == 626);
static_assert(kRecoveryCodeLength == 56 + 13);

namespace {

// kCostSize is what a passphrase slot adds: its time cost (4 bytes), memory
// cost (4) and lanes (1).
constexpr std::size_t kCostSize = 4 + 4 + 1;
static_assert(kPassphraseSlotSize == kSlotSize + kCostSize);
// The longest associated data of a slot's seal: the prefix, the key check,
// and the slot's bytes before its seal.
constexpr std::size_t kMaxSlotAadSize =
    kSlotAad.size() + kKeyCheckSize + 1 + kSlotSaltSize + kCostSize;

// The recovery code: its 32 bytes, 3 check bytes, and the 56 symbols of
// Crockford's base32 that spell those 35 bytes.
constexpr std::size_t kCodeBytes = 32;
constexpr std::size_t kCheckBytes = 3;
constexpr std::size_t kCodeSymbols = 56;
static_assert((kCodeBytes + kCheckBytes) * 8 == kCodeSymbols * 5);
using CodeBytes = SecretArray<kCodeBytes + kCheckBytes>;
static_assert(kMaxRecoveryCodeText >= kRecoveryCodeLength);

// Every secret that the recovery code's text is read from or written to is
// handled without a branch or a memory address that depends on it: the
// helpers below give masks (all ones or all zeros) rather than booleans.

// mask_in tells, as a mask, whether lo <= c <= hi.
constexpr std::uint32_t mask_in(std::uint32_t c, std::uint32_t lo, std::uint32_t hi) noexcept {
  // Both differences are below 2^31 exactly when c is in the range, and
  // then their sign bits are both clear.
  const std::uint32_t below = (c - lo) >> 31;
  const std::uint32_t above = (hi - c) >> 31;
  return ((below | above) & 1U) - 1U;
}

constexpr std::uint32_t mask_eq(std::uint32_t c, std::uint32_t value) noexcept {
  return mask_in(c, value, value);
}

// symbol_char spells the 5-bit |v| in Crockford's base32: the digits, then
// the letters with I, L, O and U left out.
constexpr std::uint8_t symbol_char(std::uint32_t v) noexcept {
  std::uint32_t c = '0' + v;
  c += 7U & mask_in(v, 10, 31);  // past the digits, to 'A'
  c += 1U & mask_in(v, 18, 31);  // past I
  c += 1U & mask_in(v, 20, 31);  // past L
  c += 1U & mask_in(v, 22, 31);  // past O
  c += 1U & mask_in(v, 27, 31);  // past U
  return static_cast<std::uint8_t>(c);
}

// CharValue is what one character of a code's text reads as: the value of a
// symbol, a separator that is passed over, or neither.
struct CharValue {
  std::uint32_t value;      // the symbol's value, when it is one
  std::uint32_t symbol;     // mask: the character is a symbol
  std::uint32_t separator;  // mask: it is "-" or " "
};

constexpr CharValue read_char(std::uint32_t c) noexcept {
  const std::uint32_t u = c - (32U & mask_in(c, 'a', 'z'));  // either case
  const std::uint32_t digit = mask_in(u, '0', '9');
  const std::uint32_t a_h = mask_in(u, 'A', 'H');
  const std::uint32_t j_k = mask_in(u, 'J', 'K');
  const std::uint32_t m_n = mask_in(u, 'M', 'N');
  const std::uint32_t p_t = mask_in(u, 'P', 'T');
  const std::uint32_t v_z = mask_in(u, 'V', 'Z');
  const std::uint32_t one = mask_eq(u, 'I') | mask_eq(u, 'L');
  const std::uint32_t zero = mask_eq(u, 'O');
  const std::uint32_t value = (digit & (u - '0')) | (a_h & (u - 'A' + 10)) |
                              (j_k & (u - 'J' + 18)) | (m_n & (u - 'M' + 20)) |
                              (p_t & (u - 'P' + 22)) | (v_z & (u - 'V' + 27)) | (one & 1U);
  return {value, digit | a_h | j_k | m_n | p_t | v_z | one | zero,
          mask_eq(c, '-') | mask_eq(c, ' ')};
}

// code_check writes the 3 check bytes of the code's 32 bytes R: the first 3
// of SHA-256(kRecoveryCheckPrefix || R).
void code_check(std::span<const std::uint8_t> code, std::span<std::uint8_t> check) {
  SecretArray<32> digest;
  detail::sha256(as_bytes(kRecoveryCheckPrefix), code, digest.span());
  std::copy_n(digest.data(), check.size(), check.begin());
}

// spell writes the text of the code whose bytes are the first 32 of |bytes|
// (whose last 3 it fills with the check).
RecoveryCode spell(CodeBytes& bytes) {
  code_check(bytes.view().first(kCodeBytes), bytes.span().subspan(kCodeBytes));
  RecoveryCode text;
  std::size_t at = 0;
  for (std::size_t s = 0; s < kCodeSymbols; ++s) {
    if (s > 0 && s % 4 == 0) text.data()[at++] = std::uint8_t{'-'};
    // Symbol s is the 5 bits from bit 5s, most significant first; they lie
    // within two bytes.
    const std::size_t bit = 5 * s;
    const std::size_t byte = bit / 8;
    const std::uint32_t pair = (std::uint32_t{bytes.data()[byte]} << 8) |
                               (byte + 1 < bytes.size() ? bytes.data()[byte + 1] : 0U);
    const std::uint32_t v = (pair >> (11 - bit % 8)) & 31U;
    text.data()[at++] = symbol_char(v);
  }
  return text;
}

// read_code reads |text| into the code's 35 bytes. False when it does not
// read as a code: a character that is neither a symbol nor a separator, a
// count of symbols other than 56, or a check that does not match. The one
// branch on the text is on that verdict, at the end.
bool read_code(std::string_view text, CodeBytes& bytes) {
  // The length is public; a text far longer than any code, separators and
  // all, is refused before it costs 56 steps a byte.
  if (text.size() > kMaxRecoveryCodeText) return false;
  SecretArray<kCodeSymbols> symbols;
  std::uint32_t count = 0;    // symbols so far, up to kCodeSymbols + 1
  std::uint32_t invalid = 0;  // mask: a character that does not read
  for (const char ch : text) {
    const CharValue c = read_char(static_cast<unsigned char>(ch));
    invalid |= ~(c.symbol | c.separator);
    // The symbol goes to position |count|, written as a mask over every
    // position, so that no address depends on the text.
    for (std::size_t i = 0; i < kCodeSymbols; ++i) {
      const std::uint32_t here = c.symbol & mask_eq(count, static_cast<std::uint32_t>(i));
      symbols.data()[i] = static_cast<std::uint8_t>((symbols.data()[i] & ~here) | (c.value & here));
    }
    // The count stops one past 56: a longer text is refused all the same.
    count += 1U & c.symbol & mask_in(count, 0, kCodeSymbols);
  }
  const std::uint32_t wrong_count = ~mask_eq(count, kCodeSymbols);
  bytes.wipe();
  for (std::size_t s = 0; s < kCodeSymbols; ++s) {
    const std::size_t bit = 5 * s;
    const std::uint32_t v = symbols.data()[s];
    // The 5 bits land across at most two bytes.
    const std::uint32_t shifted = v << (11 - bit % 8);
    bytes.data()[bit / 8] = static_cast<std::uint8_t>(bytes.data()[bit / 8] | (shifted >> 8));
    if (bit / 8 + 1 < bytes.size()) {
      bytes.data()[bit / 8 + 1] =
          static_cast<std::uint8_t>(bytes.data()[bit / 8 + 1] | (shifted & 0xFFU));
    }
  }
  std::array<std::uint8_t, kCheckBytes> expected{};
  code_check(bytes.view().first(kCodeBytes), expected);
  const bool check_matches =
      detail::equal_in_constant_time(expected, bytes.view().subspan(kCodeBytes));
  const bool reads = (invalid | wrong_count | static_cast<std::uint32_t>(!check_matches)) == 0;
  if (!reads) bytes.wipe();
  return reads;
}

std::uint8_t kind_byte(SlotKind kind) noexcept {
  return static_cast<std::uint8_t>(kind);
}

// write_cost writes a passphrase slot's cost, as the key file and the
// slot's associated data both hold it.
void write_cost(kestrom::detail::RecordWriter& writer, const PassphraseCost& cost) {
  writer.write_u32_be(cost.time_cost);
  writer.write_u32_be(cost.memory_kib);
  writer.write_u8(cost.lanes);
}

// within tells whether a slot of |cost| may be derived under |limits|.
bool within(const PassphraseCost& cost, const PassphraseLimits& limits) noexcept {
  return cost.time_cost <= limits.max_time_cost && cost.memory_kib <= limits.max_memory_kib &&
         cost.lanes <= limits.max_lanes;
}

// well_formed tells whether Argon2id takes |cost| at all: what a key file
// must hold.
bool well_formed(const PassphraseCost& cost) noexcept {
  return cost.time_cost >= 1 && cost.lanes >= 1 && cost.memory_kib >= std::uint32_t{8} * cost.lanes;
}

void require_creatable(std::string_view passphrase, const PassphraseCost& cost) {
  if (passphrase.empty()) throw std::invalid_argument("a passphrase slot needs a passphrase");
  if (passphrase.size() > kMaxPassphraseSize) throw std::invalid_argument("passphrase too long");
  const CostRule rule = check_cost(cost);
  if (rule != CostRule::usable) throw std::invalid_argument(std::string(cost_rule_text(rule)));
}

}  // namespace

PassphraseCost default_passphrase_cost() noexcept {
  return {3, 64 * 1024, 1};
}

PassphraseCost minimum_passphrase_cost() noexcept {
  return {2, 19 * 1024, 1};
}

PassphraseLimits default_passphrase_limits() noexcept {
  return {12, 256 * 1024, 8, 4 * work(default_passphrase_cost())};
}

CostRule check_cost(const PassphraseCost& cost) noexcept {
  const PassphraseCost floor = minimum_passphrase_cost();
  if (cost.time_cost < floor.time_cost) return CostRule::time_below_minimum;
  if (cost.memory_kib < floor.memory_kib) return CostRule::memory_below_minimum;
  if (cost.lanes == 0) return CostRule::lanes_out_of_range;
  if (!well_formed(cost)) return CostRule::memory_below_lanes;
  return CostRule::usable;
}

std::string_view cost_rule_text(CostRule rule) noexcept {
  switch (rule) {
    case CostRule::usable:
      return "the cost may be used";
    case CostRule::time_below_minimum:
      return "the time cost is below the minimum";
    case CostRule::memory_below_minimum:
      return "the memory cost is below the minimum";
    case CostRule::lanes_out_of_range:
      return "the lanes are outside 1 to 255";
    case CostRule::memory_below_lanes:
      return "the memory cost is under 8 KiB a lane";
  }
  return "unknown rule";
}

bool is_below(const PassphraseCost& cost, const PassphraseCost& target) noexcept {
  return cost.time_cost < target.time_cost || cost.memory_kib < target.memory_kib;
}

StorageKey generate_storage_key() {
  StorageKey key;
  detail::fill_random(key.span());
  return key;
}

bool is_valid_recovery_code(std::string_view text) noexcept {
  CodeBytes bytes;
  return read_code(text, bytes);
}

KeySlots::KeySlots(KeyView storage_key) {
  detail::hkdf_sha256({}, storage_key, as_bytes(kKeyCheckInfo), key_check_);
}

KeySlots::KeySlots(KeySlots&& other) noexcept
    : key_check_(other.key_check_), slots_(std::exchange(other.slots_, {})) {}

KeySlots& KeySlots::operator=(KeySlots&& other) noexcept {
  if (this != &other) {
    key_check_ = other.key_check_;
    slots_ = std::exchange(other.slots_, {});
  }
  return *this;
}

bool KeySlots::matches(KeyView storage_key) const noexcept {
  Bytes32 check{};
  detail::hkdf_sha256({}, storage_key, as_bytes(kKeyCheckInfo), check);
  return detail::equal_in_constant_time(check, key_check_);
}

namespace {

// SlotAad is the associated data of a slot's seal, put together on the
// stack: kSlotAad, the key check, the slot's bytes before its seal.
class SlotAad {
 public:
  SlotAad(const Bytes32& key_check, SlotKind kind, ByteView salt, const PassphraseCost& cost) {
    kestrom::detail::RecordWriter writer(bytes_);
    writer.write_bytes(as_bytes(kSlotAad));
    writer.write_bytes(key_check);
    writer.write_u8(kind_byte(kind));
    writer.write_bytes(salt);
    if (kind == SlotKind::passphrase) write_cost(writer, cost);
    size_ = writer.written();
  }
  [[nodiscard]] ByteView view() const noexcept { return ByteView(bytes_).first(size_); }

 private:
  std::array<std::uint8_t, kMaxSlotAadSize> bytes_{};
  std::size_t size_ = 0;
};

// slot_key derives the key that seals a slot from its secret: Argon2id of a
// passphrase, HKDF-SHA-256 of a recovery code's or device key's 32 bytes.
SecretArray<32> slot_key(SlotKind kind, ByteView salt, ByteView secret,
                         const PassphraseCost& cost) {
  SecretArray<32> key;
  switch (kind) {
    case SlotKind::passphrase:
      detail::argon2id(secret, salt, {}, {}, {cost.time_cost, cost.memory_kib, cost.lanes},
                       key.span());
      break;
    case SlotKind::recovery_code:
      detail::hkdf_sha256(salt, secret, as_bytes(kRecoveryCodeInfo), key.span());
      break;
    case SlotKind::device_key:
      detail::hkdf_sha256(salt, secret, as_bytes(kDeviceKeyInfo), key.span());
      break;
  }
  return key;
}

}  // namespace

KeySlots::Slot KeySlots::make_slot(SlotKind kind, KeyView storage_key, ByteView secret,
                                   const PassphraseCost& cost) const {
  Slot slot;
  slot.kind = kind;
  if (kind == SlotKind::passphrase) slot.cost = cost;
  detail::fill_random(slot.salt);
  const SecretArray<32> key = slot_key(kind, slot.salt, secret, slot.cost);
  const SlotAad aad(key_check_, kind, slot.salt, slot.cost);
  detail::seal_into(key.view(), detail::kAtRestNonce, aad.view(), storage_key, slot.sealed);
  return slot;
}

std::optional<StorageKey> KeySlots::open_slot(const Slot& slot, ByteView secret) const {
  const SecretArray<32> key = slot_key(slot.kind, slot.salt, secret, slot.cost);
  const SlotAad aad(key_check_, slot.kind, slot.salt, slot.cost);
  StorageKey storage_key;
  if (!detail::open_into(key.view(), detail::kAtRestNonce, aad.view(), slot.sealed,
                         storage_key.span())) {
    return std::nullopt;
  }
  // A slot that opens but holds another key (a file put together from two)
  // opens nothing.
  if (!matches(storage_key.view())) return std::nullopt;
  return storage_key;
}

bool KeySlots::add_passphrase(KeyView storage_key, std::string_view passphrase,
                              const PassphraseCost& cost) {
  require_creatable(passphrase, cost);
  if (slots_.size() >= kMaxSlots || !matches(storage_key)) return false;
  slots_.reserve(slots_.size() + 1);
  slots_.push_back(make_slot(SlotKind::passphrase, storage_key, as_bytes(passphrase), cost));
  return true;
}

std::optional<RecoveryCode> KeySlots::add_recovery_code(KeyView storage_key) {
  if (slots_.size() >= kMaxSlots || !matches(storage_key)) return std::nullopt;
  slots_.reserve(slots_.size() + 1);
  CodeBytes code;
  detail::fill_random(code.span().first(kCodeBytes));
  slots_.push_back(
      make_slot(SlotKind::recovery_code, storage_key, code.view().first(kCodeBytes), {}));
  return spell(code);
}

bool KeySlots::add_device_key(KeyView storage_key, KeyView device_key) {
  if (slots_.size() >= kMaxSlots || !matches(storage_key)) return false;
  slots_.reserve(slots_.size() + 1);
  slots_.push_back(make_slot(SlotKind::device_key, storage_key, device_key, {}));
  return true;
}

bool KeySlots::remove(std::size_t index) noexcept {
  if (index >= slots_.size() || slots_.size() == 1) return false;
  slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

std::vector<SlotInfo> KeySlots::slots() const {
  std::vector<SlotInfo> out;
  out.reserve(slots_.size());
  for (const Slot& slot : slots_) {
    SlotInfo info{slot.kind, std::nullopt};
    if (slot.kind == SlotKind::passphrase) info.cost = slot.cost;
    out.push_back(info);
  }
  return out;
}

std::size_t KeySlots::file_size() const noexcept {
  if (slots_.empty()) return 0;
  std::size_t size = kKeyFileHeaderSize;
  for (const Slot& slot : slots_) {
    size += slot.kind == SlotKind::passphrase ? kPassphraseSlotSize : kSlotSize;
  }
  return size;
}

Bytes KeySlots::to_bytes() const {
  if (slots_.empty()) throw std::logic_error("a set of key slots with no slot has no key file");
  Bytes out(file_size());
  kestrom::detail::RecordWriter writer(out);
  writer.write_u8(kKeyFileVersion);
  writer.write_bytes(key_check_);
  writer.write_u8(static_cast<std::uint8_t>(slots_.size()));
  for (const Slot& slot : slots_) {
    writer.write_u8(kind_byte(slot.kind));
    writer.write_bytes(slot.salt);
    if (slot.kind == SlotKind::passphrase) write_cost(writer, slot.cost);
    writer.write_bytes(slot.sealed);
  }
  if (writer.remaining() != 0) throw std::logic_error("a key file is shorter than its size");
  return out;
}

std::optional<KeySlots> KeySlots::from_bytes(ByteView bytes) {
  if (bytes.size() < kMinKeyFileSize || bytes.size() > kMaxKeyFileSize) return std::nullopt;
  kestrom::detail::RecordReader reader(bytes);
  const auto version = reader.read_u8();
  const auto key_check = reader.read_bytes32();
  const auto count = reader.read_u8();
  if (!version || *version != kKeyFileVersion || !key_check || !count || *count == 0 ||
      *count > kMaxSlots) {
    return std::nullopt;
  }
  KeySlots set;
  set.key_check_ = *key_check;
  set.slots_.reserve(*count);
  for (std::size_t i = 0; i < *count; ++i) {
    Slot slot;
    const auto kind = reader.read_u8();
    if (!kind || *kind < kind_byte(SlotKind::passphrase) ||
        *kind > kind_byte(SlotKind::device_key)) {
      return std::nullopt;
    }
    slot.kind = static_cast<SlotKind>(*kind);
    const auto salt = reader.read_bytes(kSlotSaltSize);
    if (!salt) return std::nullopt;
    std::copy(salt->begin(), salt->end(), slot.salt.begin());
    if (slot.kind == SlotKind::passphrase) {
      const auto time_cost = reader.read_u32_be();
      const auto memory_kib = reader.read_u32_be();
      const auto lanes = reader.read_u8();
      if (!time_cost || !memory_kib || !lanes) return std::nullopt;
      slot.cost = {*time_cost, *memory_kib, *lanes};
      if (!well_formed(slot.cost)) return std::nullopt;
    }
    const auto sealed = reader.read_bytes(slot.sealed.size());
    if (!sealed) return std::nullopt;
    std::copy(sealed->begin(), sealed->end(), slot.sealed.begin());
    set.slots_.push_back(slot);
  }
  if (reader.remaining() != 0) return std::nullopt;
  return set;
}

std::optional<std::size_t> KeySlots::find_passphrase_slot(std::string_view passphrase,
                                                          const PassphraseLimits& limits,
                                                          StorageKey& storage_key) const {
  // Argon2id takes passphrases of up to 2^32 - 1 bytes; no slot holds a
  // longer one.
  if (passphrase.size() > kMaxPassphraseSize) return std::nullopt;
  // What the slots derived so far have spent; the comparison is written so
  // that it cannot overflow.
  std::uint64_t spent = 0;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& slot = slots_[i];
    if (slot.kind != SlotKind::passphrase || !within(slot.cost, limits)) continue;
    const std::uint64_t cost = work(slot.cost);
    if (limits.max_total_work < spent || cost > limits.max_total_work - spent) continue;
    spent += cost;
    if (auto key = open_slot(slot, as_bytes(passphrase))) {
      storage_key = std::move(*key);
      return i;
    }
  }
  return std::nullopt;
}

std::optional<StorageKey> KeySlots::unlock_with_passphrase(std::string_view passphrase,
                                                           const PassphraseLimits& limits) const {
  StorageKey key;
  if (!find_passphrase_slot(passphrase, limits, key)) return std::nullopt;
  return key;
}

std::optional<StorageKey> KeySlots::unlock_with_recovery_code(std::string_view text) const {
  CodeBytes code;
  if (!read_code(text, code)) return std::nullopt;
  for (const Slot& slot : slots_) {
    if (slot.kind != SlotKind::recovery_code) continue;
    if (auto key = open_slot(slot, code.view().first(kCodeBytes))) return key;
  }
  return std::nullopt;
}

std::optional<StorageKey> KeySlots::unlock_with_device_key(KeyView device_key) const {
  for (const Slot& slot : slots_) {
    if (slot.kind != SlotKind::device_key) continue;
    if (auto key = open_slot(slot, device_key)) return key;
  }
  return std::nullopt;
}

bool KeySlots::change_passphrase(std::string_view old_passphrase, std::string_view new_passphrase,
                                 const PassphraseCost& cost, const PassphraseLimits& limits) {
  require_creatable(new_passphrase, cost);
  StorageKey key;
  const auto index = find_passphrase_slot(old_passphrase, limits, key);
  if (!index) return false;
  slots_[*index] = make_slot(SlotKind::passphrase, key.view(), as_bytes(new_passphrase), cost);
  return true;
}

bool KeySlots::raise_passphrase_cost(std::string_view passphrase, const PassphraseCost& cost,
                                     const PassphraseLimits& limits) {
  require_creatable(passphrase, cost);
  StorageKey key;
  const auto index = find_passphrase_slot(passphrase, limits, key);
  if (!index || !is_below(slots_[*index].cost, cost)) return false;
  slots_[*index] = make_slot(SlotKind::passphrase, key.view(), as_bytes(passphrase), cost);
  return true;
}

}  // namespace kestrom::keyslots

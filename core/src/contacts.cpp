#include "kestrom_core/contacts.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "crypto_internal.hpp"
#include "record_reader.hpp"
#include "record_writer.hpp"

namespace kestrom::contacts {
namespace {

// The fixed part of an entry around its name: the 16-bit name length, the
// public key, the verified flag and the root presence.
constexpr std::size_t kNameLengthSize = 2;
constexpr std::size_t kEntryFixedSize = kNameLengthSize + 32 + 1 + 1;
constexpr std::size_t kRootSize = 32;

// encoded_size is the length of |entry|'s part of a record.
std::size_t encoded_size(std::string_view name, const Entry& entry) noexcept {
  return kEntryFixedSize + name.size() + (entry.root ? kRootSize : 0);
}

// EnvelopeWriter writes a contacts record straight into the envelope that
// will seal it, behind the room for the salt and ahead of the room for the
// tag, so that sealing turns it into ciphertext in place and no plaintext
// copy of the record is ever made. The envelope is made at its exact size up
// front and each part of the record is written through the record writer
// into the room taken for it; should an entry ever need more room than is
// left, the envelope is moved to a larger one and the old one wiped, so that
// growing leaves no copy behind either, and a record shorter than expected
// is cut to its length.
class EnvelopeWriter {
 public:
  explicit EnvelopeWriter(std::size_t record_size)
      : out_(crypto::kEnvelopeOverhead + record_size), at_(crypto::kSaltSize) {}
  EnvelopeWriter(const EnvelopeWriter&) = delete;
  EnvelopeWriter& operator=(const EnvelopeWriter&) = delete;
  EnvelopeWriter(EnvelopeWriter&&) = delete;
  EnvelopeWriter& operator=(EnvelopeWriter&&) = delete;
  ~EnvelopeWriter() { secure_wipe(out_.data(), out_.size()); }

  void version(std::uint8_t value) { take(1).write_u8(value); }

  // entry writes one entry: its length, name, key, flags and root.
  void entry(std::string_view name, const Entry& entry) {
    kestrom::detail::RecordWriter writer = take(encoded_size(name, entry));
    // verify_or_pin refuses longer names, so the length always fits.
    writer.write_u16_be(static_cast<std::uint16_t>(name.size()));
    writer.write_bytes(as_bytes(name));
    writer.write_bytes(entry.pubkey);
    writer.write_u8(entry.verified ? 1 : 0);
    writer.write_u8(entry.root ? 1 : 0);
    if (entry.root) writer.write_bytes(*entry.root);
  }

  // seal seals the record in place under |storage_key| and |label| and gives
  // the blob; the writer is empty afterwards.
  Bytes seal(KeyView storage_key, ByteView label) && {
    out_.resize(at_ + crypto::kTagSize);
    crypto::detail::seal_at_rest_in_place(storage_key, label, out_);
    return std::exchange(out_, {});
  }

 private:
  // take gives a writer of the next |n| bytes of the record.
  kestrom::detail::RecordWriter take(std::size_t n) {
    if (out_.size() - crypto::kTagSize - at_ < n) grow(n);
    const std::span<std::uint8_t> room(out_.data() + at_, n);
    at_ += n;
    return kestrom::detail::RecordWriter(room);
  }

  [[gnu::noinline]] void grow(std::size_t n) {
    Bytes larger(2 * (at_ + n + crypto::kTagSize));
    std::copy(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(at_), larger.begin());
    secure_wipe(out_.data(), out_.size());
    out_.swap(larger);
  }

  Bytes out_;
  std::size_t at_;  // where the next byte of the record goes
};

using kestrom::detail::RecordReader;

std::optional<bool> read_flag(RecordReader& reader) {
  const auto value = reader.read_u8();
  if (!value || *value > 1) return std::nullopt;
  return *value == 1;
}

std::string_view as_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ReadEntry is one entry as read from a record.
struct ReadEntry {
  std::string_view name;
  Entry entry;
};

// read_entry reads the next entry. Returns nullopt for an entry that is cut
// short or malformed; each length test comes before the bytes it guards.
std::optional<ReadEntry> read_entry(RecordReader& reader) {
  if (reader.remaining() < kNameLengthSize) return std::nullopt;
  const std::size_t name_size = *reader.read_u16_be();
  // The name, the public key and the verified flag must all be there.
  if (reader.remaining() < name_size + 32 + 1) return std::nullopt;
  ReadEntry read;
  read.name = as_text(*reader.read_bytes(name_size));
  if (!is_valid_utf8(read.name)) return std::nullopt;
  read.entry.pubkey = *reader.read_bytes32();
  const auto verified = read_flag(reader);
  if (!verified) return std::nullopt;
  read.entry.verified = *verified;
  const auto has_root = read_flag(reader);  // nullopt also when no byte is left
  if (!has_root) return std::nullopt;
  if (*has_root) {
    read.entry.root = reader.read_bytes32();
    if (!read.entry.root) return std::nullopt;
  }
  return read;
}

// in_range tells whether |byte| lies in [low, high].
bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p != end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    // RFC 3629, section 4: the second byte's range depends on the lead byte,
    // which rules out overlong forms, surrogates and values above U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (in_range(lead, 0xC2, 0xDF)) {
      length = 2;
    } else if (in_range(lead, 0xE0, 0xEF)) {
      length = 3;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (in_range(lead, 0xF0, 0xF4)) {
      length = 4;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (!in_range(p[1], low, high)) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if (!in_range(p[i], 0x80, 0xBF)) return false;
    }
    p += length;
  }
  return true;
}

bool is_valid_name(std::string_view name) noexcept {
  return name.size() <= kMaxNameSize && is_valid_utf8(name);
}

std::ostream& operator<<(std::ostream& out, const New&) {
  return out << "New";
}

std::ostream& operator<<(std::ostream& out, const Known&) {
  return out << "Known";
}

std::ostream& operator<<(std::ostream& out, const Changed& result) {
  out << "Changed { pinned: [";
  const char* separator = "";
  for (const std::uint8_t b : result.pinned) {
    out << separator << static_cast<unsigned>(b);
    separator = ", ";
  }
  return out << "] }";
}

std::ostream& operator<<(std::ostream& out, const PinCheck& result) {
  std::visit([&out](const auto& r) { out << r; }, result);
  return out;
}

PinCheck Contacts::verify_or_pin(std::string_view name, const Bytes32& peer) {
  if (!is_valid_name(name)) {
    if (name.size() > kMaxNameSize) {
      throw std::length_error("contact name is longer than 65535 bytes");
    }
    throw std::invalid_argument("contact name is not valid UTF-8");
  }
  const auto found = map_.find(name);
  if (found == map_.end()) {
    const Entry entry{.pubkey = peer, .verified = false, .root = std::nullopt};
    // The size changes only once the entry is in: an allocation that fails
    // leaves the book as it was.
    map_.emplace(std::string(name), entry);
    record_size_ += encoded_size(name, entry);
    return New{};
  }
  if (found->second.pubkey == peer) return Known{};
  return Changed{found->second.pubkey};
}

bool Contacts::establish_root(std::string_view name, Bytes32 root) {
  const auto found = map_.find(name);
  if (found == map_.end() || found->second.root.has_value()) return false;
  found->second.root = root;
  record_size_ += kRootSize;
  return true;
}

bool Contacts::mark_verified(std::string_view name, const Bytes32& key) noexcept {
  const auto found = map_.find(name);
  if (found == map_.end() || found->second.pubkey != key) return false;
  found->second.verified = true;
  return true;
}

bool Contacts::replace_key(std::string_view name, const Bytes32& peer) noexcept {
  const auto found = map_.find(name);
  if (found == map_.end() || found->second.pubkey == peer) return false;
  Entry& entry = found->second;
  if (entry.root) record_size_ -= kRootSize;
  entry = Entry{.pubkey = peer, .verified = false, .root = std::nullopt};
  return true;
}

bool Contacts::forget(std::string_view name) noexcept {
  const auto found = map_.find(name);
  if (found == map_.end()) return false;
  record_size_ -= encoded_size(found->first, found->second);
  map_.erase(found);
  return true;
}

std::optional<Bytes32> Contacts::root(std::string_view name) const {
  const Entry* entry = find(name);
  if (entry == nullptr) return std::nullopt;
  return entry->root;
}

const Entry* Contacts::find(std::string_view name) const {
  const auto found = map_.find(name);
  return found == map_.end() ? nullptr : &found->second;
}

std::size_t Contacts::encrypted_size() const noexcept {
  return record_size_ + crypto::kEnvelopeOverhead;
}

Bytes Contacts::to_encrypted(KeyView storage_key) const {
  EnvelopeWriter writer(record_size_);
  writer.version(kRecordVersion);
  for (const auto& [name, entry] : map_) writer.entry(name, entry);
  return std::move(writer).seal(storage_key, as_bytes(kContactsLabel));
}

std::optional<Contacts> Contacts::from_encrypted(KeyView storage_key, ByteView blob) {
  const std::optional<SecretBytes> record =
      crypto::detail::open_at_rest_as<SecretBytes>(storage_key, as_bytes(kContactsLabel), blob);
  if (!record || record->empty() || record->front() != kRecordVersion) return std::nullopt;
  Contacts book;
  RecordReader reader(ByteView(*record).subspan(1));
  while (reader.remaining() > 0) {
    const std::optional<ReadEntry> read = read_entry(reader);
    if (!read) return std::nullopt;
    book.insert_read(read->name, read->entry);
  }
  return book;
}

void Contacts::insert_read(std::string_view name, const Entry& entry) {
  record_size_ += encoded_size(name, entry);
  // Records are written in name order, so a new last name goes in at the end
  // in constant time; only out-of-order or repeated names need a search.
  if (map_.empty() || std::prev(map_.end())->first < name) {
    map_.emplace_hint(map_.end(), name, entry);
    return;
  }
  const auto [at, inserted] = map_.try_emplace(std::string(name), entry);
  if (!inserted) {
    // The last entry for a name wins whole.
    record_size_ -= encoded_size(name, at->second);
    at->second = entry;
  }
}

}  // namespace kestrom::contacts

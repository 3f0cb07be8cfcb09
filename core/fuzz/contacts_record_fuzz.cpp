// Fuzzes the contacts record reader. The input is a record: it is sealed
// under a fixed key with the contacts label, so that every input reaches the
// parser rather than failing at the tag, and read back with from_encrypted.
//
// Properties: nothing crashes or reads out of bounds; a book that comes back
// seals and reads back to an equal book; and when the record's names are
// unique and ascending (the only records the writer produces), writing the
// book again gives exactly the input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "kestrom_core/contacts.hpp"
#include "kestrom_core/crypto.hpp"

namespace {

using kestrom::Bytes;
using kestrom::ByteView;
using kestrom::contacts::Contacts;

const kestrom::Bytes32 kKey = {0x4B, 0x45, 0x53, 0x54, 0x52, 0x4F, 0x4D, 0x21};

ByteView label() {
  return kestrom::as_bytes(kestrom::contacts::kContactsLabel);
}

// entry_names walks a record that the reader accepted and lists its names in
// record order, independently of the reader. nullopt means the walk and the
// reader disagree on where entries end.
std::optional<std::vector<std::string>> entry_names(ByteView record) {
  std::vector<std::string> names;
  std::size_t at = 1;
  while (at < record.size()) {
    if (record.size() - at < 2) return std::nullopt;
    const std::size_t length = (std::size_t{record[at]} << 8) | record[at + 1];
    at += 2;
    if (record.size() - at < length + 34) return std::nullopt;
    names.emplace_back(reinterpret_cast<const char*>(record.data() + at), length);
    at += length + 33;
    const bool has_root = record[at] == 1;
    at += 1 + (has_root ? 32 : 0);
  }
  if (at != record.size()) return std::nullopt;
  return names;
}

bool strictly_ascending(const std::vector<std::string>& names) {
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (!(names[i - 1] < names[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView record(data, size);
  const std::optional<Contacts> book =
      Contacts::from_encrypted(kKey, kestrom::crypto::seal_at_rest(kKey, label(), record));
  if (!book) return 0;

  const Bytes blob = book->to_encrypted(kKey);
  const std::optional<Contacts> again = Contacts::from_encrypted(kKey, blob);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *book);

  const auto names = entry_names(record);
  FUZZ_CHECK(names.has_value());
  FUZZ_CHECK(book->size() <= names->size());
  if (strictly_ascending(*names)) {
    FUZZ_CHECK(book->size() == names->size());
    const std::optional<Bytes> rewritten = kestrom::crypto::open_at_rest(kKey, label(), blob);
    FUZZ_CHECK(rewritten.has_value());
    FUZZ_CHECK(Bytes(record.begin(), record.end()) == *rewritten);
  }
  return 0;
}

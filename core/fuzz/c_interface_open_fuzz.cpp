// Fuzzes the C interface's readers, kestrom_open, kestrom_open_at_rest,
// kestrom_identity_from_encrypted and kestrom_contacts_from_encrypted, with
// arbitrary keys, nonces, labels, blobs and output capacities, and checks
// the rules of the interface on every outcome.
//
// The input: byte 0 chooses the reader (bits 0-1) and how the blob is made
// (bits 2-5, the k* flags below); byte 1 is added, as a signed number, to
// the output size needed to give the capacity; byte 2 is the label's length
// (mod 48); byte 3 is where a flip goes; then the key (32 bytes), the nonce
// (12), the label, and the rest is the blob. Missing bytes are zeros.
//
// Properties: the status is one of the interface's, and one a reader can
// give; a buffer too small is left untouched and told the size needed; a
// failed open leaves the whole buffer zero and no length, a failed read no
// handle; a success has the length the size function gives and leaves the
// bytes past it untouched; only a blob sealed under the same inputs and left
// whole opens, to what was sealed; a book that comes back seals to
// kestrom_contacts_blob_size bytes and reads back with the same contacts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "kestrom_core/kestrom_core.h"

namespace {

// How the blob is made, from byte 0.
constexpr std::uint8_t kSealFirst = 1 << 2;    // the rest is a plaintext, sealed first
constexpr std::uint8_t kFlip = 1 << 3;         // then one of its bytes flipped
constexpr std::uint8_t kNullIfEmpty = 1 << 4;  // an empty label, blob or buffer is NULL
constexpr std::uint8_t kOwnLabel = 1 << 5;     // blobs are sealed under the fuzzed label

constexpr std::uint8_t kUntouched = 0xA5;

constexpr std::string_view kIdentityLabel = "kestrom/identity-at-rest/v1";
constexpr std::string_view kContactsLabel = "kestrom/contacts-at-rest/v1";

enum Reader : std::uint8_t { kOpen, kOpenAtRest, kIdentity, kContacts };

// Input hands out the fuzzer's bytes in order, zeros once they run out.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

  void fill(std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = byte();
  }

  std::vector<std::uint8_t> take(std::size_t n) {
    std::vector<std::uint8_t> out(std::min(n, size_ - std::min(at_, size_)));
    fill(out.data(), out.size());
    return out;
  }

  std::vector<std::uint8_t> rest() { return take(size_); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

bool is_status(kestrom_status status) {
  switch (status) {
    case KESTROM_OK:
    case KESTROM_ABSENT:
    case KESTROM_INVALID_ARGUMENT:
    case KESTROM_BUFFER_TOO_SMALL:
    case KESTROM_RANDOM_SOURCE_FAILED:
    case KESTROM_OUT_OF_MEMORY:
    case KESTROM_INTERNAL_ERROR:
    case KESTROM_IO_ERROR:
      return true;
  }
  return false;
}

bool all_equal(const std::uint8_t* data, std::size_t size, std::uint8_t value) {
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != value) return false;
  }
  return true;
}

// pointer_of gives the bytes' address, or NULL for none when |null_if_empty|.
const std::uint8_t* pointer_of(const std::vector<std::uint8_t>& bytes, bool null_if_empty) {
  return bytes.empty() && null_if_empty ? nullptr : bytes.data();
}

// The inputs of one run.
struct Run {
  std::uint8_t mode = 0;
  int capacity_change = 0;
  std::size_t flip_at = 0;
  std::uint8_t key[KESTROM_KEY_SIZE] = {};
  std::uint8_t nonce[KESTROM_NONCE_SIZE] = {};
  std::vector<std::uint8_t> label;
  std::vector<std::uint8_t> blob;
  std::vector<std::uint8_t> plaintext;  // what was sealed, when kSealFirst
  bool intact = false;                  // sealed here under these inputs, and unchanged

  Reader reader() const { return static_cast<Reader>(mode & 3); }
  bool null_if_empty() const { return (mode & kNullIfEmpty) != 0; }

  bool reads_own_label() const { return reader() == kIdentity || reader() == kContacts; }

  // reading_label is the label the reader opens with: the fuzzed one for
  // the opens, the identity's or the contacts' own for the others.
  std::vector<std::uint8_t> reading_label() const {
    if (!reads_own_label()) return label;
    const std::string_view own = reader() == kIdentity ? kIdentityLabel : kContactsLabel;
    return {own.begin(), own.end()};
  }

  // sealing_label is the label a blob is sealed under: the reading label,
  // or the fuzzed one with kOwnLabel.
  std::vector<std::uint8_t> sealing_label() const {
    return (mode & kOwnLabel) != 0 ? label : reading_label();
  }
};

// seal_first turns the run's blob, a plaintext, into what the reader reads:
// sealed under the run's key, nonce and label through the C interface.
void seal_first(Run& run) {
  run.plaintext = run.blob;
  const std::vector<std::uint8_t> label = run.sealing_label();
  const bool null = run.null_if_empty();
  const std::size_t size = run.reader() == kOpen ? kestrom_sealed_size(run.plaintext.size())
                                                 : kestrom_envelope_size(run.plaintext.size());
  run.blob.assign(size, 0);
  std::size_t len = 0;
  const kestrom_status status =
      run.reader() == kOpen
          ? kestrom_seal(run.key, run.nonce, pointer_of(label, null), label.size(),
                         pointer_of(run.plaintext, null), run.plaintext.size(), run.blob.data(),
                         run.blob.size(), &len)
          : kestrom_seal_at_rest(run.key, pointer_of(label, null), label.size(),
                                 pointer_of(run.plaintext, null), run.plaintext.size(),
                                 run.blob.data(), run.blob.size(), &len);
  FUZZ_CHECK(status == KESTROM_OK);
  FUZZ_CHECK(len == size);
  // Sealed under another label than the reader's, it is not intact.
  run.intact = label == run.reading_label();
  if ((run.mode & kFlip) != 0) {
    run.blob[run.flip_at % run.blob.size()] ^= 0x01;
    run.intact = false;
  }
}

// check_open calls an open with a buffer of the capacity the run asks for,
// and checks every outcome.
void check_open(const Run& run) {
  const bool null = run.null_if_empty();
  const bool at_rest = run.reader() == kOpenAtRest;
  const std::size_t needed =
      at_rest ? kestrom_plaintext_size(run.blob.size()) : kestrom_opened_size(run.blob.size());
  const long long wanted = static_cast<long long>(needed) + run.capacity_change;
  const std::size_t capacity = wanted < 0 ? 0 : static_cast<std::size_t>(wanted);
  // Exactly |capacity| bytes, so that a write past them is caught.
  const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[capacity == 0 ? 1 : capacity]);
  std::memset(buffer.get(), kUntouched, capacity);
  std::uint8_t* const out = capacity == 0 && null ? nullptr : buffer.get();
  std::size_t out_len = 12345;

  const kestrom_status status =
      at_rest ? kestrom_open_at_rest(run.key, pointer_of(run.label, null), run.label.size(),
                                     pointer_of(run.blob, null), run.blob.size(), out, capacity,
                                     &out_len)
              : kestrom_open(run.key, run.nonce, pointer_of(run.label, null), run.label.size(),
                             pointer_of(run.blob, null), run.blob.size(), out, capacity, &out_len);
  FUZZ_CHECK(is_status(status));
  FUZZ_CHECK(status == KESTROM_OK || status == KESTROM_ABSENT ||
             status == KESTROM_BUFFER_TOO_SMALL);
  switch (status) {
    case KESTROM_BUFFER_TOO_SMALL:
      FUZZ_CHECK(capacity < needed);
      FUZZ_CHECK(out_len == needed);
      FUZZ_CHECK(all_equal(buffer.get(), capacity, kUntouched));
      break;
    case KESTROM_ABSENT:
      FUZZ_CHECK(!run.intact);
      FUZZ_CHECK(out_len == 0);
      FUZZ_CHECK(all_equal(buffer.get(), capacity, 0));
      break;
    case KESTROM_OK:
      FUZZ_CHECK(run.intact);
      FUZZ_CHECK(out_len == needed);
      FUZZ_CHECK(out_len == run.plaintext.size());
      FUZZ_CHECK(needed == 0 || std::memcmp(buffer.get(), run.plaintext.data(), needed) == 0);
      FUZZ_CHECK(all_equal(buffer.get() + needed, capacity - needed, kUntouched));
      break;
    default:
      break;
  }
  // A whole blob opens whenever the buffer is large enough.
  if (run.intact && capacity >= needed) FUZZ_CHECK(status == KESTROM_OK);
}

void check_identity(const Run& run) {
  static int somewhere;
  kestrom_identity* id = reinterpret_cast<kestrom_identity*>(&somewhere);
  const kestrom_status status = kestrom_identity_from_encrypted(
      run.key, pointer_of(run.blob, run.null_if_empty()), run.blob.size(), &id);
  FUZZ_CHECK(is_status(status));
  FUZZ_CHECK(status == KESTROM_OK || status == KESTROM_ABSENT);
  // An identity is exactly a whole blob of a 32-byte seed.
  FUZZ_CHECK((status == KESTROM_OK) == (run.intact && run.plaintext.size() == 32));
  if (status != KESTROM_OK) {
    FUZZ_CHECK(id == nullptr);
    return;
  }
  std::uint8_t public_key[KESTROM_PUBLIC_KEY_SIZE];
  FUZZ_CHECK(kestrom_identity_public_key(id, public_key) == KESTROM_OK);
  std::uint8_t blob[KESTROM_IDENTITY_BLOB_SIZE];
  std::size_t len = 0;
  FUZZ_CHECK(kestrom_identity_to_encrypted(id, run.key, blob, sizeof blob, &len) == KESTROM_OK);
  FUZZ_CHECK(len == KESTROM_IDENTITY_BLOB_SIZE);
  kestrom_identity_free(id);
  FUZZ_CHECK(kestrom_identity_from_encrypted(run.key, blob, len, &id) == KESTROM_OK);
  std::uint8_t again[KESTROM_PUBLIC_KEY_SIZE];
  FUZZ_CHECK(kestrom_identity_public_key(id, again) == KESTROM_OK);
  FUZZ_CHECK(std::memcmp(public_key, again, sizeof again) == 0);
  kestrom_identity_free(id);
}

// count_by_walking counts a book's contacts through a cursor, checking the
// order of names on the way.
std::size_t count_by_walking(const kestrom_contacts* book) {
  kestrom_contacts_cursor* cursor = nullptr;
  FUZZ_CHECK(kestrom_contacts_cursor_new(&cursor) == KESTROM_OK);
  static char name[KESTROM_MAX_NAME_SIZE];
  std::string previous;
  std::size_t count = 0;
  for (;;) {
    std::size_t len = 0;
    kestrom_entry entry;
    bool found = false;
    FUZZ_CHECK(kestrom_contacts_next(book, cursor, name, sizeof name, &len, &entry, &found) ==
               KESTROM_OK);
    if (!found) break;
    const std::string current(name, len);
    FUZZ_CHECK(count == 0 || previous < current);
    previous = current;
    ++count;
  }
  kestrom_contacts_cursor_free(cursor);
  return count;
}

void check_contacts(const Run& run) {
  static int somewhere;
  kestrom_contacts* book = reinterpret_cast<kestrom_contacts*>(&somewhere);
  const kestrom_status status = kestrom_contacts_from_encrypted(
      run.key, pointer_of(run.blob, run.null_if_empty()), run.blob.size(), &book);
  FUZZ_CHECK(is_status(status));
  FUZZ_CHECK(status == KESTROM_OK || status == KESTROM_ABSENT);
  if (status != KESTROM_OK) {
    FUZZ_CHECK(book == nullptr);
    return;
  }
  FUZZ_CHECK(run.intact);
  std::size_t count = 0;
  std::size_t size = 0;
  FUZZ_CHECK(kestrom_contacts_count(book, &count) == KESTROM_OK);
  FUZZ_CHECK(kestrom_contacts_blob_size(book, &size) == KESTROM_OK);
  FUZZ_CHECK(count_by_walking(book) == count);
  std::vector<std::uint8_t> blob(size);
  std::size_t len = 0;
  FUZZ_CHECK(kestrom_contacts_to_encrypted(book, run.key, blob.data(), blob.size(), &len) ==
             KESTROM_OK);
  FUZZ_CHECK(len == size);
  kestrom_contacts_free(book);
  FUZZ_CHECK(kestrom_contacts_from_encrypted(run.key, blob.data(), len, &book) == KESTROM_OK);
  std::size_t count_again = 0;
  FUZZ_CHECK(kestrom_contacts_count(book, &count_again) == KESTROM_OK);
  FUZZ_CHECK(count_again == count);
  kestrom_contacts_free(book);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  Run run;
  run.mode = input.byte();
  run.capacity_change = static_cast<std::int8_t>(input.byte());
  const std::size_t label_len = input.byte() % 48;
  run.flip_at = input.byte();
  input.fill(run.key, sizeof run.key);
  input.fill(run.nonce, sizeof run.nonce);
  run.label = input.take(label_len);
  run.blob = input.rest();
  if ((run.mode & kSealFirst) != 0) seal_first(run);

  switch (run.reader()) {
    case kOpen:
    case kOpenAtRest:
      check_open(run);
      break;
    case kIdentity:
      check_identity(run);
      break;
    case kContacts:
      check_contacts(run);
      break;
  }
  return 0;
}

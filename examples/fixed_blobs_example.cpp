// c_example.c through the C++ API: reads the same fixed blobs, makes fresh
// ones the same way, and prints the same lines, so that the two can be
// compared line for line.
#include <kestrom_core/kestrom_core.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fixed_blobs.h"

namespace {

using namespace kestrom;

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fixed_blobs_example: %s\n", what);
  std::exit(1);
}

Bytes from_hex(std::string_view hex) {
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

void print_hex(const char* what, ByteView bytes) {
  std::printf("%s", what);
  for (const std::uint8_t b : bytes) std::printf("%02x", b);
  std::printf("\n");
}

Bytes32 filled(std::uint8_t value) {
  Bytes32 out;
  out.fill(value);
  return out;
}

void read_fixed_blobs(const Bytes32& storage_key) {
  const std::optional<Bytes> plaintext = crypto::open_at_rest(
      storage_key, as_bytes(EXAMPLE_ENVELOPE_LABEL), from_hex(EXAMPLE_ENVELOPE));
  require(plaintext.has_value(), "the envelope does not open");
  print_hex("envelope opens to ", *plaintext);

  const std::optional<identity::Identity> me =
      identity::Identity::from_encrypted(storage_key, from_hex(EXAMPLE_IDENTITY_BLOB));
  require(me.has_value(), "the identity does not read back");
  const identity::Signature signature = me->sign(as_bytes(EXAMPLE_MESSAGE));
  require(identity::verify(me->public_key(), as_bytes(EXAMPLE_MESSAGE), signature),
          "the signature does not verify");
  print_hex("identity public key ", me->public_key());
  print_hex("signature of \"" EXAMPLE_MESSAGE "\" ", signature);

  const std::optional<contacts::Contacts> book =
      contacts::Contacts::from_encrypted(storage_key, from_hex(EXAMPLE_BOOK_BLOB));
  require(book.has_value(), "the book does not read back");
  std::printf("book of %zu contacts\n", book->size());
  for (const auto& [name, entry] : *book) {
    std::printf("contact of %zu bytes: %s, %s\n", name.size(),
                entry.verified ? "verified" : "not verified", entry.root ? "a root" : "no root");
  }
  const std::optional<Bytes32> root = book->root("alice");
  require(root.has_value(), "alice has no root");
  print_hex("root of alice ", *root);
}

void round_trips(const Bytes32& storage_key) {
  const std::string_view label = "app/notes-at-rest/v1";
  const std::string_view note = "a note kept at rest";
  const Bytes envelope = crypto::seal_at_rest(storage_key, as_bytes(label), as_bytes(note));
  const std::optional<Bytes> opened = crypto::open_at_rest(storage_key, as_bytes(label), envelope);
  require(opened.has_value(), "the envelope does not open");
  std::printf("fresh envelope of %zu bytes opens to \"%.*s\"\n", envelope.size(),
              static_cast<int>(opened->size()), reinterpret_cast<const char*>(opened->data()));

  const identity::Identity me = identity::Identity::generate();
  const Bytes blob = me.to_encrypted(storage_key);
  const std::optional<identity::Identity> again =
      identity::Identity::from_encrypted(storage_key, blob);
  require(again.has_value(), "the identity does not read back");
  std::printf("fresh identity blob of %zu bytes reads back: %s\n", blob.size(),
              again->public_key() == me.public_key() ? "same public key" : "another key");

  const Bytes32 alice = filled(0xA1);
  const Bytes32 bob = filled(0xB0);
  const Bytes32 root = filled(0x5E);
  contacts::Contacts book;
  require(book.verify_or_pin("alice", alice) == contacts::PinCheck{contacts::New{}},
          "alice is not new");
  (void)book.verify_or_pin("bob", bob);
  (void)book.establish_root("alice", root);
  (void)book.mark_verified("alice", alice);
  require(book.verify_or_pin("bob", filled(0xB1)) == contacts::PinCheck{contacts::Changed{bob}},
          "bob's changed key is not reported");

  const Bytes book_blob = book.to_encrypted(storage_key);
  const std::optional<contacts::Contacts> book_again =
      contacts::Contacts::from_encrypted(storage_key, book_blob);
  require(book_again.has_value(), "the book does not read back");
  std::printf("fresh book blob of %zu bytes reads back: %zu contacts, %s\n", book_blob.size(),
              book_again->size(), book_again->root("alice") == root ? "alice's root" : "no root");
}

}  // namespace

int main() {
  std::printf("kestrom_core %s\n", KESTROM_CORE_VERSION);
  const Bytes key = from_hex(EXAMPLE_STORAGE_KEY);
  require(key.size() == 32, "the storage key is not 32 bytes");
  Bytes32 storage_key;
  std::copy(key.begin(), key.end(), storage_key.begin());
  read_fixed_blobs(storage_key);
  round_trips(storage_key);
  return 0;
}

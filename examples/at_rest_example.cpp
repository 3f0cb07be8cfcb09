// Keeps an identity and a contact book at rest, in memory: generate, pin,
// verify, accept a changed key, forget, seal, read back, and print the
// identity's public key in hex.
#include <kestrom_core/kestrom_core.hpp>

#include <cstdio>
#include <optional>

int main() {
  using namespace kestrom;

  // The application's storage key; a real one comes from the platform's
  // keystore, never from the source.
  Bytes32 storage_key{};
  storage_key.fill(0x42);

  const identity::Identity me = identity::Identity::generate();

  contacts::Contacts book;
  Bytes32 alice{};
  alice.fill(0xA1);
  Bytes32 bob{};
  bob.fill(0xB0);
  Bytes32 root_with_alice{};
  root_with_alice.fill(0x5E);
  if (book.verify_or_pin("alice", alice) != contacts::PinCheck{contacts::New{}}) return 1;
  if (book.verify_or_pin("bob", bob) != contacts::PinCheck{contacts::New{}}) return 1;
  if (!book.establish_root("alice", root_with_alice)) return 1;
  // The user compared alice's key out of band.
  if (!book.mark_verified("alice", alice)) return 1;

  // bob reinstalled and offers a new key: it is reported, not adopted. The
  // application asks the user, who checks it and accepts it.
  Bytes32 bob_reinstalled{};
  bob_reinstalled.fill(0xB1);
  if (book.verify_or_pin("bob", bob_reinstalled) != contacts::PinCheck{contacts::Changed{bob}}) {
    return 1;
  }
  if (!book.replace_key("bob", bob_reinstalled)) return 1;
  // A contact the user deletes.
  if (book.verify_or_pin("carol", alice) != contacts::PinCheck{contacts::New{}}) return 1;
  if (!book.forget("carol")) return 1;

  const Bytes identity_blob = me.to_encrypted(storage_key);
  const Bytes contacts_blob = book.to_encrypted(storage_key);

  const std::optional<identity::Identity> me_again =
      identity::Identity::from_encrypted(storage_key, identity_blob);
  const std::optional<contacts::Contacts> book_again =
      contacts::Contacts::from_encrypted(storage_key, contacts_blob);
  if (!me_again || me_again->public_key() != me.public_key()) return 1;
  if (!book_again || *book_again != book || book_again->root("alice") != root_with_alice) return 1;
  if (!book_again->find("alice")->verified || book_again->find("bob")->pubkey != bob_reinstalled) {
    return 1;
  }

  std::printf("kestrom_core %s: %zu contacts read back; public key ", KESTROM_CORE_VERSION,
              book_again->size());
  for (const std::uint8_t b : me_again->public_key()) std::printf("%02x", b);
  std::printf("\n");
  return 0;
}

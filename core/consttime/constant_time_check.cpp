// Does any branch or memory address depend on a secret? Run under valgrind
// memcheck, this program marks every secret it hands the library as
// undefined memory: the master key (a stream's storage key too), plaintexts,
// messages to sign, roots, passphrases and device keys, and every byte drawn from the random source
// (the seeds, storage keys and recovery codes; the salts too, which are
// public, but nothing should depend on them either). Memcheck
// follows undefinedness through every computation and reports a conditional
// jump or a memory address that depends on it, in the library or in the
// libraries it calls: exactly the secret-dependent branches and table
// lookups that leak through timing. This is the technique of BoringSSL's
// constant-time validation and of ctgrind.
//
// The expected reports are verdicts, public by design (whether a tag
// verified, whether a stream's chunk opened, whether a storage key matches a
// key file, whether a text reads as a recovery code), and Argon2id's data-dependent addressing, which its
// design accepts; consttime.supp names each place. Results this program looks at are declassified
// (marked defined) before it looks.
//
//   constant_time_check            run every operation; memcheck must be quiet
//   constant_time_check --control  also branch on a secret on purpose, so that
//                                  memcheck must report it
//
// Outside valgrind the marks do nothing and the program only runs.
#include <sys/syscall.h>
#include <unistd.h>
#include <valgrind/memcheck.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "kestrom_core/kestrom_core.hpp"

namespace {

using namespace kestrom;

// secret marks |bytes| as secret: undefined, to memcheck.
void secret(void* bytes, std::size_t size) {
  (void)VALGRIND_MAKE_MEM_UNDEFINED(bytes, size);
}
template <class Container>
void secret(Container& bytes) {
  secret(bytes.data(), bytes.size());
}

// declassify marks a result as public before the program looks at it.
void declassify(const void* bytes, std::size_t size) {
  (void)VALGRIND_MAKE_MEM_DEFINED(bytes, size);
}
template <class T>
void declassify(const T& value) {
  declassify(&value, sizeof value);
}

int failures = 0;

void expect(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "constant_time_check: %s\n", what);
    ++failures;
  }
}

// opened_to tells whether |opened| holds exactly |plaintext|, after marking
// both public.
bool opened_to(const std::optional<Bytes>& opened, const Bytes& plaintext) {
  declassify(opened);
  if (!opened) return false;
  declassify(opened->data(), opened->size());
  declassify(plaintext.data(), plaintext.size());
  return *opened == plaintext;
}

Bytes32 filled(std::uint8_t value) {
  Bytes32 out;
  out.fill(value);
  return out;
}

// The sizes reach both cipher implementations: up to 448 bytes, and beyond.
void seal_and_open(const Bytes32& master_key) {
  const ByteView label = as_bytes("app/notes-at-rest/v1");
  for (const std::size_t size : {std::size_t{64}, std::size_t{64 * 1024 + 40}}) {
    Bytes plaintext(size, 0x70);
    secret(plaintext);
    const Bytes envelope = crypto::seal_at_rest(master_key, label, plaintext);
    expect(opened_to(crypto::open_at_rest(master_key, label, envelope), plaintext),
           "an envelope did not open to its plaintext");

    Bytes tampered = envelope;
    tampered[crypto::kSaltSize + 1] ^= 1;
    const std::optional<Bytes> refused = crypto::open_at_rest(master_key, label, tampered);
    declassify(refused);
    expect(!refused, "a tampered envelope opened");
  }
}

void identity_operations(const Bytes32& storage_key) {
  const identity::Identity id = identity::Identity::generate();  // a secret seed
  Bytes message(1024, 0x6D);
  secret(message);
  const identity::Signature signature = id.sign(message);
  const Bytes blob = id.to_encrypted(storage_key);
  std::optional<identity::Identity> back = identity::Identity::from_encrypted(storage_key, blob);
  declassify(back);
  expect(back.has_value(), "an identity blob did not read back");

  // Public values, checked as such.
  Bytes32 public_key = id.public_key();
  declassify(public_key);
  declassify(signature);
  declassify(message.data(), message.size());
  expect(identity::verify(public_key, message, signature), "a signature did not verify");
}

void book_seal(const Bytes32& storage_key) {
  contacts::Contacts book;
  (void)book.verify_or_pin("alice", filled(0xA1));
  Bytes32 root = filled(0x7E);
  secret(root);
  expect(book.establish_root("alice", root), "the root was refused");
  const Bytes blob = book.to_encrypted(storage_key);
  declassify(blob.size());
  expect(blob.size() == 1 + 2 + 5 + 32 + 2 + 32 + crypto::kEnvelopeOverhead,
         "the book's blob has the wrong length");
}

// The key slots: the storage key (drawn), the passphrases, the device key
// and the recovery code (drawn) are secrets; the set's slots of every kind
// are made and opened, and a wrong passphrase refused. At the minimum cost,
// so that memcheck is done in seconds: with one lane, which libsodium
// derives, and with two, which libargon2 does.
void key_slots() {
  const keyslots::StorageKey storage_key = keyslots::generate_storage_key();
  keyslots::KeySlots set(storage_key.view());
  std::string passphrase = "correct horse battery staple";
  secret(passphrase);
  Bytes32 device_key = filled(0xD1);
  secret(device_key);
  const keyslots::PassphraseCost cost = keyslots::minimum_passphrase_cost();

  bool added = set.add_passphrase(storage_key.view(), passphrase, cost);
  declassify(added);
  expect(added, "a passphrase slot was refused");
  std::string second_passphrase = "a second passphrase, of two lanes";
  secret(second_passphrase);
  added = set.add_passphrase(storage_key.view(), second_passphrase,
                             {cost.time_cost, cost.memory_kib, 2});
  declassify(added);
  expect(added, "a passphrase slot of two lanes was refused");
  // The optional's flag is public, its text secret: the whole text, the
  // dashes too, so that reading it may not branch on where they stand.
  std::optional<keyslots::RecoveryCode> code = set.add_recovery_code(storage_key.view());
  expect(code.has_value(), "a recovery code slot was refused");
  if (!code) return;
  secret(code->data(), code->size());
  added = set.add_device_key(storage_key.view(), device_key);
  declassify(added);
  expect(added, "a device key slot was refused");

  const auto read = keyslots::KeySlots::from_bytes(set.to_bytes());
  declassify(read);
  expect(read.has_value(), "a key file did not read back");
  const std::string_view code_text(reinterpret_cast<const char*>(code->data()), code->size());
  const auto opened = {
      read->unlock_with_passphrase(passphrase), read->unlock_with_passphrase(second_passphrase),
      read->unlock_with_recovery_code(code_text), read->unlock_with_device_key(device_key)};
  for (const auto& key : opened) {
    declassify(key);
    expect(key.has_value(), "a slot did not open");
  }
  passphrase.back() ^= 1;
  const auto refused = read->unlock_with_passphrase(passphrase);
  declassify(refused);
  expect(!refused, "a wrong passphrase opened a slot");
  const bool valid = keyslots::is_valid_recovery_code(code_text);
  declassify(valid);
  expect(valid, "a recovery code did not read");
}

// Streams: the storage key and the plaintext are secrets; a stream of two
// whole chunks and a short final one (both cipher implementations) is
// sealed by the sealer and the writer, opened by the opener and the reader,
// and refused with a changed chunk. Only the verdicts are looked at.
void stream_operations(const Bytes32& storage_key) {
  const ByteView label = as_bytes("app/video-at-rest/v1");
  Bytes plaintext(2 * stream::kChunkSize + 100, 0x5C);
  secret(plaintext);

  stream::StreamSealer sealer(storage_key, label, plaintext.size());
  Bytes sealed(sealer.sealed_size());
  std::copy(sealer.header().begin(), sealer.header().end(), sealed.begin());
  for (std::uint64_t i = 0; i < sealer.chunk_count(); ++i) {
    const stream::ChunkSpan span = sealer.chunk_span(i);
    sealer.seal_chunk(i, ByteView(plaintext).subspan(span.plaintext_offset, span.plaintext_size),
                      std::span(sealed).subspan(span.sealed_offset, span.sealed_size));
  }

  stream::StreamWriter writer(storage_key, label);
  Bytes written(*writer.update_size(plaintext.size()));
  (void)writer.update(plaintext, written);
  Bytes last(writer.finish_size());
  (void)writer.finish(last);

  const auto opener = stream::StreamOpener::from_header(
      storage_key, label, ByteView(sealed).first(stream::kHeaderSize), sealed.size());
  declassify(opener.has_value());
  expect(opener.has_value(), "a stream's header was refused");
  if (!opener) return;
  Bytes opened(plaintext.size());
  bool all_opened = true;
  for (std::uint64_t i = 0; i < opener->chunk_count(); ++i) {
    const stream::ChunkSpan span = opener->chunk_span(i);
    const bool chunk_opened =
        opener->open_chunk(i, ByteView(sealed).subspan(span.sealed_offset, span.sealed_size),
                           std::span(opened).subspan(span.plaintext_offset, span.plaintext_size));
    declassify(chunk_opened);
    all_opened = all_opened && chunk_opened;
  }
  const stream::ChunkSpan final_span = opener->chunk_span(opener->chunk_count() - 1);
  const bool final_verified =
      opener->verify_final(ByteView(sealed).subspan(final_span.sealed_offset));
  declassify(final_verified);
  expect(all_opened && final_verified, "a stream's chunks did not open");
  declassify(opened.data(), opened.size());
  declassify(plaintext.data(), plaintext.size());
  expect(opened == plaintext, "a stream opened to another plaintext");

  Bytes tampered = sealed;
  tampered[stream::kHeaderSize + 3] ^= 1;
  for (const Bytes* input :
       {static_cast<const Bytes*>(&sealed), static_cast<const Bytes*>(&tampered)}) {
    stream::StreamReader reader(storage_key, label);
    Bytes out(reader.update_size(input->size()));
    std::optional<std::size_t> given = reader.update(*input, out);
    declassify(given);
    if (given) {
      Bytes final_chunk(reader.finish_size());
      given = reader.finish(final_chunk);
      declassify(given);
    }
    expect(given.has_value() == (input == &sealed), "a stream read to the wrong verdict");
  }
}

// planted_branch is the control: a branch on a secret byte, which memcheck
// must report. The store is volatile, so that the compiler cannot turn the
// branch into a conditional move.
volatile int planted_sink = 0;
[[gnu::noinline]] void planted_branch(const Bytes32& key) {
  if ((key[0] & 1) != 0) planted_sink = 1;
}

}  // namespace

// Every draw from the random source is a secret here (the seeds are).
extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  const long got = syscall(SYS_getrandom, buffer, length, flags);
  if (got > 0) secret(buffer, static_cast<std::size_t>(got));
  return got;
}

int main(int argc, char** argv) {
  const bool control = argc == 2 && std::string_view(argv[1]) == "--control";
  if (argc > 2 || (argc == 2 && !control)) {
    std::fprintf(stderr, "usage: constant_time_check [--control]\n");
    return 2;
  }
  Bytes32 master_key = filled(0x4B);
  secret(master_key);

  seal_and_open(master_key);
  identity_operations(master_key);
  book_seal(master_key);
  key_slots();
  stream_operations(master_key);
  if (control) planted_branch(master_key);
  if (!RUNNING_ON_VALGRIND) {
    std::fprintf(stderr, "constant_time_check: not under valgrind, so nothing was checked\n");
  }
  return failures == 0 ? 0 : 1;
}

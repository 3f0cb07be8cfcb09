/*
 * The library from C, through kestrom_core.h alone: reads fixed blobs (an
 * envelope, an identity, a contact book) and prints what they hold, then
 * seals, opens and reads back fresh ones. fixed_blobs_example.cpp does the
 * same through the C++ API and prints the same lines.
 *
 *   cc -std=c11 c_example.c $(pkg-config --cflags --libs kestrom_core_c)
 */
#include <kestrom_core/kestrom_core.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fixed_blobs.h"

/* check ends the program when |status| is not KESTROM_OK. */
static void check(kestrom_status status, const char* what) {
  /* A status of KESTROM_OK returns at once; any other status prints its text and ends the program
     with exit code 1, so callers never need to handle a failure themselves. */
  if (status == KESTROM_OK) return;
  fprintf(stderr, "c_example: %s: %s", what, kestrom_status_text(status));
  /* Only these two statuses also print kestrom_fatal_message(); every other failure prints the
     status text alone. */
  if (status == KESTROM_RANDOM_SOURCE_FAILED || status == KESTROM_INTERNAL_ERROR) {
    fprintf(stderr, " (%s)", kestrom_fatal_message());
  }
  fprintf(stderr, "\n");
  exit(1);
}

/* require is check's counterpart for plain conditions, such as a failed malloc or an unexpected
   result. */
static void require(bool condition, const char* what) {
  if (condition) return;
  fprintf(stderr, "c_example: %s\n", what);
  exit(1);
}

/* from_hex decodes |hex| into a new buffer of *len bytes. */
static uint8_t* from_hex(const char* hex, size_t* len) {
  *len = strlen(hex) / 2;
  /* The length is half the characters, rounded down, so a trailing odd digit is ignored: "0aff"
     gives 2 bytes, 0x0a and 0xff. Asking for at least one byte means a NULL here can only mean out
     of memory, even for an empty string. */
  uint8_t* out = malloc(*len == 0 ? 1 : *len);
  require(out != NULL, "out of memory");
  for (size_t i = 0; i < *len; ++i) {
    unsigned byte = 0;
    /* "%2x" reads at most two hex digits starting at character 2*i; a pair that is not hex ends
       the program. */
    require(sscanf(hex + 2 * i, "%2x", &byte) == 1, "bad hex");
    out[i] = (uint8_t)byte;
  }
  return out;
}

static void print_hex(const char* what, const uint8_t* bytes, size_t len) {
  printf("%s", what);
  for (size_t i = 0; i < len; ++i) printf("%02x", bytes[i]);
  printf("\n");
}

/* The fixed blobs: what each holds. */
static void read_fixed_blobs(const uint8_t storage_key[KESTROM_KEY_SIZE]) {
  /* An envelope: ask the size of its plaintext, then open it. */
  size_t envelope_len = 0;
  uint8_t* envelope = from_hex(EXAMPLE_ENVELOPE, &envelope_len);
  /* kestrom_plaintext_size gives the buffer size for an envelope of this length; the number of
     bytes actually opened comes back in opened_len. */
  const size_t plaintext_len = kestrom_plaintext_size(envelope_len);
  uint8_t* plaintext = malloc(plaintext_len);
  require(plaintext != NULL, "out of memory");
  size_t opened_len = 0;
  check(kestrom_open_at_rest(storage_key, (const uint8_t*)EXAMPLE_ENVELOPE_LABEL,
                             strlen(EXAMPLE_ENVELOPE_LABEL), envelope, envelope_len, plaintext,
                             plaintext_len, &opened_len),
        "open the envelope");
  print_hex("envelope opens to ", plaintext, opened_len);
  free(plaintext);
  free(envelope);

  /* The identity: its public key, and its signature of a message. */
  size_t blob_len = 0;
  uint8_t* blob = from_hex(EXAMPLE_IDENTITY_BLOB, &blob_len);
  kestrom_identity* me = NULL;
  /* On success the caller owns the handle in me until kestrom_identity_free below; the hex buffer
     is freed next, and later calls use only the handle. */
  check(kestrom_identity_from_encrypted(storage_key, blob, blob_len, &me), "read the identity");
  free(blob);
  uint8_t public_key[KESTROM_PUBLIC_KEY_SIZE];
  uint8_t signature[KESTROM_SIGNATURE_SIZE];
  check(kestrom_identity_public_key(me, public_key), "public key");
  check(kestrom_identity_sign(me, (const uint8_t*)EXAMPLE_MESSAGE, strlen(EXAMPLE_MESSAGE),
                              signature),
        "sign");
  bool valid = false;
  /* Verifying with the identity's own public key checks the signature that was just made. */
  check(kestrom_verify(public_key, (const uint8_t*)EXAMPLE_MESSAGE, strlen(EXAMPLE_MESSAGE),
                       signature, sizeof signature, &valid),
        "verify");
  require(valid, "the signature does not verify");
  print_hex("identity public key ", public_key, sizeof public_key);
  /* Adjacent string literals join at compile time, so EXAMPLE_MESSAGE has to be a string literal
     macro. */
  print_hex("signature of \"" EXAMPLE_MESSAGE "\" ", signature, sizeof signature);
  kestrom_identity_free(me);

  /* The book: walked in name order, with a name buffer that grows when a
   * name does not fit. */
  blob = from_hex(EXAMPLE_BOOK_BLOB, &blob_len);
  kestrom_contacts* book = NULL;
  check(kestrom_contacts_from_encrypted(storage_key, blob, blob_len, &book), "read the book");
  free(blob);
  size_t count = 0;
  check(kestrom_contacts_count(book, &count), "count");
  printf("book of %zu contacts\n", count);
  kestrom_contacts_cursor* cursor = NULL;
  check(kestrom_contacts_cursor_new(&cursor), "cursor");
  /* The name buffer starts at 16 bytes and grows only when a name does not fit. */
  size_t capacity = 16;
  char* name = malloc(capacity);
  require(name != NULL, "out of memory");
  for (;;) {
    size_t name_len = 0;
    kestrom_entry entry;
    bool found = false;
    const kestrom_status status =
        kestrom_contacts_next(book, cursor, name, capacity, &name_len, &entry, &found);
    /* With KESTROM_BUFFER_TOO_SMALL, name_len holds the size that is needed; the buffer is
       replaced by one of exactly that size, and continue calls next again for the same walk. */
    if (status == KESTROM_BUFFER_TOO_SMALL) {
      capacity = name_len;
      free(name);
      name = malloc(capacity);
      require(name != NULL, "out of memory");
      continue;
    }
    check(status, "next contact");
    /* found false, with an OK status, marks the end of the book. */
    if (!found) break;
    /* Only the name's length is printed, together with the entry's verified and has_root flags. */
    printf("contact of %zu bytes: %s, %s\n", name_len, entry.verified ? "verified" : "not verified",
           entry.has_root ? "a root" : "no root");
  }
  free(name);
  kestrom_contacts_cursor_free(cursor);
  uint8_t root[KESTROM_ROOT_SIZE];
  bool present = false;
  /* Names are passed with an explicit length, here 5 for "alice"; present reports whether a root
     was found. */
  check(kestrom_contacts_root(book, "alice", 5, root, &present), "root");
  require(present, "alice has no root");
  print_hex("root of alice ", root, sizeof root);
  kestrom_contacts_free(book);
}

/* Fresh blobs, sealed and read back. */
static void round_trips(const uint8_t storage_key[KESTROM_KEY_SIZE]) {
  static const char label[] = "app/notes-at-rest/v1";
  static const char note[] = "a note kept at rest";
  /* kestrom_envelope_size gives the sealed size for a plaintext of this length; len receives what
     the seal wrote. */
  const size_t envelope_len = kestrom_envelope_size(strlen(note));
  uint8_t* envelope = malloc(envelope_len);
  require(envelope != NULL, "out of memory");
  size_t len = 0;
  check(kestrom_seal_at_rest(storage_key, (const uint8_t*)label, strlen(label),
                             (const uint8_t*)note, strlen(note), envelope, envelope_len, &len),
        "seal");
  /* sizeof note is strlen(note) + 1, which leaves enough room for the opened note; printing uses
     %.*s with opened_len, so the buffer is never treated as NUL-terminated. */
  char opened[sizeof note];
  size_t opened_len = 0;
  check(kestrom_open_at_rest(storage_key, (const uint8_t*)label, strlen(label), envelope, len,
                             (uint8_t*)opened, sizeof opened, &opened_len),
        "open");
  printf("fresh envelope of %zu bytes opens to \"%.*s\"\n", len, (int)opened_len, opened);
  free(envelope);

  kestrom_identity* me = NULL;
  check(kestrom_identity_generate(&me), "generate");
  /* An identity blob has the fixed size KESTROM_IDENTITY_BLOB_SIZE, so a stack array is enough
     here. */
  uint8_t blob[KESTROM_IDENTITY_BLOB_SIZE];
  check(kestrom_identity_to_encrypted(me, storage_key, blob, sizeof blob, &len), "seal identity");
  kestrom_identity* again = NULL;
  check(kestrom_identity_from_encrypted(storage_key, blob, len, &again), "read identity");
  uint8_t key[KESTROM_PUBLIC_KEY_SIZE];
  uint8_t key_again[KESTROM_PUBLIC_KEY_SIZE];
  check(kestrom_identity_public_key(me, key), "public key");
  check(kestrom_identity_public_key(again, key_again), "public key");
  /* Matching public keys show that the identity read back is the one that was sealed. */
  printf("fresh identity blob of %zu bytes reads back: %s\n", len,
         memcmp(key, key_again, sizeof key) == 0 ? "same public key" : "another key");
  kestrom_identity_free(again);
  kestrom_identity_free(me);

  /* A book: pin on first use, a root, a key the user verified; a changed
   * key is reported with the pinned one. */
  uint8_t alice[KESTROM_PUBLIC_KEY_SIZE];
  uint8_t bob[KESTROM_PUBLIC_KEY_SIZE];
  uint8_t bob_reinstalled[KESTROM_PUBLIC_KEY_SIZE];
  uint8_t root[KESTROM_ROOT_SIZE];
  memset(alice, 0xA1, sizeof alice);
  memset(bob, 0xB0, sizeof bob);
  memset(bob_reinstalled, 0xB1, sizeof bob_reinstalled);
  memset(root, 0x5E, sizeof root);
  kestrom_contacts* book = NULL;
  check(kestrom_contacts_new(&book), "new book");
  kestrom_pin_result result;
  bool done = false;
  /* NULL is passed for the pinned key, since a first pin has no earlier key to report. */
  check(kestrom_contacts_verify_or_pin(book, "alice", 5, alice, &result, NULL), "pin alice");
  require(result == KESTROM_PIN_NEW, "alice is not new");
  check(kestrom_contacts_verify_or_pin(book, "bob", 3, bob, &result, NULL), "pin bob");
  check(kestrom_contacts_establish_root(book, "alice", 5, root, &done), "root");
  check(kestrom_contacts_mark_verified(book, "alice", 5, alice, &done), "verified");
  uint8_t pinned[KESTROM_PUBLIC_KEY_SIZE];
  /* When the key differs from the pinned one, the result is KESTROM_PIN_CHANGED, and the earlier
     key is written to pinned rather than replaced. */
  check(kestrom_contacts_verify_or_pin(book, "bob", 3, bob_reinstalled, &result, pinned),
        "pin bob again");
  require(result == KESTROM_PIN_CHANGED && memcmp(pinned, bob, sizeof bob) == 0,
          "bob's changed key is not reported");

  size_t blob_size = 0;
  /* A book's blob size depends on its contents, so it is asked for first and a buffer of that size
     is allocated. */
  check(kestrom_contacts_blob_size(book, &blob_size), "blob size");
  uint8_t* book_blob = malloc(blob_size);
  require(book_blob != NULL, "out of memory");
  check(kestrom_contacts_to_encrypted(book, storage_key, book_blob, blob_size, &len), "seal book");
  kestrom_contacts* book_again = NULL;
  check(kestrom_contacts_from_encrypted(storage_key, book_blob, len, &book_again), "read book");
  free(book_blob);
  size_t count = 0;
  uint8_t root_again[KESTROM_ROOT_SIZE];
  bool present = false;
  check(kestrom_contacts_count(book_again, &count), "count");
  check(kestrom_contacts_root(book_again, "alice", 5, root_again, &present), "root");
  /* The count and alice's root, read from the copy, show that the pinned contacts and the root
     survived sealing. */
  printf("fresh book blob of %zu bytes reads back: %zu contacts, %s\n", len, count,
         present && memcmp(root, root_again, sizeof root) == 0 ? "alice's root" : "no root");
  kestrom_contacts_free(book_again);
  kestrom_contacts_free(book);
}

int main(void) {
  printf("kestrom_core %s\n", kestrom_version());
  size_t key_len = 0;
  /* The key comes from hex and must decode to exactly KESTROM_KEY_SIZE bytes; both functions
     receive it as a pointer and use it for every seal and open. */
  uint8_t* storage_key = from_hex(EXAMPLE_STORAGE_KEY, &key_len);
  require(key_len == KESTROM_KEY_SIZE, "the storage key is not 32 bytes");
  read_fixed_blobs(storage_key);
  round_trips(storage_key);
  free(storage_key);
  return 0;
}

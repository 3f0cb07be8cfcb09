/* The contact book through the C interface: pinning, the trust lifecycle,
 * walking with a cursor, and the contacts blob. */
#include <stdlib.h>
#include <string.h>

#include "suites.h"

/* A name as bytes and a length, so a name can hold NULs and needs no terminator. */
typedef struct name {
  const char* bytes;
  size_t len;
} name;

/* NAME makes a name of a string literal, NULs inside included. */
#define NAME(literal) ((name){literal, sizeof literal - 1})

/* A public key of all value bytes; keys made with different values differ in every byte. */
static void key_of(uint8_t value, uint8_t key[KESTROM_PUBLIC_KEY_SIZE]) {
  memset(key, value, KESTROM_PUBLIC_KEY_SIZE);
}

/* pin presets result to KESTROM_PIN_CHANGED, so a call that does not write it reads as a change,
   which fails a caller expecting NEW or KNOWN. The status is checked here, so callers check only
   the result. */
static kestrom_pin_result pin(kestrom_contacts* book, name n, uint8_t key_value) {
  uint8_t key[KESTROM_PUBLIC_KEY_SIZE];
  key_of(key_value, key);
  kestrom_pin_result result = KESTROM_PIN_CHANGED;
  CHECK_STATUS(kestrom_contacts_verify_or_pin(book, n.bytes, n.len, key, &result, NULL),
               KESTROM_OK);
  return result;
}

/* Gives 0 after a failed check if the count query fails. */
static size_t count_of(const kestrom_contacts* book) {
  size_t count = 0;
  CHECK_STATUS(kestrom_contacts_count(book, &count), KESTROM_OK);
  return count;
}

static size_t blob_size_of(const kestrom_contacts* book) {
  size_t size = 0;
  CHECK_STATUS(kestrom_contacts_blob_size(book, &size), KESTROM_OK);
  return size;
}

/* A long name of |len| bytes of |c|, which the caller frees. */
static name long_name(size_t len, char c) {
  char* bytes = malloc(len);
  if (bytes != NULL) memset(bytes, c, len);
  return (name){bytes, bytes != NULL ? len : 0};
}

static void pinning_reports_new_known_and_changed(void) {
  kestrom_contacts* book = NULL;
  REQUIRE_STATUS(kestrom_contacts_new(&book), KESTROM_OK);
  REQUIRE(book != NULL);
  CHECK(count_of(book) == 0);
  uint8_t alice[KESTROM_PUBLIC_KEY_SIZE];
  uint8_t mallory[KESTROM_PUBLIC_KEY_SIZE];
  key_of(0xA1, alice);
  key_of(0x66, mallory);

  /* Filled with UNTOUCHED to show the pinned key is written only when the key changed. */
  uint8_t pinned[KESTROM_PUBLIC_KEY_SIZE];
  memset(pinned, UNTOUCHED, sizeof pinned);
  /* Preset to CHANGED so a NEW result has to come from the call. */
  kestrom_pin_result result = KESTROM_PIN_CHANGED;
  CHECK_STATUS(kestrom_contacts_verify_or_pin(book, "alice", 5, alice, &result, pinned),
               KESTROM_OK);
  CHECK(result == KESTROM_PIN_NEW);
  CHECK_STATUS(kestrom_contacts_verify_or_pin(book, "alice", 5, alice, &result, pinned),
               KESTROM_OK);
  CHECK(result == KESTROM_PIN_KNOWN);
  /* Neither NEW nor KNOWN wrote the pinned-key output. */
  CHECK(all_bytes(pinned, sizeof pinned, UNTOUCHED));

  /* A changed key is reported with the pinned one, and never adopted. */
  CHECK_STATUS(kestrom_contacts_verify_or_pin(book, "alice", 5, mallory, &result, pinned),
               KESTROM_OK);
  CHECK(result == KESTROM_PIN_CHANGED);
  CHECK_BYTES(pinned, sizeof pinned, alice, sizeof alice);
  /* Preset to NEW so the CHANGED result has to come from the call; a null pinned-key output is
     accepted. */
  result = KESTROM_PIN_NEW;
  CHECK_STATUS(kestrom_contacts_verify_or_pin(book, "alice", 5, mallory, &result, NULL),
               KESTROM_OK);
  CHECK(result == KESTROM_PIN_CHANGED);
  kestrom_entry entry;
  bool found = false;
  CHECK_STATUS(kestrom_contacts_find(book, "alice", 5, &entry, &found), KESTROM_OK);
  CHECK(found);
  CHECK_BYTES(entry.pubkey, sizeof entry.pubkey, alice, sizeof alice);
  /* After a reported change the entry still holds alice's key, unverified, with no root and a root
     of all zeros. */
  CHECK(!entry.verified && !entry.has_root && all_bytes(entry.root, sizeof entry.root, 0));
  CHECK(count_of(book) == 1);

  /* Names are exact bytes: no case folding, no normalisation, and a NUL is
   * a character like another. */
  const name others[] = {NAME("Alice"),        NAME("alice\0"),       NAME("al\0ice"),
                         NAME("\xc3\x89mile"), NAME("E\xcc\x81mile"), NAME("")};
  for (size_t i = 0; i < sizeof others / sizeof others[0]; ++i) {
    c_test_note(others[i].bytes);
    /* Each name is pinned as new, so no two of them and none of them with alice are taken as the
       same name. */
    CHECK(pin(book, others[i], 0xB0) == KESTROM_PIN_NEW);
  }
  c_test_note(NULL);
  /* alice and the six others: seven contacts. */
  CHECK(count_of(book) == 1 + sizeof others / sizeof others[0]);
  /* A null name of length 0 is the empty name. */
  CHECK(pin(book, (name){NULL, 0}, 0xB0) == KESTROM_PIN_KNOWN);
  kestrom_contacts_free(book);
}

/* Names that cannot be pinned are refused with the book as it was; to the
 * other operations they are unknown names. */
static void invalid_names_are_refused_and_change_nothing(void) {
  kestrom_contacts* book = NULL;
  REQUIRE_STATUS(kestrom_contacts_new(&book), KESTROM_OK);
  CHECK(pin(book, NAME("alice"), 0xA1) == KESTROM_PIN_NEW);
  /* Taken before the invalid names, so each refusal can be shown to leave the count and the blob
     size as they were. */
  const size_t count = count_of(book);
  const size_t blob_size = blob_size_of(book);

  /* One byte over the longest name allowed. */
  name too_long = long_name(KESTROM_MAX_NAME_SIZE + 1, 'a');
  REQUIRE(too_long.bytes != NULL);
  const struct {
    const char* what;
    name n;
  } invalid[] = {
      {"65536 bytes", too_long},
      {"a byte that is never UTF-8", NAME("\xff")},
      {"an overlong NUL", NAME("\xc0\x80")},
      {"an overlong slash", NAME("\xe0\x80\xaf")},
      {"a surrogate", NAME("\xed\xa0\x80")},
      {"above U+10FFFF", NAME("\xf4\x90\x80\x80")},
      {"a character cut short", NAME("bob\xe2\x82")},
      {"a lone continuation byte", NAME("ok\x80")},
  };
  uint8_t key[KESTROM_PUBLIC_KEY_SIZE];
  key_of(0xA1, key);
  for (size_t i = 0; i < sizeof invalid / sizeof invalid[0]; ++i) {
    c_test_note(invalid[i].what);
    const name n = invalid[i].n;
    bool valid = true;
    /* kestrom_is_valid_name answers an invalid name with KESTROM_OK and false, while verify_or_pin
       refuses the same name as an invalid argument. */
    CHECK_STATUS(kestrom_is_valid_name(n.bytes, n.len, &valid), KESTROM_OK);
    CHECK(!valid);
    kestrom_pin_result result = KESTROM_PIN_CHANGED;
    uint8_t pinned[KESTROM_PUBLIC_KEY_SIZE];
    memset(pinned, UNTOUCHED, sizeof pinned);
    CHECK_STATUS(kestrom_contacts_verify_or_pin(book, n.bytes, n.len, key, &result, pinned),
                 KESTROM_INVALID_ARGUMENT);
    /* The refused call wrote neither the result nor the pinned key, and the book has neither grown
       nor changed its blob size. */
    CHECK(result == KESTROM_PIN_CHANGED);
    CHECK(all_bytes(pinned, sizeof pinned, UNTOUCHED));
    CHECK(count_of(book) == count);
    CHECK(blob_size_of(book) == blob_size);

    /* Each flag is preset to true, so the false must come from the call: the other operations
       answer an invalid name with OK and false, as for a name never pinned. */
    bool done = true;
    CHECK_STATUS(kestrom_contacts_establish_root(book, n.bytes, n.len, key, &done), KESTROM_OK);
    CHECK(!done);
    done = true;
    CHECK_STATUS(kestrom_contacts_mark_verified(book, n.bytes, n.len, key, &done), KESTROM_OK);
    CHECK(!done);
    done = true;
    CHECK_STATUS(kestrom_contacts_replace_key(book, n.bytes, n.len, key, &done), KESTROM_OK);
    CHECK(!done);
    done = true;
    CHECK_STATUS(kestrom_contacts_forget(book, n.bytes, n.len, &done), KESTROM_OK);
    CHECK(!done);
    kestrom_entry entry;
    CHECK_STATUS(kestrom_contacts_find(book, n.bytes, n.len, &entry, &done), KESTROM_OK);
    CHECK(!done);
  }
  c_test_note(NULL);
  free((void*)too_long.bytes);

  /* Exactly the longest name allowed is valid and can be pinned. */
  name longest = long_name(KESTROM_MAX_NAME_SIZE, 'a');
  REQUIRE(longest.bytes != NULL);
  const struct {
    const char* what;
    name n;
  } valid_names[] = {
      {"65535 bytes", longest},
      {"the empty name", NAME("")},
      {"a NUL inside", NAME("a\0b")},
      {"two-byte characters", NAME("\xc3\x89mile")},
      {"a four-byte character", NAME("\xf0\x9f\x94\x91")},
      {"U+10FFFF", NAME("\xf4\x8f\xbf\xbf")},
  };
  for (size_t i = 0; i < sizeof valid_names / sizeof valid_names[0]; ++i) {
    c_test_note(valid_names[i].what);
    bool valid = false;
    CHECK_STATUS(kestrom_is_valid_name(valid_names[i].n.bytes, valid_names[i].n.len, &valid),
                 KESTROM_OK);
    CHECK(valid);
    /* All new, including the empty name, since only alice was pinned in this book before. */
    CHECK(pin(book, valid_names[i].n, 0xB0) == KESTROM_PIN_NEW);
  }
  c_test_note(NULL);
  free((void*)longest.bytes);
  /* The valid names are added to the count kept from before the invalid ones. */
  CHECK(count_of(book) == count + sizeof valid_names / sizeof valid_names[0]);
  kestrom_contacts_free(book);
}

/* Roots, verification, a key replaced on the user's decision, forgetting. */
static void trust_lifecycle(void) {
  kestrom_contacts* book = NULL;
  REQUIRE_STATUS(kestrom_contacts_new(&book), KESTROM_OK);
  uint8_t alice[KESTROM_PUBLIC_KEY_SIZE];
  uint8_t reinstalled[KESTROM_PUBLIC_KEY_SIZE];
  uint8_t root[KESTROM_ROOT_SIZE];
  uint8_t second_root[KESTROM_ROOT_SIZE];
  key_of(0xA1, alice);
  key_of(0xA2, reinstalled);
  memset(root, 0x5E, sizeof root);
  memset(second_root, 0x5F, sizeof second_root);
  /* Preset to true so the false results below must be written by the calls. */
  bool done = true;

  /* No root nor verification for a name not pinned. */
  CHECK_STATUS(kestrom_contacts_establish_root(book, "alice", 5, root, &done), KESTROM_OK);
  CHECK(!done);
  done = true;
  CHECK_STATUS(kestrom_contacts_mark_verified(book, "alice", 5, alice, &done), KESTROM_OK);
  CHECK(!done);
  done = true;
  CHECK_STATUS(kestrom_contacts_replace_key(book, "alice", 5, alice, &done), KESTROM_OK);
  CHECK(!done);
  CHECK(pin(book, NAME("alice"), 0xA1) == KESTROM_PIN_NEW);

  /* One root, never replaced. */
  CHECK_STATUS(kestrom_contacts_establish_root(book, "alice", 5, root, &done), KESTROM_OK);
  CHECK(done);
  CHECK_STATUS(kestrom_contacts_establish_root(book, "alice", 5, second_root, &done), KESTROM_OK);
  CHECK(!done);
  uint8_t got[KESTROM_ROOT_SIZE];
  bool present = false;
  CHECK_STATUS(kestrom_contacts_root(book, "alice", 5, got, &present), KESTROM_OK);
  CHECK(present);
  CHECK_BYTES(got, sizeof got, root, sizeof root);

  /* Verified only for the pinned key. */
  CHECK_STATUS(kestrom_contacts_mark_verified(book, "alice", 5, reinstalled, &done), KESTROM_OK);
  CHECK(!done);
  kestrom_entry entry;
  bool found = false;
  CHECK_STATUS(kestrom_contacts_find(book, "alice", 5, &entry, &found), KESTROM_OK);
  CHECK(found && !entry.verified);
  CHECK_STATUS(kestrom_contacts_mark_verified(book, "alice", 5, alice, &done), KESTROM_OK);
  CHECK(done);
  CHECK_STATUS(kestrom_contacts_find(book, "alice", 5, &entry, &found), KESTROM_OK);
  /* Verification keeps the root. */
  CHECK(found && entry.verified && entry.has_root);
  CHECK_BYTES(entry.pubkey, sizeof entry.pubkey, alice, sizeof alice);
  CHECK_BYTES(entry.root, sizeof entry.root, root, sizeof root);

  /* The pinned key again is no replacement; a new one clears verified and
   * drops the root, and a new root can then be set. */
  CHECK_STATUS(kestrom_contacts_replace_key(book, "alice", 5, alice, &done), KESTROM_OK);
  CHECK(!done);
  CHECK_STATUS(kestrom_contacts_replace_key(book, "alice", 5, reinstalled, &done), KESTROM_OK);
  CHECK(done);
  CHECK_STATUS(kestrom_contacts_find(book, "alice", 5, &entry, &found), KESTROM_OK);
  CHECK(found && !entry.verified && !entry.has_root);
  CHECK(all_bytes(entry.root, sizeof entry.root, 0));
  CHECK_BYTES(entry.pubkey, sizeof entry.pubkey, reinstalled, sizeof reinstalled);
  /* kestrom_contacts_root with no root reports absent and writes nothing into got. */
  memset(got, UNTOUCHED, sizeof got);
  CHECK_STATUS(kestrom_contacts_root(book, "alice", 5, got, &present), KESTROM_OK);
  CHECK(!present);
  CHECK(all_bytes(got, sizeof got, UNTOUCHED));
  /* The pinned key is now the replacement, so pinning 0xA2 is KNOWN. */
  CHECK(pin(book, NAME("alice"), 0xA2) == KESTROM_PIN_KNOWN);
  CHECK_STATUS(kestrom_contacts_establish_root(book, "alice", 5, second_root, &done), KESTROM_OK);
  CHECK(done);
  CHECK_STATUS(kestrom_contacts_root(book, "alice", 5, got, &present), KESTROM_OK);
  CHECK(present);
  CHECK_BYTES(got, sizeof got, second_root, sizeof second_root);

  /* Forgotten, root and all; then unknown. */
  CHECK(pin(book, NAME("bob"), 0xB0) == KESTROM_PIN_NEW);
  CHECK_STATUS(kestrom_contacts_forget(book, "alice", 5, &done), KESTROM_OK);
  CHECK(done);
  /* A second forget of the same name reports false. */
  CHECK_STATUS(kestrom_contacts_forget(book, "alice", 5, &done), KESTROM_OK);
  CHECK(!done);
  CHECK(count_of(book) == 1);
  /* An unknown name leaves every byte of the entry unwritten. */
  memset(&entry, UNTOUCHED, sizeof entry);
  CHECK_STATUS(kestrom_contacts_find(book, "alice", 5, &entry, &found), KESTROM_OK);
  CHECK(!found);
  CHECK(all_bytes((const uint8_t*)&entry, sizeof entry, UNTOUCHED));
  memset(got, UNTOUCHED, sizeof got);
  CHECK_STATUS(kestrom_contacts_root(book, "alice", 5, got, &present), KESTROM_OK);
  CHECK(!present);
  CHECK(all_bytes(got, sizeof got, UNTOUCHED));
  /* Pinned again, alice is a new contact. */
  CHECK(pin(book, NAME("alice"), 0xA1) == KESTROM_PIN_NEW);
  CHECK_STATUS(kestrom_contacts_find(book, "alice", 5, &entry, &found), KESTROM_OK);
  CHECK(found && !entry.verified && !entry.has_root);
  kestrom_contacts_free(book);
}

/* next_name steps |cursor| with a buffer of the longest name; it returns
 * whether a contact came, and its name and entry. */
static char name_buffer[KESTROM_MAX_NAME_SIZE];

static bool next_name(const kestrom_contacts* book, kestrom_contacts_cursor* cursor, name* n,
                      kestrom_entry* entry) {
  /* Preset to 1 so the 0 seen at the end of the walk must have been written. */
  size_t len = 1;
  bool found = false;
  CHECK_STATUS(
      kestrom_contacts_next(book, cursor, name_buffer, sizeof name_buffer, &len, entry, &found),
      KESTROM_OK);
  *n = (name){name_buffer, len};
  return found;
}

/* Length first, then bytes, so names with NULs inside compare whole. */
static bool is(name n, name expected) {
  return n.len == expected.len && memcmp(n.bytes, expected.bytes, n.len) == 0;
}

static void cursor_walks_in_name_order(void) {
  kestrom_contacts* book = NULL;
  REQUIRE_STATUS(kestrom_contacts_new(&book), KESTROM_OK);
  name longest = long_name(KESTROM_MAX_NAME_SIZE, 'x');
  REQUIRE(longest.bytes != NULL);
  /* In ascending byte-wise order, each with a key of its own. */
  const name in_order[] = {NAME(""),       NAME("Zed"), NAME("a\0b"), NAME("alice"),
                           NAME("alice2"), NAME("bob"), longest,      NAME("\xc3\x89mile")};
  const size_t n = sizeof in_order / sizeof in_order[0];
  /* A mixed order of the eight indices, so the pinning order differs from the walk order; each
     name gets key 0x10 plus its place in in_order, e.g. insertion[0] = 5 pins "bob" first with key
     0x15. */
  const size_t insertion[] = {5, 1, 7, 3, 0, 6, 2, 4};
  for (size_t i = 0; i < n; ++i) {
    CHECK(pin(book, in_order[insertion[i]], (uint8_t)(0x10 + insertion[i])) == KESTROM_PIN_NEW);
  }
  uint8_t root[KESTROM_ROOT_SIZE];
  memset(root, 0x5E, sizeof root);
  bool done = false;
  /* Only bob has a root, which the walk checks through has_root. */
  CHECK_STATUS(kestrom_contacts_establish_root(book, "bob", 3, root, &done), KESTROM_OK);

  kestrom_contacts_cursor* cursor = NULL;
  REQUIRE_STATUS(kestrom_contacts_cursor_new(&cursor), KESTROM_OK);
  REQUIRE(cursor != NULL);
  for (size_t i = 0; i < n; ++i) {
    name got;
    kestrom_entry entry;
    REQUIRE(next_name(book, cursor, &got, &entry));
    CHECK(is(got, in_order[i]));
    uint8_t key[KESTROM_PUBLIC_KEY_SIZE];
    /* The i-th name of the walk must carry key 0x10 + i. */
    key_of((uint8_t)(0x10 + i), key);
    CHECK_BYTES(entry.pubkey, sizeof entry.pubkey, key, sizeof key);
    CHECK(entry.has_root == is(got, NAME("bob")));
  }
  /* At the end, and staying there: nothing written. */
  for (int i = 0; i < 2; ++i) {
    kestrom_entry entry;
    memset(&entry, UNTOUCHED, sizeof entry);
    memset(name_buffer, UNTOUCHED, 8);
    name got;
    CHECK(!next_name(book, cursor, &got, &entry));
    CHECK(got.len == 0);
    CHECK(all_bytes((const uint8_t*)&entry, sizeof entry, UNTOUCHED));
    CHECK(all_bytes((const uint8_t*)name_buffer, 8, UNTOUCHED));
  }
  kestrom_contacts_cursor_free(cursor);

  /* A cursor is a position by name: it goes on in another book from where
   * it stopped in the first. */
  REQUIRE_STATUS(kestrom_contacts_cursor_new(&cursor), KESTROM_OK);
  kestrom_contacts* other = NULL;
  REQUIRE_STATUS(kestrom_contacts_new(&other), KESTROM_OK);
  CHECK(pin(other, NAME("aaron"), 1) == KESTROM_PIN_NEW);
  CHECK(pin(other, NAME("bill"), 2) == KESTROM_PIN_NEW);
  name got;
  kestrom_entry entry;
  /* Four steps in book give "", "Zed", "a\0b" and "alice". */
  for (size_t i = 0; i < 4; ++i) CHECK(next_name(book, cursor, &got, &entry)); /* to "alice" */
  CHECK(is(got, NAME("alice")));
  /* In other the first name after "alice" is "bill"; "aaron" sorts before the cursor's position. */
  CHECK(next_name(other, cursor, &got, &entry));
  CHECK(is(got, NAME("bill")));
  kestrom_contacts_free(other);
  /* ... and in the first book again from "bill". */
  CHECK(next_name(book, cursor, &got, &entry));
  CHECK(is(got, NAME("bob")));
  kestrom_contacts_cursor_free(cursor);
  /* Freeing a null cursor is accepted. */
  kestrom_contacts_cursor_free(NULL);

  /* An empty book has nothing to give. */
  kestrom_contacts* empty = NULL;
  REQUIRE_STATUS(kestrom_contacts_new(&empty), KESTROM_OK);
  REQUIRE_STATUS(kestrom_contacts_cursor_new(&cursor), KESTROM_OK);
  CHECK(!next_name(empty, cursor, &got, &entry));
  kestrom_contacts_cursor_free(cursor);
  kestrom_contacts_free(empty);
  free((void*)longest.bytes);
  kestrom_contacts_free(book);
}

/* A name buffer too small: the size needed, nothing written, and the
 * cursor where it was; the next call with room gives that name. */
static void cursor_with_a_name_buffer_too_small(void) {
  kestrom_contacts* book = NULL;
  REQUIRE_STATUS(kestrom_contacts_new(&book), KESTROM_OK);
  /* 300 bytes, to test a buffer one byte short of a name longer than the short names. */
  name long300 = long_name(300, 'x');
  REQUIRE(long300.bytes != NULL);
  CHECK(pin(book, NAME(""), 1) == KESTROM_PIN_NEW);
  CHECK(pin(book, NAME("Zed"), 2) == KESTROM_PIN_NEW);
  CHECK(pin(book, long300, 3) == KESTROM_PIN_NEW);
  kestrom_contacts_cursor* cursor = NULL;
  REQUIRE_STATUS(kestrom_contacts_cursor_new(&cursor), KESTROM_OK);

  /* The empty name needs no buffer. */
  size_t len = 1;
  bool found = false;
  kestrom_entry entry;
  CHECK_STATUS(kestrom_contacts_next(book, cursor, NULL, 0, &len, &entry, &found), KESTROM_OK);
  CHECK(found && len == 0);

  const struct {
    name expected;
    size_t too_small;
  } steps[] = {{NAME("Zed"), 0}, {NAME("Zed"), 2}, {long300, 299}};
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    char buffer[400];
    memset(buffer, UNTOUCHED, sizeof buffer);
    memset(&entry, UNTOUCHED, sizeof entry);
    len = 0;
    found = true;
    CHECK_STATUS(kestrom_contacts_next(book, cursor, steps[i].too_small == 0 ? NULL : buffer,
                                       steps[i].too_small, &len, &entry, &found),
                 KESTROM_BUFFER_TOO_SMALL);
    /* A name buffer too small gives the length needed, found false, and leaves the buffer
       unwritten. */
    CHECK(len == steps[i].expected.len);
    CHECK(!found);
    CHECK(all_bytes((const uint8_t*)buffer, sizeof buffer, UNTOUCHED));
    /* Room for exactly the name: it comes, the cursor not having moved. */
    CHECK_STATUS(kestrom_contacts_next(book, cursor, buffer, len, &len, &entry, &found),
                 KESTROM_OK);
    CHECK(found);
    CHECK(is((name){buffer, len}, steps[i].expected));
    /* The byte after the name stays UNTOUCHED; buffer is larger than any name here, so buffer[len]
       lies inside it. */
    CHECK((uint8_t)buffer[len] == UNTOUCHED);
    /* The first step got "Zed"; start over to take it again. */
    if (i == 0) {
      kestrom_contacts_cursor_free(cursor);
      REQUIRE_STATUS(kestrom_contacts_cursor_new(&cursor), KESTROM_OK);
      CHECK_STATUS(kestrom_contacts_next(book, cursor, NULL, 0, &len, &entry, &found), KESTROM_OK);
    }
  }
  /* After the 300-byte name the walk is at its end. */
  CHECK_STATUS(kestrom_contacts_next(book, cursor, NULL, 0, &len, &entry, &found), KESTROM_OK);
  CHECK(!found);
  kestrom_contacts_cursor_free(cursor);
  free((void*)long300.bytes);
  kestrom_contacts_free(book);
}

/* Each step sees the book as it is then. */
static void cursor_sees_changes_between_steps(void) {
  kestrom_contacts* book = NULL;
  REQUIRE_STATUS(kestrom_contacts_new(&book), KESTROM_OK);
  CHECK(pin(book, NAME("a"), 1) == KESTROM_PIN_NEW);
  CHECK(pin(book, NAME("c"), 3) == KESTROM_PIN_NEW);
  CHECK(pin(book, NAME("e"), 5) == KESTROM_PIN_NEW);
  kestrom_contacts_cursor* cursor = NULL;
  REQUIRE_STATUS(kestrom_contacts_cursor_new(&cursor), KESTROM_OK);
  name got;
  kestrom_entry entry;
  bool done = false;

  /* The walk sees a, and then b, pinned after the cursor had passed a. */
  CHECK(next_name(book, cursor, &got, &entry) && is(got, NAME("a")));
  /* Pinned after the cursor: seen. */
  CHECK(pin(book, NAME("b"), 2) == KESTROM_PIN_NEW);
  CHECK(next_name(book, cursor, &got, &entry) && is(got, NAME("b")));
  /* The cursor's own name forgotten, and one pinned before it: the walk
   * goes on after the forgotten name, without the new one. */
  CHECK_STATUS(kestrom_contacts_forget(book, "b", 1, &done), KESTROM_OK);
  CHECK(pin(book, NAME("aa"), 9) == KESTROM_PIN_NEW);
  CHECK(next_name(book, cursor, &got, &entry) && is(got, NAME("c")));
  /* Ahead of the cursor: one forgotten, one pinned, a root set. */
  CHECK_STATUS(kestrom_contacts_forget(book, "e", 1, &done), KESTROM_OK);
  CHECK(pin(book, NAME("d"), 4) == KESTROM_PIN_NEW);
  uint8_t root[KESTROM_ROOT_SIZE];
  memset(root, 0x5E, sizeof root);
  CHECK_STATUS(kestrom_contacts_establish_root(book, "d", 1, root, &done), KESTROM_OK);
  CHECK(next_name(book, cursor, &got, &entry) && is(got, NAME("d")));
  CHECK(entry.has_root);
  CHECK_BYTES(entry.root, sizeof entry.root, root, sizeof root);
  CHECK(!next_name(book, cursor, &got, &entry));
  /* Past the end, a name pinned after the last one still comes. */
  CHECK(pin(book, NAME("f"), 6) == KESTROM_PIN_NEW);
  CHECK(next_name(book, cursor, &got, &entry) && is(got, NAME("f")));
  kestrom_contacts_cursor_free(cursor);
  kestrom_contacts_free(book);
}

/* seal_book seals |book| into a new buffer of its blob size, which the
 * caller frees; *len is what was written. */
static uint8_t* seal_book(const kestrom_contacts* book, const uint8_t key[KESTROM_KEY_SIZE],
                          size_t* len) {
  const size_t size = blob_size_of(book);
  uint8_t* blob = malloc(size);
  *len = 0;
  if (blob == NULL) return NULL;
  CHECK_STATUS(kestrom_contacts_to_encrypted(book, key, blob, size, len), KESTROM_OK);
  return blob;
}

/* After every kind of change, the size function gives the blob's length. */
static void blob_size_is_always_the_blob_size(void) {
  uint8_t key[KESTROM_KEY_SIZE];
  fill_key(key, 0x42);
  kestrom_contacts* book = NULL;
  REQUIRE_STATUS(kestrom_contacts_new(&book), KESTROM_OK);
  name long300 = long_name(300, 'x');
  name longest = long_name(KESTROM_MAX_NAME_SIZE, 'y');
  REQUIRE(long300.bytes != NULL && longest.bytes != NULL);
  uint8_t a[KESTROM_PUBLIC_KEY_SIZE];
  uint8_t b[KESTROM_PUBLIC_KEY_SIZE];
  key_of(0xA1, a);
  key_of(0xB1, b);
  kestrom_pin_result result;
  bool done = false;

  /* Fourteen steps, each changing the book further; after each the book is sealed and read back,
     and the blob's length must equal the size query both for the book and for the copy read back. */
  for (int step = 0; step < 14; ++step) {
    const char* what = "";
    switch (step) {
      case 0:
        what = "the empty book";
        break;
      case 1:
        what = "one contact";
        /* Statuses of the changes in this switch are not checked: each step tests only that the
           size tracks whatever the book became. */
        pin(book, NAME("alice"), 0xA1);
        break;
      case 2:
        what = "a 300-byte name";
        pin(book, long300, 0xA1);
        break;
      case 3:
        what = "the empty name";
        pin(book, NAME(""), 0xA1);
        break;
      case 4:
        what = "a root";
        kestrom_contacts_establish_root(book, "alice", 5, a, &done);
        break;
      case 5:
        what = "a root refused";
        /* b as a second root for alice, who already has one: refused. */
        kestrom_contacts_establish_root(book, "alice", 5, b, &done);
        break;
      case 6:
        what = "verified";
        kestrom_contacts_mark_verified(book, "alice", 5, a, &done);
        break;
      case 7:
        what = "a key replaced, the root dropped";
        kestrom_contacts_replace_key(book, "alice", 5, b, &done);
        break;
      case 8:
        what = "a root again";
        kestrom_contacts_establish_root(book, "alice", 5, a, &done);
        break;
      case 9:
        what = "a changed key reported";
        /* Since step 7 alice's key is b, so pinning a reports a change and leaves the book as it
           was. */
        kestrom_contacts_verify_or_pin(book, "alice", 5, a, &result, NULL);
        break;
      case 10:
        what = "an invalid name refused";
        /* An invalid name, refused without change. */
        kestrom_contacts_verify_or_pin(book, "\xff", 1, a, &result, NULL);
        break;
      case 11:
        what = "the longest name";
        pin(book, longest, 0xB1);
        break;
      case 12:
        what = "a contact with a root forgotten";
        kestrom_contacts_forget(book, "alice", 5, &done);
        break;
      case 13:
        what = "the longest name forgotten";
        kestrom_contacts_forget(book, longest.bytes, longest.len, &done);
        break;
    }
    c_test_note(what);
    size_t len = 0;
    uint8_t* blob = seal_book(book, key, &len);
    REQUIRE(blob != NULL);
    CHECK(len == blob_size_of(book));
    kestrom_contacts* back = NULL;
    CHECK_STATUS(kestrom_contacts_from_encrypted(key, blob, len, &back), KESTROM_OK);
    /* The copy read back has as many contacts as the book. */
    CHECK(back != NULL && count_of(back) == count_of(book));
    CHECK(blob_size_of(back) == len);
    kestrom_contacts_free(back);
    free(blob);
  }
  free((void*)long300.bytes);
  free((void*)longest.bytes);
  kestrom_contacts_free(book);
}

/* Walks both books in step with a cursor each and gives true only when every step brings the same
   found flag, name bytes, key, verified flag, root flag and root, up to both ending together. */
static bool same_walk(const kestrom_contacts* a, const kestrom_contacts* b) {
  kestrom_contacts_cursor* ca = NULL;
  kestrom_contacts_cursor* cb = NULL;
  bool same = kestrom_contacts_cursor_new(&ca) == KESTROM_OK &&
              kestrom_contacts_cursor_new(&cb) == KESTROM_OK;
  /* A second buffer, as large as name_buffer, so the two names of one step can be compared. */
  static char other_buffer[KESTROM_MAX_NAME_SIZE];
  while (same) {
    size_t la = 0;
    size_t lb = 0;
    bool fa = false;
    bool fb = false;
    kestrom_entry ea;
    kestrom_entry eb;
    same = kestrom_contacts_next(a, ca, name_buffer, sizeof name_buffer, &la, &ea, &fa) ==
               KESTROM_OK &&
           kestrom_contacts_next(b, cb, other_buffer, sizeof other_buffer, &lb, &eb, &fb) ==
               KESTROM_OK &&
           fa == fb;
    /* Stops at a difference, a failed call, or when both walks have ended. */
    if (!same || !fa) break;
    same = la == lb && memcmp(name_buffer, other_buffer, la) == 0 &&
           memcmp(ea.pubkey, eb.pubkey, sizeof ea.pubkey) == 0 && ea.verified == eb.verified &&
           ea.has_root == eb.has_root && memcmp(ea.root, eb.root, sizeof ea.root) == 0;
  }
  kestrom_contacts_cursor_free(ca);
  kestrom_contacts_cursor_free(cb);
  return same;
}

static void blob_round_trips(void) {
  uint8_t key[KESTROM_KEY_SIZE];
  fill_key(key, 0x42);
  kestrom_contacts* book = NULL;
  REQUIRE_STATUS(kestrom_contacts_new(&book), KESTROM_OK);
  uint8_t root[KESTROM_ROOT_SIZE];
  memset(root, 0x5E, sizeof root);
  uint8_t key_b[KESTROM_PUBLIC_KEY_SIZE];
  key_of(0xB0, key_b);
  bool done = false;
  pin(book, NAME(""), 0x01);
  pin(book, NAME("alice"), 0xA1);
  pin(book, NAME("bob"), 0xB0);
  pin(book, NAME("a\0b"), 0xC0);
  pin(book, NAME("\xc3\x89mile"), 0xE0);
  CHECK_STATUS(kestrom_contacts_establish_root(book, "alice", 5, root, &done), KESTROM_OK);
  CHECK_STATUS(kestrom_contacts_mark_verified(book, "bob", 3, key_b, &done), KESTROM_OK);

  size_t first_len = 0;
  size_t second_len = 0;
  uint8_t* first = seal_book(book, key, &first_len);
  uint8_t* second = seal_book(book, key, &second_len);
  REQUIRE(first != NULL && second != NULL);
  /* Two seals of the same book under the same key have the same length but differ in their bytes. */
  CHECK(first_len == second_len && memcmp(first, second, first_len) != 0);

  kestrom_contacts* back = NULL;
  REQUIRE_STATUS(kestrom_contacts_from_encrypted(key, first, first_len, &back), KESTROM_OK);
  REQUIRE(back != NULL);
  /* The five pinned contacts, including the empty name and the name with a NUL. */
  CHECK(count_of(back) == 5);
  CHECK(same_walk(book, back));
  /* A new, independent book. */
  CHECK_STATUS(kestrom_contacts_forget(back, "alice", 5, &done), KESTROM_OK);
  CHECK(done && count_of(book) == 5);
  kestrom_contacts_free(back);
  /* Read after book is freed, so the root found below comes from the blob alone. */
  REQUIRE_STATUS(kestrom_contacts_from_encrypted(key, second, second_len, &back), KESTROM_OK);
  kestrom_contacts_free(book);
  bool present = false;
  uint8_t got[KESTROM_ROOT_SIZE];
  CHECK_STATUS(kestrom_contacts_root(back, "alice", 5, got, &present), KESTROM_OK);
  CHECK(present);
  CHECK_BYTES(got, sizeof got, root, sizeof root);
  kestrom_contacts_free(back);
  free(first);
  free(second);
}

/* The label that seal_record seals records under; the good record sealed with it at the end of
   blob_refuses_every_other_blob reads back, so contacts blobs open under this label. */
static const char kContactsLabel[] = "kestrom/contacts-at-rest/v1";

/* seal_record seals a contacts record of the caller's making, so that the
 * reader gets it past the tag. */
static size_t seal_record(const uint8_t key[KESTROM_KEY_SIZE], const uint8_t* record, size_t len,
                          uint8_t* out, size_t capacity) {
  size_t out_len = 0;
  CHECK_STATUS(kestrom_seal_at_rest(key, (const uint8_t*)kContactsLabel, strlen(kContactsLabel),
                                    record, len, out, capacity, &out_len),
               KESTROM_OK);
  return out_len;
}

/* A non-null pointer the test never dereferences; put in an out parameter beforehand, so finding
   NULL afterwards shows the function wrote it. */
static kestrom_contacts* not_null(void) {
  static int somewhere;
  return (kestrom_contacts*)(void*)&somewhere;
}

static void blob_refuses_every_other_blob(void) {
  uint8_t key[KESTROM_KEY_SIZE];
  uint8_t other_key[KESTROM_KEY_SIZE];
  fill_key(key, 0x42);
  fill_key(other_key, 0x43);
  kestrom_contacts* book = NULL;
  REQUIRE_STATUS(kestrom_contacts_new(&book), KESTROM_OK);
  pin(book, NAME("alice"), 0xA1);
  size_t len = 0;
  uint8_t* blob = seal_book(book, key, &len);
  REQUIRE(blob != NULL);
  kestrom_contacts_free(book);

  /* A record of one valid entry, "a" with a key, verified, no root, and a
   * byte past its end; each row below changes one thing of it. */
  uint8_t entry[1 + 2 + 1 + 32 + 2 + 1];
  entry[0] = 1;
  entry[1] = 0;
  entry[2] = 1;
  entry[3] = 'a';
  memset(entry + 4, 0xA1, 32);
  entry[36] = 1;
  entry[37] = 0;
  entry[38] = 0;
  /* 38 bytes, the spare byte left out; only the row for a byte after the last entry seals 39
     bytes. */
  const size_t entry_len = 38;
  const struct {
    const char* what;
    size_t len;
    int at;
    uint8_t value;
  } records[] = {
      {"an empty record", 0, -1, 0},
      {"another version", entry_len, 0, 2},
      {"a name length cut short", 2, -1, 0},
      {"a name longer than the record", entry_len, 2, 200},
      {"no flags", 36, -1, 0},
      {"a verified flag of 2", entry_len, 36, 2},
      {"a root flag of 2", entry_len, 37, 2},
      {"a root announced, missing", entry_len, 37, 1},
      {"a name that is not UTF-8", entry_len, 3, 0xFF},
      {"a byte after the last entry", entry_len + 1, -1, 0},
  };
  for (size_t i = 0; i < sizeof records / sizeof records[0]; ++i) {
    c_test_note(records[i].what);
    uint8_t record[sizeof entry];
    memcpy(record, entry, sizeof record);
    if (records[i].at >= 0) record[records[i].at] = records[i].value;
    uint8_t sealed[sizeof entry + KESTROM_ENVELOPE_OVERHEAD];
    const size_t sealed_len = seal_record(key, record, records[i].len, sealed, sizeof sealed);
    kestrom_contacts* out = not_null();
    /* Every bad record gives KESTROM_ABSENT, as a blob that does not open does, and the result is
       set to NULL. */
    CHECK_STATUS(kestrom_contacts_from_encrypted(key, sealed, sealed_len, &out), KESTROM_ABSENT);
    CHECK(out == NULL);
  }

  uint8_t identity_blob[KESTROM_IDENTITY_BLOB_SIZE];
  kestrom_identity* id = NULL;
  size_t identity_len = 0;
  REQUIRE_STATUS(kestrom_identity_generate(&id), KESTROM_OK);
  REQUIRE_STATUS(
      kestrom_identity_to_encrypted(id, key, identity_blob, sizeof identity_blob, &identity_len),
      KESTROM_OK);
  kestrom_identity_free(id);
  /* One byte more than the blob, so the row that appends a byte has room; the appended byte is 0. */
  uint8_t* flipped = malloc(len + 1);
  REQUIRE(flipped != NULL);
  const struct {
    const char* what;
    const uint8_t* key;
    long flip;
    long len_change;
    const uint8_t* blob;
    size_t blob_len;
  } blobs[] = {
      {"another key", other_key, -1, 0, blob, len},
      {"salt changed", key, 0, 0, blob, len},
      {"record changed", key, KESTROM_SALT_SIZE, 0, blob, len},
      {"tag changed", key, (long)len - 1, 0, blob, len},
      {"one byte cut", key, -1, -1, blob, len},
      {"one byte appended", key, -1, 1, blob, len},
      {"an identity blob", key, -1, 0, identity_blob, identity_len},
      {"null and empty", key, -1, 0, NULL, 0},
  };
  for (size_t i = 0; i < sizeof blobs / sizeof blobs[0]; ++i) {
    c_test_note(blobs[i].what);
    const uint8_t* input = blobs[i].blob;
    /* The null row is passed as it stands, a null blob of length 0. */
    if (input != NULL) {
      memcpy(flipped, input, blobs[i].blob_len);
      flipped[blobs[i].blob_len] = 0;
      if (blobs[i].flip >= 0) flipped[blobs[i].flip] ^= 1;
      input = flipped;
    }
    kestrom_contacts* out = not_null();
    CHECK_STATUS(
        kestrom_contacts_from_encrypted(
            blobs[i].key, input, (size_t)((long)blobs[i].blob_len + blobs[i].len_change), &out),
        KESTROM_ABSENT);
    CHECK(out == NULL);
  }
  c_test_note(NULL);
  free(flipped);
  free(blob);

  /* The reader does take a record of one entry: the rows above fail for
   * their one change. */
  uint8_t good[sizeof entry + KESTROM_ENVELOPE_OVERHEAD];
  const size_t good_len = seal_record(key, entry, entry_len, good, sizeof good);
  kestrom_contacts* out = NULL;
  CHECK_STATUS(kestrom_contacts_from_encrypted(key, good, good_len, &out), KESTROM_OK);
  kestrom_entry read;
  bool found = false;
  CHECK_STATUS(kestrom_contacts_find(out, "a", 1, &read, &found), KESTROM_OK);
  /* The verified flag 1 is read as verified, and the root flag 0 as no root. */
  CHECK(found && read.verified && !read.has_root);
  kestrom_contacts_free(out);
}

static void contacts_null_arguments_are_refused(void) {
  uint8_t key[KESTROM_KEY_SIZE];
  fill_key(key, 0x42);
  kestrom_contacts* book = NULL;
  REQUIRE_STATUS(kestrom_contacts_new(&book), KESTROM_OK);
  pin(book, NAME("alice"), 0xA1);
  kestrom_contacts_cursor* cursor = NULL;
  REQUIRE_STATUS(kestrom_contacts_cursor_new(&cursor), KESTROM_OK);
  size_t len = 0;
  uint8_t* blob = seal_book(book, key, &len);
  REQUIRE(blob != NULL);

  uint8_t k[KESTROM_PUBLIC_KEY_SIZE];
  key_of(0xA1, k);
  uint8_t out[64];
  memset(out, UNTOUCHED, sizeof out);
  char name_out[8];
  memset(name_out, UNTOUCHED, sizeof name_out);
  size_t out_len = 0;
  size_t size = 0;
  bool flag = false;
  kestrom_pin_result result;
  kestrom_entry entry;
  /* Preset to not_null so a NULL afterwards shows from_encrypted wrote it. */
  kestrom_contacts* made[2] = {not_null(), not_null()};
  const struct {
    const char* what;
    kestrom_status status;
  } cases[] = {
      {"new: null result", kestrom_contacts_new(NULL)},
      {"is_valid_name: null name of 5 bytes", kestrom_is_valid_name(NULL, 5, &flag)},
      {"is_valid_name: null result", kestrom_is_valid_name("alice", 5, NULL)},
      {"verify_or_pin: null book",
       kestrom_contacts_verify_or_pin(NULL, "alice", 5, k, &result, NULL)},
      {"verify_or_pin: null name of 5 bytes",
       kestrom_contacts_verify_or_pin(book, NULL, 5, k, &result, NULL)},
      {"verify_or_pin: null key",
       kestrom_contacts_verify_or_pin(book, "alice", 5, NULL, &result, NULL)},
      {"verify_or_pin: null result",
       kestrom_contacts_verify_or_pin(book, "alice", 5, k, NULL, NULL)},
      {"establish_root: null book", kestrom_contacts_establish_root(NULL, "alice", 5, k, &flag)},
      {"establish_root: null name of 5 bytes",
       kestrom_contacts_establish_root(book, NULL, 5, k, &flag)},
      {"establish_root: null root", kestrom_contacts_establish_root(book, "alice", 5, NULL, &flag)},
      {"establish_root: null result", kestrom_contacts_establish_root(book, "alice", 5, k, NULL)},
      {"mark_verified: null book", kestrom_contacts_mark_verified(NULL, "alice", 5, k, &flag)},
      {"mark_verified: null name of 5 bytes",
       kestrom_contacts_mark_verified(book, NULL, 5, k, &flag)},
      {"mark_verified: null key", kestrom_contacts_mark_verified(book, "alice", 5, NULL, &flag)},
      {"mark_verified: null result", kestrom_contacts_mark_verified(book, "alice", 5, k, NULL)},
      {"replace_key: null book", kestrom_contacts_replace_key(NULL, "alice", 5, k, &flag)},
      {"replace_key: null name of 5 bytes", kestrom_contacts_replace_key(book, NULL, 5, k, &flag)},
      {"replace_key: null key", kestrom_contacts_replace_key(book, "alice", 5, NULL, &flag)},
      {"replace_key: null result", kestrom_contacts_replace_key(book, "alice", 5, k, NULL)},
      {"forget: null book", kestrom_contacts_forget(NULL, "alice", 5, &flag)},
      {"forget: null name of 5 bytes", kestrom_contacts_forget(book, NULL, 5, &flag)},
      {"forget: null result", kestrom_contacts_forget(book, "alice", 5, NULL)},
      {"root: null book", kestrom_contacts_root(NULL, "alice", 5, out, &flag)},
      {"root: null name of 5 bytes", kestrom_contacts_root(book, NULL, 5, out, &flag)},
      {"root: null out", kestrom_contacts_root(book, "alice", 5, NULL, &flag)},
      {"root: null result", kestrom_contacts_root(book, "alice", 5, out, NULL)},
      {"find: null book", kestrom_contacts_find(NULL, "alice", 5, &entry, &flag)},
      {"find: null name of 5 bytes", kestrom_contacts_find(book, NULL, 5, &entry, &flag)},
      {"find: null entry", kestrom_contacts_find(book, "alice", 5, NULL, &flag)},
      {"find: null result", kestrom_contacts_find(book, "alice", 5, &entry, NULL)},
      {"count: null book", kestrom_contacts_count(NULL, &size)},
      {"count: null result", kestrom_contacts_count(book, NULL)},
      {"cursor_new: null result", kestrom_contacts_cursor_new(NULL)},
      {"next: null book", kestrom_contacts_next(NULL, cursor, name_out, 8, &len, &entry, &flag)},
      {"next: null cursor", kestrom_contacts_next(book, NULL, name_out, 8, &len, &entry, &flag)},
      {"next: null name of 8 bytes",
       kestrom_contacts_next(book, cursor, NULL, 8, &len, &entry, &flag)},
      {"next: null name_len",
       kestrom_contacts_next(book, cursor, name_out, 8, NULL, &entry, &flag)},
      {"next: null entry", kestrom_contacts_next(book, cursor, name_out, 8, &len, NULL, &flag)},
      {"next: null found", kestrom_contacts_next(book, cursor, name_out, 8, &len, &entry, NULL)},
      {"blob_size: null book", kestrom_contacts_blob_size(NULL, &size)},
      {"blob_size: null result", kestrom_contacts_blob_size(book, NULL)},
      {"to_encrypted: null book",
       kestrom_contacts_to_encrypted(NULL, key, out, sizeof out, &out_len)},
      {"to_encrypted: null key",
       kestrom_contacts_to_encrypted(book, NULL, out, sizeof out, &out_len)},
      {"to_encrypted: null out of 64 bytes",
       kestrom_contacts_to_encrypted(book, key, NULL, sizeof out, &out_len)},
      {"to_encrypted: null out_len",
       kestrom_contacts_to_encrypted(book, key, out, sizeof out, NULL)},
      {"from_encrypted: null key", kestrom_contacts_from_encrypted(NULL, blob, len, &made[0])},
      {"from_encrypted: null blob of its length",
       kestrom_contacts_from_encrypted(key, NULL, len, &made[1])},
      {"from_encrypted: null result", kestrom_contacts_from_encrypted(key, blob, len, NULL)},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    c_test_note(cases[i].what);
    CHECK_STATUS(cases[i].status, KESTROM_INVALID_ARGUMENT);
  }
  c_test_note(NULL);
  /* None of the refused calls wrote out or name_out, and both refused reads set their result to
     NULL. */
  CHECK(all_bytes(out, sizeof out, UNTOUCHED));
  CHECK(all_bytes((const uint8_t*)name_out, sizeof name_out, UNTOUCHED));
  CHECK(made[0] == NULL && made[1] == NULL);
  /* Nothing was changed, and the cursor did not move. */
  CHECK(count_of(book) == 1);
  /* The first step of the cursor still gives alice, so the refused next calls did not move it; the
     name is read from name_buffer. */
  CHECK(next_name(book, cursor, &(name){NULL, 0}, &entry));
  CHECK(is((name){name_buffer, 5}, NAME("alice")));

  /* Freeing a null book is accepted. */
  kestrom_contacts_free(NULL);
  kestrom_contacts_cursor_free(cursor);
  kestrom_contacts_free(book);
  free(blob);
}

const c_test_case contacts_cases[] = {
    {"contacts.pinning_reports_new_known_and_changed", pinning_reports_new_known_and_changed,
     C_TEST_PLAIN},
    {"contacts.invalid_names_are_refused_and_change_nothing",
     invalid_names_are_refused_and_change_nothing, C_TEST_PLAIN},
    {"contacts.trust_lifecycle", trust_lifecycle, C_TEST_PLAIN},
    {"contacts.cursor_walks_in_name_order", cursor_walks_in_name_order, C_TEST_PLAIN},
    {"contacts.cursor_with_a_name_buffer_too_small", cursor_with_a_name_buffer_too_small,
     C_TEST_PLAIN},
    {"contacts.cursor_sees_changes_between_steps", cursor_sees_changes_between_steps, C_TEST_PLAIN},
    {"contacts.blob_size_is_always_the_blob_size", blob_size_is_always_the_blob_size, C_TEST_PLAIN},
    {"contacts.blob_round_trips", blob_round_trips, C_TEST_PLAIN},
    {"contacts.blob_refuses_every_other_blob", blob_refuses_every_other_blob, C_TEST_PLAIN},
    {"contacts.null_arguments_are_refused", contacts_null_arguments_are_refused, C_TEST_PLAIN},
};
const size_t contacts_case_count = sizeof contacts_cases / sizeof contacts_cases[0];

/* The caller's output buffers, for every function that writes a
 * variable-length output: too small by one byte, exact, larger by one byte,
 * and the size query with no buffer at all. */
#include <stdlib.h>
#include <string.h>

#include "suites.h"

/* What every output function is called with. */
typedef struct fixture {
  uint8_t key[KESTROM_KEY_SIZE];
  uint8_t nonce[KESTROM_NONCE_SIZE];
  uint8_t plaintext[40];
  uint8_t sealed[40 + KESTROM_TAG_SIZE];
  size_t sealed_len;
  uint8_t envelope[40 + KESTROM_ENVELOPE_OVERHEAD];
  size_t envelope_len;
  kestrom_identity* identity;
  kestrom_contacts* book;
} fixture;

static fixture f;

static const char kLabel[] = "app/notes-at-rest/v1";
#define LABEL (const uint8_t*)kLabel, strlen(kLabel)

static bool make_fixture(void) {
  memset(&f, 0, sizeof f);
  fill_key(f.key, 0x42);
  for (size_t i = 0; i < sizeof f.plaintext; ++i) f.plaintext[i] = (uint8_t)(i + 1);
  if (kestrom_seal(f.key, f.nonce, NULL, 0, f.plaintext, sizeof f.plaintext, f.sealed,
                   sizeof f.sealed, &f.sealed_len) != KESTROM_OK ||
      kestrom_seal_at_rest(f.key, LABEL, f.plaintext, sizeof f.plaintext, f.envelope,
                           sizeof f.envelope, &f.envelope_len) != KESTROM_OK ||
      kestrom_identity_generate(&f.identity) != KESTROM_OK ||
      kestrom_contacts_new(&f.book) != KESTROM_OK) {
    return false;
  }
  uint8_t peer[KESTROM_PUBLIC_KEY_SIZE];
  memset(peer, 0xA1, sizeof peer);
  kestrom_pin_result result;
  return kestrom_contacts_verify_or_pin(f.book, "alice", 5, peer, &result, NULL) == KESTROM_OK;
}

static void free_fixture(void) {
  kestrom_identity_free(f.identity);
  kestrom_contacts_free(f.book);
}

static kestrom_status call_seal(uint8_t* out, size_t capacity, size_t* out_len) {
  return kestrom_seal(f.key, f.nonce, NULL, 0, f.plaintext, sizeof f.plaintext, out, capacity,
                      out_len);
}
static kestrom_status call_open(uint8_t* out, size_t capacity, size_t* out_len) {
  return kestrom_open(f.key, f.nonce, NULL, 0, f.sealed, f.sealed_len, out, capacity, out_len);
}
static kestrom_status call_seal_at_rest(uint8_t* out, size_t capacity, size_t* out_len) {
  return kestrom_seal_at_rest(f.key, LABEL, f.plaintext, sizeof f.plaintext, out, capacity,
                              out_len);
}
static kestrom_status call_open_at_rest(uint8_t* out, size_t capacity, size_t* out_len) {
  return kestrom_open_at_rest(f.key, LABEL, f.envelope, f.envelope_len, out, capacity, out_len);
}
static kestrom_status call_identity_blob(uint8_t* out, size_t capacity, size_t* out_len) {
  return kestrom_identity_to_encrypted(f.identity, f.key, out, capacity, out_len);
}
static kestrom_status call_contacts_blob(uint8_t* out, size_t capacity, size_t* out_len) {
  return kestrom_contacts_to_encrypted(f.book, f.key, out, capacity, out_len);
}

/* is_right tells whether the |n| bytes an output function wrote are what it
 * should have written. */
static bool seal_is_right(const uint8_t* out, size_t n) {
  return n == f.sealed_len && memcmp(out, f.sealed, n) == 0;
}
static bool plaintext_is_right(const uint8_t* out, size_t n) {
  return n == sizeof f.plaintext && memcmp(out, f.plaintext, n) == 0;
}
static bool envelope_is_right(const uint8_t* out, size_t n) {
  uint8_t opened[sizeof f.plaintext];
  size_t opened_len = 0;
  return kestrom_open_at_rest(f.key, LABEL, out, n, opened, sizeof opened, &opened_len) ==
             KESTROM_OK &&
         plaintext_is_right(opened, opened_len);
}
static bool identity_blob_is_right(const uint8_t* out, size_t n) {
  kestrom_identity* back = NULL;
  uint8_t expected[KESTROM_PUBLIC_KEY_SIZE];
  uint8_t got[KESTROM_PUBLIC_KEY_SIZE];
  const bool right = kestrom_identity_from_encrypted(f.key, out, n, &back) == KESTROM_OK &&
                     kestrom_identity_public_key(f.identity, expected) == KESTROM_OK &&
                     kestrom_identity_public_key(back, got) == KESTROM_OK &&
                     memcmp(expected, got, sizeof got) == 0;
  kestrom_identity_free(back);
  return right;
}
static bool contacts_blob_is_right(const uint8_t* out, size_t n) {
  kestrom_contacts* back = NULL;
  kestrom_entry entry;
  bool found = false;
  const bool right = kestrom_contacts_from_encrypted(f.key, out, n, &back) == KESTROM_OK &&
                     kestrom_contacts_find(back, "alice", 5, &entry, &found) == KESTROM_OK && found;
  kestrom_contacts_free(back);
  return right;
}

static size_t sealed_size(void) {
  return kestrom_sealed_size(sizeof f.plaintext);
}
static size_t opened_size(void) {
  return kestrom_opened_size(f.sealed_len);
}
static size_t envelope_size(void) {
  return kestrom_envelope_size(sizeof f.plaintext);
}
static size_t plaintext_size(void) {
  return kestrom_plaintext_size(f.envelope_len);
}
static size_t identity_blob_size(void) {
  return KESTROM_IDENTITY_BLOB_SIZE;
}
static size_t contacts_blob_size(void) {
  size_t size = 0;
  return kestrom_contacts_blob_size(f.book, &size) == KESTROM_OK ? size : 0;
}

/* Each output function: how to call it, the size its size function gives,
 * and how to tell that what it wrote is right. */
typedef struct output_function {
  const char* name;
  kestrom_status (*call)(uint8_t* out, size_t capacity, size_t* out_len);
  size_t (*needed)(void);
  bool (*is_right)(const uint8_t* out, size_t n);
} output_function;

static const output_function kOutputs[] = {
    {"kestrom_seal", call_seal, sealed_size, seal_is_right},
    {"kestrom_open", call_open, opened_size, plaintext_is_right},
    {"kestrom_seal_at_rest", call_seal_at_rest, envelope_size, envelope_is_right},
    {"kestrom_open_at_rest", call_open_at_rest, plaintext_size, plaintext_is_right},
    {"kestrom_identity_to_encrypted", call_identity_blob, identity_blob_size,
     identity_blob_is_right},
    {"kestrom_contacts_to_encrypted", call_contacts_blob, contacts_blob_size,
     contacts_blob_is_right},
};

/* One byte short: nothing written, and the size needed given back. One
 * byte over: the output, and the byte past it as it was. */
static void every_output_takes_its_exact_size_and_no_less(void) {
  REQUIRE(make_fixture());
  for (size_t i = 0; i < sizeof kOutputs / sizeof kOutputs[0]; ++i) {
    const output_function* o = &kOutputs[i];
    c_test_note(o->name);
    const size_t needed = o->needed();
    REQUIRE(needed > 1);
    uint8_t* buffer = malloc(needed + 1);
    REQUIRE(buffer != NULL);

    memset(buffer, UNTOUCHED, needed + 1);
    size_t out_len = 0;
    CHECK_STATUS(o->call(buffer, needed - 1, &out_len), KESTROM_BUFFER_TOO_SMALL);
    CHECK(out_len == needed);
    CHECK(all_bytes(buffer, needed + 1, UNTOUCHED));

    /* The size query: no buffer at all. */
    out_len = 0;
    CHECK_STATUS(o->call(NULL, 0, &out_len), KESTROM_BUFFER_TOO_SMALL);
    CHECK(out_len == needed);

    out_len = 0;
    CHECK_STATUS(o->call(buffer, needed + 1, &out_len), KESTROM_OK);
    CHECK(out_len == needed);
    CHECK(buffer[needed] == UNTOUCHED);
    CHECK(o->is_right(buffer, out_len));

    memset(buffer, UNTOUCHED, needed + 1);
    out_len = 0;
    CHECK_STATUS(o->call(buffer, needed, &out_len), KESTROM_OK);
    CHECK(out_len == needed);
    CHECK(o->is_right(buffer, out_len));
    free(buffer);
  }
  free_fixture();
}

const c_test_case buffer_cases[] = {
    {"buffers.every_output_takes_its_exact_size_and_no_less",
     every_output_takes_its_exact_size_and_no_less, C_TEST_PLAIN},
};
const size_t buffer_case_count = sizeof buffer_cases / sizeof buffer_cases[0];

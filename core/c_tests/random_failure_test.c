/* What the C interface does when the operating system's random source
 * fails. These cases need getrandom(2) to fail: CTest runs them under
 * getrandom_fails, and they fail anywhere else. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>

#include "suites.h"

/* The text every failed draw must leave: "OS CSPRNG: " and the error's. */
static char expected_message[256];

static bool random_source_fails(void) {
  uint8_t probe = 0;
  if (getrandom(&probe, 1, 0) >= 0) return false;
  snprintf(expected_message, sizeof expected_message, "OS CSPRNG: %s", strerror(errno));
  return true;
}

/* The stored identity blob of RFC 8032's TEST 1 seed under a fixed storage
 * key (core/unit/vectors/stored_formats.json): an identity that reading
 * makes without the random source. */
static const char kStorageKey[] =
    "404346494c4f5255585b5e6164676a6d707376797c7f8285888b8e9194979a9d";
static const char kIdentityBlob[] =
    "c0c7ced5dce3eaf1f8ff060d141b2229a5d2ff7e84f8f61ef958957fdd2d674708a48bb486393d6df1cc1f8e00bc"
    "3e81571bb51264e07cd7c53847c9967a008f";
static const char kPublicKey[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

typedef struct state {
  uint8_t key[KESTROM_KEY_SIZE];
  kestrom_identity* identity;
  kestrom_contacts* empty_book;
  kestrom_contacts* book;
} state;

static state s;

static bool make_state(void) {
  hex_decode(kStorageKey, s.key, sizeof s.key);
  uint8_t blob[KESTROM_IDENTITY_BLOB_SIZE];
  const size_t blob_len = hex_decode(kIdentityBlob, blob, sizeof blob);
  uint8_t alice[KESTROM_PUBLIC_KEY_SIZE];
  memset(alice, 0xA1, sizeof alice);
  kestrom_pin_result result;
  return kestrom_identity_from_encrypted(s.key, blob, blob_len, &s.identity) == KESTROM_OK &&
         kestrom_contacts_new(&s.empty_book) == KESTROM_OK &&
         kestrom_contacts_new(&s.book) == KESTROM_OK &&
         kestrom_contacts_verify_or_pin(s.book, "alice", 5, alice, &result, NULL) == KESTROM_OK;
}

static void free_state(void) {
  kestrom_identity_free(s.identity);
  kestrom_contacts_free(s.empty_book);
  kestrom_contacts_free(s.book);
}

/* Each draw writes into a buffer larger than it needs, which a failure must
 * leave all zero. */
#define OUT_CAPACITY 200

static kestrom_status seal_at_rest(uint8_t* out, size_t* out_len, void** handle) {
  (void)handle;
  const uint8_t plaintext[64] = {1};
  return kestrom_seal_at_rest(s.key, (const uint8_t*)"label", 5, plaintext, sizeof plaintext, out,
                              OUT_CAPACITY, out_len);
}
static kestrom_status identity_generate(uint8_t* out, size_t* out_len, void** handle) {
  (void)out;
  (void)out_len;
  kestrom_identity* made = (kestrom_identity*)*handle;
  const kestrom_status status = kestrom_identity_generate(&made);
  *handle = made;
  return status;
}
static kestrom_status identity_to_encrypted(uint8_t* out, size_t* out_len, void** handle) {
  (void)handle;
  return kestrom_identity_to_encrypted(s.identity, s.key, out, OUT_CAPACITY, out_len);
}
static kestrom_status empty_book_to_encrypted(uint8_t* out, size_t* out_len, void** handle) {
  (void)handle;
  return kestrom_contacts_to_encrypted(s.empty_book, s.key, out, OUT_CAPACITY, out_len);
}
static kestrom_status book_to_encrypted(uint8_t* out, size_t* out_len, void** handle) {
  (void)handle;
  return kestrom_contacts_to_encrypted(s.book, s.key, out, OUT_CAPACITY, out_len);
}

typedef struct draw {
  const char* name;
  kestrom_status (*call)(uint8_t* out, size_t* out_len, void** handle);
} draw;

static const draw kDraws[] = {
    {"kestrom_seal_at_rest", seal_at_rest},
    {"kestrom_identity_generate", identity_generate},
    {"kestrom_identity_to_encrypted", identity_to_encrypted},
    {"kestrom_contacts_to_encrypted, empty book", empty_book_to_encrypted},
    {"kestrom_contacts_to_encrypted", book_to_encrypted},
};

/* A draw run on a thread of its own, whose fatal message starts empty: the
 * message it ends with is the draw's own. */
static void* run_draw(void* argument) {
  const draw* d = argument;
  c_test_note(d->name);
  CHECK(strcmp(kestrom_fatal_message(), "") == 0);
  uint8_t out[OUT_CAPACITY];
  memset(out, UNTOUCHED, sizeof out);
  size_t out_len = 1;
  static int somewhere;
  void* handle = &somewhere;
  CHECK_STATUS(d->call(out, &out_len, &handle), KESTROM_RANDOM_SOURCE_FAILED);
  CHECK(strcmp(kestrom_fatal_message(), expected_message) == 0);
  if (d->call == identity_generate) {
    CHECK(handle == NULL);
  } else {
    CHECK(all_bytes(out, sizeof out, 0));
    CHECK(out_len == 0);
  }
  return NULL;
}

static void every_draw_fails_and_leaves_nothing(void) {
  REQUIRE(random_source_fails() && "getrandom works here: run this under getrandom_fails");
  REQUIRE(make_state());
  for (size_t i = 0; i < sizeof kDraws / sizeof kDraws[0]; ++i) {
    pthread_t thread;
    REQUIRE(pthread_create(&thread, NULL, run_draw, (void*)&kDraws[i]) == 0);
    REQUIRE(pthread_join(thread, NULL) == 0);
  }
  c_test_note(NULL);

  /* What needs no random draw still works: reading, signing, kestrom_seal. */
  uint8_t public_key[KESTROM_PUBLIC_KEY_SIZE];
  uint8_t expected_key[KESTROM_PUBLIC_KEY_SIZE];
  hex_decode(kPublicKey, expected_key, sizeof expected_key);
  CHECK_STATUS(kestrom_identity_public_key(s.identity, public_key), KESTROM_OK);
  CHECK_BYTES(public_key, sizeof public_key, expected_key, sizeof expected_key);
  uint8_t signature[KESTROM_SIGNATURE_SIZE];
  CHECK_STATUS(kestrom_identity_sign(s.identity, NULL, 0, signature), KESTROM_OK);
  const uint8_t nonce[KESTROM_NONCE_SIZE] = {0};
  uint8_t sealed[KESTROM_TAG_SIZE];
  size_t sealed_len = 0;
  CHECK_STATUS(kestrom_seal(s.key, nonce, NULL, 0, NULL, 0, sealed, sizeof sealed, &sealed_len),
               KESTROM_OK);
  free_state();
}

/* read_message copies the calling thread's fatal message into |argument|,
 * 256 bytes. */
static void* read_message(void* argument) {
  snprintf(argument, 256, "%s", kestrom_fatal_message());
  return NULL;
}

/* The fatal message belongs to the thread that failed. */
static void fatal_message_is_per_thread(void) {
  REQUIRE(random_source_fails() && "getrandom works here: run this under getrandom_fails");
  kestrom_identity* id = NULL;
  CHECK_STATUS(kestrom_identity_generate(&id), KESTROM_RANDOM_SOURCE_FAILED);
  CHECK(strcmp(kestrom_fatal_message(), expected_message) == 0);
  char other[256] = "not read";
  pthread_t thread;
  REQUIRE(pthread_create(&thread, NULL, read_message, other) == 0);
  REQUIRE(pthread_join(thread, NULL) == 0);
  CHECK(strcmp(other, "") == 0);
  /* A success after the failure leaves its text. */
  kestrom_contacts* book = NULL;
  CHECK_STATUS(kestrom_contacts_new(&book), KESTROM_OK);
  CHECK(strcmp(kestrom_fatal_message(), expected_message) == 0);
  kestrom_contacts_free(book);
}

const c_test_case random_failure_cases[] = {
    {"random_failure.every_draw_fails_and_leaves_nothing", every_draw_fails_and_leaves_nothing,
     C_TEST_FAILING_RANDOM},
    {"random_failure.fatal_message_is_per_thread", fatal_message_is_per_thread,
     C_TEST_FAILING_RANDOM},
};
const size_t random_failure_case_count =
    sizeof random_failure_cases / sizeof random_failure_cases[0];

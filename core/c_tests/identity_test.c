/* The identity through the C interface: RFC 8032 signatures, verification
 * by the strict rules, and the identity blob. */
#include <string.h>

#include "suites.h"

/* An identity blob is the at-rest envelope of the 32-byte seed under this
 * label (the stored format), so that an identity of a known seed can be
 * made here through kestrom_seal_at_rest. */
static const char kIdentityLabel[] = "kestrom/identity-at-rest/v1";

/* identity_of_seed reads back the identity of |seed| from a blob sealed
 * under |key|; NULL when that fails. */
static kestrom_identity* identity_of_seed(const uint8_t key[KESTROM_KEY_SIZE], const uint8_t* seed,
                                          size_t seed_len) {
  /* Room for a seed of up to 64 bytes plus the envelope's overhead; the RFC seeds passed here are
     32 bytes, so the blob actually sealed is 32 + KESTROM_ENVELOPE_OVERHEAD bytes long. */
  uint8_t blob[64 + KESTROM_ENVELOPE_OVERHEAD];
  size_t blob_len = 0;
  kestrom_identity* id = NULL;
  /* The raw seed is sealed exactly as an identity blob stores it and then read back through the
     public reader, so the handle is the identity that seed gives. If sealing fails the reader is
     never called, and either failure returns NULL with no handle left to free. */
  if (kestrom_seal_at_rest(key, (const uint8_t*)kIdentityLabel, strlen(kIdentityLabel), seed,
                           seed_len, blob, sizeof blob, &blob_len) != KESTROM_OK ||
      kestrom_identity_from_encrypted(key, blob, blob_len, &id) != KESTROM_OK) {
    return NULL;
  }
  return id;
}

/* RFC 8032, section 7.1, TEST 1 to TEST 3 (Ed25519): secret key (the seed),
 * public key, message and signature (also in core/unit/vectors/rfc.json). */
static const struct {
  /* Label given to c_test_note before each vector's checks. */
  const char* name;
  /* The seed, public key, message and signature are hex text for hex_decode. TEST 1's message is
     empty, so its decoded length is 0. */
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
} kRfc8032[] = {
    {"RFC 8032 TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
     "f9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"RFC 8032 TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
     "f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"RFC 8032 TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f76098"
     "4dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

/* Each vector's seed becomes an identity under a fixed test key. That identity must give the
   vector's public key and signature byte for byte, and verify must accept the vector's own
   signature. */
static void identity_signs_the_rfc_8032_vectors(void) {
  uint8_t key[KESTROM_KEY_SIZE];
  fill_key(key, 0x61);
  for (size_t i = 0; i < sizeof kRfc8032 / sizeof kRfc8032[0]; ++i) {
    c_test_note(kRfc8032[i].name);
    uint8_t seed[32];
    uint8_t public_key[KESTROM_PUBLIC_KEY_SIZE];
    /* Eight bytes covers every vector message here; the longest, "af82", decodes to two bytes. */
    uint8_t message[8];
    uint8_t signature[KESTROM_SIGNATURE_SIZE];
    hex_decode(kRfc8032[i].seed, seed, sizeof seed);
    hex_decode(kRfc8032[i].public_key, public_key, sizeof public_key);
    /* Only the message keeps its decoded length, which is 0, 1 or 2 bytes across the vectors; the
       seed, key and signature fill their buffers exactly. */
    const size_t message_len = hex_decode(kRfc8032[i].message, message, sizeof message);
    hex_decode(kRfc8032[i].signature, signature, sizeof signature);

    /* REQUIRE ends the case on NULL, since every later call needs the handle. */
    kestrom_identity* id = identity_of_seed(key, seed, sizeof seed);
    REQUIRE(id != NULL);
    uint8_t got_key[KESTROM_PUBLIC_KEY_SIZE];
    CHECK_STATUS(kestrom_identity_public_key(id, got_key), KESTROM_OK);
    CHECK_BYTES(got_key, sizeof got_key, public_key, sizeof public_key);
    uint8_t got_signature[KESTROM_SIGNATURE_SIZE];
    /* Ed25519 signing is deterministic, so the signature made from the seed must equal the
       vector's bytes exactly, not merely verify. */
    CHECK_STATUS(kestrom_identity_sign(id, message, message_len, got_signature), KESTROM_OK);
    CHECK_BYTES(got_signature, sizeof got_signature, signature, sizeof signature);
    bool valid = false;
    /* This verifies the vector's signature rather than got_signature, so a verify fault cannot
       pass just because sign produced a matching signature. */
    CHECK_STATUS(
        kestrom_verify(public_key, message, message_len, signature, sizeof signature, &valid),
        KESTROM_OK);
    CHECK(valid);
    /* Each vector makes and frees its own handle inside the loop. */
    kestrom_identity_free(id);
  }
}

/* A signature verifies for its message and key only, and only whole. */
static void verify_refuses_every_other_signature(void) {
  kestrom_identity* id = NULL;
  kestrom_identity* other = NULL;
  REQUIRE_STATUS(kestrom_identity_generate(&id), KESTROM_OK);
  REQUIRE_STATUS(kestrom_identity_generate(&other), KESTROM_OK);
  uint8_t public_key[KESTROM_PUBLIC_KEY_SIZE];
  uint8_t other_key[KESTROM_PUBLIC_KEY_SIZE];
  REQUIRE_STATUS(kestrom_identity_public_key(id, public_key), KESTROM_OK);
  REQUIRE_STATUS(kestrom_identity_public_key(other, other_key), KESTROM_OK);
  /* The "another key" case below needs the two fresh identities to have distinct public keys. */
  CHECK(memcmp(public_key, other_key, sizeof other_key) != 0);

  const uint8_t message[] = "prekey 1";
  const size_t message_len = sizeof message - 1;
  /* One byte longer than a signature, so the "one byte more" case can pass 65 bytes from this
     array; the extra byte is given a defined value right after signing. */
  uint8_t signature[KESTROM_SIGNATURE_SIZE + 1];
  REQUIRE_STATUS(kestrom_identity_sign(id, message, message_len, signature), KESTROM_OK);
  signature[KESTROM_SIGNATURE_SIZE] = 0;
  uint8_t again[KESTROM_SIGNATURE_SIZE];
  /* Signing the same message twice must give the same 64 bytes, since Ed25519 signing is
     deterministic. */
  REQUIRE_STATUS(kestrom_identity_sign(id, message, message_len, again), KESTROM_OK);
  CHECK_BYTES(again, sizeof again, signature, KESTROM_SIGNATURE_SIZE);

  uint8_t flipped_r[KESTROM_SIGNATURE_SIZE];
  uint8_t flipped_s[KESTROM_SIGNATURE_SIZE];
  memcpy(flipped_r, signature, sizeof flipped_r);
  memcpy(flipped_s, signature, sizeof flipped_s);
  /* Byte 0 lies in the R half of an Ed25519 signature and the last byte in the S half. Flipping
     one low bit in each shows that a change to either half is caught. */
  flipped_r[0] ^= 1;
  flipped_s[KESTROM_SIGNATURE_SIZE - 1] ^= 1;
  const uint8_t other_message[] = "prekey 2";
  bool valid[8];
  /* Every verdict starts true, so a case expecting false passes only if verify actually wrote
     false. */
  memset(valid, 1, sizeof valid);
  /* All eight verify calls run while this array is initialised, before any check. Row i writes
     valid[i], so the rows and valid's indexes must stay paired. */
  const struct {
    const char* what;
    kestrom_status status;
    bool expected;
  } cases[] = {
      {"the signature", kestrom_verify(public_key, message, message_len, signature, 64, &valid[0]),
       true},
      {"another message",
       kestrom_verify(public_key, other_message, message_len, signature, 64, &valid[1]), false},
      {"another key", kestrom_verify(other_key, message, message_len, signature, 64, &valid[2]),
       false},
      {"R changed", kestrom_verify(public_key, message, message_len, flipped_r, 64, &valid[3]),
       false},
      {"S changed", kestrom_verify(public_key, message, message_len, flipped_s, 64, &valid[4]),
       false},
      {"one byte short", kestrom_verify(public_key, message, message_len, signature, 63, &valid[5]),
       false},
      {"one byte more", kestrom_verify(public_key, message, message_len, signature, 65, &valid[6]),
       false},
      {"no signature", kestrom_verify(public_key, message, message_len, NULL, 0, &valid[7]), false},
  };
  /* A refusal is a result, not an error: every call must return KESTROM_OK, including the wrong
     lengths and the NULL, 0 signature, and the verdict is only in valid. A NULL signature with
     length 64 is instead KESTROM_INVALID_ARGUMENT. */
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    c_test_note(cases[i].what);
    CHECK_STATUS(cases[i].status, KESTROM_OK);
    CHECK(valid[i] == cases[i].expected);
  }
  kestrom_identity_free(id);
  kestrom_identity_free(other);
}

static void identity_blob_round_trips(void) {
  uint8_t key[KESTROM_KEY_SIZE];
  fill_key(key, 0x61);
  kestrom_identity* id = NULL;
  REQUIRE_STATUS(kestrom_identity_generate(&id), KESTROM_OK);
  uint8_t first[KESTROM_IDENTITY_BLOB_SIZE];
  uint8_t second[KESTROM_IDENTITY_BLOB_SIZE];
  size_t first_len = 0;
  size_t second_len = 0;
  /* The same identity is sealed twice under the same key, and each blob must be exactly
     KESTROM_IDENTITY_BLOB_SIZE bytes. */
  CHECK_STATUS(kestrom_identity_to_encrypted(id, key, first, sizeof first, &first_len), KESTROM_OK);
  CHECK_STATUS(kestrom_identity_to_encrypted(id, key, second, sizeof second, &second_len),
               KESTROM_OK);
  CHECK(first_len == KESTROM_IDENTITY_BLOB_SIZE && second_len == KESTROM_IDENTITY_BLOB_SIZE);
  /* Two sealings of one identity under one key must differ, so comparing blobs cannot tell whether
     they hold the same identity. */
  CHECK(memcmp(first, second, sizeof first) != 0);

  const uint8_t message[] = {1, 2, 3};
  uint8_t public_key[KESTROM_PUBLIC_KEY_SIZE];
  uint8_t signature[KESTROM_SIGNATURE_SIZE];
  /* The public key and a signature are taken before the original is freed, so the comparisons
     below rely only on the blobs. */
  REQUIRE_STATUS(kestrom_identity_public_key(id, public_key), KESTROM_OK);
  REQUIRE_STATUS(kestrom_identity_sign(id, message, sizeof message, signature), KESTROM_OK);
  kestrom_identity_free(id);

  /* Each blob reads back, after the original is gone, to the same key. */
  const uint8_t* blobs[] = {first, second};
  for (size_t i = 0; i < 2; ++i) {
    kestrom_identity* back = NULL;
    /* This passes the constant length rather than first_len or second_len, which were already
       checked equal to it. */
    REQUIRE_STATUS(
        kestrom_identity_from_encrypted(key, blobs[i], KESTROM_IDENTITY_BLOB_SIZE, &back),
        KESTROM_OK);
    uint8_t back_key[KESTROM_PUBLIC_KEY_SIZE];
    uint8_t back_signature[KESTROM_SIGNATURE_SIZE];
    CHECK_STATUS(kestrom_identity_public_key(back, back_key), KESTROM_OK);
    CHECK_STATUS(kestrom_identity_sign(back, message, sizeof message, back_signature), KESTROM_OK);
    CHECK_BYTES(back_key, sizeof back_key, public_key, sizeof public_key);
    /* Deterministic signing again: the same seed must give the same signature over {1, 2, 3} from
       either blob. */
    CHECK_BYTES(back_signature, sizeof back_signature, signature, sizeof signature);
    kestrom_identity_free(back);
  }
}

/* A handle the library must overwrite with NULL when it fails. */
static kestrom_identity* not_null(void) {
  /* A static int's address is never NULL and never a library handle. It is only compared, never
     freed or dereferenced. */
  static int somewhere;
  return (kestrom_identity*)(void*)&somewhere;
}

static void identity_blob_refuses_every_other_blob(void) {
  uint8_t key[KESTROM_KEY_SIZE];
  fill_key(key, 0x61);
  uint8_t other_key[KESTROM_KEY_SIZE];
  fill_key(other_key, 0x62);
  kestrom_identity* id = NULL;
  REQUIRE_STATUS(kestrom_identity_generate(&id), KESTROM_OK);
  /* One byte past the blob, so "one byte appended" can pass 65 bytes of this array; that extra
     byte is zeroed before use. */
  uint8_t blob[KESTROM_IDENTITY_BLOB_SIZE + 1];
  size_t blob_len = 0;
  REQUIRE_STATUS(kestrom_identity_to_encrypted(id, key, blob, sizeof blob, &blob_len), KESTROM_OK);
  kestrom_identity_free(id);

  /* Envelopes that open, but are not an identity's: a seed of another
   * length, and 32 bytes under another label. */
  const uint8_t bytes[33] = {7};
  uint8_t short_seed[31 + KESTROM_ENVELOPE_OVERHEAD];
  uint8_t long_seed[33 + KESTROM_ENVELOPE_OVERHEAD];
  uint8_t other_label[32 + KESTROM_ENVELOPE_OVERHEAD];
  size_t n = 0;
  const uint8_t* label = (const uint8_t*)kIdentityLabel;
  const size_t label_len = strlen(kIdentityLabel);
  /* Sealed under the identity label, so the envelope itself opens and the refusal comes from the
     31-byte length alone. */
  REQUIRE_STATUS(
      kestrom_seal_at_rest(key, label, label_len, bytes, 31, short_seed, sizeof short_seed, &n),
      KESTROM_OK);
  REQUIRE_STATUS(
      kestrom_seal_at_rest(key, label, label_len, bytes, 33, long_seed, sizeof long_seed, &n),
      KESTROM_OK);
  /* "kestrom/contacts-at-rest/v1" is 27 characters, passed without its NUL. This makes 32 bytes,
     the right length, under a label that is not kIdentityLabel. */
  REQUIRE_STATUS(kestrom_seal_at_rest(key, (const uint8_t*)"kestrom/contacts-at-rest/v1", 27, bytes,
                                      32, other_label, sizeof other_label, &n),
                 KESTROM_OK);

  uint8_t salt_flipped[KESTROM_IDENTITY_BLOB_SIZE];
  uint8_t seed_flipped[KESTROM_IDENTITY_BLOB_SIZE];
  uint8_t tag_flipped[KESTROM_IDENTITY_BLOB_SIZE];
  memcpy(salt_flipped, blob, sizeof salt_flipped);
  memcpy(seed_flipped, blob, sizeof seed_flipped);
  memcpy(tag_flipped, blob, sizeof tag_flipped);
  /* The three copies each have one bit changed: at byte 0, at byte KESTROM_SALT_SIZE, and at the
     last byte. Each copy must fail to read. */
  salt_flipped[0] ^= 1;
  seed_flipped[KESTROM_SALT_SIZE] ^= 1;
  tag_flipped[KESTROM_IDENTITY_BLOB_SIZE - 1] ^= 1;
  blob[KESTROM_IDENTITY_BLOB_SIZE] = 0;

  kestrom_identity* out[11];
  /* Every result starts as the sentinel, so a refusal passes only if the library overwrote it with
     NULL. */
  for (size_t i = 0; i < sizeof out / sizeof out[0]; ++i) out[i] = not_null();
  /* The eleven calls run while the array is initialised; row i writes out[i]. */
  const struct {
    const char* what;
    kestrom_status status;
  } cases[] = {
      {"another key", kestrom_identity_from_encrypted(other_key, blob, 64, &out[0])},
      {"salt changed", kestrom_identity_from_encrypted(key, salt_flipped, 64, &out[1])},
      {"seed changed", kestrom_identity_from_encrypted(key, seed_flipped, 64, &out[2])},
      {"tag changed", kestrom_identity_from_encrypted(key, tag_flipped, 64, &out[3])},
      {"one byte cut", kestrom_identity_from_encrypted(key, blob, 63, &out[4])},
      {"one byte appended", kestrom_identity_from_encrypted(key, blob, 65, &out[5])},
      {"empty", kestrom_identity_from_encrypted(key, blob, 0, &out[6])},
      {"null and empty", kestrom_identity_from_encrypted(key, NULL, 0, &out[7])},
      {"a 31-byte seed",
       kestrom_identity_from_encrypted(key, short_seed, sizeof short_seed, &out[8])},
      {"a 33-byte seed",
       kestrom_identity_from_encrypted(key, long_seed, sizeof long_seed, &out[9])},
      {"another label",
       kestrom_identity_from_encrypted(key, other_label, sizeof other_label, &out[10])},
  };
  /* Every refusal gives the same KESTROM_ABSENT, whether the cause is a wrong key, a changed bit,
     a wrong length, an empty blob or a foreign envelope, so the status does not tell the causes
     apart. */
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    c_test_note(cases[i].what);
    CHECK_STATUS(cases[i].status, KESTROM_ABSENT);
    CHECK(out[i] == NULL);
  }
}

static void identity_null_arguments_are_refused(void) {
  uint8_t key[KESTROM_KEY_SIZE];
  fill_key(key, 0x61);
  kestrom_identity* id = NULL;
  REQUIRE_STATUS(kestrom_identity_generate(&id), KESTROM_OK);
  uint8_t public_key[KESTROM_PUBLIC_KEY_SIZE];
  REQUIRE_STATUS(kestrom_identity_public_key(id, public_key), KESTROM_OK);
  uint8_t blob[KESTROM_IDENTITY_BLOB_SIZE];
  size_t blob_len = 0;
  REQUIRE_STATUS(kestrom_identity_to_encrypted(id, key, blob, sizeof blob, &blob_len), KESTROM_OK);
  const uint8_t message[4] = {1, 2, 3, 4};
  uint8_t signature[KESTROM_SIGNATURE_SIZE];
  REQUIRE_STATUS(kestrom_identity_sign(id, message, sizeof message, signature), KESTROM_OK);

  uint8_t out[KESTROM_SIGNATURE_SIZE];
  /* out stands in as the public key, signature and 64-byte blob destination for the refused calls.
     It is filled with UNTOUCHED so any write by them shows in the check after the loop. */
  memset(out, UNTOUCHED, sizeof out);
  size_t out_len = 0;
  /* valid starts true and must still be true after the refused verify calls. */
  bool valid = true;
  /* Both handles start as the sentinel. The two refused from_encrypted calls must still write NULL
     into them. */
  kestrom_identity* made[2] = {not_null(), not_null()};
  /* Each row gives one NULL where the call needs an address, or a NULL data pointer with a nonzero
     length. NULL with length 0 is instead read as empty, as shown after the loop. */
  const struct {
    const char* what;
    kestrom_status status;
  } cases[] = {
      {"generate: null result", kestrom_identity_generate(NULL)},
      {"public_key: null identity", kestrom_identity_public_key(NULL, out)},
      {"public_key: null out", kestrom_identity_public_key(id, NULL)},
      {"sign: null identity", kestrom_identity_sign(NULL, message, 4, out)},
      {"sign: null message of 4 bytes", kestrom_identity_sign(id, NULL, 4, out)},
      {"sign: null out", kestrom_identity_sign(id, message, 4, NULL)},
      {"verify: null key", kestrom_verify(NULL, message, 4, signature, 64, &valid)},
      {"verify: null message of 4 bytes",
       kestrom_verify(public_key, NULL, 4, signature, 64, &valid)},
      {"verify: null signature of 64 bytes",
       kestrom_verify(public_key, message, 4, NULL, 64, &valid)},
      {"verify: null result", kestrom_verify(public_key, message, 4, signature, 64, NULL)},
      {"to_encrypted: null identity",
       kestrom_identity_to_encrypted(NULL, key, out, sizeof out, &out_len)},
      {"to_encrypted: null key",
       kestrom_identity_to_encrypted(id, NULL, out, sizeof out, &out_len)},
      {"to_encrypted: null out of 64 bytes",
       kestrom_identity_to_encrypted(id, key, NULL, sizeof out, &out_len)},
      {"to_encrypted: null out_len", kestrom_identity_to_encrypted(id, key, out, sizeof out, NULL)},
      {"from_encrypted: null key", kestrom_identity_from_encrypted(NULL, blob, 64, &made[0])},
      {"from_encrypted: null blob of 64 bytes",
       kestrom_identity_from_encrypted(key, NULL, 64, &made[1])},
      {"from_encrypted: null result", kestrom_identity_from_encrypted(key, blob, 64, NULL)},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    c_test_note(cases[i].what);
    CHECK_STATUS(cases[i].status, KESTROM_INVALID_ARGUMENT);
  }
  c_test_note(NULL);
  CHECK(all_bytes(out, sizeof out, UNTOUCHED));
  CHECK(valid);
  CHECK(made[0] == NULL && made[1] == NULL);

  /* A null message of length 0 is the empty message. */
  uint8_t empty_signature[KESTROM_SIGNATURE_SIZE];
  uint8_t null_signature[KESTROM_SIGNATURE_SIZE];
  /* A NULL message of length 0 is signed as the empty message, so the two signatures must match
     byte for byte, and verify accepts the same NULL, 0 pair. */
  CHECK_STATUS(kestrom_identity_sign(id, message, 0, empty_signature), KESTROM_OK);
  CHECK_STATUS(kestrom_identity_sign(id, NULL, 0, null_signature), KESTROM_OK);
  CHECK_BYTES(null_signature, sizeof null_signature, empty_signature, sizeof empty_signature);
  valid = false;
  CHECK_STATUS(kestrom_verify(public_key, NULL, 0, null_signature, 64, &valid), KESTROM_OK);
  CHECK(valid);

  /* kestrom_identity_free accepts NULL. */
  kestrom_identity_free(NULL);
  kestrom_identity_free(id);
}

/* The suite's case table: each row names a case as "identity." plus its function and gives the
   function that runs it. */
const c_test_case identity_cases[] = {
    {"identity.signs_the_rfc_8032_vectors", identity_signs_the_rfc_8032_vectors, C_TEST_PLAIN},
    {"identity.verify_refuses_every_other_signature", verify_refuses_every_other_signature,
     C_TEST_PLAIN},
    {"identity.blob_round_trips", identity_blob_round_trips, C_TEST_PLAIN},
    {"identity.blob_refuses_every_other_blob", identity_blob_refuses_every_other_blob,
     C_TEST_PLAIN},
    {"identity.null_arguments_are_refused", identity_null_arguments_are_refused, C_TEST_PLAIN},
};
/* Counted from the array itself, so adding a row needs no other change. */
const size_t identity_case_count = sizeof identity_cases / sizeof identity_cases[0];

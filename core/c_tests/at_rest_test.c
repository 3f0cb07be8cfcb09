/* Authenticated encryption and at-rest sealing through the C interface. */
#include <stdlib.h>
#include <string.h>

#include "suites.h"

/* RFC 8439, section 2.8.2: the AEAD_CHACHA20_POLY1305 example and test
 * vector (also in core/unit/vectors/rfc.json). */
static const char kRfcKey[] = "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f";
static const char kRfcNonce[] = "070000004041424344454647";
static const char kRfcAad[] = "50515253c0c1c2c3c4c5c6c7";
static const char kRfcPlaintext[] =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";
/* The string is three literal pieces joined by the compiler, and its last piece is the 16-byte
   tag. After decoding, the whole is the ciphertext followed by the tag, and its length is what
   kestrom_sealed_size must give for the plaintext. */
static const char kRfcSealed[] =
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92"
    "728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b"
    "4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
    "1ae10b594f09e26a7e902ecbd0600691"; /* the tag */

/* The tests pass strlen(kLabel) as the label length, so the terminating NUL is never part of the
   label. Arrays sized with sizeof kLabel hold one spare byte past it. */
static const char kLabel[] = "app/notes-at-rest/v1";

/* The RFC vector's inputs, decoded. */
typedef struct rfc_vector {
  /* The key and nonce are filled to exactly the library's sizes. The test therefore depends on the
     nonce string decoding to KESTROM_NONCE_SIZE bytes. */
  uint8_t key[KESTROM_KEY_SIZE];
  uint8_t nonce[KESTROM_NONCE_SIZE];
  uint8_t aad[12];
  /* This points into the string literal and is not copied, so no test may change plaintext bytes
     through it. */
  const uint8_t* plaintext;
  size_t plaintext_len;
  /* There are 256 bytes although the decoded vector is shorter, so CHANGE_APPEND can write one
     byte past sealed_len without leaving the array. */
  uint8_t sealed[256];
  size_t sealed_len;
} rfc_vector;

/* Each call returns a fresh copy by value. open_refuses_every_change calls it once per change, so
   one change never leaks into the next. sealed_len is whatever hex_decode reports, and the tests
   compare against it rather than a fixed count. */
static rfc_vector rfc_vector_decoded(void) {
  rfc_vector v;
  hex_decode(kRfcKey, v.key, sizeof v.key);
  hex_decode(kRfcNonce, v.nonce, sizeof v.nonce);
  hex_decode(kRfcAad, v.aad, sizeof v.aad);
  v.plaintext = (const uint8_t*)kRfcPlaintext;
  v.plaintext_len = strlen(kRfcPlaintext);
  v.sealed_len = hex_decode(kRfcSealed, v.sealed, sizeof v.sealed);
  return v;
}

static void seal_and_open_give_the_rfc_vector(void) {
  const rfc_vector v = rfc_vector_decoded();
  /* The size function is checked before sealing, so a wrong overhead is caught even if sealing
     would still fit in the 256-byte buffer. */
  REQUIRE(kestrom_sealed_size(v.plaintext_len) == v.sealed_len);
  uint8_t sealed[256];
  size_t sealed_len = 0;
  /* The nonce is supplied by the caller, so sealing is deterministic and must reproduce the RFC
     bytes exactly, tag included. */
  REQUIRE_STATUS(kestrom_seal(v.key, v.nonce, v.aad, sizeof v.aad, v.plaintext, v.plaintext_len,
                              sealed, sizeof sealed, &sealed_len),
                 KESTROM_OK);
  CHECK_BYTES(sealed, sealed_len, v.sealed, v.sealed_len);

  /* opened_size is checked as the inverse of sealed_size on the same vector: the sealed length
     minus the tag. */
  REQUIRE(kestrom_opened_size(v.sealed_len) == v.plaintext_len);
  uint8_t opened[256];
  size_t opened_len = 0;
  REQUIRE_STATUS(kestrom_open(v.key, v.nonce, v.aad, sizeof v.aad, v.sealed, v.sealed_len, opened,
                              sizeof opened, &opened_len),
                 KESTROM_OK);
  CHECK_BYTES(opened, opened_len, v.plaintext, v.plaintext_len);
}

/* How an input is changed from the one that opens. */
typedef enum change_kind {
  CHANGE_KEY,      /* a key that differs in one bit */
  CHANGE_NONCE,    /* a nonce that differs in one bit */
  CHANGE_LABEL,    /* associated data, or the label, that differs in its last byte */
  CHANGE_NO_LABEL, /* no associated data, or the empty label */
  CHANGE_FLIP,     /* the sealed byte at |at| flipped (from the end when negative) */
  CHANGE_CUT_TO,   /* the sealed input cut to |at| bytes (from the end when negative) */
  CHANGE_APPEND    /* one byte appended to the sealed input */
} change_kind;

/* at is a signed long so one field can name a position from either end. Kinds that don't use it
   pass 0. */
typedef struct change {
  const char* what;
  change_kind kind;
  long at;
} change;

/* apply_change applies |c| to the caller's copies of the inputs. */
static void apply_change(const change* c, uint8_t* key, uint8_t* nonce, uint8_t* label,
                         size_t* label_len, uint8_t* sealed, size_t* sealed_len) {
  /* Where a flip or a cut goes, counted from the end when negative. */
  const size_t at = c->at < 0 ? *sealed_len - (size_t)(-c->at) : (size_t)c->at;
  /* at is worked out before the switch for every kind, including those that ignore it. A negative
     at counts back from the current length: with at = -17, a flip lands on sealed_len - 17, the
     byte just before the 16-byte tag, which the table calls the last ciphertext byte. */
  switch (c->kind) {
    case CHANGE_KEY:
      key[0] ^= 1;
      break;
    case CHANGE_NONCE:
      /* The at-rest test passes a NULL nonce because envelopes carry no caller nonce. Only the
         plain AEAD table uses CHANGE_NONCE. */
      if (nonce != NULL) nonce[KESTROM_NONCE_SIZE - 1] ^= 1;
      break;
    case CHANGE_LABEL:
      /* The caller must give a nonzero *label_len. This flips the low bit of the last label byte,
         leaving the length as it was. */
      label[*label_len - 1] ^= 1;
      break;
    case CHANGE_NO_LABEL:
      *label_len = 0;
      break;
    case CHANGE_FLIP:
      /* Setting the top bit is enough to make the byte differ while keeping the length. The tag
         check must then fail wherever the byte is, whether in salt, ciphertext or tag. */
      sealed[at] ^= 0x80;
      break;
    /* A cut only ever shortens, since every positive at in the tables is at most the sealed
       length. The bytes past the new length stay in the buffer but are no longer passed to open. */
    case CHANGE_CUT_TO:
      *sealed_len = at;
      break;
    case CHANGE_APPEND:
      /* This writes at index sealed_len and then grows the length. Every buffer passed here must
         have one byte to spare, as rfc_vector.sealed and the at-rest envelope do. */
      sealed[(*sealed_len)++] = 0;
      break;
  }
}

/* check_refused checks what a failed open leaves: the whole buffer zeroed,
 * the bytes past the plaintext's place too, and no length. */
static void check_refused(kestrom_status status, const uint8_t* out, size_t capacity,
                          size_t out_len) {
  /* A failed open reports KESTROM_ABSENT, not an argument error, for every change in both tables. */
  CHECK_STATUS(status, KESTROM_ABSENT);
  /* The callers fill out with UNTOUCHED first, so finding zeros across the whole capacity proves
     open cleared all of it, beyond the plaintext's length too. */
  CHECK(all_bytes(out, capacity, 0));
  /* The callers set out_len to 1 before the call, so 0 here proves open wrote the length instead
     of leaving it alone. */
  CHECK(out_len == 0);
}

static void open_refuses_every_change(void) {
  const change changes[] = {
      {"another key", CHANGE_KEY, 0},
      {"another nonce", CHANGE_NONCE, 0},
      {"other associated data", CHANGE_LABEL, 0},
      {"no associated data", CHANGE_NO_LABEL, 0},
      {"first ciphertext byte changed", CHANGE_FLIP, 0},
      {"last ciphertext byte changed", CHANGE_FLIP, -17},
      {"first tag byte changed", CHANGE_FLIP, -16},
      {"last tag byte changed", CHANGE_FLIP, -1},
      {"last byte cut", CHANGE_CUT_TO, -1},
      {"cut to the tag's size", CHANGE_CUT_TO, KESTROM_TAG_SIZE},
      {"shorter than a tag", CHANGE_CUT_TO, KESTROM_TAG_SIZE - 1},
      {"empty", CHANGE_CUT_TO, 0},
      {"a byte appended", CHANGE_APPEND, 0},
  };
  for (size_t i = 0; i < sizeof changes / sizeof changes[0]; ++i) {
    c_test_note(changes[i].what);
    rfc_vector v = rfc_vector_decoded();
    /* The aad length is held apart from sizeof v.aad because CHANGE_NO_LABEL sets it to 0 through
       the pointer. */
    size_t aad_len = sizeof v.aad;
    apply_change(&changes[i], v.key, v.nonce, v.aad, &aad_len, v.sealed, &v.sealed_len);
    uint8_t out[256];
    /* out is filled with a nonzero marker, so check_refused can tell bytes open zeroed from bytes
       it never touched. */
    memset(out, UNTOUCHED, sizeof out);
    size_t out_len = 1;
    const kestrom_status status = kestrom_open(v.key, v.nonce, v.aad, aad_len, v.sealed,
                                               v.sealed_len, out, sizeof out, &out_len);
    check_refused(status, out, sizeof out, out_len);
  }
}

/* Envelopes of every size that matters: empty, one byte, each side of the
 * switch between the two cipher implementations, and large. */
static void envelopes_round_trip_at_every_size(void) {
  /* Size 0 gives an envelope of only the overhead. 70000 spans many cipher blocks. */
  const size_t sizes[] = {0, 1, 64, 448, 449, 4096, 70000};
  uint8_t key[KESTROM_KEY_SIZE];
  fill_key(key, 0x42);
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    const size_t n = sizes[i];
    const size_t envelope_size = kestrom_envelope_size(n);
    REQUIRE(envelope_size == n + KESTROM_ENVELOPE_OVERHEAD);
    REQUIRE(kestrom_plaintext_size(envelope_size) == n);
    /* Each buffer gets n + 1 bytes so that n = 0 never asks malloc for zero bytes. malloc(0) may
       return NULL, which would trip the REQUIRE below. */
    uint8_t* plaintext = malloc(n + 1);
    uint8_t* first = malloc(envelope_size);
    uint8_t* second = malloc(envelope_size);
    uint8_t* opened = malloc(n + 1);
    REQUIRE(plaintext != NULL && first != NULL && second != NULL && opened != NULL);
    /* j * 7 + 1 wraps modulo 256 in the uint8_t cast, so large sizes repeat the pattern without
       two neighbouring bytes ever being equal. */
    for (size_t j = 0; j < n; ++j) plaintext[j] = (uint8_t)(j * 7 + 1);

    size_t first_len = 0;
    size_t second_len = 0;
    size_t opened_len = 0;
    CHECK_STATUS(kestrom_seal_at_rest(key, (const uint8_t*)kLabel, strlen(kLabel), plaintext, n,
                                      first, envelope_size, &first_len),
                 KESTROM_OK);
    CHECK_STATUS(kestrom_seal_at_rest(key, (const uint8_t*)kLabel, strlen(kLabel), plaintext, n,
                                      second, envelope_size, &second_len),
                 KESTROM_OK);
    /* Sealing must report exactly kestrom_envelope_size(n) bytes, with nothing left unused in the
       buffer. */
    CHECK(first_len == envelope_size && second_len == envelope_size);
    /* A fresh salt each time: the two envelopes differ, salt and all. */
    CHECK(memcmp(first, second, KESTROM_SALT_SIZE) != 0);
    /* Past the salt, the ciphertext and tag must differ too. With n = 0 this compares the tags
       alone. */
    CHECK(memcmp(first + KESTROM_SALT_SIZE, second + KESTROM_SALT_SIZE, n + KESTROM_TAG_SIZE) != 0);
    /* The output capacity is exactly n, so an open that asked for any room beyond the plaintext
       would fail here. Only the first envelope is opened. */
    CHECK_STATUS(kestrom_open_at_rest(key, (const uint8_t*)kLabel, strlen(kLabel), first, first_len,
                                      opened, n, &opened_len),
                 KESTROM_OK);
    CHECK_BYTES(opened, opened_len, plaintext, n);
    free(plaintext);
    free(first);
    free(second);
    free(opened);
  }
}

/* The flips follow the envelope's layout as this table sets it out: the salt at offsets 0 to
   KESTROM_SALT_SIZE - 1, the ciphertext from KESTROM_SALT_SIZE, and the tag at the end. No nonce
   is changed, since an envelope has none. */
static void open_at_rest_refuses_every_change(void) {
  const change changes[] = {
      {"another key", CHANGE_KEY, 0},
      {"another label", CHANGE_LABEL, 0},
      {"the empty label", CHANGE_NO_LABEL, 0},
      {"first salt byte changed", CHANGE_FLIP, 0},
      {"last salt byte changed", CHANGE_FLIP, KESTROM_SALT_SIZE - 1},
      {"first ciphertext byte changed", CHANGE_FLIP, KESTROM_SALT_SIZE},
      {"last tag byte changed", CHANGE_FLIP, -1},
      {"last byte cut", CHANGE_CUT_TO, -1},
      {"cut to an envelope's overhead", CHANGE_CUT_TO, KESTROM_ENVELOPE_OVERHEAD},
      {"shorter than the overhead", CHANGE_CUT_TO, KESTROM_ENVELOPE_OVERHEAD - 1},
      {"empty", CHANGE_CUT_TO, 0},
      {"a byte appended", CHANGE_APPEND, 0},
  };
  uint8_t plaintext[64];
  memset(plaintext, 0x5A, sizeof plaintext);
  /* Key, label and envelope are rebuilt inside the loop because apply_change alters them in place.
     Each change therefore starts from an envelope that opens. */
  for (size_t i = 0; i < sizeof changes / sizeof changes[0]; ++i) {
    c_test_note(changes[i].what);
    uint8_t key[KESTROM_KEY_SIZE];
    fill_key(key, 0x42);
    /* The array has room for the NUL, but only strlen(kLabel) bytes are used as the label. */
    uint8_t label[sizeof kLabel];
    memcpy(label, kLabel, sizeof label);
    size_t label_len = strlen(kLabel);
    /* The extra byte is the room CHANGE_APPEND writes into. */
    uint8_t envelope[sizeof plaintext + KESTROM_ENVELOPE_OVERHEAD + 1];
    size_t envelope_len = 0;
    REQUIRE_STATUS(kestrom_seal_at_rest(key, label, label_len, plaintext, sizeof plaintext,
                                        envelope, sizeof envelope, &envelope_len),
                   KESTROM_OK);
    apply_change(&changes[i], key, NULL, label, &label_len, envelope, &envelope_len);
    /* out is 8 bytes larger than the plaintext, so check_refused also sees the bytes past where a
       plaintext would go. */
    uint8_t out[sizeof plaintext + 8];
    memset(out, UNTOUCHED, sizeof out);
    size_t out_len = 1;
    const kestrom_status status = kestrom_open_at_rest(key, label, label_len, envelope,
                                                       envelope_len, out, sizeof out, &out_len);
    check_refused(status, out, sizeof out, out_len);
  }
}

/* A null pointer with length 0 is the empty input, as an empty array is;
 * with any other length, or where a value is needed, it is refused, and
 * nothing is written. */
static void null_arguments_are_refused_and_null_empty_inputs_are_empty(void) {
  uint8_t key[KESTROM_KEY_SIZE];
  fill_key(key, 0x42);
  const uint8_t nonce[KESTROM_NONCE_SIZE] = {0};
  const uint8_t empty[1] = {0};
  const uint8_t text[4] = {1, 2, 3, 4};
  uint8_t sealed[sizeof text + KESTROM_TAG_SIZE];
  size_t sealed_len = 0;
  /* Valid sealed and envelope inputs are made first, with text as both aad or label and plaintext.
     In each open case below, then, only the named argument is wrong. */
  REQUIRE_STATUS(kestrom_seal(key, nonce, text, sizeof text, text, sizeof text, sealed,
                              sizeof sealed, &sealed_len),
                 KESTROM_OK);
  uint8_t envelope[sizeof text + KESTROM_ENVELOPE_OVERHEAD];
  size_t envelope_len = 0;
  REQUIRE_STATUS(kestrom_seal_at_rest(key, text, sizeof text, text, sizeof text, envelope,
                                      sizeof envelope, &envelope_len),
                 KESTROM_OK);

  /* out is filled once and never refilled. Every refused call below targets it, so the check after
     the loop proves no refused call wrote any byte. */
  uint8_t out[64];
  memset(out, UNTOUCHED, sizeof out);
  size_t out_len = 0;
  const kestrom_status invalid = KESTROM_INVALID_ARGUMENT;
  /* All calls run while the array is initialised, before any result is checked, so one failing
     status cannot skip the calls after it. */
  const struct {
    const char* what;
    kestrom_status got;
  } refused[] = {
      {"seal: null key", kestrom_seal(NULL, nonce, NULL, 0, text, 4, out, 64, &out_len)},
      {"seal: null nonce", kestrom_seal(key, NULL, NULL, 0, text, 4, out, 64, &out_len)},
      {"seal: null aad of 1 byte", kestrom_seal(key, nonce, NULL, 1, text, 4, out, 64, &out_len)},
      {"seal: null plaintext of 4 bytes",
       kestrom_seal(key, nonce, NULL, 0, NULL, 4, out, 64, &out_len)},
      {"seal: null out of 64 bytes",
       kestrom_seal(key, nonce, NULL, 0, text, 4, NULL, 64, &out_len)},
      {"seal: null out_len", kestrom_seal(key, nonce, NULL, 0, text, 4, out, 64, NULL)},
      {"open: null key", kestrom_open(NULL, nonce, text, 4, sealed, sealed_len, out, 64, &out_len)},
      {"open: null nonce", kestrom_open(key, NULL, text, 4, sealed, sealed_len, out, 64, &out_len)},
      {"open: null aad of 4 bytes",
       kestrom_open(key, nonce, NULL, 4, sealed, sealed_len, out, 64, &out_len)},
      {"open: null sealed of its length",
       kestrom_open(key, nonce, text, 4, NULL, sealed_len, out, 64, &out_len)},
      {"open: null out of 64 bytes",
       kestrom_open(key, nonce, text, 4, sealed, sealed_len, NULL, 64, &out_len)},
      {"open: null out_len", kestrom_open(key, nonce, text, 4, sealed, sealed_len, out, 64, NULL)},
      {"seal_at_rest: null key", kestrom_seal_at_rest(NULL, text, 4, text, 4, out, 64, &out_len)},
      {"seal_at_rest: null label of 4 bytes",
       kestrom_seal_at_rest(key, NULL, 4, text, 4, out, 64, &out_len)},
      {"seal_at_rest: null plaintext of 4 bytes",
       kestrom_seal_at_rest(key, text, 4, NULL, 4, out, 64, &out_len)},
      {"seal_at_rest: null out of 64 bytes",
       kestrom_seal_at_rest(key, text, 4, text, 4, NULL, 64, &out_len)},
      {"seal_at_rest: null out_len", kestrom_seal_at_rest(key, text, 4, text, 4, out, 64, NULL)},
      {"open_at_rest: null key",
       kestrom_open_at_rest(NULL, text, 4, envelope, envelope_len, out, 64, &out_len)},
      {"open_at_rest: null label of 4 bytes",
       kestrom_open_at_rest(key, NULL, 4, envelope, envelope_len, out, 64, &out_len)},
      {"open_at_rest: null envelope of its length",
       kestrom_open_at_rest(key, text, 4, NULL, envelope_len, out, 64, &out_len)},
      {"open_at_rest: null out of 64 bytes",
       kestrom_open_at_rest(key, text, 4, envelope, envelope_len, NULL, 64, &out_len)},
      {"open_at_rest: null out_len",
       kestrom_open_at_rest(key, text, 4, envelope, envelope_len, out, 64, NULL)},
  };
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
    c_test_note(refused[i].what);
    CHECK_STATUS(refused[i].got, invalid);
  }
  c_test_note(NULL);
  /* Refusing an argument writes nothing. A failed open, by contrast, zeroes its output. */
  CHECK(all_bytes(out, sizeof out, UNTOUCHED));

  /* Null and empty: the same bytes as with non-null empty arrays. Sealing
   * the empty plaintext with no aad gives only the tag. */
  uint8_t with_null[KESTROM_TAG_SIZE];
  /* Sealing the empty plaintext needs only KESTROM_TAG_SIZE bytes, so both buffers hold exactly
     the tag. */
  uint8_t with_empty[KESTROM_TAG_SIZE];
  size_t null_len = 0;
  size_t empty_len = 0;
  CHECK_STATUS(kestrom_seal(key, nonce, NULL, 0, NULL, 0, with_null, sizeof with_null, &null_len),
               KESTROM_OK);
  CHECK_STATUS(
      kestrom_seal(key, nonce, empty, 0, empty, 0, with_empty, sizeof with_empty, &empty_len),
      KESTROM_OK);
  /* NULL with length 0 and a real array with length 0 must give the same tag, so the library
     treats them as the same empty input. */
  CHECK_BYTES(with_null, null_len, with_empty, empty_len);
  /* The empty plaintext opens into a null buffer of capacity 0. */
  out_len = 1;
  /* With nothing to write, a NULL output of capacity 0 is accepted. out_len was set to 1 first, so
     reading 0 after the call proves it was written. */
  CHECK_STATUS(kestrom_open(key, nonce, NULL, 0, with_null, null_len, NULL, 0, &out_len),
               KESTROM_OK);
  CHECK(out_len == 0);
  /* A null sealed input with length 0 is empty: too short to open. */
  CHECK_STATUS(kestrom_open(key, nonce, NULL, 0, NULL, 0, NULL, 0, &out_len), KESTROM_ABSENT);

  /* An envelope sealed with a null label opens with the empty one, and the
   * other way round. */
  uint8_t null_label_envelope[KESTROM_ENVELOPE_OVERHEAD];
  size_t envelope_null_len = 0;
  /* With an empty plaintext, the envelope is only salt and tag, filling exactly
     KESTROM_ENVELOPE_OVERHEAD bytes. */
  CHECK_STATUS(kestrom_seal_at_rest(key, NULL, 0, NULL, 0, null_label_envelope,
                                    sizeof null_label_envelope, &envelope_null_len),
               KESTROM_OK);
  out_len = 1;
  CHECK_STATUS(kestrom_open_at_rest(key, empty, 0, null_label_envelope, envelope_null_len, NULL, 0,
                                    &out_len),
               KESTROM_OK);
  CHECK(out_len == 0);
  uint8_t empty_label_envelope[KESTROM_ENVELOPE_OVERHEAD];
  /* envelope_null_len is reused to hold the second envelope's length. */
  CHECK_STATUS(kestrom_seal_at_rest(key, empty, 0, empty, 0, empty_label_envelope,
                                    sizeof empty_label_envelope, &envelope_null_len),
               KESTROM_OK);
  CHECK_STATUS(kestrom_open_at_rest(key, NULL, 0, empty_label_envelope, envelope_null_len, NULL, 0,
                                    &out_len),
               KESTROM_OK);
  /* A NULL envelope of length 0 is shorter than the overhead, so it is absent rather than an
     argument error. */
  CHECK_STATUS(kestrom_open_at_rest(key, NULL, 0, NULL, 0, NULL, 0, &out_len), KESTROM_ABSENT);
}

/* The size functions at their edges, and lengths whose output cannot be
 * counted or sealed: refused before any byte of the input is read. The
 * plaintext pointer below points at 16 bytes only, so a function that read
 * it would read past it. */
static void no_length_overflows(void) {
  /* Sealed and envelope sizes add a nonzero overhead, so 0 from them means the length was refused.
     Opened and plaintext sizes return 0 both for the empty plaintext and for inputs too short to
     hold one. */
  const struct {
    const char* what;
    size_t got;
    size_t expected;
  } sizes[] = {
    {"sealed_size(0)", kestrom_sealed_size(0), KESTROM_TAG_SIZE},
    {"envelope_size(0)", kestrom_envelope_size(0), KESTROM_ENVELOPE_OVERHEAD},
    {"opened_size(tag size)", kestrom_opened_size(KESTROM_TAG_SIZE), 0},
    {"opened_size(tag size - 1)", kestrom_opened_size(KESTROM_TAG_SIZE - 1), 0},
    {"opened_size(0)", kestrom_opened_size(0), 0},
    {"plaintext_size(overhead)", kestrom_plaintext_size(KESTROM_ENVELOPE_OVERHEAD), 0},
    {"plaintext_size(overhead - 1)", kestrom_plaintext_size(KESTROM_ENVELOPE_OVERHEAD - 1), 0},
    {"sealed_size(SIZE_MAX)", kestrom_sealed_size(SIZE_MAX), 0},
    {"sealed_size(SIZE_MAX - 10)", kestrom_sealed_size(SIZE_MAX - 10), 0},
    {"sealed_size(SIZE_MAX - tag size)", kestrom_sealed_size(SIZE_MAX - KESTROM_TAG_SIZE), 0},
    {"envelope_size(SIZE_MAX - 10)", kestrom_envelope_size(SIZE_MAX - 10), 0},
    {"envelope_size(SIZE_MAX - overhead)",
     kestrom_envelope_size(SIZE_MAX - KESTROM_ENVELOPE_OVERHEAD), 0},
#if SIZE_MAX > 0xFFFFFFFFu
    /* The cipher's limit: 2^32 - 1 blocks of 64 bytes. */
    {"sealed_size(274877906880)", kestrom_sealed_size(274877906880u), 0},
    {"envelope_size(274877906880)", kestrom_envelope_size(274877906880u), 0},
    {"sealed_size(274877906879)", kestrom_sealed_size(274877906879u), 274877906879u + 16},
    {"envelope_size(274877906879)", kestrom_envelope_size(274877906879u), 274877906879u + 32},
    {"opened_size(274877906880 + tag size)", kestrom_opened_size(274877906880u + 16), 0},
    {"plaintext_size(274877906880 + overhead)", kestrom_plaintext_size(274877906880u + 32), 0},
    {"opened_size(274877906879 + tag size)", kestrom_opened_size(274877906879u + 16),
     274877906879u},
    {"plaintext_size(274877906879 + overhead)", kestrom_plaintext_size(274877906879u + 32),
     274877906879u},
#endif
  };
  /* Each case is noted before it is checked, so a failure is reported under its own description. */
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    c_test_note(sizes[i].what);
    CHECK(sizes[i].got == sizes[i].expected);
  }

  uint8_t key[KESTROM_KEY_SIZE];
  fill_key(key, 0x42);
  const uint8_t nonce[KESTROM_NONCE_SIZE] = {0};
  /* Only 16 bytes are real. Any function that read its input at one of the lengths below would
     read past this array. */
  const uint8_t small[16] = {0};
  /* Each length here is one whose output size cannot be counted or that the cipher refuses. With
     64-bit size_t the last is 2^38 - 64 = 274877906880, the first length the table above refuses,
     while 274877906879 gives sizes of + 16 and + 32. */
  const size_t too_long[] = {
    SIZE_MAX,
    SIZE_MAX - 10,
    SIZE_MAX - KESTROM_ENVELOPE_OVERHEAD,
#if SIZE_MAX > 0xFFFFFFFFu
    274877906880u,
#endif
  };
  for (size_t i = 0; i < sizeof too_long / sizeof too_long[0]; ++i) {
    c_test_note(i == 0 ? "SIZE_MAX" : i == 1 ? "SIZE_MAX - 10" : "past the cipher's limit");
    uint8_t out[64];
    memset(out, UNTOUCHED, sizeof out);
    size_t out_len = 1;
    /* Both seal functions must give an argument error before reading small or writing out. */
    CHECK_STATUS(kestrom_seal(key, nonce, NULL, 0, small, too_long[i], out, sizeof out, &out_len),
                 KESTROM_INVALID_ARGUMENT);
    CHECK_STATUS(kestrom_seal_at_rest(key, NULL, 0, small, too_long[i], out, sizeof out, &out_len),
                 KESTROM_INVALID_ARGUMENT);
    /* out still holds the marker everywhere, so no refused seal wrote even a partial output. */
    CHECK(all_bytes(out, sizeof out, UNTOUCHED));
  }

  /* Nothing that long was ever sealed, so it never opens: absent, as in
   * C++, whatever the buffer, and without reading the input. */
  const size_t never_sealed[] = {
    SIZE_MAX,
    SIZE_MAX - 10,
#if SIZE_MAX > 0xFFFFFFFFu
    274877906880u + KESTROM_ENVELOPE_OVERHEAD,
#endif
  };
  for (size_t i = 0; i < sizeof never_sealed / sizeof never_sealed[0]; ++i) {
    c_test_note(i == 0 ? "SIZE_MAX" : i == 1 ? "SIZE_MAX - 10" : "past the cipher's limit");
    uint8_t out[64];
    memset(out, UNTOUCHED, sizeof out);
    size_t out_len = 1;
    /* The size function and the open agree: a length that could never have been sealed has no
       plaintext size. */
    CHECK(kestrom_plaintext_size(never_sealed[i]) == 0);
    /* This returns absent rather than an argument error, with out zeroed and out_len 0, exactly as
       for a failed tag check. */
    CHECK_STATUS(
        kestrom_open_at_rest(key, NULL, 0, small, never_sealed[i], out, sizeof out, &out_len),
        KESTROM_ABSENT);
    CHECK(out_len == 0);
    CHECK(all_bytes(out, sizeof out, 0));
    /* out and out_len are reset, so the plain open is judged on its own writes and not on those of
       open_at_rest. */
    memset(out, UNTOUCHED, sizeof out);
    out_len = 1;
    CHECK(kestrom_opened_size(never_sealed[i]) == 0);
    CHECK_STATUS(
        kestrom_open(key, nonce, NULL, 0, small, never_sealed[i], out, sizeof out, &out_len),
        KESTROM_ABSENT);
    CHECK(out_len == 0);
    CHECK(all_bytes(out, sizeof out, 0));
  }
}

/* The "seal." names cover the AEAD with a caller nonce, and the "at_rest." names cover envelopes. */
const c_test_case at_rest_cases[] = {
    {"seal.seal_and_open_give_the_rfc_vector", seal_and_open_give_the_rfc_vector, C_TEST_PLAIN},
    {"seal.open_refuses_every_change", open_refuses_every_change, C_TEST_PLAIN},
    {"at_rest.envelopes_round_trip_at_every_size", envelopes_round_trip_at_every_size,
     C_TEST_PLAIN},
    {"at_rest.open_refuses_every_change", open_at_rest_refuses_every_change, C_TEST_PLAIN},
    {"at_rest.null_arguments_are_refused_and_null_empty_inputs_are_empty",
     null_arguments_are_refused_and_null_empty_inputs_are_empty, C_TEST_PLAIN},
    {"at_rest.no_length_overflows", no_length_overflows, C_TEST_PLAIN},
};
/* The count comes from the array's size, so adding a case to the table updates it with no other
   edit. */
const size_t at_rest_case_count = sizeof at_rest_cases / sizeof at_rest_cases[0];

/* The caller's output buffers, for every function that writes a
 * variable-length output: too small by one byte, exact, larger by one byte,
 * and the size query with no buffer at all. */
#include <stdlib.h>
#include <string.h>

#include "suites.h"

/* What every output function is called with. */
typedef struct fixture {
  /* The key every call in this file uses, filled with 0x42 by make_fixture; the blobs are read
     back with it too, so all outputs share one key. */
  uint8_t key[KESTROM_KEY_SIZE];
  /* Left as the memset in make_fixture made it; what matters is that call_seal and call_open pass
     the same nonce, so f.sealed opens back to f.plaintext. */
  uint8_t nonce[KESTROM_NONCE_SIZE];
  /* Forty bytes holding 1, 2, ..., 40 (i + 1 at index i), set once in make_fixture. */
  uint8_t plaintext[40];
  /* Room for the plaintext and a tag; sealed_len is the length kestrom_seal reported, and
     call_open reads exactly that many bytes. */
  uint8_t sealed[40 + KESTROM_TAG_SIZE];
  size_t sealed_len;
  /* The at-rest envelope of the plaintext under LABEL; call_open_at_rest opens its envelope_len
     bytes. */
  uint8_t envelope[40 + KESTROM_ENVELOPE_OVERHEAD];
  size_t envelope_len;
  /* Made by make_fixture and freed by free_fixture, as is book below. */
  kestrom_identity* identity;
  kestrom_contacts* book;
} fixture;

/* One fixture for the whole file, because the call, needed and is_right pointers in kOutputs take
   no arguments to find it; make_fixture must run before any of them. */
static fixture f;

/* The at-rest label shared by seal, open and the checks; a different label would not open
   f.envelope. */
static const char kLabel[] = "app/notes-at-rest/v1";
/* LABEL expands to two arguments, pointer and strlen length (no terminating NUL), filling a label
   and label length pair at once. */
#define LABEL (const uint8_t*)kLabel, strlen(kLabel)

/* Builds every reference output with the library itself, stopping at the first call that does not
   give KESTROM_OK (the || chain); false means the fixture cannot be trusted for the checks. */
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
  /* One contact, the name alice with a key of all 0xA1 bytes, so the contacts blob holds an entry
     that contacts_blob_is_right can look up. */
  uint8_t peer[KESTROM_PUBLIC_KEY_SIZE];
  memset(peer, 0xA1, sizeof peer);
  kestrom_pin_result result;
  /* The pin result is not looked at; only the status decides. */
  return kestrom_contacts_verify_or_pin(f.book, "alice", 5, peer, &result, NULL) == KESTROM_OK;
}

static void free_fixture(void) {
  kestrom_identity_free(f.identity);
  kestrom_contacts_free(f.book);
}

/* Each call_ function adapts one output function to the common (out, capacity, out_len) shape,
   taking every other input from f. */
static kestrom_status call_seal(uint8_t* out, size_t capacity, size_t* out_len) {
  return kestrom_seal(f.key, f.nonce, NULL, 0, f.plaintext, sizeof f.plaintext, out, capacity,
                      out_len);
}
static kestrom_status call_open(uint8_t* out, size_t capacity, size_t* out_len) {
  /* Opens f.sealed, so what it should write is the plaintext, checked by plaintext_is_right. */
  return kestrom_open(f.key, f.nonce, NULL, 0, f.sealed, f.sealed_len, out, capacity, out_len);
}
static kestrom_status call_seal_at_rest(uint8_t* out, size_t capacity, size_t* out_len) {
  return kestrom_seal_at_rest(f.key, LABEL, f.plaintext, sizeof f.plaintext, out, capacity,
                              out_len);
}
static kestrom_status call_open_at_rest(uint8_t* out, size_t capacity, size_t* out_len) {
  /* Opens f.envelope back to the plaintext. */
  return kestrom_open_at_rest(f.key, LABEL, f.envelope, f.envelope_len, out, capacity, out_len);
}
static kestrom_status call_identity_blob(uint8_t* out, size_t capacity, size_t* out_len) {
  /* The identity sealed under f.key; its size is the fixed KESTROM_IDENTITY_BLOB_SIZE. */
  return kestrom_identity_to_encrypted(f.identity, f.key, out, capacity, out_len);
}
static kestrom_status call_contacts_blob(uint8_t* out, size_t capacity, size_t* out_len) {
  return kestrom_contacts_to_encrypted(f.book, f.key, out, capacity, out_len);
}

/* is_right tells whether the |n| bytes an output function wrote are what it
 * should have written. */
static bool seal_is_right(const uint8_t* out, size_t n) {
  /* A byte comparison with f.sealed, so this counts on kestrom_seal giving the same bytes again
     for the same key, nonce and plaintext. */
  return n == f.sealed_len && memcmp(out, f.sealed, n) == 0;
}
static bool plaintext_is_right(const uint8_t* out, size_t n) {
  return n == sizeof f.plaintext && memcmp(out, f.plaintext, n) == 0;
}
/* The envelope is judged by opening it again and comparing with the plaintext, not by its bytes
   against f.envelope. */
static bool envelope_is_right(const uint8_t* out, size_t n) {
  uint8_t opened[sizeof f.plaintext];
  size_t opened_len = 0;
  return kestrom_open_at_rest(f.key, LABEL, out, n, opened, sizeof opened, &opened_len) ==
             KESTROM_OK &&
         plaintext_is_right(opened, opened_len);
}
/* The blob is read into a new identity and passes when its public key equals the fixture
   identity's; back is freed whatever the outcome. */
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
/* The blob is read into a new book and passes when alice is found in it; kestrom_contacts_find
   must also return KESTROM_OK. */
static bool contacts_blob_is_right(const uint8_t* out, size_t n) {
  kestrom_contacts* back = NULL;
  kestrom_entry entry;
  bool found = false;
  const bool right = kestrom_contacts_from_encrypted(f.key, out, n, &back) == KESTROM_OK &&
                     kestrom_contacts_find(back, "alice", 5, &entry, &found) == KESTROM_OK && found;
  kestrom_contacts_free(back);
  return right;
}

/* The size functions give what each call should need: from the input length for the four sealing
   functions, a constant for the identity, and the book's own query for the contacts. */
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
  /* A failed size query gives 0, which then fails REQUIRE(needed > 1) in the exact-size case. */
  return kestrom_contacts_blob_size(f.book, &size) == KESTROM_OK ? size : 0;
}

/* Each output function: how to call it, the size its size function gives,
 * and how to tell that what it wrote is right. */
typedef struct output_function {
  /* Used with c_test_note so a failure says which function it was. */
  const char* name;
  kestrom_status (*call)(uint8_t* out, size_t capacity, size_t* out_len);
  size_t (*needed)(void);
  bool (*is_right)(const uint8_t* out, size_t n);
} output_function;

/* Rows 0 to 3 must stay the four sealing functions in the order call_with and fixture_input switch
   on (seal, open, seal_at_rest, open_at_rest); the overlap case indexes them by number. */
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
    /* needed > 1 keeps needed - 1 at least 1, so the short call passes a real buffer, unlike the
       size query that follows. */
    const size_t needed = o->needed();
    REQUIRE(needed > 1);
    /* One byte more than needed, so a write past the output can be seen. */
    uint8_t* buffer = malloc(needed + 1);
    REQUIRE(buffer != NULL);

    /* Every byte starts as UNTOUCHED, so any write by the refused call shows up in the all_bytes
       check. */
    memset(buffer, UNTOUCHED, needed + 1);
    size_t out_len = 0;
    CHECK_STATUS(o->call(buffer, needed - 1, &out_len), KESTROM_BUFFER_TOO_SMALL);
    /* A refused call still reports the size it needs. */
    CHECK(out_len == needed);
    CHECK(all_bytes(buffer, needed + 1, UNTOUCHED));

    /* The size query: no buffer at all. */
    out_len = 0;
    /* A null buffer of capacity 0 is the size query: refused, with the size given back. */
    CHECK_STATUS(o->call(NULL, 0, &out_len), KESTROM_BUFFER_TOO_SMALL);
    CHECK(out_len == needed);

    out_len = 0;
    /* One byte of slack: the output fills exactly needed bytes and the extra byte keeps UNTOUCHED. */
    CHECK_STATUS(o->call(buffer, needed + 1, &out_len), KESTROM_OK);
    CHECK(out_len == needed);
    CHECK(buffer[needed] == UNTOUCHED);
    CHECK(o->is_right(buffer, out_len));

    /* Refilled, so the exact-size call is judged on what it writes itself and not on the output
       left by the call before. */
    memset(buffer, UNTOUCHED, needed + 1);
    out_len = 0;
    CHECK_STATUS(o->call(buffer, needed, &out_len), KESTROM_OK);
    CHECK(out_len == needed);
    CHECK(o->is_right(buffer, out_len));
    free(buffer);
  }
  free_fixture();
}

/* The three inputs of each of the four sealing functions (kOutputs[0] to
 * [3]): the key, the nonce or label, and the message. */
enum { kInputs = 3 };

/* Gives input which (0 the key, 1 the nonce or label, 2 the message) of the sealing function at
   index function, and sets *size. For example function 3 (open_at_rest) with which 2 gives
   f.envelope and f.envelope_len. */
static const uint8_t* fixture_input(size_t function, size_t which, size_t* size) {
  /* sizeof counts the terminating NUL, so 1 is taken off to match the strlen in LABEL. */
  static const size_t label_size = sizeof kLabel - 1;
  const uint8_t* const label = (const uint8_t*)kLabel;
  switch (which) {
    case 0:
      *size = sizeof f.key;
      return f.key;
    case 1:
      *size = function < 2 ? sizeof f.nonce : label_size;
      return function < 2 ? f.nonce : label;
    default:
      /* The opening functions read the sealed forms (f.sealed, f.envelope); the sealing ones read
         the plaintext. */
      switch (function) {
        case 1:
          *size = f.sealed_len;
          return f.sealed;
        case 3:
          *size = f.envelope_len;
          return f.envelope;
        default:
          *size = sizeof f.plaintext;
          return f.plaintext;
      }
  }
}

/* Calls sealing function function with inputs from the two arrays, so that any one input can be
   swapped for a copy inside the arena. For functions 0 and 1 the sizes of the key and nonce are
   not passed. */
static kestrom_status call_with(size_t function, const uint8_t* const in[kInputs],
                                const size_t in_size[kInputs], uint8_t* out, size_t capacity,
                                size_t* out_len) {
  switch (function) {
    case 0:
      return kestrom_seal(in[0], in[1], NULL, 0, in[2], in_size[2], out, capacity, out_len);
    case 1:
      return kestrom_open(in[0], in[1], NULL, 0, in[2], in_size[2], out, capacity, out_len);
    case 2:
      return kestrom_seal_at_rest(in[0], in[1], in_size[1], in[2], in_size[2], out, capacity,
                                  out_len);
    default:
      return kestrom_open_at_rest(in[0], in[1], in_size[1], in[2], in_size[2], out, capacity,
                                  out_len);
  }
}

/* An output that shares a byte with any input is refused, and nothing is
 * written: neither the output nor the input it overlaps is touched. Each
 * input in turn lies in an arena at offset |needed|, and the output of
 * |needed| bytes is put at each place around it: ending on its first byte,
 * in place, starting on its last byte, and just before and just after it,
 * which do not overlap and work. */
static void outputs_that_overlap_an_input_are_refused(void) {
  REQUIRE(make_fixture());
  for (size_t function = 0; function < 4; ++function) {
    /* needed is both the output capacity and the width of the gaps on each side of the input in
       the arena. */
    const size_t needed = kOutputs[function].needed();
    for (size_t which = 0; which < kInputs; ++which) {
      c_test_note(kOutputs[function].name);
      const uint8_t* in[kInputs];
      size_t in_size[kInputs];
      /* All inputs first point at the fixture's own bytes; only in[which] is then moved into the
         arena. */
      for (size_t i = 0; i < kInputs; ++i) in[i] = fixture_input(function, i, &in_size[i]);
      const uint8_t* original = in[which];
      const size_t size = in_size[which];
      /* The arena is needed bytes, the input, then needed bytes. With needed 10 and size 4: 24
         bytes, input at 10..13; offset 1 writes 1..10, ending on the input's first byte; offset 13
         writes 13..22, starting on its last byte; offset 14 writes 14..23, ending at the arena's
         last byte. */
      const size_t arena_size = 2 * needed + size;
      uint8_t* arena = malloc(arena_size);
      REQUIRE(arena != NULL);
      const struct {
        const char* where;
        size_t at;
        bool overlaps;
      } places[] = {
          {"just before the input", 0, false},
          {"ending on the input's first byte", 1, true},
          {"in place", needed, true},
          {"starting on the input's last byte", needed + size - 1, true},
          {"just after the input", needed + size, false},
      };
      for (size_t p = 0; p < sizeof places / sizeof places[0]; ++p) {
        c_test_note(places[p].where);
        /* Refilled and the input copied in again for each place, because the place before may have
           written over the input's copy or the gaps. */
        memset(arena, UNTOUCHED, arena_size);
        memcpy(arena + needed, original, size);
        /* The moved input is what the call reads, so the overlap is between the output and this
           copy. */
        in[which] = arena + needed;
        size_t out_len = 0;
        const kestrom_status status =
            call_with(function, in, in_size, arena + places[p].at, needed, &out_len);
        if (places[p].overlaps) {
          /* A refused overlap reports no length, and neither the input copy nor either gap has
             changed. */
          CHECK_STATUS(status, KESTROM_INVALID_ARGUMENT);
          CHECK(out_len == 0);
          CHECK(memcmp(arena + needed, original, size) == 0);
          CHECK(all_bytes(arena, needed, UNTOUCHED));
          CHECK(all_bytes(arena + needed + size, needed, UNTOUCHED));
        } else {
          /* The two places that only touch the input must work and write the right output. */
          CHECK_STATUS(status, KESTROM_OK);
          CHECK(kOutputs[function].is_right(arena + places[p].at, out_len));
        }
      }
      free(arena);
    }
  }
  free_fixture();
}

/* Read by the runner in c_test.c through kSuites; every case here is plain. */
const c_test_case buffer_cases[] = {
    {"buffers.every_output_takes_its_exact_size_and_no_less",
     every_output_takes_its_exact_size_and_no_less, C_TEST_PLAIN},
    {"buffers.outputs_that_overlap_an_input_are_refused", outputs_that_overlap_an_input_are_refused,
     C_TEST_PLAIN},
};
const size_t buffer_case_count = sizeof buffer_cases / sizeof buffer_cases[0];

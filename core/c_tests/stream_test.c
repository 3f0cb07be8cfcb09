/* Streams at rest through the C interface: the committed known-answer
 * streams (core/unit/vectors/streams/, made without the library) open with
 * the opener and the reader; the sealer, the writer and the file functions
 * give streams that open; every refusal is KESTROM_ABSENT with nothing
 * left; buffers, arguments and the random source failing. Writing the known
 * streams byte for byte from the same draws is for the C++ tests, which
 * script the draws. */
#define _POSIX_C_SOURCE 200809L

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "suites.h"

/* The known answers' storage key, another that opens none of them, and
 * their common label (core/unit/vectors/streams.json). */
static const char kStorageKey[] =
    "707376797c7f8285888b8e9194979a9da0a3a6a9acafb2b5b8bbbec1c4c7cacd";
static const char kOtherKey[] = "7174777a7d808386898c8f9295989b9ea1a4a7aaadb0b3b6b9bcbfc2c5c8cbce";
static const char kLabel[] = "app/attachments-at-rest/v1";

/* A known stream: its file, its plaintext's length and its label (0: the
 * common one, 1: empty, 2: "attachment/" repeated to 300 bytes). */
typedef struct known_stream {
  const char* file;
  size_t plaintext_len;
  int label;
} known_stream;

static const known_stream kKnown[] = {
    {"0_0.kstream", 0, 0},         {"1_1.kstream", 1, 0},
    {"2_65535.kstream", 65535, 0}, {"3_65536.kstream", 65536, 0},
    {"4_65537.kstream", 65537, 0}, {"5_196613.kstream", 3 * 65536 + 5, 0},
    {"6_100.kstream", 100, 1},     {"7_1000.kstream", 1000, 2},
};
#define KNOWN_COUNT (sizeof kKnown / sizeof kKnown[0])
#define FOUR_CHUNKS 5 /* kKnown's stream of three whole chunks and five bytes */

/* A label, as bytes and a length. */
typedef struct label {
  uint8_t bytes[300];
  size_t len;
} label;

static label label_of(int which) {
  label out;
  memset(&out, 0, sizeof out);
  if (which == 0) {
    out.len = strlen(kLabel);
    memcpy(out.bytes, kLabel, out.len);
  } else if (which == 2) {
    static const char kPart[] = "attachment/";
    for (out.len = 0; out.len < sizeof out.bytes; ++out.len) {
      out.bytes[out.len] = (uint8_t)kPart[out.len % (sizeof kPart - 1)];
    }
  }
  return out;
}

/* plaintext_of is the known answers' plaintext of |len| bytes, by the rule
 * the generator states: byte i = (i + 3 (i >> 8) + 7 (i >> 16)) mod 256. */
static uint8_t* plaintext_of(size_t len) {
  uint8_t* out = malloc(len + 1);
  if (out == NULL) abort();
  for (size_t i = 0; i < len; ++i) out[i] = (uint8_t)(i + 3 * (i >> 8) + 7 * (i >> 16));
  return out;
}

/* read_whole reads the file at |path| into a new buffer; NULL when it
 * cannot. */
static uint8_t* read_whole(const char* path, size_t* len) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  uint8_t* out = NULL;
  size_t have = 0;
  size_t got = 0;
  do {
    uint8_t* grown = realloc(out, have + 65536 + 1);
    if (grown == NULL) abort();
    out = grown;
    got = fread(out + have, 1, 65536, f);
    have += got;
  } while (got > 0);
  fclose(f);
  *len = have;
  return out;
}

static bool write_whole(const char* path, const uint8_t* data, size_t len) {
  FILE* f = fopen(path, "wb");
  if (f == NULL) return false;
  const bool ok = fwrite(data, 1, len, f) == len;
  return fclose(f) == 0 && ok;
}

static uint8_t* known_bytes(size_t index, size_t* len) {
  char path[512];
  snprintf(path, sizeof path, "%s/streams/%s", KESTROM_TEST_VECTORS_DIR, kKnown[index].file);
  return read_whole(path, len);
}

/* open_with_opener opens every chunk of |stream| through an opener, the
 * final one first: KESTROM_OK with the plaintext in |out| (room for
 * |out_capacity| bytes), or the first status that is not. */
static kestrom_status open_with_opener(const uint8_t key[KESTROM_KEY_SIZE], const label* l,
                                       const uint8_t* stream, size_t stream_len, uint8_t* out,
                                       size_t out_capacity, size_t* out_len) {
  kestrom_stream_opener* opener = NULL;
  *out_len = 0;
  kestrom_status status = kestrom_stream_opener_new(
      key, l->bytes, l->len, stream, stream_len < 17 ? stream_len : 17, stream_len, &opener);
  if (status != KESTROM_OK) return status;
  uint64_t count = 0;
  uint64_t size = 0;
  kestrom_stream_chunk_span span;
  CHECK_STATUS(kestrom_stream_opener_chunk_count(opener, &count), KESTROM_OK);
  CHECK_STATUS(kestrom_stream_opener_plaintext_size(opener, &size), KESTROM_OK);
  CHECK_STATUS(kestrom_stream_opener_chunk_span(opener, count - 1, &span), KESTROM_OK);
  status = kestrom_stream_opener_verify_final(opener, stream + span.sealed_offset,
                                              (size_t)span.sealed_len);
  for (uint64_t i = 0; status == KESTROM_OK && i < count; ++i) {
    size_t n = 0;
    CHECK_STATUS(kestrom_stream_opener_chunk_span(opener, i, &span), KESTROM_OK);
    if (span.plaintext_offset + span.plaintext_len > out_capacity) {
      status = KESTROM_BUFFER_TOO_SMALL;
      break;
    }
    status = kestrom_stream_opener_open_chunk(opener, i, stream + span.sealed_offset,
                                              (size_t)span.sealed_len, out + span.plaintext_offset,
                                              (size_t)span.plaintext_len, &n);
    CHECK(status != KESTROM_OK || n == span.plaintext_len);
  }
  if (status == KESTROM_OK) *out_len = (size_t)size;
  kestrom_stream_opener_free(opener);
  return status;
}

/* read_with_reader feeds |stream| to a reader in pieces of |piece| bytes:
 * KESTROM_OK with the whole plaintext in |out| when it was complete, or the
 * status that refused it (*out_len then counts what it gave out before). */
static kestrom_status read_with_reader(const uint8_t key[KESTROM_KEY_SIZE], const label* l,
                                       const uint8_t* stream, size_t stream_len, size_t piece,
                                       uint8_t* out, size_t out_capacity, size_t* out_len) {
  kestrom_stream_reader* reader = NULL;
  *out_len = 0;
  kestrom_status status = kestrom_stream_reader_new(key, l->bytes, l->len, &reader);
  if (status != KESTROM_OK) return status;
  for (size_t at = 0; status == KESTROM_OK && at < stream_len; at += piece) {
    const size_t n = stream_len - at < piece ? stream_len - at : piece;
    size_t expected = 0;
    size_t given = 0;
    CHECK_STATUS(kestrom_stream_reader_update_size(reader, n, &expected), KESTROM_OK);
    status = kestrom_stream_reader_update(reader, stream + at, n, out + *out_len,
                                          out_capacity - *out_len, &given);
    if (status == KESTROM_OK) {
      CHECK(given == expected);
      *out_len += given;
    }
  }
  if (status == KESTROM_OK) {
    size_t given = 0;
    status = kestrom_stream_reader_finish(reader, out + *out_len, out_capacity - *out_len, &given);
    if (status == KESTROM_OK) *out_len += given;
  }
  kestrom_stream_reader_free(reader);
  return status;
}

/* --- sizes ---------------------------------------------------------------- */

static void sizes_match_the_header_and_the_chunks(void) {
  CHECK(kestrom_stream_header_size() == KESTROM_STREAM_HEADER_SIZE);
  CHECK(kestrom_stream_chunk_size() == KESTROM_STREAM_CHUNK_SIZE);
  CHECK(kestrom_stream_sealed_chunk_size() == KESTROM_STREAM_SEALED_CHUNK_SIZE);
  CHECK(KESTROM_STREAM_SEALED_CHUNK_SIZE == KESTROM_STREAM_CHUNK_SIZE + KESTROM_TAG_SIZE);
  static const struct {
    uint64_t plaintext;
    uint64_t sealed;
  } kRows[] = {
      {0, 33},
      {1, 34},
      {65536, 17 + 65536 + 16},
      {65537, 17 + 65537 + 32},
      {(uint64_t)1 << 48, 17 + ((uint64_t)1 << 48) + 16 * ((uint64_t)1 << 32)},
  };
  for (size_t i = 0; i < sizeof kRows / sizeof kRows[0]; ++i) {
    uint64_t back = 1;
    CHECK(kestrom_stream_sealed_size(kRows[i].plaintext) == kRows[i].sealed);
    CHECK_STATUS(kestrom_stream_plaintext_size(kRows[i].sealed, &back), KESTROM_OK);
    CHECK(back == kRows[i].plaintext);
  }
  CHECK(kestrom_stream_sealed_size(((uint64_t)1 << 48) + 1) == 0);
  CHECK(kestrom_stream_sealed_size(UINT64_MAX) == 0);
  /* Lengths no stream has: too short, a final chunk shorter than its tag,
   * an empty final chunk after a whole one. */
  static const uint64_t kImpossible[] = {0, 32, 17 + 65552 + 1, 17 + 65552 + 16, UINT64_MAX};
  for (size_t i = 0; i < sizeof kImpossible / sizeof kImpossible[0]; ++i) {
    uint64_t size = 99;
    CHECK_STATUS(kestrom_stream_plaintext_size(kImpossible[i], &size), KESTROM_ABSENT);
    CHECK(size == 0);
  }
  CHECK_STATUS(kestrom_stream_plaintext_size(33, NULL), KESTROM_INVALID_ARGUMENT);
}

/* --- the known answers ---------------------------------------------------- */

static void known_streams_open_with_the_opener_and_the_reader(void) {
  uint8_t key[KESTROM_KEY_SIZE];
  hex_decode(kStorageKey, key, sizeof key);
  for (size_t i = 0; i < KNOWN_COUNT; ++i) {
    c_test_note(kKnown[i].file);
    size_t stream_len = 0;
    uint8_t* stream = known_bytes(i, &stream_len);
    REQUIRE(stream != NULL);
    CHECK(kestrom_stream_sealed_size(kKnown[i].plaintext_len) == stream_len);
    const label l = label_of(kKnown[i].label);
    uint8_t* expected = plaintext_of(kKnown[i].plaintext_len);
    uint8_t* out = malloc(kKnown[i].plaintext_len + 1);
    REQUIRE(out != NULL);
    size_t out_len = 0;
    CHECK_STATUS(
        open_with_opener(key, &l, stream, stream_len, out, kKnown[i].plaintext_len + 1, &out_len),
        KESTROM_OK);
    CHECK_BYTES(out, out_len, expected, kKnown[i].plaintext_len);
    static const size_t kPieces[] = {1, 17, 1000, 65552, 65553, 1 << 20};
    for (size_t p = 0; p < sizeof kPieces / sizeof kPieces[0]; ++p) {
      /* Room for the plaintext and one chunk more: what update_size asks for
       * at most. */
      uint8_t* read = malloc(kKnown[i].plaintext_len + 65536);
      REQUIRE(read != NULL);
      CHECK_STATUS(read_with_reader(key, &l, stream, stream_len, kPieces[p], read,
                                    kKnown[i].plaintext_len + 65536, &out_len),
                   KESTROM_OK);
      CHECK_BYTES(read, out_len, expected, kKnown[i].plaintext_len);
      free(read);
    }
    free(out);
    free(expected);
    free(stream);
  }
  c_test_note(NULL);
}

/* --- sealing ---------------------------------------------------------------- */

static void sealer_and_writer_make_streams_that_open(void) {
  uint8_t key[KESTROM_KEY_SIZE];
  fill_key(key, 0x3C);
  const label l = label_of(0);
  const size_t size = 2 * KESTROM_STREAM_CHUNK_SIZE + 7;
  uint8_t* plaintext = plaintext_of(size);
  const size_t sealed_len = (size_t)kestrom_stream_sealed_size(size);
  uint8_t* sealed = malloc(sealed_len);
  uint8_t* out = malloc(size + 65536);
  REQUIRE(sealed != NULL && out != NULL);

  kestrom_stream_sealer* sealer = NULL;
  REQUIRE_STATUS(kestrom_stream_sealer_new(key, l.bytes, l.len, size, &sealer), KESTROM_OK);
  uint64_t count = 0;
  CHECK_STATUS(kestrom_stream_sealer_chunk_count(sealer, &count), KESTROM_OK);
  CHECK(count == 3);
  CHECK_STATUS(kestrom_stream_sealer_header(sealer, sealed), KESTROM_OK);
  for (uint64_t i = count; i-- > 0;) {
    kestrom_stream_chunk_span span;
    size_t n = 0;
    REQUIRE_STATUS(kestrom_stream_sealer_chunk_span(sealer, i, &span), KESTROM_OK);
    uint8_t* at = sealed + span.sealed_offset;
    /* One byte short: nothing written, the size needed told. */
    memset(at, UNTOUCHED, (size_t)span.sealed_len);
    CHECK_STATUS(kestrom_stream_sealer_seal_chunk(sealer, i, plaintext + span.plaintext_offset,
                                                  (size_t)span.plaintext_len, at,
                                                  (size_t)span.sealed_len - 1, &n),
                 KESTROM_BUFFER_TOO_SMALL);
    CHECK(n == span.sealed_len);
    CHECK(all_bytes(at, (size_t)span.sealed_len, UNTOUCHED));
    CHECK_STATUS(kestrom_stream_sealer_seal_chunk(sealer, i, plaintext + span.plaintext_offset,
                                                  (size_t)span.plaintext_len, at,
                                                  (size_t)span.sealed_len, &n),
                 KESTROM_OK);
    CHECK(n == span.sealed_len);
  }
  /* Each index once; a chunk of its own length only; indexes in range. */
  uint8_t again[KESTROM_STREAM_SEALED_CHUNK_SIZE];
  size_t n = 0;
  memset(again, UNTOUCHED, sizeof again);
  CHECK_STATUS(kestrom_stream_sealer_seal_chunk(sealer, 0, plaintext, KESTROM_STREAM_CHUNK_SIZE,
                                                again, sizeof again, &n),
               KESTROM_INVALID_ARGUMENT);
  CHECK(all_bytes(again, sizeof again, UNTOUCHED));
  CHECK_STATUS(kestrom_stream_sealer_seal_chunk(sealer, 2, plaintext, 6, again, sizeof again, &n),
               KESTROM_INVALID_ARGUMENT);
  CHECK_STATUS(kestrom_stream_sealer_seal_chunk(sealer, 3, plaintext, 0, again, sizeof again, &n),
               KESTROM_INVALID_ARGUMENT);
  kestrom_stream_sealer_free(sealer);

  size_t out_len = 0;
  CHECK_STATUS(open_with_opener(key, &l, sealed, sealed_len, out, size, &out_len), KESTROM_OK);
  CHECK_BYTES(out, out_len, plaintext, size);

  /* The writer, in pieces that fall across the chunks. */
  kestrom_stream_writer* writer = NULL;
  REQUIRE_STATUS(kestrom_stream_writer_new(key, l.bytes, l.len, &writer), KESTROM_OK);
  CHECK_STATUS(kestrom_stream_writer_header(writer, sealed), KESTROM_OK);
  size_t written = KESTROM_STREAM_HEADER_SIZE;
  for (size_t at = 0; at < size; at += 10000) {
    const size_t piece = size - at < 10000 ? size - at : 10000;
    size_t expected = 0;
    CHECK_STATUS(kestrom_stream_writer_update_size(writer, piece, &expected), KESTROM_OK);
    CHECK_STATUS(kestrom_stream_writer_update(writer, plaintext + at, piece, sealed + written,
                                              sealed_len - written, &n),
                 KESTROM_OK);
    CHECK(n == expected);
    written += n;
  }
  size_t last = 0;
  CHECK_STATUS(kestrom_stream_writer_finish_size(writer, &last), KESTROM_OK);
  CHECK(written + last == sealed_len);
  CHECK_STATUS(kestrom_stream_writer_finish(writer, sealed + written, last - 1, &n),
               KESTROM_BUFFER_TOO_SMALL);
  CHECK(n == last);
  CHECK_STATUS(kestrom_stream_writer_finish(writer, sealed + written, last, &n), KESTROM_OK);
  CHECK(n == last);
  CHECK_STATUS(kestrom_stream_writer_finish(writer, sealed + written, last, &n),
               KESTROM_INVALID_ARGUMENT);
  CHECK_STATUS(kestrom_stream_writer_update(writer, plaintext, 1, out, 65552, &n),
               KESTROM_INVALID_ARGUMENT);
  kestrom_stream_writer_free(writer);
  CHECK_STATUS(read_with_reader(key, &l, sealed, sealed_len, 4096, out, size + 65536, &out_len),
               KESTROM_OK);
  CHECK_BYTES(out, out_len, plaintext, size);

  free(out);
  free(sealed);
  free(plaintext);
}

/* --- refusals ----------------------------------------------------------------- */

static void refusals_are_absent_and_leave_nothing(void) {
  uint8_t key[KESTROM_KEY_SIZE];
  uint8_t other_key[KESTROM_KEY_SIZE];
  hex_decode(kStorageKey, key, sizeof key);
  hex_decode(kOtherKey, other_key, sizeof other_key);
  size_t len = 0;
  uint8_t* stream = known_bytes(FOUR_CHUNKS, &len);
  REQUIRE(stream != NULL);
  const label l = label_of(0);
  label other_label = l;
  other_label.bytes[other_label.len++] = '!';
  /* Room for every variant: the stream and a chunk more. */
  const size_t room = len + KESTROM_STREAM_SEALED_CHUNK_SIZE;
  uint8_t* variant = malloc(room);
  uint8_t* out = malloc(room);
  REQUIRE(variant != NULL && out != NULL);
  enum { CUT, TRAILING, SWAPPED, REPEATED, VERSION_2, SALT, OTHER_LABEL, OTHER_KEY, KINDS };
  static const char* const kNames[] = {"cut after chunk 2",
                                       "one trailing byte",
                                       "chunks 0 and 1 swapped",
                                       "the final chunk repeated",
                                       "version 2",
                                       "a salt byte changed",
                                       "another label",
                                       "another storage key"};
  for (int kind = 0; kind < KINDS; ++kind) {
    c_test_note(kNames[kind]);
    memcpy(variant, stream, len);
    size_t variant_len = len;
    const uint8_t* k = key;
    const label* with = &l;
    switch (kind) {
      case CUT:
        variant_len = 17 + 2 * 65552;
        break;
      case TRAILING:
        variant[variant_len++] = 0;
        break;
      case SWAPPED:
        memcpy(variant + 17, stream + 17 + 65552, 65552);
        memcpy(variant + 17 + 65552, stream + 17, 65552);
        break;
      case REPEATED:
        memcpy(variant + len, stream + 17 + 3 * 65552, len - (17 + 3 * 65552));
        variant_len = len + (len - (17 + 3 * 65552));
        break;
      case VERSION_2:
        variant[0] = 2;
        break;
      case SALT:
        variant[9] ^= 1;
        break;
      case OTHER_LABEL:
        with = &other_label;
        break;
      default:
        k = other_key;
        break;
    }
    size_t out_len = 0;
    const kestrom_status whole =
        open_with_opener(k, with, variant, variant_len, out, room, &out_len);
    CHECK(whole == KESTROM_ABSENT);
    memset(out, UNTOUCHED, room);
    CHECK_STATUS(read_with_reader(k, with, variant, variant_len, 1000, out, room, &out_len),
                 KESTROM_ABSENT);
  }
  c_test_note(NULL);

  /* A chunk that does not open leaves its whole buffer zeroed. */
  kestrom_stream_opener* opener = NULL;
  REQUIRE_STATUS(kestrom_stream_opener_new(key, l.bytes, l.len, stream, 17, len, &opener),
                 KESTROM_OK);
  size_t n = 99;
  memset(out, UNTOUCHED, room);
  CHECK_STATUS(
      kestrom_stream_opener_open_chunk(opener, 0, stream + 17 + 65552, 65552, out, room, &n),
      KESTROM_ABSENT);
  CHECK(n == 0);
  CHECK(all_bytes(out, room, 0));
  CHECK_STATUS(kestrom_stream_opener_verify_final(opener, stream + 17 + 2 * 65552, 65552),
               KESTROM_ABSENT);
  CHECK_STATUS(kestrom_stream_opener_open_chunk(opener, 4, stream + 17, 65552, out, room, &n),
               KESTROM_INVALID_ARGUMENT);
  uint64_t index = 0;
  CHECK_STATUS(kestrom_stream_opener_chunk_at(opener, 2 * 65536 + 1, &index), KESTROM_OK);
  CHECK(index == 2);
  CHECK_STATUS(kestrom_stream_opener_chunk_at(opener, 3 * 65536 + 5, &index), KESTROM_OK);
  CHECK(index == 4);
  kestrom_stream_opener_free(opener);

  /* A reader that failed stays failed, and zeroes what it is given. */
  kestrom_stream_reader* reader = NULL;
  REQUIRE_STATUS(kestrom_stream_reader_new(key, l.bytes, l.len, &reader), KESTROM_OK);
  const uint8_t version_2 = 2;
  CHECK_STATUS(kestrom_stream_reader_update(reader, &version_2, 1, out, room, &n), KESTROM_ABSENT);
  memset(out, UNTOUCHED, room);
  CHECK_STATUS(kestrom_stream_reader_update(reader, stream, len, out, room, &n), KESTROM_ABSENT);
  CHECK(all_bytes(out, room, 0));
  CHECK_STATUS(kestrom_stream_reader_finish(reader, out, room, &n), KESTROM_ABSENT);
  /* Finished, failed or not: a second finish is the caller's error. */
  CHECK_STATUS(kestrom_stream_reader_finish(reader, out, room, &n), KESTROM_INVALID_ARGUMENT);
  kestrom_stream_reader_free(reader);

  free(out);
  free(variant);
  free(stream);
}

/* --- files ------------------------------------------------------------------------- */

/* folder_holds tells whether the folder |path| holds exactly the names in
 * |names| (a NULL-terminated list), hidden files included. */
static bool folder_holds(const char* path, const char* const* names) {
  DIR* dir = opendir(path);
  if (dir == NULL) return false;
  size_t found = 0;
  size_t listed = 0;
  bool ok = true;
  for (const char* const* name = names; *name != NULL; ++name) ++listed;
  for (struct dirent* entry = readdir(dir); entry != NULL; entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    bool known = false;
    for (const char* const* name = names; *name != NULL; ++name) {
      known = known || strcmp(entry->d_name, *name) == 0;
    }
    ok = ok && known;
    ++found;
  }
  closedir(dir);
  return ok && found == listed;
}

/* A folder of the case's own, and paths in it. */
typedef struct folder {
  char path[64];
} folder;

static bool folder_make(folder* f) {
  snprintf(f->path, sizeof f->path, "/tmp/kestrom-c-stream-XXXXXX");
  return mkdtemp(f->path) != NULL;
}

static const char* in(const folder* f, const char* name) {
  static char paths[4][128];
  static int next;
  char* out = paths[next++ % 4];
  snprintf(out, sizeof paths[0], "%s/%s", f->path, name);
  return out;
}

static void folder_remove(const folder* f) {
  static const char* const kNames[] = {"plain", "sealed", "opened", "bad"};
  for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) unlink(in(f, kNames[i]));
  rmdir(f->path);
}

static void file_functions_seal_open_and_refuse(void) {
  uint8_t key[KESTROM_KEY_SIZE];
  fill_key(key, 0x4F);
  const label l = label_of(0);
  folder f;
  REQUIRE(folder_make(&f));
  const size_t size = 65536 + 3;
  uint8_t* plaintext = plaintext_of(size);
  REQUIRE(write_whole(in(&f, "plain"), plaintext, size));

  int error = -1;
  CHECK_STATUS(
      kestrom_stream_seal_file(key, l.bytes, l.len, in(&f, "plain"), in(&f, "sealed"), 2, &error),
      KESTROM_OK);
  CHECK(error == 0);
  error = -1;
  CHECK_STATUS(
      kestrom_stream_open_file(key, l.bytes, l.len, in(&f, "sealed"), in(&f, "opened"), 0, &error),
      KESTROM_OK);
  CHECK(error == 0);
  size_t len = 0;
  uint8_t* opened = read_whole(in(&f, "opened"), &len);
  REQUIRE(opened != NULL);
  CHECK_BYTES(opened, len, plaintext, size);
  free(opened);
  static const char* const kThree[] = {"plain", "sealed", "opened", NULL};
  CHECK(folder_holds(f.path, kThree));

  /* A stream that does not open: absent, and nothing left but what was. */
  uint8_t* sealed = read_whole(in(&f, "sealed"), &len);
  REQUIRE(sealed != NULL);
  sealed[len - 1] ^= 1;
  REQUIRE(write_whole(in(&f, "bad"), sealed, len));
  free(sealed);
  unlink(in(&f, "opened"));
  error = -1;
  CHECK_STATUS(
      kestrom_stream_open_file(key, l.bytes, l.len, in(&f, "bad"), in(&f, "opened"), 4, &error),
      KESTROM_ABSENT);
  CHECK(error == 0);
  static const char* const kAfterRefusal[] = {"plain", "sealed", "bad", NULL};
  CHECK(folder_holds(f.path, kAfterRefusal));

  /* I/O errors carry the errno; the error pointer may be NULL. */
  CHECK_STATUS(
      kestrom_stream_seal_file(key, l.bytes, l.len, in(&f, "missing"), in(&f, "opened"), 1, &error),
      KESTROM_IO_ERROR);
  CHECK(error == ENOENT);
  CHECK_STATUS(kestrom_stream_open_file(key, l.bytes, l.len, in(&f, "sealed"),
                                        in(&f, "none/opened"), 1, NULL),
               KESTROM_IO_ERROR);
  CHECK(folder_holds(f.path, kAfterRefusal));

  /* Arguments. */
  CHECK_STATUS(
      kestrom_stream_seal_file(NULL, l.bytes, l.len, in(&f, "plain"), in(&f, "x"), 1, &error),
      KESTROM_INVALID_ARGUMENT);
  CHECK_STATUS(kestrom_stream_seal_file(key, NULL, 1, in(&f, "plain"), in(&f, "x"), 1, &error),
               KESTROM_INVALID_ARGUMENT);
  CHECK_STATUS(kestrom_stream_seal_file(key, l.bytes, l.len, NULL, in(&f, "x"), 1, &error),
               KESTROM_INVALID_ARGUMENT);
  CHECK_STATUS(kestrom_stream_open_file(key, l.bytes, l.len, in(&f, "sealed"), "", 1, &error),
               KESTROM_INVALID_ARGUMENT);
  CHECK(folder_holds(f.path, kAfterRefusal));

  free(plaintext);
  folder_remove(&f);
}

/* --- arguments ----------------------------------------------------------------------- */

static void stream_null_arguments_are_refused(void) {
  uint8_t key[KESTROM_KEY_SIZE];
  fill_key(key, 0x11);
  uint8_t header[KESTROM_STREAM_HEADER_SIZE];
  uint8_t buffer[64];
  size_t n = 0;
  uint64_t count = 0;
  kestrom_stream_chunk_span span;

  kestrom_stream_sealer* sealer = (kestrom_stream_sealer*)buffer;
  CHECK_STATUS(kestrom_stream_sealer_new(NULL, NULL, 0, 10, &sealer), KESTROM_INVALID_ARGUMENT);
  CHECK(sealer == NULL);
  CHECK_STATUS(kestrom_stream_sealer_new(key, NULL, 1, 10, &sealer), KESTROM_INVALID_ARGUMENT);
  CHECK_STATUS(kestrom_stream_sealer_new(key, NULL, 0, 10, NULL), KESTROM_INVALID_ARGUMENT);
  CHECK_STATUS(kestrom_stream_sealer_new(key, NULL, 0, ((uint64_t)1 << 48) + 1, &sealer),
               KESTROM_INVALID_ARGUMENT);
  CHECK(sealer == NULL);
  REQUIRE_STATUS(kestrom_stream_sealer_new(key, NULL, 0, 10, &sealer), KESTROM_OK);
  CHECK_STATUS(kestrom_stream_sealer_header(NULL, header), KESTROM_INVALID_ARGUMENT);
  CHECK_STATUS(kestrom_stream_sealer_header(sealer, NULL), KESTROM_INVALID_ARGUMENT);
  CHECK_STATUS(kestrom_stream_sealer_chunk_count(sealer, NULL), KESTROM_INVALID_ARGUMENT);
  CHECK_STATUS(kestrom_stream_sealer_chunk_span(sealer, 1, &span), KESTROM_INVALID_ARGUMENT);
  CHECK_STATUS(kestrom_stream_sealer_seal_chunk(sealer, 0, NULL, 10, buffer, sizeof buffer, &n),
               KESTROM_INVALID_ARGUMENT);
  CHECK_STATUS(kestrom_stream_sealer_seal_chunk(sealer, 0, buffer, 10, buffer + 20, 26, NULL),
               KESTROM_INVALID_ARGUMENT);
  kestrom_stream_sealer_free(sealer);

  kestrom_stream_writer* writer = NULL;
  CHECK_STATUS(kestrom_stream_writer_new(NULL, NULL, 0, &writer), KESTROM_INVALID_ARGUMENT);
  REQUIRE_STATUS(kestrom_stream_writer_new(key, NULL, 0, &writer), KESTROM_OK);
  CHECK_STATUS(kestrom_stream_writer_header(writer, NULL), KESTROM_INVALID_ARGUMENT);
  CHECK_STATUS(kestrom_stream_writer_update_size(writer, SIZE_MAX, &n), KESTROM_INVALID_ARGUMENT);
  CHECK_STATUS(kestrom_stream_writer_update(writer, NULL, 1, buffer, sizeof buffer, &n),
               KESTROM_INVALID_ARGUMENT);
  CHECK_STATUS(kestrom_stream_writer_finish(writer, buffer, sizeof buffer, NULL),
               KESTROM_INVALID_ARGUMENT);
  CHECK_STATUS(kestrom_stream_writer_finish_size(NULL, &n), KESTROM_INVALID_ARGUMENT);
  kestrom_stream_writer_free(writer);

  kestrom_stream_opener* opener = (kestrom_stream_opener*)buffer;
  memset(header, 0, sizeof header);
  header[0] = 1;
  CHECK_STATUS(kestrom_stream_opener_new(key, NULL, 0, NULL, 17, 33, &opener),
               KESTROM_INVALID_ARGUMENT);
  CHECK(opener == NULL);
  CHECK_STATUS(kestrom_stream_opener_new(key, NULL, 0, header, 16, 33, &opener), KESTROM_ABSENT);
  CHECK(opener == NULL);
  CHECK_STATUS(kestrom_stream_opener_new(key, NULL, 0, header, 17, 32, &opener), KESTROM_ABSENT);
  REQUIRE_STATUS(kestrom_stream_opener_new(key, NULL, 0, header, 17, 33, &opener), KESTROM_OK);
  CHECK_STATUS(kestrom_stream_opener_chunk_count(opener, &count), KESTROM_OK);
  CHECK(count == 1);
  CHECK_STATUS(kestrom_stream_opener_chunk_count(NULL, &count), KESTROM_INVALID_ARGUMENT);
  CHECK_STATUS(kestrom_stream_opener_plaintext_size(opener, NULL), KESTROM_INVALID_ARGUMENT);
  CHECK_STATUS(kestrom_stream_opener_chunk_span(opener, 0, NULL), KESTROM_INVALID_ARGUMENT);
  CHECK_STATUS(kestrom_stream_opener_chunk_at(opener, 0, NULL), KESTROM_INVALID_ARGUMENT);
  CHECK_STATUS(kestrom_stream_opener_open_chunk(opener, 0, NULL, 16, buffer, sizeof buffer, &n),
               KESTROM_INVALID_ARGUMENT);
  CHECK_STATUS(kestrom_stream_opener_verify_final(opener, NULL, 16), KESTROM_INVALID_ARGUMENT);
  CHECK_STATUS(kestrom_stream_opener_verify_final(NULL, buffer, 16), KESTROM_INVALID_ARGUMENT);
  kestrom_stream_opener_free(opener);

  kestrom_stream_reader* reader = NULL;
  CHECK_STATUS(kestrom_stream_reader_new(key, NULL, 5, &reader), KESTROM_INVALID_ARGUMENT);
  REQUIRE_STATUS(kestrom_stream_reader_new(key, NULL, 0, &reader), KESTROM_OK);
  CHECK_STATUS(kestrom_stream_reader_update_size(reader, 1, NULL), KESTROM_INVALID_ARGUMENT);
  CHECK_STATUS(kestrom_stream_reader_update(reader, NULL, 1, buffer, sizeof buffer, &n),
               KESTROM_INVALID_ARGUMENT);
  CHECK_STATUS(kestrom_stream_reader_finish_size(reader, NULL), KESTROM_INVALID_ARGUMENT);
  CHECK_STATUS(kestrom_stream_reader_finish(NULL, buffer, sizeof buffer, &n),
               KESTROM_INVALID_ARGUMENT);
  /* No header: not a complete stream. */
  CHECK_STATUS(kestrom_stream_reader_finish(reader, buffer, sizeof buffer, &n), KESTROM_ABSENT);
  CHECK_STATUS(kestrom_stream_reader_finish(reader, buffer, sizeof buffer, &n),
               KESTROM_INVALID_ARGUMENT);
  kestrom_stream_reader_free(reader);

  kestrom_stream_sealer_free(NULL);
  kestrom_stream_writer_free(NULL);
  kestrom_stream_opener_free(NULL);
  kestrom_stream_reader_free(NULL);
}

/* --- the random source failing ---------------------------------------------------- */

static void stream_draws_fail_and_leave_nothing(void) {
  uint8_t probe = 0;
  REQUIRE(getrandom(&probe, 1, 0) < 0 && "getrandom works here: run this under getrandom_fails");
  uint8_t key[KESTROM_KEY_SIZE];
  hex_decode(kStorageKey, key, sizeof key);
  const label l = label_of(0);
  kestrom_stream_sealer* sealer = (kestrom_stream_sealer*)&probe;
  CHECK_STATUS(kestrom_stream_sealer_new(key, l.bytes, l.len, 10, &sealer),
               KESTROM_RANDOM_SOURCE_FAILED);
  CHECK(sealer == NULL);
  CHECK(strncmp(kestrom_fatal_message(), "OS CSPRNG: ", 11) == 0);
  kestrom_stream_writer* writer = (kestrom_stream_writer*)&probe;
  CHECK_STATUS(kestrom_stream_writer_new(key, l.bytes, l.len, &writer),
               KESTROM_RANDOM_SOURCE_FAILED);
  CHECK(writer == NULL);

  folder f;
  REQUIRE(folder_make(&f));
  size_t len = 0;
  uint8_t* stream = known_bytes(FOUR_CHUNKS, &len);
  REQUIRE(stream != NULL);
  REQUIRE(write_whole(in(&f, "sealed"), stream, len));
  REQUIRE(write_whole(in(&f, "plain"), stream, 100));
  int error = -1;
  CHECK_STATUS(
      kestrom_stream_seal_file(key, l.bytes, l.len, in(&f, "plain"), in(&f, "opened"), 1, &error),
      KESTROM_RANDOM_SOURCE_FAILED);
  CHECK(error == 0);
  CHECK_STATUS(
      kestrom_stream_open_file(key, l.bytes, l.len, in(&f, "sealed"), in(&f, "opened"), 1, &error),
      KESTROM_RANDOM_SOURCE_FAILED);
  static const char* const kTwo[] = {"plain", "sealed", NULL};
  CHECK(folder_holds(f.path, kTwo));
  /* Reading draws nothing. */
  uint8_t* out = malloc(len);
  REQUIRE(out != NULL);
  size_t out_len = 0;
  CHECK_STATUS(read_with_reader(key, &l, stream, len, 4096, out, len, &out_len), KESTROM_OK);
  CHECK(out_len == 3 * 65536 + 5);
  free(out);
  free(stream);
  folder_remove(&f);
}

const c_test_case stream_cases[] = {
    {"stream.sizes_match_the_header_and_the_chunks", sizes_match_the_header_and_the_chunks,
     C_TEST_PLAIN},
    {"stream.known_streams_open_with_the_opener_and_the_reader",
     known_streams_open_with_the_opener_and_the_reader, C_TEST_PLAIN},
    {"stream.sealer_and_writer_make_streams_that_open", sealer_and_writer_make_streams_that_open,
     C_TEST_PLAIN},
    {"stream.refusals_are_absent_and_leave_nothing", refusals_are_absent_and_leave_nothing,
     C_TEST_PLAIN},
    {"stream.file_functions_seal_open_and_refuse", file_functions_seal_open_and_refuse,
     C_TEST_PLAIN},
    {"stream.null_arguments_are_refused", stream_null_arguments_are_refused, C_TEST_PLAIN},
    {"stream.draws_fail_and_leave_nothing", stream_draws_fail_and_leave_nothing,
     C_TEST_FAILING_RANDOM},
};
const size_t stream_case_count = sizeof stream_cases / sizeof stream_cases[0];

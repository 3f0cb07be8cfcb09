/* Out of memory. Each case runs in a child process that limits its own
 * address space (RLIMIT_AS) to what it uses, then takes every free byte of
 * the heap, so that any allocation fails, and calls one operation that
 * allocates: it must give KESTROM_OUT_OF_MEMORY, make nothing and change
 * nothing. The limit is lifted and the heap given back before the results
 * are checked. Not built under the sanitizers, whose runtimes reserve
 * address space of their own, and not run under valgrind, which itself runs
 * out of the limited address space and stops the program. */
#define _DEFAULT_SOURCE

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "suites.h"

/* --- the limit ------------------------------------------------------------ */

static struct rlimit original_limit;

/* A block of the heap taken from the allocator, linked through itself. */
typedef struct block {
  struct block* next;
} block;

static block* hoard;

static void take_all(size_t size) {
  for (;;) {
    block* b = malloc(size);
    if (b == NULL) return;
    b->next = hoard;
    hoard = b;
  }
}

/* address_space gives the bytes the process maps now. */
static size_t address_space(void) {
  FILE* statm = fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (statm == NULL) return 0;
  const int read = fscanf(statm, "%lu", &pages);
  fclose(statm);
  return read == 1 ? (size_t)pages * (size_t)sysconf(_SC_PAGESIZE) : 0;
}

/* memory_runs_out limits the address space to what is mapped now and takes
 * every block the heap still has free, of every size class, largest first;
 * then no allocation succeeds. */
static bool memory_runs_out(void) {
  const size_t now = address_space();
  if (now == 0 || getrlimit(RLIMIT_AS, &original_limit) != 0) return false;
  struct rlimit limit = original_limit;
  limit.rlim_cur = now;
  if (setrlimit(RLIMIT_AS, &limit) != 0) return false;
  for (size_t size = (size_t)1 << 20; size > 4096; size /= 2) take_all(size);
  for (size_t size = 4096; size >= 16; size -= 8) take_all(size);
  take_all(sizeof(block));
  void* probe = malloc(1);
  free(probe);
  return probe == NULL;
}

/* memory_comes_back gives the heap back and lifts the limit. */
static void memory_comes_back(void) {
  while (hoard != NULL) {
    block* next = hoard->next;
    free(hoard);
    hoard = next;
  }
  setrlimit(RLIMIT_AS, &original_limit);
}

/* --- the cases --------------------------------------------------------------- */

static const uint8_t kKey[KESTROM_KEY_SIZE] = {0x42};

/* A name longer than any string keeps without allocating. */
static const char kLongName[] = "a name far too long to be kept inside a string object";
#define LONG_NAME kLongName, sizeof kLongName - 1

static kestrom_contacts* book_of_long_names(void) {
  kestrom_contacts* book = NULL;
  if (kestrom_contacts_new(&book) != KESTROM_OK) return NULL;
  uint8_t key[KESTROM_PUBLIC_KEY_SIZE];
  memset(key, 0xA1, sizeof key);
  kestrom_pin_result result;
  char name[sizeof kLongName + 1];
  for (char c = 'a'; c <= 'h'; ++c) {
    snprintf(name, sizeof name, "%c%s", c, kLongName);
    kestrom_contacts_verify_or_pin(book, name, strlen(name), key, &result, NULL);
  }
  return book;
}

static void* not_null(void) {
  static int somewhere;
  return &somewhere;
}

static void making_handles(void) {
  kestrom_contacts* book = not_null();
  kestrom_contacts_cursor* cursor = not_null();
  kestrom_identity* id = not_null();
  REQUIRE(memory_runs_out());
  const kestrom_status book_status = kestrom_contacts_new(&book);
  const kestrom_status cursor_status = kestrom_contacts_cursor_new(&cursor);
  const kestrom_status id_status = kestrom_identity_generate(&id);
  memory_comes_back();
  CHECK_STATUS(book_status, KESTROM_OUT_OF_MEMORY);
  CHECK_STATUS(cursor_status, KESTROM_OUT_OF_MEMORY);
  CHECK_STATUS(id_status, KESTROM_OUT_OF_MEMORY);
  CHECK(book == NULL && cursor == NULL && id == NULL);
}

static void reading_blobs(void) {
  kestrom_identity* id = NULL;
  REQUIRE_STATUS(kestrom_identity_generate(&id), KESTROM_OK);
  uint8_t identity_blob[KESTROM_IDENTITY_BLOB_SIZE];
  size_t identity_len = 0;
  REQUIRE_STATUS(
      kestrom_identity_to_encrypted(id, kKey, identity_blob, sizeof identity_blob, &identity_len),
      KESTROM_OK);
  kestrom_identity_free(id);
  kestrom_contacts* book = book_of_long_names();
  REQUIRE(book != NULL);
  uint8_t contacts_blob[1024];
  size_t contacts_len = 0;
  REQUIRE_STATUS(
      kestrom_contacts_to_encrypted(book, kKey, contacts_blob, sizeof contacts_blob, &contacts_len),
      KESTROM_OK);
  kestrom_contacts_free(book);

  id = not_null();
  book = not_null();
  REQUIRE(memory_runs_out());
  const kestrom_status id_status =
      kestrom_identity_from_encrypted(kKey, identity_blob, identity_len, &id);
  const kestrom_status book_status =
      kestrom_contacts_from_encrypted(kKey, contacts_blob, contacts_len, &book);
  memory_comes_back();
  CHECK_STATUS(id_status, KESTROM_OUT_OF_MEMORY);
  CHECK_STATUS(book_status, KESTROM_OUT_OF_MEMORY);
  CHECK(id == NULL && book == NULL);
}

static void writing_blobs(void) {
  kestrom_identity* id = NULL;
  REQUIRE_STATUS(kestrom_identity_generate(&id), KESTROM_OK);
  kestrom_contacts* book = book_of_long_names();
  REQUIRE(book != NULL);
  uint8_t identity_blob[KESTROM_IDENTITY_BLOB_SIZE + 8];
  uint8_t contacts_blob[1024];
  memset(identity_blob, UNTOUCHED, sizeof identity_blob);
  memset(contacts_blob, UNTOUCHED, sizeof contacts_blob);
  size_t identity_len = 1;
  size_t contacts_len = 1;

  REQUIRE(memory_runs_out());
  const kestrom_status id_status =
      kestrom_identity_to_encrypted(id, kKey, identity_blob, sizeof identity_blob, &identity_len);
  const kestrom_status book_status =
      kestrom_contacts_to_encrypted(book, kKey, contacts_blob, sizeof contacts_blob, &contacts_len);
  memory_comes_back();
  CHECK_STATUS(id_status, KESTROM_OUT_OF_MEMORY);
  CHECK_STATUS(book_status, KESTROM_OUT_OF_MEMORY);
  CHECK(all_bytes(identity_blob, sizeof identity_blob, 0) && identity_len == 0);
  CHECK(all_bytes(contacts_blob, sizeof contacts_blob, 0) && contacts_len == 0);
  kestrom_identity_free(id);
  kestrom_contacts_free(book);
}

/* A pin that cannot be stored leaves the book as it was: its contacts, and
 * the size of its blob, which must still be the blob's. */
static void pinning(void) {
  kestrom_contacts* book = book_of_long_names();
  REQUIRE(book != NULL);
  size_t count = 0;
  size_t blob_size = 0;
  REQUIRE_STATUS(kestrom_contacts_count(book, &count), KESTROM_OK);
  REQUIRE_STATUS(kestrom_contacts_blob_size(book, &blob_size), KESTROM_OK);
  uint8_t key[KESTROM_PUBLIC_KEY_SIZE];
  memset(key, 0xB0, sizeof key);
  kestrom_pin_result result = KESTROM_PIN_CHANGED;

  REQUIRE(memory_runs_out());
  const kestrom_status status = kestrom_contacts_verify_or_pin(book, LONG_NAME, key, &result, NULL);
  memory_comes_back();
  CHECK_STATUS(status, KESTROM_OUT_OF_MEMORY);

  size_t count_after = 0;
  size_t blob_size_after = 0;
  CHECK_STATUS(kestrom_contacts_count(book, &count_after), KESTROM_OK);
  CHECK_STATUS(kestrom_contacts_blob_size(book, &blob_size_after), KESTROM_OK);
  CHECK(count_after == count);
  CHECK(blob_size_after == blob_size);
  uint8_t blob[1024];
  size_t blob_len = 0;
  CHECK_STATUS(kestrom_contacts_to_encrypted(book, kKey, blob, sizeof blob, &blob_len), KESTROM_OK);
  CHECK(blob_len == blob_size_after);
  kestrom_entry entry;
  bool found = true;
  CHECK_STATUS(kestrom_contacts_find(book, LONG_NAME, &entry, &found), KESTROM_OK);
  CHECK(!found);
  kestrom_contacts_free(book);
}

/* A cursor that cannot keep the name it would move to stays where it was,
 * and nothing is written. */
static void walking(void) {
  kestrom_contacts* book = book_of_long_names();
  REQUIRE(book != NULL);
  kestrom_contacts_cursor* cursor = NULL;
  REQUIRE_STATUS(kestrom_contacts_cursor_new(&cursor), KESTROM_OK);
  char name[128];
  memset(name, UNTOUCHED, sizeof name);
  size_t name_len = 1;
  kestrom_entry entry;
  bool found = true;

  REQUIRE(memory_runs_out());
  const kestrom_status status =
      kestrom_contacts_next(book, cursor, name, sizeof name, &name_len, &entry, &found);
  memory_comes_back();
  CHECK_STATUS(status, KESTROM_OUT_OF_MEMORY);
  CHECK(!found);
  CHECK(all_bytes((const uint8_t*)name, sizeof name, UNTOUCHED));

  CHECK_STATUS(kestrom_contacts_next(book, cursor, name, sizeof name, &name_len, &entry, &found),
               KESTROM_OK);
  CHECK(found && name_len == sizeof kLongName && name[0] == 'a');
  kestrom_contacts_cursor_free(cursor);
  kestrom_contacts_free(book);
}

/* in_a_child runs |run| in a child process, so that the runner's heap and
 * limits stay whole, and checks that it passed. */
static void in_a_child(void (*run)(void)) {
  fflush(stdout);
  fflush(stderr);
  const pid_t child = fork();
  REQUIRE(child >= 0);
  if (child == 0) {
    run();
    _exit(c_test_failures() == 0 ? 0 : 1);
  }
  int status = 0;
  REQUIRE(waitpid(child, &status, 0) == child);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void making_handles_case(void) {
  in_a_child(making_handles);
}
static void reading_blobs_case(void) {
  in_a_child(reading_blobs);
}
static void writing_blobs_case(void) {
  in_a_child(writing_blobs);
}
static void pinning_case(void) {
  in_a_child(pinning);
}
static void walking_case(void) {
  in_a_child(walking);
}

const c_test_case memory_limit_cases[] = {
    {"out_of_memory.making_handles", making_handles_case, C_TEST_MEMORY_LIMIT},
    {"out_of_memory.reading_blobs", reading_blobs_case, C_TEST_MEMORY_LIMIT},
    {"out_of_memory.writing_blobs", writing_blobs_case, C_TEST_MEMORY_LIMIT},
    {"out_of_memory.pinning_changes_nothing", pinning_case, C_TEST_MEMORY_LIMIT},
    {"out_of_memory.walking_moves_nothing", walking_case, C_TEST_MEMORY_LIMIT},
};
const size_t memory_limit_case_count = sizeof memory_limit_cases / sizeof memory_limit_cases[0];

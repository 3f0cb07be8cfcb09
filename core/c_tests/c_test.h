/*
 * A small test framework for the C interface's tests, in C11: each test file
 * has a table of named cases; the runner runs one case by name (so that CTest
 * registers one test per case), a group of them, or lists them. A failed
 * check reports its file, line and expression, and the case goes on; REQUIRE
 * ends the case when what follows would make no sense.
 */
#ifndef KESTROM_C_TEST_H
#define KESTROM_C_TEST_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kestrom_core/kestrom_core.h"

/* What a case needs around it. */
typedef enum c_test_group {
  C_TEST_PLAIN,          /* nothing: runs anywhere */
  C_TEST_FAILING_RANDOM, /* getrandom(2) failing: runs under getrandom_fails */
  C_TEST_MEMORY_LIMIT    /* limits a child's address space: not under sanitizers or valgrind */
} c_test_group;

typedef struct c_test_case {
  const char* name;
  void (*run)(void);
  c_test_group group;
} c_test_case;

/* A test file's table of cases. */
typedef struct c_test_suite {
  const c_test_case* cases;
  const size_t* count;
} c_test_suite;

/* c_test_check records the outcome of a check: on failure it prints where
 * and what, and marks the running case failed. Returns |ok|. */
bool c_test_check(bool ok, const char* file, int line, const char* expression);

/* c_test_check_status is c_test_check for a status, printing both texts. */
bool c_test_check_status(kestrom_status got, kestrom_status expected, const char* file, int line,
                         const char* expression);

/* c_test_check_bytes is c_test_check for two byte strings, printing both in
 * hex when they differ. */
bool c_test_check_bytes(const uint8_t* got, size_t got_len, const uint8_t* expected,
                        size_t expected_len, const char* file, int line, const char* expression);

/* c_test_note adds a line of context to the next failure report: the row of
 * a table being checked. c_test_note(NULL) clears it. */
void c_test_note(const char* what);

/* c_test_failures is the number of failed checks of the running case. */
int c_test_failures(void);

#define CHECK(condition) ((void)c_test_check((condition), __FILE__, __LINE__, #condition))
#define CHECK_STATUS(call, expected) \
  ((void)c_test_check_status((call), (expected), __FILE__, __LINE__, #call))
#define CHECK_BYTES(got, got_len, expected, expected_len)                                     \
  ((void)c_test_check_bytes((got), (got_len), (expected), (expected_len), __FILE__, __LINE__, \
                            #got " == " #expected))
#define REQUIRE(condition)                                                  \
  do {                                                                      \
    if (!c_test_check((condition), __FILE__, __LINE__, #condition)) return; \
  } while (0)
#define REQUIRE_STATUS(call, expected)                                               \
  do {                                                                               \
    if (!c_test_check_status((call), (expected), __FILE__, __LINE__, #call)) return; \
  } while (0)

/* --- helpers shared by the test files ------------------------------------ */

/* hex_decode writes the bytes of the hex text |hex| into |out| and returns
 * their number; the text must fit (the case fails otherwise). */
size_t hex_decode(const char* hex, uint8_t* out, size_t out_capacity);

/* all_bytes tells whether the |size| bytes at |data| all equal |value|. */
bool all_bytes(const uint8_t* data, size_t size, uint8_t value);

/* fill_key fills a 32-byte key with |value|. */
void fill_key(uint8_t key[KESTROM_KEY_SIZE], uint8_t value);

/* A byte that test buffers are filled with beforehand, so that bytes the
 * library did not write can be told from zeros it did write. */
#define UNTOUCHED 0xA5

#endif /* KESTROM_C_TEST_H */

/*
 * The runner of the C interface's tests.
 *
 *   kestrom_c_tests --list          each case as "GROUP NAME", one a line
 *   kestrom_c_tests NAME...         the named cases
 *   kestrom_c_tests --group GROUP   every case of GROUP (plain, failing_random,
 *                                   memory_limit)
 *   kestrom_c_tests                 every plain case
 *
 * Exit status 0 when every case run passed, 1 when one failed, 2 for a bad
 * command line.
 */
#include "c_test.h"

#include <stdio.h>
#include <string.h>

#include "suites.h"

/* One row per test file: its table and a pointer to its count, because the counts are const
   objects defined in other files and are not constant expressions that an initializer could hold. */
static const c_test_suite kSuites[] = {
    {status_cases, &status_case_count},
    {at_rest_cases, &at_rest_case_count},
    {buffer_cases, &buffer_case_count},
    {identity_cases, &identity_case_count},
    {contacts_cases, &contacts_case_count},
    {key_slots_cases, &key_slots_case_count},
    {stream_cases, &stream_case_count},
    {registers_cases, &registers_case_count},
    {random_failure_cases, &random_failure_case_count},
#ifndef KESTROM_C_TESTS_NO_MEMORY_LIMIT
    {memory_limit_cases, &memory_limit_case_count},
#endif
};

/* Indexed by c_test_group, so the order must stay that of the enum: plain, failing_random,
   memory_limit. */
static const char* const kGroupNames[] = {"plain", "failing_random", "memory_limit"};

/* The number of failed checks of the running case; run_case resets it, and a case passes only when
   it is still 0 at the end. */
static int failures;
/* Only the pointer is kept, so the text given to c_test_note must outlive the checks made while it
   is set. */
static const char* note;

bool c_test_check(bool ok, const char* file, int line, const char* expression) {
  if (ok) return true;
  ++failures;
  fprintf(stderr, "%s:%d: check failed: %s\n", file, line, expression);
  if (note != NULL) fprintf(stderr, "  in: %s\n", note);
  return false;
}

bool c_test_check_status(kestrom_status got, kestrom_status expected, const char* file, int line,
                         const char* expression) {
  if (got == expected) return true;
  /* Goes through c_test_check for the location line and the failure count, then adds both statuses
     as numbers and text. */
  c_test_check(false, file, line, expression);
  fprintf(stderr, "  gave %d (%s), expected %d (%s)\n", (int)got, kestrom_status_text(got),
          (int)expected, kestrom_status_text(expected));
  return false;
}

static void print_hex(const char* what, const uint8_t* bytes, size_t size) {
  fprintf(stderr, "  %s (%zu bytes): ", what, size);
  for (size_t i = 0; i < size; ++i) fprintf(stderr, "%02x", bytes[i]);
  fprintf(stderr, "\n");
}

bool c_test_check_bytes(const uint8_t* got, size_t got_len, const uint8_t* expected,
                        size_t expected_len, const char* file, int line, const char* expression) {
  /* With got_len 0 the memcmp is skipped, so two empty byte strings are equal even when their
     pointers are null. */
  if (got_len == expected_len && (got_len == 0 || memcmp(got, expected, got_len) == 0)) {
    return true;
  }
  c_test_check(false, file, line, expression);
  print_hex("got", got, got_len);
  print_hex("expected", expected, expected_len);
  return false;
}

void c_test_note(const char* what) {
  note = what;
}

int c_test_failures(void) {
  return failures;
}

/* Each pair of digits becomes one byte through sscanf's %2x: "0aff" gives 0x0a and 0xff, and 2 is
   returned. Text of odd length or too long for out counts as a failed check and gives 0. */
size_t hex_decode(const char* hex, uint8_t* out, size_t out_capacity) {
  const size_t digits = strlen(hex);
  if (!c_test_check(digits % 2 == 0 && digits / 2 <= out_capacity, __FILE__, __LINE__,
                    "the hex text is whole and fits")) {
    return 0;
  }
  for (size_t i = 0; i < digits / 2; ++i) {
    unsigned value = 0;
    if (sscanf(hex + 2 * i, "%2x", &value) != 1) {
      c_test_check(false, __FILE__, __LINE__, "the hex text holds hex digits only");
      return 0;
    }
    out[i] = (uint8_t)value;
  }
  return digits / 2;
}

/* True for size 0. */
bool all_bytes(const uint8_t* data, size_t size, uint8_t value) {
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != value) return false;
  }
  return true;
}

void fill_key(uint8_t key[KESTROM_KEY_SIZE], uint8_t value) {
  memset(key, value, KESTROM_KEY_SIZE);
}

/* run_case runs one case and reports it; returns whether it passed. */
static bool run_case(const c_test_case* test) {
  /* Cleared before each case, so one case's failures and note do not spill into the next. */
  failures = 0;
  note = NULL;
  printf("case %s ...\n", test->name);
  /* Flushed before the case runs, so a crash in it still leaves its name in the output. */
  fflush(stdout);
  test->run();
  printf("case %s: %s\n", test->name, failures == 0 ? "passed" : "FAILED");
  fflush(stdout);
  return failures == 0;
}

/* The first case of that name in kSuites order, or NULL. */
static const c_test_case* find_case(const char* name) {
  for (size_t s = 0; s < sizeof kSuites / sizeof kSuites[0]; ++s) {
    for (size_t i = 0; i < *kSuites[s].count; ++i) {
      if (strcmp(kSuites[s].cases[i].name, name) == 0) return &kSuites[s].cases[i];
    }
  }
  return NULL;
}

/* run_group runs every case of |group|; returns the number that failed. */
static int run_group(c_test_group group) {
  int failed = 0;
  int ran = 0;
  for (size_t s = 0; s < sizeof kSuites / sizeof kSuites[0]; ++s) {
    for (size_t i = 0; i < *kSuites[s].count; ++i) {
      if (kSuites[s].cases[i].group != group) continue;
      ++ran;
      if (!run_case(&kSuites[s].cases[i])) ++failed;
    }
  }
  /* kGroupNames[group] is the same name that --group takes. */
  printf("%d cases of group %s, %d failed\n", ran, kGroupNames[group], failed);
  return failed;
}

static int usage(void) {
  fprintf(stderr, "usage: kestrom_c_tests [--list | --group GROUP | NAME...]\n");
  return 2;
}

int main(int argc, char** argv) {
  /* With no arguments only plain cases run; the other groups need their surroundings and are run
     with --group. */
  if (argc == 1) return run_group(C_TEST_PLAIN) == 0 ? 0 : 1;
  if (strcmp(argv[1], "--list") == 0) {
    if (argc != 2) return usage();
    for (size_t s = 0; s < sizeof kSuites / sizeof kSuites[0]; ++s) {
      for (size_t i = 0; i < *kSuites[s].count; ++i) {
        printf("%s %s\n", kGroupNames[kSuites[s].cases[i].group], kSuites[s].cases[i].name);
      }
    }
    return 0;
  }
  if (strcmp(argv[1], "--group") == 0) {
    if (argc != 3) return usage();
    for (size_t g = 0; g < sizeof kGroupNames / sizeof kGroupNames[0]; ++g) {
      if (strcmp(argv[2], kGroupNames[g]) == 0) {
        /* The index is a valid c_test_group because kGroupNames is in enum order. */
        return run_group((c_test_group)g) == 0 ? 0 : 1;
      }
    }
    return usage();
  }
  bool passed = true;
  /* Cases run in the order named; the first unknown name ends the run with 2, even after named
     cases have run. */
  for (int i = 1; i < argc; ++i) {
    const c_test_case* test = find_case(argv[i]);
    if (test == NULL) {
      fprintf(stderr, "kestrom_c_tests: no case named '%s'\n", argv[i]);
      return 2;
    }
    if (!run_case(test)) passed = false;
  }
  return passed ? 0 : 1;
}

/* The tables of cases, one per test file. */
#ifndef KESTROM_C_TEST_SUITES_H
#define KESTROM_C_TEST_SUITES_H

#include "c_test.h"

/* For a name such as status, declares the extern table status_cases and its length
   status_case_count; each use below supplies the closing semicolon. */
#define C_TEST_SUITE(name)                 \
  extern const c_test_case name##_cases[]; \
  extern const size_t name##_case_count

C_TEST_SUITE(status);
C_TEST_SUITE(at_rest);
C_TEST_SUITE(buffer);
C_TEST_SUITE(identity);
C_TEST_SUITE(contacts);
C_TEST_SUITE(key_slots);
C_TEST_SUITE(stream);
C_TEST_SUITE(registers);
C_TEST_SUITE(random_failure);
C_TEST_SUITE(memory_limit);

#undef C_TEST_SUITE

#endif

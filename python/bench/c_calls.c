/*
 * c_calls.c: times the C calls themselves, in the process that times the
 * package, so that per_call.py can set each of the package's figures beside
 * the C call's, measured in the same run and under the same conditions. Each
 * function makes |count| calls of one C function on the given inputs, into
 * the one buffer |out| given, and gives the CPU seconds of the calling thread
 * they took, or -1 when a call failed. It links the same libkestrom_core the
 * package loads (by its soname, which the loader finds loaded already).
 *
 * Benchmark code only: nothing installed loads it; per_call.py reaches it
 * through ctypes, one call per round, so that ctypes costs nothing per call.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdint.h>
#include <time.h>

#include "kestrom_core/kestrom_core.h"

#define BENCH_API __attribute__((visibility("default")))

static double cpu_now(void) {
  struct timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

BENCH_API double kestrom_bench_seal_at_rest(const uint8_t* key, const uint8_t* label,
                                            size_t label_len, const uint8_t* input,
                                            size_t input_len, uint8_t* out, size_t out_capacity,
                                            uint32_t count) {
  size_t written = 0;
  kestrom_status status = KESTROM_OK;
  const double start = cpu_now();
  for (uint32_t i = 0; i < count && status == KESTROM_OK; ++i) {
    status =
        kestrom_seal_at_rest(key, label, label_len, input, input_len, out, out_capacity, &written);
  }
  const double elapsed = cpu_now() - start;
  return status == KESTROM_OK ? elapsed : -1.0;
}

BENCH_API double kestrom_bench_open_at_rest(const uint8_t* key, const uint8_t* label,
                                            size_t label_len, const uint8_t* input,
                                            size_t input_len, uint8_t* out, size_t out_capacity,
                                            uint32_t count) {
  size_t written = 0;
  kestrom_status status = KESTROM_OK;
  const double start = cpu_now();
  for (uint32_t i = 0; i < count && status == KESTROM_OK; ++i) {
    status =
        kestrom_open_at_rest(key, label, label_len, input, input_len, out, out_capacity, &written);
  }
  const double elapsed = cpu_now() - start;
  return status == KESTROM_OK ? elapsed : -1.0;
}

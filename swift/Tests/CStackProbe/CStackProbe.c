/* See CStackProbe.h. Nothing here calls a function between the lazily bound
 * call and the search, so that the area searched is as the resolver left
 * it; the search reads it through volatile, byte by byte. */
#define _GNU_SOURCE
#include "CStackProbe.h"

#include <sched.h>
#include <stdlib.h>

#if defined(__x86_64__)
#define READ_STACK_POINTER(sp) __asm__ volatile("mov %%rsp, %0" : "=r"(sp))
#define HAVE_PROBE 1
#elif defined(__aarch64__)
#define READ_STACK_POINTER(sp) __asm__ volatile("mov %0, sp" : "=r"(sp))
#define HAVE_PROBE 1
#else
#define HAVE_PROBE 0
#endif

bool kestrom_probe_can_read_registers(void) {
  return HAVE_PROBE;
}

#if HAVE_PROBE

/* found_below tells whether |needle| lies in the |depth| bytes below |sp|. */
static inline __attribute__((always_inline)) bool found_below(uintptr_t sp, const uint8_t* needle,
                                                              size_t length, size_t depth) {
  const volatile uint8_t* low = (const volatile uint8_t*)(sp - depth);
  for (size_t i = 0; i + length <= depth; ++i) {
    size_t j = 0;
    while (j < length && low[i + j] == needle[j]) ++j;
    if (j == length) return true;
  }
  return false;
}

bool kestrom_probe_control(const uint8_t pattern[16], size_t depth) {
#if defined(__x86_64__)
  __asm__ volatile(
      "movdqu (%0), %%xmm0\n\tmovdqa %%xmm0, %%xmm1\n\tmovdqa %%xmm0, %%xmm2\n\t"
      "movdqa %%xmm0, %%xmm3\n\tmovdqa %%xmm0, %%xmm4\n\tmovdqa %%xmm0, %%xmm5\n\t"
      "movdqa %%xmm0, %%xmm6\n\tmovdqa %%xmm0, %%xmm7\n\tmovdqa %%xmm0, %%xmm8\n\t"
      "movdqa %%xmm0, %%xmm9\n\tmovdqa %%xmm0, %%xmm10\n\tmovdqa %%xmm0, %%xmm11\n\t"
      "movdqa %%xmm0, %%xmm12\n\tmovdqa %%xmm0, %%xmm13\n\tmovdqa %%xmm0, %%xmm14\n\t"
      "movdqa %%xmm0, %%xmm15" ::"r"(pattern)
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
        "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "memory");
#else
  __asm__ volatile(
      "ld1 {v0.16b}, [%0]\n\tmov v1.16b, v0.16b\n\tmov v2.16b, v0.16b\n\tmov v3.16b, v0.16b\n\t"
      "mov v4.16b, v0.16b\n\tmov v5.16b, v0.16b\n\tmov v6.16b, v0.16b\n\tmov v7.16b, v0.16b" ::"r"(
          pattern)
      : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "memory");
#endif
  double load = 0;
  (void)getloadavg(&load, 1);
  uintptr_t sp;
  READ_STACK_POINTER(sp);
  return found_below(sp, pattern, 16, depth);
}

unsigned kestrom_probe_first_call_saves(const uint8_t* needles, size_t length, size_t count,
                                        size_t depth) {
  (void)sched_getcpu();
  uintptr_t sp;
  READ_STACK_POINTER(sp);
  unsigned found = 0;
  for (size_t k = 0; k < count && k < 32; ++k) {
    if (found_below(sp, needles + k * length, length, depth)) found |= 1u << k;
  }
  return found;
}

#else

bool kestrom_probe_control(const uint8_t pattern[16], size_t depth) {
  (void)pattern;
  (void)depth;
  return false;
}

unsigned kestrom_probe_first_call_saves(const uint8_t* needles, size_t length, size_t count,
                                        size_t depth) {
  (void)needles;
  (void)length;
  (void)count;
  (void)depth;
  return 0;
}

#endif

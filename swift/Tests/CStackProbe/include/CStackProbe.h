/* A test helper of the Swift package's register test: it reads what calls
 * that have returned left on the calling thread's stack, below its stack
 * pointer, right after a call that the dynamic linker binds lazily. Its
 * lazy resolver (_dl_runtime_resolve_xsave*) saves every vector register on
 * the stack, so what a function left in those registers is then in memory.
 * Test code only: nothing installed builds it. */
#ifndef KESTROM_STACK_PROBE_H
#define KESTROM_STACK_PROBE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* kestrom_probe_can_read_registers tells whether this platform has a probe
 * (x86-64 and arm64, with a lazily bound call). */
bool kestrom_probe_can_read_registers(void);

/* kestrom_probe_control loads |pattern| (16 bytes) into every vector
 * register, then makes the first call of a C library function that nothing
 * else in the program calls (getloadavg), and tells whether the pattern is
 * in the |depth| bytes below the stack pointer afterwards: that the probe
 * sees what the resolver saved. Meaningful once per process. */
bool kestrom_probe_control(const uint8_t pattern[16], size_t depth);

/* kestrom_probe_first_call_saves makes the first call of another C library
 * function that nothing else calls (sched_getcpu), with the vector
 * registers as the thread left them, and gives a bit set for each of the
 * |count| needles of |length| bytes at |needles| found in the |depth| bytes
 * below the stack pointer afterwards. Meaningful once per process. */
unsigned kestrom_probe_first_call_saves(const uint8_t* needles, size_t length, size_t count,
                                        size_t depth);

#endif

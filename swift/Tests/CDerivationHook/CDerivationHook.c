/* The four C functions through which the package derives from a passphrase,
 * defined in the program in front of libkestrom_core's: each runs the test's
 * hook, then the library's own. The declarations are the header's, with the
 * opaque handles and the cost and limits structures as void and the status
 * as its enum's int. */
#define _GNU_SOURCE
#include "CDerivationHook.h"

#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#if defined(__linux__) || defined(__APPLE__)
#include <dlfcn.h>
#define KESTROM_HOOKED 1
#else
#define KESTROM_HOOKED 0
#endif

static _Atomic(kestrom_derivation_hook) hook;
static _Atomic(void*) hook_context;

bool kestrom_derivation_hook_available(void) {
  return KESTROM_HOOKED;
}

void kestrom_derivation_hook_set(kestrom_derivation_hook new_hook, void* context) {
  atomic_store(&hook_context, context);
  atomic_store(&hook, new_hook);
}

#if KESTROM_HOOKED

static void run_hook(const char* passphrase, size_t passphrase_len) {
  kestrom_derivation_hook current = atomic_load(&hook);
  if (current != NULL) current(atomic_load(&hook_context), passphrase, passphrase_len);
}

/* next is the library's own |name|; its absence ends the run. */
static void* next(const char* name) {
  void* function = dlsym(RTLD_NEXT, name);
  if (function == NULL) {
    fprintf(stderr, "derivation hook: no %s after the program\n", name);
    abort();
  }
  return function;
}

typedef int (*add_passphrase)(void*, const uint8_t*, const char*, size_t, const void*, bool*);
typedef int (*change_passphrase)(void*, const char*, size_t, const char*, size_t, const void*,
                                 const void*, bool*);
typedef int (*raise_passphrase_cost)(void*, const char*, size_t, const void*, const void*, bool*);
typedef int (*unlock_with_passphrase)(const void*, const char*, size_t, const void*, void**);

/* The library's own functions, found once as the program loads, before any
 * thread can call them. */
static add_passphrase real_add;
static change_passphrase real_change;
static raise_passphrase_cost real_raise;
static unlock_with_passphrase real_unlock;

__attribute__((constructor)) static void find_the_library(void) {
  real_add = (add_passphrase)next("kestrom_key_slots_add_passphrase");
  real_change = (change_passphrase)next("kestrom_key_slots_change_passphrase_within");
  real_raise = (raise_passphrase_cost)next("kestrom_key_slots_raise_passphrase_cost_within");
  real_unlock = (unlock_with_passphrase)next("kestrom_key_slots_unlock_with_passphrase_within");
}

int kestrom_key_slots_add_passphrase(void* slots, const uint8_t* storage_key,
                                     const char* passphrase, size_t passphrase_len,
                                     const void* cost, bool* added) {
  run_hook(passphrase, passphrase_len);
  return real_add(slots, storage_key, passphrase, passphrase_len, cost, added);
}

int kestrom_key_slots_change_passphrase_within(void* slots, const char* old_passphrase,
                                               size_t old_passphrase_len,
                                               const char* new_passphrase,
                                               size_t new_passphrase_len, const void* cost,
                                               const void* limits, bool* changed) {
  run_hook(old_passphrase, old_passphrase_len);
  return real_change(slots, old_passphrase, old_passphrase_len, new_passphrase, new_passphrase_len,
                     cost, limits, changed);
}

int kestrom_key_slots_raise_passphrase_cost_within(void* slots, const char* passphrase,
                                                   size_t passphrase_len, const void* cost,
                                                   const void* limits, bool* raised) {
  run_hook(passphrase, passphrase_len);
  return real_raise(slots, passphrase, passphrase_len, cost, limits, raised);
}

int kestrom_key_slots_unlock_with_passphrase_within(const void* slots, const char* passphrase,
                                                    size_t passphrase_len, const void* limits,
                                                    void** out) {
  run_hook(passphrase, passphrase_len);
  return real_unlock(slots, passphrase, passphrase_len, limits, out);
}

#endif

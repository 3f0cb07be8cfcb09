/*
 * handle_count: a test helper, loaded with LD_PRELOAD in front of
 * libkestrom_core, that watches every handle the C interface makes and
 * frees. It stands in for each function that makes a handle and for each
 * _free function, calls the library's own through dlsym(RTLD_NEXT), and
 * keeps the set of live handles:
 *
 * - freeing a handle that is not live (a second free, or a pointer the
 *   library never gave) prints "handle_count: ..." and aborts the process;
 * - kestrom_test_live_handles() gives how many handles are live now, and
 *   kestrom_test_handles_made() how many were made in all, for a language
 *   package's tests to call through their own foreign-function interface;
 * - with KESTROM_HANDLE_COUNT_AT_EXIT=1 in the environment, a process that
 *   exits with live handles prints how many and exits with status 3.
 *
 * It is test code only: nothing installed links or loads it.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kestrom_core/kestrom_core.h"

KESTROM_API size_t kestrom_test_live_handles(void);
KESTROM_API size_t kestrom_test_handles_made(void);

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static void** live = NULL;
static size_t live_count = 0;
static size_t live_capacity = 0;
static size_t made = 0;

static void fail(const char* what, const void* handle) {
  fprintf(stderr, "handle_count: %s %p\n", what, handle);
  fflush(stderr);
  abort();
}

static void track(void* handle) {
  if (handle == NULL) return;
  pthread_mutex_lock(&lock);
  if (live_count == live_capacity) {
    const size_t capacity = live_capacity == 0 ? 64 : live_capacity * 2;
    void** grown = realloc(live, capacity * sizeof *live);
    if (grown == NULL) fail("out of memory tracking", handle);
    live = grown;
    live_capacity = capacity;
  }
  live[live_count++] = handle;
  ++made;
  pthread_mutex_unlock(&lock);
}

static void untrack(const char* kind, void* handle) {
  if (handle == NULL) return;
  pthread_mutex_lock(&lock);
  for (size_t i = 0; i < live_count; ++i) {
    if (live[i] == handle) {
      live[i] = live[--live_count];
      pthread_mutex_unlock(&lock);
      return;
    }
  }
  pthread_mutex_unlock(&lock);
  fprintf(stderr, "handle_count: %s: ", kind);
  fail("freed a handle that is not live", handle);
}

size_t kestrom_test_live_handles(void) {
  pthread_mutex_lock(&lock);
  const size_t n = live_count;
  pthread_mutex_unlock(&lock);
  return n;
}

size_t kestrom_test_handles_made(void) {
  pthread_mutex_lock(&lock);
  const size_t n = made;
  pthread_mutex_unlock(&lock);
  return n;
}

static void* next(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (f == NULL) {
    fprintf(stderr, "handle_count: no %s after this library\n", name);
    abort();
  }
  return f;
}

/* MADE(function, handle type, parameters, arguments) stands in for a
 * function whose last parameter is where it stores the handle it makes. */
#define MADE(name, type, params, args)                      \
  kestrom_status name params {                              \
    typedef kestrom_status(*fn) params;                     \
    static fn real = NULL;                                  \
    if (real == NULL) real = (fn)next(#name);               \
    const kestrom_status status = real args;                \
    if (status == KESTROM_OK && out != NULL) track(*out);   \
    return status;                                          \
  }

#define FREED(name, type)                                   \
  void name(type* handle) {                                 \
    typedef void (*fn)(type*);                              \
    static fn real = NULL;                                  \
    if (real == NULL) real = (fn)next(#name);               \
    untrack(#name, handle);                                 \
    real(handle);                                           \
  }

MADE(kestrom_identity_generate, kestrom_identity, (kestrom_identity * *out), (out))
MADE(kestrom_identity_from_encrypted, kestrom_identity,
     (const uint8_t storage_key[KESTROM_KEY_SIZE], const uint8_t* blob, size_t blob_len,
      kestrom_identity** out),
     (storage_key, blob, blob_len, out))
MADE(kestrom_contacts_new, kestrom_contacts, (kestrom_contacts * *out), (out))
MADE(kestrom_contacts_from_encrypted, kestrom_contacts,
     (const uint8_t storage_key[KESTROM_KEY_SIZE], const uint8_t* blob, size_t blob_len,
      kestrom_contacts** out),
     (storage_key, blob, blob_len, out))
MADE(kestrom_contacts_cursor_new, kestrom_contacts_cursor, (kestrom_contacts_cursor * *out), (out))
MADE(kestrom_storage_key_generate, kestrom_storage_key, (kestrom_storage_key * *out), (out))
MADE(kestrom_storage_key_from_bytes, kestrom_storage_key,
     (const uint8_t bytes[KESTROM_KEY_SIZE], kestrom_storage_key** out), (bytes, out))
MADE(kestrom_key_slots_new, kestrom_key_slots,
     (const uint8_t storage_key[KESTROM_KEY_SIZE], kestrom_key_slots** out), (storage_key, out))
MADE(kestrom_key_slots_from_bytes, kestrom_key_slots,
     (const uint8_t* bytes, size_t bytes_len, kestrom_key_slots** out), (bytes, bytes_len, out))
MADE(kestrom_key_slots_unlock_with_passphrase, kestrom_storage_key,
     (const kestrom_key_slots* slots, const char* passphrase, size_t passphrase_len,
      const kestrom_passphrase_limits* limits, kestrom_storage_key** out),
     (slots, passphrase, passphrase_len, limits, out))
MADE(kestrom_key_slots_unlock_with_passphrase_within, kestrom_storage_key,
     (const kestrom_key_slots* slots, const char* passphrase, size_t passphrase_len,
      const kestrom_unlock_limits* limits, kestrom_storage_key** out),
     (slots, passphrase, passphrase_len, limits, out))
MADE(kestrom_key_slots_unlock_with_recovery_code, kestrom_storage_key,
     (const kestrom_key_slots* slots, const char* text, size_t text_len, kestrom_storage_key** out),
     (slots, text, text_len, out))
MADE(kestrom_key_slots_unlock_with_device_key, kestrom_storage_key,
     (const kestrom_key_slots* slots, const uint8_t device_key[KESTROM_DEVICE_KEY_SIZE],
      kestrom_storage_key** out),
     (slots, device_key, out))

MADE(kestrom_stream_sealer_new, kestrom_stream_sealer,
     (const uint8_t storage_key[KESTROM_KEY_SIZE], const uint8_t* label, size_t label_len,
      uint64_t plaintext_len, kestrom_stream_sealer** out),
     (storage_key, label, label_len, plaintext_len, out))
MADE(kestrom_stream_writer_new, kestrom_stream_writer,
     (const uint8_t storage_key[KESTROM_KEY_SIZE], const uint8_t* label, size_t label_len,
      kestrom_stream_writer** out),
     (storage_key, label, label_len, out))
MADE(kestrom_stream_opener_new, kestrom_stream_opener,
     (const uint8_t storage_key[KESTROM_KEY_SIZE], const uint8_t* label, size_t label_len,
      const uint8_t* header, size_t header_len, uint64_t sealed_len, kestrom_stream_opener** out),
     (storage_key, label, label_len, header, header_len, sealed_len, out))
MADE(kestrom_stream_reader_new, kestrom_stream_reader,
     (const uint8_t storage_key[KESTROM_KEY_SIZE], const uint8_t* label, size_t label_len,
      kestrom_stream_reader** out),
     (storage_key, label, label_len, out))

FREED(kestrom_identity_free, kestrom_identity)
FREED(kestrom_contacts_free, kestrom_contacts)
FREED(kestrom_contacts_cursor_free, kestrom_contacts_cursor)
FREED(kestrom_storage_key_free, kestrom_storage_key)
FREED(kestrom_key_slots_free, kestrom_key_slots)
FREED(kestrom_stream_sealer_free, kestrom_stream_sealer)
FREED(kestrom_stream_writer_free, kestrom_stream_writer)
FREED(kestrom_stream_opener_free, kestrom_stream_opener)
FREED(kestrom_stream_reader_free, kestrom_stream_reader)

static void check_at_exit(void) {
  const size_t n = kestrom_test_live_handles();
  if (n == 0) return;
  fprintf(stderr, "handle_count: %zu handles still live at exit\n", n);
  fflush(stderr);
  _exit(3);
}

__attribute__((constructor)) static void start(void) {
  const char* at_exit = getenv("KESTROM_HANDLE_COUNT_AT_EXIT");
  if (at_exit != NULL && strcmp(at_exit, "1") == 0) atexit(check_at_exit);
}

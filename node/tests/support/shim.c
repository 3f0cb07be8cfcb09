/*
 * shim.c: a test helper, preloaded into node (LD_PRELOAD) for the Node
 * package's tests, that stands in for getrandom(3) and for two of the C
 * interface's functions. Node itself cannot start with every getrandom(2)
 * failing (core/tools/getrandom_fails), so the tests turn failures and
 * scripted draws on only around the calls they check, through probe.node:
 *
 * - kestrom_test_random_fail(error): every getrandom fails with |error|
 *   until kestrom_test_random_reset();
 * - kestrom_test_random_script(draws, lengths, count): the next |count|
 *   calls whose length is that of the next draw are given the draws, in
 *   order; a call of another length is served by the kernel and counted;
 *   kestrom_test_random_reset() gives the draws left and the calls counted;
 * - kestrom_test_inject_status(status): kestrom_seal_at_rest and
 *   kestrom_key_slots_unlock_with_passphrase_within give |status| (-1: the
 *   library's own result again), and kestrom_fatal_message gives "injected
 *   failure";
 * - kestrom_test_inject_pin(value) and kestrom_test_inject_slot_kind(value):
 *   kestrom_contacts_verify_or_pin gives |value| as its pin result, and
 *   kestrom_key_slots_slot as each slot's kind, after the library's own call
 *   (-1: the library's own result again).
 * - kestrom_test_stream_handles(&live, &made): the stream handles (sealers,
 *   writers, openers and readers) that the library made and did not free
 *   yet, and made in all: libkestrom_handle_count's counts, for them.
 * The injections and counts only work where the addon calls a shared
 * library, and need the library after this one in LD_PRELOAD.
 *
 * Test code only: nothing installed loads it.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "kestrom_core/kestrom_core.h"

/* Declared with KESTROM_API ahead of their definitions. probe.c looks each of these names up with
   dlsym(RTLD_DEFAULT) and gives null or throws when this shim is not preloaded. */
KESTROM_API void kestrom_test_random_fail(int error);
KESTROM_API void kestrom_test_random_script(const uint8_t* draws, const size_t* lengths,
                                            size_t count);
KESTROM_API void kestrom_test_random_reset(size_t* draws_left, size_t* other_calls);
KESTROM_API void kestrom_test_inject_status(int status);
KESTROM_API void kestrom_test_inject_pin(int value);
KESTROM_API void kestrom_test_inject_slot_kind(int value);
KESTROM_API void kestrom_test_stream_handles(size_t* live, size_t* made);

/* This one mutex guards the failing flag, the script, other_calls, the three injections, the
   stream counts and the slots that resolved() fills. Tests set these from the main thread while
   the library may run on pool threads. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
/* Zero means getrandom is not being failed. Any other value is the errno that every call sets
   while it returns -1. */
static int failing = 0;
/* The draws, packed end to end. script_lengths[i] is the length of draw i, script_next is the
   index of the next draw to serve, and script_offset is where that draw starts. With lengths {32,
   12}, serving the first draw moves the offset to 32 and the index to 1. */
static uint8_t* script = NULL;
static size_t* script_lengths = NULL;
static size_t script_count = 0;
static size_t script_next = 0;
static size_t script_offset = 0;
/* Counts getrandom calls made while a draw is pending whose length did not match it. It is cleared
   when a script is set and on reset. */
static size_t other_calls = 0;
/* Each injection is off at -1. The getters test value >= 0, so any negative value means no
   injection. */
static int injected = -1;
static int injected_pin = -1;
static int injected_kind = -1;

/* Takes effect on the next getrandom call. Passing 0 also ends failing, as
   kestrom_test_random_reset does. */
void kestrom_test_random_fail(int error) {
  pthread_mutex_lock(&lock);
  failing = error;
  pthread_mutex_unlock(&lock);
}

/* The caller must hold the lock. On the first use both pointers are still NULL, which free
   accepts. */
static void clear_script(void) {
  free(script);
  free(script_lengths);
  script = NULL;
  script_lengths = NULL;
  script_count = script_next = script_offset = 0;
}

/* Replaces any script still pending, and does so under the lock so that getrandom never sees a
   half-built script. */
void kestrom_test_random_script(const uint8_t* draws, const size_t* lengths, size_t count) {
  pthread_mutex_lock(&lock);
  clear_script();
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += lengths[i];
  /* Asking for at least one byte keeps an empty script (count 0, or draws that are all of length
     0) from being taken for a failed malloc and aborting. */
  script = malloc(total == 0 ? 1 : total);
  script_lengths = malloc((count == 0 ? 1 : count) * sizeof *script_lengths);
  if (script == NULL || script_lengths == NULL) abort();
  memcpy(script, draws, total);
  memcpy(script_lengths, lengths, count * sizeof *lengths);
  script_count = count;
  /* Starts the count afresh, so the later reset reports only the calls made during this script. */
  other_calls = 0;
  pthread_mutex_unlock(&lock);
}

/* draws_left is script_count - script_next: three draws with one served gives 2. The reset also
   clears failing, so one call ends both modes. */
void kestrom_test_random_reset(size_t* draws_left, size_t* other) {
  pthread_mutex_lock(&lock);
  *draws_left = script_count - script_next;
  *other = other_calls;
  clear_script();
  other_calls = 0;
  failing = 0;
  pthread_mutex_unlock(&lock);
}

/* Preloaded ahead of libc, this definition is the getrandom the library and node resolve to.
   Failing takes precedence over the script. */
ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  pthread_mutex_lock(&lock);
  if (failing != 0) {
    /* The errno value is copied while the lock is still held. */
    const int error = failing;
    pthread_mutex_unlock(&lock);
    errno = error;
    return -1;
  }
  if (script_next < script_count) {
    /* A draw serves only a call of exactly its length; draws are never split or joined. A 64-byte
       call while a 32-byte draw is next goes to the kernel, is counted, and leaves the draw
       pending. */
    if (script_lengths[script_next] == length) {
      memcpy(buffer, script + script_offset, length);
      script_offset += length;
      ++script_next;
      pthread_mutex_unlock(&lock);
      return (ssize_t)length;
    }
    ++other_calls;
  }
  pthread_mutex_unlock(&lock);
  /* Uses the raw system call, because calling getrandom here would call this function again. Flags
     pass through, and on failure the syscall's -1 and errno are returned as they are. */
  return syscall(SYS_getrandom, buffer, length, flags);
}

void kestrom_test_inject_status(int status) {
  pthread_mutex_lock(&lock);
  injected = status;
  pthread_mutex_unlock(&lock);
}

static int injected_status(void) {
  pthread_mutex_lock(&lock);
  const int status = injected;
  pthread_mutex_unlock(&lock);
  return status;
}

/* RTLD_NEXT searches only the objects loaded after this one, which is why the library must follow
   the shim in LD_PRELOAD. A missing symbol aborts the process rather than leaving a null pointer
   to call. */
static void* next(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (f == NULL) {
    fprintf(stderr, "shim: no %s after this library in LD_PRELOAD\n", name);
    abort();
  }
  return f;
}

/* Any nonnegative injected status, including 0, makes this return the fixed text. */
const char* kestrom_fatal_message(void) {
  if (injected_status() >= 0) return "injected failure";
  static const char* (*real)(void) = NULL;
  if (real == NULL) real = (const char* (*)(void))next("kestrom_fatal_message");
  return real();
}

kestrom_status kestrom_seal_at_rest(const uint8_t master_key[KESTROM_KEY_SIZE],
                                    const uint8_t* label, size_t label_len,
                                    const uint8_t* plaintext, size_t plaintext_len, uint8_t* out,
                                    size_t out_capacity, size_t* out_len) {
  /* When a status is injected, the library's function is not called at all. The whole output
     capacity is zeroed and the length is set to 0, so the caller gets no partial output alongside
     the status. */
  const int status = injected_status();
  if (status >= 0) {
    if (out != NULL) memset(out, 0, out_capacity);
    if (out_len != NULL) *out_len = 0;
    return (kestrom_status)status;
  }
  typedef kestrom_status (*fn)(const uint8_t*, const uint8_t*, size_t, const uint8_t*, size_t,
                               uint8_t*, size_t, size_t*);
  static fn real = NULL;
  if (real == NULL) real = (fn)next("kestrom_seal_at_rest");
  return real(master_key, label, label_len, plaintext, plaintext_len, out, out_capacity, out_len);
}

kestrom_status kestrom_key_slots_unlock_with_passphrase_within(
    const kestrom_key_slots* slots, const char* passphrase, size_t passphrase_len,
    const kestrom_unlock_limits* limits, kestrom_storage_key** out) {
  const int status = injected_status();
  if (status >= 0) {
    /* The caller is left with no storage key to free. */
    if (out != NULL) *out = NULL;
    return (kestrom_status)status;
  }
  typedef kestrom_status (*fn)(const kestrom_key_slots*, const char*, size_t,
                               const kestrom_unlock_limits*, kestrom_storage_key**);
  static fn real = NULL;
  if (real == NULL) real = (fn)next("kestrom_key_slots_unlock_with_passphrase_within");
  return real(slots, passphrase, passphrase_len, limits, out);
}

void kestrom_test_inject_pin(int value) {
  pthread_mutex_lock(&lock);
  injected_pin = value;
  pthread_mutex_unlock(&lock);
}

void kestrom_test_inject_slot_kind(int value) {
  pthread_mutex_lock(&lock);
  injected_kind = value;
  pthread_mutex_unlock(&lock);
}

/* Takes a pointer so that one helper can read either injected_pin or injected_kind under the lock. */
static int injected_value(const int* value) {
  pthread_mutex_lock(&lock);
  const int result = *value;
  pthread_mutex_unlock(&lock);
  return result;
}

kestrom_status kestrom_contacts_verify_or_pin(kestrom_contacts* book, const char* name,
                                              size_t name_len,
                                              const uint8_t peer[KESTROM_PUBLIC_KEY_SIZE],
                                              kestrom_pin_result* result,
                                              uint8_t pinned[KESTROM_PUBLIC_KEY_SIZE]) {
  typedef kestrom_status (*fn)(kestrom_contacts*, const char*, size_t, const uint8_t*,
                               kestrom_pin_result*, uint8_t*);
  static fn real = NULL;
  if (real == NULL) real = (fn)next("kestrom_contacts_verify_or_pin");
  /* The real call always runs first, so its effect on the book takes place. Only a KESTROM_OK
     result has its pin result overwritten; an error status and its result pass through unchanged. */
  const kestrom_status status = real(book, name, name_len, peer, result, pinned);
  const int value = injected_value(&injected_pin);
  if (status == KESTROM_OK && value >= 0) *result = (kestrom_pin_result)value;
  return status;
}

kestrom_status kestrom_key_slots_slot(const kestrom_key_slots* slots, size_t index,
                                      kestrom_slot_info* out) {
  typedef kestrom_status (*fn)(const kestrom_key_slots*, size_t, kestrom_slot_info*);
  static fn real = NULL;
  if (real == NULL) real = (fn)next("kestrom_key_slots_slot");
  const kestrom_status status = real(slots, index, out);
  const int value = injected_value(&injected_kind);
  /* As with the pin: the slot kind is replaced only after a successful call, and every other field
     of the slot info stays as the library wrote it. */
  if (status == KESTROM_OK && value >= 0) out->kind = (kestrom_slot_kind)value;
  return status;
}

/* --- The stream handles, counted ------------------------------------------------ */

static size_t streams_live = 0;
/* streams_live rises in counted() and falls in uncounted(), while streams_made only ever rises.
   After two handles are made and one is freed, the counts are {1, 2}. */
static size_t streams_made = 0;

void kestrom_test_stream_handles(size_t* live, size_t* made) {
  pthread_mutex_lock(&lock);
  *live = streams_live;
  *made = streams_made;
  pthread_mutex_unlock(&lock);
}

/* resolved gives the library's |name|, looked up once under the lock: the
 * thread pool calls these from several threads at once. */
static void* resolved(void** slot, const char* name) {
  /* Each wrapper passes its own static slot, so each symbol is looked up once. Because the lookup
     happens under the lock, threads racing on a first call all get the same pointer. */
  pthread_mutex_lock(&lock);
  if (*slot == NULL) *slot = next(name);
  void* f = *slot;
  pthread_mutex_unlock(&lock);
  return f;
}

/* A handle is counted only on KESTROM_OK with a non-null handle; a failed constructor leaves both
   counts unchanged. The status is returned as given, so a wrapper can return it directly. */
static kestrom_status counted(kestrom_status status, const void* handle) {
  if (status == KESTROM_OK && handle != NULL) {
    pthread_mutex_lock(&lock);
    ++streams_live;
    ++streams_made;
    pthread_mutex_unlock(&lock);
  }
  return status;
}

/* A null handle is ignored. A free while nothing is live aborts the process, so an extra free
   fails the test run at once. */
static void uncounted(const void* handle) {
  if (handle == NULL) return;
  pthread_mutex_lock(&lock);
  if (streams_live == 0) {
    pthread_mutex_unlock(&lock);
    fprintf(stderr, "shim: a stream handle freed that was never made, or freed twice\n");
    abort();
  }
  --streams_live;
  pthread_mutex_unlock(&lock);
}

kestrom_status kestrom_stream_sealer_new(const uint8_t storage_key[KESTROM_KEY_SIZE],
                                         const uint8_t* label, size_t label_len,
                                         uint64_t plaintext_len, kestrom_stream_sealer** out) {
  typedef kestrom_status (*fn)(const uint8_t*, const uint8_t*, size_t, uint64_t,
                               kestrom_stream_sealer**);
  static void* real = NULL;
  const kestrom_status status = ((fn)resolved(&real, "kestrom_stream_sealer_new"))(
      storage_key, label, label_len, plaintext_len, out);
  /* When out is NULL there is no handle to read, and nothing is counted. */
  return counted(status, out == NULL ? NULL : *out);
}

kestrom_status kestrom_stream_writer_new(const uint8_t storage_key[KESTROM_KEY_SIZE],
                                         const uint8_t* label, size_t label_len,
                                         kestrom_stream_writer** out) {
  typedef kestrom_status (*fn)(const uint8_t*, const uint8_t*, size_t, kestrom_stream_writer**);
  static void* real = NULL;
  const kestrom_status status =
      ((fn)resolved(&real, "kestrom_stream_writer_new"))(storage_key, label, label_len, out);
  return counted(status, out == NULL ? NULL : *out);
}

kestrom_status kestrom_stream_opener_new(const uint8_t storage_key[KESTROM_KEY_SIZE],
                                         const uint8_t* label, size_t label_len,
                                         const uint8_t* header, size_t header_len,
                                         uint64_t sealed_len, kestrom_stream_opener** out) {
  typedef kestrom_status (*fn)(const uint8_t*, const uint8_t*, size_t, const uint8_t*, size_t,
                               uint64_t, kestrom_stream_opener**);
  static void* real = NULL;
  const kestrom_status status = ((fn)resolved(&real, "kestrom_stream_opener_new"))(
      storage_key, label, label_len, header, header_len, sealed_len, out);
  return counted(status, out == NULL ? NULL : *out);
}

kestrom_status kestrom_stream_reader_new(const uint8_t storage_key[KESTROM_KEY_SIZE],
                                         const uint8_t* label, size_t label_len,
                                         kestrom_stream_reader** out) {
  typedef kestrom_status (*fn)(const uint8_t*, const uint8_t*, size_t, kestrom_stream_reader**);
  static void* real = NULL;
  const kestrom_status status =
      ((fn)resolved(&real, "kestrom_stream_reader_new"))(storage_key, label, label_len, out);
  return counted(status, out == NULL ? NULL : *out);
}

void kestrom_stream_sealer_free(kestrom_stream_sealer* sealer) {
  static void* real = NULL;
  /* The count drops before the library's free runs, and the handle is still passed on even when it
     is null. */
  uncounted(sealer);
  ((void (*)(kestrom_stream_sealer*))resolved(&real, "kestrom_stream_sealer_free"))(sealer);
}

void kestrom_stream_writer_free(kestrom_stream_writer* writer) {
  static void* real = NULL;
  uncounted(writer);
  ((void (*)(kestrom_stream_writer*))resolved(&real, "kestrom_stream_writer_free"))(writer);
}

void kestrom_stream_opener_free(kestrom_stream_opener* opener) {
  static void* real = NULL;
  uncounted(opener);
  ((void (*)(kestrom_stream_opener*))resolved(&real, "kestrom_stream_opener_free"))(opener);
}

void kestrom_stream_reader_free(kestrom_stream_reader* reader) {
  static void* real = NULL;
  uncounted(reader);
  ((void (*)(kestrom_stream_reader*))resolved(&real, "kestrom_stream_reader_free"))(reader);
}

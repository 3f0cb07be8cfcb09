/* The stream handles' _new and _free functions, defined in the test binary
 * in front of libkestrom_core's: each calls the library's own and counts
 * what it made and freed. The declarations are the header's, with the
 * opaque handles as void and the status as its enum's int. */
#define _GNU_SOURCE
#include "CStreamHandles.h"

#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#if defined(__linux__) || defined(__APPLE__)
#include <dlfcn.h>
#define KESTROM_COUNTED 1
#else
#define KESTROM_COUNTED 0
#endif

static atomic_long live;
static atomic_long made;

bool kestrom_stream_handles_counted(void) {
  return KESTROM_COUNTED;
}
long kestrom_stream_handles_live(void) {
  return atomic_load(&live);
}
long kestrom_stream_handles_made(void) {
  return atomic_load(&made);
}

#if KESTROM_COUNTED

/* next is the library's own |name|; its absence ends the run. */
static void* next(const char* name) {
  void* function = dlsym(RTLD_NEXT, name);
  if (function == NULL) {
    fprintf(stderr, "stream handles: no %s after the test binary\n", name);
    abort();
  }
  return function;
}

static int counted(int status, void** out) {
  if (status == 0 && out != NULL && *out != NULL) {
    atomic_fetch_add(&live, 1);
    atomic_fetch_add(&made, 1);
  }
  return status;
}

static void freed(void* handle, const char* name) {
  if (handle == NULL) return;
  if (atomic_fetch_sub(&live, 1) <= 0) {
    fprintf(stderr, "stream handles: %s of a handle not made\n", name);
    abort();
  }
}

typedef int (*key_label_new)(const uint8_t*, const uint8_t*, size_t, void**);
typedef int (*sealer_new)(const uint8_t*, const uint8_t*, size_t, uint64_t, void**);
typedef int (*opener_new)(const uint8_t*, const uint8_t*, size_t, const uint8_t*, size_t, uint64_t,
                          void**);
typedef void (*handle_free)(void*);

/* The library's own functions, found once as the binary loads, before any
 * thread can call them. */
static sealer_new real_sealer_new;
static key_label_new real_writer_new;
static key_label_new real_reader_new;
static opener_new real_opener_new;
static handle_free real_sealer_free;
static handle_free real_writer_free;
static handle_free real_reader_free;
static handle_free real_opener_free;

__attribute__((constructor)) static void find_the_library(void) {
  real_sealer_new = (sealer_new)next("kestrom_stream_sealer_new");
  real_writer_new = (key_label_new)next("kestrom_stream_writer_new");
  real_reader_new = (key_label_new)next("kestrom_stream_reader_new");
  real_opener_new = (opener_new)next("kestrom_stream_opener_new");
  real_sealer_free = (handle_free)next("kestrom_stream_sealer_free");
  real_writer_free = (handle_free)next("kestrom_stream_writer_free");
  real_reader_free = (handle_free)next("kestrom_stream_reader_free");
  real_opener_free = (handle_free)next("kestrom_stream_opener_free");
}

int kestrom_stream_sealer_new(const uint8_t* key, const uint8_t* label, size_t label_len,
                              uint64_t plaintext_len, void** out) {
  return counted(real_sealer_new(key, label, label_len, plaintext_len, out), out);
}

int kestrom_stream_writer_new(const uint8_t* key, const uint8_t* label, size_t label_len,
                              void** out) {
  return counted(real_writer_new(key, label, label_len, out), out);
}

int kestrom_stream_reader_new(const uint8_t* key, const uint8_t* label, size_t label_len,
                              void** out) {
  return counted(real_reader_new(key, label, label_len, out), out);
}

int kestrom_stream_opener_new(const uint8_t* key, const uint8_t* label, size_t label_len,
                              const uint8_t* header, size_t header_len, uint64_t sealed_len,
                              void** out) {
  return counted(real_opener_new(key, label, label_len, header, header_len, sealed_len, out), out);
}

void kestrom_stream_sealer_free(void* handle) {
  freed(handle, "kestrom_stream_sealer_free");
  real_sealer_free(handle);
}

void kestrom_stream_writer_free(void* handle) {
  freed(handle, "kestrom_stream_writer_free");
  real_writer_free(handle);
}

void kestrom_stream_reader_free(void* handle) {
  freed(handle, "kestrom_stream_reader_free");
  real_reader_free(handle);
}

void kestrom_stream_opener_free(void* handle) {
  freed(handle, "kestrom_stream_opener_free");
  real_opener_free(handle);
}

#endif

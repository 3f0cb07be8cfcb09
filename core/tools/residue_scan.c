/*
 * residue_scan: a test helper, loaded with LD_PRELOAD into a language
 * package's test process, that looks for secrets in memory as it is given
 * back. It stands in for free() and realloc() and, while any needle is
 * watched, searches every block released (a realloc's old block only when it
 * moved) for each needle before the block goes back to the allocator. A
 * needle found means a copy of a secret was released without being wiped.
 *
 * Needles:
 * - KESTROM_RESIDUE_NEEDLES in the environment: hex strings separated by
 *   commas, watched from the start;
 * - kestrom_residue_watch(needle, length), for a test that makes its secrets
 *   at run time (reached through the language's foreign-function interface
 *   or dlsym), and kestrom_residue_forget_all(), which stops watching before
 *   the test releases its own copies.
 * A needle is at least 8 and at most 256 bytes; at most 64 are watched.
 *
 * Whose frees: with KESTROM_RESIDUE_CALLERS (substrings of shared object
 * file names, separated by commas), only blocks freed by code in a matching
 * object are searched, such as a package's JNI library or Node addon, so
 * that what a language runtime frees of the caller's own bytes is left out;
 * without it, every block.
 *
 * On a hit it prints "residue_scan: ..." with the needle's index, the block's
 * size and the offset, and ends the process with status 86; with
 * KESTROM_RESIDUE_ON_HIT=count it counts the hit instead
 * (kestrom_residue_hits()), for a test that plants one on purpose.
 * kestrom_residue_blocks_scanned() tells how many blocks were searched, so a
 * test can show that its operations were watched at all.
 *
 * It is test code only: nothing installed links or loads it.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT void kestrom_residue_watch(const void* needle, size_t length);
EXPORT void kestrom_residue_forget_all(void);
EXPORT size_t kestrom_residue_blocks_scanned(void);
EXPORT size_t kestrom_residue_hits(void);

/* glibc's own allocator entry points, which the stand-ins hand over to. */
extern void __libc_free(void* p);
extern void* __libc_realloc(void* p, size_t size);

enum { kMaxNeedles = 64, kMinNeedle = 8, kMaxNeedle = 256, kMaxCallers = 8, kMaxCaller = 128 };

struct needle {
  size_t length;
  unsigned char bytes[kMaxNeedle];
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct needle needles[kMaxNeedles];
static atomic_size_t needle_count;
static char callers[kMaxCallers][kMaxCaller];
static size_t caller_count;
static bool count_hits;
static atomic_size_t blocks_scanned;
static atomic_size_t hits;
/* Set while this thread is inside the scan, so that whatever the scan's own
 * calls free is passed straight through. */
static __thread bool in_scan;

static void say(const char* text) {
  const size_t n = strlen(text);
  if (write(STDERR_FILENO, text, n) < 0) return;
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* add_needle keeps a copy of |length| bytes; the lock is held. */
static void add_needle(const unsigned char* bytes, size_t length) {
  const size_t n = atomic_load(&needle_count);
  if (length < kMinNeedle || length > kMaxNeedle || n == kMaxNeedles) {
    say("residue_scan: a needle must be 8 to 256 bytes, and at most 64 are watched\n");
    _exit(87);
  }
  memcpy(needles[n].bytes, bytes, length);
  needles[n].length = length;
  atomic_store(&needle_count, n + 1);
}

static void watch_from_environment(void) {
  const char* text = getenv("KESTROM_RESIDUE_NEEDLES");
  if (text == NULL) return;
  unsigned char bytes[kMaxNeedle];
  size_t length = 0;
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == '\0') {
      if (length != 0) add_needle(bytes, length);
      length = 0;
      if (*p == '\0') break;
      continue;
    }
    const int high = hex_digit(p[0]);
    const int low = p[1] == '\0' ? -1 : hex_digit(p[1]);
    if (high < 0 || low < 0 || length == kMaxNeedle) {
      say("residue_scan: KESTROM_RESIDUE_NEEDLES holds hex strings separated by commas\n");
      _exit(87);
    }
    bytes[length++] = (unsigned char)(high * 16 + low);
    ++p;
  }
}

static void callers_from_environment(void) {
  const char* text = getenv("KESTROM_RESIDUE_CALLERS");
  if (text == NULL) return;
  size_t length = 0;
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == '\0') {
      if (length != 0) {
        callers[caller_count][length] = '\0';
        ++caller_count;
      }
      length = 0;
      if (*p == '\0' || caller_count == kMaxCallers) break;
      continue;
    }
    if (length + 1 < kMaxCaller) callers[caller_count][length++] = *p;
  }
}

__attribute__((constructor)) static void start(void) {
  const char* on_hit = getenv("KESTROM_RESIDUE_ON_HIT");
  count_hits = on_hit != NULL && strcmp(on_hit, "count") == 0;
  callers_from_environment();
  pthread_mutex_lock(&lock);
  watch_from_environment();
  pthread_mutex_unlock(&lock);
}

/* freed_by_a_watched_caller tells whether the code at |return_address| lies
 * in an object that KESTROM_RESIDUE_CALLERS names (any, when it names none). */
static bool freed_by_a_watched_caller(const void* return_address) {
  if (caller_count == 0) return true;
  Dl_info info;
  if (dladdr(return_address, &info) == 0 || info.dli_fname == NULL) return false;
  for (size_t i = 0; i < caller_count; ++i) {
    if (strstr(info.dli_fname, callers[i]) != NULL) return true;
  }
  return false;
}

static void report(size_t index, size_t block_size, size_t offset, const void* return_address) {
  char line[512];
  Dl_info info;
  const char* object = "?";
  uintptr_t from = (uintptr_t)return_address;
  if (dladdr(return_address, &info) != 0 && info.dli_fname != NULL) {
    object = info.dli_fname;
    from -= (uintptr_t)info.dli_fbase;
  }
  snprintf(line, sizeof line,
           "residue_scan: needle %zu (%zu bytes) found at offset %zu of a freed block of %zu "
           "bytes, freed from %s+0x%zx\n",
           index, needles[index].length, offset, block_size, object, (size_t)from);
  say(line);
}

/* scan searches the block at |p| for every needle and, when the block is
 * |released|, reports each hit: the process ends, or the hit is counted.
 * Returns whether any needle was found. */
static bool scan(void* p, const void* return_address, bool released) {
  if (p == NULL || in_scan || atomic_load(&needle_count) == 0) return false;
  bool any = false;
  in_scan = true;
  if (freed_by_a_watched_caller(return_address)) {
    const size_t size = malloc_usable_size(p);
    atomic_fetch_add(&blocks_scanned, 1);
    pthread_mutex_lock(&lock);
    const size_t n = atomic_load(&needle_count);
    for (size_t i = 0; i < n; ++i) {
      const unsigned char* found = memmem(p, size, needles[i].bytes, needles[i].length);
      if (found == NULL) continue;
      any = true;
      if (!released) continue;
      report(i, size, (size_t)(found - (const unsigned char*)p), return_address);
      if (!count_hits) _exit(86);
      atomic_fetch_add(&hits, 1);
    }
    pthread_mutex_unlock(&lock);
  }
  in_scan = false;
  return any;
}

EXPORT void free(void* p) {
  scan(p, __builtin_return_address(0), true);
  __libc_free(p);
}

/* A realloc that moves the block releases the old one, and one that does
 * not keeps it: the old block is searched first and, when it held a needle,
 * searched again through a copy once the outcome is known. */
EXPORT void* realloc(void* p, size_t size) {
  const void* from = __builtin_return_address(0);
  if (p == NULL || !scan(p, from, false)) return __libc_realloc(p, size);
  const size_t old_size = malloc_usable_size(p);
  unsigned char* copy = malloc(old_size);
  if (copy == NULL) return __libc_realloc(p, size);
  memcpy(copy, p, old_size);
  void* moved = __libc_realloc(p, size);
  if ((moved != NULL && moved != p) || size == 0) scan(copy, from, true);
  explicit_bzero(copy, old_size);
  __libc_free(copy);
  return moved;
}

EXPORT void kestrom_residue_watch(const void* needle, size_t length) {
  pthread_mutex_lock(&lock);
  add_needle(needle, length);
  pthread_mutex_unlock(&lock);
}

EXPORT void kestrom_residue_forget_all(void) {
  pthread_mutex_lock(&lock);
  atomic_store(&needle_count, 0);
  memset(needles, 0, sizeof needles);
  pthread_mutex_unlock(&lock);
}

EXPORT size_t kestrom_residue_blocks_scanned(void) {
  return atomic_load(&blocks_scanned);
}

EXPORT size_t kestrom_residue_hits(void) {
  return atomic_load(&hits);
}

/*
 * residue_scan_check: shows that residue_scan, preloaded, finds a secret in a
 * block released unwiped, by free() and by a realloc() that moves it, and
 * nothing in a block wiped first or one that a caller outside
 * KESTROM_RESIDUE_CALLERS frees. Run with KESTROM_RESIDUE_ON_HIT=count; with
 * "fatal" as its argument, it frees one unwiped block and expects to be
 * ended by the helper (status 86).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef void (*watch_fn)(const void*, size_t);
typedef size_t (*count_fn)(void);

static const unsigned char kSecret[16] = {0x6b, 0x65, 0x73, 0x74, 0x72, 0x6f, 0x6d, 0x2d,
                                          0x72, 0x65, 0x73, 0x69, 0x64, 0x75, 0x65, 0x21};

static int failures = 0;

static void expect(int condition, const char* what) {
  printf("%s: %s\n", condition ? "ok" : "FAILED", what);
  if (!condition) ++failures;
}

/* planted gives a heap block of |size| bytes holding the secret at 40. */
static unsigned char* planted(size_t size) {
  unsigned char* block = malloc(size);
  if (block == NULL) abort();
  memset(block, 0xA5, size);
  memcpy(block + 40, kSecret, sizeof kSecret);
  return block;
}

int main(int argc, char** argv) {
  watch_fn watch = (watch_fn)dlsym(RTLD_DEFAULT, "kestrom_residue_watch");
  count_fn hits = (count_fn)dlsym(RTLD_DEFAULT, "kestrom_residue_hits");
  count_fn scanned = (count_fn)dlsym(RTLD_DEFAULT, "kestrom_residue_blocks_scanned");
  if (watch == NULL || hits == NULL || scanned == NULL) {
    fprintf(stderr, "residue_scan is not preloaded\n");
    return 2;
  }
  watch(kSecret, sizeof kSecret);
  if (argc > 1 && strcmp(argv[1], "fatal") == 0) {
    free(planted(128));
    return 0; /* not reached: the helper ends the process */
  }
  if (argc > 1 && strcmp(argv[1], "other-caller") == 0) {
    free(planted(128));
    expect(hits() == 0 && scanned() == 0, "a block freed outside the named callers is not searched");
    return failures == 0 ? 0 : 1;
  }

  free(planted(128));
  expect(hits() == 1, "a block freed unwiped is a hit");

  unsigned char* wiped = planted(128);
  explicit_bzero(wiped, 128);
  free(wiped);
  expect(hits() == 1, "a block wiped before it is freed is no hit");

  unsigned char* small = planted(64);
  unsigned char* grown = realloc(small, 1 << 20);
  expect(grown != NULL, "realloc grows the block");
  const size_t after_move = hits();
  expect(after_move == 2, "a realloc that moves releases the old block, and it is a hit");
  explicit_bzero(grown, 1 << 20);
  free(grown);

  unsigned char* kept = planted(4096);
  unsigned char* shrunk = realloc(kept, 100);
  expect(shrunk == kept && hits() == after_move, "a realloc that keeps the block in place is no hit");
  explicit_bzero(shrunk, 100);
  free(shrunk);

  expect(scanned() >= 4, "every release was searched");
  return failures == 0 ? 0 : 1;
}

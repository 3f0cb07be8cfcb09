/* The program around README.md's C examples: what they leave to the
 * application (its storage key, a peer, its files), then each example in a
 * function of its own, run in the README's order from a folder of the
 * test's own. */
#include <kestrom_core/kestrom_core.h>

#include <stdio.h>
#include <string.h>

/* The application's storage key, and the label of its attachments. */
static const uint8_t key[KESTROM_KEY_SIZE] = {0x5a, 0x5a, 0x5a, 0x5a};
static const char label[] = "app/attachments-at-rest/v1";

/* A peer's public key (RFC 8032's first test key). */
static const uint8_t alice_key[KESTROM_PUBLIC_KEY_SIZE] = {
    0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
    0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};

/* @examples */

int main(void) {
  /* The attachment that the stream example opens: photo.jpg, sealed. */
  static const char jpeg[100000];
  FILE* photo = fopen("photo.jpg", "wb");
  if (photo == NULL) {
    perror("photo.jpg");
    return 1;
  }
  size_t written = fwrite(jpeg, 1, sizeof jpeg, photo);
  if (fclose(photo) != 0 || written != sizeof jpeg) {
    perror("photo.jpg");
    return 1;
  }
  int error = 0;
  if (kestrom_stream_seal_file(key, (const uint8_t*)label, strlen(label), "photo.jpg",
                               "photo.kstream", 0, &error) != KESTROM_OK) {
    fprintf(stderr, "photo.kstream: %s\n", strerror(error));
    return 1;
  }
  for (size_t i = 0; i < sizeof readme_examples / sizeof readme_examples[0]; i++) {
    printf("example: %s\n", readme_examples[i].place);
    fflush(stdout);
    readme_examples[i].run();
  }
  return 0;
}

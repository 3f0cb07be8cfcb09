/* Statuses and their texts, the fatal message, the version and the sizes. */
#include <stdio.h>
#include <string.h>

#include "suites.h"

static const kestrom_status kEveryStatus[] = {
    KESTROM_OK,
    KESTROM_ABSENT,
    KESTROM_INVALID_ARGUMENT,
    KESTROM_BUFFER_TOO_SMALL,
    KESTROM_RANDOM_SOURCE_FAILED,
    KESTROM_OUT_OF_MEMORY,
    KESTROM_INTERNAL_ERROR,
    KESTROM_IO_ERROR,
};
#define STATUS_COUNT (sizeof kEveryStatus / sizeof kEveryStatus[0])

/* Each status has a text of its own; a value that is no status, such as one
 * that a newer header might add, gets "unknown status". */
static void every_status_has_a_text_of_its_own(void) {
  for (size_t i = 0; i < STATUS_COUNT; ++i) {
    const char* text = kestrom_status_text(kEveryStatus[i]);
    REQUIRE(text != NULL);
    c_test_note(text);
    CHECK(strlen(text) > 0);
    CHECK(strcmp(text, "unknown status") != 0);
    for (size_t j = 0; j < i; ++j) CHECK(strcmp(text, kestrom_status_text(kEveryStatus[j])) != 0);
  }
  c_test_note(NULL);
  CHECK(strcmp(kestrom_status_text(KESTROM_OK), "ok") == 0);
  CHECK(strcmp(kestrom_status_text(KESTROM_BUFFER_TOO_SMALL), "buffer too small") == 0);

  const int unknown[] = {(int)STATUS_COUNT, 100, -1};
  for (size_t i = 0; i < sizeof unknown / sizeof unknown[0]; ++i) {
    CHECK(strcmp(kestrom_status_text((kestrom_status)unknown[i]), "unknown status") == 0);
  }
}

/* Nothing has failed yet in this process, so the fatal message is empty. */
static void fatal_message_is_empty_until_a_fatal_failure(void) {
  const char* message = kestrom_fatal_message();
  REQUIRE(message != NULL);
  CHECK(strcmp(message, "") == 0);
  /* A refusal is no fatal failure. */
  size_t length = 1;
  CHECK_STATUS(kestrom_seal_at_rest(NULL, NULL, 0, NULL, 0, NULL, 0, &length),
               KESTROM_INVALID_ARGUMENT);
  CHECK(strcmp(kestrom_fatal_message(), "") == 0);
}

/* The size functions give what the macros say, for bindings that cannot
 * read macros, and the version is the header's. */
static void version_and_sizes_match_the_header(void) {
  const struct {
    const char* name;
    size_t function;
    size_t macro;
  } sizes[] = {
      {"key", kestrom_key_size(), KESTROM_KEY_SIZE},
      {"nonce", kestrom_nonce_size(), KESTROM_NONCE_SIZE},
      {"tag", kestrom_tag_size(), KESTROM_TAG_SIZE},
      {"salt", kestrom_salt_size(), KESTROM_SALT_SIZE},
      {"envelope overhead", kestrom_envelope_overhead(), KESTROM_ENVELOPE_OVERHEAD},
      {"signature", kestrom_signature_size(), KESTROM_SIGNATURE_SIZE},
      {"public key", kestrom_public_key_size(), KESTROM_PUBLIC_KEY_SIZE},
      {"identity blob", kestrom_identity_blob_size(), KESTROM_IDENTITY_BLOB_SIZE},
      {"root", kestrom_root_size(), KESTROM_ROOT_SIZE},
      {"longest name", kestrom_max_name_size(), KESTROM_MAX_NAME_SIZE},
      {"most slots", kestrom_max_slots(), KESTROM_MAX_SLOTS},
      {"shortest key file", kestrom_min_key_file_size(), KESTROM_MIN_KEY_FILE_SIZE},
      {"longest key file", kestrom_max_key_file_size(), KESTROM_MAX_KEY_FILE_SIZE},
      {"device key", kestrom_device_key_size(), KESTROM_DEVICE_KEY_SIZE},
      {"recovery code", kestrom_recovery_code_length(), KESTROM_RECOVERY_CODE_LENGTH},
      {"envelope overhead is salt and tag", KESTROM_ENVELOPE_OVERHEAD,
       KESTROM_SALT_SIZE + KESTROM_TAG_SIZE},
  };
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    c_test_note(sizes[i].name);
    CHECK(sizes[i].function == sizes[i].macro);
  }
  c_test_note(NULL);

  REQUIRE(kestrom_version() != NULL);
  CHECK(strcmp(kestrom_version(), KESTROM_VERSION) == 0);
  char parts[32];
  snprintf(parts, sizeof parts, "%d.%d.%d", KESTROM_VERSION_MAJOR, KESTROM_VERSION_MINOR,
           KESTROM_VERSION_PATCH);
  CHECK(strcmp(parts, KESTROM_VERSION) == 0);
}

const c_test_case status_cases[] = {
    {"status.every_status_has_a_text_of_its_own", every_status_has_a_text_of_its_own, C_TEST_PLAIN},
    {"status.fatal_message_is_empty_until_a_fatal_failure",
     fatal_message_is_empty_until_a_fatal_failure, C_TEST_PLAIN},
    {"status.version_and_sizes_match_the_header", version_and_sizes_match_the_header, C_TEST_PLAIN},
};
const size_t status_case_count = sizeof status_cases / sizeof status_cases[0];

/*
 * The vector registers after each function that handles a secret: they hold
 * nothing of it when the function returns. A caller's code may store every
 * vector register to memory right after a call (the dynamic linker's lazy
 * binding of its next call through the PLT does), so a secret left in one
 * would land on the caller's stack, out of the library's reach.
 *
 * Each case reads the registers with inline assembly right after the call,
 * before anything else runs, and searches them for every 8 bytes of the
 * call's secrets. The secrets are chosen with no run of 8 equal bytes, so
 * that nothing but a copy of one matches.
 */
#include <stdio.h>
#include <string.h>

#include "suites.h"

#if defined(__x86_64__) || defined(__aarch64__)

/* What the vector registers held: on x86-64, 16 registers of 32 bytes (ymm)
 * where AVX is present, of 16 bytes (xmm) otherwise (the AVX-512 registers
 * zmm16 to zmm31 are not read: the compiler's output never names them); on
 * arm64, the 32 NEON registers of 16 bytes. */
typedef struct vector_registers {
  uint8_t bytes[32][32];
  size_t count;
  size_t width;
} vector_registers;

#if defined(__x86_64__)
static int g_avx = -1;
#endif

/* read_vector_registers stores the registers as they are on entry. It is
 * not inlined, so that nothing of the caller's runs between the call under
 * test and the stores; its own body touches no vector register first. */
__attribute__((noinline)) static void read_vector_registers(vector_registers* out) {
  uint8_t* at = &out->bytes[0][0];
#if defined(__aarch64__)
  /* Each register to its own row of 32 bytes. */
  __asm__ __volatile__(
      "str q0, [%0, #0]\n\tstr q1, [%0, #32]\n\tstr q2, [%0, #64]\n\t"
      "str q3, [%0, #96]\n\tstr q4, [%0, #128]\n\tstr q5, [%0, #160]\n\t"
      "str q6, [%0, #192]\n\tstr q7, [%0, #224]\n\tstr q8, [%0, #256]\n\t"
      "str q9, [%0, #288]\n\tstr q10, [%0, #320]\n\tstr q11, [%0, #352]\n\t"
      "str q12, [%0, #384]\n\tstr q13, [%0, #416]\n\tstr q14, [%0, #448]\n\t"
      "str q15, [%0, #480]\n\tstr q16, [%0, #512]\n\tstr q17, [%0, #544]\n\t"
      "str q18, [%0, #576]\n\tstr q19, [%0, #608]\n\tstr q20, [%0, #640]\n\t"
      "str q21, [%0, #672]\n\tstr q22, [%0, #704]\n\tstr q23, [%0, #736]\n\t"
      "str q24, [%0, #768]\n\tstr q25, [%0, #800]\n\tstr q26, [%0, #832]\n\t"
      "str q27, [%0, #864]\n\tstr q28, [%0, #896]\n\tstr q29, [%0, #928]\n\t"
      "str q30, [%0, #960]\n\tstr q31, [%0, #992]"
      :
      : "r"(at)
      : "memory");
  out->count = 32;
  out->width = 16;
#else
  out->count = 16;
  if (g_avx) {
    __asm__ __volatile__(
        "vmovdqu %%ymm0, 0(%0)\n\tvmovdqu %%ymm1, 32(%0)\n\tvmovdqu %%ymm2, 64(%0)\n\t"
        "vmovdqu %%ymm3, 96(%0)\n\tvmovdqu %%ymm4, 128(%0)\n\tvmovdqu %%ymm5, 160(%0)\n\t"
        "vmovdqu %%ymm6, 192(%0)\n\tvmovdqu %%ymm7, 224(%0)\n\tvmovdqu %%ymm8, 256(%0)\n\t"
        "vmovdqu %%ymm9, 288(%0)\n\tvmovdqu %%ymm10, 320(%0)\n\tvmovdqu %%ymm11, 352(%0)\n\t"
        "vmovdqu %%ymm12, 384(%0)\n\tvmovdqu %%ymm13, 416(%0)\n\tvmovdqu %%ymm14, 448(%0)\n\t"
        "vmovdqu %%ymm15, 480(%0)"
        :
        : "r"(at)
        : "memory");
    out->width = 32;
  } else {
    __asm__ __volatile__(
        "movdqu %%xmm0, 0(%0)\n\tmovdqu %%xmm1, 32(%0)\n\tmovdqu %%xmm2, 64(%0)\n\t"
        "movdqu %%xmm3, 96(%0)\n\tmovdqu %%xmm4, 128(%0)\n\tmovdqu %%xmm5, 160(%0)\n\t"
        "movdqu %%xmm6, 192(%0)\n\tmovdqu %%xmm7, 224(%0)\n\tmovdqu %%xmm8, 256(%0)\n\t"
        "movdqu %%xmm9, 288(%0)\n\tmovdqu %%xmm10, 320(%0)\n\tmovdqu %%xmm11, 352(%0)\n\t"
        "movdqu %%xmm12, 384(%0)\n\tmovdqu %%xmm13, 416(%0)\n\tmovdqu %%xmm14, 448(%0)\n\t"
        "movdqu %%xmm15, 480(%0)"
        :
        : "r"(at)
        : "memory");
    out->width = 16;
  }
#endif
}

/* The call under test, then the registers, with nothing between. */
#define CALL_THEN_READ(status, call, registers) \
  do {                                          \
    (status) = (call);                          \
    read_vector_registers(&(registers));        \
  } while (0)

/* holds_any tells whether any 8 bytes of a register equal any 8 bytes of
 * |secret|, and says which register. */
static bool holds_any(const vector_registers* registers, const uint8_t* secret, size_t secret_len,
                      const char* what) {
  for (size_t r = 0; r < registers->count; ++r) {
    for (size_t at = 0; at + 8 <= registers->width; ++at) {
      for (size_t from = 0; from + 8 <= secret_len; ++from) {
        if (memcmp(&registers->bytes[r][at], secret + from, 8) == 0) {
          fprintf(stderr, "  register %zu holds bytes %zu to %zu of the %s\n", r, from, from + 8,
                  what);
          return true;
        }
      }
    }
  }
  return false;
}

/* The secrets: distinct bytes, no run of 8 alike. */
typedef struct secrets {
  uint8_t storage_key[KESTROM_KEY_SIZE];
  uint8_t device_key[KESTROM_DEVICE_KEY_SIZE];
  uint8_t master_key[KESTROM_KEY_SIZE];
  uint8_t seed[KESTROM_KEY_SIZE];
  uint8_t plaintext[96];
  char passphrase[40];
} secrets;

static void fill_pattern(uint8_t* out, size_t n, uint8_t start, uint8_t step) {
  for (size_t i = 0; i < n; ++i) out[i] = (uint8_t)(start + step * i);
}

static void make_secrets(secrets* s) {
  fill_pattern(s->storage_key, sizeof s->storage_key, 0x11, 7);
  fill_pattern(s->device_key, sizeof s->device_key, 0x23, 11);
  fill_pattern(s->master_key, sizeof s->master_key, 0x35, 13);
  fill_pattern(s->seed, sizeof s->seed, 0x47, 17);
  fill_pattern(s->plaintext, sizeof s->plaintext, 0x59, 19);
  snprintf(s->passphrase, sizeof s->passphrase, "%s", "register-test passphrase, 0123456789");
}

#define NO_SECRET_IN(registers, bytes, len, what) \
  CHECK(!holds_any(&(registers), (bytes), (len), (what)))

static const uint8_t kLabel[] = "kestrom/register-test/v1";
static const uint8_t kIdentityLabel[] = "kestrom/identity-at-rest/v1";

/* Storage keys: made from bytes, copied out, generated, and what the key
 * file's functions do with them. */
static void storage_keys_leave_nothing_in_vector_registers(void) {
  secrets s;
  make_secrets(&s);
  vector_registers registers;
  kestrom_status status;

  kestrom_storage_key* key = NULL;
  CALL_THEN_READ(status, kestrom_storage_key_from_bytes(s.storage_key, &key), registers);
  REQUIRE_STATUS(status, KESTROM_OK);
  c_test_note("kestrom_storage_key_from_bytes");
  NO_SECRET_IN(registers, s.storage_key, sizeof s.storage_key, "storage key");

  uint8_t copy[KESTROM_KEY_SIZE];
  CALL_THEN_READ(status, kestrom_storage_key_copy_bytes(key, copy), registers);
  CHECK_STATUS(status, KESTROM_OK);
  c_test_note("kestrom_storage_key_copy_bytes");
  NO_SECRET_IN(registers, s.storage_key, sizeof s.storage_key, "storage key");

  kestrom_storage_key* drawn = NULL;
  CALL_THEN_READ(status, kestrom_storage_key_generate(&drawn), registers);
  REQUIRE_STATUS(status, KESTROM_OK);
  uint8_t drawn_bytes[KESTROM_KEY_SIZE];
  CHECK_STATUS(kestrom_storage_key_copy_bytes(drawn, drawn_bytes), KESTROM_OK);
  c_test_note("kestrom_storage_key_generate");
  NO_SECRET_IN(registers, drawn_bytes, sizeof drawn_bytes, "drawn storage key");
  kestrom_storage_key_free(drawn);

  kestrom_key_slots* slots = NULL;
  CALL_THEN_READ(status, kestrom_key_slots_new(kestrom_storage_key_bytes(key), &slots), registers);
  REQUIRE_STATUS(status, KESTROM_OK);
  c_test_note("kestrom_key_slots_new");
  NO_SECRET_IN(registers, s.storage_key, sizeof s.storage_key, "storage key");

  bool added = false;
  CALL_THEN_READ(
      status,
      kestrom_key_slots_add_device_key(slots, kestrom_storage_key_bytes(key), s.device_key, &added),
      registers);
  CHECK_STATUS(status, KESTROM_OK);
  CHECK(added);
  c_test_note("kestrom_key_slots_add_device_key");
  NO_SECRET_IN(registers, s.storage_key, sizeof s.storage_key, "storage key");
  NO_SECRET_IN(registers, s.device_key, sizeof s.device_key, "device key");

  char code[KESTROM_RECOVERY_CODE_LENGTH];
  size_t code_len = 0;
  CALL_THEN_READ(status,
                 kestrom_key_slots_add_recovery_code(slots, kestrom_storage_key_bytes(key), code,
                                                     sizeof code, &code_len, &added),
                 registers);
  CHECK_STATUS(status, KESTROM_OK);
  CHECK(added);
  c_test_note("kestrom_key_slots_add_recovery_code");
  NO_SECRET_IN(registers, s.storage_key, sizeof s.storage_key, "storage key");
  NO_SECRET_IN(registers, (const uint8_t*)code, code_len, "recovery code's text");

  const kestrom_passphrase_cost minimum = kestrom_minimum_passphrase_cost();
  CALL_THEN_READ(
      status,
      kestrom_key_slots_add_passphrase(slots, kestrom_storage_key_bytes(key), s.passphrase,
                                       strlen(s.passphrase), &minimum, &added),
      registers);
  CHECK_STATUS(status, KESTROM_OK);
  CHECK(added);
  c_test_note("kestrom_key_slots_add_passphrase");
  NO_SECRET_IN(registers, s.storage_key, sizeof s.storage_key, "storage key");
  NO_SECRET_IN(registers, (const uint8_t*)s.passphrase, strlen(s.passphrase), "passphrase");

  const struct {
    const char* name;
    int which;
  } unlocks[] = {{"kestrom_key_slots_unlock_with_device_key", 0},
                 {"kestrom_key_slots_unlock_with_recovery_code", 1},
                 {"kestrom_key_slots_unlock_with_passphrase", 2}};
  for (size_t i = 0; i < sizeof unlocks / sizeof unlocks[0]; ++i) {
    kestrom_storage_key* unlocked = NULL;
    switch (unlocks[i].which) {
      case 0:
        CALL_THEN_READ(status,
                       kestrom_key_slots_unlock_with_device_key(slots, s.device_key, &unlocked),
                       registers);
        break;
      case 1:
        CALL_THEN_READ(
            status, kestrom_key_slots_unlock_with_recovery_code(slots, code, code_len, &unlocked),
            registers);
        break;
      default:
        CALL_THEN_READ(status,
                       kestrom_key_slots_unlock_with_passphrase(
                           slots, s.passphrase, strlen(s.passphrase), NULL, &unlocked),
                       registers);
        break;
    }
    c_test_note(unlocks[i].name);
    CHECK_STATUS(status, KESTROM_OK);
    NO_SECRET_IN(registers, s.storage_key, sizeof s.storage_key, "unlocked storage key");
    NO_SECRET_IN(registers, s.device_key, sizeof s.device_key, "device key");
    NO_SECRET_IN(registers, (const uint8_t*)code, code_len, "recovery code's text");
    NO_SECRET_IN(registers, (const uint8_t*)s.passphrase, strlen(s.passphrase), "passphrase");
    kestrom_storage_key_free(unlocked);
  }
  c_test_note(NULL);
  kestrom_key_slots_free(slots);
  kestrom_storage_key_free(key);
}

/* At-rest sealing, the raw cipher, and an identity read back from a blob of
 * a known seed, which then signs. */
static void sealing_and_identities_leave_nothing_in_vector_registers(void) {
  secrets s;
  make_secrets(&s);
  vector_registers registers;
  kestrom_status status;
  const size_t label_len = sizeof kLabel - 1;

  uint8_t envelope[sizeof s.plaintext + KESTROM_ENVELOPE_OVERHEAD];
  size_t envelope_len = 0;
  CALL_THEN_READ(status,
                 kestrom_seal_at_rest(s.master_key, kLabel, label_len, s.plaintext,
                                      sizeof s.plaintext, envelope, sizeof envelope, &envelope_len),
                 registers);
  REQUIRE_STATUS(status, KESTROM_OK);
  c_test_note("kestrom_seal_at_rest");
  NO_SECRET_IN(registers, s.master_key, sizeof s.master_key, "master key");
  NO_SECRET_IN(registers, s.plaintext, sizeof s.plaintext, "plaintext");

  uint8_t opened[sizeof s.plaintext];
  size_t opened_len = 0;
  CALL_THEN_READ(status,
                 kestrom_open_at_rest(s.master_key, kLabel, label_len, envelope, envelope_len,
                                      opened, sizeof opened, &opened_len),
                 registers);
  CHECK_STATUS(status, KESTROM_OK);
  c_test_note("kestrom_open_at_rest");
  NO_SECRET_IN(registers, s.master_key, sizeof s.master_key, "master key");
  NO_SECRET_IN(registers, s.plaintext, sizeof s.plaintext, "plaintext");

  uint8_t nonce[KESTROM_NONCE_SIZE] = {0};
  uint8_t sealed[sizeof s.plaintext + KESTROM_TAG_SIZE];
  size_t sealed_len = 0;
  CALL_THEN_READ(status,
                 kestrom_seal(s.master_key, nonce, NULL, 0, s.plaintext, sizeof s.plaintext, sealed,
                              sizeof sealed, &sealed_len),
                 registers);
  CHECK_STATUS(status, KESTROM_OK);
  c_test_note("kestrom_seal");
  NO_SECRET_IN(registers, s.master_key, sizeof s.master_key, "key");
  NO_SECRET_IN(registers, s.plaintext, sizeof s.plaintext, "plaintext");

  CALL_THEN_READ(status,
                 kestrom_open(s.master_key, nonce, NULL, 0, sealed, sealed_len, opened,
                              sizeof opened, &opened_len),
                 registers);
  CHECK_STATUS(status, KESTROM_OK);
  c_test_note("kestrom_open");
  NO_SECRET_IN(registers, s.master_key, sizeof s.master_key, "key");
  NO_SECRET_IN(registers, s.plaintext, sizeof s.plaintext, "plaintext");

  /* An identity blob is the envelope of the seed under its label. */
  uint8_t blob[KESTROM_IDENTITY_BLOB_SIZE];
  size_t blob_len = 0;
  REQUIRE_STATUS(kestrom_seal_at_rest(s.master_key, kIdentityLabel, sizeof kIdentityLabel - 1,
                                      s.seed, sizeof s.seed, blob, sizeof blob, &blob_len),
                 KESTROM_OK);
  kestrom_identity* identity = NULL;
  CALL_THEN_READ(status, kestrom_identity_from_encrypted(s.master_key, blob, blob_len, &identity),
                 registers);
  REQUIRE_STATUS(status, KESTROM_OK);
  c_test_note("kestrom_identity_from_encrypted");
  NO_SECRET_IN(registers, s.seed, sizeof s.seed, "seed");
  NO_SECRET_IN(registers, s.master_key, sizeof s.master_key, "storage key");

  uint8_t signature[KESTROM_SIGNATURE_SIZE];
  CALL_THEN_READ(status,
                 kestrom_identity_sign(identity, s.plaintext, sizeof s.plaintext, signature),
                 registers);
  CHECK_STATUS(status, KESTROM_OK);
  c_test_note("kestrom_identity_sign");
  NO_SECRET_IN(registers, s.seed, sizeof s.seed, "seed");

  CALL_THEN_READ(
      status, kestrom_identity_to_encrypted(identity, s.master_key, blob, sizeof blob, &blob_len),
      registers);
  CHECK_STATUS(status, KESTROM_OK);
  c_test_note("kestrom_identity_to_encrypted");
  NO_SECRET_IN(registers, s.seed, sizeof s.seed, "seed");
  NO_SECRET_IN(registers, s.master_key, sizeof s.master_key, "storage key");
  c_test_note(NULL);
  kestrom_identity_free(identity);
}

static void detect_vector_width(void) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  g_avx = __builtin_cpu_supports("avx") ? 1 : 0;
#endif
}

static void storage_keys_case(void) {
  detect_vector_width();
  storage_keys_leave_nothing_in_vector_registers();
}

static void sealing_case(void) {
  detect_vector_width();
  sealing_and_identities_leave_nothing_in_vector_registers();
}

const c_test_case registers_cases[] = {
    {"registers.storage_keys_leave_nothing_in_vector_registers", storage_keys_case, C_TEST_PLAIN},
    {"registers.sealing_and_identities_leave_nothing_in_vector_registers", sealing_case,
     C_TEST_PLAIN},
};
const size_t registers_case_count = sizeof registers_cases / sizeof registers_cases[0];

#else

/* Other processors: their own register reads come with their port. */
const c_test_case registers_cases[] = {{NULL, NULL, C_TEST_PLAIN}};
const size_t registers_case_count = 0;

#endif

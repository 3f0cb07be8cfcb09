/*
 * crypto.c: the native methods of Crypto: the AEAD and at-rest sealing, each
 * under a caller's key or a StorageKey, written into a buffer the caller (or
 * Crypto, for the forms that return a new array) owns; and their sizes.
 */
#include "kestrom_jni.h"

#include <stdio.h>

/* --- Sizes --------------------------------------------------------------- */

/* Each gives its C size function's answer for |len| bytes; 0, as C says, for
 * an input whose output cannot be counted (and for a negative length, which
 * no array has). */
JNIEXPORT jlong JNICALL Java_org_kestrom_core_Native_sealedSize(JNIEnv* env, jclass c, jint len) {
  (void)env;
  (void)c;
  return len < 0 ? 0 : (jlong)kestrom_sealed_size((size_t)len);
}

JNIEXPORT jlong JNICALL Java_org_kestrom_core_Native_openedSize(JNIEnv* env, jclass c, jint len) {
  (void)env;
  (void)c;
  return len < 0 ? 0 : (jlong)kestrom_opened_size((size_t)len);
}

JNIEXPORT jlong JNICALL Java_org_kestrom_core_Native_envelopeSize(JNIEnv* env, jclass c, jint len) {
  (void)env;
  (void)c;
  return len < 0 ? 0 : (jlong)kestrom_envelope_size((size_t)len);
}

JNIEXPORT jlong JNICALL Java_org_kestrom_core_Native_plaintextSize(JNIEnv* env, jclass c,
                                                                   jint len) {
  (void)env;
  (void)c;
  return len < 0 ? 0 : (jlong)kestrom_plaintext_size((size_t)len);
}

/* --- Sealing and opening --------------------------------------------------- */

/* The four sealing calls share one shape: a key, a nonce or none, one bound
 * input (aad or label), one data input and one output, each of the last two
 * a part of a Java array or of a direct buffer. */
typedef enum seal_kind { SEAL, OPEN, SEAL_AT_REST, OPEN_AT_REST } seal_kind;

/* seal_into runs |kind| and gives the length written; -1 for an open that
 * does not open (the C call has zeroed the output's part). An output too
 * small is an IllegalArgumentException, its part zeroed here, since the C
 * call writes nothing then. Crypto has refused an output that overlaps an
 * input in a Java array; the C call refuses one in direct buffers. */
static jint seal_into(JNIEnv* env, seal_kind kind, jbyteArray key_array, jlong storage_key,
                      jbyteArray nonce_array, jbyteArray bound_array, jbyteArray data_array,
                      jobject data_buffer, jint data_offset, jint data_len, jbyteArray out_array,
                      jobject out_buffer, jint out_offset, jint out_len) {
  const bool opening = kind == OPEN || kind == OPEN_AT_REST;
  const bool aead = kind == SEAL || kind == OPEN;
  uint8_t nonce[KESTROM_NONCE_SIZE];
  kj_borrowed bound;
  kj_part data, out;
  if (!kj_borrowed_len(env, &bound, bound_array, aead ? "aad" : "label") ||
      !kj_part_in(env, &data, data_array, data_buffer, data_offset, data_len,
                  opening ? "the input to open is not inside its buffer"
                          : "the plaintext is not inside its buffer") ||
      !kj_part_in(env, &out, out_array, out_buffer, out_offset, out_len,
                  "the output is not inside its buffer")) {
    return -1;
  }
  if (aead &&
      !kj_fixed_in(env, nonce_array, sizeof nonce, nonce, "the nonce is not of a nonce's size")) {
    return -1;
  }
  kj_key key;
  if (!kj_key_in(env, key_array, storage_key, &key)) {
    kj_key_done(&key);
    return -1;
  }
  kestrom_status status = KESTROM_OUT_OF_MEMORY;
  size_t written = 0;
  if (kj_borrowed_get(env, &bound) && kj_part_get(env, &data) && kj_part_get(env, &out)) {
    const uint8_t* b = bound.bytes;
    const size_t b_len = (size_t)bound.len;
    const uint8_t* d = kj_part_bytes(&data);
    const size_t d_len = (size_t)data.length;
    uint8_t* o = kj_part_bytes(&out);
    const size_t o_cap = (size_t)out.length;
    switch (kind) {
      case SEAL:
        status = kestrom_seal(key.bytes, nonce, b, b_len, d, d_len, o, o_cap, &written);
        break;
      case OPEN:
        status = kestrom_open(key.bytes, nonce, b, b_len, d, d_len, o, o_cap, &written);
        break;
      case SEAL_AT_REST:
        status = kestrom_seal_at_rest(key.bytes, b, b_len, d, d_len, o, o_cap, &written);
        break;
      case OPEN_AT_REST:
        status = kestrom_open_at_rest(key.bytes, b, b_len, d, d_len, o, o_cap, &written);
        break;
    }
    if (status == KESTROM_BUFFER_TOO_SMALL) kj_wipe(o, o_cap);
  }
  kj_part_release_output(env, &out);
  kj_part_release(env, &data);
  kj_borrowed_release(env, &bound);
  kj_key_done(&key);
  kj_wipe(nonce, sizeof nonce);
  switch (status) {
    case KESTROM_OK:
      if (written > (size_t)out_len) break;
      return (jint)written;
    case KESTROM_ABSENT:
      return -1;
    case KESTROM_BUFFER_TOO_SMALL: {
      /* |written| is the size needed. */
      char message[96];
      (void)snprintf(message, sizeof message, "out is too small: %ld bytes, and %lu needed",
                     (long)out_len, (unsigned long)written);
      kj_throw(env, KJ_ILLEGAL_ARGUMENT, message);
      return -1;
    }
    default:
      /* Every argument but an overlap of direct buffers was checked above. */
      kj_ok(env, status, "out overlaps an input");
      return -1;
  }
  kj_throw_status(env, KESTROM_INTERNAL_ERROR, "the output is longer than its buffer");
  return -1;
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_sealInto(
    JNIEnv* env, jclass c, jbyteArray key, jlong storage_key, jbyteArray nonce, jbyteArray aad,
    jbyteArray data_array, jobject data_buffer, jint data_offset, jint data_len,
    jbyteArray out_array, jobject out_buffer, jint out_offset, jint out_len) {
  (void)c;
  return seal_into(env, SEAL, key, storage_key, nonce, aad, data_array, data_buffer, data_offset,
                   data_len, out_array, out_buffer, out_offset, out_len);
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_openInto(
    JNIEnv* env, jclass c, jbyteArray key, jlong storage_key, jbyteArray nonce, jbyteArray aad,
    jbyteArray data_array, jobject data_buffer, jint data_offset, jint data_len,
    jbyteArray out_array, jobject out_buffer, jint out_offset, jint out_len) {
  (void)c;
  return seal_into(env, OPEN, key, storage_key, nonce, aad, data_array, data_buffer, data_offset,
                   data_len, out_array, out_buffer, out_offset, out_len);
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_sealAtRestInto(
    JNIEnv* env, jclass c, jbyteArray key, jlong storage_key, jbyteArray label,
    jbyteArray data_array, jobject data_buffer, jint data_offset, jint data_len,
    jbyteArray out_array, jobject out_buffer, jint out_offset, jint out_len) {
  (void)c;
  return seal_into(env, SEAL_AT_REST, key, storage_key, NULL, label, data_array, data_buffer,
                   data_offset, data_len, out_array, out_buffer, out_offset, out_len);
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_openAtRestInto(
    JNIEnv* env, jclass c, jbyteArray key, jlong storage_key, jbyteArray label,
    jbyteArray data_array, jobject data_buffer, jint data_offset, jint data_len,
    jbyteArray out_array, jobject out_buffer, jint out_offset, jint out_len) {
  (void)c;
  return seal_into(env, OPEN_AT_REST, key, storage_key, NULL, label, data_array, data_buffer,
                   data_offset, data_len, out_array, out_buffer, out_offset, out_len);
}

/*
 * crypto.c: the native methods of Crypto: the AEAD and at-rest sealing, each
 * under a caller's key or a StorageKey.
 */
#include "kestrom_jni.h"

/* The four sealing calls share one shape: a key, a nonce or none, one
 * bound input (aad or label), one data input; an output sized by the C size
 * function. */
typedef enum seal_kind { SEAL, OPEN, SEAL_AT_REST, OPEN_AT_REST } seal_kind;

static jbyteArray seal_call(JNIEnv* env, seal_kind kind, jbyteArray key_array, jlong storage_key,
                            jbyteArray nonce_array, jbyteArray bound_array, jbyteArray data_array) {
  uint8_t nonce[KESTROM_NONCE_SIZE];
  kj_borrowed bound, data, out;
  if (!kj_borrowed_len(env, &bound, bound_array, kind == SEAL || kind == OPEN ? "aad" : "label") ||
      !kj_borrowed_len(env, &data, data_array, "the data")) {
    return NULL;
  }
  if ((kind == SEAL || kind == OPEN) &&
      !kj_fixed_in(env, nonce_array, sizeof nonce, nonce, "the nonce is not of a nonce's size")) {
    return NULL;
  }
  const size_t len = (size_t)data.len;
  size_t size = 0;
  switch (kind) {
    case SEAL:
      size = kestrom_sealed_size(len);
      break;
    case OPEN:
      size = kestrom_opened_size(len);
      break;
    case SEAL_AT_REST:
      size = kestrom_envelope_size(len);
      break;
    case OPEN_AT_REST:
      size = kestrom_plaintext_size(len);
      break;
  }
  /* An input the size functions give 0 for never opens: absent, as C says,
   * but 0 is also the size of an empty plaintext. */
  if ((kind == OPEN || kind == OPEN_AT_REST) && size == 0) {
    const size_t overhead = kind == OPEN ? kestrom_tag_size() : kestrom_envelope_overhead();
    if (len != overhead) return NULL;
  }
  if (!kj_new_output(env, &out, size, kind == OPEN || kind == OPEN_AT_REST)) return NULL;
  kj_key key;
  if (!kj_key_in(env, key_array, storage_key, &key)) {
    kj_key_done(&key);
    return NULL;
  }
  kestrom_status status = KESTROM_OUT_OF_MEMORY;
  size_t out_len = 0;
  if (kj_borrowed_get(env, &bound) && kj_borrowed_get(env, &data) && kj_borrowed_get(env, &out)) {
    const uint8_t* b = bound.bytes;
    const size_t b_len = (size_t)bound.len;
    const uint8_t* d = data.bytes;
    uint8_t* o = out.bytes;
    const size_t o_cap = (size_t)out.len;
    switch (kind) {
      case SEAL:
        status = kestrom_seal(key.bytes, nonce, b, b_len, d, len, o, o_cap, &out_len);
        break;
      case OPEN:
        status = kestrom_open(key.bytes, nonce, b, b_len, d, len, o, o_cap, &out_len);
        break;
      case SEAL_AT_REST:
        status = kestrom_seal_at_rest(key.bytes, b, b_len, d, len, o, o_cap, &out_len);
        break;
      case OPEN_AT_REST:
        status = kestrom_open_at_rest(key.bytes, b, b_len, d, len, o, o_cap, &out_len);
        break;
    }
  }
  kj_borrowed_release_output(env, &out);
  kj_borrowed_release(env, &data);
  kj_borrowed_release(env, &bound);
  kj_key_done(&key);
  kj_wipe(nonce, sizeof nonce);
  if (status == KESTROM_ABSENT) return NULL;
  if (!kj_ok(env, status, "the input is too long to be sealed")) return NULL;
  if (out_len != (size_t)out.len) {
    kj_throw_status(env, KESTROM_INTERNAL_ERROR, "the output is not of its announced size");
    return NULL;
  }
  return out.array;
}

JNIEXPORT jbyteArray JNICALL Java_org_kestrom_core_Native_seal(JNIEnv* env, jclass c,
                                                               jbyteArray key, jlong storage_key,
                                                               jbyteArray nonce, jbyteArray aad,
                                                               jbyteArray plaintext) {
  (void)c;
  return seal_call(env, SEAL, key, storage_key, nonce, aad, plaintext);
}

JNIEXPORT jbyteArray JNICALL Java_org_kestrom_core_Native_open(JNIEnv* env, jclass c,
                                                               jbyteArray key, jlong storage_key,
                                                               jbyteArray nonce, jbyteArray aad,
                                                               jbyteArray sealed) {
  (void)c;
  return seal_call(env, OPEN, key, storage_key, nonce, aad, sealed);
}

JNIEXPORT jbyteArray JNICALL Java_org_kestrom_core_Native_sealAtRest(JNIEnv* env, jclass c,
                                                                     jbyteArray key,
                                                                     jlong storage_key,
                                                                     jbyteArray label,
                                                                     jbyteArray plaintext) {
  (void)c;
  return seal_call(env, SEAL_AT_REST, key, storage_key, NULL, label, plaintext);
}

JNIEXPORT jbyteArray JNICALL Java_org_kestrom_core_Native_openAtRest(JNIEnv* env, jclass c,
                                                                     jbyteArray key,
                                                                     jlong storage_key,
                                                                     jbyteArray label,
                                                                     jbyteArray envelope) {
  (void)c;
  return seal_call(env, OPEN_AT_REST, key, storage_key, NULL, label, envelope);
}

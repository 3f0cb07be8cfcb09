/*
 * identity.c: the native methods of Identity.
 */
#include "kestrom_jni.h"

JNIEXPORT jlong JNICALL Java_org_kestrom_core_Native_identityGenerate(JNIEnv* env, jclass c) {
  (void)c;
  kestrom_identity* identity = NULL;
  /* Gives 0 after kj_ok has thrown from the failing status; otherwise the new identity as a Java
     long handle. */
  if (!kj_ok(env, kestrom_identity_generate(&identity), "identity")) return 0;
  return KJ_JHANDLE(identity);
}

/* Reader passed to kj_from_blob, the same shape as read_book in the contacts: it stores whatever
   pointer the C call left and returns the status to be judged. */
static kestrom_status read_identity(const uint8_t* key, const uint8_t* blob, size_t blob_len,
                                    jlong* out) {
  kestrom_identity* identity = NULL;
  const kestrom_status status = kestrom_identity_from_encrypted(key, blob, blob_len, &identity);
  *out = KJ_JHANDLE(identity);
  return status;
}

JNIEXPORT jlong JNICALL Java_org_kestrom_core_Native_identityFromEncrypted(JNIEnv* env, jclass c,
                                                                           jbyteArray key_array,
                                                                           jlong storage_key,
                                                                           jbyteArray blob_array) {
  (void)c;
  /* kj_from_blob gets the key (array or storage_key) and the blob, and passes them to
     read_identity. */
  return kj_from_blob(env, key_array, storage_key, blob_array, read_identity);
}

JNIEXPORT void JNICALL Java_org_kestrom_core_Native_identityFree(JNIEnv* env, jclass c,
                                                                 jlong identity) {
  (void)env;
  (void)c;
  kestrom_identity_free(KJ_HANDLE(kestrom_identity, identity));
}

JNIEXPORT jbyteArray JNICALL Java_org_kestrom_core_Native_identityPublicKey(JNIEnv* env, jclass c,
                                                                            jlong identity) {
  (void)c;
  /* The handle is checked first, so a failed check returns NULL before any buffer is taken. */
  if (!kj_live(env, identity)) return NULL;
  uint8_t key[KESTROM_PUBLIC_KEY_SIZE];
  if (!kj_ok(env, kestrom_identity_public_key(KJ_HANDLE(const kestrom_identity, identity), key),
             "identity")) {
    return NULL;
  }
  return kj_new_bytes(env, key, sizeof key);
}

JNIEXPORT jbyteArray JNICALL Java_org_kestrom_core_Native_identitySign(JNIEnv* env, jclass c,
                                                                       jlong identity,
                                                                       jbyteArray message_array) {
  (void)c;
  if (!kj_live(env, identity)) return NULL;
  kj_borrowed message, out;
  /* The message length is checked and a signature-sized output array made before either array's
     bytes are taken. */
  if (!kj_borrowed_len(env, &message, message_array, "message") ||
      !kj_new_output(env, &out, KESTROM_SIGNATURE_SIZE, false)) {
    return NULL;
  }
  /* Starts as out-of-memory, so a failed kj_borrowed_get reaches kj_ok as that status without the
     C call running. */
  kestrom_status status = KESTROM_OUT_OF_MEMORY;
  if (kj_borrowed_get(env, &message) && kj_borrowed_get(env, &out)) {
    status = kestrom_identity_sign(KJ_HANDLE(const kestrom_identity, identity), message.bytes,
                                   (size_t)message.len, out.bytes);
  }
  /* Released in reverse of the order taken, the output first so its written bytes reach the Java
     array. */
  kj_borrowed_release_output(env, &out);
  kj_borrowed_release(env, &message);
  /* The signature array comes back only on a clean status; otherwise NULL with the exception
     pending. */
  return kj_ok(env, status, "identity") ? out.array : NULL;
}

JNIEXPORT jboolean JNICALL Java_org_kestrom_core_Native_verify(JNIEnv* env, jclass c,
                                                               jbyteArray public_key_array,
                                                               jbyteArray message_array,
                                                               jbyteArray signature_array) {
  (void)c;
  uint8_t public_key[KESTROM_PUBLIC_KEY_SIZE];
  kj_borrowed message, signature;
  /* Only the public key's size is checked here; the signature's length goes to the C call as
     given, for kestrom_verify to judge. */
  if (!kj_fixed_in(env, public_key_array, sizeof public_key, public_key,
                   "the public key is not of a public key's size") ||
      !kj_borrowed_len(env, &message, message_array, "message") ||
      !kj_borrowed_len(env, &signature, signature_array, "signature")) {
    return JNI_FALSE;
  }
  bool valid = false;
  kestrom_status status = KESTROM_OUT_OF_MEMORY;
  if (kj_borrowed_get(env, &message) && kj_borrowed_get(env, &signature)) {
    status = kestrom_verify(public_key, message.bytes, (size_t)message.len, signature.bytes,
                            (size_t)signature.len, &valid);
  }
  kj_borrowed_release(env, &signature);
  kj_borrowed_release(env, &message);
  /* A signature that does not verify gives false with no exception; only a failing status throws. */
  return kj_ok(env, status, "verify") && valid ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jbyteArray JNICALL Java_org_kestrom_core_Native_identityToEncrypted(JNIEnv* env, jclass c,
                                                                              jlong identity,
                                                                              jbyteArray key_array,
                                                                              jlong storage_key) {
  (void)c;
  if (!kj_live(env, identity)) return NULL;
  kj_borrowed out;
  /* The output is made at the fixed blob size KESTROM_IDENTITY_BLOB_SIZE, with no size call to the
     C library. */
  if (!kj_new_output(env, &out, KESTROM_IDENTITY_BLOB_SIZE, false)) return NULL;
  kj_key key;
  /* kj_key_done runs even when kj_key_in fails, as the key's cleanup on every path. */
  if (!kj_key_in(env, key_array, storage_key, &key)) {
    kj_key_done(&key);
    return NULL;
  }
  kestrom_status status = KESTROM_OUT_OF_MEMORY;
  size_t out_len = 0;
  if (kj_borrowed_get(env, &out)) {
    status = kestrom_identity_to_encrypted(KJ_HANDLE(const kestrom_identity, identity), key.bytes,
                                           out.bytes, (size_t)out.len, &out_len);
  }
  /* The output is released and the key finished before kj_ok judges the status and may build an
     exception. */
  kj_borrowed_release_output(env, &out);
  kj_key_done(&key);
  return kj_ok(env, status, "identity") ? out.array : NULL;
}

/*
 * storage_key.c: the native methods of StorageKey, whose 32 bytes stay in
 * the library's memory.
 */
#include "kestrom_jni.h"

/* The key is made in the library's memory, and only its pointer goes back, as the jlong handle.
   The result is 0, with an exception, on failure. */
JNIEXPORT jlong JNICALL Java_org_kestrom_core_Native_storageKeyGenerate(JNIEnv* env, jclass c) {
  (void)c;
  kestrom_storage_key* key = NULL;
  if (!kj_ok(env, kestrom_storage_key_generate(&key), "storage key")) return 0;
  return KJ_JHANDLE(key);
}

JNIEXPORT jlong JNICALL Java_org_kestrom_core_Native_storageKeyFromBytes(JNIEnv* env, jclass c,
                                                                         jbyteArray bytes) {
  (void)c;
  kj_key key;
  /* A storage-key handle of 0 is passed, so the key is read from |bytes| alone. */
  if (!kj_key_in(env, bytes, 0, &key)) {
    kj_key_done(&key);
    return 0;
  }
  kestrom_storage_key* handle = NULL;
  const kestrom_status status = kestrom_storage_key_from_bytes(key.bytes, &handle);
  /* The copied key is done with before the status check, so it is let go on both the success and
     the failure path. */
  kj_key_done(&key);
  if (!kj_ok(env, status, "storage key")) return 0;
  return KJ_JHANDLE(handle);
}

JNIEXPORT jbyteArray JNICALL Java_org_kestrom_core_Native_storageKeyCopyBytes(JNIEnv* env, jclass c,
                                                                              jlong key) {
  (void)c;
  if (!kj_live(env, key)) return NULL;
  kj_borrowed out;
  /* The output array is exactly KESTROM_KEY_SIZE bytes, and it is returned only if the copy
     succeeded. */
  if (!kj_new_output(env, &out, KESTROM_KEY_SIZE, false)) return NULL;
  kestrom_status status = KESTROM_OUT_OF_MEMORY;
  if (kj_borrowed_get(env, &out)) {
    status = kestrom_storage_key_copy_bytes(KJ_HANDLE(const kestrom_storage_key, key), out.bytes);
  }
  kj_borrowed_release_output(env, &out);
  return kj_ok(env, status, "storage key") ? out.array : NULL;
}

JNIEXPORT void JNICALL Java_org_kestrom_core_Native_storageKeyFree(JNIEnv* env, jclass c,
                                                                   jlong key) {
  (void)env;
  (void)c;
  /* There is no kj_live check here, so a handle of 0 goes straight to the free call. */
  kestrom_storage_key_free(KJ_HANDLE(kestrom_storage_key, key));
}

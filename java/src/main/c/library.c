/*
 * library.c: the native methods of KestromCore, and the library's sizes,
 * each its own method named after its C size function, so that no order or
 * list has to match between Java and C.
 */
#include "kestrom_jni.h"

JNIEXPORT jstring JNICALL Java_org_kestrom_core_Native_version(JNIEnv* env, jclass c) {
  (void)c;
  /* NewStringUTF copies the library's version text into a new Java string; NULL comes back with an
     OutOfMemoryError pending when it cannot be made. */
  return (*env)->NewStringUTF(env, kestrom_version());
}

/* --- The sizes ----------------------------------------------------------- */

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_keySize(JNIEnv* env, jclass c) {
  (void)c;
  /* Each size goes through kj_size: a size_t that fits a jint returns unchanged (a 32-byte key
     gives 32), and any other gives 0 with an InternalException. */
  return kj_size(env, kestrom_key_size());
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_nonceSize(JNIEnv* env, jclass c) {
  (void)c;
  return kj_size(env, kestrom_nonce_size());
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_tagSize(JNIEnv* env, jclass c) {
  (void)c;
  return kj_size(env, kestrom_tag_size());
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_saltSize(JNIEnv* env, jclass c) {
  (void)c;
  return kj_size(env, kestrom_salt_size());
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_envelopeOverhead(JNIEnv* env, jclass c) {
  (void)c;
  /* The library's own answer, so the Java side takes the envelope overhead from here rather than
     working it out. */
  return kj_size(env, kestrom_envelope_overhead());
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_publicKeySize(JNIEnv* env, jclass c) {
  (void)c;
  return kj_size(env, kestrom_public_key_size());
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_signatureSize(JNIEnv* env, jclass c) {
  (void)c;
  return kj_size(env, kestrom_signature_size());
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_identityBlobSize(JNIEnv* env, jclass c) {
  (void)c;
  return kj_size(env, kestrom_identity_blob_size());
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_rootSize(JNIEnv* env, jclass c) {
  (void)c;
  return kj_size(env, kestrom_root_size());
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_maxNameSize(JNIEnv* env, jclass c) {
  (void)c;
  return kj_size(env, kestrom_max_name_size());
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_maxSlots(JNIEnv* env, jclass c) {
  (void)c;
  /* keySlotsCount's cast to jint rests on the same bound this returns. */
  return kj_size(env, kestrom_max_slots());
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_minKeyFileSize(JNIEnv* env, jclass c) {
  (void)c;
  /* With maxKeyFileSize below, gives the range of lengths a key file can have. */
  return kj_size(env, kestrom_min_key_file_size());
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_maxKeyFileSize(JNIEnv* env, jclass c) {
  (void)c;
  return kj_size(env, kestrom_max_key_file_size());
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_deviceKeySize(JNIEnv* env, jclass c) {
  (void)c;
  return kj_size(env, kestrom_device_key_size());
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_recoveryCodeLength(JNIEnv* env, jclass c) {
  (void)c;
  /* The code's length in bytes, the same KESTROM_RECOVERY_CODE_LENGTH that keySlotsAddRecoveryCode
     sizes its buffer by. */
  return kj_size(env, kestrom_recovery_code_length());
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_streamHeaderSize(JNIEnv* env, jclass c) {
  (void)c;
  return kj_size(env, kestrom_stream_header_size());
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_streamChunkSize(JNIEnv* env, jclass c) {
  (void)c;
  return kj_size(env, kestrom_stream_chunk_size());
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_streamSealedChunkSize(JNIEnv* env, jclass c) {
  (void)c;
  /* A sealed chunk's size as the library gives it, read directly rather than derived from the
     chunk size. */
  return kj_size(env, kestrom_stream_sealed_chunk_size());
}

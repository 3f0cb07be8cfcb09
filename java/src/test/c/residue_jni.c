/*
 * residue_jni.c: test support only. Gives the Java tests the run-time
 * needles of core/tools/residue_scan.c, when it is preloaded, through dlsym.
 * It allocates nothing: its file name holds "libkestrom_jni", which the
 * residue run watches.
 */
#include <dlfcn.h>
#include <jni.h>
#include <stddef.h>
#include <stdint.h>

static void* symbol(const char* name) {
  return dlsym(RTLD_DEFAULT, name);
}

JNIEXPORT jboolean JNICALL Java_org_kestrom_core_Residue_availableNative(JNIEnv* env, jclass c) {
  (void)env;
  (void)c;
  return symbol("kestrom_residue_watch") != NULL ? JNI_TRUE : JNI_FALSE;
}

/* watch gives the scan a copy of |needle| (8 to 256 bytes); the copy on the
 * stack is cleared before return. */
JNIEXPORT void JNICALL Java_org_kestrom_core_Residue_watch(JNIEnv* env, jclass c,
                                                           jbyteArray needle) {
  (void)c;
  void (*watch)(const void*, size_t) = NULL;
  *(void**)&watch = symbol("kestrom_residue_watch");
  const jsize len = needle == NULL ? 0 : (*env)->GetArrayLength(env, needle);
  jbyte bytes[256];
  if (watch == NULL || len < 8 || len > (jsize)sizeof bytes) {
    jclass type = (*env)->FindClass(env, "java/lang/IllegalArgumentException");
    if (type != NULL)
      (*env)->ThrowNew(env, type, "a needle is 8 to 256 bytes, with the scan loaded");
    return;
  }
  (*env)->GetByteArrayRegion(env, needle, 0, len, bytes);
  watch(bytes, (size_t)len);
  volatile jbyte* clear = bytes;
  for (jsize i = 0; i < len; ++i) clear[i] = 0;
}

JNIEXPORT void JNICALL Java_org_kestrom_core_Residue_forgetAll(JNIEnv* env, jclass c) {
  (void)env;
  (void)c;
  void (*forget)(void) = NULL;
  *(void**)&forget = symbol("kestrom_residue_forget_all");
  if (forget != NULL) forget();
}

JNIEXPORT jlong JNICALL Java_org_kestrom_core_Residue_blocksScanned(JNIEnv* env, jclass c) {
  (void)env;
  (void)c;
  size_t (*scanned)(void) = NULL;
  *(void**)&scanned = symbol("kestrom_residue_blocks_scanned");
  return scanned == NULL ? -1 : (jlong)scanned();
}

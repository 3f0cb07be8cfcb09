/*
 * objects.c: the package's classes that native code makes (PinCheck,
 * Contacts.Entry, SlotInfo), found once when the library is loaded, and the
 * handles that the Java objects hold.
 */
#include "kestrom_jni.h"

/* The three classes and their fromNative method IDs are found once by objects_load at library load
   and then only read, by the kj_new_* builders below. */
static jclass pin_check_class;
static jmethodID pin_check_from_native;
static jclass entry_class;
static jmethodID entry_from_native;
static jclass slot_info_class;
static jmethodID slot_info_from_native;

/* Each descriptor must match the Java fromNative exactly. PinCheck takes (int, byte[]),
   Contacts.Entry takes (byte[], byte[], boolean, byte[]) and SlotInfo takes (int, long, long,
   int). */
static bool objects_load(JNIEnv* env) {
  /* The || chain stops at the first class that kj_global_class does not give, so no method lookup
     runs unless all three classes were found. */
  if ((pin_check_class = kj_global_class(env, "org/kestrom/core/PinCheck")) == NULL ||
      (entry_class = kj_global_class(env, "org/kestrom/core/Contacts$Entry")) == NULL ||
      (slot_info_class = kj_global_class(env, "org/kestrom/core/SlotInfo")) == NULL) {
    return false;
  }
  /* The three lookups are not checked one by one; the return below is false if any of them gave
     NULL. */
  pin_check_from_native = (*env)->GetStaticMethodID(env, pin_check_class, "fromNative",
                                                    "(I[B)Lorg/kestrom/core/PinCheck;");
  entry_from_native = (*env)->GetStaticMethodID(env, entry_class, "fromNative",
                                                "([B[BZ[B)Lorg/kestrom/core/Contacts$Entry;");
  slot_info_from_native = (*env)->GetStaticMethodID(env, slot_info_class, "fromNative",
                                                    "(IJJI)Lorg/kestrom/core/SlotInfo;");
  return pin_check_from_native != NULL && entry_from_native != NULL &&
         slot_info_from_native != NULL;
}

/* Returning JNI_ERR makes the load of the library fail, so no native method runs with the statics
   unset. */
JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* reserved) {
  (void)reserved;
  JNIEnv* env = NULL;
  if ((*vm)->GetEnv(vm, (void**)&env, JNI_VERSION_1_6) != JNI_OK) return JNI_ERR;
  /* The error classes load first, and objects_load is skipped when they fail. */
  if (!kj_errors_load(env) || !objects_load(env)) return JNI_ERR;
  return JNI_VERSION_1_6;
}

/* Reads a blob under a key, given either as an array or as a storage-key handle, through the
   |read| callback. It gives the new handle, or 0. */
jlong kj_from_blob(JNIEnv* env, jbyteArray key_array, jlong storage_key, jbyteArray blob_array,
                   kj_read_blob read) {
  kj_borrowed blob;
  /* The blob's length is checked before the key is made, so this early return has no key to clean
     up. */
  if (!kj_borrowed_len(env, &blob, blob_array, "blob")) return 0;
  kj_key key;
  /* kj_key_done runs even when kj_key_in fails, so it must accept a key that was only partly made. */
  if (!kj_key_in(env, key_array, storage_key, &key)) {
    kj_key_done(&key);
    return 0;
  }
  jlong handle = 0;
  /* If kj_borrowed_get fails, the read is skipped and kj_ok reports this starting status. */
  kestrom_status status = KESTROM_OUT_OF_MEMORY;
  if (kj_borrowed_get(env, &blob)) status = read(key.bytes, blob.bytes, (size_t)blob.len, &handle);
  /* The blob and the key are let go before the status is looked at, so both are freed on every
     path once the read is tried. */
  kj_borrowed_release(env, &blob);
  kj_key_done(&key);
  /* A blob that does not open is absent: 0, with nothing thrown. */
  if (status == KESTROM_ABSENT || !kj_ok(env, status, "blob")) return 0;
  return handle;
}

/* A handle of 0 stands for a closed object. Every native method that uses a handle checks it here
   first, and gets an IllegalStateException back for 0. */
bool kj_live(JNIEnv* env, jlong handle) {
  if (handle != 0) return true;
  kj_throw(env, KJ_ILLEGAL_STATE, "closed");
  return false;
}

/* Whatever fromNative throws stays pending for the caller, which gets NULL. */
jobject kj_new_pin_check(JNIEnv* env, kestrom_pin_result result, jbyteArray pinned) {
  return (*env)->CallStaticObjectMethod(env, pin_check_class, pin_check_from_native, (jint)result,
                                        pinned);
}

jobject kj_new_entry(JNIEnv* env, const char* name, size_t name_len, const kestrom_entry* entry) {
  jbyteArray name_array = kj_new_bytes(env, (const uint8_t*)name, name_len);
  /* If the name array cannot be made, the key array is not tried, and the NULL check below covers
     both. */
  jbyteArray key_array =
      name_array == NULL ? NULL : kj_new_bytes(env, entry->pubkey, sizeof entry->pubkey);
  if (key_array == NULL) return NULL;
  jbyteArray root_array = NULL;
  /* Without a root, fromNative gets a Java null as its fourth argument. */
  if (entry->has_root) {
    root_array = kj_new_bytes(env, entry->root, sizeof entry->root);
    if (root_array == NULL) return NULL;
  }
  jobject result =
      (*env)->CallStaticObjectMethod(env, entry_class, entry_from_native, name_array, key_array,
                                     entry->verified ? JNI_TRUE : JNI_FALSE, root_array);
  /* If fromNative throws, this returns NULL at once. */
  if ((*env)->ExceptionCheck(env)) return NULL;
  (*env)->DeleteLocalRef(env, name_array);
  (*env)->DeleteLocalRef(env, key_array);
  if (root_array != NULL) (*env)->DeleteLocalRef(env, root_array);
  return result;
}

/* Every element starts as null until the caller sets it. */
jobjectArray kj_new_entry_array(JNIEnv* env, jsize count) {
  return (*env)->NewObjectArray(env, count, entry_class, NULL);
}

/* The cost fields are widened to the jlong and jint that the SlotInfo descriptor names. */
jobject kj_new_slot_info(JNIEnv* env, const kestrom_slot_info* info) {
  return (*env)->CallStaticObjectMethod(env, slot_info_class, slot_info_from_native,
                                        (jint)info->kind, (jlong)info->cost.time_cost,
                                        (jlong)info->cost.memory_kib, (jint)info->cost.lanes);
}

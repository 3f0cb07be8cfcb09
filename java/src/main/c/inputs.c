/*
 * inputs.c: the arguments of the native methods in, their arrays out, and
 * the wiping of every native copy of them.
 */
#include "kestrom_jni.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

/* --- Wiping -------------------------------------------------------------- */

/* memset through a volatile pointer, which the compiler cannot drop as a
 * dead store: portable C11, where explicit_bzero is not (bionic, older
 * glibc). */
static void* (*const volatile wipe_memset)(void*, int, size_t) = memset;

void kj_wipe(void* bytes, size_t len) {
  if (bytes != NULL && len > 0) wipe_memset(bytes, 0, len);
}

/* kj_wipe_free wipes |len| bytes at |bytes|, then frees them. */
void kj_wipe_free(void* bytes, size_t len) {
  kj_wipe(bytes, len);
  free(bytes);
}

/* --- Inputs -------------------------------------------------------------- */

/* kj_length_of gives the length of |array|, or -1 with a NullPointerException
 * thrown when it is null. */
jsize kj_length_of(JNIEnv* env, jbyteArray array, const char* name) {
  if (array == NULL) {
    kj_throw(env, KJ_NULL_POINTER, name);
    return -1;
  }
  return (*env)->GetArrayLength(env, array);
}

/* kj_fixed_in copies |array|, which must be exactly |size| bytes, into |out|;
 * false with an exception thrown otherwise. */
bool kj_fixed_in(JNIEnv* env, jbyteArray array, size_t size, uint8_t* out, const char* name) {
  const jsize len = kj_length_of(env, array, name);
  if (len < 0) return false;
  if ((size_t)len != size) {
    kj_throw(env, KJ_ILLEGAL_ARGUMENT, name);
    return false;
  }
  /* Within the array's length, so that it throws nothing. */
  (*env)->GetByteArrayRegion(env, array, 0, len, (jbyte*)out);
  return true;
}

bool kj_key_in(JNIEnv* env, jbyteArray array, jlong storage_key, kj_key* key) {
  if (storage_key != 0) {
    key->bytes = kestrom_storage_key_bytes(KJ_HANDLE(const kestrom_storage_key, storage_key));
    return true;
  }
  key->bytes = key->copy;
  return kj_fixed_in(env, array, sizeof key->copy, key->copy, "the key is not of a key's size");
}

void kj_key_done(kj_key* key) {
  kj_wipe(key->copy, sizeof key->copy);
}

/* kj_borrowed_len sets up |b| for |array|: false with a NullPointerException
 * when it is null. */
bool kj_borrowed_len(JNIEnv* env, kj_borrowed* b, jbyteArray array, const char* name) {
  b->array = array;
  b->bytes = NULL;
  b->is_copy = JNI_FALSE;
  b->len = kj_length_of(env, array, name);
  return b->len >= 0;
}

bool kj_borrowed_get(JNIEnv* env, kj_borrowed* b) {
  if (b->len == 0) return true;
  b->bytes = (uint8_t*)(*env)->GetPrimitiveArrayCritical(env, b->array, &b->is_copy);
  return b->bytes != NULL;
}

/* kj_borrowed_release gives an input back. A copy the VM made (HotSpot makes
 * none unless -Xcheck:jni; other VMs may) is wiped first, since it may hold a caller's secret,
 * and is not written back. */
void kj_borrowed_release(JNIEnv* env, kj_borrowed* b) {
  if (b->bytes == NULL) return;
  if (b->is_copy) kj_wipe(b->bytes, (size_t)b->len);
  (*env)->ReleasePrimitiveArrayCritical(env, b->array, b->bytes, JNI_ABORT);
  b->bytes = NULL;
}

/* kj_borrowed_release_output gives back an array the C call wrote: written
 * back into the Java array and, when the VM had made a copy, the copy
 * wiped before the VM frees it. */
void kj_borrowed_release_output(JNIEnv* env, kj_borrowed* b) {
  if (b->bytes == NULL) return;
  if (b->is_copy) {
    (*env)->ReleasePrimitiveArrayCritical(env, b->array, b->bytes, JNI_COMMIT);
    kj_wipe(b->bytes, (size_t)b->len);
    (*env)->ReleasePrimitiveArrayCritical(env, b->array, b->bytes, JNI_ABORT);
  } else {
    (*env)->ReleasePrimitiveArrayCritical(env, b->array, b->bytes, 0);
  }
  b->bytes = NULL;
}

/* --- Parts of a caller's buffer ------------------------------------------ */

bool kj_part_in(JNIEnv* env, kj_part* p, jbyteArray array, jobject buffer, jint offset, jint length,
                const char* name) {
  p->array.array = NULL;
  p->array.bytes = NULL;
  p->array.is_copy = JNI_FALSE;
  p->array.len = 0;
  p->memory = NULL;
  p->offset = offset;
  p->length = length;
  jlong capacity = 0;
  if (array != NULL) {
    p->array.array = array;
    capacity = (*env)->GetArrayLength(env, array);
  } else if (buffer != NULL) {
    p->memory = (uint8_t*)(*env)->GetDirectBufferAddress(env, buffer);
    capacity = (*env)->GetDirectBufferCapacity(env, buffer);
    /* An empty direct buffer may have no memory (a mapping of an empty file). */
    if (capacity < 0 || (p->memory == NULL && capacity > 0)) {
      kj_throw(env, KJ_ILLEGAL_ARGUMENT, name);
      return false;
    }
  } else {
    kj_throw(env, KJ_NULL_POINTER, name);
    return false;
  }
  if (offset < 0 || length < 0 || (jlong)offset > capacity - (jlong)length) {
    kj_throw(env, KJ_ILLEGAL_ARGUMENT, name);
    return false;
  }
  /* Only a part that holds bytes is taken: the array's whole length, so
   * that a copy the VM makes of it is wiped whole. */
  if (array != NULL && length > 0) p->array.len = (jsize)capacity;
  return true;
}

bool kj_part_get(JNIEnv* env, kj_part* p) {
  return kj_borrowed_get(env, &p->array);
}

uint8_t* kj_part_bytes(const kj_part* p) {
  if (p->length == 0) return NULL;
  uint8_t* base = p->memory != NULL ? p->memory : p->array.bytes;
  return base == NULL ? NULL : base + p->offset;
}

void kj_part_release(JNIEnv* env, kj_part* p) {
  kj_borrowed_release(env, &p->array);
}

void kj_part_release_output(JNIEnv* env, kj_part* p) {
  kj_borrowed_release_output(env, &p->array);
}

/* kj_new_output makes the Java array of |size| bytes that a call writes, set
 * up as a borrowed array; false with an exception when |size| is 0 (the C
 * size function's answer for an input too long), does not fit a Java
 * array, or cannot be had. */
bool kj_new_output(JNIEnv* env, kj_borrowed* out, size_t size, bool empty_allowed) {
  out->bytes = NULL;
  out->is_copy = JNI_FALSE;
  out->array = NULL;
  if ((size == 0 && !empty_allowed) || size > (size_t)INT_MAX) {
    kj_throw(env, KJ_ILLEGAL_ARGUMENT, "the input is too long to be sealed");
    return false;
  }
  out->len = (jsize)size;
  out->array = (*env)->NewByteArray(env, out->len);
  return out->array != NULL;
}

/* kj_text_in converts |string| from UTF-16 to UTF-8 into |text|. KJ_TEXT_NOT_UNICODE,
 * with nothing thrown, for a string holding an unpaired surrogate, which has
 * no UTF-8 form; KJ_TEXT_FAILED with an exception thrown for a null string or
 * memory that cannot be had. The UTF-16 copy is wiped as well. */
kj_text_result kj_text_in(JNIEnv* env, jstring string, kj_text* text, const char* name) {
  text->bytes = NULL;
  text->len = 0;
  text->capacity = 0;
  if (string == NULL) {
    kj_throw(env, KJ_NULL_POINTER, name);
    return KJ_TEXT_FAILED;
  }
  const jsize units = (*env)->GetStringLength(env, string);
  /* A UTF-16 unit gives at most 3 bytes of UTF-8 (a pair of them, 4). */
  if ((size_t)units > SIZE_MAX / 3) {
    kj_throw(env, KJ_OUT_OF_MEMORY, "out of memory");
    return KJ_TEXT_FAILED;
  }
  const size_t utf16_size = (size_t)units * sizeof(jchar);
  jchar* utf16 = malloc(utf16_size == 0 ? 1 : utf16_size);
  text->capacity = (size_t)units * 3;
  text->bytes = malloc(text->capacity == 0 ? 1 : text->capacity);
  if (utf16 == NULL || text->bytes == NULL) {
    free(utf16);
    free(text->bytes);
    text->bytes = NULL;
    kj_throw(env, KJ_OUT_OF_MEMORY, "out of memory");
    return KJ_TEXT_FAILED;
  }
  (*env)->GetStringRegion(env, string, 0, units, utf16);
  kj_text_result result = KJ_TEXT_OK;
  size_t n = 0;
  for (jsize i = 0; i < units && result == KJ_TEXT_OK; ++i) {
    uint32_t c = utf16[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < units && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t)(utf16[i + 1] - 0xDC00);
        ++i;
      } else {
        result = KJ_TEXT_NOT_UNICODE;
        break;
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      result = KJ_TEXT_NOT_UNICODE;
      break;
    }
    uint8_t* out = (uint8_t*)text->bytes + n;
    if (c < 0x80) {
      out[0] = (uint8_t)c;
      n += 1;
    } else if (c < 0x800) {
      out[0] = (uint8_t)(0xC0 | (c >> 6));
      out[1] = (uint8_t)(0x80 | (c & 0x3F));
      n += 2;
    } else if (c < 0x10000) {
      out[0] = (uint8_t)(0xE0 | (c >> 12));
      out[1] = (uint8_t)(0x80 | ((c >> 6) & 0x3F));
      out[2] = (uint8_t)(0x80 | (c & 0x3F));
      n += 3;
    } else {
      out[0] = (uint8_t)(0xF0 | (c >> 18));
      out[1] = (uint8_t)(0x80 | ((c >> 12) & 0x3F));
      out[2] = (uint8_t)(0x80 | ((c >> 6) & 0x3F));
      out[3] = (uint8_t)(0x80 | (c & 0x3F));
      n += 4;
    }
  }
  kj_wipe_free(utf16, utf16_size);
  text->len = n;
  return result;
}

void kj_text_done(kj_text* text) {
  kj_wipe_free(text->bytes, text->capacity);
  text->bytes = NULL;
}

/* kj_name_in converts a contact's name; an unpaired surrogate, which no name
 * can hold, is an IllegalArgumentException. */
bool kj_name_in(JNIEnv* env, jstring string, kj_text* text, const char* what) {
  const kj_text_result result = kj_text_in(env, string, text, what);
  if (result == KJ_TEXT_OK) return true;
  if (result == KJ_TEXT_NOT_UNICODE) {
    kj_text_done(text);
    kj_throw(env, KJ_ILLEGAL_ARGUMENT,
             "the name is not valid Unicode: it holds an unpaired surrogate");
  }
  return false;
}

/* kj_passphrase_in converts a passphrase; an unpaired surrogate, which has no
 * UTF-8 form, is an IllegalArgumentException. */
bool kj_passphrase_in(JNIEnv* env, jstring string, kj_text* text, const char* what) {
  const kj_text_result result = kj_text_in(env, string, text, what);
  if (result == KJ_TEXT_OK) return true;
  if (result == KJ_TEXT_NOT_UNICODE) {
    kj_text_done(text);
    kj_throw(env, KJ_ILLEGAL_ARGUMENT,
             "the passphrase is not valid Unicode: it holds an unpaired surrogate");
  }
  return false;
}

/* --- Outputs ------------------------------------------------------------- */

/* kj_new_bytes makes a Java array holding |len| bytes of |bytes|. */
jbyteArray kj_new_bytes(JNIEnv* env, const uint8_t* bytes, size_t len) {
  jbyteArray array = (*env)->NewByteArray(env, (jsize)len);
  if (array != NULL) (*env)->SetByteArrayRegion(env, array, 0, (jsize)len, (const jbyte*)bytes);
  return array;
}

jint kj_size(JNIEnv* env, size_t size) {
  if (size > (size_t)INT_MAX) {
    kj_throw_status(env, KESTROM_INTERNAL_ERROR, "a size of the library does not fit a Java int");
    return 0;
  }
  return (jint)size;
}

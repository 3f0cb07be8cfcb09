/*
 * array_access.c: benchmark only. The two ways a JNI library can hand Java
 * byte arrays to kestrom_seal_at_rest and kestrom_open_at_rest, side by
 * side, for bench/ArrayAccess.java:
 *
 * - critical: what the JNI library (src/main/c) does. The output Java
 *   array is allocated first; the label, the data and the output are then
 *   held with GetPrimitiveArrayCritical for the C call, which reads the Java
 *   arrays and writes its result straight into the Java array it returns.
 * - region: the label and the data are copied with GetByteArrayRegion into
 *   malloc'd buffers, the C call writes into a malloc'd buffer, and that is
 *   copied with SetByteArrayRegion into a new Java array. The native copy of
 *   the plaintext (the input of a seal, the output of an open) is wiped
 *   before it is freed.
 *
 * In both the key is copied with GetByteArrayRegion into a buffer on the
 * stack and wiped, as the JNI library does, so that the two differ only in
 * how the variable-length arrays cross. Sizes come from the C size functions.
 * A null array is a NullPointerException, memory that cannot be had an
 * OutOfMemoryError, an envelope that does not open null, and any other
 * status an IllegalStateException with the library's text.
 */
#include <jni.h>
#include <kestrom_core/kestrom_core.h>

#include <limits.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifdef KESTROM_ARRAY_ACCESS_CHECK_SIGNATURES
#include "org_kestrom_core_bench_ArrayAccess.h"
#endif

/* memset through a volatile pointer, which the compiler cannot drop as a
 * dead store. */
static void* (*const volatile wipe_memset)(void*, int, size_t) = memset;

static void wipe(void* bytes, size_t len) {
  if (bytes != NULL && len > 0) wipe_memset(bytes, 0, len);
}

static void throw_named(JNIEnv* env, const char* class_name, const char* message) {
  if ((*env)->ExceptionCheck(env)) return;
  jclass type = (*env)->FindClass(env, class_name);
  if (type != NULL) (*env)->ThrowNew(env, type, message);
}

/* --- What both ways share ---------------------------------------------- */

typedef enum operation { SEAL_AT_REST, OPEN_AT_REST } operation;

/* length_of gives the length of |array|, or -1 with a NullPointerException. */
static jsize length_of(JNIEnv* env, jbyteArray array, const char* name) {
  if (array == NULL) {
    throw_named(env, "java/lang/NullPointerException", name);
    return -1;
  }
  return (*env)->GetArrayLength(env, array);
}

/* key_in copies the 32-byte |array| into |key|; false with an exception
 * thrown otherwise. */
static bool key_in(JNIEnv* env, jbyteArray array, uint8_t key[KESTROM_KEY_SIZE]) {
  const jsize len = length_of(env, array, "key");
  if (len < 0) return false;
  if (len != KESTROM_KEY_SIZE) {
    throw_named(env, "java/lang/IllegalArgumentException", "the key is not of a key's size");
    return false;
  }
  (*env)->GetByteArrayRegion(env, array, 0, len, (jbyte*)key);
  return !(*env)->ExceptionCheck(env);
}

/* output_size gives the size of what |op| makes of |len| bytes, through the
 * C size functions. false, with nothing thrown, for an envelope too short to
 * open (the call's result is then null); false with an exception for a
 * plaintext too long to be sealed or an output too long for a Java array. */
static bool output_size(JNIEnv* env, operation op, size_t len, size_t* size) {
  if (op == SEAL_AT_REST) {
    *size = kestrom_envelope_size(len);
    if (*size == 0 || *size > (size_t)INT_MAX) {
      throw_named(env, "java/lang/IllegalArgumentException", "the input is too long to be sealed");
      return false;
    }
    return true;
  }
  *size = kestrom_plaintext_size(len);
  /* 0 is both an envelope that never opens and the one of an empty plaintext. */
  return *size != 0 || len == KESTROM_ENVELOPE_OVERHEAD;
}

static kestrom_status call(operation op, const uint8_t* key, const uint8_t* label,
                           size_t label_len, const uint8_t* data, size_t len, uint8_t* out,
                           size_t out_capacity, size_t* out_len) {
  return op == SEAL_AT_REST
             ? kestrom_seal_at_rest(key, label, label_len, data, len, out, out_capacity, out_len)
             : kestrom_open_at_rest(key, label, label_len, data, len, out, out_capacity, out_len);
}

/* finished gives |array| for a call that made it, null for an envelope that
 * did not open, and null with an exception for any other status. */
static jbyteArray finished(JNIEnv* env, kestrom_status status, size_t out_len, size_t size,
                           jbyteArray array) {
  if (status == KESTROM_ABSENT) return NULL;
  if (status != KESTROM_OK) {
    if (status == KESTROM_OUT_OF_MEMORY) {
      throw_named(env, "java/lang/OutOfMemoryError", kestrom_status_text(status));
    } else {
      throw_named(env, "java/lang/IllegalStateException", kestrom_status_text(status));
    }
    return NULL;
  }
  if (out_len != size) {
    throw_named(env, "java/lang/IllegalStateException", "the output is not of its announced size");
    return NULL;
  }
  return array;
}

/* --- critical: as the JNI library ------------------------------------- */

typedef struct borrowed {
  jbyteArray array;
  jsize len;
  uint8_t* bytes;
  jboolean is_copy;
} borrowed;

static void borrowed_init(borrowed* b, jbyteArray array, jsize len) {
  b->array = array;
  b->len = len;
  b->bytes = NULL;
  b->is_copy = JNI_FALSE;
}

/* An empty array is not taken: it is the empty input. */
static bool borrowed_get(JNIEnv* env, borrowed* b) {
  if (b->len == 0) return true;
  b->bytes = (uint8_t*)(*env)->GetPrimitiveArrayCritical(env, b->array, &b->is_copy);
  return b->bytes != NULL;
}

/* A copy the VM made of an input is wiped and not written back. */
static void borrowed_release(JNIEnv* env, borrowed* b) {
  if (b->bytes == NULL) return;
  if (b->is_copy) wipe(b->bytes, (size_t)b->len);
  (*env)->ReleasePrimitiveArrayCritical(env, b->array, b->bytes, JNI_ABORT);
  b->bytes = NULL;
}

/* The output is written back; a copy the VM made of it is wiped after. */
static void borrowed_release_output(JNIEnv* env, borrowed* b) {
  if (b->bytes == NULL) return;
  if (b->is_copy) {
    (*env)->ReleasePrimitiveArrayCritical(env, b->array, b->bytes, JNI_COMMIT);
    wipe(b->bytes, (size_t)b->len);
    (*env)->ReleasePrimitiveArrayCritical(env, b->array, b->bytes, JNI_ABORT);
  } else {
    (*env)->ReleasePrimitiveArrayCritical(env, b->array, b->bytes, 0);
  }
  b->bytes = NULL;
}

static jbyteArray critical_call(JNIEnv* env, operation op, jbyteArray key_array,
                                jbyteArray label_array, jbyteArray data_array) {
  const jsize label_len = length_of(env, label_array, "label");
  if (label_len < 0) return NULL;
  const jsize len = length_of(env, data_array, "data");
  if (len < 0) return NULL;
  size_t size = 0;
  if (!output_size(env, op, (size_t)len, &size)) return NULL;
  borrowed label, data, out;
  borrowed_init(&label, label_array, label_len);
  borrowed_init(&data, data_array, len);
  borrowed_init(&out, (*env)->NewByteArray(env, (jsize)size), (jsize)size);
  if (out.array == NULL) return NULL;
  uint8_t key[KESTROM_KEY_SIZE];
  if (!key_in(env, key_array, key)) {
    wipe(key, sizeof key);
    return NULL;
  }
  kestrom_status status = KESTROM_OUT_OF_MEMORY;
  size_t out_len = 0;
  if (borrowed_get(env, &label) && borrowed_get(env, &data) && borrowed_get(env, &out)) {
    status = call(op, key, label.bytes, (size_t)label.len, data.bytes, (size_t)data.len,
                  out.bytes, (size_t)out.len, &out_len);
  }
  borrowed_release_output(env, &out);
  borrowed_release(env, &data);
  borrowed_release(env, &label);
  wipe(key, sizeof key);
  return finished(env, status, out_len, size, out.array);
}

/* --- region: native copies in and out ----------------------------------- */

/* copy_in gives a malloc'd copy of |len| bytes of |array| (one byte for an
 * empty one), or NULL with an exception thrown. */
static uint8_t* copy_in(JNIEnv* env, jbyteArray array, jsize len) {
  uint8_t* copy = malloc(len == 0 ? 1 : (size_t)len);
  if (copy == NULL) {
    throw_named(env, "java/lang/OutOfMemoryError", "out of memory");
    return NULL;
  }
  (*env)->GetByteArrayRegion(env, array, 0, len, (jbyte*)copy);
  return copy;
}

static jbyteArray region_call(JNIEnv* env, operation op, jbyteArray key_array,
                              jbyteArray label_array, jbyteArray data_array) {
  const jsize label_len = length_of(env, label_array, "label");
  if (label_len < 0) return NULL;
  const jsize len = length_of(env, data_array, "data");
  if (len < 0) return NULL;
  size_t size = 0;
  if (!output_size(env, op, (size_t)len, &size)) return NULL;
  uint8_t key[KESTROM_KEY_SIZE];
  if (!key_in(env, key_array, key)) {
    wipe(key, sizeof key);
    return NULL;
  }
  uint8_t* label = copy_in(env, label_array, label_len);
  uint8_t* data = label == NULL ? NULL : copy_in(env, data_array, len);
  uint8_t* out = data == NULL ? NULL : malloc(size == 0 ? 1 : size);
  if (data != NULL && out == NULL) throw_named(env, "java/lang/OutOfMemoryError", "out of memory");
  kestrom_status status = KESTROM_OUT_OF_MEMORY;
  size_t out_len = 0;
  jbyteArray result = NULL;
  if (out != NULL) {
    status = call(op, key, label, (size_t)label_len, data, (size_t)len, out, size, &out_len);
    if (status == KESTROM_OK && out_len == size) {
      result = (*env)->NewByteArray(env, (jsize)size);
      if (result != NULL) {
        (*env)->SetByteArrayRegion(env, result, 0, (jsize)size, (const jbyte*)out);
      }
    }
  }
  wipe(key, sizeof key);
  /* The plaintext: the input of a seal, the output of an open. */
  if (op == SEAL_AT_REST) {
    wipe(data, (size_t)len);
  } else {
    wipe(out, size);
  }
  free(out);
  free(data);
  free(label);
  if (status == KESTROM_OK && out_len == size && result == NULL) return NULL; /* OOM pending */
  return finished(env, status, out_len, size, result);
}

/* --- The native methods of org.kestrom.core.bench.ArrayAccess ------------ */

JNIEXPORT jbyteArray JNICALL Java_org_kestrom_core_bench_ArrayAccess_sealCritical(
    JNIEnv* env, jclass c, jbyteArray key, jbyteArray label, jbyteArray plaintext) {
  (void)c;
  return critical_call(env, SEAL_AT_REST, key, label, plaintext);
}

JNIEXPORT jbyteArray JNICALL Java_org_kestrom_core_bench_ArrayAccess_sealRegion(
    JNIEnv* env, jclass c, jbyteArray key, jbyteArray label, jbyteArray plaintext) {
  (void)c;
  return region_call(env, SEAL_AT_REST, key, label, plaintext);
}

JNIEXPORT jbyteArray JNICALL Java_org_kestrom_core_bench_ArrayAccess_openCritical(
    JNIEnv* env, jclass c, jbyteArray key, jbyteArray label, jbyteArray envelope) {
  (void)c;
  return critical_call(env, OPEN_AT_REST, key, label, envelope);
}

JNIEXPORT jbyteArray JNICALL Java_org_kestrom_core_bench_ArrayAccess_openRegion(
    JNIEnv* env, jclass c, jbyteArray key, jbyteArray label, jbyteArray envelope) {
  (void)c;
  return region_call(env, OPEN_AT_REST, key, label, envelope);
}

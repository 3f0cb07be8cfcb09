/*
 * kestrom_jni.h: what the parts of libkestrom_jni share. The library is the
 * JNI half of the Java package org.kestrom.core, over kestrom_core.h alone.
 * Each native method of org.kestrom.core.Native is one C call: it borrows
 * the Java arrays for the length of the call, writes its result into one
 * Java array or direct buffer (or makes one handle), and turns a status that
 * is not KESTROM_OK into the package's exception, as Errors.fromStatus says.
 *
 * The parts: errors.c (exceptions), inputs.c (arguments in, arrays out,
 * wiping, UTF-16 to UTF-8), objects.c (the package's classes that native
 * code makes, and JNI_OnLoad), then one file for the native methods of each
 * class of the package: library.c (KestromCore and the sizes), crypto.c,
 * identity.c, contacts.c, storage_key.c, key_slots.c (KeySlots,
 * PassphraseCost and PassphraseLimits), stream.c (StreamSealer,
 * StreamWriter, StreamReader, StreamChannel and Streams). Every part
 * includes this header only.
 *
 * The Java side checks types, nulls and lengths first, with its own
 * messages; this side checks them again, so that no call of the native
 * methods, however made, can read or write outside an array.
 *
 * How bytes cross:
 * - The fast, non-blocking calls (sealing, opening, signing, verifying,
 *   reading blobs) take their arrays with GetPrimitiveArrayCritical: the C
 *   call reads the Java arrays and writes the result straight into the one
 *   Java array it returns, with no native copy to make or wipe. No JNI call
 *   is made while an array is held, and the output array is allocated first.
 * - Sealing and opening write into a part of a caller's buffer (kj_part): a
 *   Java array, held so, or a direct ByteBuffer's memory. Crypto allocates
 *   the array of the forms that return one, of the size the C size function
 *   gives, and calls the same native method.
 * - A stream's chunks cross the same way, and StreamChannel's as direct
 *   ByteBuffers (GetDirectBufferAddress), which need no pinning.
 * - seal_file and open_file run for as long as the files take: they hold no
 *   array, copying the label and the paths into native memory first.
 * - Fixed-size inputs (keys, nonces, public keys, roots) are copied with
 *   GetByteArrayRegion into a buffer on the stack, wiped before return.
 * - Strings (names, passphrases, recovery codes) are converted here from
 *   UTF-16 to UTF-8 into native memory, which is wiped before it is freed,
 *   so that a passphrase never has a UTF-8 copy in the Java heap. The calls
 *   that take a passphrase run Argon2id and block: they hold no array.
 *
 * The code is C11 over <jni.h> and kestrom_core.h, with nothing from glibc
 * that Android's bionic lacks (no explicit_bzero, no GNU extensions), so that
 * the Android NDK builds it unchanged.
 */
#ifndef KESTROM_JNI_H
#define KESTROM_JNI_H

#include <jni.h>
#include <kestrom_core/kestrom_core.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* The header javac -h writes of org.kestrom.core.Native, where the build has
 * one: every native method below must then match its signature. */
#ifdef KESTROM_JNI_CHECK_SIGNATURES
#include "org_kestrom_core_Native.h"
#endif

/* --- Errors (errors.c) ---------------------------------------------------- */

/* The Java exceptions that native code throws with a message of its own. */
typedef enum kj_exception {
  KJ_NULL_POINTER,
  KJ_ILLEGAL_ARGUMENT,
  KJ_ILLEGAL_STATE,
  KJ_OUT_OF_MEMORY,
  KJ_EXCEPTION_COUNT
} kj_exception;

/* kj_global_class finds the class |name| and gives a global reference to it;
 * NULL, with an exception pending, when there is none. */
jclass kj_global_class(JNIEnv* env, const char* name);

/* kj_errors_load finds the exception classes and Errors.fromStatus; false,
 * with an exception pending, when one is missing. JNI_OnLoad calls it. */
bool kj_errors_load(JNIEnv* env);

/* kj_throw throws |kind| with |message|, unless an exception is pending. */
void kj_throw(JNIEnv* env, kj_exception kind, const char* message);

/* kj_throw_status throws the package's exception for |status|, which is
 * neither KESTROM_OK nor KESTROM_ABSENT: Errors.fromStatus chooses it, with
 * the library's texts and |context| (what was refused, for
 * KESTROM_INVALID_ARGUMENT). */
void kj_throw_status(JNIEnv* env, kestrom_status status, const char* context);

/* kj_throw_io throws the package's exception for KESTROM_IO_ERROR, an
 * IOException whose message is the text of the errno |error|. */
void kj_throw_io(JNIEnv* env, int error);

/* kj_ok tells whether |status| is KESTROM_OK, and throws for it otherwise. */
bool kj_ok(JNIEnv* env, kestrom_status status, const char* context);

/* --- Inputs and outputs (inputs.c) ---------------------------------------- */

/* kj_wipe overwrites |len| bytes at |bytes| with zeros in a way the compiler
 * keeps; kj_wipe_free wipes them, then frees them. */
void kj_wipe(void* bytes, size_t len);
void kj_wipe_free(void* bytes, size_t len);

/* kj_length_of gives the length of |array|, or -1 with a
 * NullPointerException naming |name| thrown when it is null. */
jsize kj_length_of(JNIEnv* env, jbyteArray array, const char* name);

/* kj_fixed_in copies |array|, which must be exactly |size| bytes, into
 * |out|; false with an exception thrown otherwise (|name| the message). */
bool kj_fixed_in(JNIEnv* env, jbyteArray array, size_t size, uint8_t* out, const char* name);

/* A key argument: the bytes of an open StorageKey, borrowed, or a copy of a
 * caller's 32-byte array, wiped by kj_key_done. */
typedef struct kj_key {
  const uint8_t* bytes;
  uint8_t copy[KESTROM_KEY_SIZE];
} kj_key;

/* kj_key_in reads the key of a call: the StorageKey handle |storage_key|
 * when it is not 0, else the caller's |array|. kj_key_done must follow,
 * whatever it gave. */
bool kj_key_in(JNIEnv* env, jbyteArray array, jlong storage_key, kj_key* key);
void kj_key_done(kj_key* key);

/* A borrowed array: held with GetPrimitiveArrayCritical between
 * kj_borrowed_get and kj_borrowed_release, with no JNI call in between but
 * other critical ones. An empty array is not taken: it is the empty input. */
typedef struct kj_borrowed {
  jbyteArray array;
  jsize len;
  uint8_t* bytes;
  jboolean is_copy;
} kj_borrowed;

/* kj_borrowed_len sets up |b| for |array|: false with a
 * NullPointerException when it is null. */
bool kj_borrowed_len(JNIEnv* env, kj_borrowed* b, jbyteArray array, const char* name);
bool kj_borrowed_get(JNIEnv* env, kj_borrowed* b);

/* kj_borrowed_release gives an input back. A copy the VM made (HotSpot makes
 * none unless -Xcheck:jni; other VMs may) is wiped first, since it may hold
 * a caller's secret, and is not written back. */
void kj_borrowed_release(JNIEnv* env, kj_borrowed* b);

/* kj_borrowed_release_output gives back an array the C call wrote: written
 * back into the Java array and, when the VM had made a copy, the copy wiped
 * before the VM frees it. */
void kj_borrowed_release_output(JNIEnv* env, kj_borrowed* b);

/* A part of a caller's buffer, bytes [offset, offset + length) of it: a Java
 * array, held with GetPrimitiveArrayCritical between kj_part_get and
 * kj_part_release (or kj_part_release_output), or a direct ByteBuffer's
 * memory, which needs no holding. An empty part is not taken: it is the
 * empty input, or an empty output. */
typedef struct kj_part {
  kj_borrowed array; /* the whole Java array, when the part is one's */
  uint8_t* memory;   /* the direct buffer's memory, when the part is one's */
  jint offset;
  jint length;
} kj_part;

/* kj_part_in sets up |p| for the part [offset, offset + length) of |array|
 * or, when that is null, of the direct buffer |buffer|: false with an
 * exception (|name| the message) when both are null, the buffer is not
 * direct, or the part is not inside it. */
bool kj_part_in(JNIEnv* env, kj_part* p, jbyteArray array, jobject buffer, jint offset, jint length,
                const char* name);
bool kj_part_get(JNIEnv* env, kj_part* p);

/* kj_part_bytes gives the first byte of the part once got; NULL for an empty
 * part. */
uint8_t* kj_part_bytes(const kj_part* p);

/* kj_part_release gives back a part that was read, kj_part_release_output
 * one that was written (as kj_borrowed_release and _release_output). */
void kj_part_release(JNIEnv* env, kj_part* p);
void kj_part_release_output(JNIEnv* env, kj_part* p);

/* kj_new_output makes the Java array of |size| bytes that a call writes, set
 * up as a borrowed array; false with an exception when |size| is 0 (the C
 * size function's answer for an input too long) and |empty_allowed| is
 * false, does not fit a Java array, or cannot be had. */
bool kj_new_output(JNIEnv* env, kj_borrowed* out, size_t size, bool empty_allowed);

/* kj_new_bytes makes a Java array holding |len| bytes of |bytes|. */
jbyteArray kj_new_bytes(JNIEnv* env, const uint8_t* bytes, size_t len);

/* A string argument as UTF-8 in native memory, which kj_text_done wipes and
 * frees. */
typedef struct kj_text {
  char* bytes;
  size_t len;
  size_t capacity;
} kj_text;

typedef enum kj_text_result { KJ_TEXT_OK, KJ_TEXT_NOT_UNICODE, KJ_TEXT_FAILED } kj_text_result;

/* kj_text_in converts |string| from UTF-16 to UTF-8 into |text|.
 * KJ_TEXT_NOT_UNICODE, with nothing thrown, for a string holding an unpaired
 * surrogate, which has no UTF-8 form; KJ_TEXT_FAILED with an exception
 * thrown for a null string or memory that cannot be had, and nothing to
 * release. The UTF-16 copy is wiped as well. Unless it failed, kj_text_done
 * must follow. */
kj_text_result kj_text_in(JNIEnv* env, jstring string, kj_text* text, const char* name);
void kj_text_done(kj_text* text);

/* kj_name_in converts a contact's name, kj_passphrase_in a passphrase; an
 * unpaired surrogate is an IllegalArgumentException. Only when they give
 * true is there a text to release. */
bool kj_name_in(JNIEnv* env, jstring string, kj_text* text, const char* name);
bool kj_passphrase_in(JNIEnv* env, jstring string, kj_text* text, const char* name);

/* kj_size gives a size the C interface gave as a jint; all of them are
 * small, and one that is not is an InternalException (and 0). */
jint kj_size(JNIEnv* env, size_t size);

/* --- Objects (objects.c) --------------------------------------------------- */

/* A handle crosses as a jlong: the pointer's bits. The Java side passes
 * only handles it holds open (Handle.acquire). */
#define KJ_HANDLE(type, value) ((type*)(intptr_t)(value))
#define KJ_JHANDLE(pointer) ((jlong)(intptr_t)(pointer))

/* kj_read_blob is what a read of a handle from a blob does: |read| opens
 * (key, blob, blob_len) into *out, for kj_from_blob. */
typedef kestrom_status (*kj_read_blob)(const uint8_t* key, const uint8_t* blob, size_t blob_len,
                                       jlong* out);

/* kj_from_blob reads a handle back from |blob_array| under the key of the
 * call (|key_array| or the StorageKey handle |storage_key|) with |read|:
 * the handle, or 0 with nothing thrown for a blob that does not open, or 0
 * with the call's exception. */
jlong kj_from_blob(JNIEnv* env, jbyteArray key_array, jlong storage_key, jbyteArray blob_array,
                   kj_read_blob read);

/* kj_live tells whether |handle| is one; an IllegalStateException when it is
 * 0. */
bool kj_live(JNIEnv* env, jlong handle);

/* kj_new_pin_check makes a PinCheck of |result|, with |pinned| (null unless
 * the key changed). */
jobject kj_new_pin_check(JNIEnv* env, kestrom_pin_result result, jbyteArray pinned);

/* kj_new_entry makes a Contacts.Entry of a name's UTF-8 bytes and its entry;
 * kj_new_entry_array an array of |count| of them, each null. */
jobject kj_new_entry(JNIEnv* env, const char* name, size_t name_len, const kestrom_entry* entry);
jobjectArray kj_new_entry_array(JNIEnv* env, jsize count);

/* kj_new_slot_info makes a SlotInfo of |info|. */
jobject kj_new_slot_info(JNIEnv* env, const kestrom_slot_info* info);

#endif /* KESTROM_JNI_H */

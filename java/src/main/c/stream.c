/*
 * stream.c: the native methods of the stream classes (StreamSealer,
 * StreamWriter, StreamReader, StreamChannel and Streams): each one call of
 * the C stream functions, its lengths and offsets read as unsigned, its
 * bytes borrowed for the call. Plaintext is written straight into the
 * caller's Java array or direct buffer, so that this side makes no copy of
 * it; the C library wipes its own.
 */
#include "kestrom_jni.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

/* --- Arguments ------------------------------------------------------------- */

/* slice_in checks that [offset, offset + length) lies in |b|'s array; an
 * IllegalArgumentException otherwise. */
static bool slice_in(JNIEnv* env, const kj_borrowed* b, jint offset, jint length) {
  /* Comparing offset with len - length keeps the int sum from overflowing. With len 10, offset 8
     and length 5: 10 - 5 = 5, and 8 > 5 throws. A length longer than len makes the right side
     negative, which also throws. */
  if (offset < 0 || length < 0 || offset > b->len - length) {
    kj_throw(env, KJ_ILLEGAL_ARGUMENT, "the range is outside the array");
    return false;
  }
  return true;
}

/* direct_in gives the address of the direct buffer |buffer|, which must hold
 * [offset, offset + length); NULL with an exception otherwise. */
static uint8_t* direct_in(JNIEnv* env, jobject buffer, jint offset, jint length) {
  if (buffer == NULL) {
    kj_throw(env, KJ_NULL_POINTER, "buffer");
    return NULL;
  }
  /* GetDirectBufferAddress gives NULL for a buffer that is not direct, and that case falls into
     the same exception as a buffer that is too small. */
  uint8_t* address = (uint8_t*)(*env)->GetDirectBufferAddress(env, buffer);
  const jlong capacity = (*env)->GetDirectBufferCapacity(env, buffer);
  /* The bound is worked in jlong against the capacity. With capacity 64, offset 60 and length 8:
     64 - 8 = 56, and 60 > 56 throws. */
  if (address == NULL || offset < 0 || length < 0 || (jlong)offset > capacity - length) {
    kj_throw(env, KJ_ILLEGAL_ARGUMENT, "the buffer is not direct, or is too small");
    return NULL;
  }
  return address + offset;
}

/* span_out writes |span| into the Java long[4] |out|. */
static void span_out(JNIEnv* env, const kestrom_stream_chunk_span* span, jlongArray out) {
  /* The array must be exactly four long, and the Java side reads it in the order given below. */
  if (out == NULL || (*env)->GetArrayLength(env, out) != 4) {
    kj_throw(env, KJ_ILLEGAL_ARGUMENT, "a span is four longs");
    return;
  }
  const jlong values[4] = {(jlong)span->sealed_offset, (jlong)span->sealed_len,
                           (jlong)span->plaintext_offset, (jlong)span->plaintext_len};
  (*env)->SetLongArrayRegion(env, out, 0, 4, values);
}

/* A stream's new handle under a key and a label: the calls that make one. */
typedef enum new_kind { NEW_SEALER, NEW_WRITER, NEW_READER } new_kind;

/* One path serves all three constructors. plaintext_len is read only for the sealer, and the
   writer and reader pass 0. */
static jlong new_stream(JNIEnv* env, new_kind kind, jbyteArray key_array, jlong storage_key,
                        jbyteArray label_array, jlong plaintext_len) {
  kj_borrowed label;
  /* As in kj_from_blob, the label's length is checked before the key is made, so this return has
     nothing to clean up. */
  if (!kj_borrowed_len(env, &label, label_array, "label")) return 0;
  kj_key key;
  if (!kj_key_in(env, key_array, storage_key, &key)) {
    kj_key_done(&key);
    return 0;
  }
  /* A single void* holds the result and is cast to each kind's pointer-to-pointer in the switch. */
  void* handle = NULL;
  kestrom_status status = KESTROM_OUT_OF_MEMORY;
  /* If the label cannot be got, no constructor runs, and kj_ok reports the starting status. */
  if (kj_borrowed_get(env, &label)) {
    const uint8_t* l = label.bytes;
    const size_t l_len = (size_t)label.len;
    switch (kind) {
      case NEW_SEALER:
        status = kestrom_stream_sealer_new(key.bytes, l, l_len, (uint64_t)plaintext_len,
                                           (kestrom_stream_sealer**)&handle);
        break;
      case NEW_WRITER:
        status = kestrom_stream_writer_new(key.bytes, l, l_len, (kestrom_stream_writer**)&handle);
        break;
      case NEW_READER:
        status = kestrom_stream_reader_new(key.bytes, l, l_len, (kestrom_stream_reader**)&handle);
        break;
    }
  }
  /* The label and the key are freed before the status check, so every path past kj_key_in lets
     both go. */
  kj_borrowed_release(env, &label);
  kj_key_done(&key);
  if (!kj_ok(env, status, "the plaintext is longer than a stream holds")) return 0;
  return KJ_JHANDLE(handle);
}

/* --- Sizes ------------------------------------------------------------------ */

JNIEXPORT jlong JNICALL Java_org_kestrom_core_Native_streamSealedSize(JNIEnv* env, jclass c,
                                                                      jlong plaintext_len) {
  (void)env;
  (void)c;
  /* A negative jlong is read as unsigned, so -1 becomes 2^64 - 1. The size call has no failure
     status. */
  return (jlong)kestrom_stream_sealed_size((uint64_t)plaintext_len);
}

JNIEXPORT jlong JNICALL Java_org_kestrom_core_Native_streamPlaintextSize(JNIEnv* env, jclass c,
                                                                         jlong sealed_len) {
  (void)c;
  uint64_t size = 0;
  const kestrom_status status = kestrom_stream_plaintext_size((uint64_t)sealed_len, &size);
  /* KESTROM_ABSENT means no stream has this sealed length, and that gives -1 with nothing thrown.
     Other failures give -1 with an exception pending. */
  if (status == KESTROM_ABSENT) return -1;
  return kj_ok(env, status, "stream length") ? (jlong)size : -1;
}

/* --- The sealer ------------------------------------------------------------- */

JNIEXPORT jlong JNICALL Java_org_kestrom_core_Native_streamSealerNew(JNIEnv* env, jclass c,
                                                                     jbyteArray key,
                                                                     jlong storage_key,
                                                                     jbyteArray label,
                                                                     jlong plaintext_len) {
  (void)c;
  return new_stream(env, NEW_SEALER, key, storage_key, label, plaintext_len);
}

JNIEXPORT jbyteArray JNICALL Java_org_kestrom_core_Native_streamSealerHeader(JNIEnv* env, jclass c,
                                                                             jlong sealer) {
  (void)c;
  if (!kj_live(env, sealer)) return NULL;
  /* The header is built on the stack and then copied into a new Java array of the same size. */
  uint8_t header[KESTROM_STREAM_HEADER_SIZE];
  if (!kj_ok(env,
             kestrom_stream_sealer_header(KJ_HANDLE(const kestrom_stream_sealer, sealer), header),
             "sealer")) {
    return NULL;
  }
  return kj_new_bytes(env, header, sizeof header);
}

JNIEXPORT jlong JNICALL Java_org_kestrom_core_Native_streamSealerChunkCount(JNIEnv* env, jclass c,
                                                                            jlong sealer) {
  (void)c;
  /* A failed call gives 0 with an exception pending, so a count of 0 is only meaningful when
     nothing is thrown. */
  if (!kj_live(env, sealer)) return 0;
  uint64_t count = 0;
  const kestrom_status status =
      kestrom_stream_sealer_chunk_count(KJ_HANDLE(const kestrom_stream_sealer, sealer), &count);
  return kj_ok(env, status, "sealer") ? (jlong)count : 0;
}

JNIEXPORT void JNICALL Java_org_kestrom_core_Native_streamSealerChunkSpan(JNIEnv* env, jclass c,
                                                                          jlong sealer, jlong index,
                                                                          jlongArray span) {
  (void)c;
  if (!kj_live(env, sealer)) return;
  kestrom_stream_chunk_span s;
  const kestrom_status status = kestrom_stream_sealer_chunk_span(
      KJ_HANDLE(const kestrom_stream_sealer, sealer), (uint64_t)index, &s);
  /* The span is written only when the lookup succeeded, so |span| is left untouched on failure. */
  if (kj_ok(env, status, "the index is past the last chunk")) span_out(env, &s, span);
}

/* streamSealerSealChunk seals chunk[offset, offset + length) as chunk
 * |index| into a new array of its span's sealed length. */
JNIEXPORT jbyteArray JNICALL Java_org_kestrom_core_Native_streamSealerSealChunk(
    JNIEnv* env, jclass c, jlong sealer, jlong index, jbyteArray chunk_array, jint offset,
    jint length) {
  (void)c;
  if (!kj_live(env, sealer)) return NULL;
  /* The same handle |s| is used first for the span lookup and then for the seal. */
  kestrom_stream_sealer* s = KJ_HANDLE(kestrom_stream_sealer, sealer);
  kj_borrowed chunk, out;
  /* The range is checked against the chunk array before the span is looked up, so a bad range
     throws even for a valid index. */
  if (!kj_borrowed_len(env, &chunk, chunk_array, "chunk") ||
      !slice_in(env, &chunk, offset, length)) {
    return NULL;
  }
  kestrom_stream_chunk_span span;
  if (!kj_ok(env, kestrom_stream_sealer_chunk_span(s, (uint64_t)index, &span),
             "the index is past the last chunk")) {
    return NULL;
  }
  /* The slice must be exactly the span's plaintext length. For example, a span of 4096 plaintext
     bytes rejects a 4000-byte slice here, before any output array is made. */
  if ((uint64_t)length != span.plaintext_len) {
    kj_throw(env, KJ_ILLEGAL_ARGUMENT, "the chunk is not of its span's plaintext length");
    return NULL;
  }
  /* The output array is sized to the span's sealed length, and the check after the call holds the
     library to it. */
  if (!kj_new_output(env, &out, (size_t)span.sealed_len, false)) return NULL;
  kestrom_status status = KESTROM_OUT_OF_MEMORY;
  size_t out_len = 0;
  if (kj_borrowed_get(env, &chunk) && kj_borrowed_get(env, &out)) {
    /* An empty borrow may give NULL bytes, so NULL is passed as is rather than NULL plus an
       offset. */
    const uint8_t* bytes = chunk.bytes == NULL ? NULL : chunk.bytes + offset;
    status = kestrom_stream_sealer_seal_chunk(s, (uint64_t)index, bytes, (size_t)length, out.bytes,
                                              (size_t)out.len, &out_len);
  }
  /* Both arrays are released whether or not the get calls succeeded. The output is released
     through the output variant. */
  kj_borrowed_release_output(env, &out);
  kj_borrowed_release(env, &chunk);
  if (!kj_ok(env, status, "the chunk was sealed before: each index is sealed once")) return NULL;
  /* Even on success, the sealed bytes must fill the array exactly; otherwise it is an internal
     error. */
  if (out_len != (size_t)out.len) {
    kj_throw_status(env, KESTROM_INTERNAL_ERROR, "the chunk is not of its announced size");
    return NULL;
  }
  return out.array;
}

JNIEXPORT void JNICALL Java_org_kestrom_core_Native_streamSealerFree(JNIEnv* env, jclass c,
                                                                     jlong sealer) {
  (void)env;
  (void)c;
  kestrom_stream_sealer_free(KJ_HANDLE(kestrom_stream_sealer, sealer));
}

/* --- The writer ------------------------------------------------------------- */

JNIEXPORT jlong JNICALL Java_org_kestrom_core_Native_streamWriterNew(JNIEnv* env, jclass c,
                                                                     jbyteArray key,
                                                                     jlong storage_key,
                                                                     jbyteArray label) {
  (void)c;
  /* A writer takes no plaintext length up front, so 0 is passed. */
  return new_stream(env, NEW_WRITER, key, storage_key, label, 0);
}

JNIEXPORT jbyteArray JNICALL Java_org_kestrom_core_Native_streamWriterHeader(JNIEnv* env, jclass c,
                                                                             jlong writer) {
  (void)c;
  if (!kj_live(env, writer)) return NULL;
  uint8_t header[KESTROM_STREAM_HEADER_SIZE];
  if (!kj_ok(env,
             kestrom_stream_writer_header(KJ_HANDLE(const kestrom_stream_writer, writer), header),
             "writer")) {
    return NULL;
  }
  return kj_new_bytes(env, header, sizeof header);
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_streamWriterUpdateSize(JNIEnv* env, jclass c,
                                                                           jlong writer,
                                                                           jint length) {
  (void)c;
  if (!kj_live(env, writer)) return 0;
  /* A negative length is rejected before the cast to size_t, where -1 would become SIZE_MAX. */
  if (length < 0) {
    kj_throw(env, KJ_ILLEGAL_ARGUMENT, "a length is not negative");
    return 0;
  }
  size_t size = 0;
  const kestrom_status status = kestrom_stream_writer_update_size(
      KJ_HANDLE(const kestrom_stream_writer, writer), (size_t)length, &size);
  if (!kj_ok(env, status, "the plaintext would be longer than a stream holds")) return 0;
  /* kj_size turns the library's size_t into the returned jint. */
  return kj_size(env, size);
}

/* streamWriterUpdate takes data[offset, offset + length) and writes the
 * chunks now sealed at the start of |out|, which the caller sized by
 * streamWriterUpdateSize; gives their length. */
JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_streamWriterUpdate(JNIEnv* env, jclass c,
                                                                       jlong writer,
                                                                       jbyteArray data_array,
                                                                       jint offset, jint length,
                                                                       jbyteArray out_array) {
  (void)c;
  if (!kj_live(env, writer)) return 0;
  kj_borrowed data, out;
  /* |out| is not sliced: the library is given the whole array as room, from index 0. */
  if (!kj_borrowed_len(env, &data, data_array, "data") || !slice_in(env, &data, offset, length) ||
      !kj_borrowed_len(env, &out, out_array, "out")) {
    return 0;
  }
  kestrom_status status = KESTROM_OUT_OF_MEMORY;
  size_t out_len = 0;
  /* If either array cannot be got, the update is skipped, and both releases below still run. */
  if (kj_borrowed_get(env, &data) && kj_borrowed_get(env, &out)) {
    const uint8_t* bytes = data.bytes == NULL ? NULL : data.bytes + offset;
    status = kestrom_stream_writer_update(KJ_HANDLE(kestrom_stream_writer, writer), bytes,
                                          (size_t)length, out.bytes, (size_t)out.len, &out_len);
  }
  kj_borrowed_release_output(env, &out);
  kj_borrowed_release(env, &data);
  if (!kj_ok(env, status,
             "the writer is finished, or the plaintext would be longer than a stream holds")) {
    return 0;
  }
  /* The sealed bytes are the first out_len bytes of |out|. The result may be 0 when no chunk was
     completed. */
  return kj_size(env, out_len);
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_streamWriterFinishSize(JNIEnv* env, jclass c,
                                                                           jlong writer) {
  (void)c;
  if (!kj_live(env, writer)) return 0;
  size_t size = 0;
  const kestrom_status status =
      kestrom_stream_writer_finish_size(KJ_HANDLE(const kestrom_stream_writer, writer), &size);
  if (!kj_ok(env, status, "writer")) return 0;
  return kj_size(env, size);
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_streamWriterFinish(JNIEnv* env, jclass c,
                                                                       jlong writer,
                                                                       jbyteArray out_array) {
  (void)c;
  if (!kj_live(env, writer)) return 0;
  kj_borrowed out;
  if (!kj_borrowed_len(env, &out, out_array, "out")) return 0;
  kestrom_status status = KESTROM_OUT_OF_MEMORY;
  size_t out_len = 0;
  /* The finish writes the final sealed bytes into the whole of |out|, which the caller sizes with
     streamWriterFinishSize. */
  if (kj_borrowed_get(env, &out)) {
    status = kestrom_stream_writer_finish(KJ_HANDLE(kestrom_stream_writer, writer), out.bytes,
                                          (size_t)out.len, &out_len);
  }
  kj_borrowed_release_output(env, &out);
  if (!kj_ok(env, status, "the writer is finished")) return 0;
  return kj_size(env, out_len);
}

JNIEXPORT void JNICALL Java_org_kestrom_core_Native_streamWriterFree(JNIEnv* env, jclass c,
                                                                     jlong writer) {
  (void)env;
  (void)c;
  /* As with the other free calls, a handle of 0 is not checked here. */
  kestrom_stream_writer_free(KJ_HANDLE(kestrom_stream_writer, writer));
}

/* --- The opener ------------------------------------------------------------- */

/* streamOpenerNew gives 0, with nothing thrown, for a header or a length
 * that no stream has. */
JNIEXPORT jlong JNICALL Java_org_kestrom_core_Native_streamOpenerNew(
    JNIEnv* env, jclass c, jbyteArray key_array, jlong storage_key, jbyteArray label_array,
    jbyteArray header_array, jlong sealed_len) {
  (void)c;
  kj_borrowed label, header;
  /* Both lengths are checked before the key is made, so these early returns have no key to clean
     up. */
  if (!kj_borrowed_len(env, &label, label_array, "label") ||
      !kj_borrowed_len(env, &header, header_array, "header")) {
    return 0;
  }
  kj_key key;
  if (!kj_key_in(env, key_array, storage_key, &key)) {
    kj_key_done(&key);
    return 0;
  }
  kestrom_stream_opener* opener = NULL;
  kestrom_status status = KESTROM_OUT_OF_MEMORY;
  /* If either array cannot be got, the opener is not made, and kj_ok reports the starting status. */
  if (kj_borrowed_get(env, &label) && kj_borrowed_get(env, &header)) {
    status = kestrom_stream_opener_new(key.bytes, label.bytes, (size_t)label.len, header.bytes,
                                       (size_t)header.len, (uint64_t)sealed_len, &opener);
  }
  /* The header and the label are released, and the key let go, before the status is read, on every
     path. */
  kj_borrowed_release(env, &header);
  kj_borrowed_release(env, &label);
  kj_key_done(&key);
  if (status == KESTROM_ABSENT || !kj_ok(env, status, "opener")) return 0;
  return KJ_JHANDLE(opener);
}

JNIEXPORT jlong JNICALL Java_org_kestrom_core_Native_streamOpenerChunkCount(JNIEnv* env, jclass c,
                                                                            jlong opener) {
  (void)c;
  if (!kj_live(env, opener)) return 0;
  uint64_t count = 0;
  const kestrom_status status =
      kestrom_stream_opener_chunk_count(KJ_HANDLE(const kestrom_stream_opener, opener), &count);
  return kj_ok(env, status, "opener") ? (jlong)count : 0;
}

JNIEXPORT jlong JNICALL Java_org_kestrom_core_Native_streamOpenerPlaintextSize(JNIEnv* env,
                                                                               jclass c,
                                                                               jlong opener) {
  (void)c;
  if (!kj_live(env, opener)) return 0;
  uint64_t size = 0;
  const kestrom_status status =
      kestrom_stream_opener_plaintext_size(KJ_HANDLE(const kestrom_stream_opener, opener), &size);
  return kj_ok(env, status, "opener") ? (jlong)size : 0;
}

JNIEXPORT void JNICALL Java_org_kestrom_core_Native_streamOpenerChunkSpan(JNIEnv* env, jclass c,
                                                                          jlong opener, jlong index,
                                                                          jlongArray span) {
  (void)c;
  if (!kj_live(env, opener)) return;
  kestrom_stream_chunk_span s;
  const kestrom_status status = kestrom_stream_opener_chunk_span(
      KJ_HANDLE(const kestrom_stream_opener, opener), (uint64_t)index, &s);
  if (kj_ok(env, status, "the index is past the last chunk")) span_out(env, &s, span);
}

JNIEXPORT jlong JNICALL Java_org_kestrom_core_Native_streamOpenerChunkAt(JNIEnv* env, jclass c,
                                                                         jlong opener,
                                                                         jlong plaintext_offset) {
  (void)c;
  /* A failed call gives 0 with an exception pending, and 0 is also a valid chunk index. */
  if (!kj_live(env, opener)) return 0;
  uint64_t index = 0;
  const kestrom_status status = kestrom_stream_opener_chunk_at(
      KJ_HANDLE(const kestrom_stream_opener, opener), (uint64_t)plaintext_offset, &index);
  /* The result is the index of the chunk that holds the given plaintext offset. */
  return kj_ok(env, status, "opener") ? (jlong)index : 0;
}

/* streamOpenerOpenChunk opens sealed[0, sealed_len) as chunk |index| into
 * out[out_offset, out_offset + its plaintext's length), both direct buffers;
 * gives the plaintext's length, or -1, with that room zeroed, when the chunk
 * does not open. */
JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_streamOpenerOpenChunk(
    JNIEnv* env, jclass c, jlong opener, jlong index, jobject sealed_buffer, jint sealed_len,
    jobject out_buffer, jint out_offset) {
  (void)c;
  if (!kj_live(env, opener)) return -1;
  const kestrom_stream_opener* o = KJ_HANDLE(const kestrom_stream_opener, opener);
  kestrom_stream_chunk_span span;
  if (!kj_ok(env, kestrom_stream_opener_chunk_span(o, (uint64_t)index, &span),
             "the index is past the last chunk")) {
    return -1;
  }
  /* The span's plaintext length must fit a jint, since it bounds the out slice and the returned
     length. */
  if (span.plaintext_len > (uint64_t)INT_MAX) {
    kj_throw_status(env, KESTROM_INTERNAL_ERROR, "a chunk does not fit a Java int");
    return -1;
  }
  const jint plaintext_len = (jint)span.plaintext_len;
  /* The sealed bytes are [0, sealed_len) of their buffer. The out buffer is checked only if that
     succeeded, so at most one exception is ever pending. */
  const uint8_t* sealed = direct_in(env, sealed_buffer, 0, sealed_len);
  uint8_t* out = sealed == NULL ? NULL : direct_in(env, out_buffer, out_offset, plaintext_len);
  if (out == NULL) return -1;
  size_t out_len = 0;
  const kestrom_status status = kestrom_stream_opener_open_chunk(
      o, (uint64_t)index, sealed, (size_t)sealed_len, out, (size_t)plaintext_len, &out_len);
  /* KESTROM_ABSENT gives -1 with nothing thrown. Other failures give -1 with an exception. */
  if (status == KESTROM_ABSENT || !kj_ok(env, status, "chunk")) return -1;
  return kj_size(env, out_len);
}

JNIEXPORT jboolean JNICALL Java_org_kestrom_core_Native_streamOpenerVerifyFinal(
    JNIEnv* env, jclass c, jlong opener, jobject sealed_buffer, jint sealed_len) {
  (void)c;
  if (!kj_live(env, opener)) return JNI_FALSE;
  /* The whole of [0, sealed_len) of the direct buffer is passed to the final check. */
  const uint8_t* sealed = direct_in(env, sealed_buffer, 0, sealed_len);
  if (sealed == NULL) return JNI_FALSE;
  const kestrom_status status = kestrom_stream_opener_verify_final(
      KJ_HANDLE(const kestrom_stream_opener, opener), sealed, (size_t)sealed_len);
  /* A final chunk that fails the check gives false with nothing thrown. False is also returned
     with an exception for other failures. */
  if (status == KESTROM_ABSENT) return JNI_FALSE;
  return kj_ok(env, status, "chunk") ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_org_kestrom_core_Native_streamOpenerFree(JNIEnv* env, jclass c,
                                                                     jlong opener) {
  (void)env;
  (void)c;
  kestrom_stream_opener_free(KJ_HANDLE(kestrom_stream_opener, opener));
}

/* --- The reader ------------------------------------------------------------- */

JNIEXPORT jlong JNICALL Java_org_kestrom_core_Native_streamReaderNew(JNIEnv* env, jclass c,
                                                                     jbyteArray key,
                                                                     jlong storage_key,
                                                                     jbyteArray label) {
  (void)c;
  return new_stream(env, NEW_READER, key, storage_key, label, 0);
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_streamReaderUpdateSize(JNIEnv* env, jclass c,
                                                                           jlong reader,
                                                                           jint length) {
  (void)c;
  if (!kj_live(env, reader)) return 0;
  /* A negative length is rejected before it could wrap to a huge size_t. */
  if (length < 0) {
    kj_throw(env, KJ_ILLEGAL_ARGUMENT, "a length is not negative");
    return 0;
  }
  size_t size = 0;
  const kestrom_status status = kestrom_stream_reader_update_size(
      KJ_HANDLE(const kestrom_stream_reader, reader), (size_t)length, &size);
  if (!kj_ok(env, status, "reader")) return 0;
  return kj_size(env, size);
}

/* The reader's two calls that give out plaintext, into out[out_offset,
 * out_offset + out_capacity): its length, or -1, with that room zeroed and
 * nothing else of the array, when the stream does not open. |data_array| is
 * NULL for the finish. */
static jint reader_out(JNIEnv* env, jlong reader, jbyteArray data_array, jint offset, jint length,
                       jbyteArray out_array, jint out_offset, jint out_capacity) {
  if (!kj_live(env, reader)) return -1;
  kestrom_stream_reader* r = KJ_HANDLE(kestrom_stream_reader, reader);
  /* A NULL data array marks the finish call, which reads no input. */
  const bool finishing = data_array == NULL;
  /* |data| starts zeroed because on the finish path it is never borrowed, yet it is still
     declared. */
  kj_borrowed data = {0}, out;
  if (!finishing &&
      (!kj_borrowed_len(env, &data, data_array, "data") || !slice_in(env, &data, offset, length))) {
    return -1;
  }
  /* The output slice is checked the same way for both update and finish. */
  if (!kj_borrowed_len(env, &out, out_array, "out") ||
      !slice_in(env, &out, out_offset, out_capacity)) {
    return -1;
  }
  kestrom_status status = KESTROM_OUT_OF_MEMORY;
  size_t out_len = 0;
  /* When finishing, the data get is skipped, so only the output array is borrowed. */
  if ((finishing || kj_borrowed_get(env, &data)) && kj_borrowed_get(env, &out)) {
    uint8_t* o = out.bytes == NULL ? NULL : out.bytes + out_offset;
    if (finishing) {
      status = kestrom_stream_reader_finish(r, o, (size_t)out_capacity, &out_len);
    } else {
      const uint8_t* d = data.bytes == NULL ? NULL : data.bytes + offset;
      status =
          kestrom_stream_reader_update(r, d, (size_t)length, o, (size_t)out_capacity, &out_len);
    }
  }
  kj_borrowed_release_output(env, &out);
  /* |data| is released only on the update path, where it was borrowed. */
  if (!finishing) kj_borrowed_release(env, &data);
  /* KESTROM_ABSENT gives -1 with nothing thrown. Other failures give -1 with an exception. */
  if (status == KESTROM_ABSENT) return -1;
  if (!kj_ok(env, status, "the reader is finished")) return -1;
  return kj_size(env, out_len);
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_streamReaderUpdate(
    JNIEnv* env, jclass c, jlong reader, jbyteArray data, jint offset, jint length, jbyteArray out,
    jint out_offset, jint out_capacity) {
  (void)c;
  /* reader_out reads a NULL data array as the finish, so a null from Java must be refused here
     instead. */
  if (data == NULL) {
    kj_throw(env, KJ_NULL_POINTER, "data");
    return -1;
  }
  return reader_out(env, reader, data, offset, length, out, out_offset, out_capacity);
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_streamReaderFinishSize(JNIEnv* env, jclass c,
                                                                           jlong reader) {
  (void)c;
  if (!kj_live(env, reader)) return 0;
  size_t size = 0;
  const kestrom_status status =
      kestrom_stream_reader_finish_size(KJ_HANDLE(const kestrom_stream_reader, reader), &size);
  if (!kj_ok(env, status, "reader")) return 0;
  return kj_size(env, size);
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_streamReaderFinish(JNIEnv* env, jclass c,
                                                                       jlong reader, jbyteArray out,
                                                                       jint out_offset,
                                                                       jint out_capacity) {
  (void)c;
  /* NULL data selects the finish branch in reader_out; offset and length are then unused. */
  return reader_out(env, reader, NULL, 0, 0, out, out_offset, out_capacity);
}

JNIEXPORT void JNICALL Java_org_kestrom_core_Native_streamReaderFree(JNIEnv* env, jclass c,
                                                                     jlong reader) {
  (void)env;
  (void)c;
  kestrom_stream_reader_free(KJ_HANDLE(kestrom_stream_reader, reader));
}

/* --- Files ------------------------------------------------------------------ */

/* path_in copies the bytes of a path into a new NUL-terminated string, which
 * the caller frees (a path is no secret); NULL with an exception for an
 * empty path, one holding a NUL, or memory that cannot be had. */
static char* path_in(JNIEnv* env, jbyteArray array, const char* name) {
  /* A negative length means kj_length_of refused the array, and no allocation is made. */
  const jsize len = kj_length_of(env, array, name);
  if (len < 0) return NULL;
  /* One byte more than the array holds the terminating NUL. */
  char* path = malloc((size_t)len + 1);
  if (path == NULL) {
    kj_throw(env, KJ_OUT_OF_MEMORY, "out of memory");
    return NULL;
  }
  (*env)->GetByteArrayRegion(env, array, 0, len, (jbyte*)path);
  /* The NUL is written before strlen runs, so strlen stops within the buffer. */
  path[len] = '\0';
  if ((*env)->ExceptionCheck(env)) {
    free(path);
    return NULL;
  }
  /* A shorter strlen means the bytes hold a NUL. For example, the bytes "a\0b" have len 3 but
     strlen 1, so they throw. */
  if (len == 0 || strlen(path) != (size_t)len) {
    free(path);
    kj_throw(env, KJ_ILLEGAL_ARGUMENT, "a path is empty or holds a NUL");
    return NULL;
  }
  return path;
}

typedef enum file_kind { SEAL_FILE, OPEN_FILE } file_kind;

/* file_call seals or opens one file into another: true when done, false,
 * with nothing thrown, when the source does not open; an IOException with
 * the errno's text when reading or writing fails. No array is held while it
 * runs: the label and the paths are copied, and the key is on the stack. */
static jboolean file_call(JNIEnv* env, file_kind kind, jbyteArray key_array, jlong storage_key,
                          jbyteArray label_array, jbyteArray source_array,
                          jbyteArray destination_array, jint threads) {
  /* A negative count is refused before the cast to unsigned below. */
  if (threads < 0) {
    kj_throw(env, KJ_ILLEGAL_ARGUMENT, "a thread count is not negative");
    return JNI_FALSE;
  }
  const jsize label_len = kj_length_of(env, label_array, "label");
  if (label_len < 0) return JNI_FALSE;
  char* source = path_in(env, source_array, "source");
  char* destination = source == NULL ? NULL : path_in(env, destination_array, "destination");
  /* At least one byte is asked for, so an empty label does not depend on what malloc(0) returns.
     Each allocation runs only if the one before it succeeded. */
  uint8_t* label = destination == NULL ? NULL : malloc(label_len == 0 ? 1 : (size_t)label_len);
  if (label == NULL) {
    /* Only the label's allocation throws here; a NULL source or destination means path_in has
       already thrown. */
    if (destination != NULL) kj_throw(env, KJ_OUT_OF_MEMORY, "out of memory");
    free(destination);
    free(source);
    return JNI_FALSE;
  }
  (*env)->GetByteArrayRegion(env, label_array, 0, label_len, (jbyte*)label);
  kj_key key;
  kestrom_status status = KESTROM_OUT_OF_MEMORY;
  int error = 0;
  /* The file call runs only with a key made and no exception pending, so a failed array copy
     leaves the status as out of memory. */
  if (kj_key_in(env, key_array, storage_key, &key) && !(*env)->ExceptionCheck(env)) {
    status = kind == SEAL_FILE
                 ? kestrom_stream_seal_file(key.bytes, label, (size_t)label_len, source,
                                            destination, (unsigned)threads, &error)
                 : kestrom_stream_open_file(key.bytes, label, (size_t)label_len, source,
                                            destination, (unsigned)threads, &error);
  }
  /* The key, the label and both paths are let go on every path that reaches here, before the
     status is read. */
  kj_key_done(&key);
  free(label);
  free(destination);
  free(source);
  /* An exception from the key or the label copy wins over any status. */
  if ((*env)->ExceptionCheck(env)) return JNI_FALSE;
  /* Absent is a result of opening only; of sealing it would be the library's fault. */
  if (status == KESTROM_ABSENT && kind == OPEN_FILE) return JNI_FALSE;
  /* An I/O failure becomes an IOException built from the errno the library gave back. */
  if (status == KESTROM_IO_ERROR) {
    kj_throw_io(env, error);
    return JNI_FALSE;
  }
  return kj_ok(env, status, "a path is empty") ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_org_kestrom_core_Native_streamSealFile(
    JNIEnv* env, jclass c, jbyteArray key, jlong storage_key, jbyteArray label, jbyteArray source,
    jbyteArray destination, jint threads) {
  (void)c;
  return file_call(env, SEAL_FILE, key, storage_key, label, source, destination, threads);
}

JNIEXPORT jboolean JNICALL Java_org_kestrom_core_Native_streamOpenFile(
    JNIEnv* env, jclass c, jbyteArray key, jlong storage_key, jbyteArray label, jbyteArray source,
    jbyteArray destination, jint threads) {
  (void)c;
  return file_call(env, OPEN_FILE, key, storage_key, label, source, destination, threads);
}

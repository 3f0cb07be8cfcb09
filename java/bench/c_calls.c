/*
 * c_calls.c: benchmark only. The C calls that bench/PerCall.java measures
 * beside the package's, in the same process and the same rounds: a loop of
 * kestrom_seal_at_rest or kestrom_open_at_rest over buffers made once, as a C
 * application calls them, and the process's CPU time, the clock of every
 * figure.
 */
/* clock_gettime, which C11 lacks. */
#define _POSIX_C_SOURCE 200809L

#include <jni.h>
#include <kestrom_core/kestrom_core.h>

#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#ifdef KESTROM_C_CALLS_CHECK_SIGNATURES
#include "org_kestrom_core_bench_CCalls.h"
#endif

/* What one loop calls: the operation, its key and label, its input and an
 * output of the size the C size function gives. */
typedef struct c_call {
  bool open;
  uint8_t key[KESTROM_KEY_SIZE];
  uint8_t label[20];
  uint8_t* input;
  size_t input_len;
  uint8_t* output;
  size_t output_len;
} c_call;

static void throw_named(JNIEnv* env, const char* class_name, const char* message) {
  if ((*env)->ExceptionCheck(env)) return;
  jclass type = (*env)->FindClass(env, class_name);
  if (type != NULL) (*env)->ThrowNew(env, type, message);
}

static void c_call_free(c_call* call) {
  if (call == NULL) return;
  free(call->input);
  free(call->output);
  free(call);
}

static kestrom_status run_once(c_call* call, size_t* written) {
  return call->open
             ? kestrom_open_at_rest(call->key, call->label, sizeof call->label, call->input,
                                    call->input_len, call->output, call->output_len, written)
             : kestrom_seal_at_rest(call->key, call->label, sizeof call->label, call->input,
                                    call->input_len, call->output, call->output_len, written);
}

/* prepare makes the buffers of a seal (|open| false) or an open of |size|
 * bytes of plaintext: for an open, the envelope of them, sealed here. The
 * key and label are PerCall's: 32 zero bytes, "app/notes-at-rest/v1". */
JNIEXPORT jlong JNICALL Java_org_kestrom_core_bench_CCalls_prepare(JNIEnv* env, jclass c,
                                                                   jboolean open, jint size) {
  (void)c;
  c_call* call = calloc(1, sizeof *call);
  const size_t plaintext_len = size < 0 ? 0 : (size_t)size;
  const size_t envelope_len = kestrom_envelope_size(plaintext_len);
  uint8_t* plaintext = calloc(1, plaintext_len == 0 ? 1 : plaintext_len);
  uint8_t* envelope = calloc(1, envelope_len == 0 ? 1 : envelope_len);
  if (call == NULL || plaintext == NULL || envelope == NULL || envelope_len == 0) {
    free(call);
    free(plaintext);
    free(envelope);
    throw_named(env, "java/lang/OutOfMemoryError", "the buffers of a C call");
    return 0;
  }
  memcpy(call->label, "app/notes-at-rest/v1", sizeof call->label);
  call->open = open == JNI_TRUE;
  call->input = call->open ? envelope : plaintext;
  call->input_len = call->open ? envelope_len : plaintext_len;
  call->output = call->open ? plaintext : envelope;
  call->output_len = call->open ? plaintext_len : envelope_len;
  size_t written = 0;
  if (call->open) {
    /* The envelope to open, sealed from the (zero) plaintext. */
    if (kestrom_seal_at_rest(call->key, call->label, sizeof call->label, plaintext, plaintext_len,
                             envelope, envelope_len, &written) != KESTROM_OK) {
      c_call_free(call);
      throw_named(env, "java/lang/IllegalStateException", "the envelope to open was not sealed");
      return 0;
    }
  }
  if (run_once(call, &written) != KESTROM_OK || written != call->output_len) {
    c_call_free(call);
    throw_named(env, "java/lang/IllegalStateException", "the C call failed");
    return 0;
  }
  return (jlong)(intptr_t)call;
}

/* run makes |calls| calls; false when one fails. */
JNIEXPORT jboolean JNICALL Java_org_kestrom_core_bench_CCalls_run(JNIEnv* env, jclass c,
                                                                  jlong handle, jlong calls) {
  (void)env;
  (void)c;
  c_call* call = (c_call*)(intptr_t)handle;
  bool ok = true;
  for (jlong i = 0; i < calls; ++i) {
    size_t written = 0;
    ok &= run_once(call, &written) == KESTROM_OK;
  }
  return ok ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_org_kestrom_core_bench_CCalls_free(JNIEnv* env, jclass c,
                                                               jlong handle) {
  (void)env;
  (void)c;
  c_call_free((c_call*)(intptr_t)handle);
}

/* cpuNanos gives the CPU time of the whole process (every thread: the
 * collector's among them), in nanoseconds. */
JNIEXPORT jlong JNICALL Java_org_kestrom_core_bench_CCalls_cpuNanos(JNIEnv* env, jclass c) {
  (void)env;
  (void)c;
  struct timespec now;
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) return -1;
  return (jlong)now.tv_sec * 1000000000 + now.tv_nsec;
}

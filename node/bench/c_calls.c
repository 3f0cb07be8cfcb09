/*
 * c_calls.c: a benchmark addon that times the C calls themselves, in the
 * process that times the package, so that per_call.js can set each of the
 * package's figures beside the C call's, measured in the same run and under
 * the same conditions. Each function makes |count| calls of one C function
 * on the given inputs, into one buffer allocated beforehand, and gives the
 * seconds they took.
 *
 * Benchmark code only: nothing installed loads it.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdbool.h>
#include <stdlib.h>
#include <time.h>

#include <node_api.h>

#include "kestrom_core/kestrom_core.h"

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* The arguments of both: key, label, input, count. */
typedef struct args {
  void* key;
  size_t key_len;
  void* label;
  size_t label_len;
  void* input;
  size_t input_len;
  uint32_t count;
} args;

static bool bytes_of(napi_env env, napi_value value, void** data, size_t* len) {
  napi_typedarray_type type;
  return napi_get_typedarray_info(env, value, &type, len, data, NULL, NULL) == napi_ok &&
         type == napi_uint8_array;
}

static bool read_args(napi_env env, napi_callback_info info, args* a) {
  size_t argc = 4;
  napi_value argv[4];
  if (napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != napi_ok || argc != 4 ||
      !bytes_of(env, argv[0], &a->key, &a->key_len) || a->key_len != kestrom_key_size() ||
      !bytes_of(env, argv[1], &a->label, &a->label_len) ||
      !bytes_of(env, argv[2], &a->input, &a->input_len) ||
      napi_get_value_uint32(env, argv[3], &a->count) != napi_ok) {
    napi_throw_type_error(env, NULL, "c_calls: (key, label, input: Uint8Array, count: number)");
    return false;
  }
  return true;
}

static napi_value seconds(napi_env env, double value) {
  napi_value result = NULL;
  napi_create_double(env, value, &result);
  return result;
}

/* sealAtRest(key, label, plaintext, count): seconds for |count| calls. */
static napi_value seal_at_rest(napi_env env, napi_callback_info info) {
  args a;
  if (!read_args(env, info, &a)) return NULL;
  const size_t size = kestrom_envelope_size(a.input_len);
  uint8_t* out = malloc(size);
  if (out == NULL) return NULL;
  size_t written = 0;
  kestrom_status status = KESTROM_OK;
  const double start = now();
  for (uint32_t i = 0; i < a.count && status == KESTROM_OK; ++i) {
    status = kestrom_seal_at_rest(a.key, a.label, a.label_len, a.input, a.input_len, out, size,
                                  &written);
  }
  const double elapsed = now() - start;
  free(out);
  if (status != KESTROM_OK) napi_throw_error(env, NULL, kestrom_status_text(status));
  return seconds(env, elapsed);
}

/* openAtRest(key, label, envelope, count): seconds for |count| calls. */
static napi_value open_at_rest(napi_env env, napi_callback_info info) {
  args a;
  if (!read_args(env, info, &a)) return NULL;
  const size_t size = kestrom_plaintext_size(a.input_len);
  uint8_t* out = malloc(size == 0 ? 1 : size);
  if (out == NULL) return NULL;
  size_t written = 0;
  kestrom_status status = KESTROM_OK;
  const double start = now();
  for (uint32_t i = 0; i < a.count && status == KESTROM_OK; ++i) {
    status = kestrom_open_at_rest(a.key, a.label, a.label_len, a.input, a.input_len, out, size,
                                  &written);
  }
  const double elapsed = now() - start;
  free(out);
  if (status != KESTROM_OK) napi_throw_error(env, NULL, kestrom_status_text(status));
  return seconds(env, elapsed);
}

/* sealFile(key, label, source, destination, count) and openFile(...):
 * seconds for |count| calls of kestrom_stream_seal_file or _open_file, from
 * the file |source| to |destination| (paths as strings), on one thread per
 * core. */
static napi_value file_call(napi_env env, napi_callback_info info, bool seal) {
  size_t argc = 5;
  napi_value argv[5];
  void* key = NULL;
  void* label = NULL;
  size_t key_len = 0, label_len = 0;
  char source[4096], destination[4096];
  size_t len = 0;
  uint32_t count = 0;
  if (napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != napi_ok || argc != 5 ||
      !bytes_of(env, argv[0], &key, &key_len) || key_len != kestrom_key_size() ||
      !bytes_of(env, argv[1], &label, &label_len) ||
      napi_get_value_string_utf8(env, argv[2], source, sizeof source, &len) != napi_ok ||
      napi_get_value_string_utf8(env, argv[3], destination, sizeof destination, &len) != napi_ok ||
      napi_get_value_uint32(env, argv[4], &count) != napi_ok) {
    napi_throw_type_error(env, NULL,
                          "c_calls: (key, label: Uint8Array, source, destination: string, count)");
    return NULL;
  }
  kestrom_status status = KESTROM_OK;
  int error = 0;
  const double start = now();
  for (uint32_t i = 0; i < count && status == KESTROM_OK; ++i) {
    status = seal ? kestrom_stream_seal_file(key, label, label_len, source, destination, 0, &error)
                  : kestrom_stream_open_file(key, label, label_len, source, destination, 0, &error);
  }
  const double elapsed = now() - start;
  if (status != KESTROM_OK) napi_throw_error(env, NULL, kestrom_status_text(status));
  return seconds(env, elapsed);
}

static napi_value seal_file(napi_env env, napi_callback_info info) {
  return file_call(env, info, true);
}

static napi_value open_file(napi_env env, napi_callback_info info) {
  return file_call(env, info, false);
}

NAPI_MODULE_INIT() {
  const napi_property_descriptor functions[] = {
      {"sealAtRest", NULL, seal_at_rest, NULL, NULL, NULL, napi_enumerable, NULL},
      {"openAtRest", NULL, open_at_rest, NULL, NULL, NULL, napi_enumerable, NULL},
      {"sealFile", NULL, seal_file, NULL, NULL, NULL, napi_enumerable, NULL},
      {"openFile", NULL, open_file, NULL, NULL, NULL, napi_enumerable, NULL},
  };
  napi_define_properties(env, exports, sizeof functions / sizeof functions[0], functions);
  return exports;
}

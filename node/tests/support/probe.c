/*
 * probe.c: a test addon through which the Node package's tests reach the
 * helpers preloaded into node: libkestrom_handle_count's counts of live
 * handles (and shim.c's of the stream handles), shim.c's scripted or
 * failing random source and injected statuses and values, and
 * libkestrom_residue_scan's needles and counts.
 * Each function finds its helper with dlsym(RTLD_DEFAULT) and gives null (or
 * throws, for the ones that change something) when it is not loaded.
 *
 * It also gives what the C interface itself says, so that the tests compare
 * the package with the library and not with copies of their own: the size
 * functions, kestrom_status_text, kestrom_passphrase_cost_check,
 * kestrom_cost_rule_text and the default limits, from the shared library it is linked with (the
 * package's addon holds its own copy of the library, whose symbols it does
 * not export).
 *
 * Test code only: nothing installed loads it.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <node_api.h>

#include "kestrom_core/kestrom_core.h"

static void* helper(napi_env env, const char* name, int required) {
  void* f = dlsym(RTLD_DEFAULT, name);
  if (f == NULL && required) napi_throw_error(env, NULL, "probe: the helper is not preloaded");
  return f;
}

static napi_value count(napi_env env, const char* name) {
  size_t (*f)(void) = (size_t(*)(void))helper(env, name, 0);
  napi_value result = NULL;
  if (f == NULL) {
    napi_get_null(env, &result);
  } else {
    napi_create_double(env, (double)f(), &result);
  }
  return result;
}

/* liveHandles(), handlesMade(): libkestrom_handle_count's counts, or null. */
static napi_value live_handles(napi_env env, napi_callback_info info) {
  (void)info;
  return count(env, "kestrom_test_live_handles");
}
static napi_value handles_made(napi_env env, napi_callback_info info) {
  (void)info;
  return count(env, "kestrom_test_handles_made");
}

static napi_value int_arg(napi_env env, napi_callback_info info, int32_t* out) {
  size_t argc = 1;
  napi_value argv[1];
  if (napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != napi_ok ||
      napi_get_value_int32(env, argv[0], out) != napi_ok) {
    napi_throw_type_error(env, NULL, "probe: a number is needed");
    return NULL;
  }
  return argv[0];
}

/* streamHandles(): shim.c's counts of stream handles, {live, made}. */
static napi_value stream_handles(napi_env env, napi_callback_info info) {
  (void)info;
  void (*f)(size_t*, size_t*) =
      (void (*)(size_t*, size_t*))helper(env, "kestrom_test_stream_handles", 1);
  if (f == NULL) return NULL;
  size_t live = 0, made = 0;
  f(&live, &made);
  napi_value result = NULL, live_value = NULL, made_value = NULL;
  napi_create_object(env, &result);
  napi_create_double(env, (double)live, &live_value);
  napi_create_double(env, (double)made, &made_value);
  napi_set_named_property(env, result, "live", live_value);
  napi_set_named_property(env, result, "made", made_value);
  return result;
}

/* randomFail(errno): every getrandom fails with errno until randomReset(). */
static napi_value random_fail(napi_env env, napi_callback_info info) {
  int32_t error = 0;
  if (int_arg(env, info, &error) == NULL) return NULL;
  void (*f)(int) = (void (*)(int))helper(env, "kestrom_test_random_fail", 1);
  if (f != NULL) f(error);
  return NULL;
}

/* injectStatus(status): see shim.c; -1 ends it. */
static napi_value inject_status(napi_env env, napi_callback_info info) {
  int32_t status = 0;
  if (int_arg(env, info, &status) == NULL) return NULL;
  void (*f)(int) = (void (*)(int))helper(env, "kestrom_test_inject_status", 1);
  if (f != NULL) f(status);
  return NULL;
}

/* randomScript([Uint8Array, ...]): the next getrandom calls of each draw's
 * length are given the draws, in order. */
static napi_value random_script(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  uint32_t n = 0;
  bool is_array = false;
  if (napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != napi_ok ||
      napi_is_array(env, argv[0], &is_array) != napi_ok || !is_array ||
      napi_get_array_length(env, argv[0], &n) != napi_ok) {
    napi_throw_type_error(env, NULL, "probe: an array of Uint8Array is needed");
    return NULL;
  }
  void (*f)(const uint8_t*, const size_t*, size_t) =
      (void (*)(const uint8_t*, const size_t*, size_t))helper(env, "kestrom_test_random_script", 1);
  if (f == NULL) return NULL;
  size_t* lengths = calloc(n == 0 ? 1 : n, sizeof *lengths);
  uint8_t* all = NULL;
  size_t total = 0;
  for (uint32_t i = 0; i < n && lengths != NULL; ++i) {
    napi_value draw = NULL;
    void* data = NULL;
    size_t length = 0;
    napi_typedarray_type type;
    if (napi_get_element(env, argv[0], i, &draw) != napi_ok ||
        napi_get_typedarray_info(env, draw, &type, &length, &data, NULL, NULL) != napi_ok ||
        type != napi_uint8_array) {
      free(lengths);
      free(all);
      napi_throw_type_error(env, NULL, "probe: an array of Uint8Array is needed");
      return NULL;
    }
    uint8_t* grown = realloc(all, total + length + 1);
    if (grown == NULL) abort();
    all = grown;
    memcpy(all + total, data, length);
    total += length;
    lengths[i] = length;
  }
  if (lengths == NULL) abort();
  f(all, lengths, n);
  free(all);
  free(lengths);
  return NULL;
}

/* randomReset(): ends failing and scripting; gives {drawsLeft, otherCalls}. */
static napi_value random_reset(napi_env env, napi_callback_info info) {
  (void)info;
  void (*f)(size_t*, size_t*) = (void (*)(size_t*, size_t*))helper(env, "kestrom_test_random_reset", 1);
  if (f == NULL) return NULL;
  size_t left = 0, other = 0;
  f(&left, &other);
  napi_value result = NULL, left_value = NULL, other_value = NULL;
  napi_create_object(env, &result);
  napi_create_double(env, (double)left, &left_value);
  napi_create_double(env, (double)other, &other_value);
  napi_set_named_property(env, result, "drawsLeft", left_value);
  napi_set_named_property(env, result, "otherCalls", other_value);
  return result;
}

/* injectPin(value), injectSlotKind(value): see shim.c; -1 ends it. */
static napi_value inject_pin(napi_env env, napi_callback_info info) {
  int32_t value = 0;
  if (int_arg(env, info, &value) == NULL) return NULL;
  void (*f)(int) = (void (*)(int))helper(env, "kestrom_test_inject_pin", 1);
  if (f != NULL) f(value);
  return NULL;
}
static napi_value inject_slot_kind(napi_env env, napi_callback_info info) {
  int32_t value = 0;
  if (int_arg(env, info, &value) == NULL) return NULL;
  void (*f)(int) = (void (*)(int))helper(env, "kestrom_test_inject_slot_kind", 1);
  if (f != NULL) f(value);
  return NULL;
}

/* residueWatch(bytes): libkestrom_residue_scan watches a copy of the bytes
 * (8 to 256 of them); residueForgetAll() stops watching them all. */
static napi_value residue_watch(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  void* data = NULL;
  size_t length = 0;
  napi_typedarray_type type;
  if (napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != napi_ok ||
      napi_get_typedarray_info(env, argv[0], &type, &length, &data, NULL, NULL) != napi_ok ||
      type != napi_uint8_array) {
    napi_throw_type_error(env, NULL, "probe: a Uint8Array is needed");
    return NULL;
  }
  void (*f)(const void*, size_t) =
      (void (*)(const void*, size_t))helper(env, "kestrom_residue_watch", 1);
  if (f != NULL) f(data, length);
  return NULL;
}
static napi_value residue_forget_all(napi_env env, napi_callback_info info) {
  (void)info;
  void (*f)(void) = (void (*)(void))helper(env, "kestrom_residue_forget_all", 1);
  if (f != NULL) f();
  return NULL;
}

/* residueBlocksScanned(), residueHits(): its counts, or null. */
static napi_value residue_blocks_scanned(napi_env env, napi_callback_info info) {
  (void)info;
  return count(env, "kestrom_residue_blocks_scanned");
}
static napi_value residue_hits(napi_env env, napi_callback_info info) {
  (void)info;
  return count(env, "kestrom_residue_hits");
}

static bool ends_with(const char* text, size_t len, const char* end) {
  const size_t n = strlen(end);
  return len >= n && memcmp(text + len - n, end, n) == 0;
}

/* cSize(name): what the C size function kestrom_|name| gives, such as
 * cSize('key_size'); a TypeError for a name that is not a size function's. */
static napi_value c_size(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  char name[96] = "kestrom_";
  const size_t prefix = strlen(name);
  size_t len = 0;
  if (napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != napi_ok ||
      napi_get_value_string_utf8(env, argv[0], name + prefix, sizeof name - prefix, &len) !=
          napi_ok) {
    napi_throw_type_error(env, NULL, "probe: a name is needed");
    return NULL;
  }
  len += prefix;
  const bool sized = ends_with(name, len, "_size") || ends_with(name, len, "_length") ||
                     ends_with(name, len, "_overhead") || ends_with(name, len, "_slots");
  size_t (*f)(void) = sized ? (size_t(*)(void))dlsym(RTLD_DEFAULT, name) : NULL;
  if (f == NULL) {
    napi_throw_type_error(env, NULL, "probe: no such size function");
    return NULL;
  }
  napi_value result = NULL;
  napi_create_double(env, (double)f(), &result);
  return result;
}

static napi_value new_string(napi_env env, const char* text) {
  napi_value result = NULL;
  napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &result);
  return result;
}

/* statusText(value), costRuleText(value): the library's texts. */
static napi_value status_text(napi_env env, napi_callback_info info) {
  int32_t value = 0;
  if (int_arg(env, info, &value) == NULL) return NULL;
  return new_string(env, kestrom_status_text((kestrom_status)value));
}
static napi_value cost_rule_text(napi_env env, napi_callback_info info) {
  int32_t value = 0;
  if (int_arg(env, info, &value) == NULL) return NULL;
  return new_string(env, kestrom_cost_rule_text((kestrom_cost_rule)value));
}

/* costCheck({timeCost, memoryKib, lanes}): kestrom_passphrase_cost_check's
 * rule for the cost. */
static napi_value cost_check(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1];
  const char* const fields[] = {"timeCost", "memoryKib", "lanes"};
  uint32_t values[3] = {0, 0, 0};
  if (napi_get_cb_info(env, info, &argc, argv, NULL, NULL) != napi_ok) return NULL;
  for (size_t i = 0; i < 3; ++i) {
    napi_value field = NULL;
    if (napi_get_named_property(env, argv[0], fields[i], &field) != napi_ok ||
        napi_get_value_uint32(env, field, &values[i]) != napi_ok) {
      napi_throw_type_error(env, NULL, "probe: a PassphraseCost is needed");
      return NULL;
    }
  }
  const kestrom_passphrase_cost cost = {values[0], values[1], values[2]};
  napi_value result = NULL;
  napi_create_int32(env, (int32_t)kestrom_passphrase_cost_check(&cost), &result);
  return result;
}

/* defaultUnlockLimits(): kestrom_default_unlock_limits, as {maxTimeCost,
 * maxMemoryKib, maxLanes, maxTotalWork (a bigint)}; defaultPassphraseLimits():
 * kestrom_default_passphrase_limits, the per-slot fields alone. */
static napi_value new_limits(napi_env env, uint32_t time_cost, uint32_t memory_kib,
                             uint32_t lanes, const uint64_t* total_work) {
  napi_value object = NULL;
  napi_value values[4] = {NULL, NULL, NULL, NULL};
  const char* const names[] = {"maxTimeCost", "maxMemoryKib", "maxLanes", "maxTotalWork"};
  napi_create_object(env, &object);
  napi_create_uint32(env, time_cost, &values[0]);
  napi_create_uint32(env, memory_kib, &values[1]);
  napi_create_uint32(env, lanes, &values[2]);
  if (total_work != NULL) napi_create_bigint_uint64(env, *total_work, &values[3]);
  for (size_t i = 0; i < 4 && values[i] != NULL; ++i) {
    napi_set_named_property(env, object, names[i], values[i]);
  }
  return object;
}
static napi_value default_unlock_limits(napi_env env, napi_callback_info info) {
  (void)info;
  const kestrom_unlock_limits limits = kestrom_default_unlock_limits();
  return new_limits(env, limits.max_time_cost, limits.max_memory_kib, limits.max_lanes,
                    &limits.max_total_work);
}
static napi_value default_passphrase_limits(napi_env env, napi_callback_info info) {
  (void)info;
  const kestrom_passphrase_limits limits = kestrom_default_passphrase_limits();
  return new_limits(env, limits.max_time_cost, limits.max_memory_kib, limits.max_lanes, NULL);
}

NAPI_MODULE_INIT() {
  const napi_property_descriptor functions[] = {
      {"liveHandles", NULL, live_handles, NULL, NULL, NULL, napi_enumerable, NULL},
      {"handlesMade", NULL, handles_made, NULL, NULL, NULL, napi_enumerable, NULL},
      {"streamHandles", NULL, stream_handles, NULL, NULL, NULL, napi_enumerable, NULL},
      {"randomFail", NULL, random_fail, NULL, NULL, NULL, napi_enumerable, NULL},
      {"randomScript", NULL, random_script, NULL, NULL, NULL, napi_enumerable, NULL},
      {"randomReset", NULL, random_reset, NULL, NULL, NULL, napi_enumerable, NULL},
      {"injectStatus", NULL, inject_status, NULL, NULL, NULL, napi_enumerable, NULL},
      {"injectPin", NULL, inject_pin, NULL, NULL, NULL, napi_enumerable, NULL},
      {"injectSlotKind", NULL, inject_slot_kind, NULL, NULL, NULL, napi_enumerable, NULL},
      {"residueWatch", NULL, residue_watch, NULL, NULL, NULL, napi_enumerable, NULL},
      {"residueForgetAll", NULL, residue_forget_all, NULL, NULL, NULL, napi_enumerable, NULL},
      {"residueBlocksScanned", NULL, residue_blocks_scanned, NULL, NULL, NULL, napi_enumerable,
       NULL},
      {"residueHits", NULL, residue_hits, NULL, NULL, NULL, napi_enumerable, NULL},
      {"cSize", NULL, c_size, NULL, NULL, NULL, napi_enumerable, NULL},
      {"statusText", NULL, status_text, NULL, NULL, NULL, napi_enumerable, NULL},
      {"costRuleText", NULL, cost_rule_text, NULL, NULL, NULL, napi_enumerable, NULL},
      {"costCheck", NULL, cost_check, NULL, NULL, NULL, napi_enumerable, NULL},
      {"defaultUnlockLimits", NULL, default_unlock_limits, NULL, NULL, NULL, napi_enumerable,
       NULL},
      {"defaultPassphraseLimits", NULL, default_passphrase_limits, NULL, NULL, NULL,
       napi_enumerable, NULL},
  };
  napi_define_properties(env, exports, sizeof functions / sizeof functions[0], functions);
  return exports;
}

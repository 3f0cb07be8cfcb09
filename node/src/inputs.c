/* inputs.c: JavaScript arguments read as the C interface's inputs. */
#define _DEFAULT_SOURCE /* explicit_bzero */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "addon.h"

void kn_wipe(void* p, size_t len) {
  if (p != NULL && len > 0) explicit_bzero(p, len);
}

/* element_size gives the bytes of one element of a typed array's type. */
static size_t element_size(napi_typedarray_type type) {
  switch (type) {
    case napi_int8_array:
    case napi_uint8_array:
    case napi_uint8_clamped_array:
      return 1;
    case napi_int16_array:
    case napi_uint16_array:
      return 2;
    case napi_int32_array:
    case napi_uint32_array:
    case napi_float32_array:
      return 4;
    case napi_float64_array:
    case napi_bigint64_array:
    case napi_biguint64_array:
      return 8;
  }
  return 0;
}

/* get_view reads |value| as an ArrayBufferView into |out| when it is one,
 * setting *is_view; false only when Node-API fails. */
static bool get_view(napi_env env, napi_value value, kn_bytes* out, bool* is_view) {
  void* data = NULL;
  *is_view = true;
  napi_typedarray_type type;
  size_t length = 0;
  /* A typed array, the common case, in one call: napi_get_typedarray_info
   * gives napi_invalid_arg, and throws nothing, for any other value. */
  if (napi_get_typedarray_info(env, value, &type, &length, &data, NULL, NULL) == napi_ok) {
    out->len = length * element_size(type);
  } else {
    bool is_data_view = false;
    if (napi_is_dataview(env, value, &is_data_view) != napi_ok) return false;
    if (!is_data_view) {
      *is_view = false;
      return true;
    }
    if (!kn_check_napi(env, napi_get_dataview_info(env, value, &out->len, &data, NULL, NULL),
                       "napi_get_dataview_info")) {
      return false;
    }
  }
  out->data = out->len == 0 ? NULL : data;
  return true;
}

bool kn_get_bytes(napi_env env, napi_value value, const char* name, kn_bytes* out) {
  bool is_view = false;
  if (!get_view(env, value, out, &is_view)) return false;
  if (!is_view) {
    char message[160];
    snprintf(message, sizeof message,
             "%s must be an ArrayBufferView (a Uint8Array, a Buffer, any typed array or a "
             "DataView)",
             name);
    kn_type_error(env, message);
    return false;
  }
  return true;
}

/* check_length throws a RangeError unless |bytes| holds |size| bytes. */
static bool check_length(napi_env env, const kn_bytes* bytes, const char* name, size_t size) {
  if (bytes->len == size) return true;
  char message[160];
  snprintf(message, sizeof message, "%s must be %zu bytes, not %zu", name, size, bytes->len);
  kn_range_error(env, message);
  return false;
}

bool kn_get_fixed(napi_env env, napi_value value, const char* name, size_t size,
                  const uint8_t** out) {
  kn_bytes bytes;
  if (!kn_get_bytes(env, value, name, &bytes) || !check_length(env, &bytes, name, size)) {
    return false;
  }
  *out = bytes.data;
  return true;
}

bool kn_get_key(napi_env env, napi_value value, const char* name, kn_key* out) {
  out->storage_key = NULL;
  kn_bytes bytes;
  bool is_view = false;
  if (!get_view(env, value, &bytes, &is_view)) return false;
  if (is_view) {
    if (!check_length(env, &bytes, name, kestrom_key_size())) return false;
    out->bytes = bytes.data;
    return true;
  }
  if (!kn_is_kind(env, value, KN_STORAGE_KEY)) {
    char message[160];
    snprintf(message, sizeof message, "%s must be a StorageKey or an ArrayBufferView of %zu bytes",
             name, kestrom_key_size());
    kn_type_error(env, message);
    return false;
  }
  kn_object* key = kn_unwrap(env, value, KN_STORAGE_KEY, KN_READ, name);
  if (key == NULL) return false;
  out->storage_key = key;
  out->bytes = kestrom_storage_key_bytes(key->handle);
  return true;
}

/* --- Strings --------------------------------------------------------------- */

/* text_reserve points |text| at room for |len| bytes and a terminator: its
 * own buffer when they fit, else the heap. */
static bool text_reserve(napi_env env, kn_text* text, size_t len) {
  if (len < sizeof text->local) {
    text->data = text->local;
  } else {
    text->data = malloc(len + 1);
    if (text->data == NULL) {
      napi_value error = kn_status_error(env, KESTROM_OUT_OF_MEMORY, "");
      if (error != NULL) napi_throw(env, error);
      return false;
    }
  }
  text->len = len;
  return true;
}

void kn_text_release(kn_text* text) {
  if (text->data == NULL) return;
  kn_wipe(text->data, text->len);
  if (text->data != text->local) free(text->data);
  text->data = NULL;
  text->len = 0;
}

/* utf16 is a string's UTF-16 code units, fetched from JavaScript into a
 * buffer of its own or the heap; utf16_release wipes them. */
typedef struct utf16 {
  char16_t* units;
  size_t len;
  char16_t local[128];
} utf16;

static void utf16_release(utf16* s) {
  kn_wipe(s->units, s->len * sizeof *s->units);
  if (s->units != s->local) free(s->units);
  s->units = NULL;
}

/* utf16_fetch reads the string |value| into |s|; false with an exception
 * pending. Most strings here are short, and take one call. */
static bool utf16_fetch(napi_env env, napi_value value, utf16* s) {
  const size_t room = sizeof s->local / sizeof s->local[0];
  size_t copied = 0;
  s->units = s->local;
  s->len = 0;
  if (!kn_check_napi(env, napi_get_value_string_utf16(env, value, s->local, room, &copied),
                     "napi_get_value_string_utf16")) {
    return false;
  }
  if (copied < room - 1) {
    s->len = copied;
    return true;
  }
  size_t len = 0;
  kn_wipe(s->local, sizeof s->local);
  if (!kn_check_napi(env, napi_get_value_string_utf16(env, value, NULL, 0, &len),
                     "napi_get_value_string_utf16")) {
    return false;
  }
  s->units = malloc((len + 1) * sizeof *s->units);
  if (s->units == NULL) {
    s->units = s->local;
    napi_value error = kn_status_error(env, KESTROM_OUT_OF_MEMORY, "");
    if (error != NULL) napi_throw(env, error);
    return false;
  }
  if (!kn_check_napi(env, napi_get_value_string_utf16(env, value, s->units, len + 1, &copied),
                     "napi_get_value_string_utf16")) {
    free(s->units);
    s->units = s->local;
    return false;
  }
  s->len = copied;
  return true;
}

static bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
static bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

/* utf8_length gives the length of the UTF-8 form of |s|; false for a string
 * that has a lone surrogate, which has none. */
static bool utf8_length(const utf16* s, size_t* out) {
  size_t len = 0;
  for (size_t i = 0; i < s->len; ++i) {
    const char16_t unit = s->units[i];
    if (unit < 0x80) {
      len += 1;
    } else if (unit < 0x800) {
      len += 2;
    } else if (is_high_surrogate(unit)) {
      if (i + 1 == s->len || !is_low_surrogate(s->units[i + 1])) return false;
      len += 4;
      ++i;
    } else if (is_low_surrogate(unit)) {
      return false;
    } else {
      len += 3;
    }
  }
  *out = len;
  return true;
}

/* utf8_encode writes the UTF-8 form of the well-formed |s| into |out|. */
static void utf8_encode(const utf16* s, char* out) {
  unsigned char* p = (unsigned char*)out;
  for (size_t i = 0; i < s->len; ++i) {
    uint32_t c = s->units[i];
    if (is_high_surrogate((char16_t)c)) {
      c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t)(s->units[++i] - 0xDC00);
    }
    if (c < 0x80) {
      *p++ = (unsigned char)c;
    } else if (c < 0x800) {
      *p++ = (unsigned char)(0xC0 | (c >> 6));
      *p++ = (unsigned char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *p++ = (unsigned char)(0xE0 | (c >> 12));
      *p++ = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
      *p++ = (unsigned char)(0x80 | (c & 0x3F));
    } else {
      *p++ = (unsigned char)(0xF0 | (c >> 18));
      *p++ = (unsigned char)(0x80 | ((c >> 12) & 0x3F));
      *p++ = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
      *p++ = (unsigned char)(0x80 | (c & 0x3F));
    }
  }
  *p = '\0';
}

static bool is_string(napi_env env, napi_value value, bool* out) {
  napi_valuetype type;
  if (!kn_check_napi(env, napi_typeof(env, value, &type), "napi_typeof")) return false;
  *out = type == napi_string;
  return true;
}

/* may_hide_a_lone_surrogate tells whether the UTF-8 that Node-API gave for
 * a string holds what a lone surrogate can have become there: U+FFFD, which
 * V8 writes in its place, or the three bytes of a surrogate's own code point
 * (ED A0 to ED BF). Valid UTF-8 has the latter nowhere. */
static bool may_hide_a_lone_surrogate(const unsigned char* p, size_t len) {
  for (size_t i = 0; i + 1 < len; ++i) {
    if (p[i] == 0xED && p[i + 1] >= 0xA0) return true;
    if (p[i] == 0xEF && i + 2 < len && p[i + 1] == 0xBF && p[i + 2] == 0xBD) return true;
  }
  return false;
}

/* utf8_at_once is the quick way to a short string's UTF-8: Node-API's own
 * encoding into |out|'s buffer, in one call. *done is true when the string
 * surely fit whole and cannot have had a lone surrogate; otherwise the
 * buffer is wiped, for the exact way through its UTF-16. */
static bool utf8_at_once(napi_env env, napi_value value, kn_text* out, bool* done) {
  size_t copied = 0;
  *done = false;
  if (!kn_check_napi(env, napi_get_value_string_utf8(env, value, out->local, sizeof out->local,
                                                     &copied),
                     "napi_get_value_string_utf8")) {
    return false;
  }
  /* Node-API writes whole characters only, up to the buffer's size less the
   * terminator: a string cut short stopped at a character (of at most 4
   * bytes) that did not fit, so with room for one more left, none was cut. */
  if (copied + 4 < sizeof out->local - 1 &&
      !may_hide_a_lone_surrogate((const unsigned char*)out->local, copied)) {
    out->data = out->local;
    out->len = copied;
    *done = true;
    return true;
  }
  kn_wipe(out->local, sizeof out->local);
  return true;
}

bool kn_get_text_if_well_formed(napi_env env, napi_value value, const char* name, kn_text* out,
                                bool* well_formed) {
  out->data = NULL;
  out->len = 0;
  bool string = false;
  if (!is_string(env, value, &string)) return false;
  if (!string) {
    char message[128];
    snprintf(message, sizeof message, "%s must be a string", name);
    kn_type_error(env, message);
    return false;
  }
  bool done = false;
  if (!utf8_at_once(env, value, out, &done)) return false;
  if (done) {
    *well_formed = true;
    return true;
  }
  utf16 s;
  if (!utf16_fetch(env, value, &s)) return false;
  size_t len = 0;
  *well_formed = utf8_length(&s, &len);
  bool ok = true;
  if (*well_formed) {
    ok = text_reserve(env, out, len);
    if (ok) utf8_encode(&s, out->data);
  }
  utf16_release(&s);
  return ok;
}

bool kn_get_text(napi_env env, napi_value value, const char* name, kn_text* out) {
  bool well_formed = false;
  if (!kn_get_text_if_well_formed(env, value, name, out, &well_formed)) return false;
  if (!well_formed) {
    char message[160];
    snprintf(message, sizeof message,
             "%s is not a well-formed string: a lone surrogate has no UTF-8 form", name);
    kn_range_error(env, message);
    return false;
  }
  return true;
}

bool kn_get_label(napi_env env, napi_value value, const char* name, kn_text* text,
                  kn_bytes* out) {
  text->data = NULL;
  text->len = 0;
  bool string = false;
  if (!is_string(env, value, &string)) return false;
  if (!string) return kn_get_bytes(env, value, name, out);
  if (!kn_get_text(env, value, name, text)) return false;
  out->data = (const uint8_t*)text->data;
  out->len = text->len;
  return true;
}

bool kn_get_secret_text(napi_env env, napi_value value, const char* name, kn_text* out) {
  out->data = NULL;
  out->len = 0;
  bool string = false;
  if (!is_string(env, value, &string)) return false;
  if (string) return kn_get_text(env, value, name, out);
  kn_bytes bytes;
  bool is_view = false;
  if (!get_view(env, value, &bytes, &is_view)) return false;
  if (!is_view) {
    char message[128];
    snprintf(message, sizeof message, "%s must be a string or an ArrayBufferView", name);
    kn_type_error(env, message);
    return false;
  }
  if (!text_reserve(env, out, bytes.len)) return false;
  if (bytes.len > 0) memcpy(out->data, bytes.data, bytes.len);
  out->data[bytes.len] = '\0';
  return true;
}

/* --- Numbers and cost objects ------------------------------------------------ */

/* get_whole reads the property |field| of |object| as a whole number from 0
 * to |max|. */
static bool get_whole(napi_env env, napi_value object, const char* name, const char* field,
                      double max, double* out) {
  napi_value value = NULL;
  if (!kn_check_napi(env, napi_get_named_property(env, object, field, &value),
                     "napi_get_named_property")) {
    return false;
  }
  napi_valuetype type;
  if (!kn_check_napi(env, napi_typeof(env, value, &type), "napi_typeof")) return false;
  char message[192];
  if (type != napi_number) {
    snprintf(message, sizeof message, "%s.%s must be a number", name, field);
    kn_type_error(env, message);
    return false;
  }
  double number = 0;
  if (!kn_check_napi(env, napi_get_value_double(env, value, &number), "napi_get_value_double")) {
    return false;
  }
  if (!(number >= 0 && number <= max) || floor(number) != number) {
    snprintf(message, sizeof message, "%s.%s must be a whole number from 0 to %.0f", name, field,
             max);
    kn_range_error(env, message);
    return false;
  }
  *out = number;
  return true;
}

/* get_options checks that |value| is undefined (*present false) or an
 * object. */
static bool get_options(napi_env env, napi_value value, const char* name, const char* type_name,
                        bool* present) {
  napi_valuetype type;
  if (!kn_check_napi(env, napi_typeof(env, value, &type), "napi_typeof")) return false;
  *present = type != napi_undefined;
  if (type == napi_undefined || type == napi_object) return true;
  char message[128];
  snprintf(message, sizeof message, "%s must be a %s object or undefined", name, type_name);
  kn_type_error(env, message);
  return false;
}

#define KN_UINT32_MAX 4294967295.0

bool kn_get_cost(napi_env env, napi_value value, const char* name, kestrom_passphrase_cost* out,
                 bool* present) {
  if (!get_options(env, value, name, "PassphraseCost", present)) return false;
  if (!*present) return true;
  double time_cost = 0, memory_kib = 0, lanes = 0;
  if (!get_whole(env, value, name, "timeCost", KN_UINT32_MAX, &time_cost) ||
      !get_whole(env, value, name, "memoryKib", KN_UINT32_MAX, &memory_kib) ||
      !get_whole(env, value, name, "lanes", KN_UINT32_MAX, &lanes)) {
    return false;
  }
  out->time_cost = (uint32_t)time_cost;
  out->memory_kib = (uint32_t)memory_kib;
  out->lanes = (uint32_t)lanes;
  return true;
}

/* get_total_work reads the property maxTotalWork of |object|: a bigint from
 * 0 to 2^64 - 1 or a whole number from 0 to 2^53 - 1, or undefined for no
 * bound in all. */
static bool get_total_work(napi_env env, napi_value object, const char* name, uint64_t* out) {
  napi_value value = NULL;
  if (!kn_check_napi(env, napi_get_named_property(env, object, "maxTotalWork", &value),
                     "napi_get_named_property")) {
    return false;
  }
  napi_valuetype type;
  if (!kn_check_napi(env, napi_typeof(env, value, &type), "napi_typeof")) return false;
  char message[192];
  if (type == napi_undefined) {
    *out = UINT64_MAX;
    return true;
  }
  if (type == napi_bigint) {
    bool lossless = false;
    if (!kn_check_napi(env, napi_get_value_bigint_uint64(env, value, out, &lossless),
                       "napi_get_value_bigint_uint64")) {
      return false;
    }
    if (lossless) return true;
    snprintf(message, sizeof message,
             "%s.maxTotalWork must be a bigint from 0 to 18446744073709551615", name);
    kn_range_error(env, message);
    return false;
  }
  if (type != napi_number) {
    snprintf(message, sizeof message, "%s.maxTotalWork must be a bigint, a number or undefined",
             name);
    kn_type_error(env, message);
    return false;
  }
  double number = 0;
  if (!kn_check_napi(env, napi_get_value_double(env, value, &number), "napi_get_value_double")) {
    return false;
  }
  /* Number.MAX_SAFE_INTEGER: past it a number is not the whole number written. */
  if (!(number >= 0 && number <= 9007199254740991.0) || floor(number) != number) {
    snprintf(message, sizeof message,
             "%s.maxTotalWork must be a whole number from 0 to 9007199254740991 (or a bigint)",
             name);
    kn_range_error(env, message);
    return false;
  }
  *out = (uint64_t)number;
  return true;
}

bool kn_get_limits(napi_env env, napi_value value, const char* name, kestrom_unlock_limits* out,
                   bool* present) {
  if (!get_options(env, value, name, "PassphraseLimits", present)) return false;
  if (!*present) return true;
  double time_cost = 0, memory_kib = 0, lanes = 0;
  if (!get_whole(env, value, name, "maxTimeCost", KN_UINT32_MAX, &time_cost) ||
      !get_whole(env, value, name, "maxMemoryKib", KN_UINT32_MAX, &memory_kib) ||
      !get_whole(env, value, name, "maxLanes", KN_UINT32_MAX, &lanes) ||
      !get_total_work(env, value, name, &out->max_total_work)) {
    return false;
  }
  out->max_time_cost = (uint32_t)time_cost;
  out->max_memory_kib = (uint32_t)memory_kib;
  out->max_lanes = (uint32_t)lanes;
  return true;
}

bool kn_get_index(napi_env env, napi_value value, const char* name, size_t* out) {
  napi_valuetype type;
  if (!kn_check_napi(env, napi_typeof(env, value, &type), "napi_typeof")) return false;
  char message[128];
  if (type != napi_number) {
    snprintf(message, sizeof message, "%s must be a number", name);
    kn_type_error(env, message);
    return false;
  }
  double number = 0;
  if (!kn_check_napi(env, napi_get_value_double(env, value, &number), "napi_get_value_double")) {
    return false;
  }
  /* Number.MAX_SAFE_INTEGER: every index of a safe integer is exact. */
  if (!(number >= 0 && number <= 9007199254740991.0) || floor(number) != number) {
    snprintf(message, sizeof message, "%s must be a whole number from 0", name);
    kn_range_error(env, message);
    return false;
  }
  *out = (size_t)number;
  return true;
}

/* --- Outputs --------------------------------------------------------------- */

bool kn_get_out(napi_env env, napi_value value, const char* name, kn_out* out) {
  napi_typedarray_type type = napi_int8_array;
  void* data = NULL;
  size_t length = 0;
  /* As get_view: napi_invalid_arg, nothing thrown, for what is no typed array. */
  if (napi_get_typedarray_info(env, value, &type, &length, &data, NULL, NULL) != napi_ok ||
      type != napi_uint8_array) {
    char message[128];
    snprintf(message, sizeof message, "%s must be a Uint8Array (or a Buffer) to write into", name);
    kn_type_error(env, message);
    return false;
  }
  out->data = length == 0 ? NULL : data;
  out->len = length;
  return true;
}

bool kn_overlaps(const void* a, size_t a_len, const void* b, size_t b_len) {
  if (a == NULL || b == NULL || a_len == 0 || b_len == 0) return false;
  const uintptr_t a_start = (uintptr_t)a;
  const uintptr_t b_start = (uintptr_t)b;
  /* Each range lies in memory, so neither end wraps. */
  return a_start < b_start + b_len && b_start < a_start + a_len;
}

/* Outputs from this size on skip the zero-fill of napi_create_arraybuffer:
 * the C call writes every byte of them, or they are dropped. */
#define KN_UNINITIALISED_FROM 4096

napi_value kn_new_bytes(napi_env env, size_t len, uint8_t** data) {
  napi_value buffer = NULL;
  napi_value array = NULL;
  void* bytes = NULL;
  if (len < KN_UNINITIALISED_FROM) {
    KN_CALL(env, napi_create_arraybuffer(env, len, &bytes, &buffer));
  } else {
    /* A Node Buffer has an ArrayBuffer of its own, not zeroed; the plain
     * Uint8Array over it is what the caller gets. */
    napi_value node_buffer = NULL;
    size_t offset = 0;
    KN_CALL(env, napi_create_buffer(env, len, &bytes, &node_buffer));
    KN_CALL(env, napi_get_typedarray_info(env, node_buffer, NULL, NULL, NULL, &buffer, &offset));
    if (offset != 0) {
      kn_plain_error(env, "kestrom: a new Buffer does not start its ArrayBuffer");
      return NULL;
    }
  }
  KN_CALL(env, napi_create_typedarray(env, napi_uint8_array, len, buffer, 0, &array));
  *data = bytes;
  return array;
}

napi_value kn_boolean(napi_env env, bool value) {
  napi_value result = NULL;
  KN_CALL(env, napi_get_boolean(env, value, &result));
  return result;
}

napi_value kn_null(napi_env env) {
  napi_value result = NULL;
  KN_CALL(env, napi_get_null(env, &result));
  return result;
}

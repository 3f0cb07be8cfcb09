/* errors.c: the addon's errors, and the library's statuses as errors. */
#define _GNU_SOURCE /* strerror_r that gives the text */
#include <stdio.h>
#include <string.h>

#include "addon.h"

/* The instance data lives with the errors: looking it up fails with one. */
kn_instance* kn_get_instance(napi_env env) {
  /* A failed lookup and a NULL pointer are treated alike. Either way the caller gets NULL with an
     Error pending. */
  void* data = NULL;
  if (napi_get_instance_data(env, &data) != napi_ok || data == NULL) {
    kn_plain_error(env, "kestrom: the addon is not initialised in this environment");
    return NULL;
  }
  return data;
}

bool kn_check_napi(napi_env env, napi_status status, const char* what) {
  if (status == napi_ok) return true;
  bool pending = false;
  /* An exception already pending, such as one thrown by a getter the failed call ran, is kept
     rather than replaced. If even this check fails, nothing more is thrown. */
  if (napi_is_exception_pending(env, &pending) == napi_ok && !pending) {
    char message[256];
    /* The message names the failed call, e.g. "kestrom: a Node-API call failed:
       napi_define_properties". */
    snprintf(message, sizeof message, "kestrom: a Node-API call failed: %s", what);
    napi_throw_error(env, NULL, message);
  }
  return false;
}

/* These throw and return NULL, so a callback can end with return kn_type_error(...). */
napi_value kn_type_error(napi_env env, const char* message) {
  napi_throw_type_error(env, NULL, message);
  return NULL;
}

napi_value kn_range_error(napi_env env, const char* message) {
  napi_throw_range_error(env, NULL, message);
  return NULL;
}

napi_value kn_plain_error(napi_env env, const char* message) {
  napi_throw_error(env, NULL, message);
  return NULL;
}

const char* kn_fatal_text(kestrom_status status) {
  /* Only these two statuses carry the library's fatal message. Any other status gets a zero-length
     text, which kn_status_error passes over for the status's own text. */
  if (status == KESTROM_RANDOM_SOURCE_FAILED || status == KESTROM_INTERNAL_ERROR) {
    return kestrom_fatal_message();
  }
  return "";
}

/* kn_kestrom_error makes a KestromError of |code| and |message|: of the
 * class that index.js registered, or, when the addon was loaded without it,
 * an Error with that code. */
napi_value kn_kestrom_error(napi_env env, const char* code, const char* message) {
  napi_value code_value = NULL;
  napi_value message_value = NULL;
  napi_value error = NULL;
  /* Both strings are made before the instance lookup, so the registered class and the fallback get
     the same code and message. */
  KN_CALL(env, napi_create_string_utf8(env, code, NAPI_AUTO_LENGTH, &code_value));
  KN_CALL(env, napi_create_string_utf8(env, message, NAPI_AUTO_LENGTH, &message_value));
  kn_instance* instance = kn_get_instance(env);
  if (instance == NULL) return NULL;
  if (instance->error_class != NULL) {
    napi_value error_class = NULL;
    KN_CALL(env, napi_get_reference_value(env, instance->error_class, &error_class));
    /* When the reference yields no value, the code falls through to a plain Error that carries the
       code. */
    if (error_class != NULL) {
      napi_value argv[2] = {code_value, message_value};
      KN_CALL(env, napi_new_instance(env, error_class, 2, argv, &error));
      return error;
    }
  }
  KN_CALL(env, napi_create_error(env, code_value, message_value, &error));
  return error;
}

napi_value kn_status_error(napi_env env, kestrom_status status, const char* fatal_text) {
  const char* text = kestrom_status_text(status);
  /* with_fatal is used only for the two fatal statuses, and falls back to the status text when no
     fatal message is given. */
  const char* with_fatal = fatal_text != NULL && fatal_text[0] != '\0' ? fatal_text : text;
  switch (status) {
    case KESTROM_RANDOM_SOURCE_FAILED:
      return kn_kestrom_error(env, "RANDOM_SOURCE_FAILED", with_fatal);
    case KESTROM_OUT_OF_MEMORY:
      /* Out of memory always uses the plain status text, never the fatal text. */
      return kn_kestrom_error(env, "OUT_OF_MEMORY", text);
    case KESTROM_INTERNAL_ERROR:
      return kn_kestrom_error(env, "INTERNAL_ERROR", with_fatal);
    /* A refused argument becomes a RangeError with no code, prefixed to show it came from the
       library. snprintf cuts the message at 159 bytes. */
    case KESTROM_INVALID_ARGUMENT: {
      char text_of_refusal[160];
      snprintf(text_of_refusal, sizeof text_of_refusal, "the library refused an argument: %s",
               text);
      napi_value message = NULL;
      napi_value error = NULL;
      KN_CALL(env, napi_create_string_utf8(env, text_of_refusal, NAPI_AUTO_LENGTH, &message));
      KN_CALL(env, napi_create_range_error(env, NULL, message, &error));
      return error;
    }
    default: {
      /* KESTROM_OK, KESTROM_ABSENT or KESTROM_BUFFER_TOO_SMALL where the
       * call cannot give it, or no status at all. */
      char message[160];
      /* The number is printed too, so the -1 a wrapper reports shows as (-1). */
      snprintf(message, sizeof message, "the library gave an unexpected status: %s (%d)", text,
               (int)status);
      return kn_kestrom_error(env, "INTERNAL_ERROR", message);
    }
  }
}

napi_value kn_io_error(napi_env env, int error) {
  char system[128];
  char message[256];
  /* With _GNU_SOURCE this is the GNU strerror_r, which returns a pointer to the text that need not
     point into system. That is why system_text, not system, is printed. */
  const char* system_text = strerror_r(error, system, sizeof system);
  snprintf(message, sizeof message, "%s: %s", kestrom_status_text(KESTROM_IO_ERROR), system_text);
  napi_value result = kn_kestrom_error(env, "IO_ERROR", message);
  napi_value errno_value = NULL;
  /* The errno property is added only when the error itself was made. */
  if (result == NULL) return NULL;
  KN_CALL(env, napi_create_int32(env, error, &errno_value));
  KN_CALL(env, napi_set_named_property(env, result, "errno", errno_value));
  return result;
}

napi_value kn_throw_status(napi_env env, kestrom_status status) {
  /* Always returns NULL, so callers can write return kn_throw_status(env, status). When no error
     value could be made, nothing more is thrown here. */
  napi_value error = kn_status_error(env, status, kn_fatal_text(status));
  if (error != NULL) napi_throw(env, error);
  return NULL;
}

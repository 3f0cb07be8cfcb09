/* objects.c: the JavaScript objects that own the C interface's handles. */
#include <stdio.h>
#include <stdlib.h>

#include "addon.h"

/* Each class's type tag: an object is taken for one only when it carries the
 * tag, so that no object of another class (or a plain one with the same
 * prototype) is ever read as a handle of this kind. */
static const napi_type_tag kTags[KN_KIND_COUNT] = {
    {0x6b657374726f6d31ULL, 0x4964656e74697479ULL}, /* Identity */
    {0x6b657374726f6d32ULL, 0x436f6e7461637473ULL}, /* Contacts */
    {0x6b657374726f6d33ULL, 0x53746f726167654bULL}, /* StorageKey */
    {0x6b657374726f6d34ULL, 0x4b6579536c6f7473ULL}, /* KeySlots */
    {0x6b657374726f6d35ULL, 0x5772697465722121ULL}, /* StreamWriter */
    {0x6b657374726f6d36ULL, 0x5265616465722121ULL}, /* StreamReader */
    {0x6b657374726f6d37ULL, 0x46696c6552656164ULL}, /* StreamFileReader */
};

/* Indexed by kn_kind and including the article, so a message reads "key must be an Identity". */
static const char* const kClassNames[KN_KIND_COUNT] = {
    "an Identity",    "a Contacts",     "a StorageKey",      "a KeySlots",
    "a StreamWriter", "a StreamReader", "a StreamFileReader"};
/* Closed messages in the same kind order as kTags and kClassNames. */
static const char* const kClosedTexts[KN_KIND_COUNT] = {
    "the identity is closed",          "the contact book is closed",
    "the storage key is closed",       "the key slots are closed",
    "the sealing stream is closed",    "the opening stream is closed",
    "the stream file reader is closed"};

/* Dispatches to the library's free function for the kind. A KN_STREAM_FILE handle is a kn_owned
   that frees itself through its own release callback. KN_KIND_COUNT is not a real kind, so it does
   nothing. */
void kn_free_handle(kn_kind kind, void* handle) {
  switch (kind) {
    case KN_IDENTITY:
      kestrom_identity_free(handle);
      return;
    case KN_CONTACTS:
      kestrom_contacts_free(handle);
      return;
    case KN_STORAGE_KEY:
      kestrom_storage_key_free(handle);
      return;
    case KN_KEY_SLOTS:
      kestrom_key_slots_free(handle);
      return;
    case KN_STREAM_WRITER:
      kestrom_stream_writer_free(handle);
      return;
    case KN_STREAM_READER:
      kestrom_stream_reader_free(handle);
      return;
    case KN_STREAM_FILE: {
      kn_owned* owned = handle;
      owned->release(owned);
      return;
    }
    case KN_KIND_COUNT:
      return;
  }
}

/* An object counts as busy while any read is in flight or a change is. */
static bool is_busy(const kn_object* object) { return object->readers > 0 || object->writing; }

static void release_handle(kn_object* object) {
  if (object->handle == NULL) return;
  kn_free_handle(object->kind, object->handle);
  /* Clearing the pointer makes a second release a no-op, so close, finalize and kn_busy_end never
     free the same handle twice. */
  object->handle = NULL;
}

/* Marks the object closed at once so that later unwraps fail. If an operation still holds the
   object, the handle survives until the last kn_busy_end releases it. */
void kn_close(kn_object* object) {
  object->closed = true;
  if (!is_busy(object)) release_handle(object);
}

/* finalize runs when the collector takes the JavaScript object, or when its
 * environment is torn down. */
static void finalize(napi_env env, void* data, void* hint) {
  (void)env;
  (void)hint;
  kn_object* object = data;
  object->closed = true;
  /* The object is still in use, so freeing is deferred: collected tells kn_busy_end to free the
     kn_object once the last operation ends. */
  if (is_busy(object)) {
    object->collected = true;
    return;
  }
  release_handle(object);
  free(object);
}

/* KN_CHANGE sets one exclusive flag, and any other access adds a reader. Each call must be matched
   by a kn_busy_end with the same access. */
void kn_busy_begin(kn_object* object, kn_access access) {
  if (access == KN_CHANGE) {
    object->writing = true;
  } else {
    ++object->readers;
  }
}

void kn_busy_end(kn_object* object, kn_access access) {
  if (access == KN_CHANGE) {
    object->writing = false;
  } else if (object->readers > 0) {
    --object->readers;
  }
  if (is_busy(object)) return;
  /* The handle is released before the kn_object is freed, since the handle pointer lives inside
     it. For example, with two reads running when close is called: readers goes from 2 to 1 and
     returns, then from 1 to 0 and the handle is released. */
  if (object->closed) release_handle(object);
  if (object->collected) free(object);
}

/* Gives false for non-objects, for objects without this kind's tag, and whenever an N-API call
   fails. */
bool kn_is_kind(napi_env env, napi_value value, kn_kind kind) {
  napi_valuetype type;
  if (napi_typeof(env, value, &type) != napi_ok || type != napi_object) return false;
  bool tagged = false;
  return napi_check_object_type_tag(env, value, &kTags[kind], &tagged) == napi_ok && tagged;
}

/* Refusals are checked in order: wrong kind (type error), then closed, then busy. A read may
   overlap other reads but not a change, while a change needs no activity at all. With readers at
   1, a read passes but KN_CHANGE gets "await it before changing it". */
kn_object* kn_unwrap(napi_env env, napi_value value, kn_kind kind, kn_access access,
                     const char* name) {
  char message[160];
  void* data = NULL;
  if (!kn_is_kind(env, value, kind) || napi_unwrap(env, value, &data) != napi_ok ||
      data == NULL) {
    snprintf(message, sizeof message, "%s must be %s", name, kClassNames[kind]);
    kn_type_error(env, message);
    return NULL;
  }
  kn_object* object = data;
  if (object->closed) {
    kn_plain_error(env, kClosedTexts[kind]);
    return NULL;
  }
  if (object->writing || (access == KN_CHANGE && object->readers > 0)) {
    snprintf(message, sizeof message,
             "%s is in use by an asynchronous operation; await it before %s",
             kind == KN_KEY_SLOTS ? "the key slots object" : "the object",
             access == KN_CHANGE ? "changing it" : "using it");
    kn_plain_error(env, message);
    return NULL;
  }
  return object;
}

/* argv must have room for max values. Slots beyond the actual argument count come back as
   undefined, and extra arguments are ignored. */
bool kn_args(napi_env env, napi_callback_info info, size_t max, napi_value* argv,
             napi_value* this_arg) {
  size_t argc = max;
  return kn_check_napi(env, napi_get_cb_info(env, info, &argc, argv, this_arg, NULL),
                       "napi_get_cb_info");
}

/* Takes ownership of handle. Every failure path frees it, and on success finalize or a later
   release frees it. The tag is set before the wrap so that kn_is_kind accepts the object. */
bool kn_wrap_new(napi_env env, napi_value js, kn_kind kind, void* handle) {
  kn_object* object = calloc(1, sizeof *object);
  if (object == NULL) {
    kn_free_handle(kind, handle);
    /* Throws the error built for the library's out-of-memory status, after the handle is already
       freed. */
    napi_value error = kn_status_error(env, KESTROM_OUT_OF_MEMORY, "");
    if (error != NULL) napi_throw(env, error);
    return false;
  }
  object->kind = kind;
  object->handle = handle;
  if (!kn_check_napi(env, napi_type_tag_object(env, js, &kTags[kind]), "napi_type_tag_object") ||
      !kn_check_napi(env, napi_wrap(env, js, object, finalize, NULL, NULL), "napi_wrap")) {
    kn_free_handle(kind, handle);
    free(object);
    return false;
  }
  return true;
}

/* Builds the JavaScript object for a handle that C code made, by calling the registered
   constructor with no arguments. The handle is parked in the instance for that constructor to
   claim through kn_take_adopted. */
napi_value kn_adopt(napi_env env, kn_kind kind, void* handle) {
  kn_instance* instance = kn_get_instance(env);
  if (instance == NULL) {
    kn_free_handle(kind, handle);
    return NULL;
  }
  napi_value constructor = NULL;
  napi_value result = NULL;
  napi_status status = napi_get_reference_value(env, instance->classes[kind], &constructor);
  if (status == napi_ok) {
    /* Storing the kind lets kn_take_adopted refuse a constructor of another class. */
    instance->adopting = handle;
    instance->adopting_kind = kind;
    status = napi_new_instance(env, constructor, 0, NULL, &result);
  }
  /* A constructor that took the handle owns it, and freed it if it failed. */
  if (instance->adopting != NULL) {
    /* The handle is still parked, so the constructor never claimed it. Freeing it and clearing the
       slot keeps the next adoption from seeing a stale handle. */
    kn_free_handle(kind, instance->adopting);
    instance->adopting = NULL;
  }
  if (!kn_check_napi(env, status, "napi_new_instance")) return NULL;
  return result;
}

/* Hands over the parked handle only when the kinds match, and clears the slot so the handle is
   taken at most once. NULL means nothing of this kind is being adopted. */
void* kn_take_adopted(napi_env env, kn_kind kind) {
  kn_instance* instance = kn_get_instance(env);
  if (instance == NULL || instance->adopting == NULL || instance->adopting_kind != kind) {
    return NULL;
  }
  void* handle = instance->adopting;
  instance->adopting = NULL;
  return handle;
}

napi_value kn_close_method(napi_env env, napi_callback_info info) {
  napi_value this_arg = NULL;
  void* data = NULL;
  size_t argc = 0;
  KN_CALL(env, napi_get_cb_info(env, info, &argc, NULL, &this_arg, &data));
  /* The kind arrives as descriptor data that kn_define_class packed through intptr_t. */
  const kn_kind kind = (kn_kind)(intptr_t)data;
  void* wrapped = NULL;
  if (!kn_is_kind(env, this_arg, kind) || napi_unwrap(env, this_arg, &wrapped) != napi_ok ||
      wrapped == NULL) {
    char message[96];
    snprintf(message, sizeof message, "this must be %s", kClassNames[kind]);
    return kn_type_error(env, message);
  }
  /* Unlike kn_unwrap, this has no closed or busy check. Closing twice is harmless, and closing
     during an operation defers the release. */
  kn_close(wrapped);
  return NULL;
}

/* Checks this the same way close does, then reports the closed flag, which close or finalize set. */
napi_value kn_closed_getter(napi_env env, napi_callback_info info) {
  napi_value this_arg = NULL;
  void* data = NULL;
  size_t argc = 0;
  KN_CALL(env, napi_get_cb_info(env, info, &argc, NULL, &this_arg, &data));
  const kn_kind kind = (kn_kind)(intptr_t)data;
  void* wrapped = NULL;
  if (!kn_is_kind(env, this_arg, kind) || napi_unwrap(env, this_arg, &wrapped) != napi_ok ||
      wrapped == NULL) {
    char message[96];
    snprintf(message, sizeof message, "this must be %s", kClassNames[kind]);
    return kn_type_error(env, message);
  }
  napi_value closed = NULL;
  KN_CALL(env, napi_get_boolean(env, ((kn_object*)wrapped)->closed, &closed));
  return closed;
}

/* Copies the caller's descriptors into a 40-slot array and appends close and closed, so count may
   be at most 38. Beyond that it returns false without making a class. The stored reference is what
   kn_adopt constructs from, and finalize_instance deletes it. */
bool kn_define_class(napi_env env, napi_value exports, kn_kind kind, const char* name,
                     napi_callback constructor, size_t count,
                     const napi_property_descriptor* properties) {
  kn_instance* instance = kn_get_instance(env);
  if (instance == NULL) return false;
  napi_property_descriptor all[40];
  if (count + 2 > sizeof all / sizeof all[0]) return false;
  for (size_t i = 0; i < count; ++i) all[i] = properties[i];
  void* data = (void*)(intptr_t)kind;
  /* napi_default_method makes close writable and configurable but not enumerable. The closed
     getter below is only configurable. */
  all[count] = (napi_property_descriptor){"close", NULL, kn_close_method, NULL, NULL, NULL,
                                          napi_default_method, data};
  all[count + 1] = (napi_property_descriptor){"closed", NULL, NULL, kn_closed_getter, NULL, NULL,
                                              napi_configurable, data};
  napi_value cls = NULL;
  return kn_check_napi(env,
                       napi_define_class(env, name, NAPI_AUTO_LENGTH, constructor, NULL, count + 2,
                                         all, &cls),
                       "napi_define_class") &&
         kn_check_napi(env, napi_create_reference(env, cls, 1, &instance->classes[kind]),
                       "napi_create_reference") &&
         kn_check_napi(env, napi_set_named_property(env, exports, name, cls),
                       "napi_set_named_property");
}

/* module.c: the addon's entry point: one instance for each environment that
 * loads it (the main thread and every worker thread), and what it exports. */
#include <stdlib.h>

#include "addon.h"

/* The environment calls this once, when it is torn down, because it is registered through
   napi_set_instance_data. It deletes each class reference that was created and the error class
   reference, then frees the block. A class slot stays NULL if its init step never reached
   kn_define_class. */
static void finalize_instance(napi_env env, void* data, void* hint) {
  (void)hint;
  kn_instance* instance = data;
  for (int kind = 0; kind < KN_KIND_COUNT; ++kind) {
    if (instance->classes[kind] != NULL) napi_delete_reference(env, instance->classes[kind]);
  }
  /* Still NULL when index.js never called registerErrorClass. */
  if (instance->error_class != NULL) napi_delete_reference(env, instance->error_class);
  free(instance);
}

/* registerErrorClass(KestromError): index.js gives the class that the
 * library's failures are thrown as. */
static napi_value register_error_class(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  /* A missing argument arrives as undefined, so the typeof check below rejects it with a type
     error. */
  if (!kn_args(env, info, 1, argv, NULL)) return NULL;
  napi_valuetype type;
  KN_CALL(env, napi_typeof(env, argv[0], &type));
  if (type != napi_function) return kn_type_error(env, "the error class must be a function");
  kn_instance* instance = kn_get_instance(env);
  if (instance == NULL) return NULL;
  /* A second registration replaces the first. The old reference is deleted before the new one is
     stored, so no reference is left behind. */
  if (instance->error_class != NULL) {
    KN_CALL(env, napi_delete_reference(env, instance->error_class));
    instance->error_class = NULL;
  }
  /* A count of 1 keeps the class alive between calls, until finalize_instance or a later
     registration deletes the reference. */
  KN_CALL(env, napi_create_reference(env, argv[0], 1, &instance->error_class));
  return NULL;
}

/* version() gives the linked library's version. */
static napi_value version(napi_env env, napi_callback_info info) {
  (void)info;
  napi_value result = NULL;
  /* The library's version text is read as NUL-terminated, which is what NAPI_AUTO_LENGTH asks for. */
  KN_CALL(env, napi_create_string_utf8(env, kestrom_version(), NAPI_AUTO_LENGTH, &result));
  return result;
}

/* Sets one numeric export. It returns false as soon as creating the number or setting the property
   fails. */
static bool set_size(napi_env env, napi_value exports, const char* name, size_t size) {
  napi_value value = NULL;
  return kn_check_napi(env, napi_create_uint32(env, (uint32_t)size, &value),
                       "napi_create_uint32") &&
         kn_check_napi(env, napi_set_named_property(env, exports, name, value),
                       "napi_set_named_property");
}

/* The sizes, each from the library's size function. */
static bool init_sizes(napi_env env, napi_value exports) {
  /* The && chain stops at the first size that cannot be set, and the later names are then left
     undefined. */
  return set_size(env, exports, "KEY_SIZE", kestrom_key_size()) &&
         set_size(env, exports, "NONCE_SIZE", kestrom_nonce_size()) &&
         set_size(env, exports, "TAG_SIZE", kestrom_tag_size()) &&
         set_size(env, exports, "SALT_SIZE", kestrom_salt_size()) &&
         set_size(env, exports, "ENVELOPE_OVERHEAD", kestrom_envelope_overhead()) &&
         set_size(env, exports, "SIGNATURE_SIZE", kestrom_signature_size()) &&
         set_size(env, exports, "PUBLIC_KEY_SIZE", kestrom_public_key_size()) &&
         set_size(env, exports, "IDENTITY_BLOB_SIZE", kestrom_identity_blob_size()) &&
         set_size(env, exports, "ROOT_SIZE", kestrom_root_size()) &&
         set_size(env, exports, "MAX_NAME_SIZE", kestrom_max_name_size()) &&
         set_size(env, exports, "MAX_SLOTS", kestrom_max_slots()) &&
         set_size(env, exports, "MIN_KEY_FILE_SIZE", kestrom_min_key_file_size()) &&
         set_size(env, exports, "MAX_KEY_FILE_SIZE", kestrom_max_key_file_size()) &&
         set_size(env, exports, "DEVICE_KEY_SIZE", kestrom_device_key_size()) &&
         set_size(env, exports, "RECOVERY_CODE_LENGTH", kestrom_recovery_code_length()) &&
         set_size(env, exports, "STREAM_HEADER_SIZE", kestrom_stream_header_size()) &&
         set_size(env, exports, "STREAM_CHUNK_SIZE", kestrom_stream_chunk_size()) &&
         set_size(env, exports, "STREAM_SEALED_CHUNK_SIZE", kestrom_stream_sealed_chunk_size());
}

NAPI_MODULE_INIT() {
  /* calloc zeroes the block, so every class reference, the error class and the adoption slot start
     out NULL. finalize_instance and kn_adopt both rely on that. */
  kn_instance* instance = calloc(1, sizeof *instance);
  if (instance == NULL) {
    kn_plain_error(env, "kestrom: out of memory loading the addon");
    return NULL;
  }
  /* Until this succeeds the environment does not own the block, so it is freed here. After it
     succeeds, finalize_instance frees it instead, which is why the failure path further down does
     not call free. */
  if (!kn_check_napi(env, napi_set_instance_data(env, instance, finalize_instance, NULL),
                     "napi_set_instance_data")) {
    free(instance);
    return NULL;
  }
  /* registerErrorClass uses napi_default, so unlike version it is left out when the exports are
     enumerated. */
  const napi_property_descriptor functions[] = {
      {"version", NULL, version, NULL, NULL, NULL, napi_enumerable, NULL},
      {"registerErrorClass", NULL, register_error_class, NULL, NULL, NULL, napi_default, NULL},
  };
  /* Instance data must already be set at this point, because kn_define_class reads the class slots
     through kn_get_instance. The groups run in order and stop at the first one that fails. */
  if (!kn_check_napi(env,
                     napi_define_properties(env, exports, sizeof functions / sizeof functions[0],
                                            functions),
                     "napi_define_properties") ||
      !init_sizes(env, exports) || !kn_init_sealing(env, exports) ||
      !kn_init_identity(env, exports) || !kn_init_contacts(env, exports) ||
      !kn_init_storage_key(env, exports) || !kn_init_key_slots(env, exports) ||
      !kn_init_streams(env, exports)) {
    /* Returning NULL fails the load. The half-filled instance is left for finalize_instance to
       free. */
    return NULL;
  }
  return exports;
}

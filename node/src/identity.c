/* identity.c: the class Identity, over kestrom_identity. */
#include "addon.h"

/* Construction needs a handle that kn_take_adopted gives for KN_IDENTITY. Without one, new
   Identity() from JavaScript throws a TypeError that points to the two static factories. */
static napi_value identity_constructor(napi_env env, napi_callback_info info) {
  napi_value this_arg = NULL;
  napi_value new_target = NULL;
  size_t argc = 0;
  KN_CALL(env, napi_get_cb_info(env, info, &argc, NULL, &this_arg, NULL));
  KN_CALL(env, napi_get_new_target(env, info, &new_target));
  /* A call without new is refused first, before any adopted handle is taken. */
  if (new_target == NULL) {
    return kn_type_error(env, "Class constructor Identity cannot be invoked without 'new'");
  }
  void* handle = kn_take_adopted(env, KN_IDENTITY);
  if (handle == NULL) {
    return kn_type_error(env,
                         "an Identity is made by Identity.generate() or Identity.fromEncrypted()");
  }
  kn_wrap_new(env, this_arg, KN_IDENTITY, handle);
  return NULL;
}

/* Identity.generate(): a new identity from the operating system's random
 * source. */
static napi_value identity_generate(napi_env env, napi_callback_info info) {
  (void)info;
  kestrom_identity* identity = NULL;
  const kestrom_status status = kestrom_identity_generate(&identity);
  /* A failed generation throws; for KESTROM_RANDOM_SOURCE_FAILED the KestromError carries the
     library's fatal message. */
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  return kn_adopt(env, KN_IDENTITY, identity);
}

/* Identity.fromEncrypted(storageKey, blob): the identity, or null. */
static napi_value identity_from_encrypted(napi_env env, napi_callback_info info) {
  napi_value argv[2];
  kn_key key;
  kn_bytes blob;
  if (!kn_args(env, info, 2, argv, NULL) || !kn_get_key(env, argv[0], "storageKey", &key) ||
      !kn_get_bytes(env, argv[1], "blob", &blob)) {
    return NULL;
  }
  kestrom_identity* identity = NULL;
  const kestrom_status status =
      kestrom_identity_from_encrypted(key.bytes, blob.data, blob.len, &identity);
  /* KESTROM_ABSENT gives null rather than an exception; every other failure throws. */
  if (status == KESTROM_ABSENT) return kn_null(env);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  return kn_adopt(env, KN_IDENTITY, identity);
}

/* publicKey: the 32-byte public key, a new array at each read. */
static napi_value identity_public_key(napi_env env, napi_callback_info info) {
  napi_value this_arg = NULL;
  if (!kn_args(env, info, 0, NULL, &this_arg)) return NULL;
  /* publicKey is a getter, so this_arg is its only input. It asks for KN_READ because reading the
     key leaves the identity unchanged. */
  kn_object* identity = kn_unwrap(env, this_arg, KN_IDENTITY, KN_READ, "this");
  if (identity == NULL) return NULL;
  uint8_t* out = NULL;
  /* Each read makes a fresh array, so changes a caller makes to one never reach the identity. */
  napi_value public_key = kn_new_bytes(env, kestrom_public_key_size(), &out);
  if (public_key == NULL) return NULL;
  const kestrom_status status = kestrom_identity_public_key(identity->handle, out);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  return public_key;
}

/* sign(message): the 64-byte Ed25519 signature. */
static napi_value identity_sign(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  napi_value this_arg = NULL;
  kn_bytes message;
  if (!kn_args(env, info, 1, argv, &this_arg) ||
      !kn_get_bytes(env, argv[0], "message", &message)) {
    return NULL;
  }
  /* The message is read before the identity is unwrapped, so a bad argument throws first. */
  kn_object* identity = kn_unwrap(env, this_arg, KN_IDENTITY, KN_READ, "this");
  if (identity == NULL) return NULL;
  uint8_t* out = NULL;
  /* The array is kestrom_signature_size() bytes, and the library writes the signature into it
     directly. */
  napi_value signature = kn_new_bytes(env, kestrom_signature_size(), &out);
  if (signature == NULL) return NULL;
  const kestrom_status status =
      kestrom_identity_sign(identity->handle, message.data, message.len, out);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  return signature;
}

/* toEncrypted(storageKey): the 64-byte identity blob. */
static napi_value identity_to_encrypted(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  napi_value this_arg = NULL;
  kn_key key;
  if (!kn_args(env, info, 1, argv, &this_arg) ||
      !kn_get_key(env, argv[0], "storageKey", &key)) {
    return NULL;
  }
  kn_object* identity = kn_unwrap(env, this_arg, KN_IDENTITY, KN_READ, "this");
  if (identity == NULL) return NULL;
  uint8_t* out = NULL;
  /* The blob size comes from the library as a fixed value, not from this identity, unlike the size
     of a contacts blob. */
  const size_t size = kestrom_identity_blob_size();
  napi_value blob = kn_new_bytes(env, size, &out);
  if (blob == NULL) return NULL;
  size_t written = 0;
  const kestrom_status status =
      kestrom_identity_to_encrypted(identity->handle, key.bytes, out, size, &written);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  return blob;
}

bool kn_init_identity(napi_env env, napi_value exports) {
  /* generate and fromEncrypted are static, and publicKey is a configurable getter. */
  const napi_property_descriptor properties[] = {
      {"generate", NULL, identity_generate, NULL, NULL, NULL, napi_static, NULL},
      {"fromEncrypted", NULL, identity_from_encrypted, NULL, NULL, NULL, napi_static, NULL},
      {"publicKey", NULL, NULL, identity_public_key, NULL, NULL, napi_configurable, NULL},
      {"sign", NULL, identity_sign, NULL, NULL, NULL, napi_default_method, NULL},
      {"toEncrypted", NULL, identity_to_encrypted, NULL, NULL, NULL, napi_default_method, NULL},
  };
  /* identity_constructor refuses construction without an adopted handle, so the class exported
     here cannot be made with new alone. */
  return kn_define_class(env, exports, KN_IDENTITY, "Identity", identity_constructor,
                         sizeof properties / sizeof properties[0], properties);
}

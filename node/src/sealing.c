/* sealing.c: sealAtRest, openAtRest, seal, open, verify, and the two
 * checks of text, isValidName and isValidRecoveryCode. */
#include "addon.h"

/* sealAtRest(masterKey, label, plaintext): the envelope. */
static napi_value seal_at_rest(napi_env env, napi_callback_info info) {
  napi_value argv[3];
  kn_key key;
  kn_text label_text;
  kn_bytes label, plaintext;
  if (!kn_args(env, info, 3, argv, NULL) || !kn_get_key(env, argv[0], "masterKey", &key) ||
      !kn_get_label(env, argv[1], "label", &label_text, &label)) {
    return NULL;
  }
  napi_value result = NULL;
  if (!kn_get_bytes(env, argv[2], "plaintext", &plaintext)) goto done;
  const size_t size = kestrom_envelope_size(plaintext.len);
  if (size == 0) {
    kn_range_error(env, "plaintext is too long to be sealed");
    goto done;
  }
  uint8_t* out = NULL;
  napi_value envelope = kn_new_bytes(env, size, &out);
  if (envelope == NULL) goto done;
  size_t written = 0;
  const kestrom_status status = kestrom_seal_at_rest(key.bytes, label.data, label.len,
                                                     plaintext.data, plaintext.len, out, size,
                                                     &written);
  if (status != KESTROM_OK) {
    kn_throw_status(env, status);
    goto done;
  }
  result = envelope;
done:
  kn_text_release(&label_text);
  return result;
}

/* openAtRest(masterKey, label, blob): the plaintext, or null. */
static napi_value open_at_rest(napi_env env, napi_callback_info info) {
  napi_value argv[3];
  kn_key key;
  kn_text label_text;
  kn_bytes label, blob;
  if (!kn_args(env, info, 3, argv, NULL) || !kn_get_key(env, argv[0], "masterKey", &key) ||
      !kn_get_label(env, argv[1], "label", &label_text, &label)) {
    return NULL;
  }
  napi_value result = NULL;
  if (!kn_get_bytes(env, argv[2], "blob", &blob)) goto done;
  /* 0 for a blob that is too short or too long to open, which the call then
   * reports as absent. */
  const size_t size = kestrom_plaintext_size(blob.len);
  uint8_t* out = NULL;
  napi_value plaintext = kn_new_bytes(env, size, &out);
  if (plaintext == NULL) goto done;
  size_t written = 0;
  const kestrom_status status =
      kestrom_open_at_rest(key.bytes, label.data, label.len, blob.data, blob.len, out, size,
                           &written);
  if (status == KESTROM_OK) {
    result = plaintext;
  } else if (status == KESTROM_ABSENT) {
    result = kn_null(env);
  } else {
    kn_throw_status(env, status);
  }
done:
  kn_text_release(&label_text);
  return result;
}

/* The cipher's arguments: key, nonce, associated data, and its input. */
typedef struct cipher_args {
  kn_key key;
  const uint8_t* nonce;
  kn_bytes aad;
  kn_bytes input;
} cipher_args;

static bool get_cipher_args(napi_env env, napi_callback_info info, const char* input_name,
                            cipher_args* args) {
  napi_value argv[4];
  return kn_args(env, info, 4, argv, NULL) && kn_get_key(env, argv[0], "key", &args->key) &&
         kn_get_fixed(env, argv[1], "nonce", kestrom_nonce_size(), &args->nonce) &&
         kn_get_bytes(env, argv[2], "aad", &args->aad) &&
         kn_get_bytes(env, argv[3], input_name, &args->input);
}

/* seal(key, nonce, aad, plaintext): the ciphertext and its tag. */
static napi_value seal(napi_env env, napi_callback_info info) {
  cipher_args args;
  if (!get_cipher_args(env, info, "plaintext", &args)) return NULL;
  const size_t size = kestrom_sealed_size(args.input.len);
  if (size == 0) return kn_range_error(env, "plaintext is too long to be sealed");
  uint8_t* out = NULL;
  napi_value sealed = kn_new_bytes(env, size, &out);
  if (sealed == NULL) return NULL;
  size_t written = 0;
  const kestrom_status status =
      kestrom_seal(args.key.bytes, args.nonce, args.aad.data, args.aad.len, args.input.data,
                   args.input.len, out, size, &written);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  return sealed;
}

/* open(key, nonce, aad, ciphertext): the plaintext, or null. */
static napi_value open_sealed(napi_env env, napi_callback_info info) {
  cipher_args args;
  if (!get_cipher_args(env, info, "ciphertext", &args)) return NULL;
  const size_t size = kestrom_opened_size(args.input.len);
  uint8_t* out = NULL;
  napi_value plaintext = kn_new_bytes(env, size, &out);
  if (plaintext == NULL) return NULL;
  size_t written = 0;
  const kestrom_status status =
      kestrom_open(args.key.bytes, args.nonce, args.aad.data, args.aad.len, args.input.data,
                   args.input.len, out, size, &written);
  if (status == KESTROM_ABSENT) return kn_null(env);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  return plaintext;
}

/* verify(publicKey, message, signature): whether it holds. A signature of
 * another length than 64 bytes is false, as the library says. */
static napi_value verify(napi_env env, napi_callback_info info) {
  napi_value argv[3];
  const uint8_t* public_key = NULL;
  kn_bytes message, signature;
  if (!kn_args(env, info, 3, argv, NULL) ||
      !kn_get_fixed(env, argv[0], "publicKey", kestrom_public_key_size(), &public_key) ||
      !kn_get_bytes(env, argv[1], "message", &message) ||
      !kn_get_bytes(env, argv[2], "signature", &signature)) {
    return NULL;
  }
  bool valid = false;
  const kestrom_status status = kestrom_verify(public_key, message.data, message.len,
                                               signature.data, signature.len, &valid);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  return kn_boolean(env, valid);
}

/* is_valid_text is isValidName and isValidRecoveryCode: a string that is not
 * well-formed has no UTF-8 form, so it is neither. */
static napi_value is_valid_text(napi_env env, napi_callback_info info, const char* name,
                                kestrom_status (*check)(const char*, size_t, bool*)) {
  napi_value argv[1];
  kn_text text;
  bool well_formed = false;
  if (!kn_args(env, info, 1, argv, NULL) ||
      !kn_get_text_if_well_formed(env, argv[0], name, &text, &well_formed)) {
    return NULL;
  }
  if (!well_formed) return kn_boolean(env, false);
  bool valid = false;
  const kestrom_status status = check(text.data, text.len, &valid);
  kn_text_release(&text);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  return kn_boolean(env, valid);
}

static napi_value is_valid_name(napi_env env, napi_callback_info info) {
  return is_valid_text(env, info, "name", kestrom_is_valid_name);
}

static napi_value is_valid_recovery_code(napi_env env, napi_callback_info info) {
  return is_valid_text(env, info, "text", kestrom_is_valid_recovery_code);
}

bool kn_init_sealing(napi_env env, napi_value exports) {
  const napi_property_descriptor functions[] = {
      {"sealAtRest", NULL, seal_at_rest, NULL, NULL, NULL, napi_enumerable, NULL},
      {"openAtRest", NULL, open_at_rest, NULL, NULL, NULL, napi_enumerable, NULL},
      {"seal", NULL, seal, NULL, NULL, NULL, napi_enumerable, NULL},
      {"open", NULL, open_sealed, NULL, NULL, NULL, napi_enumerable, NULL},
      {"verify", NULL, verify, NULL, NULL, NULL, napi_enumerable, NULL},
      {"isValidName", NULL, is_valid_name, NULL, NULL, NULL, napi_enumerable, NULL},
      {"isValidRecoveryCode", NULL, is_valid_recovery_code, NULL, NULL, NULL, napi_enumerable,
       NULL},
  };
  return kn_check_napi(env,
                       napi_define_properties(env, exports, sizeof functions / sizeof functions[0],
                                              functions),
                       "napi_define_properties");
}

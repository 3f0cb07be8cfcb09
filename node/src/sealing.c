/* sealing.c: sealAtRest, openAtRest, seal and open, each also as a form
 * that writes into the caller's Uint8Array; verify; and the two checks of
 * text, isValidName and isValidRecoveryCode. */
#include <stdio.h>

#include "addon.h"

/* The four calls that seal and open a buffer. Each has a form that returns
 * a new Uint8Array and one that writes into the caller's, whose argument
 * follows the inputs; both read their inputs the same way. */
typedef enum cipher_op { SEAL_AT_REST, OPEN_AT_REST, SEAL, OPEN } cipher_op;

static bool is_at_rest(cipher_op op) { return op == SEAL_AT_REST || op == OPEN_AT_REST; }
static bool is_seal(cipher_op op) { return op == SEAL_AT_REST || op == SEAL; }

/* The number of inputs: (masterKey, label, input) at rest, (key, nonce,
 * aad, input) for the cipher. */
static size_t input_count(cipher_op op) { return is_at_rest(op) ? 3 : 4; }

/* cipher_args is what a call reads: the key, the nonce (the cipher's only),
 * the label or associated data, and the input. A label given as a string is
 * encoded into |label_text|, which cipher_args_release wipes. */
typedef struct cipher_args {
  kn_key key;
  const uint8_t* nonce;
  kn_text label_text;
  kn_bytes aad;
  kn_bytes input;
} cipher_args;

static void cipher_args_release(cipher_args* args) { kn_text_release(&args->label_text); }

/* read_cipher_args reads the inputs of |op| from |argv|; false with the
 * error thrown. cipher_args_release is due either way. */
static bool read_cipher_args(napi_env env, cipher_op op, const napi_value* argv,
                             cipher_args* args) {
  static const char* const input_names[] = {"plaintext", "blob", "plaintext", "ciphertext"};
  args->label_text.data = NULL;
  args->label_text.len = 0;
  args->nonce = NULL;
  if (is_at_rest(op)) {
    return kn_get_key(env, argv[0], "masterKey", &args->key) &&
           kn_get_label(env, argv[1], "label", &args->label_text, &args->aad) &&
           kn_get_bytes(env, argv[2], input_names[op], &args->input);
  }
  return kn_get_key(env, argv[0], "key", &args->key) &&
         kn_get_fixed(env, argv[1], "nonce", kestrom_nonce_size(), &args->nonce) &&
         kn_get_bytes(env, argv[2], "aad", &args->aad) &&
         kn_get_bytes(env, argv[3], input_names[op], &args->input);
}

/* output_size gives the length of the output of |op| for an input of
 * |input_len| bytes, by the library's size function: 0 for a plaintext too
 * long to be sealed, and for an input too short or too long to open (which
 * the call then reports as absent). */
static size_t output_size(cipher_op op, size_t input_len) {
  switch (op) {
    case SEAL_AT_REST:
      return kestrom_envelope_size(input_len);
    case OPEN_AT_REST:
      return kestrom_plaintext_size(input_len);
    case SEAL:
      return kestrom_sealed_size(input_len);
    case OPEN:
      return kestrom_opened_size(input_len);
  }
  return 0;
}

static kestrom_status cipher_call(cipher_op op, const cipher_args* args, uint8_t* out,
                                  size_t capacity, size_t* written) {
  switch (op) {
    case SEAL_AT_REST:
      return kestrom_seal_at_rest(args->key.bytes, args->aad.data, args->aad.len,
                                  args->input.data, args->input.len, out, capacity, written);
    case OPEN_AT_REST:
      return kestrom_open_at_rest(args->key.bytes, args->aad.data, args->aad.len,
                                  args->input.data, args->input.len, out, capacity, written);
    case SEAL:
      return kestrom_seal(args->key.bytes, args->nonce, args->aad.data, args->aad.len,
                          args->input.data, args->input.len, out, capacity, written);
    case OPEN:
      return kestrom_open(args->key.bytes, args->nonce, args->aad.data, args->aad.len,
                          args->input.data, args->input.len, out, capacity, written);
  }
  return KESTROM_INVALID_ARGUMENT;
}

/* sealAtRest(masterKey, label, plaintext): the envelope.
 * openAtRest(masterKey, label, blob): the plaintext, or null.
 * seal(key, nonce, aad, plaintext): the ciphertext and its tag.
 * open(key, nonce, aad, ciphertext): the plaintext, or null. */
static napi_value cipher_returning(napi_env env, napi_callback_info info, cipher_op op) {
  napi_value argv[4];
  cipher_args args;
  napi_value result = NULL;
  args.label_text.data = NULL;
  if (!kn_args(env, info, input_count(op), argv, NULL) ||
      !read_cipher_args(env, op, argv, &args)) {
    goto done;
  }
  const size_t size = output_size(op, args.input.len);
  if (size == 0 && is_seal(op)) {
    kn_range_error(env, "plaintext is too long to be sealed");
    goto done;
  }
  uint8_t* out = NULL;
  napi_value output = kn_new_bytes(env, size, &out);
  if (output == NULL) goto done;
  size_t written = 0;
  const kestrom_status status = cipher_call(op, &args, out, size, &written);
  if (status == KESTROM_OK) {
    result = output;
  } else if (status == KESTROM_ABSENT && !is_seal(op)) {
    result = kn_null(env);
  } else {
    kn_throw_status(env, status);
  }
done:
  cipher_args_release(&args);
  return result;
}

/* overlaps_inputs tells whether |out| shares a byte with any input. */
static bool overlaps_inputs(const cipher_args* args, const kn_out* out) {
  return kn_overlaps(out->data, out->len, args->key.bytes, kestrom_key_size()) ||
         kn_overlaps(out->data, out->len, args->nonce, kestrom_nonce_size()) ||
         kn_overlaps(out->data, out->len, args->aad.data, args->aad.len) ||
         kn_overlaps(out->data, out->len, args->input.data, args->input.len);
}

/* new_length gives a length written, as a number. */
static napi_value new_length(napi_env env, size_t length) {
  napi_value result = NULL;
  KN_CALL(env, napi_create_double(env, (double)length, &result));
  return result;
}

/* sealAtRestInto(masterKey, label, plaintext, out), openAtRestInto(masterKey,
 * label, blob, out), sealInto(key, nonce, aad, plaintext, out) and
 * openInto(key, nonce, aad, ciphertext, out): the output written at the
 * start of the caller's Uint8Array |out|, and its length; null for what
 * does not open.
 *
 * An |out| that shares a byte with an input is refused before anything is
 * written. One too small for the output is zeroed, and refused; so is the
 * whole of it when the call fails (the library zeroes it then), an open
 * that gives null among them. */
static napi_value cipher_into(napi_env env, napi_callback_info info, cipher_op op) {
  napi_value argv[5];
  cipher_args args;
  kn_out out;
  napi_value result = NULL;
  args.label_text.data = NULL;
  const size_t inputs = input_count(op);
  if (!kn_args(env, info, inputs + 1, argv, NULL) || !read_cipher_args(env, op, argv, &args) ||
      !kn_get_out(env, argv[inputs], "out", &out)) {
    goto done;
  }
  if (overlaps_inputs(&args, &out)) {
    kn_range_error(env, "out must not overlap an input");
    goto done;
  }
  const size_t size = output_size(op, args.input.len);
  if (size == 0 && is_seal(op)) {
    kn_wipe(out.data, out.len);
    kn_range_error(env, "plaintext is too long to be sealed");
    goto done;
  }
  if (out.len < size) {
    kn_wipe(out.data, out.len);
    char message[160];
    snprintf(message, sizeof message, "out must hold at least %zu bytes, not %zu", size, out.len);
    kn_range_error(env, message);
    goto done;
  }
  size_t written = 0;
  const kestrom_status status = cipher_call(op, &args, out.data, out.len, &written);
  if (status == KESTROM_OK) {
    result = new_length(env, written);
  } else if (status == KESTROM_ABSENT && !is_seal(op)) {
    result = kn_null(env);
  } else {
    kn_throw_status(env, status);
  }
done:
  cipher_args_release(&args);
  return result;
}

static napi_value seal_at_rest(napi_env env, napi_callback_info info) {
  return cipher_returning(env, info, SEAL_AT_REST);
}
static napi_value open_at_rest(napi_env env, napi_callback_info info) {
  return cipher_returning(env, info, OPEN_AT_REST);
}
static napi_value seal(napi_env env, napi_callback_info info) {
  return cipher_returning(env, info, SEAL);
}
static napi_value open_sealed(napi_env env, napi_callback_info info) {
  return cipher_returning(env, info, OPEN);
}
static napi_value seal_at_rest_into(napi_env env, napi_callback_info info) {
  return cipher_into(env, info, SEAL_AT_REST);
}
static napi_value open_at_rest_into(napi_env env, napi_callback_info info) {
  return cipher_into(env, info, OPEN_AT_REST);
}
static napi_value seal_into(napi_env env, napi_callback_info info) {
  return cipher_into(env, info, SEAL);
}
static napi_value open_into(napi_env env, napi_callback_info info) {
  return cipher_into(env, info, OPEN);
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
      {"sealAtRestInto", NULL, seal_at_rest_into, NULL, NULL, NULL, napi_enumerable, NULL},
      {"openAtRestInto", NULL, open_at_rest_into, NULL, NULL, NULL, napi_enumerable, NULL},
      {"sealInto", NULL, seal_into, NULL, NULL, NULL, napi_enumerable, NULL},
      {"openInto", NULL, open_into, NULL, NULL, NULL, napi_enumerable, NULL},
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

/* key_slots.c: the class KeySlots, over kestrom_key_slots, with the
 * asynchronous forms of the operations that derive from a passphrase, and
 * the passphrase costs. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "addon.h"

/* Constructs a KeySlots. A call without 'new' gets a TypeError. When kn_take_adopted hands over a
   KN_KEY_SLOTS handle, as for a set that fromBytes passes to kn_adopt, that handle is wrapped and
   argv[0] is never read. Otherwise the storageKey argument makes a new set through
   kestrom_key_slots_new. */
static napi_value key_slots_constructor(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  napi_value this_arg = NULL;
  napi_value new_target = NULL;
  if (!kn_args(env, info, 1, argv, &this_arg)) return NULL;
  KN_CALL(env, napi_get_new_target(env, info, &new_target));
  /* new_target is NULL only when KeySlots was called as a plain function, so the class cannot be
     used without 'new'. */
  if (new_target == NULL) {
    return kn_type_error(env, "Class constructor KeySlots cannot be invoked without 'new'");
  }
  void* handle = kn_take_adopted(env, KN_KEY_SLOTS);
  if (handle == NULL) {
    kn_key key;
    if (!kn_get_key(env, argv[0], "storageKey", &key)) return NULL;
    kestrom_key_slots* slots = NULL;
    const kestrom_status status = kestrom_key_slots_new(key.bytes, &slots);
    /* A failed kestrom_key_slots_new throws here, before anything is wrapped, so no JavaScript
       object is left holding a NULL handle. */
    if (status != KESTROM_OK) return kn_throw_status(env, status);
    handle = slots;
  }
  /* The JavaScript object now owns the handle, whether it came from adoption or from
     kestrom_key_slots_new. */
  kn_wrap_new(env, this_arg, KN_KEY_SLOTS, handle);
  return NULL;
}

/* KeySlots.fromBytes(bytes): the key file read, or null. */
static napi_value key_slots_from_bytes(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  kn_bytes bytes;
  if (!kn_args(env, info, 1, argv, NULL) || !kn_get_bytes(env, argv[0], "bytes", &bytes)) {
    return NULL;
  }
  kestrom_key_slots* slots = NULL;
  const kestrom_status status = kestrom_key_slots_from_bytes(bytes.data, bytes.len, &slots);
  /* KESTROM_ABSENT becomes null rather than an exception. Every other status that is not
     KESTROM_OK throws. */
  if (status == KESTROM_ABSENT) return kn_null(env);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  /* kn_adopt hands the parsed set to the constructor, which picks it up through kn_take_adopted
     instead of making a new one. */
  return kn_adopt(env, KN_KEY_SLOTS, slots);
}

/* slots_of unwraps |this| as a KeySlots for the given access, with "this" as the name in any
   error. Every caller returns at once when it gives NULL. */
static kn_object* slots_of(napi_env env, napi_value this_arg, kn_access access) {
  return kn_unwrap(env, this_arg, KN_KEY_SLOTS, access, "this");
}

/* check_new_cost refuses, before any derivation, a cost that the library
 * makes no slot of (NULL: the default cost), with the text of the one rule
 * it breaks. */
static bool check_new_cost(napi_env env, const kestrom_passphrase_cost* cost) {
  /* The cost is checked on its own, so a bad cost fails before any passphrase text is read or any
     derivation starts. */
  const kestrom_cost_rule rule = kestrom_passphrase_cost_check(cost);
  if (rule == KESTROM_COST_USABLE) return true;
  kn_range_error(env, kestrom_cost_rule_text(rule));
  return false;
}

/* check_not_empty gives a RangeError such as "passphrase must not be empty" for a zero-length
   text. It is applied only to passphrases that a new slot will hold, so unlock, raise and the old
   passphrase of a change may be empty. */
static bool check_not_empty(napi_env env, const kn_text* passphrase, const char* name) {
  if (passphrase->len > 0) return true;
  /* The 96-byte buffer holds the argument name plus the fixed suffix; snprintf truncates a longer
     name instead of overflowing. */
  char message[96];
  snprintf(message, sizeof message, "%s must not be empty", name);
  kn_range_error(env, message);
  return false;
}

/* --- The operations that derive from a passphrase ---------------------------- */

typedef enum op_kind { OP_UNLOCK, OP_ADD, OP_CHANGE, OP_RAISE } op_kind;

/* passphrase_op is one unlock, add, change or raise: its inputs, read from
 * JavaScript, and its outcome. An asynchronous one lives on the heap from
 * the call until it completes; every secret it holds is wiped then. */
typedef struct passphrase_op {
  /* kind chooses which arguments read_op reads, which library call run_op makes and how op_result
     shapes the outcome. */
  op_kind kind;
  /* slots is the unwrapped KeySlots. In the asynchronous path, slots_ref keeps its JavaScript
     object alive and kn_busy_begin marks it in use until complete. */
  kn_object* slots;
  kn_key key;             /* OP_ADD */
  uint8_t* key_copy;      /* OP_ADD, asynchronous, with the key as bytes: kestrom_key_size() */
  kn_text passphrase;     /* the old one for OP_CHANGE */
  kn_text new_passphrase; /* OP_CHANGE */
  kestrom_passphrase_cost cost;
  bool has_cost;
  kestrom_unlock_limits limits;
  bool has_limits;

  /* status and done are written by run_op, possibly on a pool thread. They are read only
     afterwards, by op_result. */
  kestrom_status status;
  bool done; /* added, changed or raised */
  /* unlocked is owned by the operation until op_result moves it into a StorageKey and clears it.
     complete frees whatever is left. */
  kestrom_storage_key* unlocked;
  char fatal[256]; /* the library's text, read on the thread that ran the call */

  /* These four handles are used only by run_later and complete. run_now leaves them zero. */
  napi_async_work work;
  napi_deferred deferred;
  napi_ref slots_ref;
  napi_ref key_ref;
} passphrase_op;

/* Only an unlock reads the set. Add, change and raise all take change access. */
static kn_access access_of(op_kind kind) { return kind == OP_UNLOCK ? KN_READ : KN_CHANGE; }

/* read_op reads an operation's arguments and its KeySlots. The cost and
 * limits objects come first: reading them may run a getter, which must find
 * nothing borrowed yet. */
static bool read_op(napi_env env, napi_callback_info info, passphrase_op* op) {
  /* Each branch is a chain of && so that the first reader that fails stops the rest, leaving its
     exception pending and the function returning false. */
  napi_value argv[4];
  napi_value this_arg = NULL;
  if (!kn_args(env, info, 4, argv, &this_arg)) return false;
  switch (op->kind) {
    case OP_UNLOCK: /* (passphrase, limits?) */
      /* slots_of comes last in every branch, so no getter run while the arguments are read can
         find the set borrowed. */
      return kn_get_limits(env, argv[1], "limits", &op->limits, &op->has_limits) &&
             kn_get_secret_text(env, argv[0], "passphrase", &op->passphrase) &&
             (op->slots = slots_of(env, this_arg, KN_READ)) != NULL;
    case OP_ADD: /* (storageKey, passphrase, cost?) */
      /* For an add, the cost is read and checked, then the new passphrase is read and must be
         non-empty, and only then is the storage key read. */
      return kn_get_cost(env, argv[2], "cost", &op->cost, &op->has_cost) &&
             check_new_cost(env, op->has_cost ? &op->cost : NULL) &&
             kn_get_secret_text(env, argv[1], "passphrase", &op->passphrase) &&
             check_not_empty(env, &op->passphrase, "passphrase") &&
             kn_get_key(env, argv[0], "storageKey", &op->key) &&
             (op->slots = slots_of(env, this_arg, KN_CHANGE)) != NULL;
    case OP_CHANGE: /* (oldPassphrase, newPassphrase, cost?, limits?) */
      return kn_get_cost(env, argv[2], "cost", &op->cost, &op->has_cost) &&
             kn_get_limits(env, argv[3], "limits", &op->limits, &op->has_limits) &&
             check_new_cost(env, op->has_cost ? &op->cost : NULL) &&
             kn_get_secret_text(env, argv[0], "oldPassphrase", &op->passphrase) &&
             kn_get_secret_text(env, argv[1], "newPassphrase", &op->new_passphrase) &&
             check_not_empty(env, &op->new_passphrase, "newPassphrase") &&
             (op->slots = slots_of(env, this_arg, KN_CHANGE)) != NULL;
    case OP_RAISE: /* (passphrase, cost?, limits?) */
      return kn_get_cost(env, argv[1], "cost", &op->cost, &op->has_cost) &&
             kn_get_limits(env, argv[2], "limits", &op->limits, &op->has_limits) &&
             check_new_cost(env, op->has_cost ? &op->cost : NULL) &&
             kn_get_secret_text(env, argv[0], "passphrase", &op->passphrase) &&
             (op->slots = slots_of(env, this_arg, KN_CHANGE)) != NULL;
  }
  /* Reached only for a kind outside the four listed. */
  return false;
}

/* run_op makes the C call, on whichever thread runs it. Limits omitted are
 * the library's default unlock limits (NULL), which bound the unlock in all;
 * limits of the three per-slot fields alone bound each slot and nothing in
 * all, as kestrom_key_slots_unlock_with_passphrase,
 * kestrom_key_slots_change_passphrase and
 * kestrom_key_slots_raise_passphrase_cost take them. */
static void run_op(passphrase_op* op) {
  /* A NULL cost means the library's default cost. */
  const kestrom_passphrase_cost* cost = op->has_cost ? &op->cost : NULL;
  const kestrom_unlock_limits* limits = op->has_limits ? &op->limits : NULL;
  kestrom_key_slots* slots = op->slots->handle;
  switch (op->kind) {
    case OP_UNLOCK:
      op->status = kestrom_key_slots_unlock_with_passphrase_within(
          slots, op->passphrase.data, op->passphrase.len, limits, &op->unlocked);
      break;
    case OP_ADD:
      /* An add takes no limits: there is no existing slot to unlock, so nothing to bound. */
      op->status = kestrom_key_slots_add_passphrase(slots, op->key.bytes, op->passphrase.data,
                                                    op->passphrase.len, cost, &op->done);
      break;
    case OP_CHANGE:
      op->status = kestrom_key_slots_change_passphrase_within(
          slots, op->passphrase.data, op->passphrase.len, op->new_passphrase.data,
          op->new_passphrase.len, cost, limits, &op->done);
      break;
    case OP_RAISE:
      op->status = kestrom_key_slots_raise_passphrase_cost_within(
          slots, op->passphrase.data, op->passphrase.len, cost, limits, &op->done);
      break;
  }
  /* The library's text is copied into op's own 256-byte buffer, truncated to 255 bytes, so
     op_result can use it later on the JavaScript thread. */
  snprintf(op->fatal, sizeof op->fatal, "%s", kn_fatal_text(op->status));
}

/* release_inputs wipes and frees the operation's secrets. */
static void release_inputs(passphrase_op* op) {
  /* Clearing key_copy after freeing it makes a second release_inputs skip the key. run_now and the
     failure path of run_later both call it more than once. */
  kn_text_release(&op->passphrase);
  kn_text_release(&op->new_passphrase);
  if (op->key_copy != NULL) {
    kn_wipe(op->key_copy, kestrom_key_size());
    free(op->key_copy);
    op->key_copy = NULL;
  }
}

/* op_result gives what the operation returns: a StorageKey or null for an
 * unlock, whether it was done for the others; NULL with the error in
 * *error. */
static napi_value op_result(napi_env env, passphrase_op* op, napi_value* error) {
  *error = NULL;
  /* For an unlock, KESTROM_ABSENT means no slot opened with this passphrase, so the result is
     null. For add, change and raise the same status falls through to an error. */
  if (op->kind == OP_UNLOCK && op->status == KESTROM_ABSENT) return kn_null(env);
  if (op->status != KESTROM_OK) {
    *error = kn_status_error(env, op->status, op->fatal);
    return NULL;
  }
  /* For the three kinds that are not unlock, done reported by the library becomes a JavaScript
     boolean. */
  if (op->kind != OP_UNLOCK) return kn_boolean(env, op->done);
  kestrom_storage_key* unlocked = op->unlocked;
  /* op->unlocked is cleared before kn_adopt, so complete will not free a key that the new
     StorageKey owns. */
  op->unlocked = NULL;
  return kn_adopt(env, KN_STORAGE_KEY, unlocked);
}

/* run_now runs the whole operation on the calling JavaScript thread, blocking it for the length of
   the derivation. */
static napi_value run_now(napi_env env, napi_callback_info info, op_kind kind) {
  passphrase_op op;
  /* Zeroing op means that, when read_op fails partway, release_inputs and kn_wipe see NULL or
     empty fields rather than stack garbage. */
  memset(&op, 0, sizeof op);
  op.kind = kind;
  napi_value result = NULL;
  if (read_op(env, info, &op)) {
    run_op(&op);
    /* Secrets are wiped as soon as the call returns, before any result object is made. */
    release_inputs(&op);
    napi_value error = NULL;
    result = op_result(env, &op, &error);
    if (error != NULL) napi_throw(env, error);
  }
  /* This second release covers the path where read_op failed and run_op never ran. */
  release_inputs(&op);
  kn_wipe(&op, sizeof op);
  return result;
}

/* execute runs on a libuv pool thread, so it may not touch the env. It only makes the library
   call. */
static void execute(napi_env env, void* data) {
  (void)env;
  run_op(data);
}

/* complete runs on the JavaScript thread once the call is done: it lets go
 * of the objects (releasing them if close() came meanwhile), settles the
 * promise, and wipes the operation. */
static void complete(napi_env env, napi_status status, void* data) {
  /* Inputs are released and the busy marks ended before the promise settles. A close() that came
     while the call ran can then take effect before any JavaScript continuation runs. */
  passphrase_op* op = data;
  release_inputs(op);
  kn_busy_end(op->slots, access_of(op->kind));
  if (op->key.storage_key != NULL) kn_busy_end(op->key.storage_key, KN_READ);
  napi_value error = NULL;
  napi_value result = NULL;
  /* Any status other than napi_ok, for example napi_cancelled, rejects with a plain Error rather
     than the library's outcome. */
  if (status == napi_ok) {
    result = op_result(env, op, &error);
  } else {
    napi_value message = NULL;
    if (napi_create_string_utf8(env, "the operation was cancelled", NAPI_AUTO_LENGTH, &message) ==
        napi_ok) {
      napi_create_error(env, NULL, message, &error);
    }
  }
  /* Both are NULL when op_result, or the cancellation Error, failed while being made. That failure
     left an exception pending, and it becomes the rejection. */
  if (result == NULL && error == NULL) {
    /* Making the result threw: reject with what it threw. */
    napi_get_and_clear_last_exception(env, &error);
  }
  if (result != NULL) {
    napi_resolve_deferred(env, op->deferred, result);
  } else {
    napi_reject_deferred(env, op->deferred, error);
  }
  /* Still set only when no StorageKey took the key: after an error, a cancellation or a failed
     adopt. */
  if (op->unlocked != NULL) kestrom_storage_key_free(op->unlocked);
  /* Dropping the references lets the KeySlots object, and for an add the StorageKey argument, be
     collected again. */
  if (op->slots_ref != NULL) napi_delete_reference(env, op->slots_ref);
  if (op->key_ref != NULL) napi_delete_reference(env, op->key_ref);
  napi_delete_async_work(env, op->work);
  kn_wipe(op, sizeof *op);
  free(op);
}

/* reject_now rejects |promise|'s deferred with the pending exception. */
static napi_value reject_now(napi_env env, napi_deferred deferred, napi_value promise) {
  /* Clearing the pending exception lets the caller return the promise normally, so every failure
     reaches JavaScript as a rejection. */
  napi_value error = NULL;
  napi_get_and_clear_last_exception(env, &error);
  napi_reject_deferred(env, deferred, error);
  return promise;
}

/* run_later starts the operation on libuv's thread pool and gives its
 * promise. Every failure before that rejects the promise instead of
 * throwing. */
static napi_value run_later(napi_env env, napi_callback_info info, op_kind kind,
                            const char* resource) {
  napi_deferred deferred = NULL;
  napi_value promise = NULL;
  /* The promise is made first, so every later failure has something to reject. */
  KN_CALL(env, napi_create_promise(env, &deferred, &promise));
  /* calloc zeroes op, so the cleanup below can test work, slots_ref, key_ref and key_copy for NULL
     whatever step failed. */
  passphrase_op* op = calloc(1, sizeof *op);
  if (op == NULL) {
    /* An empty text is passed because there is no library text for an allocation that failed here. */
    napi_value error = kn_status_error(env, KESTROM_OUT_OF_MEMORY, "");
    if (error != NULL) napi_throw(env, error);
    return reject_now(env, deferred, promise);
  }
  op->kind = kind;
  op->deferred = deferred;
  napi_value argv[4];
  napi_value this_arg = NULL;
  napi_value name = NULL;
  /* The arguments are fetched a second time only to get |this| and argv[0] as values. A reference
     count of 1 on |this| keeps the KeySlots alive until complete deletes it. The resource name
     labels the work for async hooks. */
  bool ok = read_op(env, info, op) && kn_args(env, info, 4, argv, &this_arg) &&
            kn_check_napi(env, napi_create_reference(env, this_arg, 1, &op->slots_ref),
                          "napi_create_reference") &&
            kn_check_napi(env, napi_create_string_utf8(env, resource, NAPI_AUTO_LENGTH, &name),
                          "napi_create_string_utf8") &&
            kn_check_napi(env, napi_create_async_work(env, NULL, name, execute, complete, op,
                                                      &op->work),
                          "napi_create_async_work");
  /* For an add, a key given as a StorageKey is kept alive by a reference and marked busy. Raw key
     bytes are copied instead. */
  if (ok && kind == OP_ADD) {
    if (op->key.storage_key != NULL) {
      ok = kn_check_napi(env, napi_create_reference(env, argv[0], 1, &op->key_ref),
                         "napi_create_reference");
    } else {
      /* The caller's bytes may change or go while the call runs: a copy. */
      op->key_copy = malloc(kestrom_key_size());
      if (op->key_copy == NULL) {
        napi_value error = kn_status_error(env, KESTROM_OUT_OF_MEMORY, "");
        if (error != NULL) napi_throw(env, error);
        ok = false;
      } else {
        memcpy(op->key_copy, op->key.bytes, kestrom_key_size());
        /* From here run_op reads the key from op's own copy, not from the caller's buffer. */
        op->key.bytes = op->key_copy;
      }
    }
  }
  if (ok) {
    /* The objects are marked busy before queueing, so no close() can free them while the pool
       thread uses their handles. */
    kn_busy_begin(op->slots, access_of(kind));
    if (op->key.storage_key != NULL) kn_busy_begin(op->key.storage_key, KN_READ);
    /* Once queued, op belongs to complete, which settles the promise and frees op. */
    if (napi_queue_async_work(env, op->work) == napi_ok) return promise;
    /* Queueing failed, so the busy marks are undone and an error is raised for reject_now to take. */
    kn_busy_end(op->slots, access_of(kind));
    if (op->key.storage_key != NULL) kn_busy_end(op->key.storage_key, KN_READ);
    kn_check_napi(env, napi_generic_failure, "napi_queue_async_work");
  }
  /* op never reached complete, so this path wipes and frees it itself, then rejects with the
     pending exception. */
  release_inputs(op);
  if (op->work != NULL) napi_delete_async_work(env, op->work);
  if (op->slots_ref != NULL) napi_delete_reference(env, op->slots_ref);
  if (op->key_ref != NULL) napi_delete_reference(env, op->key_ref);
  kn_wipe(op, sizeof *op);
  free(op);
  return reject_now(env, deferred, promise);
}

/* The four synchronous forms below share run_now and differ only in their op_kind. */
static napi_value unlock_with_passphrase(napi_env env, napi_callback_info info) {
  return run_now(env, info, OP_UNLOCK);
}
static napi_value add_passphrase(napi_env env, napi_callback_info info) {
  return run_now(env, info, OP_ADD);
}
static napi_value change_passphrase(napi_env env, napi_callback_info info) {
  return run_now(env, info, OP_CHANGE);
}
static napi_value raise_passphrase_cost(napi_env env, napi_callback_info info) {
  return run_now(env, info, OP_RAISE);
}
/* The asynchronous forms pass a resource name, which napi_create_async_work attaches to the work
   item. */
static napi_value unlock_with_passphrase_async(napi_env env, napi_callback_info info) {
  return run_later(env, info, OP_UNLOCK, "kestrom.KeySlots.unlockWithPassphraseAsync");
}
static napi_value add_passphrase_async(napi_env env, napi_callback_info info) {
  return run_later(env, info, OP_ADD, "kestrom.KeySlots.addPassphraseAsync");
}
static napi_value change_passphrase_async(napi_env env, napi_callback_info info) {
  return run_later(env, info, OP_CHANGE, "kestrom.KeySlots.changePassphraseAsync");
}
static napi_value raise_passphrase_cost_async(napi_env env, napi_callback_info info) {
  return run_later(env, info, OP_RAISE, "kestrom.KeySlots.raisePassphraseCostAsync");
}

/* --- The other slots --------------------------------------------------------- */

/* addRecoveryCode(storageKey): the code's text, to show to the user once,
 * or null when the set is full or the key is another. */
static napi_value add_recovery_code(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  napi_value this_arg = NULL;
  kn_key key;
  if (!kn_args(env, info, 1, argv, &this_arg) ||
      !kn_get_key(env, argv[0], "storageKey", &key)) {
    return NULL;
  }
  kn_object* slots = slots_of(env, this_arg, KN_CHANGE);
  if (slots == NULL) return NULL;
  /* The buffer is sized by kestrom_recovery_code_length() and kept on the heap so it can be wiped
     after use. */
  const size_t capacity = kestrom_recovery_code_length();
  char* code = malloc(capacity);
  if (code == NULL) return kn_throw_status(env, KESTROM_OUT_OF_MEMORY);
  size_t code_len = 0;
  bool added = false;
  const kestrom_status status = kestrom_key_slots_add_recovery_code(slots->handle, key.bytes, code,
                                                                    capacity, &code_len, &added);
  napi_value result = NULL;
  if (status != KESTROM_OK) {
    kn_throw_status(env, status);
  } else if (!added) {
    result = kn_null(env);
  } else if (napi_create_string_utf8(env, code, code_len, &result) != napi_ok) {
    result = NULL;
    kn_check_napi(env, napi_generic_failure, "napi_create_string_utf8");
  }
  /* The code is wiped on every path once it has been copied into the JavaScript string or
     discarded. */
  kn_wipe(code, capacity);
  free(code);
  return result;
}

/* addDeviceKey(storageKey, deviceKey): whether the slot was added. */
static napi_value add_device_key(napi_env env, napi_callback_info info) {
  napi_value argv[2];
  napi_value this_arg = NULL;
  kn_key key;
  const uint8_t* device_key = NULL;
  if (!kn_args(env, info, 2, argv, &this_arg) || !kn_get_key(env, argv[0], "storageKey", &key) ||
      !kn_get_fixed(env, argv[1], "deviceKey", kestrom_device_key_size(), &device_key)) {
    return NULL;
  }
  kn_object* slots = slots_of(env, this_arg, KN_CHANGE);
  if (slots == NULL) return NULL;
  bool added = false;
  const kestrom_status status =
      kestrom_key_slots_add_device_key(slots->handle, key.bytes, device_key, &added);
  /* Any status other than KESTROM_OK throws. Otherwise added reports whether the slot was made. */
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  return kn_boolean(env, added);
}

/* remove(index): whether the slot was removed. */
static napi_value remove_slot(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  napi_value this_arg = NULL;
  size_t index = 0;
  /* kn_get_index turns the JavaScript value into a size_t, and the library decides what that index
     removes. */
  if (!kn_args(env, info, 1, argv, &this_arg) || !kn_get_index(env, argv[0], "index", &index)) {
    return NULL;
  }
  kn_object* slots = slots_of(env, this_arg, KN_CHANGE);
  if (slots == NULL) return NULL;
  bool removed = false;
  const kestrom_status status = kestrom_key_slots_remove(slots->handle, index, &removed);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  return kn_boolean(env, removed);
}

/* unlockWithRecoveryCode(text): the storage key, or null. A string that is
 * not well-formed reads as no code. */
static napi_value unlock_with_recovery_code(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  napi_value this_arg = NULL;
  kn_text text;
  bool well_formed = false;
  if (!kn_args(env, info, 1, argv, &this_arg) ||
      !kn_get_text_if_well_formed(env, argv[0], "text", &text, &well_formed)) {
    return NULL;
  }
  kn_object* slots = slots_of(env, this_arg, KN_READ);
  napi_value result = NULL;
  /* When slots_of failed, both branches are skipped and NULL returns with its exception pending. */
  if (slots != NULL && !well_formed) {
    result = kn_null(env);
  } else if (slots != NULL) {
    kestrom_storage_key* unlocked = NULL;
    const kestrom_status status =
        kestrom_key_slots_unlock_with_recovery_code(slots->handle, text.data, text.len, &unlocked);
    /* The code text is released right after the library call, before a StorageKey or an error
       object is made. The release at the end covers the other paths. */
    kn_text_release(&text);
    if (status == KESTROM_ABSENT) {
      result = kn_null(env);
    } else if (status != KESTROM_OK) {
      kn_throw_status(env, status);
    } else {
      result = kn_adopt(env, KN_STORAGE_KEY, unlocked);
    }
  }
  kn_text_release(&text);
  return result;
}

/* unlockWithDeviceKey(deviceKey): the storage key, or null. */
static napi_value unlock_with_device_key(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  napi_value this_arg = NULL;
  const uint8_t* device_key = NULL;
  if (!kn_args(env, info, 1, argv, &this_arg) ||
      !kn_get_fixed(env, argv[0], "deviceKey", kestrom_device_key_size(), &device_key)) {
    return NULL;
  }
  kn_object* slots = slots_of(env, this_arg, KN_READ);
  if (slots == NULL) return NULL;
  kestrom_storage_key* unlocked = NULL;
  const kestrom_status status =
      kestrom_key_slots_unlock_with_device_key(slots->handle, device_key, &unlocked);
  /* KESTROM_ABSENT means no slot opened with this device key, so the result is null rather than an
     error. */
  if (status == KESTROM_ABSENT) return kn_null(env);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  return kn_adopt(env, KN_STORAGE_KEY, unlocked);
}

/* --- Reading the set ------------------------------------------------------- */

static napi_value new_uint32(napi_env env, uint32_t value) {
  /* new_uint32 gives NULL when napi_create_uint32 fails, which the makers below test for. */
  napi_value result = NULL;
  KN_CALL(env, napi_create_uint32(env, value, &result));
  return result;
}

/* new_cost makes the PassphraseCost object of |cost|. */
static napi_value new_cost(napi_env env, const kestrom_passphrase_cost* cost) {
  napi_value object = NULL;
  KN_CALL(env, napi_create_object(env, &object));
  /* The three values are made while the descriptor array is built, so any one of them may be NULL. */
  const napi_property_descriptor fields[] = {
      {"timeCost", NULL, NULL, NULL, NULL, new_uint32(env, cost->time_cost), napi_enumerable,
       NULL},
      {"memoryKib", NULL, NULL, NULL, NULL, new_uint32(env, cost->memory_kib), napi_enumerable,
       NULL},
      {"lanes", NULL, NULL, NULL, NULL, new_uint32(env, cost->lanes), napi_enumerable, NULL},
  };
  /* A field that failed to be made stops the object here, before napi_define_properties could
     define a property with no value. */
  for (size_t i = 0; i < 3; ++i) {
    if (fields[i].value == NULL) return NULL;
  }
  KN_CALL(env, napi_define_properties(env, object, 3, fields));
  return object;
}

/* new_slot_info makes {kind: 'passphrase', cost}, {kind: 'recoveryCode'} or
 * {kind: 'deviceKey'}. */
static napi_value new_slot_info(napi_env env, const kestrom_slot_info* slot) {
  const char* kind = NULL;
  switch (slot->kind) {
    case KESTROM_SLOT_PASSPHRASE:
      kind = "passphrase";
      break;
    case KESTROM_SLOT_RECOVERY_CODE:
      kind = "recoveryCode";
      break;
    case KESTROM_SLOT_DEVICE_KEY:
      kind = "deviceKey";
      break;
  }
  /* A kind outside the three known ones throws an Error and yields no object. */
  if (kind == NULL) {
    napi_value error = kn_status_error(env, (kestrom_status)-1, "");
    if (error != NULL) napi_throw(env, error);
    return NULL;
  }
  napi_value object = NULL;
  napi_value kind_value = NULL;
  KN_CALL(env, napi_create_object(env, &object));
  KN_CALL(env, napi_create_string_utf8(env, kind, NAPI_AUTO_LENGTH, &kind_value));
  napi_property_descriptor fields[2] = {
      {"kind", NULL, NULL, NULL, NULL, kind_value, napi_enumerable, NULL},
      {"cost", NULL, NULL, NULL, NULL, NULL, napi_enumerable, NULL},
  };
  /* Only a passphrase slot defines its cost, so a recovery-code slot becomes {kind:
     'recoveryCode'} with no cost key at all. */
  size_t count = 1;
  if (slot->kind == KESTROM_SLOT_PASSPHRASE) {
    fields[1].value = new_cost(env, &slot->cost);
    if (fields[1].value == NULL) return NULL;
    count = 2;
  }
  KN_CALL(env, napi_define_properties(env, object, count, fields));
  return object;
}

/* slots(): what each slot says of itself, in file order. */
static napi_value slots_info(napi_env env, napi_callback_info info) {
  napi_value this_arg = NULL;
  if (!kn_args(env, info, 0, NULL, &this_arg)) return NULL;
  kn_object* slots = slots_of(env, this_arg, KN_READ);
  if (slots == NULL) return NULL;
  size_t count = 0;
  kestrom_status status = kestrom_key_slots_count(slots->handle, &count);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  /* Every slot is read before any object is made: a setter that JavaScript
   * put on Array.prototype may run while the array is filled, and must find
   * nothing of the set borrowed. */
  kestrom_slot_info* all = calloc(count == 0 ? 1 : count, sizeof *all);
  if (all == NULL) return kn_throw_status(env, KESTROM_OUT_OF_MEMORY);
  /* The loop stops at the first slot whose read fails, and that status is thrown below. */
  for (size_t i = 0; i < count && status == KESTROM_OK; ++i) {
    status = kestrom_key_slots_slot(slots->handle, i, &all[i]);
  }
  napi_value result = NULL;
  napi_value array = NULL;
  if (status != KESTROM_OK) {
    kn_throw_status(env, status);
  } else if (kn_check_napi(env, napi_create_array_with_length(env, count, &array),
                           "napi_create_array_with_length")) {
    result = array;
    /* result is cleared on the first failure, which stops the loop and leaves that exception
       pending. */
    for (size_t i = 0; i < count && result != NULL; ++i) {
      napi_value slot = new_slot_info(env, &all[i]);
      if (slot == NULL || !kn_check_napi(env, napi_set_element(env, array, (uint32_t)i, slot),
                                         "napi_set_element")) {
        result = NULL;
      }
    }
  }
  /* The slot infos are freed on every path, since each object made from them holds its own values. */
  free(all);
  return result;
}

/* size: the number of slots. */
static napi_value slots_size(napi_env env, napi_callback_info info) {
  /* slots_size backs the size getter, so it takes no arguments. */
  napi_value this_arg = NULL;
  if (!kn_args(env, info, 0, NULL, &this_arg)) return NULL;
  kn_object* slots = slots_of(env, this_arg, KN_READ);
  if (slots == NULL) return NULL;
  size_t count = 0;
  const kestrom_status status = kestrom_key_slots_count(slots->handle, &count);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  /* The count is given to JavaScript as a uint32. */
  return new_uint32(env, (uint32_t)count);
}

/* toBytes(): the key file. An Error for a set with no slot, which has none. */
static napi_value to_bytes(napi_env env, napi_callback_info info) {
  napi_value this_arg = NULL;
  if (!kn_args(env, info, 0, NULL, &this_arg)) return NULL;
  kn_object* slots = slots_of(env, this_arg, KN_READ);
  if (slots == NULL) return NULL;
  size_t size = 0;
  kestrom_status status = kestrom_key_slots_file_size(slots->handle, &size);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  /* A set with no slot has no key file, so an Error is produced instead of a zero-length buffer. */
  if (size == 0) {
    return kn_plain_error(env, "the key slots are empty: there is no key file until a slot is added");
  }
  uint8_t* out = NULL;
  /* kn_new_bytes makes a JavaScript buffer of |size| bytes, and the library writes the file
     straight into |out|. */
  napi_value file = kn_new_bytes(env, size, &out);
  if (file == NULL) return NULL;
  size_t written = 0;
  status = kestrom_key_slots_to_bytes(slots->handle, out, size, &written);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  return file;
}

/* --- Costs ------------------------------------------------------------------- */

/* passphraseCostIsBelow(cost, target): whether |cost| spends less time or
 * less memory than |target|. */
static napi_value cost_is_below(napi_env env, napi_callback_info info) {
  /* Both arguments go through kn_get_cost, which accepts an absent cost and reports it through
     has_cost. */
  napi_value argv[2];
  kestrom_passphrase_cost cost, target;
  bool has_cost = false, has_target = false;
  if (!kn_args(env, info, 2, argv, NULL) ||
      !kn_get_cost(env, argv[0], "cost", &cost, &has_cost) ||
      !kn_get_cost(env, argv[1], "target", &target, &has_target)) {
    return NULL;
  }
  /* Unlike the slot operations, neither argument may be left out here, since there is no default
     to compare with. */
  if (!has_cost || !has_target) {
    return kn_type_error(env, "cost and target must be PassphraseCost objects");
  }
  return kn_boolean(env, kestrom_passphrase_cost_is_below(&cost, &target));
}

static napi_value new_bigint(napi_env env, uint64_t value) {
  napi_value result = NULL;
  KN_CALL(env, napi_create_bigint_uint64(env, value, &result));
  return result;
}

/* new_limits makes the PassphraseLimits object of |limits|, its total work
 * a bigint. */
static napi_value new_limits(napi_env env, const kestrom_unlock_limits* limits) {
  /* maxTotalWork is a 64-bit value, so it becomes a bigint; the three per-slot fields fit a
     uint32. */
  napi_value object = NULL;
  KN_CALL(env, napi_create_object(env, &object));
  const napi_property_descriptor fields[] = {
      {"maxTimeCost", NULL, NULL, NULL, NULL, new_uint32(env, limits->max_time_cost),
       napi_enumerable, NULL},
      {"maxMemoryKib", NULL, NULL, NULL, NULL, new_uint32(env, limits->max_memory_kib),
       napi_enumerable, NULL},
      {"maxLanes", NULL, NULL, NULL, NULL, new_uint32(env, limits->max_lanes), napi_enumerable,
       NULL},
      {"maxTotalWork", NULL, NULL, NULL, NULL, new_bigint(env, limits->max_total_work),
       napi_enumerable, NULL},
  };
  /* The count comes from the array itself, so adding a field needs no other change. */
  const size_t count = sizeof fields / sizeof fields[0];
  for (size_t i = 0; i < count; ++i) {
    if (fields[i].value == NULL) return NULL;
  }
  KN_CALL(env, napi_define_properties(env, object, count, fields));
  return object;
}

/* A NULL value means its maker already failed with an exception pending. Otherwise the object is
   frozen before export so JavaScript cannot change these constants. */
static bool set_frozen(napi_env env, napi_value exports, const char* name, napi_value value) {
  return value != NULL && kn_check_napi(env, napi_object_freeze(env, value), "napi_object_freeze") &&
         kn_check_napi(env, napi_set_named_property(env, exports, name, value),
                       "napi_set_named_property");
}

/* The frozen constants and passphraseCostIsBelow go on exports first. The KeySlots class is
   defined only if all of them succeed. */
bool kn_init_key_slots(napi_env env, napi_value exports) {
  const kestrom_passphrase_cost default_cost = kestrom_default_passphrase_cost();
  const kestrom_passphrase_cost minimum_cost = kestrom_minimum_passphrase_cost();
  /* The per-slot fields are kestrom_default_passphrase_limits, with the
   * bound in all. */
  const kestrom_unlock_limits default_limits = kestrom_default_unlock_limits();
  const napi_property_descriptor functions[] = {
      {"passphraseCostIsBelow", NULL, cost_is_below, NULL, NULL, NULL, napi_enumerable, NULL},
  };
  if (!set_frozen(env, exports, "DEFAULT_PASSPHRASE_COST", new_cost(env, &default_cost)) ||
      !set_frozen(env, exports, "MINIMUM_PASSPHRASE_COST", new_cost(env, &minimum_cost)) ||
      !set_frozen(env, exports, "DEFAULT_PASSPHRASE_LIMITS", new_limits(env, &default_limits)) ||
      !kn_check_napi(env, napi_define_properties(env, exports, 1, functions),
                     "napi_define_properties")) {
    return false;
  }
  /* fromBytes is static. size is defined as a getter with napi_configurable alone, so it is not
     enumerable; every other method is a default method. */
  const napi_property_descriptor properties[] = {
      {"fromBytes", NULL, key_slots_from_bytes, NULL, NULL, NULL, napi_static, NULL},
      {"addPassphrase", NULL, add_passphrase, NULL, NULL, NULL, napi_default_method, NULL},
      {"addPassphraseAsync", NULL, add_passphrase_async, NULL, NULL, NULL, napi_default_method,
       NULL},
      {"addRecoveryCode", NULL, add_recovery_code, NULL, NULL, NULL, napi_default_method, NULL},
      {"addDeviceKey", NULL, add_device_key, NULL, NULL, NULL, napi_default_method, NULL},
      {"remove", NULL, remove_slot, NULL, NULL, NULL, napi_default_method, NULL},
      {"changePassphrase", NULL, change_passphrase, NULL, NULL, NULL, napi_default_method, NULL},
      {"changePassphraseAsync", NULL, change_passphrase_async, NULL, NULL, NULL,
       napi_default_method, NULL},
      {"raisePassphraseCost", NULL, raise_passphrase_cost, NULL, NULL, NULL, napi_default_method,
       NULL},
      {"raisePassphraseCostAsync", NULL, raise_passphrase_cost_async, NULL, NULL, NULL,
       napi_default_method, NULL},
      {"slots", NULL, slots_info, NULL, NULL, NULL, napi_default_method, NULL},
      {"size", NULL, NULL, slots_size, NULL, NULL, napi_configurable, NULL},
      {"toBytes", NULL, to_bytes, NULL, NULL, NULL, napi_default_method, NULL},
      {"unlockWithPassphrase", NULL, unlock_with_passphrase, NULL, NULL, NULL,
       napi_default_method, NULL},
      {"unlockWithPassphraseAsync", NULL, unlock_with_passphrase_async, NULL, NULL, NULL,
       napi_default_method, NULL},
      {"unlockWithRecoveryCode", NULL, unlock_with_recovery_code, NULL, NULL, NULL,
       napi_default_method, NULL},
      {"unlockWithDeviceKey", NULL, unlock_with_device_key, NULL, NULL, NULL,
       napi_default_method, NULL},
  };
  return kn_define_class(env, exports, KN_KEY_SLOTS, "KeySlots", key_slots_constructor,
                         sizeof properties / sizeof properties[0], properties);
}

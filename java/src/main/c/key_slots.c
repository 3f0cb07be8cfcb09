/*
 * key_slots.c: the native methods of KeySlots, and the costs and limits of
 * PassphraseCost and PassphraseLimits (the unlock limits: per slot and in
 * all).
 */
#include "kestrom_jni.h"

/* cost_array gives a cost's three fields as a long[]: the time
 * cost and the memory are unsigned 32-bit numbers, which a jlong holds whole. */
static jlongArray cost_array(JNIEnv* env, uint32_t t, uint32_t m, uint32_t l) {
  /* The three numbers go in the order time cost, memory, lanes, so the Java side reads indices 0,
     1 and 2 in that order; each is a uint32_t, and a 64-bit jlong holds any of them unchanged
     (4294967295 stays 4294967295). */
  const jlong values[3] = {(jlong)t, (jlong)m, (jlong)l};
  /* NewLongArray gives NULL with an OutOfMemoryError pending when it fails; the region is then not
     set and NULL goes back to Java with that error. */
  jlongArray array = (*env)->NewLongArray(env, 3);
  if (array != NULL) (*env)->SetLongArrayRegion(env, array, 0, 3, values);
  return array;
}

JNIEXPORT jlongArray JNICALL Java_org_kestrom_core_Native_defaultPassphraseCost(JNIEnv* env,
                                                                                jclass c) {
  (void)c;
  /* Same layout as the minimum cost below, so one Java reader decodes both answers. */
  const kestrom_passphrase_cost cost = kestrom_default_passphrase_cost();
  return cost_array(env, cost.time_cost, cost.memory_kib, cost.lanes);
}

JNIEXPORT jlongArray JNICALL Java_org_kestrom_core_Native_minimumPassphraseCost(JNIEnv* env,
                                                                                jclass c) {
  (void)c;
  const kestrom_passphrase_cost cost = kestrom_minimum_passphrase_cost();
  return cost_array(env, cost.time_cost, cost.memory_kib, cost.lanes);
}

/* The default unlock limits: kestrom_default_passphrase_limits for each slot,
 * and a bound in all. Their four fields; the total as a jlong, which holds
 * a uint64_t's bits (2^64 - 1, no bound in all, is -1). */
JNIEXPORT jlongArray JNICALL Java_org_kestrom_core_Native_defaultUnlockLimits(JNIEnv* env,
                                                                              jclass c) {
  (void)c;
  const kestrom_unlock_limits limits = kestrom_default_unlock_limits();
  /* Index 3 is the total work; converting the uint64_t to jlong keeps its bits, so the Java side
     must read it as unsigned. */
  const jlong values[4] = {(jlong)limits.max_time_cost, (jlong)limits.max_memory_kib,
                           (jlong)limits.max_lanes, (jlong)limits.max_total_work};
  /* As in cost_array: NULL from NewLongArray means an OutOfMemoryError is pending and nothing is
     written. */
  jlongArray array = (*env)->NewLongArray(env, 4);
  if (array != NULL) (*env)->SetLongArrayRegion(env, array, 0, 4, values);
  return array;
}

/* The time cost and the memory arrive within 0 to UINT32_MAX and the lanes
 * not negative: PassphraseCost and PassphraseLimits hold no other values, so
 * that each conversion below keeps the number. */
static kestrom_passphrase_cost to_cost(jlong t, jlong m, jint l) {
  /* The initializer is positional: t, m and l fill the struct's first three fields in their
     declared order, so this order must follow the declaration. */
  const kestrom_passphrase_cost cost = {(uint32_t)t, (uint32_t)m, (uint32_t)l};
  return cost;
}

/* Limits cross with their total work as well, the bits of a uint64_t: -1 is
 * 2^64 - 1, which bounds each slot only, as the functions without _within
 * (kestrom_key_slots_unlock_with_passphrase, kestrom_key_slots_change_passphrase,
 * kestrom_key_slots_raise_passphrase_cost) do with a caller's
 * kestrom_passphrase_limits. Every call below is a _within one. */
static kestrom_unlock_limits to_limits(jlong t, jlong m, jint l, jlong w) {
  /* Converting to uint64_t is modular, so w = 5 stays 5 and w = -1 becomes 2^64 - 1; max_l, a
     non-negative jint, keeps its value as uint32_t. */
  const kestrom_unlock_limits limits = {(uint32_t)t, (uint32_t)m, (uint32_t)l, (uint64_t)w};
  return limits;
}

/* No JNI call and no exception: the library alone compares the two converted costs, so env is
   unused. */
JNIEXPORT jboolean JNICALL
Java_org_kestrom_core_Native_passphraseCostIsBelow(JNIEnv* env, jclass c, jlong t, jlong m, jint l,
                                                   jlong target_t, jlong target_m, jint target_l) {
  (void)env;
  (void)c;
  const kestrom_passphrase_cost cost = to_cost(t, m, l);
  const kestrom_passphrase_cost target = to_cost(target_t, target_m, target_l);
  return kestrom_passphrase_cost_is_below(&cost, &target) ? JNI_TRUE : JNI_FALSE;
}

/* Three outcomes: a failed conversion returns false with its exception pending; a string with an
   unpaired surrogate leaves status KESTROM_OK and valid false, so it is invalid with nothing
   thrown; otherwise the library decides. */
JNIEXPORT jboolean JNICALL Java_org_kestrom_core_Native_isValidRecoveryCode(JNIEnv* env, jclass c,
                                                                            jstring code) {
  (void)c;
  kj_text text;
  const kj_text_result result = kj_text_in(env, code, &text, "code");
  /* KJ_TEXT_FAILED leaves nothing to release, so the return skips kj_text_done. */
  if (result == KJ_TEXT_FAILED) return JNI_FALSE;
  bool valid = false;
  const kestrom_status status = result == KJ_TEXT_OK
                                    ? kestrom_is_valid_recovery_code(text.bytes, text.len, &valid)
                                    : KESTROM_OK;
  /* Released for both KJ_TEXT_OK and KJ_TEXT_NOT_UNICODE, and before kj_ok may throw, so the UTF-8
     copy is wiped on every path that made one. */
  kj_text_done(&text);
  /* Parsed as (kj_ok(...) && valid) ? ...: a status other than KESTROM_OK throws and returns false
     whatever valid holds. */
  return kj_ok(env, status, "code") && valid ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jlong JNICALL Java_org_kestrom_core_Native_keySlotsNew(JNIEnv* env, jclass c,
                                                                 jbyteArray key_array,
                                                                 jlong storage_key) {
  (void)c;
  kj_key key;
  /* kj_key_done follows even a failed kj_key_in, since the key's copy may have been partly
     written. */
  if (!kj_key_in(env, key_array, storage_key, &key)) {
    kj_key_done(&key);
    return 0;
  }
  kestrom_key_slots* slots = NULL;
  const kestrom_status status = kestrom_key_slots_new(key.bytes, &slots);
  /* The key is released before kj_ok may throw, so a copied key never outlives the call. */
  kj_key_done(&key);
  if (!kj_ok(env, status, "key slots")) return 0;
  /* The Java side owns this handle from here until it passes it to keySlotsFree. */
  return KJ_JHANDLE(slots);
}

JNIEXPORT jlong JNICALL Java_org_kestrom_core_Native_keySlotsFromBytes(JNIEnv* env, jclass c,
                                                                       jbyteArray bytes_array) {
  (void)c;
  kj_borrowed bytes;
  if (!kj_borrowed_len(env, &bytes, bytes_array, "bytes")) return 0;
  kestrom_key_slots* slots = NULL;
  /* Starts as KESTROM_OUT_OF_MEMORY, so a kj_borrowed_get that cannot hold the array reports as
     lack of memory. */
  kestrom_status status = KESTROM_OUT_OF_MEMORY;
  if (kj_borrowed_get(env, &bytes)) {
    /* Runs while the array is held critically; no JNI call comes between get and release. */
    status = kestrom_key_slots_from_bytes(bytes.bytes, (size_t)bytes.len, &slots);
  }
  kj_borrowed_release(env, &bytes);
  /* KESTROM_ABSENT gives 0 with nothing thrown, so Java can tell bytes that do not form a key file
     from an error; the short-circuit also keeps ABSENT out of kj_throw_status, which takes neither
     OK nor ABSENT. */
  if (status == KESTROM_ABSENT || !kj_ok(env, status, "key file")) return 0;
  return KJ_JHANDLE(slots);
}

JNIEXPORT void JNICALL Java_org_kestrom_core_Native_keySlotsFree(JNIEnv* env, jclass c,
                                                                 jlong slots) {
  (void)env;
  (void)c;
  /* The handle is not checked with kj_live; the Java side passes only handles it holds open, and
     this one must not be used after the call. */
  kestrom_key_slots_free(KJ_HANDLE(kestrom_key_slots, slots));
}

/* cost_in reads the cost of a new passphrase slot: false, with an
 * IllegalArgumentException whose message is the library's text for the one
 * rule it breaks, for a cost that the library would refuse. */
static bool cost_in(JNIEnv* env, jlong t, jlong m, jint l, kestrom_passphrase_cost* cost) {
  *cost = to_cost(t, m, l);
  /* The check is made here, before any key or passphrase is read, so a refused cost costs no
     conversion and no Argon2id run. */
  const kestrom_cost_rule rule = kestrom_passphrase_cost_check(cost);
  if (rule == KESTROM_COST_USABLE) return true;
  kj_throw(env, KJ_ILLEGAL_ARGUMENT, kestrom_cost_rule_text(rule));
  return false;
}

/* What a passphrase call refuses once its cost passed cost_in. */
static const char passphrase_refused[] = "a passphrase slot needs a passphrase";

JNIEXPORT jboolean JNICALL Java_org_kestrom_core_Native_keySlotsAddPassphrase(
    JNIEnv* env, jclass c, jlong slots, jbyteArray key_array, jlong storage_key, jstring passphrase,
    jlong t, jlong m, jint l) {
  (void)c;
  kestrom_passphrase_cost cost;
  /* Liveness and cost are checked first: both can fail with nothing yet to release. */
  if (!kj_live(env, slots) || !cost_in(env, t, m, l, &cost)) return JNI_FALSE;
  kj_key key;
  kj_text text;
  if (!kj_key_in(env, key_array, storage_key, &key)) {
    kj_key_done(&key);
    return JNI_FALSE;
  }
  /* A failed conversion leaves no text to release, but the key from kj_key_in still needs
     kj_key_done. */
  if (!kj_passphrase_in(env, passphrase, &text, "passphrase")) {
    kj_key_done(&key);
    return JNI_FALSE;
  }
  bool added = false;
  const kestrom_status status = kestrom_key_slots_add_passphrase(
      KJ_HANDLE(kestrom_key_slots, slots), key.bytes, text.bytes, text.len, &cost, &added);
  /* Passphrase and key are wiped before kj_ok, which may throw. */
  kj_text_done(&text);
  kj_key_done(&key);
  /* Gives true only when the status is KESTROM_OK and the library reports a slot added; a
     KESTROM_INVALID_ARGUMENT carries passphrase_refused as its context. */
  return kj_ok(env, status, passphrase_refused) && added ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jstring JNICALL Java_org_kestrom_core_Native_keySlotsAddRecoveryCode(
    JNIEnv* env, jclass c, jlong slots, jbyteArray key_array, jlong storage_key) {
  (void)c;
  if (!kj_live(env, slots)) return NULL;
  kj_key key;
  if (!kj_key_in(env, key_array, storage_key, &key)) {
    kj_key_done(&key);
    return NULL;
  }
  /* One byte more than the code, for the terminating NUL of NewStringUTF. */
  char code[KESTROM_RECOVERY_CODE_LENGTH + 1];
  size_t code_len = 0;
  bool added = false;
  const kestrom_status status =
      kestrom_key_slots_add_recovery_code(KJ_HANDLE(kestrom_key_slots, slots), key.bytes, code,
                                          KESTROM_RECOVERY_CODE_LENGTH, &code_len, &added);
  kj_key_done(&key);
  jstring result = NULL;
  /* The bound on code_len keeps the NUL inside code: code_len == KESTROM_RECOVERY_CODE_LENGTH puts
     it in the last byte, the one kept spare. */
  if (kj_ok(env, status, "key slots") && added && code_len <= KESTROM_RECOVERY_CODE_LENGTH) {
    code[code_len] = '\0';
    result = (*env)->NewStringUTF(env, code); /* the code is ASCII */
  }
  /* Wiped on every path, whether or not a string was made; NewStringUTF builds a new Java string,
     which may be NULL with an OutOfMemoryError pending. */
  kj_wipe(code, sizeof code);
  return result;
}

JNIEXPORT jboolean JNICALL Java_org_kestrom_core_Native_keySlotsAddDeviceKey(
    JNIEnv* env, jclass c, jlong slots, jbyteArray key_array, jlong storage_key,
    jbyteArray device_key_array) {
  (void)c;
  if (!kj_live(env, slots)) return JNI_FALSE;
  uint8_t device_key[KESTROM_DEVICE_KEY_SIZE];
  kj_key key;
  /* Short-circuit: when kj_key_in fails, kj_fixed_in does not run, and device_key is wiped anyway. */
  if (!kj_key_in(env, key_array, storage_key, &key) ||
      !kj_fixed_in(env, device_key_array, sizeof device_key, device_key,
                   "the device key is not of a device key's size")) {
    /* Both clean-ups run whichever input failed, so neither the key copy nor any device key bytes
       stay on the stack. */
    kj_key_done(&key);
    kj_wipe(device_key, sizeof device_key);
    return JNI_FALSE;
  }
  bool added = false;
  const kestrom_status status = kestrom_key_slots_add_device_key(
      KJ_HANDLE(kestrom_key_slots, slots), key.bytes, device_key, &added);
  kj_key_done(&key);
  kj_wipe(device_key, sizeof device_key);
  return kj_ok(env, status, "key slots") && added ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_org_kestrom_core_Native_keySlotsRemove(JNIEnv* env, jclass c,
                                                                       jlong slots, jint index) {
  (void)c;
  /* A negative index returns false with nothing thrown, like a slot the library did not remove;
     past this check the cast to size_t keeps the number. */
  if (!kj_live(env, slots) || index < 0) return JNI_FALSE;
  bool removed = false;
  const kestrom_status status =
      kestrom_key_slots_remove(KJ_HANDLE(kestrom_key_slots, slots), (size_t)index, &removed);
  return kj_ok(env, status, "key slots") && removed ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_keySlotsCount(JNIEnv* env, jclass c,
                                                                  jlong slots) {
  (void)c;
  if (!kj_live(env, slots)) return 0;
  size_t count = 0;
  /* The handle is cast to const: counting does not change the set. */
  if (!kj_ok(env, kestrom_key_slots_count(KJ_HANDLE(const kestrom_key_slots, slots), &count),
             "key slots")) {
    return 0;
  }
  return (jint)count; /* at most KESTROM_MAX_SLOTS */
}

JNIEXPORT jobject JNICALL Java_org_kestrom_core_Native_keySlotsSlot(JNIEnv* env, jclass c,
                                                                    jlong slots, jint index) {
  (void)c;
  if (!kj_live(env, slots)) return NULL;
  /* The same text as the context kj_ok gets below, so an index refused on either side reads alike. */
  if (index < 0) {
    kj_throw(env, KJ_ILLEGAL_ARGUMENT, "the slot index is out of range");
    return NULL;
  }
  kestrom_slot_info info;
  const kestrom_status status =
      kestrom_key_slots_slot(KJ_HANDLE(const kestrom_key_slots, slots), (size_t)index, &info);
  if (!kj_ok(env, status, "the slot index is out of range")) return NULL;
  /* kj_new_slot_info may return NULL with its own exception pending. */
  return kj_new_slot_info(env, &info);
}

JNIEXPORT jbyteArray JNICALL Java_org_kestrom_core_Native_keySlotsToBytes(JNIEnv* env, jclass c,
                                                                          jlong slots) {
  (void)c;
  if (!kj_live(env, slots)) return NULL;
  const kestrom_key_slots* s = KJ_HANDLE(const kestrom_key_slots, slots);
  size_t size = 0;
  /* The size is asked for first, so the Java array can be made before any array is held. */
  if (!kj_ok(env, kestrom_key_slots_file_size(s, &size), "key slots")) return NULL;
  /* Checked here for a message of its own; kj_new_output, called with empty_allowed false, would
     refuse 0 too, but as an input too long. */
  if (size == 0) {
    kj_throw(env, KJ_ILLEGAL_STATE, "a set with no slot has no key file");
    return NULL;
  }
  kj_borrowed out;
  /* Allocated before kj_borrowed_get, since no JNI allocation may happen while an array is held
     critically. */
  if (!kj_new_output(env, &out, size, false)) return NULL;
  kestrom_status status = KESTROM_OUT_OF_MEMORY;
  size_t out_len = 0;
  if (kj_borrowed_get(env, &out)) {
    /* out.len is the new array's length, the size asked for above, so the library writes into
       exactly the room it reported. */
    status = kestrom_key_slots_to_bytes(s, out.bytes, (size_t)out.len, &out_len);
  }
  /* Written back to the Java array even when status is not OK; the array is then dropped by
     returning NULL. */
  kj_borrowed_release_output(env, &out);
  return kj_ok(env, status, "key slots") ? out.array : NULL;
}

/* unlocked gives the handle an unlock made: 0, with nothing thrown, when no
 * slot opened. */
static jlong unlocked(JNIEnv* env, kestrom_status status, kestrom_storage_key* key) {
  /* KESTROM_ABSENT, no slot opening (a wrong passphrase, code or device key), gives 0 with nothing
     thrown; an error status throws and gives 0 too. */
  if (status == KESTROM_ABSENT || !kj_ok(env, status, "key slots")) return 0;
  return KJ_JHANDLE(key);
}

JNIEXPORT jlong JNICALL Java_org_kestrom_core_Native_keySlotsUnlockWithPassphrase(
    JNIEnv* env, jclass c, jlong slots, jstring passphrase, jlong max_t, jlong max_m, jint max_l,
    jlong max_w) {
  (void)c;
  kj_text text;
  /* Short-circuit: the passphrase is converted only for a live handle, so a false return here has
     no text to release. */
  if (!kj_live(env, slots) || !kj_passphrase_in(env, passphrase, &text, "passphrase")) return 0;
  const kestrom_unlock_limits limits = to_limits(max_t, max_m, max_l, max_w);
  kestrom_storage_key* key = NULL;
  /* Blocks while Argon2id runs; every slot's cost and the work in all are held to limits, and
     max_w = -1 leaves only the per-slot bounds. */
  const kestrom_status status = kestrom_key_slots_unlock_with_passphrase_within(
      KJ_HANDLE(const kestrom_key_slots, slots), text.bytes, text.len, &limits, &key);
  /* Wiped before unlocked may throw. */
  kj_text_done(&text);
  return unlocked(env, status, key);
}

JNIEXPORT jlong JNICALL Java_org_kestrom_core_Native_keySlotsUnlockWithRecoveryCode(JNIEnv* env,
                                                                                    jclass c,
                                                                                    jlong slots,
                                                                                    jstring code) {
  (void)c;
  if (!kj_live(env, slots)) return 0;
  kj_text text;
  const kj_text_result result = kj_text_in(env, code, &text, "code");
  if (result == KJ_TEXT_FAILED) return 0;
  kestrom_storage_key* key = NULL;
  /* A string with an unpaired surrogate is no recovery code: no slot opens. */
  const kestrom_status status =
      result == KJ_TEXT_OK
          ? kestrom_key_slots_unlock_with_recovery_code(KJ_HANDLE(const kestrom_key_slots, slots),
                                                        text.bytes, text.len, &key)
          : KESTROM_ABSENT;
  kj_text_done(&text);
  return unlocked(env, status, key);
}

JNIEXPORT jlong JNICALL Java_org_kestrom_core_Native_keySlotsUnlockWithDeviceKey(
    JNIEnv* env, jclass c, jlong slots, jbyteArray device_key_array) {
  (void)c;
  if (!kj_live(env, slots)) return 0;
  uint8_t device_key[KESTROM_DEVICE_KEY_SIZE];
  /* A failed copy returns 0 with the exception kj_fixed_in threw. */
  if (!kj_fixed_in(env, device_key_array, sizeof device_key, device_key,
                   "the device key is not of a device key's size")) {
    return 0;
  }
  kestrom_storage_key* key = NULL;
  const kestrom_status status = kestrom_key_slots_unlock_with_device_key(
      KJ_HANDLE(const kestrom_key_slots, slots), device_key, &key);
  /* Wiped before unlocked, which may throw. */
  kj_wipe(device_key, sizeof device_key);
  return unlocked(env, status, key);
}

JNIEXPORT jboolean JNICALL Java_org_kestrom_core_Native_keySlotsChangePassphrase(
    JNIEnv* env, jclass c, jlong slots, jstring old_passphrase, jstring new_passphrase, jlong t,
    jlong m, jint l, jlong max_t, jlong max_m, jint max_l, jlong max_w) {
  (void)c;
  kestrom_passphrase_cost cost;
  /* The new cost is checked before either passphrase is converted. */
  if (!kj_live(env, slots) || !cost_in(env, t, m, l, &cost)) return JNI_FALSE;
  kj_text old_text, new_text;
  /* The first conversion failing leaves nothing to release. */
  if (!kj_passphrase_in(env, old_passphrase, &old_text, "oldPassphrase")) return JNI_FALSE;
  /* When the new passphrase fails, the old one, already in native memory, is wiped and freed. */
  if (!kj_passphrase_in(env, new_passphrase, &new_text, "newPassphrase")) {
    kj_text_done(&old_text);
    return JNI_FALSE;
  }
  const kestrom_unlock_limits limits = to_limits(max_t, max_m, max_l, max_w);
  bool changed = false;
  const kestrom_status status = kestrom_key_slots_change_passphrase_within(
      KJ_HANDLE(kestrom_key_slots, slots), old_text.bytes, old_text.len, new_text.bytes,
      new_text.len, &cost, &limits, &changed);
  /* Both passphrases are wiped before kj_ok may throw; the order of the two releases does not
     matter. */
  kj_text_done(&new_text);
  kj_text_done(&old_text);
  return kj_ok(env, status, passphrase_refused) && changed ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_org_kestrom_core_Native_keySlotsRaisePassphraseCost(
    JNIEnv* env, jclass c, jlong slots, jstring passphrase, jlong t, jlong m, jint l, jlong max_t,
    jlong max_m, jint max_l, jlong max_w) {
  (void)c;
  kestrom_passphrase_cost cost;
  kj_text text;
  /* Short-circuit: text is set only when every check before it passed, so each false path returns
     with nothing to release. */
  if (!kj_live(env, slots) || !cost_in(env, t, m, l, &cost) ||
      !kj_passphrase_in(env, passphrase, &text, "passphrase")) {
    return JNI_FALSE;
  }
  const kestrom_unlock_limits limits = to_limits(max_t, max_m, max_l, max_w);
  bool raised = false;
  const kestrom_status status = kestrom_key_slots_raise_passphrase_cost_within(
      KJ_HANDLE(kestrom_key_slots, slots), text.bytes, text.len, &cost, &limits, &raised);
  /* Wiped before kj_ok may throw. */
  kj_text_done(&text);
  /* True only when the status is KESTROM_OK and the library reports the cost raised. */
  return kj_ok(env, status, passphrase_refused) && raised ? JNI_TRUE : JNI_FALSE;
}

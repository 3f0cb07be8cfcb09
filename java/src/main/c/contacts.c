/*
 * contacts.c: the native methods of Contacts, the contact book.
 */
#include "kestrom_jni.h"

#include <limits.h>
#include <stdlib.h>

/* Gives 0 when the C call fails, with the exception that kj_ok raises from its status; otherwise
   the new book as a Java long, the handle that contactsFree takes back. */
JNIEXPORT jlong JNICALL Java_org_kestrom_core_Native_contactsNew(JNIEnv* env, jclass c) {
  (void)c;
  kestrom_contacts* book = NULL;
  if (!kj_ok(env, kestrom_contacts_new(&book), "contacts")) return 0;
  return KJ_JHANDLE(book);
}

/* Reader passed to kj_from_blob: it stores whatever pointer the C call left in book, whatever the
   status, and hands the status back for the caller to judge. */
static kestrom_status read_book(const uint8_t* key, const uint8_t* blob, size_t blob_len,
                                jlong* out) {
  kestrom_contacts* book = NULL;
  const kestrom_status status = kestrom_contacts_from_encrypted(key, blob, blob_len, &book);
  *out = KJ_JHANDLE(book);
  return status;
}

JNIEXPORT jlong JNICALL Java_org_kestrom_core_Native_contactsFromEncrypted(JNIEnv* env, jclass c,
                                                                           jbyteArray key_array,
                                                                           jlong storage_key,
                                                                           jbyteArray blob_array) {
  (void)c;
  /* kj_from_blob gets the key (array or storage_key) and the blob, with read_book as the call that
     turns them into a book handle. */
  return kj_from_blob(env, key_array, storage_key, blob_array, read_book);
}

JNIEXPORT void JNICALL Java_org_kestrom_core_Native_contactsFree(JNIEnv* env, jclass c,
                                                                 jlong book) {
  (void)env;
  (void)c;
  /* No liveness check and no exception here: the handle goes straight to the C free. */
  kestrom_contacts_free(KJ_HANDLE(kestrom_contacts, book));
}

JNIEXPORT jboolean JNICALL Java_org_kestrom_core_Native_isValidName(JNIEnv* env, jclass c,
                                                                    jstring name) {
  (void)c;
  kj_text text;
  const kj_text_result result = kj_text_in(env, name, &text, "name");
  if (result == KJ_TEXT_FAILED) return JNI_FALSE;
  bool valid = false;
  /* A result other than KJ_TEXT_OK or KJ_TEXT_FAILED skips the C check: status stays KESTROM_OK
     and valid false, so the answer is a plain false with no exception. */
  const kestrom_status status =
      result == KJ_TEXT_OK ? kestrom_is_valid_name(text.bytes, text.len, &valid) : KESTROM_OK;
  kj_text_done(&text);
  /* kj_ok runs first, so a failing status throws and gives false; JNI_TRUE needs both a clean
     status and valid set by the C call. */
  return kj_ok(env, status, "name") && valid ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jobject JNICALL Java_org_kestrom_core_Native_contactsVerifyOrPin(JNIEnv* env, jclass c,
                                                                           jlong book, jstring name,
                                                                           jbyteArray peer_array) {
  (void)c;
  uint8_t peer[KESTROM_PUBLIC_KEY_SIZE];
  kj_text text;
  /* The name is taken last, so the earlier failures return with no text to release; kj_text_done
     is needed only once kj_name_in has succeeded. */
  if (!kj_live(env, book) ||
      !kj_fixed_in(env, peer_array, sizeof peer, peer,
                   "the peer's key is not of a public key's size") ||
      !kj_name_in(env, name, &text, "name")) {
    return NULL;
  }
  /* The pinned buffer is read only when the result comes back as KESTROM_PIN_CHANGED; for any
     other result it is left unread. */
  kestrom_pin_result result = KESTROM_PIN_NEW;
  uint8_t pinned[KESTROM_PUBLIC_KEY_SIZE];
  const kestrom_status status = kestrom_contacts_verify_or_pin(
      KJ_HANDLE(kestrom_contacts, book), text.bytes, text.len, peer, &result, pinned);
  kj_text_done(&text);
  /* This one context message goes with whatever failing status the C call returns. */
  if (!kj_ok(env, status,
             "the name cannot be pinned: not UTF-8, or longer than the longest name")) {
    return NULL;
  }
  jbyteArray pinned_array = NULL;
  /* Only a changed pin carries the key already on record; every other result goes to
     kj_new_pin_check with a null array. */
  if (result == KESTROM_PIN_CHANGED) {
    pinned_array = kj_new_bytes(env, pinned, sizeof pinned);
    if (pinned_array == NULL) return NULL;
  }
  return kj_new_pin_check(env, result, pinned_array);
}

/* The book's changes that take a name and a 32-byte key and answer yes or
 * no. */
typedef enum name_key_change { ESTABLISH_ROOT, MARK_VERIFIED, REPLACE_KEY } name_key_change;

/* Shared by establishRoot, markVerified and replaceKey: all three read a key of KESTROM_KEY_SIZE
   bytes, and only the size message differs with the change. */
static jboolean name_key_call(JNIEnv* env, name_key_change change, jlong book, jstring name,
                              jbyteArray key_array) {
  uint8_t key[KESTROM_KEY_SIZE];
  kj_text text;
  if (!kj_live(env, book) ||
      !kj_fixed_in(env, key_array, sizeof key, key,
                   change == ESTABLISH_ROOT ? "the root is not of a root's size"
                                            : "the public key is not of a public key's size") ||
      !kj_name_in(env, name, &text, "name")) {
    /* Wiped on this path too, since kj_fixed_in may already have copied the key in before the name
       check failed. */
    kj_wipe(key, sizeof key);
    return JNI_FALSE;
  }
  kestrom_contacts* b = KJ_HANDLE(kestrom_contacts, book);
  bool done = false;
  kestrom_status status = KESTROM_OK;
  /* Exactly one C change runs; done carries its yes or no, and status stays KESTROM_OK only if
     that call returns it. */
  switch (change) {
    case ESTABLISH_ROOT:
      status = kestrom_contacts_establish_root(b, text.bytes, text.len, key, &done);
      break;
    case MARK_VERIFIED:
      status = kestrom_contacts_mark_verified(b, text.bytes, text.len, key, &done);
      break;
    case REPLACE_KEY:
      status = kestrom_contacts_replace_key(b, text.bytes, text.len, key, &done);
      break;
  }
  kj_text_done(&text);
  kj_wipe(key, sizeof key);
  /* True only when the status is clean and the C call reported the change done; a failing status
     throws through kj_ok. */
  return kj_ok(env, status, "name") && done ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_org_kestrom_core_Native_contactsEstablishRoot(JNIEnv* env, jclass c,
                                                                              jlong book,
                                                                              jstring name,
                                                                              jbyteArray root) {
  (void)c;
  return name_key_call(env, ESTABLISH_ROOT, book, name, root);
}

JNIEXPORT jboolean JNICALL Java_org_kestrom_core_Native_contactsMarkVerified(JNIEnv* env, jclass c,
                                                                             jlong book,
                                                                             jstring name,
                                                                             jbyteArray key) {
  (void)c;
  return name_key_call(env, MARK_VERIFIED, book, name, key);
}

JNIEXPORT jboolean JNICALL Java_org_kestrom_core_Native_contactsReplaceKey(JNIEnv* env, jclass c,
                                                                           jlong book, jstring name,
                                                                           jbyteArray peer) {
  (void)c;
  return name_key_call(env, REPLACE_KEY, book, name, peer);
}

JNIEXPORT jboolean JNICALL Java_org_kestrom_core_Native_contactsForget(JNIEnv* env, jclass c,
                                                                       jlong book, jstring name) {
  (void)c;
  kj_text text;
  /* Book and name checked before anything is taken, so this early return has no text to release. */
  if (!kj_live(env, book) || !kj_name_in(env, name, &text, "name")) return JNI_FALSE;
  bool forgotten = false;
  const kestrom_status status =
      kestrom_contacts_forget(KJ_HANDLE(kestrom_contacts, book), text.bytes, text.len, &forgotten);
  kj_text_done(&text);
  return kj_ok(env, status, "name") && forgotten ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jbyteArray JNICALL Java_org_kestrom_core_Native_contactsRoot(JNIEnv* env, jclass c,
                                                                       jlong book, jstring name) {
  (void)c;
  kj_text text;
  if (!kj_live(env, book) || !kj_name_in(env, name, &text, "name")) return NULL;
  uint8_t root[KESTROM_ROOT_SIZE];
  bool present = false;
  const kestrom_status status = kestrom_contacts_root(KJ_HANDLE(const kestrom_contacts, book),
                                                      text.bytes, text.len, root, &present);
  kj_text_done(&text);
  jbyteArray result = NULL;
  /* result stays NULL both on a failing status, which has thrown, and on a name with no root,
     which has not. */
  if (kj_ok(env, status, "name") && present) result = kj_new_bytes(env, root, sizeof root);
  /* The root copy on the stack is wiped whether or not it reached a Java array. */
  kj_wipe(root, sizeof root);
  return result;
}

JNIEXPORT jobject JNICALL Java_org_kestrom_core_Native_contactsFind(JNIEnv* env, jclass c,
                                                                    jlong book, jstring name) {
  (void)c;
  kj_text text;
  if (!kj_live(env, book) || !kj_name_in(env, name, &text, "name")) return NULL;
  kestrom_entry entry;
  bool found = false;
  const kestrom_status status = kestrom_contacts_find(KJ_HANDLE(const kestrom_contacts, book),
                                                      text.bytes, text.len, &entry, &found);
  jobject result = NULL;
  /* The entry is built from text.bytes, so it runs before kj_text_done releases the name. */
  if (kj_ok(env, status, "name") && found) result = kj_new_entry(env, text.bytes, text.len, &entry);
  kj_text_done(&text);
  kj_wipe(&entry, sizeof entry);
  return result;
}

JNIEXPORT jint JNICALL Java_org_kestrom_core_Native_contactsCount(JNIEnv* env, jclass c,
                                                                  jlong book) {
  (void)c;
  if (!kj_live(env, book)) return 0;
  size_t count = 0;
  if (!kj_ok(env, kestrom_contacts_count(KJ_HANDLE(const kestrom_contacts, book), &count),
             "contacts")) {
    return 0;
  }
  /* A count past INT_MAX, such as 2147483648 contacts, cannot be a jint, so it throws an internal
     error and gives 0. */
  if (count > (size_t)INT_MAX) {
    kj_throw_status(env, KESTROM_INTERNAL_ERROR, "more contacts than a Java int counts");
    return 0;
  }
  return (jint)count;
}

/* next_entry makes the entry after |cursor| of |book| and moves the cursor
 * to it: *item NULL, with KESTROM_OK, when no name comes after, and NULL
 * with an exception pending when the entry cannot be made. The name goes
 * into a buffer on the stack; one longer than it is read again, the cursor
 * unmoved, into exactly the bytes it needs. */
static kestrom_status next_entry(JNIEnv* env, const kestrom_contacts* book,
                                 kestrom_contacts_cursor* cursor, jobject* item) {
  *item = NULL;
  /* Names up to 256 bytes fit here with no heap allocation. */
  char local[256];
  char* name = local;
  size_t name_len = 0;
  kestrom_entry entry;
  bool found = false;
  kestrom_status status =
      kestrom_contacts_next(book, cursor, local, sizeof local, &name_len, &entry, &found);
  /* On KESTROM_BUFFER_TOO_SMALL, name_len holds the size needed: a 300-byte name gives 300, a
     malloc of 300 and a second call that fills it. */
  if (status == KESTROM_BUFFER_TOO_SMALL) {
    name = malloc(name_len);
    /* A failed malloc becomes KESTROM_OUT_OF_MEMORY with no exception here; the caller's kj_ok
       turns it into one. */
    status = name == NULL
                 ? KESTROM_OUT_OF_MEMORY
                 : kestrom_contacts_next(book, cursor, name, name_len, &name_len, &entry, &found);
  }
  /* An entry is made only on a clean status with a name found; otherwise *item stays NULL. */
  if (status == KESTROM_OK && found) *item = kj_new_entry(env, name, name_len, &entry);
  kj_wipe(&entry, sizeof entry);
  /* Only a heap buffer is freed; local belongs to this stack frame. */
  if (name != local) free(name);
  return status;
}

/* contactsEntries walks the whole book with a cursor of its own, freed
 * before return, into an array of entries in name order. */
JNIEXPORT jobjectArray JNICALL Java_org_kestrom_core_Native_contactsEntries(JNIEnv* env, jclass c,
                                                                            jlong book) {
  (void)c;
  if (!kj_live(env, book)) return NULL;
  const kestrom_contacts* b = KJ_HANDLE(const kestrom_contacts, book);
  size_t count = 0;
  if (!kj_ok(env, kestrom_contacts_count(b, &count), "contacts")) return NULL;
  /* Checked before the array is made, since jsize cannot hold a larger count. */
  if (count > (size_t)INT_MAX) {
    kj_throw_status(env, KESTROM_INTERNAL_ERROR, "more contacts than a Java array holds");
    return NULL;
  }
  /* The array is sized from the count before the walk, so the walk must fill exactly that many
     slots. */
  jobjectArray entries = kj_new_entry_array(env, (jsize)count);
  if (entries == NULL) return NULL;
  kestrom_contacts_cursor* cursor = NULL;
  /* A cursor that cannot be made returns NULL, with the exception from kj_ok, before any entry is
     read. */
  if (!kj_ok(env, kestrom_contacts_cursor_new(&cursor), "contacts")) return NULL;
  jsize made = 0;
  kestrom_status status = KESTROM_OK;
  /* The walk stops at count or at the first NULL item, which comes from the end of the book, a
     failing status or an entry that could not be made. */
  while (made < (jsize)count) {
    jobject item = NULL;
    status = next_entry(env, b, cursor, &item);
    if (item == NULL) break;
    (*env)->SetObjectArrayElement(env, entries, made++, item);
    (*env)->DeleteLocalRef(env, item);
  }
  /* The cursor is freed on every path that reached its creation, before any result is judged. */
  kestrom_contacts_cursor_free(cursor);
  /* A failing status throws here; a pending exception from building an entry also gives NULL. */
  if (!kj_ok(env, status, "contacts") || (*env)->ExceptionCheck(env)) return NULL;
  /* A clean status with fewer entries than counted, such as 4 of 5 before no name comes after, is
     an internal error rather than a short array. */
  if (made != (jsize)count) {
    kj_throw_status(env, KESTROM_INTERNAL_ERROR, "the book gave fewer entries than it counts");
    return NULL;
  }
  return entries;
}

JNIEXPORT jbyteArray JNICALL Java_org_kestrom_core_Native_contactsToEncrypted(JNIEnv* env, jclass c,
                                                                              jlong book,
                                                                              jbyteArray key_array,
                                                                              jlong storage_key) {
  (void)c;
  if (!kj_live(env, book)) return NULL;
  const kestrom_contacts* b = KJ_HANDLE(const kestrom_contacts, book);
  size_t size = 0;
  /* The blob size comes first, so the output array can be made at its exact size before the key is
     read. */
  if (!kj_ok(env, kestrom_contacts_blob_size(b, &size), "contacts")) return NULL;
  kj_borrowed out;
  if (!kj_new_output(env, &out, size, false)) return NULL;
  kj_key key;
  /* kj_key_done runs even when kj_key_in fails, as the key's cleanup on every path. */
  if (!kj_key_in(env, key_array, storage_key, &key)) {
    kj_key_done(&key);
    return NULL;
  }
  /* Starts as out-of-memory, so a failed kj_borrowed_get is reported through kj_ok without the C
     call running. */
  kestrom_status status = KESTROM_OUT_OF_MEMORY;
  size_t out_len = 0;
  if (kj_borrowed_get(env, &out)) {
    status = kestrom_contacts_to_encrypted(b, key.bytes, out.bytes, (size_t)out.len, &out_len);
  }
  /* The output is released and the key finished before kj_ok, which may call into Java to build
     the exception. */
  kj_borrowed_release_output(env, &out);
  kj_key_done(&key);
  /* The array is returned only on a clean status; otherwise NULL with the exception pending. */
  return kj_ok(env, status, "contacts") ? out.array : NULL;
}

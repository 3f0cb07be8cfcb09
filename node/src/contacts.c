/* contacts.c: the class Contacts, over kestrom_contacts. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "addon.h"

/* A handle that kn_take_adopted gives for KN_CONTACTS is wrapped as it is. Without one, a plain
   new Contacts() gets a book of its own from kestrom_contacts_new. Returning NULL from the
   callback leaves new with this_arg, which is now wrapped. */
static napi_value contacts_constructor(napi_env env, napi_callback_info info) {
  napi_value this_arg = NULL;
  napi_value new_target = NULL;
  size_t argc = 0;
  KN_CALL(env, napi_get_cb_info(env, info, &argc, NULL, &this_arg, NULL));
  KN_CALL(env, napi_get_new_target(env, info, &new_target));
  /* napi_get_new_target gives NULL for a plain call, so Contacts() without new is refused before
     any book is made. */
  if (new_target == NULL) {
    return kn_type_error(env, "Class constructor Contacts cannot be invoked without 'new'");
  }
  void* handle = kn_take_adopted(env, KN_CONTACTS);
  if (handle == NULL) {
    kestrom_contacts* book = NULL;
    const kestrom_status status = kestrom_contacts_new(&book);
    if (status != KESTROM_OK) return kn_throw_status(env, status);
    handle = book;
  }
  kn_wrap_new(env, this_arg, KN_CONTACTS, handle);
  return NULL;
}

/* Contacts.fromEncrypted(storageKey, blob): the book, or null. */
static napi_value contacts_from_encrypted(napi_env env, napi_callback_info info) {
  napi_value argv[2];
  kn_key key;
  kn_bytes blob;
  /* kn_get_key accepts either a StorageKey or a view of exactly kestrom_key_size() bytes, and
     key.bytes points at whichever was given. */
  if (!kn_args(env, info, 2, argv, NULL) || !kn_get_key(env, argv[0], "storageKey", &key) ||
      !kn_get_bytes(env, argv[1], "blob", &blob)) {
    return NULL;
  }
  kestrom_contacts* book = NULL;
  const kestrom_status status =
      kestrom_contacts_from_encrypted(key.bytes, blob.data, blob.len, &book);
  /* KESTROM_ABSENT is the one status that becomes null; every other failure throws. */
  if (status == KESTROM_ABSENT) return kn_null(env);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  return kn_adopt(env, KN_CONTACTS, book);
}

/* set_fields defines read-only, enumerable data properties on |object|: a
 * definition, so no setter on Object.prototype runs. */
static bool set_fields(napi_env env, napi_value object, size_t count, const char* const* names,
                       const napi_value* values) {
  /* There is room for three descriptors only, so count must be at most 3: new_entry passes 3 and
     verifyOrPin passes 1 or 2. */
  napi_property_descriptor fields[3];
  for (size_t i = 0; i < count; ++i) {
    fields[i] = (napi_property_descriptor){names[i], NULL, NULL, NULL, NULL, values[i],
                                           napi_enumerable, NULL};
  }
  /* All fields are defined in one napi_define_properties call. On failure kn_check_napi throws and
     the caller gets false. */
  return kn_check_napi(env, napi_define_properties(env, object, count, fields),
                       "napi_define_properties");
}

/* new_entry makes the Entry {pubkey, verified, root} of |entry|. */
static napi_value new_entry(napi_env env, const kestrom_entry* entry) {
  static const char* const names[] = {"pubkey", "verified", "root"};
  napi_value values[3];
  /* As many bytes as the entry's fields hold: the header's sizes, which
   * kestrom_public_key_size and kestrom_root_size give. */
  uint8_t* out = NULL;
  /* The pubkey bytes are copied out, not shared, so the JavaScript array outlives the
     kestrom_entry that contacts_find and free_walked wipe afterwards. */
  values[0] = kn_new_bytes(env, sizeof entry->pubkey, &out);
  if (values[0] == NULL) return NULL;
  memcpy(out, entry->pubkey, sizeof entry->pubkey);
  values[1] = kn_boolean(env, entry->verified);
  if (values[1] == NULL) return NULL;
  /* Without has_root the entry's root bytes are never read, and the Entry's root is null. */
  if (entry->has_root) {
    values[2] = kn_new_bytes(env, sizeof entry->root, &out);
    if (values[2] == NULL) return NULL;
    memcpy(out, entry->root, sizeof entry->root);
  } else {
    values[2] = kn_null(env);
    if (values[2] == NULL) return NULL;
  }
  /* The object is made only after all three values exist, so an early failure builds no
     half-filled Entry. */
  napi_value object = NULL;
  KN_CALL(env, napi_create_object(env, &object));
  return set_fields(env, object, 3, names, values) ? object : NULL;
}

/* get_name reads a contact's name. */
static bool get_name(napi_env env, napi_value value, kn_text* name) {
  /* Every method reads its name through kn_get_text. A string with a lone surrogate is therefore
     refused with a RangeError before the book is touched. name.len counts UTF-8 bytes without the
     terminator. */
  return kn_get_text(env, value, "name", name);
}

/* book_of gives the book that |this_arg| is, open for |access|. */
static kn_object* book_of(napi_env env, napi_value this_arg, kn_access access) {
  /* Queries ask for KN_READ and methods that alter the book ask for KN_CHANGE. Callers treat NULL
     as failure and return at once. */
  return kn_unwrap(env, this_arg, KN_CONTACTS, access, "this");
}

/* verifyOrPin(name, peer): {kind: 'new'}, {kind: 'known'} or {kind:
 * 'changed', pinned}. */
static napi_value contacts_verify_or_pin(napi_env env, napi_callback_info info) {
  napi_value argv[2];
  napi_value this_arg = NULL;
  const uint8_t* peer = NULL;
  kn_text name;
  /* From here on name may own heap memory, so every later failure goes through done, which wipes
     and releases it. */
  if (!kn_args(env, info, 2, argv, &this_arg) || !get_name(env, argv[0], &name)) return NULL;
  napi_value result = NULL;
  /* peer must be exactly kestrom_public_key_size() bytes; any other length is a RangeError. */
  if (!kn_get_fixed(env, argv[1], "peer", kestrom_public_key_size(), &peer)) goto done;
  /* The limit is on UTF-8 bytes, not JavaScript characters. For example, 10 characters outside the
     BMP count as 40 bytes. */
  if (name.len > kestrom_max_name_size()) {
    char message[96];
    snprintf(message, sizeof message, "name must be at most %zu bytes of UTF-8, not %zu",
             kestrom_max_name_size(), name.len);
    kn_range_error(env, message);
    goto done;
  }
  /* The name and peer are checked before the book is opened for change, so a bad argument never
     reaches it. */
  kn_object* book = book_of(env, this_arg, KN_CHANGE);
  if (book == NULL) goto done;
  uint8_t* pinned_bytes = NULL;
  /* The array for the pinned key is made before the call, so the library writes straight into
     JavaScript memory. It is attached to the result only for a changed key. */
  napi_value pinned = kn_new_bytes(env, kestrom_public_key_size(), &pinned_bytes);
  if (pinned == NULL) goto done;
  kestrom_pin_result pin;
  const kestrom_status status =
      kestrom_contacts_verify_or_pin(book->handle, name.data, name.len, peer, &pin, pinned_bytes);
  if (status != KESTROM_OK) {
    kn_throw_status(env, status);
    goto done;
  }
  const char* kind = NULL;
  /* kind starts NULL and is set only by the three named results. */
  switch (pin) {
    case KESTROM_PIN_NEW:
      kind = "new";
      break;
    case KESTROM_PIN_KNOWN:
      kind = "known";
      break;
    case KESTROM_PIN_CHANGED:
      kind = "changed";
      break;
  }
  if (kind == NULL) {
    /* A result the header does not name: the library's error, not a guess. */
    kn_throw_status(env, (kestrom_status)-1);
    goto done;
  }
  static const char* const names[] = {"kind", "pinned"};
  napi_value values[2];
  napi_value object = NULL;
  if (!kn_check_napi(env, napi_create_string_utf8(env, kind, NAPI_AUTO_LENGTH, &values[0]),
                     "napi_create_string_utf8") ||
      !kn_check_napi(env, napi_create_object(env, &object), "napi_create_object")) {
    goto done;
  }
  values[1] = pinned;
  /* names lists kind first, so a count of 1 defines kind alone and 2 adds pinned. Only
     KESTROM_PIN_CHANGED gets {kind, pinned}; otherwise the pinned array is simply left
     unreferenced. */
  if (set_fields(env, object, pin == KESTROM_PIN_CHANGED ? 2 : 1, names, values)) result = object;
/* Reached on success and on every failure after the name was read; result stays NULL unless the
   object was finished. */
done:
  kn_text_release(&name);
  return result;
}

/* A change of one name with a fixed-size argument of |key_size| bytes, whose
 * C function reports whether it was done: establishRoot, markVerified,
 * replaceKey. */
typedef kestrom_status (*change_fn)(kestrom_contacts*, const char*, size_t, const uint8_t*,
                                    bool*);

/* The order is name first, then the key of key_size bytes, then the book opened for change. The
   bool that change reports becomes the JavaScript result, and a non-OK status throws instead. */
static napi_value change_with_key(napi_env env, napi_callback_info info, const char* key_name,
                                  size_t key_size, change_fn change) {
  napi_value argv[2];
  napi_value this_arg = NULL;
  const uint8_t* key = NULL;
  kn_text name;
  if (!kn_args(env, info, 2, argv, &this_arg) || !get_name(env, argv[0], &name)) return NULL;
  napi_value result = NULL;
  /* A key of the wrong length throws here and the book is never unwrapped; the name is still
     released below. */
  if (kn_get_fixed(env, argv[1], key_name, key_size, &key)) {
    kn_object* book = book_of(env, this_arg, KN_CHANGE);
    if (book != NULL) {
      bool done = false;
      const kestrom_status status = change(book->handle, name.data, name.len, key, &done);
      result = status == KESTROM_OK ? kn_boolean(env, done) : kn_throw_status(env, status);
    }
  }
  kn_text_release(&name);
  return result;
}

static napi_value contacts_establish_root(napi_env env, napi_callback_info info) {
  /* A root must be kestrom_root_size() bytes, and errors call the argument root. */
  return change_with_key(env, info, "root", kestrom_root_size(), kestrom_contacts_establish_root);
}

static napi_value contacts_mark_verified(napi_env env, napi_callback_info info) {
  /* The key to mark is public-key sized and called key in errors. */
  return change_with_key(env, info, "key", kestrom_public_key_size(),
                         kestrom_contacts_mark_verified);
}

static napi_value contacts_replace_key(napi_env env, napi_callback_info info) {
  /* The contact's new key is public-key sized and called peer in errors. */
  return change_with_key(env, info, "peer", kestrom_public_key_size(),
                         kestrom_contacts_replace_key);
}

/* forget(name): whether the name was there. */
static napi_value contacts_forget(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  napi_value this_arg = NULL;
  kn_text name;
  if (!kn_args(env, info, 1, argv, &this_arg) || !get_name(env, argv[0], &name)) return NULL;
  napi_value result = NULL;
  /* forget asks for KN_CHANGE even when it finds nothing to remove. */
  kn_object* book = book_of(env, this_arg, KN_CHANGE);
  if (book != NULL) {
    bool forgotten = false;
    const kestrom_status status =
        kestrom_contacts_forget(book->handle, name.data, name.len, &forgotten);
    /* forgotten is false when the name was not in the book; only a non-OK status throws. */
    result = status == KESTROM_OK ? kn_boolean(env, forgotten) : kn_throw_status(env, status);
  }
  kn_text_release(&name);
  return result;
}

/* root(name): the 32-byte root, or null. */
static napi_value contacts_root(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  napi_value this_arg = NULL;
  kn_text name;
  if (!kn_args(env, info, 1, argv, &this_arg) || !get_name(env, argv[0], &name)) return NULL;
  napi_value result = NULL;
  kn_object* book = book_of(env, this_arg, KN_READ);
  uint8_t* out = NULL;
  /* The output array exists before the call, so the root is written straight into it. When the
     book cannot be opened, no array is made and result stays NULL. */
  napi_value root = book == NULL ? NULL : kn_new_bytes(env, kestrom_root_size(), &out);
  if (root != NULL) {
    bool present = false;
    const kestrom_status status =
        kestrom_contacts_root(book->handle, name.data, name.len, out, &present);
    if (status != KESTROM_OK) {
      kn_throw_status(env, status);
    } else {
      /* A name with no root drops the array just made and gives null. */
      result = present ? root : kn_null(env);
    }
  }
  kn_text_release(&name);
  return result;
}

/* find(name): the Entry, or null. */
static napi_value contacts_find(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  napi_value this_arg = NULL;
  kn_text name;
  if (!kn_args(env, info, 1, argv, &this_arg) || !get_name(env, argv[0], &name)) return NULL;
  napi_value result = NULL;
  kn_object* book = book_of(env, this_arg, KN_READ);
  if (book != NULL) {
    kestrom_entry entry;
    bool found = false;
    const kestrom_status status =
        kestrom_contacts_find(book->handle, name.data, name.len, &entry, &found);
    if (status != KESTROM_OK) {
      kn_throw_status(env, status);
    } else {
      /* new_entry copies what it needs out of entry, so the local can be wiped right after. */
      result = found ? new_entry(env, &entry) : kn_null(env);
    }
    /* entry is wiped on every path past the call, whether a contact was found or not and whatever
       the status. */
    kn_wipe(&entry, sizeof entry);
  }
  kn_text_release(&name);
  return result;
}

/* size: the number of contacts. */
static napi_value contacts_size(napi_env env, napi_callback_info info) {
  napi_value this_arg = NULL;
  /* size is a getter, so kn_args is asked for no arguments. */
  if (!kn_args(env, info, 0, NULL, &this_arg)) return NULL;
  kn_object* book = book_of(env, this_arg, KN_READ);
  if (book == NULL) return NULL;
  size_t count = 0;
  const kestrom_status status = kestrom_contacts_count(book->handle, &count);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  napi_value result = NULL;
  KN_CALL(env, napi_create_double(env, (double)count, &result));
  return result;
}

/* A contact as the walk reads it: its name and its entry, in native memory
 * until every contact is read, so that no JavaScript runs while the book is
 * walked. */
typedef struct walked {
  /* Heap memory owned by this slot and freed by free_walked. It is NULL for a slot the walk never
     filled. */
  char* name;
  /* Byte length of name, which has no terminator. */
  size_t name_len;
  /* Filled by kestrom_contacts_next and wiped by free_walked. */
  kestrom_entry entry;
} walked;

/* Frees and wipes the first count slots. Slots that calloc left zeroed cost nothing, since
   free(NULL) does nothing. */
static void free_walked(walked* contacts, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    free(contacts[i].name);
    kn_wipe(&contacts[i].entry, sizeof contacts[i].entry);
  }
  free(contacts);
}

/* The name buffer each step of the walk tries first: most names fit, and a
 * longer one is read again into a buffer of exactly its size. */
#define KN_NAME_FIRST_TRY 256

/* next_contact reads the contact after |cursor| into |contact|, its name
 * into memory of its own. */
static kestrom_status next_contact(const kestrom_contacts* book, kestrom_contacts_cursor* cursor,
                                   walked* contact, bool* found) {
  /* The first read goes into this stack buffer, so a typical name costs one library call and one
     allocation of its exact size. */
  char first_try[KN_NAME_FIRST_TRY];
  size_t len = 0;
  kestrom_status status = kestrom_contacts_next(book, cursor, first_try, sizeof first_try, &len,
                                                &contact->entry, found);
  /* The walk is over: the status is OK but found is false, and contact is left untouched. */
  if (status == KESTROM_OK && !*found) return status;
  /* Only KESTROM_BUFFER_TOO_SMALL, with len set to the name's full length, leads on to the second
     read. */
  if (status != KESTROM_OK && status != KESTROM_BUFFER_TOO_SMALL) return status;
  /* malloc(0) may give NULL: an empty name takes one byte. */
  contact->name = malloc(len == 0 ? 1 : len);
  /* contact->name stays NULL here, so free_walked can still run over this slot. */
  if (contact->name == NULL) return KESTROM_OUT_OF_MEMORY;
  if (status == KESTROM_OK) {
    if (len > 0) memcpy(contact->name, first_try, len);
  } else {
    /* Too long for the first try: the cursor stayed where it was, so the
     * same contact is read again, into exactly its name's length. */
    const size_t needed = len;
    status =
        kestrom_contacts_next(book, cursor, contact->name, needed, &len, &contact->entry, found);
    /* The second read must return the same contact with the same name length. For example, a
       300-byte name reported by the first try must come back as 300 bytes. Otherwise the step
       fails with status -1, which kn_status_error reports as an unexpected status. */
    if (status == KESTROM_OK && (!*found || len != needed)) status = (kestrom_status)-1;
  }
  /* name_len is set even on failure, and free_walked wipes the entry and frees the name either
     way. */
  contact->name_len = len;
  return status;
}

/* walk reads every contact of |book| in name order into *out. */
static kestrom_status walk(const kestrom_contacts* book, walked** out, size_t* out_count) {
  *out = NULL;
  *out_count = 0;
  /* The count fixes the array's size up front, and the walk reads at most that many contacts. */
  size_t count = 0;
  kestrom_status status = kestrom_contacts_count(book, &count);
  if (status != KESTROM_OK) return status;
  /* calloc zeroes the slots, so slots the walk does not reach have NULL names. An empty book still
     gets one slot, because calloc(0) may give NULL, which would read as out of memory. */
  walked* contacts = calloc(count == 0 ? 1 : count, sizeof *contacts);
  kestrom_contacts_cursor* cursor = NULL;
  if (contacts == NULL) {
    status = KESTROM_OUT_OF_MEMORY;
  } else {
    /* The cursor is made only when the array exists; if either step fails, the loop does not run. */
    status = kestrom_contacts_cursor_new(&cursor);
  }
  size_t read = 0;
  /* The loop ends at count, or when the cursor reports no more contacts. out_count is then read,
     which can be below count. */
  while (status == KESTROM_OK && read < count) {
    bool found = false;
    status = next_contact(book, cursor, &contacts[read], &found);
    if (status != KESTROM_OK || !found) break;
    ++read;
  }
  /* The cursor is freed before the status is looked at, on success and on failure alike. */
  kestrom_contacts_cursor_free(cursor);
  if (status != KESTROM_OK) {
    /* On failure all count slots are freed, including the one next_contact failed on. */
    if (contacts != NULL) free_walked(contacts, count);
    return status;
  }
  *out = contacts;
  *out_count = read;
  return KESTROM_OK;
}

/* entries(): every [name, entry] in ascending byte-wise order of names. */
static napi_value contacts_entries(napi_env env, napi_callback_info info) {
  napi_value this_arg = NULL;
  if (!kn_args(env, info, 0, NULL, &this_arg)) return NULL;
  kn_object* book = book_of(env, this_arg, KN_READ);
  if (book == NULL) return NULL;
  walked* contacts = NULL;
  size_t count = 0;
  /* On a failed walk there is nothing to free, because walk has already released its memory. */
  const kestrom_status status = walk(book->handle, &contacts, &count);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  napi_value result = NULL;
  napi_value array = NULL;
  /* The array is sized to the contacts actually read, not to the count asked up front. */
  if (!kn_check_napi(env, napi_create_array_with_length(env, count, &array),
                     "napi_create_array_with_length")) {
    goto done;
  }
  for (size_t i = 0; i < count; ++i) {
    napi_value pair = NULL;
    napi_value name = NULL;
    /* Each pair is [name, Entry]. Node-API decodes the name from UTF-8 using its byte length, so
       the name needs no terminator. */
    napi_value entry = new_entry(env, &contacts[i].entry);
    if (entry == NULL ||
        !kn_check_napi(env,
                       napi_create_string_utf8(env, contacts[i].name, contacts[i].name_len, &name),
                       "napi_create_string_utf8") ||
        !kn_check_napi(env, napi_create_array_with_length(env, 2, &pair),
                       "napi_create_array_with_length") ||
        !kn_check_napi(env, napi_set_element(env, pair, 0, name), "napi_set_element") ||
        !kn_check_napi(env, napi_set_element(env, pair, 1, entry), "napi_set_element") ||
        !kn_check_napi(env, napi_set_element(env, array, (uint32_t)i, pair),
                       "napi_set_element")) {
      /* A failure part way through leaves an exception pending and drops the array built so far. */
      goto done;
    }
  }
  result = array;
done:
  /* Runs on every path after a successful walk. The JavaScript values hold copies, so the native
     names and entries are wiped and freed here. */
  free_walked(contacts, count);
  return result;
}

/* toEncrypted(storageKey): the contacts blob. */
static napi_value contacts_to_encrypted(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  napi_value this_arg = NULL;
  kn_key key;
  if (!kn_args(env, info, 1, argv, &this_arg) ||
      !kn_get_key(env, argv[0], "storageKey", &key)) {
    return NULL;
  }
  kn_object* book = book_of(env, this_arg, KN_READ);
  if (book == NULL) return NULL;
  size_t size = 0;
  /* The blob's size is asked first, so the output array can be made at exactly that length before
     encryption. */
  kestrom_status status = kestrom_contacts_blob_size(book->handle, &size);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  uint8_t* out = NULL;
  /* From 4096 bytes kn_new_bytes skips zero-filling. On a failed encryption the array is dropped
     by the throw below rather than returned. */
  napi_value blob = kn_new_bytes(env, size, &out);
  if (blob == NULL) return NULL;
  size_t written = 0;
  status = kestrom_contacts_to_encrypted(book->handle, key.bytes, out, size, &written);
  if (status != KESTROM_OK) return kn_throw_status(env, status);
  return blob;
}

bool kn_init_contacts(napi_env env, napi_value exports) {
  /* fromEncrypted is static, and size is a getter that is configurable only. The rest are default
     methods. */
  const napi_property_descriptor properties[] = {
      {"fromEncrypted", NULL, contacts_from_encrypted, NULL, NULL, NULL, napi_static, NULL},
      {"verifyOrPin", NULL, contacts_verify_or_pin, NULL, NULL, NULL, napi_default_method, NULL},
      {"establishRoot", NULL, contacts_establish_root, NULL, NULL, NULL, napi_default_method,
       NULL},
      {"markVerified", NULL, contacts_mark_verified, NULL, NULL, NULL, napi_default_method, NULL},
      {"replaceKey", NULL, contacts_replace_key, NULL, NULL, NULL, napi_default_method, NULL},
      {"forget", NULL, contacts_forget, NULL, NULL, NULL, napi_default_method, NULL},
      {"root", NULL, contacts_root, NULL, NULL, NULL, napi_default_method, NULL},
      {"find", NULL, contacts_find, NULL, NULL, NULL, napi_default_method, NULL},
      {"size", NULL, NULL, contacts_size, NULL, NULL, napi_configurable, NULL},
      {"entries", NULL, contacts_entries, NULL, NULL, NULL, napi_default_method, NULL},
      {"toEncrypted", NULL, contacts_to_encrypted, NULL, NULL, NULL, napi_default_method, NULL},
  };
  /* The property count comes from the array, so adding a descriptor needs no other change. */
  return kn_define_class(env, exports, KN_CONTACTS, "Contacts", contacts_constructor,
                         sizeof properties / sizeof properties[0], properties);
}

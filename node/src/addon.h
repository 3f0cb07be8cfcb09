/*
 * addon.h: what the parts of the kestrom Node addon share. The addon is
 * Node-API (version 8) over kestrom_core.h alone; every file here translates
 * JavaScript values into the C interface's arguments and its results and
 * statuses back, and holds no logic of the library's own.
 *
 * The rules every function of the addon keeps:
 * - An argument of the wrong type throws a TypeError, one of the wrong length
 *   or out of its range a RangeError, before any C call.
 * - A byte input is borrowed for the length of a synchronous call, never
 *   copied; an asynchronous call copies what it needs into native memory that
 *   it wipes when it completes.
 * - A byte output is an ArrayBuffer that Node allocates, which the C call
 *   writes once, seen as a Uint8Array; or, for the forms that write into the
 *   caller's Uint8Array, that array, borrowed as an input is.
 * - Every native temporary of a caller's key, passphrase or code is wiped
 *   before it is released.
 * - No state outside the instance data of each Node-API environment, so that
 *   the addon loads in every worker thread.
 */
#ifndef KESTROM_NODE_ADDON_H
#define KESTROM_NODE_ADDON_H

#ifndef NAPI_VERSION
#define NAPI_VERSION 8
#endif
#include <node_api.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kestrom_core/kestrom_core.h"

/* KN_CALL evaluates a Node-API call and returns NULL from the calling
 * function when it fails; Node-API has then set a pending exception, or
 * kn_check_napi throws one that names the call. */
#define KN_CALL(env, call)                                  \
  do {                                                      \
    if (!kn_check_napi((env), (call), #call)) return NULL;  \
  } while (0)

/* kn_check_napi gives true for napi_ok; otherwise it throws an Error naming
 * |what| unless an exception is pending already, and gives false. */
bool kn_check_napi(napi_env env, napi_status status, const char* what);

/* --- The instance: what one environment (the main thread, each worker) keeps */

/* kn_kind is the kind of C handle that a wrapped object holds. */
typedef enum kn_kind {
  KN_IDENTITY = 0,
  KN_CONTACTS = 1,
  KN_STORAGE_KEY = 2,
  KN_KEY_SLOTS = 3,
  KN_STREAM_WRITER = 4, /* a kestrom_stream_writer */
  KN_STREAM_READER = 5, /* a kestrom_stream_reader */
  KN_STREAM_FILE = 6,   /* a kn_owned: an opener with the file it reads */
  KN_KIND_COUNT = 7
} kn_kind;

/* kn_owned heads a handle that the addon makes of its own, a C handle with
 * what goes with it (a file descriptor): |release| frees the whole of it. */
typedef struct kn_owned kn_owned;
struct kn_owned {
  void (*release)(kn_owned* self);
};

/* kn_instance is the addon's state in one environment: the classes it made,
 * so that native code can make their instances, and the error class that
 * index.js gives it. */
typedef struct kn_instance {
  napi_ref classes[KN_KIND_COUNT];
  napi_ref error_class; /* KestromError, once index.js registered it */
  /* The handle that the next constructor call adopts, set only for the span
   * of kn_adopt's napi_new_instance: a class whose constructor finds none
   * was called by JavaScript. */
  void* adopting;
  kn_kind adopting_kind;
} kn_instance;

/* kn_get_instance gives the environment's instance data; NULL, with an
 * exception pending, when there is none. */
kn_instance* kn_get_instance(napi_env env);

/* --- Errors ---------------------------------------------------------------- */

/* Each throws its error with |message| and returns NULL, for a caller to
 * return at once. */
napi_value kn_type_error(napi_env env, const char* message);
napi_value kn_range_error(napi_env env, const char* message);
napi_value kn_plain_error(napi_env env, const char* message);

/* kn_status_error makes the error for |status| from a C call that gave
 * neither KESTROM_OK nor a result the caller expects: a KestromError with
 * code 'RANDOM_SOURCE_FAILED', 'OUT_OF_MEMORY' or 'INTERNAL_ERROR' and the
 * library's text (|fatal_text|, the calling thread's kestrom_fatal_message,
 * for the first and last), a RangeError for KESTROM_INVALID_ARGUMENT, and an
 * INTERNAL_ERROR for any status that the call cannot give (KESTROM_IO_ERROR
 * is kn_io_error's, with its errno, from the calls that give it). NULL when even
 * the error could not be made (an exception is then pending). */
napi_value kn_status_error(napi_env env, kestrom_status status, const char* fatal_text);

/* kn_io_error makes the error of a file that could not be read or written:
 * a KestromError with code 'IO_ERROR', the library's text and the system's
 * for |error|, and |error| (an errno) as its errno. */
napi_value kn_io_error(napi_env env, int error);

/* kn_kestrom_error makes a KestromError of |code| and |message|. */
napi_value kn_kestrom_error(napi_env env, const char* code, const char* message);

/* kn_throw_status throws kn_status_error's error for |status|, read on this
 * thread, and returns NULL. */
napi_value kn_throw_status(napi_env env, kestrom_status status);

/* kn_fatal_text gives the text that a status carries, read on this thread:
 * kestrom_fatal_message for the statuses that set it, "" for the others. */
const char* kn_fatal_text(kestrom_status status);

/* --- Inputs ---------------------------------------------------------------- */

/* kn_bytes is a byte input borrowed from a JavaScript ArrayBufferView. */
typedef struct kn_bytes {
  const uint8_t* data; /* NULL for an empty view */
  size_t len;
} kn_bytes;

/* kn_get_bytes reads |value| as any ArrayBufferView (a typed array of any
 * element type, a Buffer, a DataView) into |out|; false, with a TypeError
 * thrown that names |name|, for anything else. */
bool kn_get_bytes(napi_env env, napi_value value, const char* name, kn_bytes* out);

/* kn_get_fixed reads |value| as an ArrayBufferView of exactly |size| bytes;
 * false, with a TypeError or a RangeError thrown, otherwise. */
bool kn_get_fixed(napi_env env, napi_value value, const char* name, size_t size,
                  const uint8_t** out);

/* kn_object is a wrapped object's native half (below). */
typedef struct kn_object kn_object;

/* kn_key is a 32-byte key argument: a StorageKey's bytes in the library's
 * memory, or a caller's ArrayBufferView. */
typedef struct kn_key {
  const uint8_t* bytes;
  kn_object* storage_key; /* the StorageKey it is, or NULL for bytes */
} kn_key;

/* kn_get_key reads |value| as a StorageKey (which must not be closed) or as
 * 32 bytes; false, with the error thrown, otherwise. */
bool kn_get_key(napi_env env, napi_value value, const char* name, kn_key* out);

/* kn_text is a string argument encoded as UTF-8 in native memory that
 * kn_text_release wipes. Short ones live in |local|. */
typedef struct kn_text {
  char* data;
  size_t len;
  char local[192];
} kn_text;

/* kn_get_text encodes the string |value| as UTF-8 into |out|; false, with a
 * TypeError thrown for a value that is not a string, a RangeError for a
 * string that is not well-formed (a lone surrogate has no UTF-8 form), or a
 * KestromError OUT_OF_MEMORY. Unless it gave true, nothing needs releasing. */
bool kn_get_text(napi_env env, napi_value value, const char* name, kn_text* out);

/* kn_get_text_if_well_formed is kn_get_text for a predicate: *well_formed is false,
 * and nothing needs releasing, for a string with a lone surrogate; false for
 * a value that is not a string (a TypeError thrown) or memory running out. */
bool kn_get_text_if_well_formed(napi_env env, napi_value value, const char* name, kn_text* out,
                                bool* well_formed);

/* kn_get_label reads a label: a string, as its UTF-8, or an ArrayBufferView.
 * The text, when it is one, is released with kn_text_release. */
bool kn_get_label(napi_env env, napi_value value, const char* name, kn_text* text,
                  kn_bytes* out);

/* kn_get_secret_text reads a passphrase: a string, as its UTF-8, or an
 * ArrayBufferView, whose bytes are copied; in both cases into |out|, which
 * kn_text_release wipes. */
bool kn_get_secret_text(napi_env env, napi_value value, const char* name, kn_text* out);

/* kn_text_release wipes the text and frees what it allocated. */
void kn_text_release(kn_text* text);

/* kn_get_cost reads a PassphraseCost object ({timeCost, memoryKib, lanes});
 * kn_get_limits a PassphraseLimits ({maxTimeCost, maxMemoryKib, maxLanes,
 * maxTotalWork?}). Each gives *present false for undefined (the library's
 * default), and throws a TypeError or RangeError for anything but a whole
 * number from 0 to 2^32 - 1 in each field but maxTotalWork: a bigint from 0
 * to 2^64 - 1, a whole number from 0 to 2^53 - 1, or undefined, which bounds
 * nothing in all (UINT64_MAX). */
bool kn_get_cost(napi_env env, napi_value value, const char* name, kestrom_passphrase_cost* out,
                 bool* present);
bool kn_get_limits(napi_env env, napi_value value, const char* name, kestrom_unlock_limits* out,
                   bool* present);

/* kn_get_index reads a non-negative safe integer. */
bool kn_get_index(napi_env env, napi_value value, const char* name, size_t* out);

/* kn_wipe overwrites |len| bytes at |p| with zeros in a way the compiler
 * keeps. */
void kn_wipe(void* p, size_t len);

/* --- Outputs --------------------------------------------------------------- */

/* kn_out is a caller's Uint8Array that a call writes into, borrowed for the
 * length of a synchronous call. */
typedef struct kn_out {
  uint8_t* data; /* NULL for an empty array */
  size_t len;
} kn_out;

/* kn_get_out reads |value| as a Uint8Array (a Buffer is one), at whatever
 * offset of its ArrayBuffer it starts, into |out|; false, with a TypeError
 * thrown that names |name|, for anything else. */
bool kn_get_out(napi_env env, napi_value value, const char* name, kn_out* out);

/* kn_overlaps tells whether the |a_len| bytes at |a| and the |b_len| bytes at
 * |b| share a byte; an empty range shares none. */
bool kn_overlaps(const void* a, size_t a_len, const void* b, size_t b_len);

/* kn_new_bytes makes a Uint8Array of |len| bytes over a new ArrayBuffer that
 * Node owns, and gives where to write them; NULL with an exception pending
 * when it cannot. */
napi_value kn_new_bytes(napi_env env, size_t len, uint8_t** data);

/* kn_boolean and kn_null give those values (NULL with an exception pending). */
napi_value kn_boolean(napi_env env, bool value);
napi_value kn_null(napi_env env);

/* --- Wrapped objects ------------------------------------------------------- */

/* kn_object is the native half of an Identity, Contacts, StorageKey,
 * KeySlots or one of the stream objects. Its handle is released when close()
 * is called or the object is collected, but not while an asynchronous
 * operation uses it: an operation
 * holds a reference to the JavaScript object (so it is not collected) and
 * counts itself in |readers| or |writing|; when close() comes first, the
 * release waits for the last one to complete. */
struct kn_object {
  kn_kind kind;
  void* handle;     /* NULL once released */
  bool closed;      /* close() was called or the object collected: every use throws */
  bool collected;   /* the finalizer ran while in use: the last completion frees this */
  unsigned readers; /* asynchronous operations that read the handle now */
  bool writing;     /* an asynchronous operation that changes the handle now */
};

/* kn_access is what a synchronous use does to an object: a read may run
 * beside asynchronous reads; a change may run beside nothing. */
typedef enum kn_access { KN_READ, KN_CHANGE } kn_access;

/* kn_unwrap gives the object of |kind| that |value| (the argument |name|,
 * or "this") wraps, open and free for |access|; NULL, with a TypeError
 * thrown for a value that is not one, or an Error for one that is closed or
 * in use by an asynchronous operation that |access| may not run beside. */
kn_object* kn_unwrap(napi_env env, napi_value value, kn_kind kind, kn_access access,
                     const char* name);

/* kn_is_kind tells whether |value| is an object of |kind|, open or not. */
bool kn_is_kind(napi_env env, napi_value value, kn_kind kind);

/* kn_args reads up to |max| arguments (the missing ones undefined) and
 * |this|; false with an exception pending when it cannot. */
bool kn_args(napi_env env, napi_callback_info info, size_t max, napi_value* argv,
             napi_value* this_arg);

/* kn_wrap_new attaches |handle| to the JavaScript object |js| that a
 * constructor is making. On failure the handle is freed. */
bool kn_wrap_new(napi_env env, napi_value js, kn_kind kind, void* handle);

/* kn_adopt makes a new instance of the class of |kind| that owns |handle|;
 * on failure the handle is freed and NULL returned with an exception
 * pending. */
napi_value kn_adopt(napi_env env, kn_kind kind, void* handle);

/* kn_take_adopted gives the handle of |kind| that kn_adopt is giving the
 * constructor that runs now, or NULL when JavaScript called the constructor. */
void* kn_take_adopted(napi_env env, kn_kind kind);

/* kn_close is close(): releases the handle now, or once the asynchronous
 * operations that use it complete. Closing twice does nothing. */
void kn_close(kn_object* object);

/* kn_busy_begin and kn_busy_end count an asynchronous operation in and out
 * of an object; kn_busy_end releases the handle, and the object itself, when
 * close() or the collector came while it ran. */
void kn_busy_begin(kn_object* object, kn_access access);
void kn_busy_end(kn_object* object, kn_access access);

/* kn_free_handle releases a handle of |kind|. */
void kn_free_handle(kn_kind kind, void* handle);

/* kn_define_class defines a class with its constructor and methods, records
 * it in the instance and sets it as |name| on |exports|. */
bool kn_define_class(napi_env env, napi_value exports, kn_kind kind, const char* name,
                     napi_callback constructor, size_t count,
                     const napi_property_descriptor* properties);

/* kn_close_method and kn_closed_getter are close() and the closed getter of
 * every class: |data| of the property holds the kind. */
napi_value kn_close_method(napi_env env, napi_callback_info info);
napi_value kn_closed_getter(napi_env env, napi_callback_info info);

/* The parts, each defining its functions or class on |exports|. */
bool kn_init_sealing(napi_env env, napi_value exports);
bool kn_init_identity(napi_env env, napi_value exports);
bool kn_init_contacts(napi_env env, napi_value exports);
bool kn_init_storage_key(napi_env env, napi_value exports);
bool kn_init_key_slots(napi_env env, napi_value exports);
bool kn_init_streams(napi_env env, napi_value exports);

#endif /* KESTROM_NODE_ADDON_H */

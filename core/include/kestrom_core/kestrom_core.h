/*
 * kestrom_core.h: the C interface of kestrom_core, the at-rest storage layer
 * of the kestrom messenger core. It offers what the C++ API offers, with the
 * same bytes and the same outcomes: at-rest sealing, the Ed25519 identity and
 * its sealed blob, the contact book and its sealed blob, and the key file
 * that holds the storage key under passphrases, recovery codes and device keys. Applications in
 * other languages (Swift, Kotlin, TypeScript, Python) reach the library
 * through it. It compiles as C11 and as C++, and includes only <stddef.h>,
 * <stdint.h> and <stdbool.h>.
 *
 * The rules of the interface, for every function:
 *
 * - Status. Every function that can fail returns a kestrom_status:
 *   KESTROM_OK, or the reason it did nothing. kestrom_status_text gives a
 *   text for each. No C++ exception, abort or undefined behaviour crosses
 *   the interface for any input, provided each non-null pointer points at
 *   as many bytes as its length says (or as its array parameter's size).
 *
 * - Inputs. A byte or text input is a pointer with a length. A null
 *   pointer with length 0 is the empty input; a null pointer with a
 *   non-zero length is KESTROM_INVALID_ARGUMENT. Fixed-size inputs (keys,
 *   nonces, roots) are arrays of their size; a null one is
 *   KESTROM_INVALID_ARGUMENT. Names are UTF-8 text given by pointer and
 *   length, not terminated: a name may hold NUL.
 *
 * - Outputs. The caller owns every output buffer. A variable-length output
 *   goes into (out, out_capacity), whose exact size a size function gives
 *   beforehand; the number of bytes written is stored in *out_len. When
 *   out_capacity is smaller than needed, the function returns
 *   KESTROM_BUFFER_TOO_SMALL, writes nothing into out, and stores the size
 *   needed in *out_len. A larger buffer is fine: the bytes past *out_len are
 *   left as they were. (out, out_capacity) follows the rule of inputs: a
 *   null out with capacity 0 is an empty buffer. A null out_len, a null
 *   fixed-size output or a null result pointer is KESTROM_INVALID_ARGUMENT.
 *   After a failure there is no partial output: a function that fails in
 *   any way but KESTROM_INVALID_ARGUMENT or KESTROM_BUFFER_TOO_SMALL (which
 *   write nothing) leaves the whole of (out, out_capacity) zeroed, so that
 *   an open that fails never leaves partial plaintext, and *out_len is 0. A
 *   function that makes a handle stores NULL on any failure.
 *
 * - Lengths. Every length is a size_t, and no length computation
 *   overflows: a plaintext too long for its output to be counted in a
 *   size_t, or for the cipher (274,877,906,880 bytes and more), is
 *   KESTROM_INVALID_ARGUMENT, and its size function gives 0; a sealed input
 *   longer than anything sealed never opens (KESTROM_ABSENT, whatever the
 *   buffer), and its size function gives 0 too.
 *
 * - Handles. kestrom_identity, kestrom_contacts, kestrom_contacts_cursor,
 *   kestrom_storage_key, kestrom_key_slots and the four stream handles are
 *   opaque. Each is made by the library and released by its _free
 *   function, which accepts NULL. A null handle is KESTROM_INVALID_ARGUMENT.
 *   Freeing a handle twice, or passing one to any function after it was
 *   freed, is undefined behaviour, for every handle type, as with any
 *   pointer: the library cannot tell a freed handle from a live one, and
 *   does not try.
 *
 * - Memory. What the library wipes and what is ordinary memory is as in
 *   C++: the library wipes every secret it makes (subkeys, the seeds of
 *   identities, which kestrom_identity_free wipes, the secret key forms of
 *   signing, storage keys, which kestrom_storage_key_free wipes, slot keys
 *   and Argon2id's memory) when it is released. The caller's own buffers are the
 *   caller's: a plaintext that an open writes, the roots and entries that
 *   the book gives out, and the storage key are not wiped by the library.
 *   Everything a contact book holds, roots included, is ordinary memory.
 *
 * - Threads. As in C++: the library keeps no global state but the text of
 *   the last fatal failure, which is per thread. Any number of threads may
 *   call the free functions at once. An identity may be used from several
 *   threads at once (no operation changes it). A contact book may be read
 *   (kestrom_contacts_root, _find, _count, _next, _to_encrypted, _blob_size)
 *   from several threads at once, but a change (_verify_or_pin,
 *   _establish_root, _mark_verified, _replace_key, _forget) needs it alone.
 *   A cursor is used by one thread at a time.
 *
 * - Refusals. What the book refuses is a result, not an error, as in C++:
 *   KESTROM_PIN_CHANGED, a root that is not stored, an unknown name each
 *   give KESTROM_OK with the result saying so.
 */
#ifndef KESTROM_CORE_H
#define KESTROM_CORE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* KESTROM_API marks what the shared library exports. */
#if defined(__GNUC__)
#define KESTROM_API __attribute__((visibility("default")))
#else
#define KESTROM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the library these declarations belong to. */
#define KESTROM_VERSION "0.7.0"
#define KESTROM_VERSION_MAJOR 0
#define KESTROM_VERSION_MINOR 7
#define KESTROM_VERSION_PATCH 0

/* kestrom_version gives the version of the library that is linked, as
 * "MAJOR.MINOR.PATCH"; a static string. */
KESTROM_API const char* kestrom_version(void);

/* The sizes, in bytes. Each has a function too, for bindings that read them
 * at run time. */
#define KESTROM_KEY_SIZE 32           /* a key, storage key or master key */
#define KESTROM_NONCE_SIZE 12         /* the cipher's nonce */
#define KESTROM_TAG_SIZE 16           /* the cipher's tag */
#define KESTROM_SALT_SIZE 16          /* an envelope's salt */
#define KESTROM_ENVELOPE_OVERHEAD 32  /* what an envelope adds: salt and tag */
#define KESTROM_PUBLIC_KEY_SIZE 32    /* an Ed25519 public key */
#define KESTROM_SIGNATURE_SIZE 64     /* an Ed25519 signature */
#define KESTROM_IDENTITY_BLOB_SIZE 64 /* every identity blob */
#define KESTROM_ROOT_SIZE 32          /* a contact's pairwise root */
#define KESTROM_MAX_NAME_SIZE 65535   /* the longest contact name, in bytes */

KESTROM_API size_t kestrom_key_size(void);
KESTROM_API size_t kestrom_nonce_size(void);
KESTROM_API size_t kestrom_tag_size(void);
KESTROM_API size_t kestrom_salt_size(void);
KESTROM_API size_t kestrom_envelope_overhead(void);
KESTROM_API size_t kestrom_signature_size(void);
KESTROM_API size_t kestrom_public_key_size(void);
KESTROM_API size_t kestrom_identity_blob_size(void);
KESTROM_API size_t kestrom_root_size(void);
KESTROM_API size_t kestrom_max_name_size(void);

/* kestrom_status is the result of every function that can fail. */
typedef enum kestrom_status {
  /* It did what it says. */
  KESTROM_OK = 0,
  /* A blob or sealed message does not open or does not parse: another key
   * or label, a changed, missing or added byte, a malformed record. There
   * is no further reason, as in C++. */
  KESTROM_ABSENT = 1,
  /* A null pointer where a value is needed, a null pointer with a non-zero
   * length, a name that cannot be pinned (not UTF-8, or longer than
   * KESTROM_MAX_NAME_SIZE bytes), or an input too long to be sealed. */
  KESTROM_INVALID_ARGUMENT = 2,
  /* The output buffer is too small; nothing was written into it, and
   * *out_len holds the size needed. */
  KESTROM_BUFFER_TOO_SMALL = 3,
  /* The operating system's random source failed or read short; nothing was
   * made. kestrom_fatal_message gives the text, as C++'s FatalError does:
   * "OS CSPRNG: " and the error. */
  KESTROM_RANDOM_SOURCE_FAILED = 4,
  /* Memory could not be obtained; nothing was made. */
  KESTROM_OUT_OF_MEMORY = 5,
  /* Something a working platform does not do: a crypto library refused to
   * work. kestrom_fatal_message gives the text. */
  KESTROM_INTERNAL_ERROR = 6,
  /* Reading or writing a file failed (the stream file functions only); the
   * function gives the errno where it says. */
  KESTROM_IO_ERROR = 7
} kestrom_status;

/* kestrom_status_text gives a static English text for |status|, such as
 * "buffer too small"; "unknown status" for a value that is not one. */
KESTROM_API const char* kestrom_status_text(kestrom_status status);

/* kestrom_fatal_message gives the text of the last KESTROM_RANDOM_SOURCE_FAILED
 * or KESTROM_INTERNAL_ERROR on the calling thread, such as "OS CSPRNG:
 * Input/output error"; "" when there was none. The text stays valid until
 * the next such failure on the same thread. */
KESTROM_API const char* kestrom_fatal_message(void);

/* --- Authenticated encryption and at-rest sealing ------------------------ */

/* kestrom_sealed_size gives the length of what kestrom_seal makes of a
 * plaintext of |plaintext_len| bytes: plaintext_len + KESTROM_TAG_SIZE; 0
 * when the plaintext is too long to be sealed. */
KESTROM_API size_t kestrom_sealed_size(size_t plaintext_len);

/* kestrom_seal encrypts |plaintext| with ChaCha20-Poly1305 (RFC 8439) under
 * |key| and |nonce|, authenticating |aad| too, and writes the ciphertext
 * followed by the tag into |out|: kestrom_sealed_size(plaintext_len) bytes.
 * The same inputs always give the same output; keeping every (key, nonce)
 * pair unique is the caller's duty. KESTROM_INVALID_ARGUMENT, writing
 * nothing, when |out| overlaps an input. */
KESTROM_API kestrom_status kestrom_seal(const uint8_t key[KESTROM_KEY_SIZE],
                                        const uint8_t nonce[KESTROM_NONCE_SIZE], const uint8_t* aad,
                                        size_t aad_len, const uint8_t* plaintext,
                                        size_t plaintext_len, uint8_t* out, size_t out_capacity,
                                        size_t* out_len);

/* kestrom_opened_size gives the length of the plaintext that a sealed
 * message of |sealed_len| bytes opens to: sealed_len - KESTROM_TAG_SIZE; 0
 * when it is shorter than the tag or longer than anything sealed (it never
 * opens). */
KESTROM_API size_t kestrom_opened_size(size_t sealed_len);

/* kestrom_open verifies the tag at the end of |sealed| against |key|,
 * |nonce| and |aad| in constant time and, only if it holds, writes the
 * plaintext into |out|. KESTROM_ABSENT when the input is shorter than the
 * tag or the tag does not verify; (out, out_capacity) is then all zero. The
 * plaintext is the caller's to keep and to wipe. KESTROM_INVALID_ARGUMENT,
 * writing nothing, when |out| overlaps an input. */
KESTROM_API kestrom_status kestrom_open(const uint8_t key[KESTROM_KEY_SIZE],
                                        const uint8_t nonce[KESTROM_NONCE_SIZE], const uint8_t* aad,
                                        size_t aad_len, const uint8_t* sealed, size_t sealed_len,
                                        uint8_t* out, size_t out_capacity, size_t* out_len);

/* kestrom_envelope_size gives the length of the envelope that
 * kestrom_seal_at_rest makes of |plaintext_len| bytes: plaintext_len +
 * KESTROM_ENVELOPE_OVERHEAD; 0 when the plaintext is too long to be sealed. */
KESTROM_API size_t kestrom_envelope_size(size_t plaintext_len);

/* kestrom_seal_at_rest seals |plaintext| into an at-rest envelope in |out|: a
 * fresh salt from the operating system's random source, then the plaintext
 * sealed under a one-use subkey derived from |master_key|, the salt and
 * |label|, which is bound in but not stored. Two seals of one plaintext
 * differ. The subkey is wiped. KESTROM_RANDOM_SOURCE_FAILED when the random
 * source fails; |out| is then zeroed. KESTROM_INVALID_ARGUMENT, writing
 * nothing, when |out| overlaps an input. */
KESTROM_API kestrom_status kestrom_seal_at_rest(const uint8_t master_key[KESTROM_KEY_SIZE],
                                                const uint8_t* label, size_t label_len,
                                                const uint8_t* plaintext, size_t plaintext_len,
                                                uint8_t* out, size_t out_capacity, size_t* out_len);

/* kestrom_plaintext_size gives the length of the plaintext that an envelope
 * of |envelope_len| bytes opens to: envelope_len - KESTROM_ENVELOPE_OVERHEAD;
 * 0 when it is shorter than that or longer than anything sealed (it never
 * opens). */
KESTROM_API size_t kestrom_plaintext_size(size_t envelope_len);

/* kestrom_open_at_rest opens an envelope that kestrom_seal_at_rest (or the
 * C++ seal_at_rest) made under the same |master_key| and |label|, writing the
 * plaintext into |out|. KESTROM_ABSENT when it is too short, was sealed
 * under another key or label, or has any byte changed, removed or added;
 * (out, out_capacity) is then all zero. The plaintext is the caller's to
 * keep and to wipe. KESTROM_INVALID_ARGUMENT, writing nothing, when |out|
 * overlaps an input. */
KESTROM_API kestrom_status kestrom_open_at_rest(const uint8_t master_key[KESTROM_KEY_SIZE],
                                                const uint8_t* label, size_t label_len,
                                                const uint8_t* envelope, size_t envelope_len,
                                                uint8_t* out, size_t out_capacity, size_t* out_len);

/* --- The identity ---------------------------------------------------------- */

/* kestrom_identity is the user's long-term Ed25519 signing identity: a
 * secret seed, which never leaves it in the clear, and its public key. */
typedef struct kestrom_identity kestrom_identity;

/* kestrom_identity_generate makes a new identity from a seed drawn from the
 * operating system's random source, into *out. KESTROM_RANDOM_SOURCE_FAILED
 * when the source fails; *out is then NULL. */
KESTROM_API kestrom_status kestrom_identity_generate(kestrom_identity** out);

/* kestrom_identity_public_key writes the identity's 32-byte public key (RFC
 * 8032 encoding) into |out|. */
KESTROM_API kestrom_status kestrom_identity_public_key(const kestrom_identity* identity,
                                                       uint8_t out[KESTROM_PUBLIC_KEY_SIZE]);

/* kestrom_identity_sign writes the 64-byte Ed25519 signature (RFC 8032, pure
 * Ed25519, deterministic) of |message| under the identity's key into |out|.
 * The secret key form that signing needs is wiped. */
KESTROM_API kestrom_status kestrom_identity_sign(const kestrom_identity* identity,
                                                 const uint8_t* message, size_t message_len,
                                                 uint8_t out[KESTROM_SIGNATURE_SIZE]);

/* kestrom_verify stores in *valid whether |signature| is a valid Ed25519
 * signature of |message| under |public_key|, by the strict rules: false for
 * a signature that is not KESTROM_SIGNATURE_SIZE bytes, a non-canonical S,
 * or an R or key that is not a canonical point of large order. */
KESTROM_API kestrom_status kestrom_verify(const uint8_t public_key[KESTROM_PUBLIC_KEY_SIZE],
                                          const uint8_t* message, size_t message_len,
                                          const uint8_t* signature, size_t signature_len,
                                          bool* valid);

/* kestrom_identity_to_encrypted seals the identity's seed under
 * |storage_key| into its identity blob, KESTROM_IDENTITY_BLOB_SIZE bytes, in
 * |out|. Two calls give different blobs. The seed's copy is wiped.
 * KESTROM_RANDOM_SOURCE_FAILED when the random source fails. */
KESTROM_API kestrom_status kestrom_identity_to_encrypted(
    const kestrom_identity* identity, const uint8_t storage_key[KESTROM_KEY_SIZE], uint8_t* out,
    size_t out_capacity, size_t* out_len);

/* kestrom_identity_from_encrypted reads an identity back from its blob,
 * sealed under the same |storage_key|, into *out. KESTROM_ABSENT, with *out
 * NULL, when the blob does not open under that key as an identity blob.
 * The opened seed is wiped. */
KESTROM_API kestrom_status
kestrom_identity_from_encrypted(const uint8_t storage_key[KESTROM_KEY_SIZE], const uint8_t* blob,
                                size_t blob_len, kestrom_identity** out);

/* kestrom_identity_free releases an identity, wiping its seed. NULL is
 * accepted and does nothing. */
KESTROM_API void kestrom_identity_free(kestrom_identity* identity);

/* --- The contact book ------------------------------------------------------ */

/* kestrom_contacts is the contact book: names, in ascending byte-wise order,
 * each with the public key pinned on first use, whether the user verified
 * it, and the secret pairwise root once one is established. */
typedef struct kestrom_contacts kestrom_contacts;

/* kestrom_entry is one contact, as the book gives it out: a copy. */
typedef struct kestrom_entry {
  uint8_t pubkey[KESTROM_PUBLIC_KEY_SIZE]; /* the pinned public key */
  bool verified;                           /* the user verified pubkey */
  bool has_root;                           /* root holds the pairwise root */
  uint8_t root[KESTROM_ROOT_SIZE];         /* all zero when has_root is false */
} kestrom_entry;

/* kestrom_pin_result is what kestrom_contacts_verify_or_pin found. */
typedef enum kestrom_pin_result {
  /* The name was unknown and is now pinned to the offered key. */
  KESTROM_PIN_NEW = 0,
  /* The offered key is the pinned one. */
  KESTROM_PIN_KNOWN = 1,
  /* The name is pinned to another key, which stays pinned: a changed key
   * is reported, never adopted. */
  KESTROM_PIN_CHANGED = 2
} kestrom_pin_result;

/* kestrom_contacts_new makes an empty book into *out. */
KESTROM_API kestrom_status kestrom_contacts_new(kestrom_contacts** out);

/* kestrom_contacts_free releases a book. Nothing in it is wiped: a book is
 * ordinary memory. NULL is accepted and does nothing. */
KESTROM_API void kestrom_contacts_free(kestrom_contacts* book);

/* kestrom_is_valid_name stores in *valid whether |name| can be pinned:
 * valid UTF-8 (RFC 3629) of at most KESTROM_MAX_NAME_SIZE bytes. */
KESTROM_API kestrom_status kestrom_is_valid_name(const char* name, size_t name_len, bool* valid);

/* kestrom_contacts_verify_or_pin pins |peer| to an unknown |name|
 * (KESTROM_PIN_NEW); for a known name it gives KESTROM_PIN_KNOWN when |peer|
 * is the pinned key and KESTROM_PIN_CHANGED otherwise, changing nothing,
 * with the pinned key written into |pinned| when |pinned| is not NULL.
 * |pinned| may be NULL; for the other results it is left as it was.
 * KESTROM_INVALID_ARGUMENT, changing nothing, for a name that cannot be
 * pinned (see kestrom_is_valid_name). */
KESTROM_API kestrom_status
kestrom_contacts_verify_or_pin(kestrom_contacts* book, const char* name, size_t name_len,
                               const uint8_t peer[KESTROM_PUBLIC_KEY_SIZE],
                               kestrom_pin_result* result, uint8_t pinned[KESTROM_PUBLIC_KEY_SIZE]);

/* kestrom_contacts_establish_root stores |root| for a pinned |name| that has
 * none yet; *stored is false, changing nothing, for an unknown name or one
 * that has a root already: a root is never replaced. */
KESTROM_API kestrom_status kestrom_contacts_establish_root(kestrom_contacts* book, const char* name,
                                                           size_t name_len,
                                                           const uint8_t root[KESTROM_ROOT_SIZE],
                                                           bool* stored);

/* kestrom_contacts_mark_verified sets |name| verified when it is pinned to
 * exactly |key|; *marked is false, changing nothing, for an unknown name or
 * another key. */
KESTROM_API kestrom_status
kestrom_contacts_mark_verified(kestrom_contacts* book, const char* name, size_t name_len,
                               const uint8_t key[KESTROM_PUBLIC_KEY_SIZE], bool* marked);

/* kestrom_contacts_replace_key pins |peer| in place of |name|'s key, which
 * clears verified and drops the root; *replaced is false, changing nothing,
 * for an unknown name or when |peer| is the pinned key already. This is the
 * only function that changes a pinned key: call it only on the user's
 * explicit decision, after the user has checked |peer|, never on the
 * strength of KESTROM_PIN_CHANGED alone. */
KESTROM_API kestrom_status kestrom_contacts_replace_key(kestrom_contacts* book, const char* name,
                                                        size_t name_len,
                                                        const uint8_t peer[KESTROM_PUBLIC_KEY_SIZE],
                                                        bool* replaced);

/* kestrom_contacts_forget removes |name| with its entry, root included;
 * *forgotten is false for an unknown name. */
KESTROM_API kestrom_status kestrom_contacts_forget(kestrom_contacts* book, const char* name,
                                                   size_t name_len, bool* forgotten);

/* kestrom_contacts_root writes |name|'s root into |out| and sets *present;
 * *present is false, and |out| is left as it was, for an unknown name or a
 * contact with no root yet. */
KESTROM_API kestrom_status kestrom_contacts_root(const kestrom_contacts* book, const char* name,
                                                 size_t name_len, uint8_t out[KESTROM_ROOT_SIZE],
                                                 bool* present);

/* kestrom_contacts_find writes a copy of |name|'s entry into |out| and sets
 * *found; *found is false, and |out| is left as it was, for an unknown
 * name. */
KESTROM_API kestrom_status kestrom_contacts_find(const kestrom_contacts* book, const char* name,
                                                 size_t name_len, kestrom_entry* out, bool* found);

/* kestrom_contacts_count stores the number of contacts in *count. */
KESTROM_API kestrom_status kestrom_contacts_count(const kestrom_contacts* book, size_t* count);

/* kestrom_contacts_cursor is a position in name order, for walking a book:
 * the last name it gave, or the start. It holds no reference to a book, so
 * it is safe whatever happens to the books it walks. */
typedef struct kestrom_contacts_cursor kestrom_contacts_cursor;

/* kestrom_contacts_cursor_new makes a cursor at the start into *out. */
KESTROM_API kestrom_status kestrom_contacts_cursor_new(kestrom_contacts_cursor** out);

/* kestrom_contacts_cursor_free releases a cursor. NULL is accepted. */
KESTROM_API void kestrom_contacts_cursor_free(kestrom_contacts_cursor* cursor);

/* kestrom_contacts_next gives the first contact of |book| whose name comes
 * after the cursor's position (the first of all, from the start), in
 * ascending byte-wise order of names, and moves the cursor to it: the name
 * into (name, name_capacity), its length into *name_len, and a copy of its
 * entry into |entry|. *found is false, and nothing is written or moved,
 * when no name comes after. A change of the book between calls is seen by
 * the next call. With a name buffer too small, KESTROM_BUFFER_TOO_SMALL:
 * *name_len holds the size needed and the cursor stays where it is; a
 * buffer of KESTROM_MAX_NAME_SIZE bytes is always enough. */
KESTROM_API kestrom_status kestrom_contacts_next(const kestrom_contacts* book,
                                                 kestrom_contacts_cursor* cursor, char* name,
                                                 size_t name_capacity, size_t* name_len,
                                                 kestrom_entry* entry, bool* found);

/* kestrom_contacts_blob_size stores in *size the exact length of the blob
 * that kestrom_contacts_to_encrypted makes of the book as it is now. */
KESTROM_API kestrom_status kestrom_contacts_blob_size(const kestrom_contacts* book, size_t* size);

/* kestrom_contacts_to_encrypted writes the whole book as a contacts record
 * sealed under |storage_key| into |out|: kestrom_contacts_blob_size bytes.
 * Two calls give different blobs. The book is unchanged.
 * KESTROM_RANDOM_SOURCE_FAILED when the random source fails; |out| is then
 * zeroed. */
KESTROM_API kestrom_status kestrom_contacts_to_encrypted(
    const kestrom_contacts* book, const uint8_t storage_key[KESTROM_KEY_SIZE], uint8_t* out,
    size_t out_capacity, size_t* out_len);

/* kestrom_contacts_from_encrypted reads a book back from its blob, sealed
 * under the same |storage_key|, into *out: a new, independent book.
 * KESTROM_ABSENT, with *out NULL, when the blob does not open under that
 * key as a contacts blob or its record is malformed in any way. */
KESTROM_API kestrom_status
kestrom_contacts_from_encrypted(const uint8_t storage_key[KESTROM_KEY_SIZE], const uint8_t* blob,
                                size_t blob_len, kestrom_contacts** out);

/* --- The storage key --------------------------------------------------------- */

/* kestrom_storage_key is a 32-byte storage key in the library's memory, which
 * is wiped when the handle is freed. A language package keeps a key that the
 * library made or unlocked in one, and passes kestrom_storage_key_bytes to
 * every function that takes a storage key or master key, so that the key
 * never has to be copied into the language's own heap. A storage key may be
 * used from several threads at once (no function changes it). */
typedef struct kestrom_storage_key kestrom_storage_key;

/* kestrom_storage_key_generate makes a new storage key from the operating
 * system's random source, into *out. KESTROM_RANDOM_SOURCE_FAILED when the
 * source fails; *out is then NULL. */
KESTROM_API kestrom_status kestrom_storage_key_generate(kestrom_storage_key** out);

/* kestrom_storage_key_from_bytes makes a storage key holding a copy of
 * |bytes| into *out: how an application adopts a key it has already. The
 * caller's bytes stay the caller's to wipe. */
KESTROM_API kestrom_status kestrom_storage_key_from_bytes(const uint8_t bytes[KESTROM_KEY_SIZE],
                                                          kestrom_storage_key** out);

/* kestrom_storage_key_copy_bytes writes the key's 32 bytes into |out|: a
 * copy that is the caller's to keep and to wipe. */
KESTROM_API kestrom_status kestrom_storage_key_copy_bytes(const kestrom_storage_key* key,
                                                          uint8_t out[KESTROM_KEY_SIZE]);

/* kestrom_storage_key_bytes gives a pointer to the key's 32 bytes, valid
 * until the handle is freed, to pass as the key argument of the other
 * functions; NULL for a NULL handle (which they refuse as
 * KESTROM_INVALID_ARGUMENT). The bytes must not be written. */
KESTROM_API const uint8_t* kestrom_storage_key_bytes(const kestrom_storage_key* key);

/* kestrom_storage_key_free wipes and releases a storage key. NULL is
 * accepted and does nothing. */
KESTROM_API void kestrom_storage_key_free(kestrom_storage_key* key);

/* --- Key slots ----------------------------------------------------------------- */

/* A key file holds one storage key wrapped under 1 to KESTROM_MAX_SLOTS
 * slots, each of which opens on its own: a passphrase (Argon2id), a recovery
 * code shown to the user once, or a device key kept in the platform's
 * keystore. Every slot gives the same storage key. The format is described
 * in the README; it is a stored format, read by every later version. */
#define KESTROM_MAX_SLOTS 8                /* the most slots in a key file */
#define KESTROM_MIN_KEY_FILE_SIZE 99       /* a key file of one 65-byte slot */
#define KESTROM_MAX_KEY_FILE_SIZE 626      /* a key file of 8 passphrase slots */
#define KESTROM_DEVICE_KEY_SIZE 32         /* a device key */
#define KESTROM_RECOVERY_CODE_LENGTH 69    /* a recovery code's text, in bytes */

KESTROM_API size_t kestrom_max_slots(void);
KESTROM_API size_t kestrom_min_key_file_size(void);
KESTROM_API size_t kestrom_max_key_file_size(void);
KESTROM_API size_t kestrom_device_key_size(void);
KESTROM_API size_t kestrom_recovery_code_length(void);

/* kestrom_slot_kind is what opens a slot; the values are those of the file. */
typedef enum kestrom_slot_kind {
  KESTROM_SLOT_PASSPHRASE = 1,
  KESTROM_SLOT_RECOVERY_CODE = 2,
  KESTROM_SLOT_DEVICE_KEY = 3
} kestrom_slot_kind;

/* kestrom_passphrase_cost is what Argon2id spends on one derivation: passes
 * over the memory, the memory in KiB, and the lanes (1 to 255). */
typedef struct kestrom_passphrase_cost {
  uint32_t time_cost;
  uint32_t memory_kib;
  uint32_t lanes;
} kestrom_passphrase_cost;

/* kestrom_passphrase_limits is the most an unlock spends on one slot: a slot
 * whose cost is above any of them is skipped before anything is derived or
 * allocated, so a tampered file costs nothing. */
typedef struct kestrom_passphrase_limits {
  uint32_t max_time_cost;
  uint32_t max_memory_kib;
  uint32_t max_lanes;
} kestrom_passphrase_limits;

/* kestrom_unlock_limits is the most one unlock spends: on one slot, as
 * kestrom_passphrase_limits, and in all: a slot's work is its time cost
 * times its memory in KiB, and a slot whose work would take the sum over
 * the slots the unlock derives past max_total_work is skipped before
 * anything is derived or allocated, as a slot over the per-slot limits is.
 * The slots after a skipped one are still tried. */
typedef struct kestrom_unlock_limits {
  uint32_t max_time_cost;
  uint32_t max_memory_kib;
  uint32_t max_lanes;
  uint64_t max_total_work;
} kestrom_unlock_limits;

/* kestrom_slot_info is what a slot says of itself: its kind and, for a
 * passphrase slot, its cost (all zero for the other kinds). */
typedef struct kestrom_slot_info {
  kestrom_slot_kind kind;
  kestrom_passphrase_cost cost;
} kestrom_slot_info;

/* kestrom_default_passphrase_cost is the cost of a new passphrase slot
 * unless the caller names another (t = 3, 64 MiB, 1 lane);
 * kestrom_minimum_passphrase_cost the floor below which no slot is made
 * (t = 2, 19 MiB, 1 lane); kestrom_default_passphrase_limits the limits of
 * an unlock unless the caller names others (t = 12, 256 MiB, 8 lanes). */
KESTROM_API kestrom_passphrase_cost kestrom_default_passphrase_cost(void);
KESTROM_API kestrom_passphrase_cost kestrom_minimum_passphrase_cost(void);
KESTROM_API kestrom_passphrase_limits kestrom_default_passphrase_limits(void);

/* kestrom_default_unlock_limits are the limits of an unlock that names none
 * (NULL limits, to every unlock function): kestrom_default_passphrase_limits
 * for each slot, and in all four times the default cost's work (3 x 65536:
 * 786432), so that an unlock of any key file, however it was made, does at
 * most that and never holds more than 256 MiB. */
KESTROM_API kestrom_unlock_limits kestrom_default_unlock_limits(void);

/* kestrom_cost_rule is the rule that a cost breaks for a new passphrase
 * slot, or KESTROM_COST_USABLE when it breaks none. */
typedef enum kestrom_cost_rule {
  /* The cost may be used for a new slot. */
  KESTROM_COST_USABLE = 0,
  /* Fewer passes than the minimum cost's. */
  KESTROM_COST_TIME_BELOW_MINIMUM = 1,
  /* Less memory than the minimum cost's. */
  KESTROM_COST_MEMORY_BELOW_MINIMUM = 2,
  /* No lane, or more than 255. */
  KESTROM_COST_LANES_OUT_OF_RANGE = 3,
  /* Less than 8 KiB of memory a lane. */
  KESTROM_COST_MEMORY_BELOW_LANES = 4
} kestrom_cost_rule;

/* kestrom_passphrase_cost_check gives the first rule, in the order of
 * kestrom_cost_rule, that |cost| breaks for a new passphrase slot, or
 * KESTROM_COST_USABLE; NULL stands for the default cost, which is usable.
 * The functions that make a passphrase slot refuse, as
 * KESTROM_INVALID_ARGUMENT, exactly the costs that break a rule. */
KESTROM_API kestrom_cost_rule kestrom_passphrase_cost_check(const kestrom_passphrase_cost* cost);

/* kestrom_cost_rule_text gives a static English text naming the rule, such
 * as "the time cost is below the minimum"; "unknown rule" for a value that
 * is not one. A language package gives it as its refusal's message. */
KESTROM_API const char* kestrom_cost_rule_text(kestrom_cost_rule rule);

/* kestrom_passphrase_cost_is_below tells whether |cost| spends less time or
 * less memory than |target|: after an unlock, whether a slot's cost should
 * be raised (kestrom_key_slots_raise_passphrase_cost). False when either is
 * NULL. */
KESTROM_API bool kestrom_passphrase_cost_is_below(const kestrom_passphrase_cost* cost,
                                                  const kestrom_passphrase_cost* target);

/* kestrom_is_valid_recovery_code stores in *valid whether |text| reads as a
 * recovery code: 56 characters of Crockford's base32 (either case, O read as
 * 0, I and L as 1, every '-' and space ignored) with a matching check, in a
 * text of at most 1,024 bytes. False
 * means mistyped; a code that reads but opens no slot of a file is another
 * file's. */
KESTROM_API kestrom_status kestrom_is_valid_recovery_code(const char* text, size_t text_len,
                                                          bool* valid);

/* kestrom_key_slots is a key file: the key check of one storage key and its
 * slots, in file order. It keeps no copy of the storage key: the functions
 * that add a slot borrow it, and refuse one that does not match. It may be
 * read (_count, _slot, _file_size, _to_bytes, the unlocks) from several
 * threads at once; a change (_add_*, _remove, _change_passphrase,
 * _raise_passphrase_cost) needs it alone. */
typedef struct kestrom_key_slots kestrom_key_slots;

/* kestrom_key_slots_new makes an empty set bound to |storage_key| into *out.
 * It has no key file until a slot is added. */
KESTROM_API kestrom_status kestrom_key_slots_new(const uint8_t storage_key[KESTROM_KEY_SIZE],
                                                 kestrom_key_slots** out);

/* kestrom_key_slots_from_bytes reads a key file into *out. KESTROM_ABSENT,
 * with *out NULL, for any other version, a slot count of 0 or over
 * KESTROM_MAX_SLOTS, an unknown kind, a time cost or lane count of 0, a
 * memory cost below 8 KiB a lane, or a file too short or too long. */
KESTROM_API kestrom_status kestrom_key_slots_from_bytes(const uint8_t* bytes, size_t bytes_len,
                                                        kestrom_key_slots** out);

/* kestrom_key_slots_free releases a set. NULL is accepted. */
KESTROM_API void kestrom_key_slots_free(kestrom_key_slots* slots);

/* kestrom_key_slots_add_passphrase appends a passphrase slot of
 * |passphrase|'s bytes as given, at |cost| (NULL for the default), with a
 * fresh salt; *added is false, changing nothing, when the set holds
 * KESTROM_MAX_SLOTS slots or |storage_key| does not match it.
 * KESTROM_INVALID_ARGUMENT for an empty passphrase, a cost below the
 * minimum, no lane or more than 255, or less than 8 KiB of memory a lane;
 * KESTROM_OUT_OF_MEMORY when Argon2id's
 * memory cannot be had; KESTROM_RANDOM_SOURCE_FAILED when the source fails.
 * It takes as long as one unlock. */
KESTROM_API kestrom_status kestrom_key_slots_add_passphrase(
    kestrom_key_slots* slots, const uint8_t storage_key[KESTROM_KEY_SIZE], const char* passphrase,
    size_t passphrase_len, const kestrom_passphrase_cost* cost, bool* added);

/* kestrom_key_slots_add_recovery_code draws a recovery code, appends the
 * slot it opens, and writes the code's text, KESTROM_RECOVERY_CODE_LENGTH
 * bytes, not terminated, into (code, code_capacity), to show to the user
 * once: the caller's to wipe. *added is false, nothing written, when the set
 * holds KESTROM_MAX_SLOTS slots or |storage_key| does not match it. */
KESTROM_API kestrom_status kestrom_key_slots_add_recovery_code(
    kestrom_key_slots* slots, const uint8_t storage_key[KESTROM_KEY_SIZE], char* code,
    size_t code_capacity, size_t* code_len, bool* added);

/* kestrom_key_slots_add_device_key appends a slot that |device_key| opens;
 * refuses as kestrom_key_slots_add_recovery_code does. */
KESTROM_API kestrom_status kestrom_key_slots_add_device_key(
    kestrom_key_slots* slots, const uint8_t storage_key[KESTROM_KEY_SIZE],
    const uint8_t device_key[KESTROM_DEVICE_KEY_SIZE], bool* added);

/* kestrom_key_slots_remove removes the slot at |index|; *removed is false,
 * changing nothing, for an index out of range and for the last slot. */
KESTROM_API kestrom_status kestrom_key_slots_remove(kestrom_key_slots* slots, size_t index,
                                                    bool* removed);

/* kestrom_key_slots_count stores the number of slots in *count. */
KESTROM_API kestrom_status kestrom_key_slots_count(const kestrom_key_slots* slots, size_t* count);

/* kestrom_key_slots_slot writes what the slot at |index| says of itself
 * into |out|. KESTROM_INVALID_ARGUMENT for an index out of range. */
KESTROM_API kestrom_status kestrom_key_slots_slot(const kestrom_key_slots* slots, size_t index,
                                                  kestrom_slot_info* out);

/* kestrom_key_slots_file_size stores in *size the exact length of the key
 * file that kestrom_key_slots_to_bytes writes; 0 for an empty set. */
KESTROM_API kestrom_status kestrom_key_slots_file_size(const kestrom_key_slots* slots,
                                                       size_t* size);

/* kestrom_key_slots_to_bytes writes the key file into |out|:
 * kestrom_key_slots_file_size bytes. KESTROM_INVALID_ARGUMENT for an empty
 * set, which has no key file. */
KESTROM_API kestrom_status kestrom_key_slots_to_bytes(const kestrom_key_slots* slots, uint8_t* out,
                                                      size_t out_capacity, size_t* out_len);

/* The unlocks try the slots of their kind in file order and make a storage
 * key of the first that opens into *out. KESTROM_ABSENT, with *out NULL and
 * no further reason, when none does; never another failure for any file or
 * input but KESTROM_OUT_OF_MEMORY when Argon2id's memory cannot be had.
 * kestrom_key_slots_unlock_with_passphrase skips, before deriving or
 * allocating anything, every slot whose cost is above |limits|, with no
 * bound in all; NULL limits are kestrom_default_unlock_limits, which bound
 * the unlock in all too. It takes as long as the derivations it runs.
 * kestrom_key_slots_unlock_with_passphrase_within is the same with limits
 * in all (NULL for the default unlock limits). */
KESTROM_API kestrom_status kestrom_key_slots_unlock_with_passphrase(
    const kestrom_key_slots* slots, const char* passphrase, size_t passphrase_len,
    const kestrom_passphrase_limits* limits, kestrom_storage_key** out);
KESTROM_API kestrom_status kestrom_key_slots_unlock_with_passphrase_within(
    const kestrom_key_slots* slots, const char* passphrase, size_t passphrase_len,
    const kestrom_unlock_limits* limits, kestrom_storage_key** out);
KESTROM_API kestrom_status kestrom_key_slots_unlock_with_recovery_code(
    const kestrom_key_slots* slots, const char* text, size_t text_len, kestrom_storage_key** out);
KESTROM_API kestrom_status kestrom_key_slots_unlock_with_device_key(
    const kestrom_key_slots* slots, const uint8_t device_key[KESTROM_DEVICE_KEY_SIZE],
    kestrom_storage_key** out);

/* kestrom_key_slots_change_passphrase replaces the first passphrase slot
 * that |old_passphrase| opens (within |limits| as the unlock takes them) by
 * a slot of |new_passphrase| at |cost| (NULL for the default), in its
 * place; *changed is false, changing nothing, when no slot opens. Fails as
 * kestrom_key_slots_add_passphrase does. The _within form takes unlock
 * limits. */
KESTROM_API kestrom_status kestrom_key_slots_change_passphrase(
    kestrom_key_slots* slots, const char* old_passphrase, size_t old_passphrase_len,
    const char* new_passphrase, size_t new_passphrase_len, const kestrom_passphrase_cost* cost,
    const kestrom_passphrase_limits* limits, bool* changed);
KESTROM_API kestrom_status kestrom_key_slots_change_passphrase_within(
    kestrom_key_slots* slots, const char* old_passphrase, size_t old_passphrase_len,
    const char* new_passphrase, size_t new_passphrase_len, const kestrom_passphrase_cost* cost,
    const kestrom_unlock_limits* limits, bool* changed);

/* kestrom_key_slots_raise_passphrase_cost rewrites the first passphrase slot
 * that |passphrase| opens at |cost| (NULL for the default) when its own cost
 * is below it; *raised is false, changing nothing, when no slot opens or its
 * cost is not below. Fails as kestrom_key_slots_add_passphrase does. The
 * slot is found within |limits| as the unlock takes them; the _within form
 * takes unlock limits. */
KESTROM_API kestrom_status kestrom_key_slots_raise_passphrase_cost(
    kestrom_key_slots* slots, const char* passphrase, size_t passphrase_len,
    const kestrom_passphrase_cost* cost, const kestrom_passphrase_limits* limits, bool* raised);
KESTROM_API kestrom_status kestrom_key_slots_raise_passphrase_cost_within(
    kestrom_key_slots* slots, const char* passphrase, size_t passphrase_len,
    const kestrom_passphrase_cost* cost, const kestrom_unlock_limits* limits, bool* raised);

/* --- Streams at rest ------------------------------------------------------------ */

/* A stream is a large record (an attachment, media, a backup) sealed in
 * chunks of KESTROM_STREAM_CHUNK_SIZE bytes under a subkey of the storage
 * key, so that it is sealed and opened in memory of the order of a chunk,
 * any chunk can be read on its own, and chunks can be sealed and opened on
 * several threads at once. The format is described in the README; it is a
 * stored format, read by every later version. A chunk that opens is
 * authentic and in its place, but a stream is known complete only at its
 * end: kestrom_stream_reader_finish, kestrom_stream_opener_verify_final and
 * kestrom_stream_open_file tell it. Labels are as for at-rest sealing. */
#define KESTROM_STREAM_HEADER_SIZE 17          /* the version and the salt */
#define KESTROM_STREAM_CHUNK_SIZE 65536        /* a chunk's plaintext, all but the last */
#define KESTROM_STREAM_SEALED_CHUNK_SIZE 65552 /* a sealed chunk, all but the last */

KESTROM_API size_t kestrom_stream_header_size(void);
KESTROM_API size_t kestrom_stream_chunk_size(void);
KESTROM_API size_t kestrom_stream_sealed_chunk_size(void);

/* kestrom_stream_sealed_size gives the length of the stream of a plaintext
 * of |plaintext_len| bytes: KESTROM_STREAM_HEADER_SIZE + plaintext_len + 16
 * for each chunk (one at least); 0 for a plaintext longer than a stream
 * holds (2^32 chunks, 256 TiB). */
KESTROM_API uint64_t kestrom_stream_sealed_size(uint64_t plaintext_len);

/* kestrom_stream_plaintext_size stores in *plaintext_len the length of the
 * plaintext that a stream of |sealed_len| bytes holds. KESTROM_ABSENT, with
 * *plaintext_len 0, for a length no stream has: under 33 bytes, a final
 * chunk shorter than its tag, an empty final chunk after others, more
 * chunks than a stream holds. It reads the length only. */
KESTROM_API kestrom_status kestrom_stream_plaintext_size(uint64_t sealed_len,
                                                         uint64_t* plaintext_len);

/* kestrom_stream_chunk_span is where one chunk lies: its sealed bytes in the
 * stream and its plaintext in the plaintext, as offsets and lengths. */
typedef struct kestrom_stream_chunk_span {
  uint64_t sealed_offset;
  uint64_t sealed_len;
  uint64_t plaintext_offset;
  uint64_t plaintext_len;
} kestrom_stream_chunk_span;

/* kestrom_stream_sealer seals a plaintext of a length known beforehand,
 * chunk by chunk, in any order and from several threads at once
 * (kestrom_stream_sealer_seal_chunk; the other functions read it only). It
 * owns the stream's subkey, wiped by kestrom_stream_sealer_free; the
 * storage key is only borrowed. */
typedef struct kestrom_stream_sealer kestrom_stream_sealer;

/* kestrom_stream_sealer_new draws the salt and derives the subkey from
 * |storage_key| and |label|, for a plaintext of |plaintext_len| bytes, into
 * *out. KESTROM_INVALID_ARGUMENT for a plaintext longer than a stream holds;
 * KESTROM_RANDOM_SOURCE_FAILED when the random source fails. */
KESTROM_API kestrom_status kestrom_stream_sealer_new(const uint8_t storage_key[KESTROM_KEY_SIZE],
                                                     const uint8_t* label, size_t label_len,
                                                     uint64_t plaintext_len,
                                                     kestrom_stream_sealer** out);

/* kestrom_stream_sealer_header writes the stream's first
 * KESTROM_STREAM_HEADER_SIZE bytes into |out|. */
KESTROM_API kestrom_status kestrom_stream_sealer_header(
    const kestrom_stream_sealer* sealer, uint8_t out[KESTROM_STREAM_HEADER_SIZE]);

/* kestrom_stream_sealer_chunk_count stores the number of chunks in *count,
 * and kestrom_stream_sealer_chunk_span where chunk |index| lies in *out
 * (KESTROM_INVALID_ARGUMENT for an index out of range). */
KESTROM_API kestrom_status kestrom_stream_sealer_chunk_count(const kestrom_stream_sealer* sealer,
                                                             uint64_t* count);
KESTROM_API kestrom_status kestrom_stream_sealer_chunk_span(const kestrom_stream_sealer* sealer,
                                                            uint64_t index,
                                                            kestrom_stream_chunk_span* out);

/* kestrom_stream_sealer_seal_chunk seals |chunk|, the plaintext of chunk
 * |index| (exactly its span's plaintext_len bytes), into |out|: its span's
 * sealed_len bytes; the final flag is set for the last index. Each index is
 * sealed once only, so that no nonce serves two plaintexts:
 * KESTROM_INVALID_ARGUMENT, writing nothing, for an index out of range, a
 * chunk of another length, and an index sealed before. |out| must not
 * overlap |chunk|. */
KESTROM_API kestrom_status kestrom_stream_sealer_seal_chunk(kestrom_stream_sealer* sealer,
                                                            uint64_t index, const uint8_t* chunk,
                                                            size_t chunk_len, uint8_t* out,
                                                            size_t out_capacity, size_t* out_len);

/* kestrom_stream_sealer_free wipes and releases a sealer. NULL is accepted. */
KESTROM_API void kestrom_stream_sealer_free(kestrom_stream_sealer* sealer);

/* kestrom_stream_writer seals a plaintext of a length not known beforehand,
 * given in pieces of any length: it writes out each chunk once it is whole
 * and a byte follows it, and holds back at most one chunk, which
 * kestrom_stream_writer_finish seals as the final one. It owns the subkey
 * and the held-back plaintext, wiped by kestrom_stream_writer_free. One
 * thread uses it at a time. */
typedef struct kestrom_stream_writer kestrom_stream_writer;

/* kestrom_stream_writer_new draws the salt and derives the subkey from
 * |storage_key| and |label| into *out. KESTROM_RANDOM_SOURCE_FAILED when the
 * random source fails. */
KESTROM_API kestrom_status kestrom_stream_writer_new(const uint8_t storage_key[KESTROM_KEY_SIZE],
                                                     const uint8_t* label, size_t label_len,
                                                     kestrom_stream_writer** out);

/* kestrom_stream_writer_header writes the stream's first
 * KESTROM_STREAM_HEADER_SIZE bytes, which come before everything that
 * _update and _finish write. */
KESTROM_API kestrom_status kestrom_stream_writer_header(
    const kestrom_stream_writer* writer, uint8_t out[KESTROM_STREAM_HEADER_SIZE]);

/* kestrom_stream_writer_update_size stores in *size the number of bytes that
 * kestrom_stream_writer_update writes for |data_len| more bytes of
 * plaintext: KESTROM_STREAM_SEALED_CHUNK_SIZE for each chunk that becomes
 * whole and is followed by a byte. KESTROM_INVALID_ARGUMENT when they would
 * take the plaintext past what a stream holds. */
KESTROM_API kestrom_status kestrom_stream_writer_update_size(const kestrom_stream_writer* writer,
                                                             size_t data_len, size_t* size);

/* kestrom_stream_writer_update takes |data|, the next bytes of the
 * plaintext, and writes each sealed chunk that is now whole and followed by
 * a byte into |out|, back to back: *out_len bytes, as _update_size says.
 * KESTROM_INVALID_ARGUMENT, taking nothing, after _finish and for a
 * plaintext past what a stream holds. |out| must not overlap |data|. */
KESTROM_API kestrom_status kestrom_stream_writer_update(kestrom_stream_writer* writer,
                                                        const uint8_t* data, size_t data_len,
                                                        uint8_t* out, size_t out_capacity,
                                                        size_t* out_len);

/* kestrom_stream_writer_finish_size stores in *size the number of bytes that
 * kestrom_stream_writer_finish writes: the held-back plaintext and its tag
 * (0 after _finish). */
KESTROM_API kestrom_status kestrom_stream_writer_finish_size(const kestrom_stream_writer* writer,
                                                             size_t* size);

/* kestrom_stream_writer_finish seals the held-back plaintext as the final
 * chunk into |out| and wipes it; after it the writer takes nothing more.
 * KESTROM_INVALID_ARGUMENT when called twice. */
KESTROM_API kestrom_status kestrom_stream_writer_finish(kestrom_stream_writer* writer,
                                                        uint8_t* out, size_t out_capacity,
                                                        size_t* out_len);

/* kestrom_stream_writer_free wipes and releases a writer. NULL is accepted. */
KESTROM_API void kestrom_stream_writer_free(kestrom_stream_writer* writer);

/* kestrom_stream_opener opens the chunks of a stream of a known length in
 * any order and from several threads at once (every function but _free
 * reads it only): what a reader that seeks needs. It owns the subkey, wiped
 * by kestrom_stream_opener_free; the storage key is only borrowed. A stream
 * cut short at a chunk boundary still has chunks that open: call
 * kestrom_stream_opener_verify_final before trusting its length. */
typedef struct kestrom_stream_opener kestrom_stream_opener;

/* kestrom_stream_opener_new reads |header|, the stream's first
 * KESTROM_STREAM_HEADER_SIZE bytes, for a stream of |sealed_len| bytes under
 * |storage_key| and |label|, into *out. KESTROM_ABSENT, with *out NULL, for
 * a header of another length or version and a length no stream has. */
KESTROM_API kestrom_status kestrom_stream_opener_new(const uint8_t storage_key[KESTROM_KEY_SIZE],
                                                     const uint8_t* label, size_t label_len,
                                                     const uint8_t* header, size_t header_len,
                                                     uint64_t sealed_len,
                                                     kestrom_stream_opener** out);

/* kestrom_stream_opener_chunk_count stores the number of chunks in *count;
 * _plaintext_size the plaintext's length in *size; _chunk_span where chunk
 * |index| lies in *out (KESTROM_INVALID_ARGUMENT for an index out of
 * range); _chunk_at the index of the chunk that holds plaintext byte
 * |plaintext_offset| in *index (the chunk count for an offset at or past the
 * end). */
KESTROM_API kestrom_status kestrom_stream_opener_chunk_count(const kestrom_stream_opener* opener,
                                                             uint64_t* count);
KESTROM_API kestrom_status kestrom_stream_opener_plaintext_size(
    const kestrom_stream_opener* opener, uint64_t* size);
KESTROM_API kestrom_status kestrom_stream_opener_chunk_span(const kestrom_stream_opener* opener,
                                                            uint64_t index,
                                                            kestrom_stream_chunk_span* out);
KESTROM_API kestrom_status kestrom_stream_opener_chunk_at(const kestrom_stream_opener* opener,
                                                          uint64_t plaintext_offset,
                                                          uint64_t* index);

/* kestrom_stream_opener_open_chunk verifies |sealed_chunk| as chunk |index|
 * and, only if it opens, writes its plaintext (its span's plaintext_len
 * bytes) into |out|. KESTROM_ABSENT, with (out, out_capacity) zeroed, when
 * it does not open: another length, place, stream, key or label, or any byte
 * changed. KESTROM_INVALID_ARGUMENT for an index out of range. The
 * plaintext is the caller's to keep and to wipe. */
KESTROM_API kestrom_status kestrom_stream_opener_open_chunk(const kestrom_stream_opener* opener,
                                                            uint64_t index,
                                                            const uint8_t* sealed_chunk,
                                                            size_t sealed_chunk_len, uint8_t* out,
                                                            size_t out_capacity, size_t* out_len);

/* kestrom_stream_opener_verify_final gives KESTROM_OK when |sealed_chunk|
 * opens as the stream's final chunk, KESTROM_ABSENT when it does not: what
 * shows that the stream is not cut short. Its plaintext is wiped. */
KESTROM_API kestrom_status kestrom_stream_opener_verify_final(const kestrom_stream_opener* opener,
                                                              const uint8_t* sealed_chunk,
                                                              size_t sealed_chunk_len);

/* kestrom_stream_opener_free wipes and releases an opener. NULL is accepted. */
KESTROM_API void kestrom_stream_opener_free(kestrom_stream_opener* opener);

/* kestrom_stream_reader opens a stream that comes as a sequence, its header
 * included, in pieces of any length, and gives out each chunk's plaintext
 * once that chunk's tag has verified and a byte follows it.
 * kestrom_stream_reader_finish tells whether the stream was complete. It
 * owns a copy of the storage key until the header is in, then the subkey,
 * wiped by kestrom_stream_reader_free. One thread uses it at a time. */
typedef struct kestrom_stream_reader kestrom_stream_reader;

/* kestrom_stream_reader_new makes a reader of streams sealed under
 * |storage_key| and |label| into *out. */
KESTROM_API kestrom_status kestrom_stream_reader_new(const uint8_t storage_key[KESTROM_KEY_SIZE],
                                                     const uint8_t* label, size_t label_len,
                                                     kestrom_stream_reader** out);

/* kestrom_stream_reader_update_size stores in *size the number of plaintext
 * bytes that kestrom_stream_reader_update gives out for |data_len| more
 * sealed bytes, if every chunk opens. */
KESTROM_API kestrom_status kestrom_stream_reader_update_size(const kestrom_stream_reader* reader,
                                                             size_t data_len, size_t* size);

/* kestrom_stream_reader_update takes |data|, the next bytes of the stream,
 * and writes the plaintext of each chunk now whole, followed by a byte, and
 * verified into |out|. KESTROM_ABSENT, with (out, out_capacity) zeroed,
 * when the stream does not open; the reader has failed then, and every
 * later _update and _finish give KESTROM_ABSENT. KESTROM_INVALID_ARGUMENT
 * after _finish. |out| must not overlap |data|. */
KESTROM_API kestrom_status kestrom_stream_reader_update(kestrom_stream_reader* reader,
                                                        const uint8_t* data, size_t data_len,
                                                        uint8_t* out, size_t out_capacity,
                                                        size_t* out_len);

/* kestrom_stream_reader_finish_size stores in *size the number of plaintext
 * bytes that kestrom_stream_reader_finish gives out, if the final chunk
 * opens. */
KESTROM_API kestrom_status kestrom_stream_reader_finish_size(const kestrom_stream_reader* reader,
                                                             size_t* size);

/* kestrom_stream_reader_finish ends the stream: it opens the held chunk as
 * the final one and writes its plaintext into |out|. KESTROM_ABSENT, with
 * (out, out_capacity) zeroed, when the stream was not complete: no whole
 * header, an end before the final chunk, an empty final chunk after others,
 * any byte after the final chunk, or a stream that failed before.
 * KESTROM_INVALID_ARGUMENT when called twice. */
KESTROM_API kestrom_status kestrom_stream_reader_finish(kestrom_stream_reader* reader,
                                                        uint8_t* out, size_t out_capacity,
                                                        size_t* out_len);

/* kestrom_stream_reader_free wipes and releases a reader. NULL is accepted. */
KESTROM_API void kestrom_stream_reader_free(kestrom_stream_reader* reader);

/* kestrom_stream_seal_file seals the file at |source| (a path, NUL
 * terminated) into a stream at |destination| under |storage_key| and
 * |label|, on up to |threads| threads (0 for one per core; no thread is
 * started for one, or for a plaintext under 8 MiB). The stream is written
 * to a new temporary file beside the destination (mode 0600) and renamed
 * to |destination| only once it is whole; on any failure nothing is at
 * |destination| that was not there before, and no temporary file is left.
 * KESTROM_IO_ERROR when reading or writing fails, with the errno in *error
 * (ENOENT, EACCES, ENOSPC, EFBIG for a source longer than a stream holds,
 * ...); *error is 0 otherwise. KESTROM_RANDOM_SOURCE_FAILED, before anything
 * is written, when the random source fails (for the salt or the temporary
 * file's name). |error| may be NULL. */
KESTROM_API kestrom_status kestrom_stream_seal_file(const uint8_t storage_key[KESTROM_KEY_SIZE],
                                                    const uint8_t* label, size_t label_len,
                                                    const char* source, const char* destination,
                                                    unsigned threads, int* error);

/* kestrom_stream_open_file opens the stream at |source| into its plaintext
 * at |destination|, as kestrom_stream_seal_file seals. The plaintext is
 * visible under |destination| only once every chunk, the final one
 * included, has opened. KESTROM_ABSENT, with nothing left at |destination|
 * that was not there before and no temporary file, when the source is not a
 * complete stream under |storage_key| and |label|; KESTROM_IO_ERROR with the
 * errno in *error as for sealing; KESTROM_RANDOM_SOURCE_FAILED, before
 * anything is written, when the random source fails for the temporary
 * file's name. */
KESTROM_API kestrom_status kestrom_stream_open_file(const uint8_t storage_key[KESTROM_KEY_SIZE],
                                                    const uint8_t* label, size_t label_len,
                                                    const char* source, const char* destination,
                                                    unsigned threads, int* error);

#ifdef __cplusplus
}
#endif

#endif /* KESTROM_CORE_H */

/*
 * kestrom_core.h: the C interface of kestrom_core, the at-rest storage layer
 * of the kestrom messenger core. It offers what the C++ API offers, with the
 * same bytes and the same outcomes: at-rest sealing, the Ed25519 identity and
 * its sealed blob, and the contact book and its sealed blob. Applications in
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
 * - Handles. kestrom_identity, kestrom_contacts and kestrom_contacts_cursor
 *   are opaque. Each is made by the library and released by its _free
 *   function, which accepts NULL. A null handle is KESTROM_INVALID_ARGUMENT.
 *   Using a handle after it was released is, as with any pointer, the
 *   caller's error.
 *
 * - Memory. What the library wipes and what is ordinary memory is as in
 *   C++: the library wipes every secret it makes (subkeys, the seeds of
 *   identities, which kestrom_identity_free wipes, the secret key forms of
 *   signing) when it is released. The caller's own buffers are the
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
#define KESTROM_VERSION "0.3.0"
#define KESTROM_VERSION_MAJOR 0
#define KESTROM_VERSION_MINOR 3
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
  KESTROM_INTERNAL_ERROR = 6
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
 * pair unique is the caller's duty. |out| must not overlap the inputs. */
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
 * plaintext is the caller's to keep and to wipe. */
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
 * source fails; |out| is then zeroed. |out| must not overlap the inputs. */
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
 * keep and to wipe. */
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

#ifdef __cplusplus
}
#endif

#endif /* KESTROM_CORE_H */

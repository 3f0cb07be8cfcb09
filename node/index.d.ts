// Types of kestrom, the at-rest storage layer of the kestrom messenger core,
// for Node and Electron.
//
// Bytes in are any ArrayBufferView (a Uint8Array, a Buffer, any typed array,
// a DataView), read for the length of a call and never kept; bytes out are
// new Uint8Arrays over memory that Node owns, or, for the forms whose names
// end in Into, the caller's own Uint8Array. Both are the caller's: the
// package wipes only its own native copies. A wrong type throws a TypeError
// and a wrong length or value a RangeError, before the library is called; a
// closed object throws an Error that says so; the library's own failures
// throw a KestromError.

// Node's own types, which the stream classes and file URLs are: they come
// from @types/node (or the DOM's URL) when the program has them, and are
// declared here with no more than those have (merged with them when
// present), so that these types need nothing installed.
declare global {
  namespace NodeJS {
    interface ReadWriteStream {}
  }
  interface URL {
    href: string;
    pathname: string;
  }
}

/** Any contiguous bytes: a Uint8Array, a Buffer, any typed array, a DataView. */
export type Bytes = ArrayBufferView;

/** A 32-byte key: a StorageKey, whose bytes stay in the library's memory, or the caller's bytes. */
export type Key = StorageKey | Bytes;

/** The linked library's version, "MAJOR.MINOR.PATCH". */
export function version(): string;

/**
 * Seals `plaintext` into an at-rest envelope under `masterKey` and `label`
 * (a string is taken as its UTF-8): a fresh random salt, then the plaintext
 * sealed under a one-use subkey. Two seals of one plaintext differ.
 * The envelope is ENVELOPE_OVERHEAD bytes longer than the plaintext.
 * @throws {KestromError} 'RANDOM_SOURCE_FAILED' when the random source fails.
 */
export function sealAtRest(masterKey: Key, label: string | Bytes, plaintext: Bytes): Uint8Array;

/**
 * Opens an envelope that sealAtRest made under the same key and label:
 * the plaintext, or null for another key or label or any byte changed,
 * removed or added.
 */
export function openAtRest(masterKey: Key, label: string | Bytes, blob: Bytes): Uint8Array | null;

/**
 * Encrypts with ChaCha20-Poly1305 (RFC 8439): the ciphertext followed by its
 * TAG_SIZE-byte tag. Keeping every (key, nonce) pair unique is the caller's
 * duty. `nonce` is NONCE_SIZE bytes.
 */
export function seal(key: Key, nonce: Bytes, aad: Bytes, plaintext: Bytes): Uint8Array;

/** Verifies and decrypts what seal made: the plaintext, or null when the tag does not verify. */
export function open(key: Key, nonce: Bytes, aad: Bytes, ciphertext: Bytes): Uint8Array | null;

// The caller-buffer forms: each writes what the form above it returns at
// the start of `out`, the caller's Uint8Array (or Buffer), at whatever
// offset of its ArrayBuffer that starts, and gives the number of bytes
// written; the rest of `out` is left as it was. Every byte of `out` is the
// caller's, to reuse and to wipe.
// - An `out` that shares a byte with an input throws a RangeError before
//   anything is written.
// - An `out` too small for the output is zeroed and throws a RangeError
//   that names the size needed (ENVELOPE_OVERHEAD or TAG_SIZE bytes more
//   than the plaintext, or as many fewer than the input).
// - An open that gives null, and a seal that throws a KestromError, leave
//   the whole of `out` zero.

/** sealAtRest into `out`: the envelope's length. */
export function sealAtRestInto(masterKey: Key, label: string | Bytes, plaintext: Bytes, out: Uint8Array): number;

/** openAtRest into `out`: the plaintext's length, or null (and `out` zeroed) for what does not open. */
export function openAtRestInto(masterKey: Key, label: string | Bytes, blob: Bytes, out: Uint8Array): number | null;

/** seal into `out`: the length of the ciphertext and its tag. */
export function sealInto(key: Key, nonce: Bytes, aad: Bytes, plaintext: Bytes, out: Uint8Array): number;

/** open into `out`: the plaintext's length, or null (and `out` zeroed) when the tag does not verify. */
export function openInto(key: Key, nonce: Bytes, aad: Bytes, ciphertext: Bytes, out: Uint8Array): number | null;

/**
 * Whether `signature` is a valid Ed25519 signature of `message` under the
 * 32-byte `publicKey`, by the strict rules; false for a signature of any
 * length but SIGNATURE_SIZE.
 */
export function verify(publicKey: Bytes, message: Bytes, signature: Bytes): boolean;

/** Whether `name` can be pinned: at most MAX_NAME_SIZE bytes of UTF-8 (false for a lone surrogate). */
export function isValidName(name: string): boolean;

/** Whether `text` reads as a recovery code: either case, dashes and spaces anywhere; a mistyped one is false. */
export function isValidRecoveryCode(text: string): boolean;

/** Whether `cost` spends less time or less memory than `target`: whether a slot's cost should be raised. */
export function passphraseCostIsBelow(cost: PassphraseCost, target: PassphraseCost): boolean;

/**
 * The codes of KestromError, one for each failure of the library: 'IO_ERROR' is a file that
 * could not be read or written (with its errno), 'STREAM_DOES_NOT_OPEN' a stream that stopped
 * verifying once part of its plaintext had been given out.
 */
export type KestromErrorCode =
  | 'RANDOM_SOURCE_FAILED'
  | 'OUT_OF_MEMORY'
  | 'INTERNAL_ERROR'
  | 'IO_ERROR'
  | 'STREAM_DOES_NOT_OPEN';

/** A failure that a working platform and valid input do not cause; the message is the library's text. */
export class KestromError extends Error {
  constructor(code: KestromErrorCode, message: string);
  readonly code: KestromErrorCode;
  /** For 'IO_ERROR': the system's errno (ENOENT, EACCES, ENOSPC, ... as os.constants.errno names them). */
  readonly errno?: number;
}

/** The user's long-term Ed25519 signing identity. Its seed never leaves the library's memory. */
export class Identity {
  private constructor();
  /**
   * A new identity from the operating system's random source.
   * @throws {KestromError} 'RANDOM_SOURCE_FAILED' when the random source fails.
   */
  static generate(): Identity;
  /** The identity sealed in `blob` under `storageKey`, or null when it does not open as one. */
  static fromEncrypted(storageKey: Key, blob: Bytes): Identity | null;
  /** The 32-byte public key (RFC 8032 encoding); a new array at each read. */
  readonly publicKey: Uint8Array;
  /** The deterministic 64-byte Ed25519 signature of `message`. */
  sign(message: Bytes): Uint8Array;
  /**
   * The identity's seed sealed under `storageKey`: IDENTITY_BLOB_SIZE bytes, different each time.
   * @throws {KestromError} 'RANDOM_SOURCE_FAILED' when the random source fails.
   */
  toEncrypted(storageKey: Key): Uint8Array;
  /** Wipes and releases the identity now; any later use throws. Closing twice does nothing. */
  close(): void;
  /** Whether close() was called. */
  readonly closed: boolean;
}

/** One contact, as the book gives it out: a copy. */
export interface Entry {
  /** The public key pinned on first use. */
  readonly pubkey: Uint8Array;
  /** Whether the user verified pubkey. */
  readonly verified: boolean;
  /** The secret pairwise root, or null before one is established. */
  readonly root: Uint8Array | null;
}

/** What verifyOrPin found: a new name pinned, the pinned key, or another key (never adopted). */
export type PinCheck =
  | { readonly kind: 'new' }
  | { readonly kind: 'known' }
  | { readonly kind: 'changed'; readonly pinned: Uint8Array };

/**
 * The contact book: names in ascending byte-wise order of their UTF-8, each
 * with the key pinned on first use, whether the user verified it, and the
 * pairwise root. It may be read by many callers or changed by one; it is
 * ordinary memory, not wiped. Iterating it gives a snapshot of its
 * [name, entry] pairs, in name order.
 */
export class Contacts implements Iterable<[string, Entry]> {
  /** An empty book. */
  constructor();
  /** The book sealed in `blob` under `storageKey`, or null when it does not open as one. */
  static fromEncrypted(storageKey: Key, blob: Bytes): Contacts | null;
  /**
   * Pins `peer` (32 bytes) to an unknown `name`, or compares it with the pinned key.
   * @throws {RangeError} for a name that cannot be pinned (isValidName).
   */
  verifyOrPin(name: string, peer: Bytes): PinCheck;
  /** Stores `root` (32 bytes) for a pinned name that has none; false, changing nothing, otherwise. */
  establishRoot(name: string, root: Bytes): boolean;
  /** Marks `name` verified when it is pinned to exactly `key`; false otherwise. */
  markVerified(name: string, key: Bytes): boolean;
  /**
   * Pins `peer` in place of the name's key, clearing verified and the root;
   * false for an unknown name or the same key. Only on the user's explicit
   * decision, never on the strength of a 'changed' PinCheck alone.
   */
  replaceKey(name: string, peer: Bytes): boolean;
  /** Removes `name` and its entry; false for an unknown name. */
  forget(name: string): boolean;
  /** The name's root, or null for an unknown name or one with no root yet. */
  root(name: string): Uint8Array | null;
  /** A copy of the name's entry, or null for an unknown name. */
  find(name: string): Entry | null;
  /** The number of contacts. */
  readonly size: number;
  /** Every [name, entry] pair, in ascending byte-wise order of names. */
  entries(): Array<[string, Entry]>;
  [Symbol.iterator](): Iterator<[string, Entry]>;
  /**
   * The whole book sealed under `storageKey`, different each time.
   * @throws {KestromError} 'RANDOM_SOURCE_FAILED' when the random source fails.
   */
  toEncrypted(storageKey: Key): Uint8Array;
  /** Releases the book now; any later use throws. Closing twice does nothing. */
  close(): void;
  readonly closed: boolean;
}

/**
 * A 32-byte storage key kept in the library's memory, which is wiped when
 * the object is closed or collected. It is passed by reference to every
 * function that takes a key; its bytes enter JavaScript only through
 * copyBytes().
 */
export class StorageKey {
  private constructor();
  /**
   * A new key from the operating system's random source.
   * @throws {KestromError} 'RANDOM_SOURCE_FAILED' when the random source fails.
   */
  static generate(): StorageKey;
  /** A key holding a copy of 32 bytes, which stay the caller's to wipe. */
  static fromBytes(bytes: Bytes): StorageKey;
  /** A copy of the key's 32 bytes: the caller's to keep and to wipe. */
  copyBytes(): Uint8Array;
  /** Wipes and releases the key now (or when the asynchronous operations using it complete). */
  close(): void;
  readonly closed: boolean;
}

/** What Argon2id spends on one derivation: passes, memory in KiB, lanes (1 to 255). */
export interface PassphraseCost {
  readonly timeCost: number;
  readonly memoryKib: number;
  readonly lanes: number;
}

/**
 * The most an unlock spends: on one slot (a slot above any of the first three is skipped
 * unopened), and in all. A slot's work is its time cost times its memory in KiB; a slot whose
 * work would take the sum over the slots the unlock derives past `maxTotalWork` is skipped before
 * anything is derived or allocated, and the slots after it are still tried. Without
 * `maxTotalWork`, nothing is bounded in all: each slot only.
 */
export interface PassphraseLimits {
  readonly maxTimeCost: number;
  readonly maxMemoryKib: number;
  readonly maxLanes: number;
  /** From 0 to 2^64 - 1 as a bigint, or a whole number up to 2^53 - 1. */
  readonly maxTotalWork?: bigint | number;
}

/** What opens a slot. */
export type SlotKind = 'passphrase' | 'recoveryCode' | 'deviceKey';

/** What a slot says of itself: its kind and, for a passphrase, its cost. */
export type SlotInfo =
  | { readonly kind: 'passphrase'; readonly cost: PassphraseCost }
  | { readonly kind: 'recoveryCode' }
  | { readonly kind: 'deviceKey' };

/**
 * A key file: one storage key wrapped under 1 to MAX_SLOTS slots, each of
 * which opens on its own. It keeps no copy of the storage key: the methods
 * that add a slot take it, and refuse (false or null) one that does not
 * match. The *Async methods run Argon2id on libuv's thread pool; while one
 * changes the set, any other use of it throws, and while an unlock runs, a
 * change throws. close() during one releases the set once it completes.
 */
export class KeySlots {
  /** An empty set bound to `storageKey`: no key file until a slot is added. */
  constructor(storageKey: Key);
  /** The key file read, or null when it is not one (nothing is opened yet). */
  static fromBytes(bytes: Bytes): KeySlots | null;
  /**
   * Appends a passphrase slot (its UTF-8 as given, or the bytes) at `cost`
   * (DEFAULT_PASSPHRASE_COST when omitted); false when the set is full or
   * the key is another. Takes as long as one unlock.
   * @throws {RangeError} for an empty passphrase, or a cost that a new slot may not have (below
   * MINIMUM_PASSPHRASE_COST, lanes outside 1 to 255): the message names the rule it breaks.
   * @throws {KestromError} 'OUT_OF_MEMORY' when Argon2id's memory cannot be had.
   */
  addPassphrase(storageKey: Key, passphrase: string | Bytes, cost?: PassphraseCost): boolean;
  /** addPassphrase on libuv's thread pool; the inputs are copied and wiped when it completes. */
  addPassphraseAsync(storageKey: Key, passphrase: string | Bytes, cost?: PassphraseCost): Promise<boolean>;
  /**
   * Appends a recovery code slot and gives the code (RECOVERY_CODE_LENGTH
   * characters), to show to the user once; null when the set is full or the
   * key is another.
   */
  addRecoveryCode(storageKey: Key): string | null;
  /** Appends a slot that `deviceKey` (32 bytes from the platform's keystore) opens; false as addRecoveryCode. */
  addDeviceKey(storageKey: Key, deviceKey: Bytes): boolean;
  /** Removes the slot at `index`; false for an index out of range and for the last slot. */
  remove(index: number): boolean;
  /**
   * Replaces the first passphrase slot that `oldPassphrase` opens (within `limits`) by one of
   * `newPassphrase`; false when none opens, as addPassphrase refuses otherwise.
   */
  changePassphrase(
    oldPassphrase: string | Bytes,
    newPassphrase: string | Bytes,
    cost?: PassphraseCost,
    limits?: PassphraseLimits,
  ): boolean;
  changePassphraseAsync(
    oldPassphrase: string | Bytes,
    newPassphrase: string | Bytes,
    cost?: PassphraseCost,
    limits?: PassphraseLimits,
  ): Promise<boolean>;
  /**
   * Rewrites the first passphrase slot that `passphrase` opens (within `limits`) at `cost` when
   * its own is below; false otherwise, as addPassphrase refuses otherwise.
   */
  raisePassphraseCost(passphrase: string | Bytes, cost?: PassphraseCost, limits?: PassphraseLimits): boolean;
  raisePassphraseCostAsync(
    passphrase: string | Bytes,
    cost?: PassphraseCost,
    limits?: PassphraseLimits,
  ): Promise<boolean>;
  /** What each slot says of itself, in file order. */
  slots(): SlotInfo[];
  /** The number of slots. */
  readonly size: number;
  /**
   * The key file.
   * @throws {Error} for a set with no slot, which has no key file.
   */
  toBytes(): Uint8Array;
  /**
   * The storage key of the first passphrase slot that opens, or null;
   * slots above `limits` (DEFAULT_PASSPHRASE_LIMITS when omitted), and past
   * its total work, are skipped. Takes as long as the derivations it runs.
   * @throws {KestromError} 'OUT_OF_MEMORY' when Argon2id's memory cannot be had.
   */
  unlockWithPassphrase(passphrase: string | Bytes, limits?: PassphraseLimits): StorageKey | null;
  /** unlockWithPassphrase on libuv's thread pool; the passphrase is copied and wiped when it completes. */
  unlockWithPassphraseAsync(passphrase: string | Bytes, limits?: PassphraseLimits): Promise<StorageKey | null>;
  /** The storage key of the first recovery code slot that `text` opens, or null. */
  unlockWithRecoveryCode(text: string): StorageKey | null;
  /** The storage key of the first device key slot that `deviceKey` opens, or null. */
  unlockWithDeviceKey(deviceKey: Bytes): StorageKey | null;
  /** Releases the set now, or once the asynchronous operations using it complete. */
  close(): void;
  readonly closed: boolean;
}

/** The options of the stream Transforms that a caller may set (the others are the package's). */
export interface StreamOptions {
  readonly highWaterMark?: number;
  readonly readableHighWaterMark?: number;
  readonly writableHighWaterMark?: number;
}

/** A path to a file: a string, its bytes, or a file URL. */
export type Path = string | Bytes | URL;

/** An open file of fs/promises (a FileHandle), by its descriptor. */
export interface FileHandleLike {
  readonly fd: number;
}

/**
 * A Transform that seals the bytes written to it into a stream at rest under `masterKey` and
 * `label`, in chunks of STREAM_CHUNK_SIZE bytes: the header at once, each chunk once it is whole
 * and a byte follows it, the final chunk when the writable side ends. Memory of the order of a
 * chunk whatever the length; the held-back plaintext is in the library's wiped memory.
 * @throws {KestromError} 'RANDOM_SOURCE_FAILED' from the constructor when the random source fails.
 */
export interface SealingStream extends NodeJS.ReadWriteStream {}
export class SealingStream {
  constructor(masterKey: Key, label: string | Bytes, options?: StreamOptions);
}

/**
 * A Transform that opens a stream written to it, sealed under `masterKey` and `label`. It gives
 * out each chunk's plaintext only once that chunk's tag verified, so every byte it gives out is
 * authentic and in its place; but the stream is known complete only when it ends without an
 * error: it emits 'error' with a KestromError 'STREAM_DOES_NOT_OPEN' when a chunk does not
 * verify, and when the stream ends before its final chunk or goes on after it. An application
 * that must not act on part of a stream waits for 'end' (or imports through openFile).
 */
export interface OpeningStream extends NodeJS.ReadWriteStream {}
export class OpeningStream {
  constructor(masterKey: Key, label: string | Bytes, options?: StreamOptions);
}

/**
 * Random access to a stream in a file: any byte range of its plaintext, each read opening only
 * the chunks it touches, on libuv's thread pool. The stream's final chunk has verified before the
 * reader is made, so the stream is known not to be cut short.
 */
export class StreamFileReader {
  private constructor();
  /**
   * The reader of the stream in `file` (a path, a file URL, a FileHandle or a descriptor, which
   * it duplicates: the caller may close its own), sealed under `masterKey` and `label`; null when
   * it is no complete stream under them (its header, length or final chunk does not open).
   * @throws {KestromError} 'IO_ERROR' (rejecting) when the file cannot be read.
   */
  static open(masterKey: Key, label: string | Bytes, file: Path | FileHandleLike | number): Promise<StreamFileReader | null>;
  /** The plaintext's length. */
  readonly size: number;
  /**
   * Up to `length` bytes of plaintext from `position`, as a file reads: fewer at the end, none
   * from the end on. Reads may run at once.
   * @throws {KestromError} (rejecting) 'STREAM_DOES_NOT_OPEN' when a chunk read does not verify
   * (the file changed since it was opened), 'IO_ERROR' when reading fails.
   */
  read(position: number, length: number): Promise<Uint8Array>;
  /** Releases the reader and its descriptor now, or once the reads under way complete. */
  close(): void;
  readonly closed: boolean;
}

/** The options of sealFile and openFile. */
export interface FileOptions {
  /** The threads to seal or open on: 0 or omitted for one per core (none is started under 8 MiB). */
  readonly threads?: number;
}

/**
 * Seals the file `source` into a stream at `destination`, off the event loop and on several
 * threads. The stream is written to a temporary file beside `destination` and renamed into place
 * once whole; on any failure nothing is left at `destination` that was not there before.
 * @throws {KestromError} (rejecting) 'IO_ERROR' with the errno when reading or writing fails,
 * 'RANDOM_SOURCE_FAILED' when the random source fails.
 */
export function sealFile(masterKey: Key, label: string | Bytes, source: Path, destination: Path, options?: FileOptions): Promise<void>;

/**
 * Opens the stream in the file `source` into its plaintext at `destination`, as sealFile seals:
 * true, or false when the source is no complete stream under `masterKey` and `label`, in which
 * case nothing is left at `destination` that was not there before. The plaintext appears under
 * `destination` only once every chunk, the final one included, has verified.
 * @throws {KestromError} (rejecting) 'IO_ERROR' with the errno when reading or writing fails.
 */
export function openFile(masterKey: Key, label: string | Bytes, source: Path, destination: Path, options?: FileOptions): Promise<boolean>;

/**
 * The stream of `plaintext`, a copy of which is sealed on libuv's thread pool: what an
 * OpeningStream, or a StreamFileReader once it is in a file, opens.
 * @throws {RangeError} for a plaintext longer than a stream holds.
 */
export function sealStream(masterKey: Key, label: string | Bytes, plaintext: Bytes): Promise<Uint8Array>;

/** The length of the stream of a plaintext of `plaintextSize` bytes. @throws {RangeError} past what a stream holds. */
export function streamSealedSize(plaintextSize: number): number;

/** The length of the plaintext that a stream of `sealedSize` bytes holds, or null for a length no stream has. */
export function streamPlaintextSize(sealedSize: number): number | null;

/** The cost of a new passphrase slot unless the caller names another. */
export const DEFAULT_PASSPHRASE_COST: PassphraseCost;
/** The floor below which no passphrase slot is made. */
export const MINIMUM_PASSPHRASE_COST: PassphraseCost;
/**
 * The limits of an unlock unless the caller names others, the library's: per slot t = 12,
 * 256 MiB and 8 lanes, and in all four times the default cost's work (786432n).
 */
export const DEFAULT_PASSPHRASE_LIMITS: PassphraseLimits & { readonly maxTotalWork: bigint };

/** Sizes, in bytes. */
export const KEY_SIZE: number;
export const NONCE_SIZE: number;
export const TAG_SIZE: number;
export const SALT_SIZE: number;
export const ENVELOPE_OVERHEAD: number;
export const SIGNATURE_SIZE: number;
export const PUBLIC_KEY_SIZE: number;
export const IDENTITY_BLOB_SIZE: number;
export const ROOT_SIZE: number;
export const MAX_NAME_SIZE: number;
export const MAX_SLOTS: number;
export const MIN_KEY_FILE_SIZE: number;
export const MAX_KEY_FILE_SIZE: number;
export const DEVICE_KEY_SIZE: number;
export const RECOVERY_CODE_LENGTH: number;
/** A stream's header: its version and salt. */
export const STREAM_HEADER_SIZE: number;
/** The plaintext of every chunk of a stream but the last. */
export const STREAM_CHUNK_SIZE: number;
/** A sealed chunk of a stream, all but the last. */
export const STREAM_SEALED_CHUNK_SIZE: number;

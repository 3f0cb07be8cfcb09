// Types of kestrom, the at-rest storage layer of the kestrom messenger core,
// for Node and Electron.
//
// Bytes in are any ArrayBufferView (a Uint8Array, a Buffer, any typed array,
// a DataView), read for the length of a call and never kept; bytes out are
// new Uint8Arrays over memory that Node owns. Both are the caller's: the
// package wipes only its own native copies. A wrong type throws a TypeError
// and a wrong length or value a RangeError, before the library is called; a
// closed object throws an Error that says so; the library's own failures
// throw a KestromError.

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

/** The codes of KestromError, one for each failure of the library. */
export type KestromErrorCode = 'RANDOM_SOURCE_FAILED' | 'OUT_OF_MEMORY' | 'INTERNAL_ERROR';

/** A failure that a working platform and valid input do not cause; the message is the library's text. */
export class KestromError extends Error {
  constructor(code: KestromErrorCode, message: string);
  readonly code: KestromErrorCode;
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

/** The most an unlock spends on one slot; a slot above any of them is skipped unopened. */
export interface PassphraseLimits {
  readonly maxTimeCost: number;
  readonly maxMemoryKib: number;
  readonly maxLanes: number;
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
   * slots above `limits` (DEFAULT_PASSPHRASE_LIMITS when omitted) are
   * skipped. Takes as long as the derivations it runs.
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

/** The cost of a new passphrase slot unless the caller names another. */
export const DEFAULT_PASSPHRASE_COST: PassphraseCost;
/** The floor below which no passphrase slot is made. */
export const MINIMUM_PASSPHRASE_COST: PassphraseCost;
/** The limits of an unlock unless the caller names others. */
export const DEFAULT_PASSPHRASE_LIMITS: PassphraseLimits;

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

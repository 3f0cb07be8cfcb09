package org.kestrom.core;

import java.lang.ref.Cleaner;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.Iterator;
import java.util.List;
import java.util.Objects;
import java.util.concurrent.locks.Lock;
import java.util.concurrent.locks.ReentrantReadWriteLock;

/**
 * The contact book: names, in ascending order of their UTF-8 bytes, each with the public key pinned
 * on first use, whether the user verified it, and the secret pairwise root once one is established.
 *
 * <p>Names are strings, UTF-8 underneath; a string with an unpaired surrogate has no UTF-8 form and
 * is refused with IllegalArgumentException. Any number of threads may read the book at once; a
 * change waits for the other calls to end, and they for it. Everything the book holds, roots
 * included, is ordinary memory, as the arrays it gives out are the caller's.
 */
public final class Contacts implements AutoCloseable, Iterable<Contacts.Entry> {
  /** A pairwise root's size, in bytes. */
  public static final int ROOT_SIZE = Native.ROOT_SIZE;
  /** The longest name, in UTF-8 bytes. */
  public static final int MAX_NAME_SIZE = Native.MAX_NAME_SIZE;

  /** One contact, as the book gives it out: a copy. Compared by its bytes. */
  public record Entry(String name, byte[] publicKey, boolean verified, byte[] root) {
    public Entry {
      Objects.requireNonNull(name, "name");
      Objects.requireNonNull(publicKey, "publicKey");
    }

    /** Makes an entry of a name's UTF-8 bytes; the JNI library calls it (objects.c). */
    static Entry fromNative(byte[] name, byte[] publicKey, boolean verified, byte[] root) {
      return new Entry(new String(name, StandardCharsets.UTF_8), publicKey, verified, root);
    }

    @Override
    public boolean equals(Object other) {
      return other instanceof Entry e && name.equals(e.name) && verified == e.verified
          && Arrays.equals(publicKey, e.publicKey) && Arrays.equals(root, e.root);
    }

    @Override
    public int hashCode() {
      return Objects.hash(name, Arrays.hashCode(publicKey), verified, Arrays.hashCode(root));
    }

    /** Shows the public key, and whether there is a root, never the root itself. */
    @Override
    public String toString() {
      return "Entry[name=" + name + ", publicKey=" + Hex.of(publicKey) + ", verified=" + verified
          + ", root=" + (root == null ? "none" : "present") + "]";
    }
  }

  private final Handle handle;
  private final Cleaner.Cleanable cleanable;
  private final Lock reading;
  private final Lock changing;

  /** Makes an empty book. */
  public Contacts() {
    this(Native.contactsNew());
  }

  private Contacts(long pointer) {
    try {
      final ReentrantReadWriteLock lock = new ReentrantReadWriteLock();
      reading = lock.readLock();
      changing = lock.writeLock();
      handle = new Handle("Contacts", pointer, Native::contactsFree);
    } catch (RuntimeException | Error e) {
      Native.contactsFree(pointer);
      throw e;
    }
    cleanable = register(handle, this, pointer);
  }

  private static Cleaner.Cleanable register(Handle handle, Object owner, long pointer) {
    try {
      return handle.register(owner);
    } catch (RuntimeException | Error e) {
      Native.contactsFree(pointer);
      throw e;
    }
  }

  /**
   * Reads a book back from its blob, sealed under the same |storageKey|: a new, independent book;
   * null when the blob does not open under that key as a contacts blob or is malformed.
   */
  public static Contacts fromEncrypted(byte[] storageKey, byte[] blob) {
    Inputs.fixed(storageKey, StorageKey.SIZE, "storageKey");
    final long pointer = Native.contactsFromEncrypted(storageKey, 0, Inputs.bytes(blob, "blob"));
    return pointer == 0 ? null : new Contacts(pointer);
  }

  /** As {@link #fromEncrypted(byte[], byte[])}, under a storage key. */
  public static Contacts fromEncrypted(StorageKey storageKey, byte[] blob) {
    Inputs.bytes(blob, "blob");
    final long key = Inputs.key(storageKey, "storageKey").acquire();
    final long pointer;
    try {
      pointer = Native.contactsFromEncrypted(null, key, blob);
    } finally {
      storageKey.release();
    }
    return pointer == 0 ? null : new Contacts(pointer);
  }

  /**
   * Tells whether |name| can be pinned: it has a UTF-8 form (no unpaired surrogate) of at most
   * {@link #MAX_NAME_SIZE} bytes.
   */
  public static boolean isValidName(String name) {
    return Native.isValidName(Inputs.text(name, "name"));
  }

  /**
   * Pins |peer| to an unknown |name| ({@link PinCheck.New}); for a known name gives {@link
   * PinCheck.Known} when |peer| is the pinned key, and otherwise {@link PinCheck.Changed} with the
   * pinned key, changing nothing.
   *
   * @throws IllegalArgumentException for a name that cannot be pinned ({@link #isValidName}) or a
   *     key that is not 32 bytes
   */
  public PinCheck verifyOrPin(String name, byte[] peer) {
    Inputs.text(name, "name");
    Inputs.fixed(peer, Identity.PUBLIC_KEY_SIZE, "peer");
    return handle.locked(changing, book -> Native.contactsVerifyOrPin(book, name, peer));
  }

  /**
   * Stores |root| for a pinned |name| that has none yet; false, changing nothing, for an unknown
   * name or one that has a root already: a root is never replaced.
   */
  public boolean establishRoot(String name, byte[] root) {
    Inputs.text(name, "name");
    Inputs.fixed(root, ROOT_SIZE, "root");
    return handle.locked(changing, book -> Native.contactsEstablishRoot(book, name, root));
  }

  /**
   * Sets |name| verified when it is pinned to exactly |key|; false, changing nothing, for an unknown
   * name or another key.
   */
  public boolean markVerified(String name, byte[] key) {
    Inputs.text(name, "name");
    Inputs.fixed(key, Identity.PUBLIC_KEY_SIZE, "key");
    return handle.locked(changing, book -> Native.contactsMarkVerified(book, name, key));
  }

  /**
   * Pins |peer| in place of |name|'s key, which clears verified and drops the root; false, changing
   * nothing, for an unknown name or when |peer| is the pinned key already. Call it only on the
   * user's explicit decision, after the user has checked |peer|, never on the strength of {@link
   * PinCheck.Changed} alone.
   */
  public boolean replaceKey(String name, byte[] peer) {
    Inputs.text(name, "name");
    Inputs.fixed(peer, Identity.PUBLIC_KEY_SIZE, "peer");
    return handle.locked(changing, book -> Native.contactsReplaceKey(book, name, peer));
  }

  /** Removes |name| with its entry, root included; false for an unknown name. */
  public boolean forget(String name) {
    Inputs.text(name, "name");
    return handle.locked(changing, book -> Native.contactsForget(book, name));
  }

  /** Gives |name|'s root; null for an unknown name or a contact with no root yet. */
  public byte[] root(String name) {
    Inputs.text(name, "name");
    return handle.locked(reading, book -> Native.contactsRoot(book, name));
  }

  /** Gives a copy of |name|'s entry; null for an unknown name. */
  public Entry find(String name) {
    Inputs.text(name, "name");
    return handle.locked(reading, book -> Native.contactsFind(book, name));
  }

  /** Gives the number of contacts. */
  public int size() {
    return handle.locked(reading, book -> Native.contactsCount(book));
  }

  /** Gives every entry, in name order: a snapshot of the book as it is now. */
  public List<Entry> entries() {
    return handle.locked(reading, book -> List.of(Native.contactsEntries(book)));
  }

  /** Iterates over a snapshot of the book ({@link #entries}): later changes are not seen. */
  @Override
  public Iterator<Entry> iterator() {
    return entries().iterator();
  }

  /**
   * Seals the whole book under |storageKey| into a contacts blob. Two calls give different blobs;
   * the book is unchanged.
   *
   * @throws RandomSourceException when the random source fails
   */
  public byte[] toEncrypted(byte[] storageKey) {
    Inputs.fixed(storageKey, StorageKey.SIZE, "storageKey");
    return handle.locked(reading, book -> Native.contactsToEncrypted(book, storageKey, 0));
  }

  /** As {@link #toEncrypted(byte[])}, under a storage key. */
  public byte[] toEncrypted(StorageKey storageKey) {
    final long key = Inputs.key(storageKey, "storageKey").acquire();
    try {
      return handle.locked(reading, book -> Native.contactsToEncrypted(book, null, key));
    } finally {
      storageKey.release();
    }
  }

  /** Releases the book, at once or when the calls using it end. Nothing in it is wiped. */
  @Override
  public void close() {
    cleanable.clean();
  }
}

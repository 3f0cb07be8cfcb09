package org.kestrom.core;

import java.lang.ref.Cleaner;

/**
 * A 32-byte storage key in the library's memory, wiped when the key is closed or collected. Every
 * method that takes a key also takes a {@code StorageKey}, which it passes to the library by
 * pointer: a key that the library made or unlocked never has to enter the Java heap. A storage key
 * may be used from several threads at once.
 */
public final class StorageKey implements AutoCloseable {
  /** The size of a storage key, in bytes. */
  public static final int SIZE = Native.KEY_SIZE;

  private final Handle handle;
  private final Cleaner.Cleanable cleanable;

  private StorageKey(long pointer) {
    handle = new Handle("StorageKey", pointer, Native::storageKeyFree);
    cleanable = handle.register(this);
  }

  /** Takes ownership of a handle the library made, freeing it if no object can be made of it. */
  static StorageKey wrap(long pointer) {
    if (pointer == 0) return null;
    try {
      return new StorageKey(pointer);
    } catch (RuntimeException | Error e) {
      Native.storageKeyFree(pointer);
      throw e;
    }
  }

  /**
   * Makes a new storage key from the operating system's random source.
   *
   * @throws RandomSourceException when the random source fails
   */
  public static StorageKey generate() {
    return wrap(Native.storageKeyGenerate());
  }

  /**
   * Makes a storage key holding a copy of |bytes|: how an application adopts a key it has already.
   * The caller's array stays the caller's to wipe.
   *
   * @throws IllegalArgumentException when |bytes| is not 32 bytes
   */
  public static StorageKey fromBytes(byte[] bytes) {
    Inputs.fixed(bytes, SIZE, "bytes");
    return wrap(Native.storageKeyFromBytes(bytes));
  }

  /** Gives a copy of the key's 32 bytes, the caller's to keep and to wipe. */
  public byte[] copyBytes() {
    final long key = handle.acquire();
    try {
      return Native.storageKeyCopyBytes(key);
    } finally {
      handle.release();
    }
  }

  /** Holds the key open for one call; its pointer, for the native methods. */
  long acquire() {
    return handle.acquire();
  }

  void release() {
    handle.release();
  }

  /** Wipes and releases the key, at once or when the calls using it end. Idempotent. */
  @Override
  public void close() {
    cleanable.clean();
  }

  @Override
  public String toString() {
    return handle.isClosed() ? "StorageKey[closed]" : "StorageKey[" + SIZE + " bytes]";
  }
}

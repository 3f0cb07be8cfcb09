package org.kestrom.core;

import java.lang.ref.Cleaner;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.locks.Lock;
import java.util.concurrent.locks.ReentrantReadWriteLock;

/**
 * A key file: one storage key wrapped under 1 to {@link #MAX_SLOTS} slots, each of which opens on
 * its own and gives the same storage key: a passphrase (Argon2id), a recovery code shown to the user
 * once, or a device key kept in the platform's keystore.
 *
 * <p>It keeps no copy of the storage key: the methods that add a slot take it, and refuse one that
 * does not match. Any number of threads may read the set (the unlocks among them) at once; a change
 * waits for the other calls to end, and they for it. The passphrase methods run Argon2id and take as
 * long as it does: call them off the main thread.
 */
public final class KeySlots implements AutoCloseable {
  /** The most slots in a key file. */
  public static final int MAX_SLOTS = Native.MAX_SLOTS;
  /** The shortest key file, in bytes: one slot. */
  public static final int MIN_KEY_FILE_SIZE = Native.MIN_KEY_FILE_SIZE;
  /** The longest key file, in bytes. */
  public static final int MAX_KEY_FILE_SIZE = Native.MAX_KEY_FILE_SIZE;
  /** A device key's size, in bytes. */
  public static final int DEVICE_KEY_SIZE = Native.DEVICE_KEY_SIZE;
  /** A recovery code's length, in characters. */
  public static final int RECOVERY_CODE_LENGTH = Native.RECOVERY_CODE_LENGTH;

  private final Handle handle;
  private final Cleaner.Cleanable cleanable;
  private final Lock reading;
  private final Lock changing;

  /** A call with the set's pointer and a storage key, as a caller's bytes or a handle. */
  private interface KeyCall<T> {
    T call(long slots, byte[] key, long storageKey);
  }

  /** A call with the set's pointer. */
  private interface Call<T> {
    T call(long slots);
  }

  /** Makes an empty set bound to |storageKey|; it has no key file until a slot is added. */
  public KeySlots(StorageKey storageKey) {
    this(newSlots(storageKey));
  }

  /** As {@link #KeySlots(StorageKey)}, with the caller's 32 bytes. */
  public KeySlots(byte[] storageKey) {
    this(Native.keySlotsNew(Inputs.fixed(storageKey, StorageKey.SIZE, "storageKey"), 0));
  }

  private static long newSlots(StorageKey storageKey) {
    final long key = Inputs.key(storageKey, "storageKey").acquire();
    try {
      return Native.keySlotsNew(null, key);
    } finally {
      storageKey.release();
    }
  }

  private KeySlots(long pointer) {
    try {
      final ReentrantReadWriteLock lock = new ReentrantReadWriteLock();
      reading = lock.readLock();
      changing = lock.writeLock();
      handle = new Handle("KeySlots", pointer, Native::keySlotsFree);
      cleanable = handle.register(this);
    } catch (RuntimeException | Error e) {
      Native.keySlotsFree(pointer);
      throw e;
    }
  }

  /**
   * Reads a key file; null for any other version, a slot count of 0 or over {@link #MAX_SLOTS}, an
   * unknown kind, a cost the format does not allow, or a file too short or too long.
   */
  public static KeySlots fromBytes(byte[] bytes) {
    final long pointer = Native.keySlotsFromBytes(Inputs.bytes(bytes, "bytes"));
    return pointer == 0 ? null : new KeySlots(pointer);
  }

  /**
   * Tells whether |code| reads as a recovery code: 56 characters of Crockford's base32 (either
   * case, O read as 0, I and L as 1, every '-' and space ignored) with a matching check. False means
   * mistyped.
   */
  public static boolean isValidRecoveryCode(String code) {
    return Native.isValidRecoveryCode(Inputs.text(code, "code"));
  }

  private <T> T reading(Call<T> call) {
    return handle.locked(reading, slots -> call.call(slots));
  }

  private <T> T changing(Call<T> call) {
    return handle.locked(changing, slots -> call.call(slots));
  }

  private <T> T changing(byte[] storageKey, KeyCall<T> call) {
    Inputs.fixed(storageKey, StorageKey.SIZE, "storageKey");
    return changing(slots -> call.call(slots, storageKey, 0));
  }

  private <T> T changing(StorageKey storageKey, KeyCall<T> call) {
    final long key = Inputs.key(storageKey, "storageKey").acquire();
    try {
      return changing(slots -> call.call(slots, null, key));
    } finally {
      storageKey.release();
    }
  }

  /**
   * Appends a slot of |passphrase| (its UTF-8 bytes as given) at the default cost, with a fresh
   * salt; false, changing nothing, when the set holds {@link #MAX_SLOTS} slots or |storageKey| does
   * not match it. Takes as long as one unlock.
   *
   * @throws IllegalArgumentException for an empty passphrase
   * @throws OutOfMemoryError when Argon2id's memory cannot be had
   * @throws RandomSourceException when the random source fails
   */
  public boolean addPassphrase(StorageKey storageKey, String passphrase) {
    return addPassphrase(storageKey, passphrase, PassphraseCost.defaults());
  }

  /**
   * As {@link #addPassphrase(StorageKey, String)}, at |cost|.
   *
   * @throws IllegalArgumentException as well for a cost that the library refuses for a new slot,
   *     with the library's text of the one rule it breaks (a time or memory cost below {@link
   *     PassphraseCost#minimum}, lanes outside 1 to 255, under 8 KiB a lane)
   */
  public boolean addPassphrase(StorageKey storageKey, String passphrase, PassphraseCost cost) {
    Inputs.passphrase(passphrase, "passphrase");
    checked(cost);
    return changing(storageKey, (slots, key, handle) -> Native.keySlotsAddPassphrase(slots, key,
        handle, passphrase, cost.timeCost(), cost.memoryKib(), cost.lanes()));
  }

  /** As {@link #addPassphrase(StorageKey, String)}, with the caller's 32 bytes. */
  public boolean addPassphrase(byte[] storageKey, String passphrase) {
    return addPassphrase(storageKey, passphrase, PassphraseCost.defaults());
  }

  /** As {@link #addPassphrase(StorageKey, String, PassphraseCost)}, with the caller's 32 bytes. */
  public boolean addPassphrase(byte[] storageKey, String passphrase, PassphraseCost cost) {
    Inputs.passphrase(passphrase, "passphrase");
    checked(cost);
    return changing(storageKey, (slots, key, handle) -> Native.keySlotsAddPassphrase(slots, key,
        handle, passphrase, cost.timeCost(), cost.memoryKib(), cost.lanes()));
  }

  /**
   * Draws a recovery code, appends the slot it opens, and gives the code's text ({@link
   * #RECOVERY_CODE_LENGTH} characters) to show to the user once; null, changing nothing, when the
   * set holds {@link #MAX_SLOTS} slots or |storageKey| does not match it.
   *
   * @throws RandomSourceException when the random source fails
   */
  public String addRecoveryCode(StorageKey storageKey) {
    return changing(storageKey, Native::keySlotsAddRecoveryCode);
  }

  /** As {@link #addRecoveryCode(StorageKey)}, with the caller's 32 bytes. */
  public String addRecoveryCode(byte[] storageKey) {
    return changing(storageKey, Native::keySlotsAddRecoveryCode);
  }

  /**
   * Appends a slot that |deviceKey| opens; false, changing nothing, when the set holds {@link
   * #MAX_SLOTS} slots or |storageKey| does not match it.
   */
  public boolean addDeviceKey(StorageKey storageKey, byte[] deviceKey) {
    Inputs.fixed(deviceKey, DEVICE_KEY_SIZE, "deviceKey");
    return changing(storageKey,
        (slots, key, handle) -> Native.keySlotsAddDeviceKey(slots, key, handle, deviceKey));
  }

  /** As {@link #addDeviceKey(StorageKey, byte[])}, with the caller's 32 bytes. */
  public boolean addDeviceKey(byte[] storageKey, byte[] deviceKey) {
    Inputs.fixed(deviceKey, DEVICE_KEY_SIZE, "deviceKey");
    return changing(storageKey,
        (slots, key, handle) -> Native.keySlotsAddDeviceKey(slots, key, handle, deviceKey));
  }

  /** Removes the slot at |index|; false, changing nothing, for an index out of range and for the last slot. */
  public boolean remove(int index) {
    return changing(slots -> Native.keySlotsRemove(slots, index));
  }

  /**
   * Replaces the first passphrase slot that |oldPassphrase| opens by a slot of |newPassphrase| at
   * the default cost, in its place; false, changing nothing, when no slot opens. Fails as {@link
   * #addPassphrase(StorageKey, String)} does.
   */
  public boolean changePassphrase(String oldPassphrase, String newPassphrase) {
    return changePassphrase(oldPassphrase, newPassphrase, PassphraseCost.defaults(),
        PassphraseLimits.defaults());
  }

  /** As {@link #changePassphrase(String, String)}, at |cost|, trying slots within |limits|. */
  public boolean changePassphrase(String oldPassphrase, String newPassphrase, PassphraseCost cost,
      PassphraseLimits limits) {
    Inputs.passphrase(oldPassphrase, "oldPassphrase");
    Inputs.passphrase(newPassphrase, "newPassphrase");
    checked(cost);
    checked(limits);
    return changing(slots -> Native.keySlotsChangePassphrase(slots, oldPassphrase, newPassphrase,
        cost.timeCost(), cost.memoryKib(), cost.lanes(), limits.maxTimeCost(),
        limits.maxMemoryKib(), limits.maxLanes(), limits.totalWorkField()));
  }

  /**
   * Rewrites the first passphrase slot that |passphrase| opens at the default cost when its own
   * cost is below it; false, changing nothing, when no slot opens or its cost is not below.
   */
  public boolean raisePassphraseCost(String passphrase) {
    return raisePassphraseCost(passphrase, PassphraseCost.defaults(), PassphraseLimits.defaults());
  }

  /** As {@link #raisePassphraseCost(String)}, to |cost|, trying slots within |limits|. */
  public boolean raisePassphraseCost(String passphrase, PassphraseCost cost,
      PassphraseLimits limits) {
    Inputs.passphrase(passphrase, "passphrase");
    checked(cost);
    checked(limits);
    return changing(slots -> Native.keySlotsRaisePassphraseCost(slots, passphrase,
        cost.timeCost(), cost.memoryKib(), cost.lanes(), limits.maxTimeCost(),
        limits.maxMemoryKib(), limits.maxLanes(), limits.totalWorkField()));
  }

  /** Gives the number of slots. */
  public int size() {
    return reading(Native::keySlotsCount);
  }

  /** Gives what each slot says of itself, in file order. */
  public List<SlotInfo> slots() {
    return reading(slots -> {
      final int count = Native.keySlotsCount(slots);
      final List<SlotInfo> infos = new ArrayList<>(count);
      for (int i = 0; i < count; i++) infos.add(Native.keySlotsSlot(slots, i));
      return Collections.unmodifiableList(infos);
    });
  }

  /**
   * Gives the key file.
   *
   * @throws IllegalStateException for a set with no slot, which has no key file
   */
  public byte[] toBytes() {
    return reading(Native::keySlotsToBytes);
  }

  /**
   * Tries the passphrase slots in file order, within the default limits ({@link
   * PassphraseLimits#defaults}: at most four times the default cost's work in all, 256 MiB at
   * most), and gives the storage key of the first that |passphrase| opens; null when none does.
   * Takes as long as the derivations it runs.
   *
   * @throws OutOfMemoryError when Argon2id's memory cannot be had
   */
  public StorageKey unlockWithPassphrase(String passphrase) {
    return unlockWithPassphrase(passphrase, PassphraseLimits.defaults());
  }

  /**
   * As {@link #unlockWithPassphrase(String)}, within |limits|: skipping every slot whose cost is
   * above them, and every slot whose work would take the unlock past their total.
   */
  public StorageKey unlockWithPassphrase(String passphrase, PassphraseLimits limits) {
    Inputs.text(passphrase, "passphrase");
    checked(limits);
    return StorageKey.wrap(reading(slots -> Native.keySlotsUnlockWithPassphrase(slots, passphrase,
        limits.maxTimeCost(), limits.maxMemoryKib(), limits.maxLanes(),
        limits.totalWorkField())));
  }

  /** Gives the storage key of the first recovery code slot that |code| opens; null when none does. */
  public StorageKey unlockWithRecoveryCode(String code) {
    Inputs.text(code, "code");
    return StorageKey.wrap(reading(slots -> Native.keySlotsUnlockWithRecoveryCode(slots, code)));
  }

  /** Gives the storage key of the first device key slot that |deviceKey| opens; null when none does. */
  public StorageKey unlockWithDeviceKey(byte[] deviceKey) {
    Inputs.fixed(deviceKey, DEVICE_KEY_SIZE, "deviceKey");
    return StorageKey.wrap(reading(slots -> Native.keySlotsUnlockWithDeviceKey(slots, deviceKey)));
  }

  // A PassphraseCost or PassphraseLimits holds only what C can read (its constructor checks);
  // what is left to check here is that one was given.
  private static void checked(PassphraseCost cost) {
    java.util.Objects.requireNonNull(cost, "cost");
  }

  private static void checked(PassphraseLimits limits) {
    java.util.Objects.requireNonNull(limits, "limits");
  }

  /** Releases the set, at once or when the calls using it end. */
  @Override
  public void close() {
    cleanable.clean();
  }
}

package org.kestrom.core;

/**
 * What Argon2id spends on one derivation: passes over the memory, the memory in KiB, and the lanes
 * (1 to 255). The library holds the time cost and the memory as unsigned 32-bit numbers: they are
 * {@code long}s here, so that a cost read from a key file shows its own value up to 2^32 - 1.
 */
public record PassphraseCost(long timeCost, long memoryKib, int lanes) {
  /**
   * @throws IllegalArgumentException for a time cost or memory outside 0 to 2^32 - 1, or negative
   *     lanes, which no cost of the library's can be
   */
  public PassphraseCost {
    Inputs.uint32(timeCost, "timeCost");
    Inputs.uint32(memoryKib, "memoryKib");
    Inputs.notNegative(lanes, "lanes");
  }

  /** The cost of a new passphrase slot unless the caller names another (t = 3, 64 MiB, 1 lane). */
  public static PassphraseCost defaults() {
    return of(Native.defaultPassphraseCost());
  }

  /** The floor below which no passphrase slot is made (t = 2, 19 MiB, 1 lane). */
  public static PassphraseCost minimum() {
    return of(Native.minimumPassphraseCost());
  }

  /**
   * Tells whether this cost spends less time or less memory than |target|: after an unlock, whether
   * a slot's cost should be raised ({@link KeySlots#raisePassphraseCost}).
   */
  public boolean isBelow(PassphraseCost target) {
    java.util.Objects.requireNonNull(target, "target");
    return Native.passphraseCostIsBelow(timeCost, memoryKib, lanes, target.timeCost,
        target.memoryKib, target.lanes);
  }

  private static PassphraseCost of(long[] fields) {
    return new PassphraseCost(fields[0], fields[1], Math.toIntExact(fields[2]));
  }
}

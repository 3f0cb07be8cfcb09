package org.kestrom.core;

/**
 * The most an unlock spends on one passphrase slot: a slot whose cost is above any of them is
 * skipped before anything is derived or allocated, so that a tampered key file costs nothing. The
 * time cost and the memory are unsigned 32-bit numbers, as in {@link PassphraseCost}.
 */
public record PassphraseLimits(long maxTimeCost, long maxMemoryKib, int maxLanes) {
  /**
   * @throws IllegalArgumentException for a time cost or memory outside 0 to 2^32 - 1, or negative
   *     lanes
   */
  public PassphraseLimits {
    Inputs.uint32(maxTimeCost, "maxTimeCost");
    Inputs.uint32(maxMemoryKib, "maxMemoryKib");
    Inputs.notNegative(maxLanes, "maxLanes");
  }

  /** The limits of an unlock unless the caller names others (t = 12, 256 MiB, 8 lanes). */
  public static PassphraseLimits defaults() {
    final long[] fields = Native.defaultPassphraseLimits();
    return new PassphraseLimits(fields[0], fields[1], Math.toIntExact(fields[2]));
  }
}

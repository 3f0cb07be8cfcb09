package org.kestrom.core;

import java.util.OptionalLong;

/**
 * The most one unlock spends: on each passphrase slot, and in all. A slot whose cost is above any
 * of the three per-slot values is skipped before anything is derived or allocated, so that a
 * tampered key file costs nothing; and so is a slot whose work (its time cost times its memory in
 * KiB) would take the sum over the slots the unlock derives past {@code maxTotalWork}. The slots
 * after a skipped one are still tried. The time cost and the memory are unsigned 32-bit numbers, as
 * in {@link PassphraseCost}; the total work is a number from 0 to 2^63 - 1, or empty for no bound
 * in all.
 *
 * <p>{@link #defaults} bound an unlock in all as the library does by default: four times the
 * default cost's work. Limits made with the three per-slot values alone bound each slot only, with
 * no bound in all, as they did before the total was added.
 */
public record PassphraseLimits(long maxTimeCost, long maxMemoryKib, int maxLanes,
    OptionalLong maxTotalWork) {
  /**
   * @throws IllegalArgumentException for a time cost or memory outside 0 to 2^32 - 1, negative
   *     lanes, or a negative total work
   */
  public PassphraseLimits {
    Inputs.uint32(maxTimeCost, "maxTimeCost");
    Inputs.uint32(maxMemoryKib, "maxMemoryKib");
    Inputs.notNegative(maxLanes, "maxLanes");
    java.util.Objects.requireNonNull(maxTotalWork, "maxTotalWork");
    if (maxTotalWork.isPresent() && maxTotalWork.getAsLong() < 0) {
      throw new IllegalArgumentException("maxTotalWork must be from 0 to " + Long.MAX_VALUE
          + ", not " + maxTotalWork.getAsLong());
    }
  }

  /** Limits on each slot, with no bound in all. */
  public PassphraseLimits(long maxTimeCost, long maxMemoryKib, int maxLanes) {
    this(maxTimeCost, maxMemoryKib, maxLanes, OptionalLong.empty());
  }

  /** Limits on each slot and, with |maxTotalWork|, in all. */
  public PassphraseLimits(long maxTimeCost, long maxMemoryKib, int maxLanes, long maxTotalWork) {
    this(maxTimeCost, maxMemoryKib, maxLanes, OptionalLong.of(maxTotalWork));
  }

  /**
   * The limits of an unlock unless the caller names others, the library's
   * (kestrom_default_unlock_limits): t = 12, 256 MiB and 8 lanes a slot, and 786432 (3 x 65536,
   * four times the default cost's work) in all.
   */
  public static PassphraseLimits defaults() {
    final long[] fields = Native.defaultUnlockLimits();
    return new PassphraseLimits(fields[0], fields[1], Math.toIntExact(fields[2]),
        fields[3] == NO_TOTAL ? OptionalLong.empty() : OptionalLong.of(fields[3]));
  }

  // The total work as the C field, a uint64_t, holds it: no bound in all is its largest value,
  // 2^64 - 1, which a long holds as -1.
  private static final long NO_TOTAL = -1;

  /** The total work as the native methods pass it to C. */
  long totalWorkField() {
    return maxTotalWork.orElse(NO_TOTAL);
  }
}

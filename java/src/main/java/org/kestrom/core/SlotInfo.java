package org.kestrom.core;

import java.util.Objects;

/** What a key slot says of itself: its kind and, for a passphrase slot, its cost (else null). */
public record SlotInfo(SlotKind kind, PassphraseCost cost) {
  public SlotInfo {
    Objects.requireNonNull(kind, "kind");
  }

  /** Makes a SlotInfo of a kestrom_slot_info; the JNI library calls it (objects.c). */
  static SlotInfo fromNative(int kind, long timeCost, long memoryKib, int lanes) {
    return switch (kind) {
      // KESTROM_SLOT_PASSPHRASE, KESTROM_SLOT_RECOVERY_CODE, KESTROM_SLOT_DEVICE_KEY
      case 1 -> new SlotInfo(SlotKind.PASSPHRASE, new PassphraseCost(timeCost, memoryKib, lanes));
      case 2 -> new SlotInfo(SlotKind.RECOVERY_CODE, null);
      case 3 -> new SlotInfo(SlotKind.DEVICE_KEY, null);
      default -> throw new InternalException("unknown slot kind " + kind);
    };
  }
}

package org.kestrom.core;

import java.util.Arrays;
import java.util.Objects;

/**
 * What {@link Contacts#verifyOrPin} found: a name pinned now ({@link New}), the pinned key offered
 * ({@link Known}), or another key than the pinned one ({@link Changed}), which stays pinned: a
 * changed key is reported, never adopted. Sealed, so that a switch over it is exhaustive.
 */
public sealed interface PinCheck permits PinCheck.New, PinCheck.Known, PinCheck.Changed {
  /** The name was unknown and is now pinned to the offered key. */
  record New() implements PinCheck {}

  /** The offered key is the pinned one. */
  record Known() implements PinCheck {}

  /** The name is pinned to another key: |pinned|, which stays pinned. Compared by its bytes. */
  record Changed(byte[] pinned) implements PinCheck {
    public Changed {
      Objects.requireNonNull(pinned, "pinned");
    }

    @Override
    public boolean equals(Object other) {
      return other instanceof Changed changed && Arrays.equals(pinned, changed.pinned);
    }

    @Override
    public int hashCode() {
      return Arrays.hashCode(pinned);
    }

    @Override
    public String toString() {
      return "Changed[pinned=" + Hex.of(pinned) + "]";
    }
  }

  /** Makes a PinCheck of a kestrom_pin_result; the JNI library calls it (objects.c). */
  static PinCheck fromNative(int result, byte[] pinned) {
    return switch (result) {
      case 0 -> new New(); // KESTROM_PIN_NEW
      case 1 -> new Known(); // KESTROM_PIN_KNOWN
      case 2 -> new Changed(pinned); // KESTROM_PIN_CHANGED
      default -> throw new InternalException("unknown pin result " + result);
    };
  }
}

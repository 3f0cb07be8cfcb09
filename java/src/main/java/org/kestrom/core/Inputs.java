package org.kestrom.core;

import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.Objects;

/** The checks every method makes of its arguments before the native call. */
final class Inputs {
  private Inputs() {}

  /** Gives |bytes|; NullPointerException naming |name| when null. */
  static byte[] bytes(byte[] bytes, String name) {
    return Objects.requireNonNull(bytes, name);
  }

  /** Gives |bytes|, which must be |size| bytes long; IllegalArgumentException otherwise. */
  static byte[] fixed(byte[] bytes, int size, String name) {
    Objects.requireNonNull(bytes, name);
    if (bytes.length != size) {
      throw new IllegalArgumentException(
          name + " must be " + size + " bytes, not " + bytes.length);
    }
    return bytes;
  }

  /** Gives |key|; NullPointerException naming |name| when null. */
  static StorageKey key(StorageKey key, String name) {
    return Objects.requireNonNull(key, name);
  }

  static String text(String text, String name) {
    return Objects.requireNonNull(text, name);
  }

  /** Gives |passphrase|, which must not be empty. */
  static String passphrase(String passphrase, String name) {
    Objects.requireNonNull(passphrase, name);
    if (passphrase.isEmpty()) throw new IllegalArgumentException(name + " must not be empty");
    return passphrase;
  }

  /**
   * Gives the UTF-8 of a label, which is no secret; IllegalArgumentException for a string with an
   * unpaired surrogate, which has none.
   */
  static byte[] label(String label) {
    Objects.requireNonNull(label, "label");
    try {
      final ByteBuffer encoded = StandardCharsets.UTF_8.newEncoder()
          .onMalformedInput(CodingErrorAction.REPORT)
          .onUnmappableCharacter(CodingErrorAction.REPORT)
          .encode(CharBuffer.wrap(label));
      return Arrays.copyOf(encoded.array(), encoded.limit());
    } catch (CharacterCodingException e) {
      throw new IllegalArgumentException("the label is not valid Unicode: " + e.getMessage());
    }
  }

  /** The largest value of a C uint32_t, the type of each field of a cost and of limits. */
  static final long UINT32_MAX = 0xFFFF_FFFFL;

  /**
   * Gives |value|, a field that C reads as a uint32_t; IllegalArgumentException naming |name| when
   * it is outside 0 to {@link #UINT32_MAX}.
   */
  static long uint32(long value, String name) {
    if (value < 0 || value > UINT32_MAX) {
      throw new IllegalArgumentException(
          name + " must be from 0 to " + UINT32_MAX + ", not " + value);
    }
    return value;
  }

  /**
   * Refuses an output out[outOffset, outOffset + outLength) that shares a byte with the input
   * in[inOffset, inOffset + inLength) of the same array (IllegalArgumentException naming |name|);
   * an empty part shares none. A null |in| is no array.
   */
  static void apart(byte[] out, int outOffset, int outLength, byte[] in, int inOffset,
      int inLength, String name) {
    if (in == out && outLength > 0 && inLength > 0 && inOffset < outOffset + outLength
        && outOffset < inOffset + inLength) {
      throw new IllegalArgumentException("out overlaps " + name);
    }
  }

  /** Gives |value|, which must not be negative; IllegalArgumentException naming |name| otherwise. */
  static int notNegative(int value, String name) {
    if (value < 0) throw new IllegalArgumentException(name + " must not be negative");
    return value;
  }
}

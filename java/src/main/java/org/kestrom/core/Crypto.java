package org.kestrom.core;

import java.nio.ByteBuffer;
import java.nio.ReadOnlyBufferException;
import java.util.Objects;

/**
 * Authenticated encryption (ChaCha20-Poly1305, RFC 8439) and at-rest sealing under a master key.
 *
 * <p>Every key parameter is either a caller's 32-byte array or a {@link StorageKey}. Each call
 * comes in two forms:
 *
 * <ul>
 *   <li>one that returns a new array, the caller's: a plaintext that an open returns is the
 *       caller's to keep and to wipe; absent is {@code null};
 *   <li>one that writes into a buffer the caller owns, a part of a {@code byte[]} (an offset and a
 *       length) or a {@link ByteBuffer} (from its position to its limit), and returns the length
 *       written; absent is -1. The sizes to give it are {@link #envelopeSize}, {@link
 *       #plaintextSize}, {@link #sealedSize} and {@link #openedSize}, or any larger part.
 * </ul>
 *
 * <p>The caller's buffer: the library writes only inside the part given. A part too small is an
 * {@code IllegalArgumentException}, and the part is then all zero; an open that fails leaves it all
 * zero too, so that a failure never leaves partial plaintext or what the buffer held before. An
 * output that overlaps an input (the data, the label or aad, the key, the nonce) is an {@code
 * IllegalArgumentException}, and nothing is written. A part outside its array is an {@code
 * IndexOutOfBoundsException}. A {@code ByteBuffer} may be direct, which the library reads and
 * writes in place, or a heap buffer, which it reads and writes in its array; a read-only heap
 * buffer, whose array cannot be reached, is refused as an input ({@code IllegalArgumentException}),
 * and any read-only buffer as the output ({@code ReadOnlyBufferException}). Once a call through
 * {@code ByteBuffer}s has written its output, the input's position is its limit and the output's
 * position has moved past what was written; a call that writes nothing or fails moves neither.
 */
public final class Crypto {
  /** A key's size, in bytes. */
  public static final int KEY_SIZE = Native.KEY_SIZE;
  /** The cipher's nonce size, in bytes. */
  public static final int NONCE_SIZE = Native.NONCE_SIZE;
  /** The cipher's tag size, in bytes. */
  public static final int TAG_SIZE = Native.TAG_SIZE;
  /** An envelope's salt size, in bytes. */
  public static final int SALT_SIZE = Native.SALT_SIZE;
  /** What an envelope adds to its plaintext: the salt and the tag. */
  public static final int ENVELOPE_OVERHEAD = Native.ENVELOPE_OVERHEAD;

  // The four calls, each one native method.
  private static final int SEAL = 0;
  private static final int OPEN = 1;
  private static final int SEAL_AT_REST = 2;
  private static final int OPEN_AT_REST = 3;

  private Crypto() {}

  // --- Sizes ---------------------------------------------------------------------------------

  /**
   * The length of the envelope that {@link #sealAtRest} makes of |plaintextLength| bytes.
   *
   * @throws IllegalArgumentException for a negative length, or one whose envelope would not fit a
   *     Java array
   */
  public static int envelopeSize(int plaintextLength) {
    return sealingSize(Native.envelopeSize(Inputs.notNegative(plaintextLength, "plaintextLength")));
  }

  /**
   * The length of the plaintext that an envelope of |envelopeLength| bytes opens to; 0 as well for
   * one shorter than {@link #ENVELOPE_OVERHEAD}, which never opens.
   *
   * @throws IllegalArgumentException for a negative length
   */
  public static int plaintextSize(int envelopeLength) {
    return (int) Native.plaintextSize(Inputs.notNegative(envelopeLength, "envelopeLength"));
  }

  /**
   * The length of what {@link #seal} makes of |plaintextLength| bytes: the ciphertext and the tag.
   *
   * @throws IllegalArgumentException for a negative length, or one whose output would not fit a
   *     Java array
   */
  public static int sealedSize(int plaintextLength) {
    return sealingSize(Native.sealedSize(Inputs.notNegative(plaintextLength, "plaintextLength")));
  }

  /**
   * The length of the plaintext that {@link #open} gives of |sealedLength| bytes; 0 as well for an
   * input shorter than the tag, which never opens.
   *
   * @throws IllegalArgumentException for a negative length
   */
  public static int openedSize(int sealedLength) {
    return (int) Native.openedSize(Inputs.notNegative(sealedLength, "sealedLength"));
  }

  // --- At-rest sealing -----------------------------------------------------------------------

  /**
   * Seals |plaintext| into an at-rest envelope: a fresh salt, then the plaintext sealed under a
   * one-use subkey of |masterKey|, the salt and |label| (bound in, not stored). Two seals of one
   * plaintext differ.
   *
   * @throws RandomSourceException when the random source fails
   */
  public static byte[] sealAtRest(byte[] masterKey, byte[] label, byte[] plaintext) {
    return returning(SEAL_AT_REST, masterKey(masterKey), null, null, label(label), plaintext);
  }

  /** As {@link #sealAtRest(byte[], byte[], byte[])}, under a storage key. */
  public static byte[] sealAtRest(StorageKey masterKey, byte[] label, byte[] plaintext) {
    return returning(SEAL_AT_REST, null, masterKey(masterKey), null, label(label), plaintext);
  }

  /** As {@link #sealAtRest(byte[], byte[], byte[])}, with the label's UTF-8 bytes. */
  public static byte[] sealAtRest(byte[] masterKey, String label, byte[] plaintext) {
    return sealAtRest(masterKey, Inputs.label(label), plaintext);
  }

  /** As {@link #sealAtRest(StorageKey, byte[], byte[])}, with the label's UTF-8 bytes. */
  public static byte[] sealAtRest(StorageKey masterKey, String label, byte[] plaintext) {
    return sealAtRest(masterKey, Inputs.label(label), plaintext);
  }

  /**
   * As {@link #sealAtRest(byte[], byte[], byte[])}, sealing plaintext[offset, offset + length)
   * into out[outOffset, outOffset + outLength): gives the envelope's length, {@link
   * #envelopeSize}(length).
   *
   * @throws IllegalArgumentException when the part of |out| is too small (it is then all zero) or
   *     overlaps an input
   * @throws IndexOutOfBoundsException when a part is not inside its array
   * @throws RandomSourceException when the random source fails (|out|'s part is then all zero)
   */
  public static int sealAtRest(byte[] masterKey, byte[] label, byte[] plaintext, int offset,
      int length, byte[] out, int outOffset, int outLength) {
    return intoArray(SEAL_AT_REST, masterKey(masterKey), null, null, label(label), plaintext,
        offset, length, out, outOffset, outLength);
  }

  /**
   * As {@link #sealAtRest(byte[], byte[], byte[], int, int, byte[], int, int)}, under a storage
   * key.
   */
  public static int sealAtRest(StorageKey masterKey, byte[] label, byte[] plaintext, int offset,
      int length, byte[] out, int outOffset, int outLength) {
    return intoArray(SEAL_AT_REST, null, masterKey(masterKey), null, label(label), plaintext,
        offset, length, out, outOffset, outLength);
  }

  /**
   * As {@link #sealAtRest(byte[], byte[], byte[], int, int, byte[], int, int)}, with the label's
   * UTF-8 bytes.
   */
  public static int sealAtRest(byte[] masterKey, String label, byte[] plaintext, int offset,
      int length, byte[] out, int outOffset, int outLength) {
    return sealAtRest(masterKey, Inputs.label(label), plaintext, offset, length, out, outOffset,
        outLength);
  }

  /**
   * As {@link #sealAtRest(StorageKey, byte[], byte[], int, int, byte[], int, int)}, with the
   * label's UTF-8 bytes.
   */
  public static int sealAtRest(StorageKey masterKey, String label, byte[] plaintext, int offset,
      int length, byte[] out, int outOffset, int outLength) {
    return sealAtRest(masterKey, Inputs.label(label), plaintext, offset, length, out, outOffset,
        outLength);
  }

  /**
   * As {@link #sealAtRest(byte[], byte[], byte[])}, sealing |plaintext|'s remaining bytes into
   * |out| from its position: gives the envelope's length.
   *
   * @throws IllegalArgumentException when |out| has too little room (its remaining bytes are then
   *     all zero) or overlaps an input, or for a read-only heap buffer as |plaintext|
   * @throws ReadOnlyBufferException for a read-only |out|
   * @throws RandomSourceException when the random source fails (|out|'s remaining bytes are then
   *     all zero)
   */
  public static int sealAtRest(byte[] masterKey, byte[] label, ByteBuffer plaintext,
      ByteBuffer out) {
    return intoBuffer(SEAL_AT_REST, masterKey(masterKey), null, null, label(label), plaintext,
        out);
  }

  /** As {@link #sealAtRest(byte[], byte[], ByteBuffer, ByteBuffer)}, under a storage key. */
  public static int sealAtRest(StorageKey masterKey, byte[] label, ByteBuffer plaintext,
      ByteBuffer out) {
    return intoBuffer(SEAL_AT_REST, null, masterKey(masterKey), null, label(label), plaintext,
        out);
  }

  /**
   * As {@link #sealAtRest(byte[], byte[], ByteBuffer, ByteBuffer)}, with the label's UTF-8 bytes.
   */
  public static int sealAtRest(byte[] masterKey, String label, ByteBuffer plaintext,
      ByteBuffer out) {
    return sealAtRest(masterKey, Inputs.label(label), plaintext, out);
  }

  /**
   * As {@link #sealAtRest(StorageKey, byte[], ByteBuffer, ByteBuffer)}, with the label's UTF-8
   * bytes.
   */
  public static int sealAtRest(StorageKey masterKey, String label, ByteBuffer plaintext,
      ByteBuffer out) {
    return sealAtRest(masterKey, Inputs.label(label), plaintext, out);
  }

  /**
   * Opens an envelope sealed under the same |masterKey| and |label|; null when it is too short,
   * was sealed under another key or label, or has any byte changed, removed or added.
   */
  public static byte[] openAtRest(byte[] masterKey, byte[] label, byte[] envelope) {
    return returning(OPEN_AT_REST, masterKey(masterKey), null, null, label(label), envelope);
  }

  /** As {@link #openAtRest(byte[], byte[], byte[])}, under a storage key. */
  public static byte[] openAtRest(StorageKey masterKey, byte[] label, byte[] envelope) {
    return returning(OPEN_AT_REST, null, masterKey(masterKey), null, label(label), envelope);
  }

  /** As {@link #openAtRest(byte[], byte[], byte[])}, with the label's UTF-8 bytes. */
  public static byte[] openAtRest(byte[] masterKey, String label, byte[] envelope) {
    return openAtRest(masterKey, Inputs.label(label), envelope);
  }

  /** As {@link #openAtRest(StorageKey, byte[], byte[])}, with the label's UTF-8 bytes. */
  public static byte[] openAtRest(StorageKey masterKey, String label, byte[] envelope) {
    return openAtRest(masterKey, Inputs.label(label), envelope);
  }

  /**
   * As {@link #openAtRest(byte[], byte[], byte[])}, opening envelope[offset, offset + length)
   * into out[outOffset, outOffset + outLength): gives the plaintext's length, {@link
   * #plaintextSize}(length), or -1 when the envelope does not open, and the part of |out| is then
   * all zero. The plaintext is the caller's to wipe.
   *
   * @throws IllegalArgumentException when the part of |out| is too small (it is then all zero) or
   *     overlaps an input
   * @throws IndexOutOfBoundsException when a part is not inside its array
   */
  public static int openAtRest(byte[] masterKey, byte[] label, byte[] envelope, int offset,
      int length, byte[] out, int outOffset, int outLength) {
    return intoArray(OPEN_AT_REST, masterKey(masterKey), null, null, label(label), envelope,
        offset, length, out, outOffset, outLength);
  }

  /**
   * As {@link #openAtRest(byte[], byte[], byte[], int, int, byte[], int, int)}, under a storage
   * key.
   */
  public static int openAtRest(StorageKey masterKey, byte[] label, byte[] envelope, int offset,
      int length, byte[] out, int outOffset, int outLength) {
    return intoArray(OPEN_AT_REST, null, masterKey(masterKey), null, label(label), envelope,
        offset, length, out, outOffset, outLength);
  }

  /**
   * As {@link #openAtRest(byte[], byte[], byte[], int, int, byte[], int, int)}, with the label's
   * UTF-8 bytes.
   */
  public static int openAtRest(byte[] masterKey, String label, byte[] envelope, int offset,
      int length, byte[] out, int outOffset, int outLength) {
    return openAtRest(masterKey, Inputs.label(label), envelope, offset, length, out, outOffset,
        outLength);
  }

  /**
   * As {@link #openAtRest(StorageKey, byte[], byte[], int, int, byte[], int, int)}, with the
   * label's UTF-8 bytes.
   */
  public static int openAtRest(StorageKey masterKey, String label, byte[] envelope, int offset,
      int length, byte[] out, int outOffset, int outLength) {
    return openAtRest(masterKey, Inputs.label(label), envelope, offset, length, out, outOffset,
        outLength);
  }

  /**
   * As {@link #openAtRest(byte[], byte[], byte[])}, opening |envelope|'s remaining bytes into
   * |out| from its position: gives the plaintext's length, or -1 when the envelope does not open,
   * and the remaining bytes of |out| are then all zero.
   *
   * @throws IllegalArgumentException when |out| has too little room (its remaining bytes are then
   *     all zero) or overlaps an input, or for a read-only heap buffer as |envelope|
   * @throws ReadOnlyBufferException for a read-only |out|
   */
  public static int openAtRest(byte[] masterKey, byte[] label, ByteBuffer envelope,
      ByteBuffer out) {
    return intoBuffer(OPEN_AT_REST, masterKey(masterKey), null, null, label(label), envelope, out);
  }

  /** As {@link #openAtRest(byte[], byte[], ByteBuffer, ByteBuffer)}, under a storage key. */
  public static int openAtRest(StorageKey masterKey, byte[] label, ByteBuffer envelope,
      ByteBuffer out) {
    return intoBuffer(OPEN_AT_REST, null, masterKey(masterKey), null, label(label), envelope, out);
  }

  /**
   * As {@link #openAtRest(byte[], byte[], ByteBuffer, ByteBuffer)}, with the label's UTF-8 bytes.
   */
  public static int openAtRest(byte[] masterKey, String label, ByteBuffer envelope,
      ByteBuffer out) {
    return openAtRest(masterKey, Inputs.label(label), envelope, out);
  }

  /**
   * As {@link #openAtRest(StorageKey, byte[], ByteBuffer, ByteBuffer)}, with the label's UTF-8
   * bytes.
   */
  public static int openAtRest(StorageKey masterKey, String label, ByteBuffer envelope,
      ByteBuffer out) {
    return openAtRest(masterKey, Inputs.label(label), envelope, out);
  }

  // --- The AEAD ------------------------------------------------------------------------------

  /**
   * Encrypts |plaintext| under |key| and |nonce|, authenticating |aad| too: the ciphertext followed
   * by the tag. The same inputs give the same output; keeping every (key, nonce) pair unique is the
   * caller's duty.
   */
  public static byte[] seal(byte[] key, byte[] nonce, byte[] aad, byte[] plaintext) {
    return returning(SEAL, key(key), null, nonce(nonce), aad(aad), plaintext);
  }

  /** As {@link #seal(byte[], byte[], byte[], byte[])}, under a storage key. */
  public static byte[] seal(StorageKey key, byte[] nonce, byte[] aad, byte[] plaintext) {
    return returning(SEAL, null, key(key), nonce(nonce), aad(aad), plaintext);
  }

  /**
   * As {@link #seal(byte[], byte[], byte[], byte[])}, sealing plaintext[offset, offset + length)
   * into out[outOffset, outOffset + outLength): gives the output's length, {@link
   * #sealedSize}(length).
   *
   * @throws IllegalArgumentException when the part of |out| is too small (it is then all zero) or
   *     overlaps an input
   * @throws IndexOutOfBoundsException when a part is not inside its array
   */
  public static int seal(byte[] key, byte[] nonce, byte[] aad, byte[] plaintext, int offset,
      int length, byte[] out, int outOffset, int outLength) {
    return intoArray(SEAL, key(key), null, nonce(nonce), aad(aad), plaintext, offset, length, out,
        outOffset, outLength);
  }

  /**
   * As {@link #seal(byte[], byte[], byte[], byte[], int, int, byte[], int, int)}, under a storage
   * key.
   */
  public static int seal(StorageKey key, byte[] nonce, byte[] aad, byte[] plaintext, int offset,
      int length, byte[] out, int outOffset, int outLength) {
    return intoArray(SEAL, null, key(key), nonce(nonce), aad(aad), plaintext, offset, length, out,
        outOffset, outLength);
  }

  /**
   * As {@link #seal(byte[], byte[], byte[], byte[])}, sealing |plaintext|'s remaining bytes into
   * |out| from its position: gives the output's length.
   *
   * @throws IllegalArgumentException when |out| has too little room (its remaining bytes are then
   *     all zero) or overlaps an input, or for a read-only heap buffer as |plaintext|
   * @throws ReadOnlyBufferException for a read-only |out|
   */
  public static int seal(byte[] key, byte[] nonce, byte[] aad, ByteBuffer plaintext,
      ByteBuffer out) {
    return intoBuffer(SEAL, key(key), null, nonce(nonce), aad(aad), plaintext, out);
  }

  /** As {@link #seal(byte[], byte[], byte[], ByteBuffer, ByteBuffer)}, under a storage key. */
  public static int seal(StorageKey key, byte[] nonce, byte[] aad, ByteBuffer plaintext,
      ByteBuffer out) {
    return intoBuffer(SEAL, null, key(key), nonce(nonce), aad(aad), plaintext, out);
  }

  /**
   * Verifies the tag at the end of |ciphertext| against |key|, |nonce| and |aad| in constant time
   * and gives the plaintext; null when it is shorter than the tag or the tag does not verify.
   */
  public static byte[] open(byte[] key, byte[] nonce, byte[] aad, byte[] ciphertext) {
    return returning(OPEN, key(key), null, nonce(nonce), aad(aad), ciphertext);
  }

  /** As {@link #open(byte[], byte[], byte[], byte[])}, under a storage key. */
  public static byte[] open(StorageKey key, byte[] nonce, byte[] aad, byte[] ciphertext) {
    return returning(OPEN, null, key(key), nonce(nonce), aad(aad), ciphertext);
  }

  /**
   * As {@link #open(byte[], byte[], byte[], byte[])}, opening ciphertext[offset, offset + length)
   * into out[outOffset, outOffset + outLength): gives the plaintext's length, {@link
   * #openedSize}(length), or -1 when it does not open, and the part of |out| is then all zero.
   *
   * @throws IllegalArgumentException when the part of |out| is too small (it is then all zero) or
   *     overlaps an input
   * @throws IndexOutOfBoundsException when a part is not inside its array
   */
  public static int open(byte[] key, byte[] nonce, byte[] aad, byte[] ciphertext, int offset,
      int length, byte[] out, int outOffset, int outLength) {
    return intoArray(OPEN, key(key), null, nonce(nonce), aad(aad), ciphertext, offset, length, out,
        outOffset, outLength);
  }

  /**
   * As {@link #open(byte[], byte[], byte[], byte[], int, int, byte[], int, int)}, under a storage
   * key.
   */
  public static int open(StorageKey key, byte[] nonce, byte[] aad, byte[] ciphertext, int offset,
      int length, byte[] out, int outOffset, int outLength) {
    return intoArray(OPEN, null, key(key), nonce(nonce), aad(aad), ciphertext, offset, length, out,
        outOffset, outLength);
  }

  /**
   * As {@link #open(byte[], byte[], byte[], byte[])}, opening |ciphertext|'s remaining bytes into
   * |out| from its position: gives the plaintext's length, or -1 when it does not open, and the
   * remaining bytes of |out| are then all zero.
   *
   * @throws IllegalArgumentException when |out| has too little room (its remaining bytes are then
   *     all zero) or overlaps an input, or for a read-only heap buffer as |ciphertext|
   * @throws ReadOnlyBufferException for a read-only |out|
   */
  public static int open(byte[] key, byte[] nonce, byte[] aad, ByteBuffer ciphertext,
      ByteBuffer out) {
    return intoBuffer(OPEN, key(key), null, nonce(nonce), aad(aad), ciphertext, out);
  }

  /** As {@link #open(byte[], byte[], byte[], ByteBuffer, ByteBuffer)}, under a storage key. */
  public static int open(StorageKey key, byte[] nonce, byte[] aad, ByteBuffer ciphertext,
      ByteBuffer out) {
    return intoBuffer(OPEN, null, key(key), nonce(nonce), aad(aad), ciphertext, out);
  }

  // --- What every form shares ----------------------------------------------------------------

  private static byte[] masterKey(byte[] masterKey) {
    return Inputs.fixed(masterKey, KEY_SIZE, "masterKey");
  }

  private static StorageKey masterKey(StorageKey masterKey) {
    return Inputs.key(masterKey, "masterKey");
  }

  private static byte[] key(byte[] key) {
    return Inputs.fixed(key, KEY_SIZE, "key");
  }

  private static StorageKey key(StorageKey key) {
    return Inputs.key(key, "key");
  }

  private static byte[] nonce(byte[] nonce) {
    return Inputs.fixed(nonce, NONCE_SIZE, "nonce");
  }

  private static byte[] aad(byte[] aad) {
    return Inputs.bytes(aad, "aad");
  }

  private static byte[] label(byte[] label) {
    return Inputs.bytes(label, "label");
  }

  /** The name of the data a call reads, as its parameter is named. */
  private static String dataName(int call) {
    return switch (call) {
      case SEAL, SEAL_AT_REST -> "plaintext";
      case OPEN -> "ciphertext";
      default -> "envelope";
    };
  }

  /** A seal's output size from its C size function, which gives 0 for an input too long. */
  private static int sealingSize(long size) {
    if (size <= 0 || size > Integer.MAX_VALUE) {
      throw new IllegalArgumentException("the input is too long to be sealed");
    }
    return (int) size;
  }

  /** The length of what |call| writes of |length| bytes, from the C size functions. */
  private static int outputSize(int call, int length) {
    return switch (call) {
      case SEAL -> sealingSize(Native.sealedSize(length));
      case OPEN -> (int) Native.openedSize(length);
      case SEAL_AT_REST -> sealingSize(Native.envelopeSize(length));
      default -> (int) Native.plaintextSize(length);
    };
  }

  /**
   * The form that returns a new array: written by the C call, of the size C gives; null for absent.
   */
  private static byte[] returning(int call, byte[] key, StorageKey storageKey, byte[] nonce,
      byte[] bound, byte[] data) {
    Inputs.bytes(data, dataName(call));
    final byte[] out = new byte[outputSize(call, data.length)];
    final int written = withKey(call, key, storageKey, nonce, bound, data, null, 0, data.length,
        out, null, 0, out.length);
    if (written < 0) return null;
    if (written != out.length) {
      throw new InternalException("the output is not of its announced size");
    }
    return out;
  }

  /** The form that writes into out[outOffset, outOffset + outLength). */
  private static int intoArray(int call, byte[] key, StorageKey storageKey, byte[] nonce,
      byte[] bound, byte[] data, int offset, int length, byte[] out, int outOffset,
      int outLength) {
    final String dataName = dataName(call);
    Objects.checkFromIndexSize(offset, length, Inputs.bytes(data, dataName).length);
    Objects.checkFromIndexSize(outOffset, outLength, Inputs.bytes(out, "out").length);
    apart(out, outOffset, outLength, key, nonce, bound, call);
    Inputs.apart(out, outOffset, outLength, data, offset, length, dataName);
    return withKey(call, key, storageKey, nonce, bound, data, null, offset, length, out, null,
        outOffset, outLength);
  }

  /** The form that writes into a ByteBuffer: each buffer direct, or a heap buffer's array. */
  private static int intoBuffer(int call, byte[] key, StorageKey storageKey, byte[] nonce,
      byte[] bound, ByteBuffer data, ByteBuffer out) {
    final String dataName = dataName(call);
    Objects.requireNonNull(data, dataName);
    Objects.requireNonNull(out, "out");
    if (out.isReadOnly()) throw new ReadOnlyBufferException();
    final int dataPosition = data.position();
    final int dataLength = data.limit() - dataPosition;
    final int outPosition = out.position();
    final int outLength = out.limit() - outPosition;
    byte[] dataArray = null;
    ByteBuffer dataBuffer = null;
    int dataOffset = dataPosition;
    if (data.isDirect()) {
      dataBuffer = data;
    } else if (data.hasArray()) {
      dataArray = data.array();
      dataOffset += data.arrayOffset();
    } else {
      throw new IllegalArgumentException(dataName
          + " is a read-only heap buffer, whose bytes cannot be reached: give a direct buffer or"
          + " a writable one");
    }
    byte[] outArray = null;
    ByteBuffer outBuffer = null;
    int outOffset = outPosition;
    if (out.isDirect()) {
      outBuffer = out;
    } else {
      outArray = out.array();
      outOffset += out.arrayOffset();
      apart(outArray, outOffset, outLength, key, nonce, bound, call);
      Inputs.apart(outArray, outOffset, outLength, dataArray, dataOffset, dataLength, dataName);
    }
    final int written = withKey(call, key, storageKey, nonce, bound, dataArray, dataBuffer,
        dataOffset, dataLength, outArray, outBuffer, outOffset, outLength);
    if (written >= 0) {
      data.position(dataPosition + dataLength);
      out.position(outPosition + written);
    }
    return written;
  }

  /** Refuses an output in the array of the key, the nonce or the bound input. */
  private static void apart(byte[] out, int outOffset, int outLength, byte[] key, byte[] nonce,
      byte[] bound, int call) {
    if (key != null) Inputs.apart(out, outOffset, outLength, key, 0, key.length, "the key");
    if (nonce != null) Inputs.apart(out, outOffset, outLength, nonce, 0, nonce.length, "the nonce");
    Inputs.apart(out, outOffset, outLength, bound, 0, bound.length,
        call == SEAL || call == OPEN ? "aad" : "label");
  }

  /** The native call, under |key| or the storage key, held open for the call. */
  private static int withKey(int call, byte[] key, StorageKey storageKey, byte[] nonce,
      byte[] bound, byte[] dataArray, ByteBuffer dataBuffer, int dataOffset, int dataLength,
      byte[] outArray, ByteBuffer outBuffer, int outOffset, int outLength) {
    if (storageKey == null) {
      return run(call, key, 0, nonce, bound, dataArray, dataBuffer, dataOffset, dataLength,
          outArray, outBuffer, outOffset, outLength);
    }
    final long handle = storageKey.acquire();
    try {
      return run(call, null, handle, nonce, bound, dataArray, dataBuffer, dataOffset,
          dataLength, outArray, outBuffer, outOffset, outLength);
    } finally {
      storageKey.release();
    }
  }

  private static int run(int call, byte[] key, long storageKey, byte[] nonce, byte[] bound,
      byte[] dataArray, ByteBuffer dataBuffer, int dataOffset, int dataLength, byte[] outArray,
      ByteBuffer outBuffer, int outOffset, int outLength) {
    return switch (call) {
      case SEAL -> Native.sealInto(key, storageKey, nonce, bound, dataArray, dataBuffer,
          dataOffset, dataLength, outArray, outBuffer, outOffset, outLength);
      case OPEN -> Native.openInto(key, storageKey, nonce, bound, dataArray, dataBuffer,
          dataOffset, dataLength, outArray, outBuffer, outOffset, outLength);
      case SEAL_AT_REST -> Native.sealAtRestInto(key, storageKey, bound, dataArray, dataBuffer,
          dataOffset, dataLength, outArray, outBuffer, outOffset, outLength);
      default -> Native.openAtRestInto(key, storageKey, bound, dataArray, dataBuffer, dataOffset,
          dataLength, outArray, outBuffer, outOffset, outLength);
    };
  }
}

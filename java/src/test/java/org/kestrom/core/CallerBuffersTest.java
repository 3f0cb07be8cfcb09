package org.kestrom.core;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.kestrom.core.SealingTest.filled;
import static org.kestrom.core.Vectors.hex;
import static org.kestrom.core.Vectors.objects;

import java.nio.ByteBuffer;
import java.nio.ReadOnlyBufferException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestFactory;

/**
 * The forms of sealing and opening that write into a buffer the caller owns: a part of a byte[],
 * a direct ByteBuffer and a heap ByteBuffer, under a key as bytes and a StorageKey. Each writes
 * what the returning form gives and the known answers (RFC 8439 for the AEAD, the stored envelopes
 * for opening at rest) inside its part only; a part too small is refused and left all zero, an
 * exact one is enough, an output overlapping an input is refused with the input untouched, and an
 * open that fails leaves the part all zero.
 */
class CallerBuffersTest {
  // What a part holds before a call, and what lies around it: a call that writes nothing, or only
  // inside its part, leaves them so.
  private static final byte BEFORE = 0x55;
  private static final byte AROUND = 0x66;

  private static StorageKey storageKey;

  @BeforeAll
  static void open() {
    storageKey = StorageKey.fromBytes(storedFormats().key());
  }

  @AfterAll
  static void close() {
    storageKey.close();
  }

  /** The known answer of one call: its input, and the output it must give (null: at random). */
  private record Known(byte[] input, byte[] output) {}

  /** The stored formats' storage key and first envelope (64 bytes of plaintext). */
  private record Stored(byte[] key, byte[] label, byte[] plaintext, byte[] envelope) {}

  private static Stored storedFormats() {
    final Map<String, Object> formats = Vectors.file("stored_formats.json");
    for (Map<String, Object> e : objects(formats.get("envelopes"))) {
      if (hex(e, "plaintext").length > 0) {
        return new Stored(hex(formats, "storage_key"),
            ((String) e.get("label")).getBytes(StandardCharsets.UTF_8), hex(e, "plaintext"),
            hex(e, "blob"));
      }
    }
    throw new AssertionError("no stored envelope of a plaintext");
  }

  private static Map<String, Object> rfc8439() {
    return objects(Vectors.file("rfc.json").get("chacha20_poly1305")).get(0);
  }

  private static byte[] concat(byte[] a, byte[] b) {
    final byte[] out = Arrays.copyOf(a, a.length + b.length);
    System.arraycopy(b, 0, out, a.length, b.length);
    return out;
  }

  /** A call through its array form: input[offset, +length) into out[outOffset, +outLength). */
  private interface ArrayForm {
    int call(byte[] in, int offset, int length, byte[] out, int outOffset, int outLength);
  }

  /** A call through its ByteBuffer form. */
  private interface BufferForm {
    int call(ByteBuffer in, ByteBuffer out);
  }

  /**
   * One call under one key form: its array and buffer forms, the size its output needs for an
   * input, its known answer, and how to check an output made at random (a seal at rest: it opens to
   * the plaintext).
   */
  private record Call(String name, boolean opens, ArrayForm array, BufferForm buffer,
      java.util.function.IntUnaryOperator size, Known known,
      java.util.function.Function<byte[], byte[]> returning,
      java.util.function.Function<byte[], byte[]> check) {}

  private static List<Call> calls() {
    final Stored s = storedFormats();
    final byte[] key = s.key();
    final byte[] label = s.label();
    final String text = new String(label, StandardCharsets.UTF_8);
    final Map<String, Object> v = rfc8439();
    final byte[] aeadKey = hex(v, "key");
    final byte[] nonce = hex(v, "nonce");
    final byte[] aad = hex(v, "aad");
    final byte[] sealed = concat(hex(v, "ciphertext"), hex(v, "tag"));
    final Known sealAtRest = new Known(s.plaintext(), null);
    final Known openAtRest = new Known(s.envelope(), s.plaintext());
    final Known seal = new Known(hex(v, "plaintext"), sealed);
    final Known open = new Known(sealed, hex(v, "plaintext"));
    final java.util.function.Function<byte[], byte[]> opensToPlaintext =
        envelope -> Crypto.openAtRest(key, label, envelope);
    return List.of(
        new Call("sealAtRest, a key's bytes", false,
            (in, o, l, out, oo, ol) -> Crypto.sealAtRest(key, label, in, o, l, out, oo, ol),
            (in, out) -> Crypto.sealAtRest(key, label, in, out), Crypto::envelopeSize, sealAtRest,
            in -> Crypto.sealAtRest(key, label, in), opensToPlaintext),
        new Call("sealAtRest, a storage key and a text label", false,
            (in, o, l, out, oo, ol) -> Crypto.sealAtRest(storageKey, text, in, o, l, out, oo, ol),
            (in, out) -> Crypto.sealAtRest(storageKey, text, in, out), Crypto::envelopeSize,
            sealAtRest, in -> Crypto.sealAtRest(storageKey, text, in), opensToPlaintext),
        new Call("sealAtRest, a key's bytes and a text label", false,
            (in, o, l, out, oo, ol) -> Crypto.sealAtRest(key, text, in, o, l, out, oo, ol),
            (in, out) -> Crypto.sealAtRest(key, text, in, out), Crypto::envelopeSize, sealAtRest,
            in -> Crypto.sealAtRest(key, text, in), opensToPlaintext),
        new Call("sealAtRest, a storage key", false,
            (in, o, l, out, oo, ol) -> Crypto.sealAtRest(storageKey, label, in, o, l, out, oo, ol),
            (in, out) -> Crypto.sealAtRest(storageKey, label, in, out), Crypto::envelopeSize,
            sealAtRest, in -> Crypto.sealAtRest(storageKey, label, in), opensToPlaintext),
        new Call("openAtRest, a key's bytes", true,
            (in, o, l, out, oo, ol) -> Crypto.openAtRest(key, label, in, o, l, out, oo, ol),
            (in, out) -> Crypto.openAtRest(key, label, in, out), Crypto::plaintextSize,
            openAtRest, in -> Crypto.openAtRest(key, label, in), null),
        new Call("openAtRest, a storage key", true,
            (in, o, l, out, oo, ol) -> Crypto.openAtRest(storageKey, label, in, o, l, out, oo, ol),
            (in, out) -> Crypto.openAtRest(storageKey, label, in, out), Crypto::plaintextSize,
            openAtRest, in -> Crypto.openAtRest(storageKey, label, in), null),
        new Call("openAtRest, a key's bytes and a text label", true,
            (in, o, l, out, oo, ol) -> Crypto.openAtRest(key, text, in, o, l, out, oo, ol),
            (in, out) -> Crypto.openAtRest(key, text, in, out), Crypto::plaintextSize, openAtRest,
            in -> Crypto.openAtRest(key, text, in), null),
        new Call("openAtRest, a storage key and a text label", true,
            (in, o, l, out, oo, ol) -> Crypto.openAtRest(storageKey, text, in, o, l, out, oo, ol),
            (in, out) -> Crypto.openAtRest(storageKey, text, in, out), Crypto::plaintextSize,
            openAtRest, in -> Crypto.openAtRest(storageKey, text, in), null),
        new Call("seal, a key's bytes", false,
            (in, o, l, out, oo, ol) -> Crypto.seal(aeadKey, nonce, aad, in, o, l, out, oo, ol),
            (in, out) -> Crypto.seal(aeadKey, nonce, aad, in, out), Crypto::sealedSize, seal,
            in -> Crypto.seal(aeadKey, nonce, aad, in), null),
        new Call("open, a key's bytes", true,
            (in, o, l, out, oo, ol) -> Crypto.open(aeadKey, nonce, aad, in, o, l, out, oo, ol),
            (in, out) -> Crypto.open(aeadKey, nonce, aad, in, out), Crypto::openedSize, open,
            in -> Crypto.open(aeadKey, nonce, aad, in), null));
  }

  /** The AEAD's calls under a StorageKey, whose key is the RFC's. */
  private static List<Call> aeadUnderAStorageKey(StorageKey aeadKey) {
    final Map<String, Object> v = rfc8439();
    final byte[] nonce = hex(v, "nonce");
    final byte[] aad = hex(v, "aad");
    final byte[] sealed = concat(hex(v, "ciphertext"), hex(v, "tag"));
    return List.of(
        new Call("seal, a storage key", false,
            (in, o, l, out, oo, ol) -> Crypto.seal(aeadKey, nonce, aad, in, o, l, out, oo, ol),
            (in, out) -> Crypto.seal(aeadKey, nonce, aad, in, out), Crypto::sealedSize,
            new Known(hex(v, "plaintext"), sealed), in -> Crypto.seal(aeadKey, nonce, aad, in),
            null),
        new Call("open, a storage key", true,
            (in, o, l, out, oo, ol) -> Crypto.open(aeadKey, nonce, aad, in, o, l, out, oo, ol),
            (in, out) -> Crypto.open(aeadKey, nonce, aad, in, out), Crypto::openedSize,
            new Known(sealed, hex(v, "plaintext")), in -> Crypto.open(aeadKey, nonce, aad, in),
            null));
  }

  /** The ways a caller's buffer is given: each makes |call| write into a part of |room| bytes. */
  private enum Way {
    ARRAY, DIRECT, HEAP;

    /**
     * Runs |call| on |input| into a part of |room| bytes (each inside a larger array or buffer, the
     * bytes around it AROUND, the part BEFORE); gives what was written (or -1) and the part.
     */
    Written run(Call call, byte[] input, int room) {
      final int at = 5;
      final byte[] outer = new byte[at + room + 7];
      Arrays.fill(outer, AROUND);
      Arrays.fill(outer, at, at + room, BEFORE);
      final byte[] inputOuter = new byte[3 + input.length + 2];
      System.arraycopy(input, 0, inputOuter, 3, input.length);
      switch (this) {
        case ARRAY -> {
          final int n = call.array().call(inputOuter, 3, input.length, outer, at, room);
          assertInputUntouched(input, inputOuter);
          return new Written(n, outer, at, room);
        }
        case DIRECT -> {
          final ByteBuffer in = ByteBuffer.allocateDirect(inputOuter.length).put(inputOuter);
          in.position(3).limit(3 + input.length);
          final ByteBuffer out = ByteBuffer.allocateDirect(outer.length).put(outer);
          out.position(at).limit(at + room);
          final int n = call.buffer().call(in, out);
          assertPositions(n, in, 3, input.length, out, at);
          final byte[] back = new byte[outer.length];
          out.clear().get(back);
          return new Written(n, back, at, room);
        }
        default -> {
          // Slices, so that each buffer's array offset is not 0.
          final ByteBuffer in = ByteBuffer.wrap(inputOuter, 1, inputOuter.length - 1).slice();
          in.position(2).limit(2 + input.length);
          final ByteBuffer out = ByteBuffer.wrap(outer, 2, outer.length - 2).slice();
          out.position(at - 2).limit(at - 2 + room);
          final int n = call.buffer().call(in, out);
          assertInputUntouched(input, inputOuter);
          assertPositions(n, in, 2, input.length, out, at - 2);
          return new Written(n, outer, at, room);
        }
      }
    }

    private static void assertInputUntouched(byte[] input, byte[] inputOuter) {
      assertArrayEquals(input, Arrays.copyOfRange(inputOuter, 3, 3 + input.length));
    }

    /** A buffer's positions: moved past what was written, or not moved at all. */
    private static void assertPositions(int n, ByteBuffer in, int inAt, int inLength,
        ByteBuffer out, int outAt) {
      assertEquals(n < 0 ? inAt : inAt + inLength, in.position(), "the input's position");
      assertEquals(n < 0 ? outAt : outAt + n, out.position(), "the output's position");
    }
  }

  /** What a call wrote: its result, and the whole outer array, with its part at [at, at + room). */
  private record Written(int result, byte[] outer, int at, int room) {
    byte[] written() {
      return Arrays.copyOfRange(outer, at, at + result);
    }

    void assertAround() {
      for (int i = 0; i < outer.length; i++) {
        if (i < at || i >= at + room) assertEquals(AROUND, outer[i], "byte " + i + " around");
      }
    }

    void assertPart(byte value, int from) {
      for (int i = at + from; i < at + room; i++) {
        assertEquals(value, outer[i], "byte " + (i - at) + " of the part");
      }
    }
  }

  private static List<Call> everyCall(StorageKey aeadKey) {
    final List<Call> calls = new ArrayList<>(calls());
    calls.addAll(aeadUnderAStorageKey(aeadKey));
    return calls;
  }

  /** Each call in each way, in a part of exactly its size and in one 3 bytes larger. */
  @TestFactory
  Stream<DynamicTest> eachFormWritesTheKnownAnswerInsideItsPart() {
    final StorageKey aeadKey = StorageKey.fromBytes(hex(rfc8439(), "key"));
    final List<DynamicTest> tests = new ArrayList<>();
    for (Call call : everyCall(aeadKey)) {
      for (Way way : Way.values()) {
        for (int extra : new int[] {0, 3}) {
          tests.add(DynamicTest.dynamicTest(call.name() + ", " + way + ", " + extra + " bytes over",
              () -> {
                final byte[] input = call.known().input();
                final int size = call.size().applyAsInt(input.length);
                final Written w = way.run(call, input, size + extra);
                assertEquals(size, w.result());
                final byte[] returned = call.returning().apply(input);
                if (call.known().output() != null) {
                  assertArrayEquals(call.known().output(), w.written());
                  assertArrayEquals(returned, w.written(), "the returning form's bytes");
                } else {
                  assertEquals(returned.length, w.result());
                  assertArrayEquals(call.known().input(), call.check().apply(w.written()));
                }
                w.assertPart(BEFORE, size); // the bytes past what was written are as they were
                w.assertAround();
              }));
        }
      }
    }
    tests.add(DynamicTest.dynamicTest("closing the AEAD's storage key", aeadKey::close));
    return tests.stream();
  }

  /** A part one byte short, and an empty one: IllegalArgumentException, and the part all zero. */
  @TestFactory
  Stream<DynamicTest> aPartTooSmallIsRefusedAndZeroed() {
    final List<DynamicTest> tests = new ArrayList<>();
    for (Call call : calls()) {
      for (Way way : Way.values()) {
        tests.add(DynamicTest.dynamicTest(call.name() + ", " + way, () -> {
          final byte[] input = call.known().input();
          final int size = call.size().applyAsInt(input.length);
          for (int room : new int[] {size - 1, 0}) {
            final Written[] w = new Written[1];
            final IllegalArgumentException e = assertThrows(IllegalArgumentException.class,
                () -> w[0] = zeroedRun(way, call, input, room));
            assertEquals("out is too small: " + room + " bytes, and " + size + " needed",
                e.getMessage());
          }
        }));
      }
    }
    return tests.stream();
  }

  /**
   * Runs |call| in |way| into a part of |room| bytes that must fail, checking that the part is
   * then all zero and nothing around it changed, and rethrowing what the call threw.
   */
  private static Written zeroedRun(Way way, Call call, byte[] input, int room) {
    final byte[] outer = new byte[room + 4];
    Arrays.fill(outer, AROUND);
    Arrays.fill(outer, 2, 2 + room, BEFORE);
    final ByteBuffer direct = ByteBuffer.allocateDirect(outer.length).put(outer);
    direct.position(2).limit(2 + room);
    final ByteBuffer heap = ByteBuffer.wrap(outer, 2, room);
    try {
      return switch (way) {
        case ARRAY -> new Written(call.array().call(input.clone(), 0, input.length, outer, 2, room),
            outer, 2, room);
        case DIRECT -> new Written(call.buffer().call(ByteBuffer.wrap(input.clone()), direct),
            outer, 2, room);
        default -> new Written(call.buffer().call(ByteBuffer.wrap(input.clone()), heap), outer, 2,
            room);
      };
    } finally {
      final byte[] after = outer.clone();
      if (way == Way.DIRECT) {
        assertEquals(2, direct.position(), "the output's position");
        direct.clear().get(after);
      } else if (way == Way.HEAP) {
        assertEquals(2, heap.position(), "the output's position");
      }
      final Written w = new Written(room, after, 2, room);
      w.assertPart((byte) 0, 0);
      w.assertAround();
    }
  }

  /**
   * An open that fails (another key, a changed byte, an input shorter than what it adds): -1, the
   * part all zero, in each way.
   */
  @TestFactory
  Stream<DynamicTest> anOpenThatFailsLeavesThePartZeroed() {
    final List<DynamicTest> tests = new ArrayList<>();
    final Stored s = storedFormats();
    final byte[] changed = s.envelope().clone();
    changed[changed.length - 1] ^= 1;
    final byte[] otherKey = filled(Crypto.KEY_SIZE, 0x99);
    record Failing(String why, Call call) {}
    final List<Failing> failing = List.of(
        new Failing("another key", new Call("openAtRest", true,
            (in, o, l, out, oo, ol) -> Crypto.openAtRest(otherKey, s.label(), in, o, l, out, oo,
                ol),
            (in, out) -> Crypto.openAtRest(otherKey, s.label(), in, out), Crypto::plaintextSize,
            new Known(s.envelope(), null), null, null)),
        new Failing("a byte changed", new Call("openAtRest", true,
            (in, o, l, out, oo, ol) -> Crypto.openAtRest(storageKey, s.label(), in, o, l, out, oo,
                ol),
            (in, out) -> Crypto.openAtRest(storageKey, s.label(), in, out), Crypto::plaintextSize,
            new Known(changed, null), null, null)),
        new Failing("another label", new Call("openAtRest", true,
            (in, o, l, out, oo, ol) -> Crypto.openAtRest(s.key(), "another", in, o, l, out, oo,
                ol),
            (in, out) -> Crypto.openAtRest(s.key(), "another", in, out), Crypto::plaintextSize,
            new Known(s.envelope(), null), null, null)),
        new Failing("a sealed message under another key", new Call("open", true,
            (in, o, l, out, oo, ol) -> Crypto.open(otherKey, hex(rfc8439(), "nonce"),
                hex(rfc8439(), "aad"), in, o, l, out, oo, ol),
            (in, out) -> Crypto.open(otherKey, hex(rfc8439(), "nonce"), hex(rfc8439(), "aad"), in,
                out), Crypto::openedSize,
            new Known(concat(hex(rfc8439(), "ciphertext"), hex(rfc8439(), "tag")), null), null,
            null)),
        new Failing("an envelope shorter than its overhead", new Call("openAtRest", true,
            (in, o, l, out, oo, ol) -> Crypto.openAtRest(storageKey, s.label(), in, o, l, out, oo,
                ol),
            (in, out) -> Crypto.openAtRest(storageKey, s.label(), in, out), Crypto::plaintextSize,
            new Known(Arrays.copyOf(s.envelope(), Crypto.ENVELOPE_OVERHEAD - 1), null), null,
            null)));
    for (Failing f : failing) {
      for (Way way : Way.values()) {
        tests.add(DynamicTest.dynamicTest(f.why() + ", " + way, () -> {
          final byte[] input = f.call().known().input();
          // Room for what the input would open to, and more; 10 bytes for one that never opens.
          final int room = Math.max(10, f.call().size().applyAsInt(input.length) + 2);
          assertEquals(-1, zeroedRun(way, f.call(), input, room).result());
        }));
      }
    }
    return tests.stream();
  }

  /**
   * An output that shares a byte with an input, in one array or one direct memory: refused before
   * anything is written, the array as it was. Parts of one array that do not overlap are fine.
   */
  @Test
  void anOutputOverlappingAnInputIsRefused() {
    final Stored s = storedFormats();
    final byte[] key = s.key();
    final byte[] label = s.label().clone();
    final int n = s.plaintext().length;
    final int size = Crypto.envelopeSize(n);
    // One array: the plaintext at 0, room for its envelope after it.
    final byte[] shared = new byte[n + size];
    System.arraycopy(s.plaintext(), 0, shared, 0, n);
    final byte[] before = shared.clone();
    record Overlap(String why, String message, Runnable call) {}
    final ByteBuffer direct = ByteBuffer.allocateDirect(shared.length).put(shared).clear();
    for (Overlap o : List.of(
        new Overlap("the output starting inside the plaintext", "out overlaps plaintext",
            () -> Crypto.sealAtRest(key, label, shared, 0, n, shared, n - 1, size)),
        new Overlap("the output ending inside the envelope", "out overlaps envelope",
            () -> Crypto.openAtRest(key, label, shared, 10, size - 10, shared, 0, 11)),
        new Overlap("the output in place of the envelope", "out overlaps envelope",
            () -> Crypto.openAtRest(key, label, shared, n, size, shared, n, size)),
        new Overlap("the output over the label", "out overlaps label",
            () -> Crypto.sealAtRest(key, shared, shared, 0, 0, shared, 0, size)),
        new Overlap("the AEAD's output over its aad", "out overlaps aad",
            () -> Crypto.seal(key, new byte[12], shared, shared, 0, 0, shared, 1, 16)),
        new Overlap("heap buffers of one array", "out overlaps plaintext",
            () -> Crypto.sealAtRest(key, label, ByteBuffer.wrap(shared, 0, n),
                ByteBuffer.wrap(shared, 1, size))),
        new Overlap("direct buffers of one memory", "out overlaps an input",
            () -> Crypto.sealAtRest(storageKey, label, direct.duplicate().limit(n),
                direct.duplicate().position(n - 1))),
        new Overlap("direct buffers of one memory, the AEAD", "out overlaps an input",
            () -> Crypto.open(key, new byte[12], new byte[0], direct.duplicate().limit(n),
                direct.duplicate().position(n - 16))))) {
      assertEquals(o.message(),
          assertThrows(IllegalArgumentException.class, o.call()::run, o.why()).getMessage(),
          o.why());
      assertArrayEquals(before, shared, o.why());
      final byte[] directBytes = new byte[shared.length];
      direct.duplicate().clear().get(directBytes);
      assertArrayEquals(before, directBytes, o.why());
    }
    // The key and the nonce as the output's own array.
    final byte[] ownKey = key.clone();
    assertEquals("out overlaps the key", assertThrows(IllegalArgumentException.class,
        () -> Crypto.sealAtRest(ownKey, label, new byte[0], 0, 0, ownKey, 0, 32)).getMessage());
    assertArrayEquals(key, ownKey);
    final byte[] nonce = hex(rfc8439(), "nonce");
    assertEquals("out overlaps the nonce", assertThrows(IllegalArgumentException.class,
        () -> Crypto.seal(key, nonce, new byte[0], new byte[0], 0, 0, nonce, 0, 12)).getMessage());
    assertArrayEquals(hex(rfc8439(), "nonce"), nonce);
    // Apart in one array, and in one direct memory: both seal.
    assertEquals(size, Crypto.sealAtRest(key, label, shared, 0, n, shared, n, size));
    assertArrayEquals(s.plaintext(), Crypto.openAtRest(key, label,
        Arrays.copyOfRange(shared, n, n + size)));
    assertEquals(size, Crypto.sealAtRest(key, label, direct.duplicate().limit(n),
        direct.duplicate().position(n)));
  }

  /** A StorageKey closed before the call: IllegalStateException, nothing written. */
  @Test
  void aClosedStorageKeyWritesNothing() {
    final Stored s = storedFormats();
    final StorageKey closed = StorageKey.fromBytes(s.key());
    closed.close();
    final byte[] out = filled(200, BEFORE);
    final ByteBuffer direct = ByteBuffer.allocateDirect(200);
    final byte[] nonce = new byte[Crypto.NONCE_SIZE];
    for (Runnable call : List.<Runnable>of(
        () -> Crypto.sealAtRest(closed, s.label(), s.plaintext(), 0, 64, out, 0, 200),
        () -> Crypto.openAtRest(closed, s.label(), s.envelope(), 0, s.envelope().length, out, 0,
            200),
        () -> Crypto.seal(closed, nonce, s.label(), s.plaintext(), 0, 64, out, 0, 200),
        () -> Crypto.open(closed, nonce, s.label(), s.envelope(), 0, 80, out, 0, 200),
        () -> Crypto.sealAtRest(closed, s.label(), ByteBuffer.wrap(s.plaintext()), direct),
        () -> Crypto.openAtRest(closed, "label", ByteBuffer.wrap(s.envelope()), direct),
        () -> Crypto.seal(closed, nonce, s.label(), ByteBuffer.wrap(s.plaintext()), direct),
        () -> Crypto.open(closed, nonce, s.label(), ByteBuffer.wrap(s.envelope()), direct))) {
      assertEquals("StorageKey is closed",
          assertThrows(IllegalStateException.class, call::run).getMessage());
      assertArrayEquals(filled(200, BEFORE), out);
      assertEquals(0, direct.position());
    }
  }

  /**
   * What only a ByteBuffer can be: a read-only output (ReadOnlyBufferException), a read-only heap
   * input, whose array cannot be reached (IllegalArgumentException); a read-only direct input is
   * read in place.
   */
  @Test
  void readOnlyBuffers() {
    final Stored s = storedFormats();
    final ByteBuffer room = ByteBuffer.allocate(200);
    assertThrows(ReadOnlyBufferException.class, () -> Crypto.sealAtRest(s.key(), s.label(),
        ByteBuffer.wrap(s.plaintext()), ByteBuffer.allocateDirect(200).asReadOnlyBuffer()));
    assertThrows(ReadOnlyBufferException.class, () -> Crypto.openAtRest(storageKey, s.label(),
        ByteBuffer.wrap(s.envelope()), room.asReadOnlyBuffer()));
    assertEquals("envelope is a read-only heap buffer, whose bytes cannot be reached: give a"
        + " direct buffer or a writable one", assertThrows(IllegalArgumentException.class,
        () -> Crypto.openAtRest(storageKey, s.label(),
            ByteBuffer.wrap(s.envelope()).asReadOnlyBuffer(), room)).getMessage());
    final ByteBuffer envelope = ByteBuffer.allocateDirect(s.envelope().length).put(s.envelope())
        .flip().asReadOnlyBuffer();
    assertEquals(s.plaintext().length, Crypto.openAtRest(storageKey, s.label(), envelope, room));
    assertEquals(ByteBuffer.wrap(s.plaintext()), room.flip());
    assertEquals(envelope.limit(), envelope.position());
  }

  /**
   * A mapping of an empty file, a direct buffer that may have no memory at all, is an empty
   * output: an envelope of nothing opens into it, and one of a byte is refused as too small.
   */
  @Test
  void anEmptyMappingIsAnEmptyOutput() throws java.io.IOException {
    final byte[] key = storedFormats().key();
    final java.nio.file.Path file = java.nio.file.Files.createTempFile("kestrom-empty", "");
    try (java.nio.channels.FileChannel channel = java.nio.channels.FileChannel.open(file,
        java.nio.file.StandardOpenOption.READ, java.nio.file.StandardOpenOption.WRITE)) {
      final ByteBuffer empty = channel.map(java.nio.channels.FileChannel.MapMode.READ_WRITE, 0, 0);
      assertTrue(empty.isDirect());
      assertEquals(0, Crypto.openAtRest(key, "l", ByteBuffer.wrap(Crypto.sealAtRest(key, "l",
          new byte[0])), empty));
      assertThrows(IllegalArgumentException.class, () -> Crypto.openAtRest(key, "l",
          ByteBuffer.wrap(Crypto.sealAtRest(key, "l", new byte[1])), empty));
    } finally {
      java.nio.file.Files.delete(file);
    }
  }

  /** A part outside its array, or of a negative length: IndexOutOfBoundsException. */
  @Test
  void aPartOutsideItsArrayIsRefused() {
    final byte[] key = storedFormats().key();
    final byte[] in = new byte[10];
    final byte[] out = new byte[100];
    for (Runnable call : List.<Runnable>of(
        () -> Crypto.sealAtRest(key, "l", in, 1, 10, out, 0, 100),
        () -> Crypto.sealAtRest(key, "l", in, -1, 1, out, 0, 100),
        () -> Crypto.sealAtRest(key, "l", in, 0, -1, out, 0, 100),
        () -> Crypto.sealAtRest(key, "l", in, 0, 10, out, 60, 41),
        () -> Crypto.openAtRest(key, "l", in, 0, 10, out, 101, 0),
        () -> Crypto.seal(key, new byte[12], in, in, 0, 11, out, 0, 100),
        () -> Crypto.open(key, new byte[12], in, in, 0, 10, out, Integer.MAX_VALUE, 2))) {
      assertThrows(IndexOutOfBoundsException.class, call::run);
    }
    assertArrayEquals(new byte[100], out);
  }

  /** The sizes to give the caller's buffer, from the C size functions, and their refusals. */
  @Test
  void theSizesAreTheLibrarys() {
    for (int n : new int[] {0, 1, 64, 1 << 20}) {
      assertEquals(CFacts.sizeOf("kestrom_envelope_size", n), Crypto.envelopeSize(n));
      assertEquals(CFacts.sizeOf("kestrom_sealed_size", n), Crypto.sealedSize(n));
      assertEquals(n, Crypto.plaintextSize(Crypto.envelopeSize(n)));
      assertEquals(n, Crypto.openedSize(Crypto.sealedSize(n)));
    }
    assertEquals(0, Crypto.plaintextSize(Crypto.ENVELOPE_OVERHEAD - 1), "never opens");
    assertEquals(0, Crypto.openedSize(Crypto.TAG_SIZE - 1), "never opens");
    assertEquals("the input is too long to be sealed", assertThrows(
        IllegalArgumentException.class, () -> Crypto.envelopeSize(Integer.MAX_VALUE))
        .getMessage());
    assertThrows(IllegalArgumentException.class, () -> Crypto.sealedSize(Integer.MAX_VALUE));
    assertEquals("plaintextLength must not be negative", assertThrows(
        IllegalArgumentException.class, () -> Crypto.envelopeSize(-1)).getMessage());
    assertThrows(IllegalArgumentException.class, () -> Crypto.openedSize(-1));
    assertTrue(Crypto.envelopeSize(Integer.MAX_VALUE - Crypto.ENVELOPE_OVERHEAD) > 0);
  }
}

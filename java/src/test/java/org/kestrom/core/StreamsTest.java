package org.kestrom.core;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.kestrom.core.Vectors.hex;
import static org.kestrom.core.Vectors.integer;
import static org.kestrom.core.Vectors.objects;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.FilterInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.reflect.Field;
import java.net.URI;
import java.nio.ByteBuffer;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.FileChannel;
import java.nio.channels.NonWritableChannelException;
import java.nio.channels.SeekableByteChannel;
import java.nio.file.FileSystem;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.ProviderMismatchException;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import javax.crypto.Cipher;
import javax.crypto.spec.IvParameterSpec;
import javax.crypto.spec.SecretKeySpec;
import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestFactory;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.api.io.TempDir;

/**
 * Streams at rest through the package: the known answers of core/unit/vectors/streams.json (made
 * without the library) opened by the reader, the channel and openFile; every stream that must not
 * open refused by all three, openFile leaving no file behind; random access beside a FileChannel
 * over the plaintext; the writer, the sealer on several threads and the file functions round
 * trip; and the misuse, I/O errors and lifetimes of each class.
 */
class StreamsTest {
  private static final Map<String, Object> VECTORS = Vectors.file("streams.json");
  private static final byte[] KEY = hex(VECTORS, "storage_key");
  private static final byte[] OTHER_KEY = hex(VECTORS, "other_storage_key");
  private static final int CHUNK = Streams.CHUNK_SIZE;

  @TempDir Path dir;

  /** A known-answer stream: its plaintext's size, label, bytes, and subkey. */
  private record Known(String name, int size, byte[] label, byte[] stream, byte[] subkey) {}

  private static List<Known> known() {
    final List<Known> known = new ArrayList<>();
    for (Map<String, Object> s : objects(VECTORS.get("streams"))) {
      final Path file = Path.of(System.getProperty("kestrom.vectors"), (String) s.get("file"));
      final byte[] stream;
      try {
        stream = Files.readAllBytes(file);
      } catch (IOException e) {
        throw new AssertionError(file + " cannot be read", e);
      }
      known.add(new Known((String) s.get("name"), integer(s, "plaintext_size"), hex(s, "label"),
          stream, hex(s, "subkey")));
    }
    return known;
  }

  private static Known known(int size) {
    return known().stream().filter(k -> k.size() == size).findFirst().orElseThrow();
  }

  /** The known answers' plaintext: byte i = (i + 3 * (i >> 8) + 7 * (i >> 16)) mod 256. */
  static byte[] plaintext(int size) {
    final byte[] bytes = new byte[size];
    for (int i = 0; i < size; i++) bytes[i] = (byte) (i + 3 * (i >> 8) + 7 * (i >> 16));
    return bytes;
  }

  /** The four-chunk known answer: three whole chunks and five bytes. */
  private static Known fourChunks() {
    return known(3 * CHUNK + 5);
  }

  /** The sealed bytes of chunk |index| of |stream|, found by the format's own arithmetic. */
  private static byte[] chunk(byte[] stream, int index) {
    final int start = Streams.HEADER_SIZE + index * Streams.SEALED_CHUNK_SIZE;
    return Arrays.copyOfRange(stream, start,
        Math.min(stream.length, start + Streams.SEALED_CHUNK_SIZE));
  }

  private static byte[] concat(byte[]... parts) {
    final ByteArrayOutputStream out = new ByteArrayOutputStream();
    for (byte[] part : parts) out.writeBytes(part);
    return out.toByteArray();
  }

  /** An InputStream that gives at most |most| bytes a read, as a pipe may. */
  private static final class Trickle extends FilterInputStream {
    private final int most;

    Trickle(byte[] bytes, int most) {
      super(new ByteArrayInputStream(bytes));
      this.most = most;
    }

    @Override
    public int read(byte[] b, int off, int len) throws IOException {
      return super.read(b, off, Math.min(len, most));
    }
  }

  /** What a read to the end gave: the plaintext released, and what ended it, if not the end. */
  private record Read(byte[] released, IOException failure) {}

  private static Read readAll(InputStream in, int buffer) {
    final ByteArrayOutputStream out = new ByteArrayOutputStream();
    final byte[] b = new byte[buffer];
    try (in) {
      for (int n; (n = in.read(b, 0, b.length)) >= 0; ) out.write(b, 0, n);
      return new Read(out.toByteArray(), null);
    } catch (IOException e) {
      return new Read(out.toByteArray(), e);
    }
  }

  private static byte[] readAll(StreamChannel channel, boolean direct) throws IOException {
    final ByteArrayOutputStream out = new ByteArrayOutputStream();
    final ByteBuffer b = direct ? ByteBuffer.allocateDirect(CHUNK) : ByteBuffer.allocate(1000);
    while (channel.read(b.clear()) >= 0) {
      final byte[] got = new byte[b.flip().remaining()];
      b.get(got);
      out.writeBytes(got);
    }
    return out.toByteArray();
  }

  private Path file(String name, byte[] bytes) throws IOException {
    return Files.write(dir.resolve(name), bytes);
  }

  private List<String> listing() throws IOException {
    try (Stream<Path> files = Files.list(dir)) {
      return files.map(p -> p.getFileName().toString()).sorted().collect(Collectors.toList());
    }
  }

  /** A channel over |stream| in a file; the file is closed when no channel can be made of it. */
  private StreamChannel channel(byte[] key, byte[] label, byte[] stream) throws IOException {
    final FileChannel file = FileChannel.open(file("channel.kstream", stream));
    try {
      return new StreamChannel(key, label, file);
    } catch (IOException | RuntimeException e) {
      file.close();
      throw e;
    }
  }

  // --- known answers ---

  /**
   * Every known answer opens to its plaintext through the reader (in pieces of 7 bytes, of a chunk
   * and whole), the channel (heap and direct buffers) and openFile, under the key's bytes and a
   * StorageKey; and its lengths are the size functions'.
   */
  @TestFactory
  Stream<DynamicTest> everyKnownAnswerOpens() {
    return known().stream().map(k -> DynamicTest.dynamicTest(k.name(), () -> {
      final byte[] plaintext = plaintext(k.size());
      assertEquals(k.stream().length, Streams.sealedSize(k.size()));
      assertEquals(k.size(), Streams.plaintextSize(k.stream().length));
      for (int piece : new int[] {7, Streams.SEALED_CHUNK_SIZE, k.stream().length + 1}) {
        final Read read = readAll(new StreamReader(KEY, k.label(), new Trickle(k.stream(), piece)),
            piece == 7 ? 3 : CHUNK + 1);
        assertEquals(null, read.failure(), "pieces of " + piece);
        assertArrayEquals(plaintext, read.released(), "pieces of " + piece);
      }
      try (StorageKey key = StorageKey.fromBytes(KEY)) {
        assertArrayEquals(plaintext, readAll(new StreamReader(key, k.label(),
            new ByteArrayInputStream(k.stream())), 100).released());
        for (boolean direct : new boolean[] {false, true}) {
          try (StreamChannel channel = new StreamChannel(key, k.label(),
              FileChannel.open(file("known.kstream", k.stream())))) {
            assertEquals(k.size(), channel.size());
            assertArrayEquals(plaintext, readAll(channel, direct));
          }
        }
        final Path source = file("known.kstream", k.stream());
        assertTrue(Streams.openFile(key, k.label(), source, dir.resolve("known.out"), 1));
        assertArrayEquals(plaintext, Files.readAllBytes(dir.resolve("known.out")));
      }
    }));
  }

  // --- refusals ---

  /** A stream that must not open, under the key and label it is tried with. */
  private record Refusal(String why, byte[] stream, byte[] label, byte[] key) {}

  /** The chunks of a whole chunk sealed as a middle one, then an empty final chunk. */
  private static byte[] emptyFinalAfterData() throws Exception {
    final Known k = known(CHUNK);
    final byte[] middle = new byte[12];
    final byte[] last = new byte[12];
    last[10] = 1; // index 1
    last[11] = 1; // final
    return concat(Arrays.copyOf(k.stream(), Streams.HEADER_SIZE),
        chacha(k.subkey(), middle, k.label(), plaintext(CHUNK)),
        chacha(k.subkey(), last, k.label(), new byte[0]));
  }

  private static byte[] chacha(byte[] key, byte[] nonce, byte[] aad, byte[] plaintext)
      throws Exception {
    final Cipher cipher = Cipher.getInstance("ChaCha20-Poly1305");
    cipher.init(Cipher.ENCRYPT_MODE, new SecretKeySpec(key, "ChaCha20"),
        new IvParameterSpec(nonce));
    cipher.updateAAD(aad);
    return cipher.doFinal(plaintext);
  }

  private static List<Refusal> refusals() throws Exception {
    final Known k = fourChunks();
    final byte[] s = k.stream();
    final byte[] l = k.label();
    final List<Refusal> cases = new ArrayList<>();
    cases.add(new Refusal("nothing", new byte[0], l, KEY));
    cases.add(new Refusal("the header alone", Arrays.copyOf(s, Streams.HEADER_SIZE), l, KEY));
    for (int chunks = 1; chunks < 4; chunks++) {
      cases.add(new Refusal("cut after chunk " + chunks,
          Arrays.copyOf(s, Streams.HEADER_SIZE + chunks * Streams.SEALED_CHUNK_SIZE), l, KEY));
    }
    cases.add(new Refusal("cut inside the final chunk", Arrays.copyOf(s, s.length - 1), l, KEY));
    cases.add(new Refusal("one trailing byte", Arrays.copyOf(s, s.length + 1), l, KEY));
    cases.add(new Refusal("the final chunk repeated", concat(s, chunk(s, 3)), l, KEY));
    cases.add(new Refusal("the first two chunks swapped", concat(Arrays.copyOf(s,
        Streams.HEADER_SIZE), chunk(s, 1), chunk(s, 0), chunk(s, 2), chunk(s, 3)), l, KEY));
    cases.add(new Refusal("a chunk from another stream at its own index",
        concat(Arrays.copyOf(s, Streams.HEADER_SIZE), chunk(known(CHUNK + 1).stream(), 0),
            chunk(s, 1), chunk(s, 2), chunk(s, 3)), l, KEY));
    final byte[] version2 = s.clone();
    version2[0] = 2;
    cases.add(new Refusal("version 2", version2, l, KEY));
    final byte[] salt = s.clone();
    salt[Streams.HEADER_SIZE - 1] ^= 1;
    cases.add(new Refusal("a salt byte changed", salt, l, KEY));
    final byte[] middle = s.clone();
    middle[Streams.HEADER_SIZE + Streams.SEALED_CHUNK_SIZE + 100] ^= 0x40;
    cases.add(new Refusal("a byte of a middle chunk changed", middle, l, KEY));
    cases.add(new Refusal("an empty final chunk after a whole one", emptyFinalAfterData(),
        known(CHUNK).label(), KEY));
    cases.add(new Refusal("another label", s, concat(l, new byte[] {'!'}), KEY));
    cases.add(new Refusal("another key", s, l, OTHER_KEY));
    return cases;
  }

  /**
   * Every stream that must not open: the reader throws StreamNotVerifiedException, having given
   * out at most whole chunks of the plaintext's own beginning; the channel throws it (opening, or
   * reading it through); openFile gives false and leaves the folder as it was.
   */
  @TestFactory
  Stream<DynamicTest> everyRefusalIsRefusedByEveryReader() throws Exception {
    final byte[] plaintext = plaintext(fourChunks().size());
    return refusals().stream().map(r -> DynamicTest.dynamicTest(r.why(), () -> {
      for (int piece : new int[] {7, Streams.SEALED_CHUNK_SIZE, r.stream().length + 1}) {
        final Read read = readAll(new StreamReader(r.key(), r.label(),
            new Trickle(r.stream(), piece)), CHUNK);
        assertTrue(read.failure() instanceof StreamNotVerifiedException,
            "pieces of " + piece + ": " + read.failure());
        assertEquals(0, read.released().length % CHUNK);
        assertArrayEquals(Arrays.copyOf(plaintext, read.released().length), read.released());
      }
      assertThrows(StreamNotVerifiedException.class, () -> {
        try (StreamChannel channel = channel(r.key(), r.label(), r.stream())) {
          readAll(channel, false);
        }
      });
      Files.delete(dir.resolve("channel.kstream"));
      final Path source = file("refused.kstream", r.stream());
      assertFalse(Streams.openFile(r.key(), r.label(), source, dir.resolve("refused.out"), 2));
      assertEquals(List.of("refused.kstream"), listing());
      Files.delete(source);
    }));
  }

  /** After a refusal, the reader keeps refusing: no read after it gives the end of the stream. */
  @Test
  void aReaderThatFailedKeepsFailing() throws Exception {
    final byte[] s = fourChunks().stream();
    try (StreamReader reader = new StreamReader(KEY, fourChunks().label(),
        new ByteArrayInputStream(Arrays.copyOf(s, s.length - 1)))) {
      assertThrows(StreamNotVerifiedException.class, () -> reader.readAllBytes());
      assertThrows(StreamNotVerifiedException.class, () -> reader.read());
      assertThrows(StreamNotVerifiedException.class, () -> reader.read(new byte[10]));
    }
  }

  // --- random access ---

  /**
   * The channel reads as a FileChannel over the plaintext does: the first, a middle and the final
   * chunk alone, reads across one and two chunk boundaries, a read running past the end, at the
   * end and past it, an empty buffer; into heap and direct buffers, the same bytes, counts and
   * positions.
   */
  @Test
  void theChannelReadsAsAFileChannelOverThePlaintext() throws Exception {
    final Known k = fourChunks();
    final long size = k.size();
    final long[][] reads = {
        {0, CHUNK}, {2L * CHUNK, CHUNK}, {3L * CHUNK, 5}, {CHUNK - 10, 20},
        {CHUNK - 1, 2L * CHUNK + 2}, {size - 3, 10}, {size, 10}, {size + 100, 10}, {5, 0},
        {0, size + 10}, {size - 1, 1}, {0, 1}, {size + 1, 0}};
    try (FileChannel plain = FileChannel.open(file("plain", plaintext(k.size())));
        StreamChannel sealed = channel(KEY, k.label(), k.stream())) {
      assertEquals(plain.size(), sealed.size());
      for (long[] read : reads) {
        for (boolean direct : new boolean[] {false, true}) {
          final String what = "at " + read[0] + ", " + read[1] + " bytes, direct " + direct;
          final ByteBuffer expected = direct ? ByteBuffer.allocateDirect((int) read[1])
              : ByteBuffer.allocate((int) read[1]);
          final ByteBuffer got = direct ? ByteBuffer.allocateDirect((int) read[1])
              : ByteBuffer.allocate((int) read[1]);
          plain.position(read[0]);
          sealed.position(read[0]);
          assertEquals(fill(plain, expected), fill(sealed, got), what);
          assertEquals(expected.flip(), got.flip(), what);
          assertEquals(plain.position(), sealed.position(), what);
        }
      }
      // One read call crosses chunk boundaries as a file's does: the whole buffer at once.
      final ByteBuffer across = ByteBuffer.allocate(CHUNK + 20);
      sealed.position(CHUNK - 10);
      assertEquals(CHUNK + 20, sealed.read(across));
      assertArrayEquals(Arrays.copyOfRange(plaintext(k.size()), CHUNK - 10, 2 * CHUNK + 10),
          across.array());
    }
  }

  /** Reads until |b| is full or the channel ends: the count, or -1 for an end met at once. */
  private static int fill(SeekableByteChannel channel, ByteBuffer b) throws IOException {
    int total = 0;
    while (b.hasRemaining()) {
      final int n = channel.read(b);
      if (n < 0) return total == 0 ? -1 : total;
      total += n;
    }
    return total == 0 ? channel.read(b) : total;
  }

  /** The final chunk is verified before the first read or move: a cut stream is refused there. */
  @Test
  void theChannelVerifiesTheFinalChunkBeforeTheFirstReadOrMove() throws Exception {
    final Known k = fourChunks();
    final byte[] cut = Arrays.copyOf(k.stream(), Streams.HEADER_SIZE + 2 * Streams.SEALED_CHUNK_SIZE);
    try (StreamChannel channel = channel(KEY, k.label(), cut)) {
      // Its length alone is a stream's, of two chunks.
      assertEquals(2L * CHUNK, channel.size());
      assertThrows(StreamNotVerifiedException.class, () -> channel.position(0));
      assertThrows(StreamNotVerifiedException.class, () -> channel.read(ByteBuffer.allocate(1)));
      assertEquals(0, channel.position());
    }
    try (StreamChannel channel = channel(KEY, k.label(), k.stream())) {
      assertThrows(NonWritableChannelException.class, () -> channel.write(ByteBuffer.allocate(1)));
      assertThrows(NonWritableChannelException.class, () -> channel.truncate(0));
      assertThrows(IllegalArgumentException.class, () -> channel.position(-1));
      assertThrows(IllegalArgumentException.class,
          () -> channel.read(ByteBuffer.allocate(1).asReadOnlyBuffer()));
    }
  }

  // --- sealing ---

  /**
   * The writer seals what it is given in pieces of any length into the stream of the plaintext's
   * length, which the reader opens back; close finishes it and closes the sink.
   */
  @Test
  void theWriterSealsPiecesOfAnyLength() throws Exception {
    for (int size : new int[] {0, 1, CHUNK - 1, CHUNK, CHUNK + 1, 3 * CHUNK + 5}) {
      final byte[] plaintext = plaintext(size);
      for (int piece : new int[] {1, 7, CHUNK, CHUNK + 1, Math.max(1, size)}) {
        final String what = size + " bytes in pieces of " + piece;
        final Closing sink = new Closing();
        try (StorageKey key = StorageKey.fromBytes(KEY);
            StreamWriter writer = new StreamWriter(key, "app/attachments/v1", sink)) {
          for (int off = 0; off < size; off += piece) {
            if (piece == 1) {
              writer.write(plaintext[off]);
            } else {
              writer.write(plaintext, off, Math.min(piece, size - off));
            }
          }
        }
        assertTrue(sink.closed, what);
        assertEquals(Streams.sealedSize(size), sink.size(), what);
        assertArrayEquals(plaintext, readAll(new StreamReader(KEY, "app/attachments/v1",
            new ByteArrayInputStream(sink.toByteArray())), 1000).released(), what);
      }
    }
  }

  /** A ByteArrayOutputStream that tells whether it was closed. */
  private static final class Closing extends ByteArrayOutputStream {
    boolean closed;

    @Override
    public void close() {
      closed = true;
    }
  }

  /**
   * finish() writes the final chunk and leaves the sink open; nothing is written after it. A
   * stream that is never finished has no final chunk, and no reader opens it. A sink that fails
   * breaks the writer: later writes and the finish are refused.
   */
  @Test
  void finishingAndFailingWriters() throws Exception {
    final Closing sink = new Closing();
    final StreamWriter writer = new StreamWriter(KEY, "label", sink);
    writer.write(plaintext(CHUNK + 10));
    final byte[] unfinished = sink.toByteArray();
    writer.finish();
    assertDoesNotThrow(writer::finish);
    assertFalse(sink.closed);
    assertThrows(IOException.class, () -> writer.write(1));
    writer.close();
    assertTrue(sink.closed);
    assertDoesNotThrow(writer::close);
    assertArrayEquals(plaintext(CHUNK + 10), readAll(new StreamReader(KEY, "label",
        new ByteArrayInputStream(sink.toByteArray())), CHUNK).released());
    assertTrue(readAll(new StreamReader(KEY, "label", new ByteArrayInputStream(unfinished)), CHUNK)
        .failure() instanceof StreamNotVerifiedException);

    final OutputStream failing = new OutputStream() {
      private int writes;

      @Override
      public void write(int b) throws IOException {
        write(new byte[] {(byte) b}, 0, 1);
      }

      @Override
      public void write(byte[] b, int off, int len) throws IOException {
        if (++writes > 1) throw new IOException("the disk is full");
      }
    };
    final StreamWriter broken = new StreamWriter(KEY, "label", failing);
    assertEquals("the disk is full",
        assertThrows(IOException.class, () -> broken.write(new byte[2 * CHUNK + 1])).getMessage());
    assertThrows(IOException.class, () -> broken.write(1));
    assertThrows(IOException.class, broken::finish);
    assertDoesNotThrow(broken::close);
  }

  /**
   * Four threads seal the chunks of one sealer in any order; the stream opens. A second seal of an
   * index, a chunk of another length and an index past the last are refused.
   */
  @Test
  void theSealerSealsOnSeveralThreads() throws Exception {
    final byte[] plaintext = plaintext(6 * CHUNK + 123);
    final byte[] stream = new byte[Math.toIntExact(Streams.sealedSize(plaintext.length))];
    final ExecutorService pool = Executors.newFixedThreadPool(4);
    try (StorageKey key = StorageKey.fromBytes(KEY);
        StreamSealer sealer = new StreamSealer(key, "backups/v1", plaintext.length)) {
      final byte[] header = sealer.header();
      assertEquals(Streams.HEADER_SIZE, header.length);
      System.arraycopy(header, 0, stream, 0, header.length);
      final long count = sealer.chunkCount();
      assertEquals(7, count);
      final List<Future<?>> sealing = new ArrayList<>();
      for (long i = count - 1; i >= 0; i--) {
        final long index = i;
        sealing.add(pool.submit(() -> {
          final ChunkSpan span = sealer.chunkSpan(index);
          final byte[] sealed = sealer.sealChunk(index, plaintext, (int) span.plaintextOffset(),
              span.plaintextSize());
          assertEquals(span.sealedSize(), sealed.length);
          System.arraycopy(sealed, 0, stream, (int) span.sealedOffset(), sealed.length);
          return null;
        }));
      }
      for (Future<?> f : sealing) f.get();
      assertEquals("the chunk was sealed before: each index is sealed once",
          assertThrows(IllegalArgumentException.class,
              () -> sealer.sealChunk(0, plaintext, 0, CHUNK)).getMessage());
      assertThrows(IllegalArgumentException.class, () -> sealer.sealChunk(count, new byte[0]));
      assertThrows(IllegalArgumentException.class, () -> sealer.chunkSpan(count));
    } finally {
      pool.shutdown();
    }
    assertArrayEquals(plaintext, readAll(new StreamReader(KEY, "backups/v1",
        new ByteArrayInputStream(stream)), CHUNK).released());
    try (StreamSealer sealer = new StreamSealer(KEY, "backups/v1", 10)) {
      assertThrows(IllegalArgumentException.class, () -> sealer.sealChunk(0, new byte[9]));
      assertEquals(new ChunkSpan(Streams.HEADER_SIZE, 10 + 16, 0, 10), sealer.chunkSpan(0));
    }
  }

  /**
   * A writer and a reader shared by eight threads: each write and each read is whole (the
   * library's writer and reader are used by one thread at a time), so the stream holds every
   * thread's pieces unmixed, and the threads read it all back between them.
   */
  @Test
  void aWriterAndAReaderSharedByThreads() throws Exception {
    final int threads = 8;
    final int pieces = 200;
    final int pieceSize = 1000;
    final ByteArrayOutputStream sink = new ByteArrayOutputStream();
    final ExecutorService pool = Executors.newFixedThreadPool(threads);
    try {
      try (StreamWriter writer = new StreamWriter(KEY, "shared", sink)) {
        final List<Future<?>> writing = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
          final byte[] piece = new byte[pieceSize];
          Arrays.fill(piece, (byte) (t + 1));
          writing.add(pool.submit(() -> {
            for (int i = 0; i < pieces; i++) writer.write(piece);
            return null;
          }));
        }
        for (Future<?> f : writing) f.get();
      }
      final byte[] opened = readAll(new StreamReader(KEY, "shared",
          new ByteArrayInputStream(sink.toByteArray())), CHUNK).released();
      assertEquals(threads * pieces * pieceSize, opened.length);
      for (int at = 0; at < opened.length; at += pieceSize) {
        for (int i = at; i < at + pieceSize; i++) assertEquals(opened[at], opened[i], "at " + i);
      }
      try (StreamReader reader = new StreamReader(KEY, "shared",
          new ByteArrayInputStream(sink.toByteArray()))) {
        final List<Future<Integer>> reading = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
          reading.add(pool.submit(() -> {
            final byte[] b = new byte[777];
            int total = 0;
            for (int n; (n = reader.read(b)) >= 0; ) total += n;
            return total;
          }));
        }
        int total = 0;
        for (Future<Integer> f : reading) total += f.get();
        assertEquals(opened.length, total);
      }
    } finally {
      pool.shutdown();
    }
  }

  // --- files ---

  /**
   * sealFile and openFile round trip a file of a few MiB with 1, 2 and 4 threads, and what
   * sealFile wrote opens with the reader too; only the destinations are left in the folder.
   */
  @Test
  void theFileFunctionsRoundTripOnAnyNumberOfThreads() throws Exception {
    final byte[] plaintext = plaintext(3 * 1024 * 1024 + 17);
    final Path source = file("plain", plaintext);
    for (int threads : new int[] {0, 1, 2, 4}) {
      try (StorageKey key = StorageKey.fromBytes(KEY)) {
        Streams.sealFile(key, "files/v1", source, dir.resolve("sealed"), threads);
        assertTrue(Streams.openFile(KEY, "files/v1", dir.resolve("sealed"), dir.resolve("opened"),
            threads));
      }
      assertArrayEquals(plaintext, Files.readAllBytes(dir.resolve("opened")));
      assertEquals(Streams.sealedSize(plaintext.length), Files.size(dir.resolve("sealed")));
      assertEquals(List.of("opened", "plain", "sealed"), listing());
    }
    assertArrayEquals(plaintext, readAll(new StreamReader(KEY, "files/v1",
        Files.newInputStream(dir.resolve("sealed"))), CHUNK).released());
  }

  /**
   * A source that cannot be read, or a destination in no folder, is an IOException with the
   * system's text of the errno; an existing destination stays as it was when opening fails, and
   * is replaced when it succeeds.
   */
  @Test
  void theFileFunctionsFailAsFilesDo() throws Exception {
    final String noSuchFile = CFacts.errorText(CFacts.value("ENOENT"));
    final Path missing = dir.resolve("missing");
    assertEquals(noSuchFile, assertThrows(IOException.class,
        () -> Streams.sealFile(KEY, "l", missing, dir.resolve("out"), 1)).getMessage());
    assertEquals(noSuchFile, assertThrows(IOException.class,
        () -> Streams.openFile(KEY, "l", missing, dir.resolve("out"), 1)).getMessage());
    final Path source = file("plain", plaintext(100));
    assertEquals(noSuchFile, assertThrows(IOException.class,
        () -> Streams.sealFile(KEY, "l", source, dir.resolve("no/folder"), 1)).getMessage());
    assertEquals(List.of("plain"), listing());

    Streams.sealFile(KEY, "l", source, dir.resolve("sealed"), 1);
    final Path existing = file("existing", new byte[] {1, 2, 3});
    assertFalse(Streams.openFile(KEY, "another label", dir.resolve("sealed"), existing, 1));
    assertArrayEquals(new byte[] {1, 2, 3}, Files.readAllBytes(existing));
    assertEquals(List.of("existing", "plain", "sealed"), listing());
    assertTrue(Streams.openFile(KEY, "l", dir.resolve("sealed"), existing, 1));
    assertArrayEquals(plaintext(100), Files.readAllBytes(existing));
  }

  // --- arguments and lifetimes ---

  private record Misuse(String why, Class<? extends Throwable> thrown,
      Executable call) {}

  @TestFactory
  Stream<DynamicTest> everyMisuseIsItsException() throws Exception {
    final StorageKey noKey = null;
    final Path source = file("plain", new byte[1]);
    final Path out = dir.resolve("out");
    final FileSystem zip = FileSystems.newFileSystem(
        URI.create("jar:" + dir.resolve("a.zip").toUri()), Map.of("create", "true"));
    final OutputStream sink = OutputStream.nullOutputStream();
    final InputStream empty = InputStream.nullInputStream();
    final StreamWriter writer = new StreamWriter(KEY, "l", sink);
    final StreamReader reader = new StreamReader(KEY, "l", empty);
    final StreamSealer sealer = new StreamSealer(KEY, "l", 1);
    final List<Misuse> cases = List.of(
        new Misuse("a null storage key", NullPointerException.class,
            () -> new StreamWriter(noKey, "l", sink)),
        new Misuse("a 31-byte key", IllegalArgumentException.class,
            () -> new StreamReader(new byte[31], "l", empty)),
        new Misuse("a 33-byte key for a sealer", IllegalArgumentException.class,
            () -> new StreamSealer(new byte[33], "l", 1)),
        new Misuse("a null label", NullPointerException.class,
            () -> new StreamReader(KEY, (byte[]) null, empty)),
        new Misuse("a label that is not Unicode", IllegalArgumentException.class,
            () -> new StreamWriter(KEY, "\ud800", sink)),
        new Misuse("a null sink", NullPointerException.class,
            () -> new StreamWriter(KEY, "l", null)),
        new Misuse("a null source", NullPointerException.class,
            () -> new StreamReader(KEY, "l", null)),
        new Misuse("a null channel", NullPointerException.class,
            () -> new StreamChannel(KEY, "l", null)),
        new Misuse("a negative plaintext size", IllegalArgumentException.class,
            () -> new StreamSealer(KEY, "l", -1)),
        new Misuse("a plaintext longer than a stream holds", IllegalArgumentException.class,
            () -> new StreamSealer(KEY, "l", Long.MAX_VALUE)),
        new Misuse("a negative index", IllegalArgumentException.class,
            () -> sealer.sealChunk(-1, new byte[1])),
        new Misuse("a range outside the chunk", IndexOutOfBoundsException.class,
            () -> sealer.sealChunk(0, new byte[1], 1, 1)),
        new Misuse("a range outside the data", IndexOutOfBoundsException.class,
            () -> writer.write(new byte[1], 0, 2)),
        new Misuse("a range outside the buffer", IndexOutOfBoundsException.class,
            () -> reader.read(new byte[1], -1, 1)),
        new Misuse("a negative sealed size", IllegalArgumentException.class,
            () -> Streams.sealedSize(-1)),
        new Misuse("a negative thread count", IllegalArgumentException.class,
            () -> Streams.sealFile(KEY, "l", source, out, -1)),
        new Misuse("a null source path", NullPointerException.class,
            () -> Streams.openFile(KEY, "l", null, out, 1)),
        new Misuse("an empty destination path", IllegalArgumentException.class,
            () -> Streams.sealFile(KEY, "l", source, Path.of(""), 1)),
        new Misuse("a path of another file system", ProviderMismatchException.class,
            () -> Streams.openFile(KEY, "l", source, zip.getPath("/out"), 1)),
        new Misuse("a 31-byte key for a file", IllegalArgumentException.class,
            () -> Streams.openFile(new byte[31], "l", source, out, 1)));
    return Stream.concat(
        cases.stream().map(c -> DynamicTest.dynamicTest(c.why(),
            () -> assertThrows(c.thrown(), c.call(), c.why()))),
        Stream.of(DynamicTest.dynamicTest("nothing was written, and the objects close", () -> {
          assertEquals(List.of("a.zip", "plain"), listing());
          zip.close();
          writer.close();
          reader.close();
          sealer.close();
        })));
  }

  /** The lengths the size functions tell, at their edges. */
  @Test
  void theSizeFunctionsAtTheirEdges() {
    assertEquals(Streams.HEADER_SIZE + 16, Streams.sealedSize(0));
    assertEquals(0, Streams.sealedSize((1L << 48) + 1));
    assertEquals(-1, Streams.plaintextSize(Streams.HEADER_SIZE + 15));
    assertEquals(-1, Streams.plaintextSize(-1));
    assertEquals(0, Streams.plaintextSize(Streams.HEADER_SIZE + 16));
  }

  /**
   * A closed writer or reader refuses every call with IOException, as a closed file's stream does;
   * a closed channel with ClosedChannelException, as the Channel contract says; closing twice is
   * harmless.
   */
  @Test
  void closedStreamsRefuseEveryCall() throws Exception {
    final StreamWriter writer = new StreamWriter(KEY, "l", OutputStream.nullOutputStream());
    writer.close();
    assertDoesNotThrow(writer::close);
    assertEquals("StreamWriter is closed",
        assertThrows(IOException.class, () -> writer.write(1)).getMessage());
    assertThrows(IOException.class, writer::flush);
    assertThrows(IOException.class, writer::finish);

    final StreamReader reader = new StreamReader(KEY, "l", InputStream.nullInputStream());
    reader.close();
    assertDoesNotThrow(reader::close);
    assertEquals("StreamReader is closed",
        assertThrows(IOException.class, reader::read).getMessage());
    assertThrows(IOException.class, reader::available);

    final Known k = known(1);
    final StreamChannel channel = channel(KEY, k.label(), k.stream());
    assertTrue(channel.isOpen());
    channel.close();
    assertDoesNotThrow(channel::close);
    assertFalse(channel.isOpen());
    assertThrows(ClosedChannelException.class, () -> channel.read(ByteBuffer.allocate(1)));
    assertThrows(ClosedChannelException.class, () -> channel.position(0));
    assertThrows(ClosedChannelException.class, channel::position);
    assertThrows(ClosedChannelException.class, channel::size);
  }

  /**
   * A closed sealer refuses every call with IllegalStateException, as the package's other objects
   * do.
   */
  @Test
  void aClosedSealerRefusesEveryCall() {
    final StreamSealer sealer = new StreamSealer(KEY, "l", 1);
    sealer.close();
    assertDoesNotThrow(sealer::close);
    for (Executable call : List.<Executable>of(
        sealer::header, sealer::chunkCount, () -> sealer.chunkSpan(0),
        () -> sealer.sealChunk(0, new byte[1]))) {
      assertEquals("StreamSealer is closed",
          assertThrows(IllegalStateException.class, call).getMessage());
    }
  }

  /**
   * Sealers, writers, readers and channels dropped unclosed are released by the Cleaner: each one's
   * handle is closed once it is unreachable. (handle_count does not count the stream handles, so
   * the handle itself is watched.)
   */
  @Test
  void droppedStreamsAreReleasedByTheCleaner() throws Exception {
    final Known k = known(1);
    final Path stream = file("dropped.kstream", k.stream());
    final List<Handle> handles = new ArrayList<>();
    for (int i = 0; i < 10; i++) {
      final StreamWriter writer = new StreamWriter(KEY, "l", OutputStream.nullOutputStream());
      writer.write(new byte[CHUNK + 1]);
      handles.add(handleOf(writer));
      final StreamReader reader =
          new StreamReader(KEY, k.label(), new ByteArrayInputStream(k.stream()));
      reader.read();
      handles.add(handleOf(reader));
      final FileChannel file = FileChannel.open(stream, StandardOpenOption.READ);
      final StreamChannel channel = new StreamChannel(KEY, k.label(), file);
      channel.read(ByteBuffer.allocate(1));
      handles.add(handleOf(channel));
      file.close();
      handles.add(handleOf(new StreamSealer(KEY, "l", 1)));
    }
    for (int i = 0; i < 200 && handles.stream().anyMatch(h -> !h.isClosed()); i++) {
      System.gc();
      Thread.sleep(50);
    }
    assertEquals(0, handles.stream().filter(h -> !h.isClosed()).count(),
        "handles the Cleaner did not release");
  }

  private static Handle handleOf(Object owner) throws ReflectiveOperationException {
    final Field field = owner.getClass().getDeclaredField("handle");
    field.setAccessible(true);
    return (Handle) field.get(owner);
  }
}

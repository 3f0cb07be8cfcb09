package org.kestrom.core;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.Charset;
import java.nio.charset.CodingErrorAction;
import java.nio.file.FileSystems;
import java.nio.file.Path;
import java.nio.file.ProviderMismatchException;
import java.util.Arrays;
import java.util.Objects;

/**
 * Streams at rest: a large record (an attachment, media, a backup) sealed in chunks of {@link
 * #CHUNK_SIZE} bytes under a subkey of the master key and a label, so that it is sealed and opened
 * in memory of the order of a chunk, and read from any offset. Whole files are sealed and opened
 * here ({@link #sealFile}, {@link #openFile}); {@link StreamWriter} seals into an {@code
 * OutputStream}, {@link StreamReader} opens an {@code InputStream}, {@link StreamChannel} reads
 * byte ranges of a stream in a {@code SeekableByteChannel}, and {@link StreamSealer} seals chunks
 * of a plaintext of known length on several threads at once.
 *
 * <p>Every chunk given out has opened, so it is authentic and in its place, but a stream is known
 * complete only at its end: an application that must not act on part of a record imports it with
 * {@link #openFile}, which makes the plaintext visible only once every chunk has opened, or reads
 * a {@link StreamReader} to its end.
 */
public final class Streams {
  /** The length of a stream's header, its version and salt, in bytes. */
  public static final int HEADER_SIZE = Native.STREAM_HEADER_SIZE;
  /** The plaintext length of every chunk but the last, in bytes. */
  public static final int CHUNK_SIZE = Native.STREAM_CHUNK_SIZE;
  /** The sealed length of every chunk but the last, in bytes. */
  public static final int SEALED_CHUNK_SIZE = Native.STREAM_SEALED_CHUNK_SIZE;

  private Streams() {}

  /**
   * The length of the stream of a plaintext of |plaintextSize| bytes; 0 for a plaintext longer
   * than a stream holds (256 TiB).
   */
  public static long sealedSize(long plaintextSize) {
    if (plaintextSize < 0) throw new IllegalArgumentException("plaintextSize must not be negative");
    return Native.streamSealedSize(plaintextSize);
  }

  /**
   * The length of the plaintext that a stream of |sealedSize| bytes holds, read from the length
   * alone; -1 for a length that no stream has.
   */
  public static long plaintextSize(long sealedSize) {
    if (sealedSize < 0) return -1;
    return Native.streamPlaintextSize(sealedSize);
  }

  /**
   * Seals the file at |source| into a stream at |destination| under |masterKey| and |label|, on up
   * to |threads| threads (0 for one a core; none is started for one, or for a file under 8 MiB).
   * The stream is written to a temporary file beside the destination and renamed into place only
   * once it is whole, replacing what was there; on any failure nothing is at |destination| that
   * was not there before, and no temporary file is left. It blocks until done, holding no lock of
   * the JVM's.
   *
   * @throws IOException when reading or writing fails, with the system's text of the error
   * @throws RandomSourceException when the random source fails
   */
  public static void sealFile(StorageKey masterKey, byte[] label, Path source, Path destination,
      int threads) throws IOException {
    Inputs.bytes(label, "label");
    final byte[] from = path(source, "source");
    final byte[] to = path(destination, "destination");
    threads(threads);
    withKey(masterKey, (key, storageKey) ->
        Native.streamSealFile(key, storageKey, label, from, to, threads));
  }

  /** As {@link #sealFile(StorageKey, byte[], Path, Path, int)}, with the label's UTF-8 bytes. */
  public static void sealFile(StorageKey masterKey, String label, Path source, Path destination,
      int threads) throws IOException {
    sealFile(masterKey, Inputs.label(label), source, destination, threads);
  }

  /** As {@link #sealFile(StorageKey, byte[], Path, Path, int)}, under a caller's 32 bytes. */
  public static void sealFile(byte[] masterKey, byte[] label, Path source, Path destination,
      int threads) throws IOException {
    Inputs.bytes(label, "label");
    final byte[] from = path(source, "source");
    final byte[] to = path(destination, "destination");
    threads(threads);
    withKey(masterKey, (key, storageKey) ->
        Native.streamSealFile(key, storageKey, label, from, to, threads));
  }

  /** As {@link #sealFile(byte[], byte[], Path, Path, int)}, with the label's UTF-8 bytes. */
  public static void sealFile(byte[] masterKey, String label, Path source, Path destination,
      int threads) throws IOException {
    sealFile(masterKey, Inputs.label(label), source, destination, threads);
  }

  /**
   * Opens the stream at |source| into its plaintext at |destination|, as {@link #sealFile} seals:
   * true when done; false, with nothing at |destination| that was not there before and no
   * temporary file left, when the source is not a whole stream under |masterKey| and |label|. The
   * plaintext is visible under |destination| only once every chunk, the final one included, has
   * opened.
   *
   * @throws IOException when reading or writing fails, with the system's text of the error
   * @throws RandomSourceException when the random source fails (for the temporary file's name)
   */
  public static boolean openFile(StorageKey masterKey, byte[] label, Path source, Path destination,
      int threads) throws IOException {
    Inputs.bytes(label, "label");
    final byte[] from = path(source, "source");
    final byte[] to = path(destination, "destination");
    threads(threads);
    return withKey(masterKey, (key, storageKey) ->
        Native.streamOpenFile(key, storageKey, label, from, to, threads));
  }

  /** As {@link #openFile(StorageKey, byte[], Path, Path, int)}, with the label's UTF-8 bytes. */
  public static boolean openFile(StorageKey masterKey, String label, Path source,
      Path destination, int threads) throws IOException {
    return openFile(masterKey, Inputs.label(label), source, destination, threads);
  }

  /** As {@link #openFile(StorageKey, byte[], Path, Path, int)}, under a caller's 32 bytes. */
  public static boolean openFile(byte[] masterKey, byte[] label, Path source, Path destination,
      int threads) throws IOException {
    Inputs.bytes(label, "label");
    final byte[] from = path(source, "source");
    final byte[] to = path(destination, "destination");
    threads(threads);
    return withKey(masterKey, (key, storageKey) ->
        Native.streamOpenFile(key, storageKey, label, from, to, threads));
  }

  /** As {@link #openFile(byte[], byte[], Path, Path, int)}, with the label's UTF-8 bytes. */
  public static boolean openFile(byte[] masterKey, String label, Path source, Path destination,
      int threads) throws IOException {
    return openFile(masterKey, Inputs.label(label), source, destination, threads);
  }

  // --- What the stream classes share ---

  /** A native call under a key: a caller's 32 bytes, or, when non-zero, a StorageKey's handle. */
  interface KeyCall<T, E extends Exception> {
    T call(byte[] key, long storageKey) throws E;
  }

  /** Runs |call| under |masterKey|, holding it open for the call. */
  static <T, E extends Exception> T withKey(StorageKey masterKey, KeyCall<T, E> call) throws E {
    final long pointer = Inputs.key(masterKey, "masterKey").acquire();
    try {
      return call.call(null, pointer);
    } finally {
      masterKey.release();
    }
  }

  /** Runs |call| under the caller's |masterKey|, which must be 32 bytes. */
  static <T, E extends Exception> T withKey(byte[] masterKey, KeyCall<T, E> call) throws E {
    return call.call(Inputs.fixed(masterKey, Crypto.KEY_SIZE, "masterKey"), 0);
  }

  private static void threads(int threads) {
    if (threads < 0) throw new IllegalArgumentException("threads must not be negative");
  }

  /**
   * The bytes of a path of the default file system, as the system reads them: in the platform's
   * encoding of file names. IllegalArgumentException for a path with no such bytes.
   */
  private static byte[] path(Path path, String name) {
    Objects.requireNonNull(path, name);
    if (path.getFileSystem() != FileSystems.getDefault()) throw new ProviderMismatchException();
    final String text = path.toString();
    if (text.isEmpty()) throw new IllegalArgumentException(name + " must not be empty");
    try {
      final ByteBuffer encoded = fileNameCharset().newEncoder()
          .onMalformedInput(CodingErrorAction.REPORT)
          .onUnmappableCharacter(CodingErrorAction.REPORT)
          .encode(CharBuffer.wrap(text));
      return Arrays.copyOf(encoded.array(), encoded.limit());
    } catch (CharacterCodingException e) {
      throw new IllegalArgumentException(name + " has no bytes in the encoding of file names");
    }
  }

  private static Charset fileNameCharset() {
    final String name = System.getProperty("sun.jnu.encoding");
    return name != null && Charset.isSupported(name) ? Charset.forName(name)
        : Charset.defaultCharset();
  }
}

package org.kestrom.core;

import java.io.IOException;
import java.io.InputStream;
import java.lang.ref.Cleaner;
import java.util.Arrays;
import java.util.Objects;

/**
 * An {@code InputStream} that opens a stream read from the {@code InputStream} it wraps, header
 * first, under a master key and a label. It gives out a chunk's plaintext only once the chunk's tag
 * has verified, and the end of the stream (-1) only once the final chunk has opened and nothing
 * follows it.
 *
 * <p>A stream that stops verifying, or ends early, throws {@link StreamNotVerifiedException} from
 * the read that meets it, and from every later one: what was read before it was authentic but the
 * stream is not whole, so an application that must not act on part of a record waits for the end
 * (or imports it with {@link Streams#openFile}). One thread reads at a time (the methods are
 * synchronized). The subkey is in the library's wiped memory; the plaintext of a chunk not yet read
 * out is wiped once read and when the reader is closed or collected.
 */
public final class StreamReader extends InputStream {
  private final Handle handle;
  private final Cleaner.Cleanable cleanable;
  private final InputStream source;
  private final byte[] sealed = new byte[Streams.SEALED_CHUNK_SIZE];
  // The plaintext opened and not yet read out: held.bytes[start, end). Shared with the handle's
  // release, which wipes it.
  private final Held held;
  private int start;
  private int end;
  private boolean ended;
  private boolean failed;
  private boolean closed;

  /** A buffer of plaintext that the reader owns, wiped when the reader's handle is released. */
  private static final class Held {
    byte[] bytes = new byte[0];

    void wipe() {
      Arrays.fill(bytes, (byte) 0);
    }
  }

  /** Makes a reader of the stream in |source| under |masterKey| and |label|. */
  public StreamReader(StorageKey masterKey, byte[] label, InputStream source) {
    this(Streams.withKey(masterKey, (key, storageKey) ->
        Native.streamReaderNew(key, storageKey, Inputs.bytes(label, "label"))),
        Objects.requireNonNull(source, "source"));
  }

  /** As {@link #StreamReader(StorageKey, byte[], InputStream)}, with the label's UTF-8 bytes. */
  public StreamReader(StorageKey masterKey, String label, InputStream source) {
    this(masterKey, Inputs.label(label), source);
  }

  /** As {@link #StreamReader(StorageKey, byte[], InputStream)}, under a caller's 32 bytes. */
  public StreamReader(byte[] masterKey, byte[] label, InputStream source) {
    this(Streams.withKey(masterKey, (key, storageKey) ->
        Native.streamReaderNew(key, storageKey, Inputs.bytes(label, "label"))),
        Objects.requireNonNull(source, "source"));
  }

  /** As {@link #StreamReader(byte[], byte[], InputStream)}, with the label's UTF-8 bytes. */
  public StreamReader(byte[] masterKey, String label, InputStream source) {
    this(masterKey, Inputs.label(label), source);
  }

  private StreamReader(long pointer, InputStream source) {
    try {
      this.source = source;
      // The release captures the buffer, never the reader, which the Cleaner must see unreachable.
      final Held buffer = new Held();
      held = buffer;
      handle = new Handle("StreamReader", pointer, reader -> {
        Native.streamReaderFree(reader);
        buffer.wipe();
      });
    } catch (RuntimeException | Error e) {
      Native.streamReaderFree(pointer);
      throw e;
    }
    cleanable = handle.register(this);
  }

  @Override
  public synchronized int read() throws IOException {
    final byte[] one = new byte[1];
    final int n = read(one, 0, 1);
    return n < 0 ? -1 : one[0] & 0xff;
  }

  /**
   * Reads up to |len| bytes of plaintext into b[off, off + len): at least one, blocking until a
   * chunk has opened, or -1 at the verified end of the stream.
   *
   * @throws StreamNotVerifiedException when the stream does not open or is not whole
   * @throws IOException when the reader is closed or the wrapped stream fails
   */
  @Override
  public synchronized int read(byte[] b, int off, int len) throws IOException {
    Objects.checkFromIndexSize(off, len, Objects.requireNonNull(b, "b").length);
    if (closed) throw new IOException("StreamReader is closed");
    if (len == 0) return 0;
    for (;;) {
      if (start < end) return readOut(b, off, len);
      if (failed) throw notVerified();
      if (ended) return -1;
      final int n = source.read(sealed, 0, sealed.length);
      final int opened = n < 0 ? finish(b, off, len) : update(n, b, off, len);
      if (opened > 0) return opened;
    }
  }

  /** The plaintext opened and not yet read out; more may be had without blocking on the source. */
  @Override
  public synchronized int available() throws IOException {
    if (closed) throw new IOException("StreamReader is closed");
    return end - start;
  }

  /** Closes the wrapped stream, and wipes and releases the reader. Idempotent. */
  @Override
  public synchronized void close() throws IOException {
    if (closed) return;
    closed = true;
    start = end = 0;
    try {
      source.close();
    } finally {
      cleanable.clean();
    }
  }

  /**
   * Opens the |n| sealed bytes just read: into the caller's b[off, off + len) when the plaintext
   * they give fits it, else into the held buffer. Gives the bytes given to the caller.
   */
  private int update(int n, byte[] b, int off, int len) throws IOException {
    final long reader = handle.acquire();
    try {
      final int size = Native.streamReaderUpdateSize(reader, n);
      if (size <= len) return opened(Native.streamReaderUpdate(reader, sealed, 0, n, b, off, len));
      room(size);
      return heldOut(Native.streamReaderUpdate(reader, sealed, 0, n, held.bytes, 0, size), b, off,
          len);
    } finally {
      handle.release();
    }
  }

  /** Ends the stream at the end of the wrapped one: the final chunk, as update opens chunks. */
  private int finish(byte[] b, int off, int len) throws IOException {
    final long reader = handle.acquire();
    try {
      final int size = Native.streamReaderFinishSize(reader);
      final int n;
      if (size <= len) {
        n = opened(Native.streamReaderFinish(reader, b, off, len));
      } else {
        room(size);
        n = heldOut(Native.streamReaderFinish(reader, held.bytes, 0, size), b, off, len);
      }
      ended = true;
      return n;
    } finally {
      handle.release();
    }
  }

  private int opened(int n) throws StreamNotVerifiedException {
    if (n < 0) {
      failed = true;
      throw notVerified();
    }
    return n;
  }

  private int heldOut(int n, byte[] b, int off, int len) throws StreamNotVerifiedException {
    start = 0;
    end = opened(n);
    return end == 0 ? 0 : readOut(b, off, len);
  }

  /** Gives out what is held, wiping it once it is all read out. */
  private int readOut(byte[] b, int off, int len) {
    final int n = Math.min(len, end - start);
    System.arraycopy(held.bytes, start, b, off, n);
    start += n;
    if (start == end) {
      Arrays.fill(held.bytes, 0, end, (byte) 0);
      start = end = 0;
    }
    return n;
  }

  private void room(int size) {
    if (held.bytes.length < size) {
      held.wipe();
      held.bytes = new byte[size];
    }
  }

  private static StreamNotVerifiedException notVerified() {
    return new StreamNotVerifiedException(
        "the stream does not open under this key and label, or is not whole");
  }
}

package org.kestrom.core;

import java.io.IOException;
import java.lang.ref.Cleaner;
import java.nio.ByteBuffer;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.NonWritableChannelException;
import java.nio.channels.SeekableByteChannel;
import java.util.Objects;
import java.util.function.LongFunction;

/**
 * A read-only {@code SeekableByteChannel} over the plaintext of a stream in another channel (a
 * {@code FileChannel}, say), under a master key and a label: what a media player reads byte ranges
 * of. Its {@link #size()} is the plaintext's length, read from the stream's length; a read opens
 * only the chunks it reaches, each verified before any byte of it is given out.
 *
 * <p>Before the first read or change of position it verifies the stream's final chunk, which shows
 * that the stream is not cut short at a chunk boundary; a stream that does not verify, there or at
 * any chunk read later, throws {@link StreamNotVerifiedException}. Position and reads behave as a
 * file's: a position past the end reads -1, and a read goes on across chunks until the buffer is
 * full or the plaintext ends. Chunks are read into direct buffers, and opened straight into a
 * direct buffer given to {@link #read} when a whole chunk fits it. One thread uses it at a time
 * (the methods are synchronized). The subkey is in the library's wiped memory; the chunk of
 * plaintext that it holds between reads is wiped when the channel is closed or collected.
 */
public final class StreamChannel implements SeekableByteChannel {
  private final Handle handle;
  private final Cleaner.Cleanable cleanable;
  private final SeekableByteChannel source;
  private final long size;
  private final long chunkCount;
  // The span of the chunk last asked for: sealed offset and length, plaintext offset and length.
  private final long[] span = new long[4];
  // The plaintext of chunk heldIndex, from plaintext offset heldOffset: held.bytes[0, heldSize).
  private final Held held;
  private long heldIndex = -1;
  private long heldOffset;
  private int heldSize;
  private ByteBuffer sealed = ByteBuffer.allocateDirect(0);
  private long position;
  private boolean verified;
  private volatile boolean closed;

  /** A direct buffer of plaintext that the channel owns, wiped when its handle is released. */
  private static final class Held {
    ByteBuffer bytes = ByteBuffer.allocateDirect(0);

    void wipe() {
      final ByteBuffer b = bytes.clear();
      while (b.remaining() >= Long.BYTES) b.putLong(0);
      while (b.hasRemaining()) b.put((byte) 0);
      b.clear();
    }
  }

  /**
   * Opens the stream in |source|, which starts at its position 0, under |masterKey| and |label|.
   * It reads the header only; once made, the channel owns |source| and closes it (when the
   * constructor throws, |source| stays the caller's to close).
   *
   * @throws StreamNotVerifiedException when the header or the length is no stream's
   * @throws IOException when reading |source| fails
   */
  public StreamChannel(StorageKey masterKey, byte[] label, SeekableByteChannel source)
      throws IOException {
    this(source, Streams.withKey(masterKey, (key, storageKey) ->
        opener(key, storageKey, label, source)));
  }

  /** As {@link #StreamChannel(StorageKey, byte[], SeekableByteChannel)}, with a UTF-8 label. */
  public StreamChannel(StorageKey masterKey, String label, SeekableByteChannel source)
      throws IOException {
    this(masterKey, Inputs.label(label), source);
  }

  /** As {@link #StreamChannel(StorageKey, byte[], SeekableByteChannel)}, under 32 bytes. */
  public StreamChannel(byte[] masterKey, byte[] label, SeekableByteChannel source)
      throws IOException {
    this(source, Streams.withKey(masterKey, (key, storageKey) ->
        opener(key, storageKey, label, source)));
  }

  /** As {@link #StreamChannel(byte[], byte[], SeekableByteChannel)}, with a UTF-8 label. */
  public StreamChannel(byte[] masterKey, String label, SeekableByteChannel source)
      throws IOException {
    this(masterKey, Inputs.label(label), source);
  }

  /** Reads the header of |source| and makes the opener of its stream; 0 when it is none. */
  private static long opener(byte[] key, long storageKey, byte[] label, SeekableByteChannel source)
      throws IOException {
    Inputs.bytes(label, "label");
    Objects.requireNonNull(source, "source");
    final long sealedSize = source.size();
    final ByteBuffer header = ByteBuffer.allocate(Streams.HEADER_SIZE);
    source.position(0);
    while (header.hasRemaining() && source.read(header) >= 0) {
      // until the header is in, or the source ends
    }
    final byte[] bytes = new byte[header.position()];
    header.flip().get(bytes);
    return Native.streamOpenerNew(key, storageKey, label, bytes, sealedSize);
  }

  private StreamChannel(SeekableByteChannel source, long pointer) throws IOException {
    if (pointer == 0) {
      throw new StreamNotVerifiedException(
          "the source is no stream: its header or its length is not a stream's");
    }
    try {
      this.source = source;
      // The release captures the buffer, never the channel, which the Cleaner must see unreachable.
      final Held buffer = new Held();
      held = buffer;
      handle = new Handle("StreamChannel", pointer, opener -> {
        Native.streamOpenerFree(opener);
        buffer.wipe();
      });
    } catch (RuntimeException | Error e) {
      Native.streamOpenerFree(pointer);
      throw e;
    }
    cleanable = handle.register(this);
    size = call(Native::streamOpenerPlaintextSize);
    chunkCount = call(Native::streamOpenerChunkCount);
  }

  /**
   * Reads plaintext from the position into |dst| until it is full or the plaintext ends, and moves
   * the position past it: the number of bytes read (0 for a buffer with no room), or -1 at or past
   * the end.
   *
   * @throws StreamNotVerifiedException when the final chunk, or a chunk read, does not open
   * @throws ClosedChannelException when the channel is closed
   */
  @Override
  public synchronized int read(ByteBuffer dst) throws IOException {
    Objects.requireNonNull(dst, "dst");
    ensureOpen();
    if (dst.isReadOnly()) throw new IllegalArgumentException("dst is read-only");
    verifyFinal();
    // As a FileChannel: a buffer with no room reads 0 bytes, even at the end.
    if (!dst.hasRemaining()) return 0;
    if (position >= size) return -1;
    int total = 0;
    while (dst.hasRemaining() && position < size) {
      final long at = position;
      final long index = call(opener -> Native.streamOpenerChunkAt(opener, at));
      if (index != heldIndex) {
        span(index);
        final int plaintextSize = (int) span[3];
        if (position == span[2] && dst.isDirect() && dst.remaining() >= plaintextSize) {
          final int n = open(index, dst, dst.position());
          dst.position(dst.position() + n);
          position += n;
          total += n;
          continue;
        }
        hold(index);
      }
      final int within = (int) (position - heldOffset);
      final int n = Math.min(dst.remaining(), heldSize - within);
      dst.put(held.bytes.duplicate().limit(within + n).position(within));
      position += n;
      total += n;
    }
    return total;
  }

  /** Refused: the channel is read-only. */
  @Override
  public int write(ByteBuffer src) throws IOException {
    ensureOpen();
    throw new NonWritableChannelException();
  }

  /** The position in the plaintext. */
  @Override
  public synchronized long position() throws IOException {
    ensureOpen();
    return position;
  }

  /**
   * Moves to |newPosition| in the plaintext, which may be past its end (a read there gives -1).
   *
   * @throws StreamNotVerifiedException when the final chunk does not open
   * @throws IllegalArgumentException for a negative position
   */
  @Override
  public synchronized StreamChannel position(long newPosition) throws IOException {
    ensureOpen();
    if (newPosition < 0) throw new IllegalArgumentException("newPosition must not be negative");
    verifyFinal();
    position = newPosition;
    return this;
  }

  /** The plaintext's length, as the stream's length gives it. */
  @Override
  public long size() throws IOException {
    ensureOpen();
    return size;
  }

  /** Refused: the channel is read-only. */
  @Override
  public SeekableByteChannel truncate(long newSize) throws IOException {
    ensureOpen();
    throw new NonWritableChannelException();
  }

  @Override
  public boolean isOpen() {
    return !closed;
  }

  /** Closes the source, and wipes and releases the channel. Idempotent. */
  @Override
  public synchronized void close() throws IOException {
    if (closed) return;
    closed = true;
    heldIndex = -1;
    try {
      source.close();
    } finally {
      cleanable.clean();
    }
  }

  private void ensureOpen() throws ClosedChannelException {
    if (closed) throw new ClosedChannelException();
  }

  /** Verifies the final chunk, once: what shows that the stream is not cut short. */
  private void verifyFinal() throws IOException {
    if (verified) return;
    span(chunkCount - 1);
    final int length = readSealed();
    if (!call(opener -> Native.streamOpenerVerifyFinal(opener, sealed, length))) {
      throw new StreamNotVerifiedException("the stream's final chunk does not open: it is cut "
          + "short, changed, or not sealed under this key and label");
    }
    verified = true;
  }

  /** Opens chunk |index|, whose span is in hand, into the held buffer. */
  private void hold(long index) throws IOException {
    heldIndex = -1;
    if (held.bytes.capacity() < (int) span[3]) {
      held.wipe();
      held.bytes = ByteBuffer.allocateDirect((int) span[3]);
    }
    heldSize = open(index, held.bytes, 0);
    heldOffset = span[2];
    heldIndex = index;
  }

  /** Reads chunk |index|, whose span is in hand, and opens it into out[outOffset, ...). */
  private int open(long index, ByteBuffer out, int outOffset) throws IOException {
    final int length = readSealed();
    final int n = call(opener ->
        Native.streamOpenerOpenChunk(opener, index, sealed, length, out, outOffset));
    if (n < 0) {
      throw new StreamNotVerifiedException(
          "chunk " + index + " of the stream does not open at its place");
    }
    return n;
  }

  /** Reads the sealed bytes of the span in hand into the sealed buffer; gives their length. */
  private int readSealed() throws IOException {
    final int length = (int) span[1];
    if (sealed.capacity() < length) sealed = ByteBuffer.allocateDirect(length);
    sealed.clear().limit(length);
    source.position(span[0]);
    while (sealed.hasRemaining()) {
      if (source.read(sealed) < 0) {
        throw new StreamNotVerifiedException("the stream is shorter than when it was opened");
      }
    }
    return length;
  }

  private void span(long index) {
    call(opener -> {
      Native.streamOpenerChunkSpan(opener, index, span);
      return null;
    });
  }

  private <T> T call(LongFunction<T> call) {
    final long opener = handle.acquire();
    try {
      return call.apply(opener);
    } finally {
      handle.release();
    }
  }
}

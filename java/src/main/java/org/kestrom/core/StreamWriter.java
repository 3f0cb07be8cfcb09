package org.kestrom.core;

import java.io.IOException;
import java.io.OutputStream;
import java.lang.ref.Cleaner;
import java.util.Objects;
import java.util.function.LongFunction;

/**
 * An {@code OutputStream} that seals what is written to it into a stream under a master key and a
 * label, written to the {@code OutputStream} it wraps: the header first, then each chunk once it is
 * whole and a byte follows it. It holds back at most one chunk of plaintext, in the library's wiped
 * memory, which {@link #finish()} or {@link #close()} seals as the final chunk. A stream that is
 * never finished has no final chunk, and no reader opens it.
 *
 * <p>One thread writes at a time (the methods are synchronized). The subkey and the held-back
 * plaintext are wiped when the writer is closed or collected. A write that the wrapped stream
 * refuses leaves the writer broken: every later write and the finish are refused, and close only
 * releases it.
 */
public final class StreamWriter extends OutputStream {
  private final Handle handle;
  private final Cleaner.Cleanable cleanable;
  private final OutputStream sink;
  private byte[] sealed = new byte[0];
  private boolean headerWritten;
  private boolean finished;
  private boolean broken;
  private boolean closed;

  /**
   * Makes a writer of a stream under |masterKey| and |label| into |sink|, drawing its salt now.
   * Nothing is written to |sink| before the first write or the finish.
   *
   * @throws RandomSourceException when the random source fails
   */
  public StreamWriter(StorageKey masterKey, byte[] label, OutputStream sink) {
    this(Streams.withKey(masterKey, (key, storageKey) ->
        Native.streamWriterNew(key, storageKey, Inputs.bytes(label, "label"))),
        Objects.requireNonNull(sink, "sink"));
  }

  /** As {@link #StreamWriter(StorageKey, byte[], OutputStream)}, with the label's UTF-8 bytes. */
  public StreamWriter(StorageKey masterKey, String label, OutputStream sink) {
    this(masterKey, Inputs.label(label), sink);
  }

  /** As {@link #StreamWriter(StorageKey, byte[], OutputStream)}, under a caller's 32 bytes. */
  public StreamWriter(byte[] masterKey, byte[] label, OutputStream sink) {
    this(Streams.withKey(masterKey, (key, storageKey) ->
        Native.streamWriterNew(key, storageKey, Inputs.bytes(label, "label"))),
        Objects.requireNonNull(sink, "sink"));
  }

  /** As {@link #StreamWriter(byte[], byte[], OutputStream)}, with the label's UTF-8 bytes. */
  public StreamWriter(byte[] masterKey, String label, OutputStream sink) {
    this(masterKey, Inputs.label(label), sink);
  }

  private StreamWriter(long pointer, OutputStream sink) {
    try {
      this.sink = sink;
      handle = new Handle("StreamWriter", pointer, Native::streamWriterFree);
    } catch (RuntimeException | Error e) {
      Native.streamWriterFree(pointer);
      throw e;
    }
    cleanable = handle.register(this);
  }

  @Override
  public synchronized void write(int b) throws IOException {
    write(new byte[] {(byte) b}, 0, 1);
  }

  /**
   * Seals b[off, off + len): every chunk that it makes whole is written to the wrapped stream, the
   * rest held back. The caller's array stays the caller's.
   *
   * @throws IOException when the writer is closed, finished or broken, or the wrapped stream fails
   * @throws IllegalArgumentException when the plaintext would be longer than a stream holds
   */
  @Override
  public synchronized void write(byte[] b, int off, int len) throws IOException {
    Objects.checkFromIndexSize(off, len, Objects.requireNonNull(b, "b").length);
    writable();
    writeHeader();
    // A piece of at most one chunk at a time, so that the sealed bytes in hand stay of the order
    // of a chunk whatever the caller writes at once.
    for (int done = 0; done < len; ) {
      final int piece = Math.min(len - done, Streams.CHUNK_SIZE);
      final int start = off + done;
      final int n = call(writer -> {
        room(Native.streamWriterUpdateSize(writer, piece));
        return Native.streamWriterUpdate(writer, b, start, piece, sealed);
      });
      emit(n);
      done += piece;
    }
  }

  /** Flushes the wrapped stream; the held-back chunk stays held back until the finish. */
  @Override
  public synchronized void flush() throws IOException {
    if (closed) throw new IOException("StreamWriter is closed");
    sink.flush();
  }

  /**
   * Seals the held-back plaintext as the final chunk and writes it, leaving the wrapped stream
   * open: the stream is whole. Idempotent; nothing can be written after it.
   *
   * @throws IOException when the writer is closed or broken, or the wrapped stream fails
   */
  public synchronized void finish() throws IOException {
    if (closed) throw new IOException("StreamWriter is closed");
    if (finished) return;
    if (broken) throw new IOException("StreamWriter is broken: an earlier write failed");
    writeHeader();
    final int n = call(writer -> {
      room(Native.streamWriterFinishSize(writer));
      return Native.streamWriterFinish(writer, sealed);
    });
    finished = true;
    emit(n);
    sink.flush();
  }

  /**
   * Finishes the stream (unless the writer is broken), then closes the wrapped stream and wipes and
   * releases the writer, whatever the finish gave. Idempotent.
   */
  @Override
  public synchronized void close() throws IOException {
    if (closed) return;
    try {
      try {
        if (!broken) finish();
      } finally {
        sink.close();
      }
    } finally {
      closed = true;
      cleanable.clean();
    }
  }

  private void writable() throws IOException {
    if (closed) throw new IOException("StreamWriter is closed");
    if (finished) throw new IOException("StreamWriter is finished");
    if (broken) throw new IOException("StreamWriter is broken: an earlier write failed");
  }

  private void writeHeader() throws IOException {
    if (headerWritten) return;
    final byte[] header = call(Native::streamWriterHeader);
    headerWritten = true;
    try {
      sink.write(header);
    } catch (IOException | RuntimeException e) {
      broken = true;
      throw e;
    }
  }

  /** Writes the first |n| sealed bytes to the wrapped stream; a failure breaks the writer. */
  private void emit(int n) throws IOException {
    if (n == 0) return;
    try {
      sink.write(sealed, 0, n);
    } catch (IOException | RuntimeException e) {
      broken = true;
      throw e;
    }
  }

  /** Grows the buffer of sealed bytes to |size|, as the library sized them. */
  private void room(int size) {
    if (sealed.length < size) sealed = new byte[size];
  }

  private <T> T call(LongFunction<T> call) {
    final long writer = handle.acquire();
    try {
      return call.apply(writer);
    } finally {
      handle.release();
    }
  }
}

package org.kestrom.core;

import java.lang.ref.Cleaner;
import java.util.Objects;

/**
 * Seals a plaintext whose length is known beforehand, chunk by chunk, in any order and from any
 * number of threads at once: what seals a large file on every core. The stream is the {@link
 * #header()}, then each chunk's {@link #sealChunk sealed bytes} at its span's sealed offset. Each
 * index is sealed once only, so that no nonce serves two plaintexts. It owns the stream's subkey in
 * the library's memory, wiped when it is closed or collected; the master key is only borrowed.
 */
public final class StreamSealer implements AutoCloseable {
  private final Handle handle;
  private final Cleaner.Cleanable cleanable;

  /**
   * Draws the salt and derives the subkey of a stream of a plaintext of |plaintextSize| bytes.
   *
   * @throws IllegalArgumentException for a plaintext longer than a stream holds (256 TiB)
   * @throws RandomSourceException when the random source fails
   */
  public StreamSealer(StorageKey masterKey, byte[] label, long plaintextSize) {
    this(Streams.withKey(masterKey, (key, storageKey) ->
        Native.streamSealerNew(key, storageKey, label(label), size(plaintextSize))));
  }

  /** As {@link #StreamSealer(StorageKey, byte[], long)}, with the label's UTF-8 bytes. */
  public StreamSealer(StorageKey masterKey, String label, long plaintextSize) {
    this(masterKey, Inputs.label(label), plaintextSize);
  }

  /** As {@link #StreamSealer(StorageKey, byte[], long)}, under a caller's 32 bytes. */
  public StreamSealer(byte[] masterKey, byte[] label, long plaintextSize) {
    this(Streams.withKey(masterKey, (key, storageKey) ->
        Native.streamSealerNew(key, storageKey, label(label), size(plaintextSize))));
  }

  /** As {@link #StreamSealer(byte[], byte[], long)}, with the label's UTF-8 bytes. */
  public StreamSealer(byte[] masterKey, String label, long plaintextSize) {
    this(masterKey, Inputs.label(label), plaintextSize);
  }

  private StreamSealer(long pointer) {
    try {
      handle = new Handle("StreamSealer", pointer, Native::streamSealerFree);
    } catch (RuntimeException | Error e) {
      Native.streamSealerFree(pointer);
      throw e;
    }
    cleanable = handle.register(this);
  }

  private static byte[] label(byte[] label) {
    return Inputs.bytes(label, "label");
  }

  private static long size(long plaintextSize) {
    if (plaintextSize < 0) throw new IllegalArgumentException("plaintextSize must not be negative");
    return plaintextSize;
  }

  /** The stream's first {@link Streams#HEADER_SIZE} bytes: its version and salt. */
  public byte[] header() {
    final long sealer = handle.acquire();
    try {
      return Native.streamSealerHeader(sealer);
    } finally {
      handle.release();
    }
  }

  /** The number of chunks of the stream: one at least. */
  public long chunkCount() {
    final long sealer = handle.acquire();
    try {
      return Native.streamSealerChunkCount(sealer);
    } finally {
      handle.release();
    }
  }

  /**
   * Where chunk |index| lies in the stream and in the plaintext.
   *
   * @throws IllegalArgumentException for an index out of range
   */
  public ChunkSpan chunkSpan(long index) {
    index(index);
    final long[] span = new long[4];
    final long sealer = handle.acquire();
    try {
      Native.streamSealerChunkSpan(sealer, index, span);
    } finally {
      handle.release();
    }
    return ChunkSpan.of(span);
  }

  /**
   * Seals |chunk|, the plaintext of chunk |index| (exactly its span's plaintext size), into a new
   * array of its span's sealed size. The plaintext stays the caller's. Safe from any number of
   * threads at once.
   *
   * @throws IllegalArgumentException for an index out of range, a chunk of another length, and an
   *     index sealed before
   */
  public byte[] sealChunk(long index, byte[] chunk) {
    Inputs.bytes(chunk, "chunk");
    return sealChunk(index, chunk, 0, chunk.length);
  }

  /** As {@link #sealChunk(long, byte[])}, for chunk[offset, offset + length). */
  public byte[] sealChunk(long index, byte[] chunk, int offset, int length) {
    index(index);
    Objects.checkFromIndexSize(offset, length, Inputs.bytes(chunk, "chunk").length);
    final long sealer = handle.acquire();
    try {
      return Native.streamSealerSealChunk(sealer, index, chunk, offset, length);
    } finally {
      handle.release();
    }
  }

  private static void index(long index) {
    if (index < 0) throw new IllegalArgumentException("index must not be negative");
  }

  /** Wipes and releases the subkey, at once or when the calls in flight end. Idempotent. */
  @Override
  public void close() {
    cleanable.clean();
  }
}

package org.kestrom.core;

/**
 * Where one chunk of a stream lies, as the library tells it: its sealed bytes in the stream, and
 * its plaintext in the plaintext, each as an offset and a length.
 */
public record ChunkSpan(long sealedOffset, int sealedSize, long plaintextOffset,
    int plaintextSize) {
  /** Makes a span of the four longs that the native methods write. */
  static ChunkSpan of(long[] span) {
    return new ChunkSpan(span[0], Math.toIntExact(span[1]), span[2], Math.toIntExact(span[3]));
  }
}

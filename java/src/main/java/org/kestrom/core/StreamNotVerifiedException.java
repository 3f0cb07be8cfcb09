package org.kestrom.core;

import java.io.IOException;

/**
 * A stream that does not verify under its key and label: a chunk that does not open at its place,
 * a stream cut short or going on after its final chunk, a header of another version. Thrown while
 * reading, when plaintext may have been given out already: every chunk given out was authentic,
 * but the stream as a whole is not, and what was read of it must not be acted on.
 */
public final class StreamNotVerifiedException extends IOException {
  private static final long serialVersionUID = 1L;

  StreamNotVerifiedException(String message) {
    super(message);
  }
}

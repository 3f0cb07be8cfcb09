package org.kestrom.core;

import java.io.IOException;

/**
 * Turns a status of the C interface into the package's exception; the JNI library calls it
 * (errors.c).
 */
final class Errors {
  // The values of kestrom_status (ErrorsTest compares each with the header's).
  static final int ABSENT = 1;
  static final int INVALID_ARGUMENT = 2;
  static final int BUFFER_TOO_SMALL = 3;
  static final int RANDOM_SOURCE_FAILED = 4;
  static final int OUT_OF_MEMORY = 5;
  static final int INTERNAL_ERROR = 6;
  static final int IO_ERROR = 7;

  private Errors() {}

  /**
   * Gives the exception for |status|, which is neither KESTROM_OK nor KESTROM_ABSENT (which every
   * call turns into its own result): |statusText| is kestrom_status_text, |fatalMessage|
   * kestrom_fatal_message, and |context| what the call refuses as an invalid argument, or the
   * errno's text for an I/O error.
   */
  static Throwable fromStatus(int status, String statusText, String fatalMessage, String context) {
    return switch (status) {
      case INVALID_ARGUMENT -> new IllegalArgumentException(context);
      case RANDOM_SOURCE_FAILED -> new RandomSourceException(fatalMessage);
      case OUT_OF_MEMORY -> new OutOfMemoryError(statusText);
      case INTERNAL_ERROR ->
          new InternalException(fatalMessage.isEmpty() ? context : fatalMessage);
      // A file could not be read or written: |context| is the errno's text.
      case IO_ERROR -> new IOException(context);
      // A buffer is always sized by the C size function; absent is a result, never thrown.
      default -> new InternalException(statusText + " (" + context + ")");
    };
  }
}

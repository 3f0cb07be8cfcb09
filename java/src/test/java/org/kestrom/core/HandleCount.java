package org.kestrom.core;

/**
 * The count of live C handles that core/tools/handle_count.c keeps when it is preloaded in front of
 * the JNI library, reached through the test support library that the system property
 * kestrom.test.support names.
 */
final class HandleCount {
  // Loads the test support library, which holds the native methods below.
  private static final boolean LOADED = TestSupport.LOADED;

  private HandleCount() {}

  /** Whether the count is kept in this process. */
  static boolean available() {
    return LOADED && live() >= 0;
  }

  /** The handles live now; -1 when handle_count is not preloaded. */
  static native long live();

  /** The handles made so far; -1 when handle_count is not preloaded. */
  static native long made();

  /**
   * Waits, collecting garbage, until no more than |expected| handles are live, for at most ten
   * seconds; gives the count it saw last.
   */
  static long awaitLive(long expected) throws InterruptedException {
    long now = live();
    for (int i = 0; i < 200 && now > expected; i++) {
      System.gc();
      Thread.sleep(50);
      now = live();
    }
    return now;
  }
}

package org.kestrom.core;

/**
 * Loads the test support library (src/test/c) that the system property kestrom.test.support names,
 * once, for HandleCount, Residue and CFacts.
 */
final class TestSupport {
  static final boolean LOADED = load();

  private TestSupport() {}

  private static boolean load() {
    final String library = System.getProperty("kestrom.test.support");
    if (library == null) return false;
    System.load(library);
    return true;
  }

  /** Fails unless the library is loaded: for the tests that cannot run without it. */
  static void require() {
    if (!LOADED) throw new IllegalStateException("kestrom.test.support is not set");
  }
}

package org.kestrom.core;

/**
 * The run-time needles of core/tools/residue_scan.c, preloaded in the java.residue run, reached
 * through the test support library (src/test/c/residue_jni.c).
 */
final class Residue {
  private Residue() {}

  /** Whether the scan is preloaded in this process. */
  static boolean available() {
    return TestSupport.LOADED && availableNative();
  }

  private static native boolean availableNative();

  /** Watches |needle| (8 to 256 bytes): a block the JNI library frees holding it ends the run. */
  static native void watch(byte[] needle);

  /** Stops watching every needle. */
  static native void forgetAll();

  /** The blocks searched so far. */
  static native long blocksScanned();
}

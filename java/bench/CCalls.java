package org.kestrom.core.bench;

/**
 * The C calls that PerCall measures beside the package's, through the benchmark's own JNI library
 * bench-lib/libkestrom_c_calls.so (bench/c_calls.c over kestrom_core), and the clock of every
 * figure: the process's CPU time.
 */
final class CCalls {
  private CCalls() {}

  /**
   * Makes the buffers of kestrom_seal_at_rest (|open| false) or kestrom_open_at_rest of |size|
   * bytes of plaintext, under PerCall's key and label, and makes one call; a handle for run.
   */
  static native long prepare(boolean open, int size);

  /** Makes |calls| calls in a C loop; false when one fails. */
  static native boolean run(long call, long calls);

  static native void free(long call);

  /** The CPU time of the whole process, every thread's (the collector's among them), in ns. */
  static native long cpuNanos();
}

package org.kestrom.core;

/**
 * What the C interface says, reached by a way of the tests' own (src/test/c/c_facts_jni.c), so that
 * the package's copies can be compared with it: the header's enumerations by name, compiled from
 * kestrom_core.h, and the C functions by dlsym.
 */
final class CFacts {
  static {
    TestSupport.require();
  }

  private CFacts() {}

  /**
   * The value of an enumerator of kestrom_core.h, such as "KESTROM_INVALID_ARGUMENT", or of an
   * errno the tests cause, such as "ENOENT".
   */
  static native int value(String enumerator);

  /** What the C size function |function| (such as "kestrom_key_size") gives. */
  static native long size(String function);

  /** What the C size function |function| (such as "kestrom_envelope_size") gives of |len|. */
  static native long sizeOf(String function, long len);

  /**
   * kestrom_default_unlock_limits(): its time cost, memory, lanes and total work (the uint64_t's
   * bits).
   */
  static native long[] defaultUnlockLimits();

  /** kestrom_status_text(status). */
  static native String statusText(int status);

  /** kestrom_passphrase_cost_check of the cost (t, m, l), each field as its uint32_t. */
  static native int costCheck(long timeCost, long memoryKib, int lanes);

  /** kestrom_cost_rule_text(rule). */
  static native String costRuleText(int rule);

  /** The system's text of the errno |error| (strerror_r). */
  static native String errorText(int error);
}

package org.kestrom.core.bench;

import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.security.SecureRandom;
import java.util.Arrays;
import java.util.Locale;
import org.kestrom.core.Crypto;

/**
 * How the JNI code should take Java byte arrays, measured: sealAtRest and openAtRest at 64 B and
 * 1 MiB through the benchmark's own JNI library (bench/array_access.c), once with
 * GetPrimitiveArrayCritical on the Java arrays as the package's JNI library (src/main/c) does
 * ("critical"), once with GetByteArrayRegion into malloc'd buffers and SetByteArrayRegion out of
 * one ("region").
 *
 * <p>Each operation and size is warmed up, then measured in rounds: a round times a batch of calls
 * of each way, the order of the two turned every round, so that a change in the machine's load
 * falls on both. Prints the median time per call of each way with its quartiles, and the median
 * over the rounds of the round's ratio region / critical (above 1: critical is faster). Before
 * timing, checks that each way opens what the package seals, that the package opens what each way
 * seals, and that a changed envelope opens to null; exits with 1 when one does not hold.
 *
 * <pre>
 *   java -cp 'build-release/java/*:build-release/java/bench-classes' \
 *     org.kestrom.core.bench.ArrayAccess \
 *     --library build-release/java/bench-lib/libkestrom_array_access.so
 * </pre>
 */
public final class ArrayAccess {
  private static final byte[] LABEL = "app/notes-at-rest/v1".getBytes(StandardCharsets.UTF_8);
  private static final int CRITICAL = 0;
  private static final int REGION = 1;
  private static long sink;

  private ArrayAccess() {}

  static native byte[] sealCritical(byte[] key, byte[] label, byte[] plaintext);

  static native byte[] sealRegion(byte[] key, byte[] label, byte[] plaintext);

  static native byte[] openCritical(byte[] key, byte[] label, byte[] envelope);

  static native byte[] openRegion(byte[] key, byte[] label, byte[] envelope);

  private enum Operation {
    SEAL_AT_REST,
    OPEN_AT_REST;

    byte[] call(int way, byte[] key, byte[] input) {
      if (this == SEAL_AT_REST) {
        return way == CRITICAL ? sealCritical(key, LABEL, input) : sealRegion(key, LABEL, input);
      }
      return way == CRITICAL ? openCritical(key, LABEL, input) : openRegion(key, LABEL, input);
    }
  }

  /** One operation on one input. */
  private record Case(Operation operation, byte[] key, byte[] input) {
    byte[] call(int way) {
      return operation.call(way, key, input);
    }

    /** The plaintext's size: the input of a seal, the output of an open. */
    String sizeName() {
      final int size = operation == Operation.SEAL_AT_REST ? input.length
          : input.length - Crypto.ENVELOPE_OVERHEAD;
      return size < 1024 ? size + " B" : (size >> 20) + " MiB";
    }
  }

  /** Seconds per call of |calls| calls of one way. */
  private static double batch(Case c, int way, long calls) {
    final long start = System.nanoTime();
    for (long i = 0; i < calls; i++) sink += c.call(way).length;
    return (System.nanoTime() - start) / 1e9 / calls;
  }

  private static double quantile(double[] sorted, double q) {
    final double at = q * (sorted.length - 1);
    final int low = (int) Math.floor(at);
    final int high = Math.min(low + 1, sorted.length - 1);
    return sorted[low] + (sorted[high] - sorted[low]) * (at - low);
  }

  /** A median with its quartiles. */
  private record Spread(double median, double q1, double q3) {
    static Spread of(double[] values) {
      final double[] sorted = values.clone();
      Arrays.sort(sorted);
      return new Spread(quantile(sorted, 0.5), quantile(sorted, 0.25), quantile(sorted, 0.75));
    }

    String format(double scale, String pattern) {
      return String.format(pattern, median * scale) + " ["
          + String.format(pattern, q1 * scale).trim() + "-"
          + String.format(pattern, q3 * scale).trim() + "]";
    }
  }

  /** Warms both ways up, sizes a batch to |batchSeconds|, and measures |rounds| rounds. */
  private static void measure(Case c, int rounds, double batchSeconds) {
    long calls = 1;
    for (long start = System.nanoTime(); System.nanoTime() - start < 2_000_000_000L; ) {
      batch(c, CRITICAL, calls);
      batch(c, REGION, calls);
      calls = Math.min(calls * 2, 1L << 20);
    }
    final double perCall = Math.min(batch(c, CRITICAL, calls), batch(c, REGION, calls));
    final long perBatch = Math.max(1, (long) (batchSeconds / perCall));
    final double[] critical = new double[rounds];
    final double[] region = new double[rounds];
    final double[] ratio = new double[rounds];
    for (int r = 0; r < rounds; r++) {
      if (r % 2 == 0) {
        critical[r] = batch(c, CRITICAL, perBatch);
        region[r] = batch(c, REGION, perBatch);
      } else {
        region[r] = batch(c, REGION, perBatch);
        critical[r] = batch(c, CRITICAL, perBatch);
      }
      ratio[r] = region[r] / critical[r];
    }
    final Spread ratioSpread = Spread.of(ratio);
    System.out.printf("%-13s %6s %26s %26s %22s  %s%n",
        c.operation().name().toLowerCase(Locale.ROOT), c.sizeName(),
        Spread.of(critical).format(1e6, "%8.2f"), Spread.of(region).format(1e6, "%8.2f"),
        ratioSpread.format(1, "%6.3f"), faster(ratioSpread));
  }

  /** Which way is faster, and by how much; neither when the rounds' ratios straddle 1. */
  private static String faster(Spread ratio) {
    final String by = ratio.median() > 1
        ? String.format("critical, by %.1f%%", (ratio.median() - 1) * 100)
        : String.format("region, by %.1f%%", (1 / ratio.median() - 1) * 100);
    return ratio.q1() <= 1 && 1 <= ratio.q3() ? "neither (" + by + ", within the quartiles)" : by;
  }

  /** Checks each way against the package: null when they agree, else what does not hold. */
  private static String disagreement(byte[] key, byte[] plaintext) {
    final byte[] envelope = Crypto.sealAtRest(key, LABEL, plaintext);
    final byte[] changed = envelope.clone();
    changed[changed.length - 1] ^= 1;
    final String[] names = {"critical", "region"};
    for (int way : new int[] {CRITICAL, REGION}) {
      if (!Arrays.equals(Operation.OPEN_AT_REST.call(way, key, envelope), plaintext)) {
        return names[way] + " does not open the package's envelope";
      }
      final byte[] sealed = Operation.SEAL_AT_REST.call(way, key, plaintext);
      if (!Arrays.equals(Crypto.openAtRest(key, LABEL, sealed), plaintext)) {
        return "the package does not open what " + names[way] + " seals";
      }
      if (Operation.OPEN_AT_REST.call(way, key, changed) != null) {
        return names[way] + " opens a changed envelope";
      }
    }
    return null;
  }

  public static void main(String[] args) {
    String library = null;
    int rounds = 21;
    double batchSeconds = 0.05;
    for (int i = 0; i < args.length; i++) {
      switch (args[i]) {
        case "--library" -> library = args[++i];
        case "--rounds" -> rounds = Integer.parseInt(args[++i]);
        case "--batch-ms" -> batchSeconds = Double.parseDouble(args[++i]) / 1e3;
        default -> throw new IllegalArgumentException("unknown argument " + args[i]);
      }
    }
    if (library == null || rounds < 1 || batchSeconds <= 0) {
      System.err.println("usage: ArrayAccess --library libkestrom_array_access.so"
          + " [--rounds N] [--batch-ms MS]");
      System.exit(2);
    }
    System.load(Path.of(library).toAbsolutePath().toString());

    final SecureRandom random = new SecureRandom();
    final byte[] key = new byte[Crypto.KEY_SIZE];
    random.nextBytes(key);
    final int[] sizes = {64, 1 << 20};
    for (int size : sizes) {
      final byte[] plaintext = new byte[size];
      random.nextBytes(plaintext);
      for (int length : new int[] {size, 0}) {
        final String wrong = disagreement(key, Arrays.copyOf(plaintext, length));
        if (wrong != null) {
          System.out.println("ArrayAccess: at " + length + " B, " + wrong);
          System.exit(1);
        }
      }
    }

    System.out.printf("Java %s; median [quartiles] of %d interleaved rounds of %.0f ms per way;"
        + " ratio: region / critical, per round%n", System.getProperty("java.version"), rounds,
        batchSeconds * 1e3);
    System.out.printf("%-13s %6s %26s %26s %22s  %s%n", "operation", "size", "critical us",
        "region us", "ratio", "faster");
    for (int size : sizes) {
      final byte[] plaintext = new byte[size];
      random.nextBytes(plaintext);
      final byte[] envelope = Crypto.sealAtRest(key, LABEL, plaintext);
      measure(new Case(Operation.SEAL_AT_REST, key, plaintext), rounds, batchSeconds);
      measure(new Case(Operation.OPEN_AT_REST, key, envelope), rounds, batchSeconds);
    }
    if (sink == 42) System.out.println();
  }
}

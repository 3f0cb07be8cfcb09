package org.kestrom.core.bench;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.HashMap;
import java.util.Map;
import java.util.function.Supplier;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.kestrom.core.Crypto;
import org.kestrom.core.KestromCore;

/**
 * What one call of sealAtRest and openAtRest costs from Java, at 64 B and 1 MiB, beside the same
 * call through the C interface as the C++ benchmark measured it in the same `make bench` run
 * (its JSON output, --c-results). Each figure is the median, over --repeat runs, of a run's time per
 * call, after a warm-up long enough for the JIT to compile the calling code. Checks the targets of
 * shared/BINDINGS.md: at most 0.5 us over the C call at 64 B, and at least 0.9 of the C call's
 * throughput at 1 MiB; exits with 1 when one is missed.
 *
 *   java -cp kestrom-core-VERSION.jar:bench-classes org.kestrom.core.bench.PerCall --c-results build/bench.json
 */
public final class PerCall {
  private static final byte[] KEY = new byte[Crypto.KEY_SIZE];
  private static final byte[] LABEL = "app/notes-at-rest/v1".getBytes(StandardCharsets.UTF_8);
  private static final double MAX_ADDED_SECONDS_SMALL = 0.5e-6;
  private static final double MIN_THROUGHPUT_RATIO_LARGE = 0.9;
  private static long sink;

  private PerCall() {}

  /** The median over |repeat| runs of a run's seconds per call, each run at least 0.2 s. */
  private static double perCall(Supplier<byte[]> call, int repeat) {
    long calls = 1;
    for (long start = System.nanoTime(); System.nanoTime() - start < 1_000_000_000L; ) {
      for (long i = 0; i < calls; i++) sink += call.get().length; // warm-up, and sizing a run
      calls = Math.min(calls * 2, 1L << 24);
    }
    long perRun = 1;
    while (true) {
      final long start = System.nanoTime();
      for (long i = 0; i < perRun; i++) sink += call.get().length;
      if (System.nanoTime() - start >= 200_000_000L) break;
      perRun *= 2;
    }
    final double[] runs = new double[repeat];
    for (int r = 0; r < repeat; r++) {
      final long start = System.nanoTime();
      for (long i = 0; i < perRun; i++) sink += call.get().length;
      runs[r] = (System.nanoTime() - start) / 1e9 / perRun;
    }
    Arrays.sort(runs);
    return runs[repeat / 2];
  }

  /** The C calls' median seconds from the C++ benchmark's JSON, keyed "seal_at_rest/64". */
  private static Map<String, Double> cCalls(String path) throws IOException {
    final Map<String, Double> seconds = new HashMap<>();
    if (path == null) return seconds;
    final String json = Files.readString(Path.of(path));
    final Matcher run = Pattern.compile("\"name\": \"c/((?:seal|open)_at_rest/\\d+)(_median)?\""
        + "[^}]*?\"real_time\": ([-+.0-9eE]+)[^}]*?\"time_unit\": \"(\\w+)\"").matcher(json);
    final Map<String, Double> units = Map.of("ns", 1e-9, "us", 1e-6, "ms", 1e-3, "s", 1.0);
    while (run.find()) {
      // The median, when there are repetitions, else the one run.
      if (run.group(2) == null && seconds.containsKey(run.group(1))) continue;
      seconds.put(run.group(1), Double.parseDouble(run.group(3)) * units.get(run.group(4)));
    }
    return seconds;
  }

  public static void main(String[] args) throws IOException {
    String results = null;
    int repeat = 7;
    for (int i = 0; i < args.length; i++) {
      switch (args[i]) {
        case "--c-results" -> results = args[++i];
        case "--repeat" -> repeat = Integer.parseInt(args[++i]);
        default -> throw new IllegalArgumentException("unknown argument " + args[i]);
      }
    }
    final Map<String, Double> c = cCalls(results);
    System.out.printf("kestrom-core %s, library %s; Java %s; median of %d runs%n",
        KestromCore.packageVersion(), KestromCore.version(), System.getProperty("java.version"),
        repeat);
    System.out.printf("%-13s %6s %12s %12s %12s %12s  %s%n", "operation", "size", "per call",
        "C call", "Java adds", "of C's rate", "target");
    boolean met = true;
    for (int size : new int[] {64, 1 << 20}) {
      final byte[] plaintext = new byte[size];
      final byte[] envelope = Crypto.sealAtRest(KEY, LABEL, plaintext);
      final Map<String, Supplier<byte[]>> calls = new java.util.LinkedHashMap<>();
      calls.put("seal_at_rest", () -> Crypto.sealAtRest(KEY, LABEL, plaintext));
      calls.put("open_at_rest", () -> Crypto.openAtRest(KEY, LABEL, envelope));
      for (Map.Entry<String, Supplier<byte[]>> call : calls.entrySet()) {
        final double seconds = perCall(call.getValue(), repeat);
        final Double cSeconds = c.get(call.getKey() + "/" + size);
        final String sizeName = size == 64 ? "64 B" : "1 MiB";
        if (cSeconds == null) {
          System.out.printf("%-13s %6s %9.2f us%n", call.getKey(), sizeName, seconds * 1e6);
          continue;
        }
        final double added = seconds - cSeconds;
        final double ratio = cSeconds / seconds;
        final boolean ok = size == 64 ? added <= MAX_ADDED_SECONDS_SMALL
            : ratio >= MIN_THROUGHPUT_RATIO_LARGE;
        met &= ok;
        System.out.printf("%-13s %6s %9.2f us %9.2f us %9.2f us %12.3f  %s %s%n", call.getKey(),
            sizeName, seconds * 1e6, cSeconds * 1e6, added * 1e6, ratio,
            size == 64 ? "adds <= 0.5 us" : "rate >= 0.9", ok ? "met" : "MISSED");
      }
    }
    if (sink == 42) System.out.println();
    if (c.isEmpty() && results != null) {
      System.out.println("no C calls found in " + results);
      System.exit(1);
    }
    System.exit(met ? 0 : 1);
  }
}

package org.kestrom.core.bench;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.Arrays;
import java.util.HashMap;
import java.util.Map;
import java.util.function.Supplier;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.kestrom.core.Crypto;
import org.kestrom.core.KestromCore;
import org.kestrom.core.Streams;

/**
 * What one call of sealAtRest and openAtRest costs from Java, at 64 B and 1 MiB, beside the same
 * call through the C interface as the C++ benchmark measured it in the same `make bench` run
 * (its JSON output, --c-results). Each figure is the median, over --repeat runs, of a run's time per
 * call, after a warm-up long enough for the JIT to compile the calling code. Checks the language
 * packages' targets: at most 0.5 us over the C call at 64 B, and at least 0.9 of the C call's
 * throughput at 1 MiB; exits with 1 when one is missed.
 *
 * <p>Then Streams.sealFile and Streams.openFile of a file of --stream-mib MiB (1024, as the C++
 * benchmark's file runs) on 1, 2 and 4 threads, in a folder made under --stream-dir (build), beside
 * the library's own seal_file and open_file of the same run: at least 0.9 of their rate. Each is
 * the median of three runs, the output removed after each, untimed; the runs are skipped when the
 * folder's file system has too little space.
 *
 *   java -cp kestrom-core-VERSION.jar:bench-classes org.kestrom.core.bench.PerCall --c-results build/bench.json
 */
public final class PerCall {
  private static final byte[] KEY = new byte[Crypto.KEY_SIZE];
  private static final byte[] LABEL = "app/notes-at-rest/v1".getBytes(StandardCharsets.UTF_8);
  private static final double MAX_ADDED_SECONDS_SMALL = 0.5e-6;
  private static final double MIN_THROUGHPUT_RATIO_LARGE = 0.9;
  private static final double MIN_STREAM_RATIO = 0.9;
  private static final int[] STREAM_THREADS = {1, 2, 4};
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

  /**
   * The C calls' median seconds from the C++ benchmark's JSON, keyed "seal_at_rest/64", and the
   * library's file runs', keyed "stream/seal_file/threads:1".
   */
  private static Map<String, Double> cCalls(String path) throws IOException {
    final Map<String, Double> seconds = new HashMap<>();
    if (path == null) return seconds;
    final String json = Files.readString(Path.of(path));
    final Matcher run = Pattern.compile("\"name\": \"(c/(?:seal|open)_at_rest/\\d+|"
        + "stream/(?:seal|open)_file/threads:\\d+)(_median)?\""
        + "[^}]*?\"real_time\": ([-+.0-9eE]+)[^}]*?\"time_unit\": \"(\\w+)\"").matcher(json);
    final Map<String, Double> units = Map.of("ns", 1e-9, "us", 1e-6, "ms", 1e-3, "s", 1.0);
    while (run.find()) {
      final String name = run.group(1).replaceFirst("^c/", "");
      // The median, when there are repetitions, else the one run.
      if (run.group(2) == null && seconds.containsKey(name)) continue;
      seconds.put(name, Double.parseDouble(run.group(3)) * units.get(run.group(4)));
    }
    return seconds;
  }

  public static void main(String[] args) throws IOException {
    String results = null;
    int repeat = 7;
    long streamMib = 1024;
    Path streamDir = Path.of("build");
    for (int i = 0; i < args.length; i++) {
      switch (args[i]) {
        case "--c-results" -> results = args[++i];
        case "--repeat" -> repeat = Integer.parseInt(args[++i]);
        case "--stream-mib" -> streamMib = Long.parseLong(args[++i]);
        case "--stream-dir" -> streamDir = Path.of(args[++i]);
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
    met &= streamFiles(c, streamDir, streamMib << 20);
    if (sink == 42) System.out.println();
    if (c.isEmpty() && results != null) {
      System.out.println("no C calls found in " + results);
      System.exit(1);
    }
    System.exit(met ? 0 : 1);
  }

  /**
   * Times sealFile and openFile of a file of |size| bytes in a folder made under |parent|, on each
   * thread count, beside the library's own runs in |c|; false when a rate misses its target.
   */
  private static boolean streamFiles(Map<String, Double> c, Path parent, long size)
      throws IOException {
    Files.createDirectories(parent);
    if (Files.getFileStore(parent).getUsableSpace() < 3 * size) {
      System.out.printf("stream files: skipped, %s has less than %d MiB free%n", parent,
          3 * size >> 20);
      return true;
    }
    final Path folder = Files.createTempDirectory(parent, "java-stream-bench.");
    final Path source = folder.resolve("source");
    final Path sealed = folder.resolve("sealed");
    final Path output = folder.resolve("output");
    boolean met = true;
    try {
      writeFile(source, size);
      Streams.sealFile(KEY, LABEL, source, sealed, 0);
      System.out.printf("%n%-22s %8s %12s %12s %12s  %s%n", "file of " + (size >> 20) + " MiB",
          "threads", "MiB/s", "library's", "of its rate", "target");
      for (String operation : new String[] {"seal_file", "open_file"}) {
        for (int threads : STREAM_THREADS) {
          final double[] runs = new double[3];
          for (int r = 0; r < runs.length; r++) {
            final long start = System.nanoTime();
            if (operation.equals("seal_file")) {
              Streams.sealFile(KEY, LABEL, source, output, threads);
            } else if (!Streams.openFile(KEY, LABEL, sealed, output, threads)) {
              throw new IllegalStateException("the stream does not open");
            }
            runs[r] = (System.nanoTime() - start) / 1e9;
            Files.delete(output);
          }
          Arrays.sort(runs);
          final double seconds = runs[runs.length / 2];
          final double rate = size / seconds / (1 << 20);
          final Double cSeconds = c.get("stream/" + operation + "/threads:" + threads);
          if (cSeconds == null) {
            System.out.printf("%-22s %8d %12.1f%n", operation, threads, rate);
            continue;
          }
          // The library's runs are of a 1 GiB file: their rate, whatever this file's size.
          final double cRate = (1L << 30) / cSeconds / (1 << 20);
          final double ratio = rate / cRate;
          final boolean ok = ratio >= MIN_STREAM_RATIO;
          met &= ok;
          System.out.printf("%-22s %8d %12.1f %12.1f %12.3f  rate >= 0.9 %s%n", operation,
              threads, rate, cRate, ratio, ok ? "met" : "MISSED");
        }
      }
    } finally {
      for (Path file : new Path[] {output, sealed, source}) Files.deleteIfExists(file);
      Files.deleteIfExists(folder);
    }
    return met;
  }

  /** Writes |size| bytes of a pattern to |path| and flushes them to disk. */
  private static void writeFile(Path path, long size) throws IOException {
    final ByteBuffer piece = ByteBuffer.allocateDirect(1 << 20);
    for (int i = 0; i < piece.capacity(); i++) piece.put((byte) (i * 31 + 7));
    try (FileChannel out = FileChannel.open(path, StandardOpenOption.CREATE_NEW,
        StandardOpenOption.WRITE)) {
      for (long written = 0; written < size; ) {
        piece.clear().limit((int) Math.min(piece.capacity(), size - written));
        while (piece.hasRemaining()) written += out.write(piece);
      }
      out.force(true);
    }
  }
}

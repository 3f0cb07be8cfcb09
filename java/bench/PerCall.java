package org.kestrom.core.bench;

import java.io.IOException;
import java.net.URISyntaxException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.kestrom.core.Crypto;
import org.kestrom.core.KestromCore;
import org.kestrom.core.Streams;

/**
 * What one call of sealAtRest and openAtRest costs from Java, at 64 B and 1 MiB, in both its
 * forms (the one that returns a new array, and the caller's buffer: a byte[], and a direct
 * ByteBuffer), beside the same C call made from a C loop in this process
 * (bench-lib/libkestrom_c_calls.so, bench/c_calls.c), measured in the same rounds.
 *
 * <p>Each form is warmed up (at least 1 s, so that the JIT has compiled the calling code), then
 * measured in --rounds rounds: a round times a batch of calls of each form and of the C call, in an
 * order turned every round, so that a change in the machine's load falls on all of them. The clock
 * is the process's CPU time, every thread's, so that what the collector spends on the arrays a form
 * makes is counted. Each figure is the median over the rounds of the round's time per call, and of
 * the round's difference or ratio to the C call. The targets: at 64 B, at most 0.5 us over the C
 * call for the returning form and 0.3 us for the caller's buffer; at 1 MiB, at least 0.9 of the C
 * call's throughput for the returning form and 0.95 for the caller's buffer. A missed figure is
 * followed by what was measured of why: the cost of a new array of the output's size alone, in the
 * same rounds. Exits with 1 when a target is missed.
 *
 * <p>Then Streams.sealFile and Streams.openFile of a file of --stream-mib MiB (1024, as the C++
 * benchmark's file runs) on 1, 2 and 4 threads, in a folder made under --stream-dir (build), beside
 * the library's own seal_file and open_file of the same `make bench` run (the C++ benchmark's JSON
 * output, --c-results): at least 0.9 of their rate. Each is the median of three runs, the output
 * removed after each, untimed; the runs are skipped when the folder's file system has too little
 * space.
 *
 *   java -cp kestrom-core-VERSION.jar:bench-classes org.kestrom.core.bench.PerCall \
 *     --c-results build/bench.json [--c-calls bench-lib/libkestrom_c_calls.so]
 */
public final class PerCall {
  private static final byte[] KEY = new byte[Crypto.KEY_SIZE];
  private static final byte[] LABEL = "app/notes-at-rest/v1".getBytes(StandardCharsets.UTF_8);
  private static final double MAX_ADDED_SECONDS_RETURNING = 0.5e-6;
  private static final double MAX_ADDED_SECONDS_CALLERS = 0.3e-6;
  private static final double MIN_RATIO_RETURNING = 0.9;
  private static final double MIN_RATIO_CALLERS = 0.95;
  private static final double MIN_STREAM_RATIO = 0.9;
  private static final int[] STREAM_THREADS = {1, 2, 4};
  private static final long ROUND_NANOS = 10_000_000L;
  private static long sink;
  // Where the arrays of the "new byte[]" form go, so that the JIT cannot leave them out.
  private static byte[] kept;

  private PerCall() {}

  /** A batch of calls of one form: makes |calls| calls. */
  private interface Batch {
    void run(long calls);
  }

  /** One form of a call, and the target it is held to; a null target is measured only. */
  private record Form(String name, Batch batch, Target target) {}

  private enum Target {
    RETURNING(MAX_ADDED_SECONDS_RETURNING, MIN_RATIO_RETURNING),
    CALLERS(MAX_ADDED_SECONDS_CALLERS, MIN_RATIO_CALLERS);

    final double maxAdded;
    final double minRatio;

    Target(double maxAdded, double minRatio) {
      this.maxAdded = maxAdded;
      this.minRatio = minRatio;
    }
  }

  /** The process's CPU time, in seconds. */
  private static double cpuSeconds() {
    return CCalls.cpuNanos() / 1e9;
  }

  /** Calls |batch| for at least |seconds| of CPU time; gives the calls made in the last second. */
  private static long warm(Batch batch, double seconds) {
    long calls = 1;
    long last = 1;
    final double start = cpuSeconds();
    while (cpuSeconds() - start < seconds) {
      final double at = cpuSeconds();
      batch.run(calls);
      last = (long) Math.max(1, calls / Math.max(1e-9, cpuSeconds() - at));
      calls = Math.min(calls * 2, 1L << 22);
    }
    return last;
  }

  private static double median(double[] values) {
    final double[] sorted = values.clone();
    Arrays.sort(sorted);
    return sorted[sorted.length / 2];
  }

  /**
   * Measures |forms| (the first is the C call) in |rounds| rounds; gives, for each form and round,
   * the seconds per call.
   */
  private static double[][] measure(List<Form> forms, int rounds) {
    final long[] perRound = new long[forms.size()];
    for (int f = 0; f < forms.size(); f++) {
      final long perSecond = warm(forms.get(f).batch(), 1.0);
      perRound[f] = Math.max(1, perSecond * ROUND_NANOS / 1_000_000_000L);
    }
    final double[][] seconds = new double[forms.size()][rounds];
    for (int r = 0; r < rounds; r++) {
      for (int i = 0; i < forms.size(); i++) {
        final int f = (i + r) % forms.size();
        final double start = cpuSeconds();
        forms.get(f).batch().run(perRound[f]);
        seconds[f][r] = (cpuSeconds() - start) / perRound[f];
      }
    }
    return seconds;
  }

  /**
   * The library's file runs' median seconds from the C++ benchmark's JSON, keyed
   * "stream/seal_file/threads:1".
   */
  private static Map<String, Double> cCalls(String path) throws IOException {
    final Map<String, Double> seconds = new HashMap<>();
    if (path == null) return seconds;
    final String json = Files.readString(Path.of(path));
    final Matcher run = Pattern.compile("\"name\": \"(stream/(?:seal|open)_file/threads:\\d+)"
        + "(_median)?\"[^}]*?\"real_time\": ([-+.0-9eE]+)[^}]*?\"time_unit\": \"(\\w+)\"")
        .matcher(json);
    final Map<String, Double> units = Map.of("ns", 1e-9, "us", 1e-6, "ms", 1e-3, "s", 1.0);
    while (run.find()) {
      final String name = run.group(1);
      // The median, when there are repetitions, else the one run.
      if (run.group(2) == null && seconds.containsKey(name)) continue;
      seconds.put(name, Double.parseDouble(run.group(3)) * units.get(run.group(4)));
    }
    return seconds;
  }

  public static void main(String[] args) throws IOException, URISyntaxException {
    String results = null;
    String cCalls = null;
    int rounds = 21;
    long streamMib = 1024;
    Path streamDir = Path.of("build");
    for (int i = 0; i < args.length; i++) {
      switch (args[i]) {
        case "--c-results" -> results = args[++i];
        case "--c-calls" -> cCalls = args[++i];
        case "--rounds" -> rounds = Integer.parseInt(args[++i]);
        case "--stream-mib" -> streamMib = Long.parseLong(args[++i]);
        case "--stream-dir" -> streamDir = Path.of(args[++i]);
        default -> throw new IllegalArgumentException("unknown argument " + args[i]);
      }
    }
    if (cCalls == null) {
      // Beside bench-classes, where the build puts it.
      final Path classes = Path.of(PerCall.class.getProtectionDomain().getCodeSource()
          .getLocation().toURI());
      cCalls = classes.resolveSibling("bench-lib").resolve("libkestrom_c_calls.so").toString();
    }
    System.load(Path.of(cCalls).toAbsolutePath().toString());
    final Map<String, Double> c = cCalls(results);
    System.out.printf("kestrom-core %s, library %s; Java %s; process CPU time, median of %d"
        + " rounds%n", KestromCore.packageVersion(), KestromCore.version(),
        System.getProperty("java.version"), rounds);
    System.out.printf("%-13s %6s %-20s %10s %10s %10s %9s  %s%n", "operation", "size", "form",
        "per call", "C call", "Java adds", "C's rate", "target");
    boolean met = true;
    for (int size : new int[] {64, 1 << 20}) {
      for (boolean open : new boolean[] {false, true}) {
        met &= perCall(open, size, rounds);
      }
    }
    met &= streamFiles(c, streamDir, streamMib << 20);
    if (sink == 42) System.out.println();
    System.exit(met ? 0 : 1);
  }

  /** Measures each form of one operation on |size| bytes of plaintext; false when one misses. */
  private static boolean perCall(boolean open, int size, int rounds) {
    final String operation = open ? "open_at_rest" : "seal_at_rest";
    final String sizeName = size == 64 ? "64 B" : "1 MiB";
    final byte[] plaintext = new byte[size];
    final byte[] envelope = Crypto.sealAtRest(KEY, LABEL, plaintext);
    final byte[] input = open ? envelope : plaintext;
    final byte[] output = new byte[open ? plaintext.length : envelope.length];
    final ByteBuffer directInput = ByteBuffer.allocateDirect(input.length).put(input).flip();
    final ByteBuffer directOutput = ByteBuffer.allocateDirect(output.length);
    final long cCall = CCalls.prepare(open, size);
    try {
      final List<Form> forms = new ArrayList<>();
      forms.add(new Form("C call", calls -> {
        if (!CCalls.run(cCall, calls)) throw new IllegalStateException("the C call failed");
      }, null));
      forms.add(new Form("returning byte[]", open ? calls -> {
        for (long i = 0; i < calls; i++) sink += Crypto.openAtRest(KEY, LABEL, input).length;
      } : calls -> {
        for (long i = 0; i < calls; i++) sink += Crypto.sealAtRest(KEY, LABEL, input).length;
      }, Target.RETURNING));
      forms.add(new Form("into byte[]", open ? calls -> {
        for (long i = 0; i < calls; i++) {
          sink += Crypto.openAtRest(KEY, LABEL, input, 0, input.length, output, 0, output.length);
        }
      } : calls -> {
        for (long i = 0; i < calls; i++) {
          sink += Crypto.sealAtRest(KEY, LABEL, input, 0, input.length, output, 0, output.length);
        }
      }, Target.CALLERS));
      forms.add(new Form("into direct buffer", open ? calls -> {
        for (long i = 0; i < calls; i++) {
          sink += Crypto.openAtRest(KEY, LABEL, directInput.clear(), directOutput.clear());
        }
      } : calls -> {
        for (long i = 0; i < calls; i++) {
          sink += Crypto.sealAtRest(KEY, LABEL, directInput.clear(), directOutput.clear());
        }
      }, Target.CALLERS));
      // What a returning form spends that the others do not: a new array of the output's size.
      forms.add(new Form("new byte[" + output.length + "]", calls -> {
        for (long i = 0; i < calls; i++) {
          kept = new byte[output.length];
          sink += kept.length;
        }
      }, null));
      final double[][] seconds = measure(forms, rounds);
      final double[] cSeconds = seconds[0];
      boolean met = true;
      for (int f = 0; f < forms.size(); f++) {
        final Form form = forms.get(f);
        final double[] added = new double[rounds];
        final double[] ratio = new double[rounds];
        for (int r = 0; r < rounds; r++) {
          added[r] = seconds[f][r] - cSeconds[r];
          ratio[r] = cSeconds[r] / seconds[f][r];
        }
        final String line = String.format("%-13s %6s %-20s %7.2f us %7.2f us", operation,
            sizeName, form.name(), median(seconds[f]) * 1e6, median(cSeconds) * 1e6);
        if (form.target() == null) {
          final String adds = String.format(" %7.2f us", median(added) * 1e6);
          System.out.println(f == 0 ? line : line + adds);
          continue;
        }
        final boolean small = size == 64;
        final boolean ok = small ? median(added) <= form.target().maxAdded
            : median(ratio) >= form.target().minRatio;
        met &= ok;
        System.out.printf("%s %7.2f us %9.3f  %s %s%n", line, median(added) * 1e6, median(ratio),
            small ? String.format("adds <= %.1f us", form.target().maxAdded * 1e6)
                : String.format("rate >= %.2f", form.target().minRatio),
            ok ? "met" : "MISSED");
        if (!ok && form.target() == Target.RETURNING) {
          final double array = median(seconds[forms.size() - 1]);
          System.out.printf("%13s why: a new byte[%d] alone takes %.2f us a call here, %.0f%% of"
              + " what the form adds: the JVM zeroes every new array, in memory that the cache no"
              + " longer holds, and collects it; the caller's buffer forms make none%n", "",
              output.length, array * 1e6, 100 * array / median(added));
        }
      }
      return met;
    } finally {
      CCalls.free(cCall);
    }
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

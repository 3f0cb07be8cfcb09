package org.kestrom.core;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.kestrom.core.Vectors.hex;
import static org.kestrom.core.Vectors.objects;

import java.io.IOException;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestFactory;
import org.junit.jupiter.api.condition.EnabledIfSystemProperty;
import org.junit.jupiter.api.function.Executable;

/**
 * Run under getrandom_fails EIO (CTest's java.random_source_failure), where every getrandom(2)
 * fails: each call that draws throws RandomSourceException with the library's text, and the calls
 * that draw nothing still work.
 */
@EnabledIfSystemProperty(named = "kestrom.test.random_source", matches = "failing")
class RandomSourceFailureTest {
  private static final String TEXT = "OS CSPRNG: Input/output error";

  private record Draw(String why, Executable call) {}

  @TestFactory
  Stream<DynamicTest> everyCallThatDrawsThrowsTheLibrarysText() throws IOException {
    final Map<String, Object> formats = Vectors.file("stored_formats.json");
    final byte[] key = hex(formats, "storage_key");
    final Identity identity =
        Identity.fromEncrypted(key, hex(objects(formats.get("identities")).get(0), "blob"));
    final Contacts book = new Contacts();
    final StorageKey storageKey = StorageKey.fromBytes(key);
    final KeySlots slots = new KeySlots(storageKey);
    final Path folder = Files.createTempDirectory("kestrom-random-source");
    final Path plain = Files.write(folder.resolve("plain"), new byte[100]);
    // A stream that opens, so that openFile goes as far as its temporary file.
    final Map<String, Object> streams = Vectors.file("streams.json");
    final Map<String, Object> known = objects(streams.get("streams")).get(1);
    final Path stream = Files.copy(
        Path.of(System.getProperty("kestrom.vectors"), (String) known.get("file")),
        folder.resolve("stream"));
    return Stream.of(
        new Draw("Identity.generate", Identity::generate),
        new Draw("StorageKey.generate", StorageKey::generate),
        new Draw("sealAtRest", () -> Crypto.sealAtRest(key, new byte[0], new byte[64])),
        new Draw("sealAtRest under a StorageKey",
            () -> Crypto.sealAtRest(storageKey, new byte[0], new byte[64])),
        new Draw("sealAtRest into a part", () -> Crypto.sealAtRest(key, "l", new byte[64], 0, 64,
            new byte[96], 0, 96)),
        new Draw("sealAtRest into a direct buffer", () -> Crypto.sealAtRest(storageKey, "l",
            java.nio.ByteBuffer.allocate(64), java.nio.ByteBuffer.allocateDirect(96))),
        new Draw("Identity.toEncrypted", () -> identity.toEncrypted(key)),
        new Draw("Contacts.toEncrypted", () -> book.toEncrypted(storageKey)),
        new Draw("addRecoveryCode", () -> slots.addRecoveryCode(storageKey)),
        new Draw("addPassphrase",
            () -> slots.addPassphrase(storageKey, "p", PassphraseCost.minimum())),
        new Draw("a StreamWriter", () -> new StreamWriter(key, "l", OutputStream.nullOutputStream())),
        new Draw("a StreamSealer", () -> new StreamSealer(storageKey, "l", 1)),
        new Draw("sealFile", () -> Streams.sealFile(key, "l", plain, folder.resolve("sealed"), 1)),
        // The temporary file's name is drawn too.
        new Draw("openFile", () -> Streams.openFile(hex(streams, "storage_key"),
            hex(known, "label"), stream, folder.resolve("opened"), 1)))
        .map(d -> DynamicTest.dynamicTest(d.why(), () -> assertEquals(TEXT,
            assertThrows(RandomSourceException.class, d.call()).getMessage())))
        .collect(Collectors.collectingAndThen(Collectors.toList(), draws -> Stream.concat(
            draws.stream(), Stream.of(DynamicTest.dynamicTest("the file functions left no file",
                () -> {
                  try (Stream<Path> files = Files.list(folder)) {
                    assertEquals(List.of("plain", "stream"),
                        files.map(p -> p.getFileName().toString()).sorted().toList());
                  }
                  Files.delete(plain);
                  Files.delete(stream);
                  Files.delete(folder);
                })))));
  }

  @Test
  void callsThatDrawNothingStillWork() {
    final Map<String, Object> formats = Vectors.file("stored_formats.json");
    final byte[] key = hex(formats, "storage_key");
    final Map<String, Object> envelope = objects(formats.get("envelopes")).get(0);
    assertArrayEquals(hex(envelope, "plaintext"), Crypto.openAtRest(key,
        ((String) envelope.get("label")).getBytes(java.nio.charset.StandardCharsets.UTF_8),
        hex(envelope, "blob")));
    try (Identity identity =
        Identity.fromEncrypted(key, hex(objects(formats.get("identities")).get(0), "blob"))) {
      assertTrue(Identity.verify(identity.publicKey(), new byte[0], identity.sign(new byte[0])));
    }
    try (Contacts book = new Contacts()) {
      book.verifyOrPin("alice", new byte[32]);
      assertEquals(List.of("alice"), book.entries().stream().map(Contacts.Entry::name).toList());
    }
  }

  /** A seal into the caller's buffer that cannot draw its salt leaves the part all zero. */
  @Test
  void aSealIntoTheCallersBufferThatFailsLeavesItZeroed() {
    final byte[] out = new byte[100];
    java.util.Arrays.fill(out, (byte) 0x55);
    assertThrows(RandomSourceException.class,
        () -> Crypto.sealAtRest(new byte[32], "l", new byte[64], 0, 64, out, 2, 97));
    final byte[] expected = new byte[100];
    java.util.Arrays.fill(expected, (byte) 0x55);
    java.util.Arrays.fill(expected, 2, 99, (byte) 0);
    assertArrayEquals(expected, out);
  }

  /** Opening a stream draws nothing: the reader and the channel open a known answer. */
  @Test
  void openingAStreamDrawsNothing() throws IOException {
    final Map<String, Object> streams = Vectors.file("streams.json");
    final byte[] key = hex(streams, "storage_key");
    final Map<String, Object> known = objects(streams.get("streams")).get(1);
    final Path file = Path.of(System.getProperty("kestrom.vectors"), (String) known.get("file"));
    try (StreamReader reader =
        new StreamReader(key, hex(known, "label"), Files.newInputStream(file))) {
      assertEquals(Vectors.integer(known, "plaintext_size"), reader.readAllBytes().length);
    }
    try (StreamChannel channel = new StreamChannel(key, hex(known, "label"), FileChannel.open(file))) {
      assertEquals(Vectors.integer(known, "plaintext_size"), channel.read(ByteBuffer.allocate(10)));
    }
  }
}

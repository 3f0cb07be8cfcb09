package org.kestrom.core;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.channels.FileChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.SecureRandom;
import java.util.Arrays;
import java.util.HexFormat;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.condition.EnabledIfSystemProperty;

/**
 * Every operation of the package that takes a secret, with core/tools/residue_scan.c preloaded
 * (java.residue): each block that the JNI library frees is searched for the test's own secrets,
 * drawn fresh for each test, and a block holding one ends the run with status 86. A secret is
 * watched as each native copy of it may be: as bytes, and a text as its UTF-8 and its UTF-16 (the
 * copy that the JNI library reads a string into). Each test shows that the scan searched blocks
 * while it ran, so that it is not vacuous.
 *
 * <p>The blocks searched are those freed by code in libkestrom_jni: its own, which allocates only a
 * string's UTF-16 and UTF-8 copies (passphrases, recovery codes, names), and the library's, linked
 * into it. The JVM's own frees are left out. A plaintext, an opened plaintext and a key file are
 * read and written in the Java arrays themselves, with no native copy; on HotSpot even -Xcheck:jni,
 * which hands the call a guarded copy, leaves isCopy false and fills the copy itself when it frees
 * it, so the package's wiping of a VM's copy (kj_borrowed_release) cannot be shown here and is
 * left to review. The fixed-size inputs (keys, device keys, roots) are copied onto the stack,
 * which no free sees, and wiped there.
 */
@EnabledIfSystemProperty(named = "kestrom.test.residue", matches = ".+")
class ResidueTest {
  private static final SecureRandom RANDOM = new SecureRandom();
  private static final byte[] LABEL = "residue-test/v1".getBytes(StandardCharsets.UTF_8);

  private long scannedBefore;

  private static byte[] secret(int size) {
    final byte[] bytes = new byte[size];
    RANDOM.nextBytes(bytes);
    return bytes;
  }

  /** A passphrase no class file or earlier test holds, with a character of two UTF-8 bytes. */
  private static String passphrase() {
    return "p\u00e9 " + HexFormat.of().formatHex(secret(12));
  }

  private static void watch(byte[] bytes) {
    Residue.watch(bytes);
  }

  /** Watches |text| as its UTF-8 and as its UTF-16 in this machine's byte order. */
  private static void watch(String text) {
    Residue.watch(text.getBytes(StandardCharsets.UTF_8));
    final ByteBuffer utf16 = ByteBuffer.allocate(text.length() * 2).order(ByteOrder.nativeOrder());
    for (int i = 0; i < text.length(); i++) utf16.putChar(text.charAt(i));
    Residue.watch(utf16.array());
  }

  @BeforeEach
  void start() {
    assertTrue(Residue.available(), "residue_scan is not preloaded");
    scannedBefore = Residue.blocksScanned();
  }

  @AfterEach
  void stop() {
    Residue.forgetAll();
  }

  private void assertScanned() {
    assertTrue(Residue.blocksScanned() > scannedBefore, "no block was searched");
  }

  @Test
  void sealingUnderAKeyAndAStorageKey() {
    final byte[] key = secret(Crypto.KEY_SIZE);
    final byte[] plaintext = secret(64);
    watch(key);
    watch(plaintext);
    final byte[] nonce = new byte[Crypto.NONCE_SIZE];
    assertArrayEquals(plaintext,
        Crypto.open(key, nonce, LABEL, Crypto.seal(key, nonce, LABEL, plaintext)));
    assertArrayEquals(plaintext,
        Crypto.openAtRest(key, LABEL, Crypto.sealAtRest(key, LABEL, plaintext)));
    try (StorageKey storageKey = StorageKey.fromBytes(key)) {
      assertArrayEquals(key, storageKey.copyBytes());
      assertArrayEquals(plaintext, Crypto.openAtRest(storageKey, "a text label",
          Crypto.sealAtRest(storageKey, "a text label", plaintext)));
      assertArrayEquals(plaintext, Crypto.open(storageKey, nonce, LABEL,
          Crypto.seal(storageKey, nonce, LABEL, plaintext)));
    }
    // Sealing makes no native copy on the heap: a name's conversion, which does, shows that the
    // scan is searching what the JNI library frees.
    assertTrue(Contacts.isValidName("a name, which is no secret"));
    assertScanned();
  }

  /**
   * The forms that write into the caller's buffer: a plaintext opened into a part of a byte[], a
   * direct buffer and a heap buffer leaves no native copy of it, nor of the key; nor does one
   * sealed from them, nor a part refused as too small.
   */
  @Test
  void sealingIntoTheCallersBuffers() {
    final byte[] key = secret(Crypto.KEY_SIZE);
    final byte[] plaintext = secret(64);
    watch(key);
    watch(plaintext);
    final byte[] nonce = new byte[Crypto.NONCE_SIZE];
    final int size = Crypto.envelopeSize(plaintext.length);
    final byte[] envelope = new byte[size + 3];
    final byte[] opened = new byte[plaintext.length + 5];
    try (StorageKey storageKey = StorageKey.fromBytes(key)) {
      assertEquals(size, Crypto.sealAtRest(key, LABEL, plaintext, 0, 64, envelope, 3, size));
      assertEquals(64, Crypto.openAtRest(storageKey, LABEL, envelope, 3, size, opened, 5, 64));
      assertArrayEquals(plaintext, Arrays.copyOfRange(opened, 5, 69));
      final ByteBuffer direct = ByteBuffer.allocateDirect(64);
      assertEquals(64, Crypto.openAtRest(key, "a text label", ByteBuffer.wrap(
          Crypto.sealAtRest(key, "a text label", plaintext)), direct));
      assertEquals(ByteBuffer.wrap(plaintext), direct.flip());
      final ByteBuffer heap = ByteBuffer.allocate(64);
      final ByteBuffer sealed = ByteBuffer.allocateDirect(64 + Crypto.TAG_SIZE);
      assertEquals(80, Crypto.seal(storageKey, nonce, LABEL, direct, sealed));
      assertEquals(64, Crypto.open(key, nonce, LABEL, sealed.flip(), heap));
      assertArrayEquals(plaintext, heap.array());
      assertThrows(IllegalArgumentException.class,
          () -> Crypto.openAtRest(key, LABEL, envelope, 3, size, opened, 0, 63));
    }
    assertTrue(Contacts.isValidName("a name, which is no secret"));
    assertScanned();
  }

  @Test
  void theIdentityAndTheBookUnderAKey() {
    final byte[] key = secret(StorageKey.SIZE);
    final byte[] root = secret(Contacts.ROOT_SIZE);
    watch(key);
    watch(root);
    try (Identity identity = Identity.generate();
        Identity back = Identity.fromEncrypted(key, identity.toEncrypted(key))) {
      assertNotNull(back);
    }
    // A book's own memory is ordinary memory, which it does not wipe when it is released (as
    // Contacts says): the root is watched while the books are in use, and no longer once they are
    // closed.
    final byte[] blob;
    try (Contacts book = new Contacts()) {
      book.verifyOrPin("alice", secret(Identity.PUBLIC_KEY_SIZE));
      // A name longer than the walk's first buffer, so that it is read again into its own.
      book.verifyOrPin("b".repeat(300), secret(Identity.PUBLIC_KEY_SIZE));
      assertTrue(book.establishRoot("alice", root));
      assertArrayEquals(root, book.root("alice"));
      assertArrayEquals(root, book.find("alice").root());
      assertEquals(2, book.entries().size());
      blob = book.toEncrypted(key);
      try (StorageKey storageKey = StorageKey.fromBytes(key);
          Contacts back = Contacts.fromEncrypted(storageKey, blob);
          Contacts again = Contacts.fromEncrypted(key, back.toEncrypted(storageKey))) {
        assertArrayEquals(root, back.root("alice"));
        assertEquals(back.entries(), again.entries());
        assertScanned();
        Residue.forgetAll();
        watch(key);
      }
    }
  }

  @Test
  void everySlotKindAndItsUnlock() {
    final byte[] key = secret(StorageKey.SIZE);
    final byte[] deviceKey = secret(KeySlots.DEVICE_KEY_SIZE);
    final String passphrase = passphrase();
    final String changed = passphrase();
    watch(key);
    watch(deviceKey);
    watch(passphrase);
    watch(changed);
    final PassphraseCost cheap = PassphraseCost.minimum();
    final PassphraseLimits limits = PassphraseLimits.defaults();
    try (KeySlots slots = new KeySlots(key)) {
      assertTrue(slots.addPassphrase(key, passphrase, cheap));
      assertTrue(slots.addDeviceKey(key, deviceKey));
      final String code = slots.addRecoveryCode(key);
      assertNotNull(code);
      watch(code);
      watch(code.replace("-", ""));
      try (StorageKey storageKey = StorageKey.fromBytes(key)) {
        assertTrue(slots.addDeviceKey(storageKey, secret(KeySlots.DEVICE_KEY_SIZE)));
        assertNotNull(slots.addRecoveryCode(storageKey));
      }
      assertTrue(KeySlots.isValidRecoveryCode(code));
      try (KeySlots read = KeySlots.fromBytes(slots.toBytes())) {
        for (StorageKey opened : new StorageKey[] {read.unlockWithPassphrase(passphrase),
            read.unlockWithPassphrase(passphrase, limits), read.unlockWithRecoveryCode(code),
            read.unlockWithRecoveryCode(code.toLowerCase(java.util.Locale.ROOT)),
            read.unlockWithDeviceKey(deviceKey)}) {
          try (opened) {
            assertArrayEquals(key, opened.copyBytes());
          }
        }
      }
      assertTrue(slots.changePassphrase(passphrase, changed, cheap, limits));
      assertTrue(slots.raisePassphraseCost(changed, new PassphraseCost(3, 19456, 1), limits));
      try (StorageKey opened = slots.unlockWithPassphrase(changed)) {
        assertArrayEquals(key, opened.copyBytes());
      }
    }
    assertScanned();
  }

  /**
   * Every stream operation under a key and a StorageKey: the writer, the reader, the channel, the
   * sealer and the file functions on two threads. The library holds a writer's held-back chunk, a
   * reader's key, every subkey and the file functions' chunks of plaintext in its own memory, which
   * it frees from code in the JNI library: each of them is searched. The JNI library itself makes
   * no native copy of a key or a plaintext (it copies the paths and the label of the file
   * functions, which are searched too).
   */
  @Test
  void streamsUnderAKeyAndAStorageKey() throws Exception {
    final int chunk = Streams.CHUNK_SIZE;
    final byte[] key = secret(StorageKey.SIZE);
    final byte[] plaintext = secret(2 * chunk + 100);
    watch(key);
    for (int at : new int[] {0, chunk - 32, 2 * chunk + 36}) {
      watch(Arrays.copyOfRange(plaintext, at, at + 64));
    }
    final ByteArrayOutputStream sealed = new ByteArrayOutputStream();
    try (StreamWriter writer = new StreamWriter(key, LABEL, sealed)) {
      writer.write(plaintext, 0, 1000);
      writer.write(plaintext, 1000, plaintext.length - 1000);
    }
    try (StreamReader reader =
        new StreamReader(key, LABEL, new ByteArrayInputStream(sealed.toByteArray()))) {
      assertArrayEquals(plaintext, reader.readAllBytes());
    }
    final Path folder = Files.createTempDirectory("kestrom-residue");
    final Path stream = Files.write(folder.resolve("stream"), sealed.toByteArray());
    final Path plain = Files.write(folder.resolve("plain"), plaintext);
    try (StorageKey storageKey = StorageKey.fromBytes(key)) {
      try (StreamChannel channel =
          new StreamChannel(storageKey, LABEL, FileChannel.open(stream))) {
        final ByteBuffer middle = ByteBuffer.allocateDirect(200);
        assertEquals(200, channel.position(chunk - 100).read(middle));
        assertEquals(ByteBuffer.wrap(plaintext, chunk - 100, 200), middle.flip());
      }
      try (StreamSealer sealer = new StreamSealer(storageKey, LABEL, plaintext.length)) {
        for (long i = 0; i < sealer.chunkCount(); i++) {
          final ChunkSpan span = sealer.chunkSpan(i);
          assertEquals(span.sealedSize(), sealer.sealChunk(i, plaintext,
              (int) span.plaintextOffset(), span.plaintextSize()).length);
        }
      }
      Streams.sealFile(storageKey, LABEL, plain, folder.resolve("sealed"), 2);
      assertTrue(Streams.openFile(key, LABEL, folder.resolve("sealed"), folder.resolve("opened"),
          2));
    }
    assertArrayEquals(plaintext, Files.readAllBytes(folder.resolve("opened")));
    for (String name : new String[] {"stream", "plain", "sealed", "opened"}) {
      Files.delete(folder.resolve(name));
    }
    Files.delete(folder);
    assertScanned();
  }
}

package org.kestrom.core;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.kestrom.core.SealingTest.filled;

import java.io.InputStream;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestFactory;
import org.junit.jupiter.api.function.Executable;

/** Every argument a caller can get wrong, with the exception it gets, before any C call. */
class ArgumentsTest {
  private static final byte[] KEY = filled(32, 1);
  private static final byte[] SHORT = new byte[31];
  private static final byte[] LONG = new byte[33];
  private static final byte[] NONCE = new byte[12];
  private static final byte[] EMPTY = new byte[0];
  private static final String SURROGATE = "\ud800";
  private static final PassphraseCost CHEAP = PassphraseCost.minimum();
  private static final PassphraseLimits LIMITS = PassphraseLimits.defaults();

  private static StorageKey storageKey;
  private static Identity identity;
  private static Contacts book;
  private static KeySlots slots;

  @BeforeAll
  static void open() {
    storageKey = StorageKey.fromBytes(KEY);
    identity = Identity.generate();
    book = new Contacts();
    slots = new KeySlots(storageKey);
    slots.addDeviceKey(storageKey, KEY);
  }

  @AfterAll
  static void close() {
    slots.close();
    book.close();
    identity.close();
    storageKey.close();
  }

  private record Case(String why, Class<? extends Throwable> thrown, Executable call) {}

  private static Case npe(String why, Executable call) {
    return new Case(why, NullPointerException.class, call);
  }

  private static Case iae(String why, Executable call) {
    return new Case(why, IllegalArgumentException.class, call);
  }

  private static List<Case> cases() {
    final StorageKey noKey = null;
    final List<Case> cases = new ArrayList<>(List.of(
        // Sealing.
        npe("a null master key", () -> Crypto.sealAtRest((byte[]) null, EMPTY, EMPTY)),
        npe("a null storage key", () -> Crypto.sealAtRest(noKey, EMPTY, EMPTY)),
        npe("a null label", () -> Crypto.sealAtRest(KEY, (byte[]) null, EMPTY)),
        npe("a null string label", () -> Crypto.sealAtRest(KEY, (String) null, EMPTY)),
        npe("a null plaintext", () -> Crypto.sealAtRest(storageKey, EMPTY, null)),
        npe("a null envelope", () -> Crypto.openAtRest(KEY, EMPTY, null)),
        npe("a null envelope under a storage key", () -> Crypto.openAtRest(storageKey, EMPTY, null)),
        iae("a 31-byte master key", () -> Crypto.sealAtRest(SHORT, EMPTY, EMPTY)),
        iae("a 33-byte master key", () -> Crypto.openAtRest(LONG, EMPTY, new byte[32])),
        iae("a label that is not Unicode", () -> Crypto.sealAtRest(KEY, SURROGATE, EMPTY)),
        npe("a null nonce", () -> Crypto.seal(KEY, null, EMPTY, EMPTY)),
        npe("a null aad", () -> Crypto.open(KEY, NONCE, null, new byte[16])),
        npe("a null ciphertext", () -> Crypto.open(storageKey, NONCE, EMPTY, null)),
        iae("an 11-byte nonce", () -> Crypto.seal(KEY, new byte[11], EMPTY, EMPTY)),
        iae("a 13-byte nonce", () -> Crypto.open(storageKey, new byte[13], EMPTY, new byte[16])),
        iae("a 31-byte AEAD key", () -> Crypto.seal(SHORT, NONCE, EMPTY, EMPTY)),
        // Sealing into a caller's buffer.
        npe("a null out", () -> Crypto.sealAtRest(KEY, EMPTY, EMPTY, 0, 0, null, 0, 0)),
        npe("a null plaintext part", () -> Crypto.sealAtRest(storageKey, "l", null, 0, 0, EMPTY,
            0, 0)),
        npe("a null out buffer", () -> Crypto.openAtRest(KEY, EMPTY, ByteBuffer.allocate(32),
            null)),
        npe("a null envelope buffer", () -> Crypto.openAtRest(storageKey, "l", null,
            ByteBuffer.allocate(32))),
        npe("a null label for a part", () -> Crypto.sealAtRest(KEY, (byte[]) null, EMPTY, 0, 0,
            new byte[32], 0, 32)),
        npe("a null aad for a buffer", () -> Crypto.seal(KEY, NONCE, null,
            ByteBuffer.allocate(0), ByteBuffer.allocate(16))),
        npe("a null ciphertext part", () -> Crypto.open(storageKey, NONCE, EMPTY, null, 0, 0,
            EMPTY, 0, 0)),
        npe("a null storage key for a part", () -> Crypto.seal(noKey, NONCE, EMPTY, EMPTY, 0, 0,
            new byte[16], 0, 16)),
        iae("a 31-byte master key for a buffer", () -> Crypto.sealAtRest(SHORT, EMPTY,
            ByteBuffer.allocate(0), ByteBuffer.allocate(32))),
        iae("an 11-byte nonce for a part", () -> Crypto.open(KEY, new byte[11], EMPTY,
            new byte[16], 0, 16, EMPTY, 0, 0)),
        // The identity.
        npe("a null message to sign", () -> identity.sign(null)),
        npe("a null storage key for a blob", () -> identity.toEncrypted((byte[]) null)),
        npe("a null storage key handle for a blob", () -> identity.toEncrypted(noKey)),
        iae("a 31-byte storage key for a blob", () -> identity.toEncrypted(SHORT)),
        npe("a null identity blob", () -> Identity.fromEncrypted(KEY, null)),
        iae("a 33-byte storage key to read", () -> Identity.fromEncrypted(LONG, new byte[64])),
        npe("a null public key", () -> Identity.verify(null, EMPTY, new byte[64])),
        npe("a null signature", () -> Identity.verify(new byte[32], EMPTY, null)),
        iae("a 31-byte public key", () -> Identity.verify(SHORT, EMPTY, new byte[64])),
        // The book.
        npe("a null name", () -> book.verifyOrPin(null, KEY)),
        npe("a null peer", () -> book.verifyOrPin("alice", null)),
        iae("a 31-byte peer", () -> book.verifyOrPin("alice", SHORT)),
        iae("a name too long", () -> book.verifyOrPin("x".repeat(65536), KEY)),
        iae("a name that is not Unicode", () -> book.verifyOrPin(SURROGATE, KEY)),
        iae("a 33-byte root", () -> book.establishRoot("alice", LONG)),
        iae("a 31-byte key to verify", () -> book.markVerified("alice", SHORT)),
        iae("a 31-byte key to replace", () -> book.replaceKey("alice", SHORT)),
        npe("a null name to forget", () -> book.forget(null)),
        npe("a null name to find", () -> book.find(null)),
        npe("a null name to check", () -> Contacts.isValidName(null)),
        iae("a 31-byte storage key for the book", () -> book.toEncrypted(SHORT)),
        npe("a null book blob", () -> Contacts.fromEncrypted(storageKey, null)),
        // The storage key and key slots.
        npe("null key bytes", () -> StorageKey.fromBytes(null)),
        iae("31 key bytes", () -> StorageKey.fromBytes(SHORT)),
        iae("33 key bytes for a set", () -> new KeySlots(LONG)),
        npe("a null key for a set", () -> new KeySlots(noKey)),
        npe("a null key file", () -> KeySlots.fromBytes(null)),
        npe("a null code to check", () -> KeySlots.isValidRecoveryCode(null)),
        iae("an empty passphrase", () -> slots.addPassphrase(storageKey, "", CHEAP)),
        npe("a null passphrase", () -> slots.addPassphrase(storageKey, null, CHEAP)),
        npe("a null cost", () -> slots.addPassphrase(storageKey, "p", null)),
        iae("a passphrase that is not Unicode", () -> slots.addPassphrase(storageKey, SURROGATE)),
        iae("a cost below the minimum",
            () -> slots.addPassphrase(storageKey, "p", new PassphraseCost(1, 19456, 1))),
        iae("256 lanes", () -> slots.addPassphrase(KEY, "p", new PassphraseCost(2, 1 << 16, 256))),
        iae("a negative cost", () -> slots.addPassphrase(KEY, "p", new PassphraseCost(-1, 19456, 1))),
        iae("a 31-byte device key", () -> slots.addDeviceKey(storageKey, SHORT)),
        iae("a 31-byte storage key for a device slot", () -> slots.addDeviceKey(SHORT, KEY)),
        iae("a 31-byte storage key for a code", () -> slots.addRecoveryCode(SHORT)),
        npe("a null passphrase to unlock", () -> slots.unlockWithPassphrase(null)),
        npe("null limits", () -> slots.unlockWithPassphrase("p", null)),
        iae("negative limits", () -> slots.unlockWithPassphrase("p", new PassphraseLimits(1, -1, 1))),
        npe("a null total", () -> new PassphraseLimits(1, 1, 1, (java.util.OptionalLong) null)),
        iae("a passphrase to unlock that is not Unicode", () -> slots.unlockWithPassphrase(SURROGATE)),
        npe("a null code to unlock", () -> slots.unlockWithRecoveryCode(null)),
        iae("a 33-byte device key to unlock", () -> slots.unlockWithDeviceKey(LONG)),
        iae("an empty new passphrase", () -> slots.changePassphrase("old", "", CHEAP, LIMITS)),
        npe("a null old passphrase", () -> slots.changePassphrase(null, "new")),
        iae("an empty passphrase to raise", () -> slots.raisePassphraseCost("")),
        npe("a null target cost", () -> CHEAP.isBelow(null))));
    return cases;
  }

  /** Each case, then a last test that the refused calls changed nothing. */
  @TestFactory
  Stream<DynamicTest> everyMisuseIsItsException() {
    return Stream.concat(
        cases().stream().map(c -> DynamicTest.dynamicTest(c.why(),
            () -> assertThrows(c.thrown(), c.call(), c.why()))),
        Stream.of(DynamicTest.dynamicTest("the refused calls changed nothing", () -> {
          assertEquals(0, book.size());
          assertEquals(1, slots.size());
        })));
  }

  /** A string with an unpaired surrogate is no recovery code: invalid, and it opens nothing. */
  @Test
  void aRecoveryCodeThatIsNotUnicodeOpensNothing() {
    assertEquals(false, KeySlots.isValidRecoveryCode(SURROGATE));
    assertEquals(null, slots.unlockWithRecoveryCode(SURROGATE));
  }

  /** A call that takes a key (or a key-sized value) as bytes, and the size it takes. */
  private record KeyCall(String what, int size, java.util.function.Consumer<byte[]> call) {}

  private static List<KeyCall> keyCalls() {
    final int key = StorageKey.SIZE;
    final int publicKey = Identity.PUBLIC_KEY_SIZE;
    final byte[] envelope = new byte[Crypto.ENVELOPE_OVERHEAD];
    return List.of(
        new KeyCall("Crypto.seal", Crypto.KEY_SIZE, k -> Crypto.seal(k, NONCE, EMPTY, EMPTY)),
        new KeyCall("Crypto.open", Crypto.KEY_SIZE,
            k -> Crypto.open(k, NONCE, EMPTY, new byte[Crypto.TAG_SIZE])),
        new KeyCall("Crypto.sealAtRest", Crypto.KEY_SIZE, k -> Crypto.sealAtRest(k, EMPTY, EMPTY)),
        new KeyCall("Crypto.sealAtRest, a text label", Crypto.KEY_SIZE,
            k -> Crypto.sealAtRest(k, "label", EMPTY)),
        new KeyCall("Crypto.openAtRest", Crypto.KEY_SIZE,
            k -> Crypto.openAtRest(k, EMPTY, envelope)),
        new KeyCall("Crypto.openAtRest, a text label", Crypto.KEY_SIZE,
            k -> Crypto.openAtRest(k, "label", envelope)),
        new KeyCall("Crypto.sealAtRest into a part", Crypto.KEY_SIZE,
            k -> Crypto.sealAtRest(k, "label", EMPTY, 0, 0, new byte[32], 0, 32)),
        new KeyCall("Crypto.openAtRest into a buffer", Crypto.KEY_SIZE,
            k -> Crypto.openAtRest(k, EMPTY, ByteBuffer.wrap(envelope), ByteBuffer.allocate(0))),
        new KeyCall("Crypto.seal into a buffer", Crypto.KEY_SIZE,
            k -> Crypto.seal(k, NONCE, EMPTY, ByteBuffer.allocate(0), ByteBuffer.allocate(16))),
        new KeyCall("Crypto.open into a part", Crypto.KEY_SIZE,
            k -> Crypto.open(k, NONCE, EMPTY, new byte[16], 0, 16, EMPTY, 0, 0)),
        new KeyCall("StorageKey.fromBytes", key, StorageKey::fromBytes),
        new KeyCall("Identity.fromEncrypted", key,
            k -> Identity.fromEncrypted(k, new byte[Identity.BLOB_SIZE])),
        new KeyCall("Identity.toEncrypted", key, k -> identity.toEncrypted(k)),
        new KeyCall("Identity.verify's public key", publicKey,
            k -> Identity.verify(k, EMPTY, new byte[Identity.SIGNATURE_SIZE])),
        new KeyCall("Contacts.fromEncrypted", key, k -> Contacts.fromEncrypted(k, EMPTY)),
        new KeyCall("Contacts.toEncrypted", key, k -> book.toEncrypted(k)),
        new KeyCall("Contacts.verifyOrPin's peer", publicKey, k -> book.verifyOrPin("alice", k)),
        new KeyCall("Contacts.establishRoot's root", Contacts.ROOT_SIZE,
            k -> book.establishRoot("alice", k)),
        new KeyCall("Contacts.markVerified's key", publicKey, k -> book.markVerified("alice", k)),
        new KeyCall("Contacts.replaceKey's peer", publicKey, k -> book.replaceKey("alice", k)),
        new KeyCall("new KeySlots", key, k -> new KeySlots(k)),
        new KeyCall("KeySlots.addPassphrase", key, k -> slots.addPassphrase(k, "p")),
        new KeyCall("KeySlots.addPassphrase at a cost", key,
            k -> slots.addPassphrase(k, "p", CHEAP)),
        new KeyCall("KeySlots.addRecoveryCode", key, k -> slots.addRecoveryCode(k)),
        new KeyCall("KeySlots.addDeviceKey's storage key", key, k -> slots.addDeviceKey(k, KEY)),
        new KeyCall("KeySlots.addDeviceKey's device key", KeySlots.DEVICE_KEY_SIZE,
            k -> slots.addDeviceKey(storageKey, k)),
        new KeyCall("KeySlots.addDeviceKey's device key, under bytes", KeySlots.DEVICE_KEY_SIZE,
            k -> slots.addDeviceKey(KEY, k)),
        new KeyCall("KeySlots.unlockWithDeviceKey", KeySlots.DEVICE_KEY_SIZE,
            k -> slots.unlockWithDeviceKey(k)),
        new KeyCall("new StreamSealer", key, k -> new StreamSealer(k, EMPTY, 0)),
        new KeyCall("new StreamWriter", key,
            k -> new StreamWriter(k, "label", OutputStream.nullOutputStream())),
        new KeyCall("new StreamReader", key,
            k -> new StreamReader(k, "label", InputStream.nullInputStream())),
        new KeyCall("new StreamChannel", key, k -> unchecked(() -> new StreamChannel(k, EMPTY,
            FileChannel.open(Path.of("/dev/null"))))),
        new KeyCall("Streams.sealFile", key, k -> unchecked(() -> {
          Streams.sealFile(k, "label", Path.of("/nonexistent/a"),
              Path.of("/nonexistent/b"), 1);
          return null;
        })),
        new KeyCall("Streams.openFile", key, k -> unchecked(() -> Streams.openFile(k, EMPTY,
            Path.of("/nonexistent/a"), Path.of("/nonexistent/b"), 1))));
  }

  /** Runs |call|, which may throw IOException, for the tables of calls that throw none. */
  private static Object unchecked(Callable<?> call) {
    try {
      return call.call();
    } catch (RuntimeException e) {
      throw e;
    } catch (Exception e) {
      throw new AssertionError(e);
    }
  }

  /**
   * Every call that takes a key as bytes, given 0, 31 and 33 bytes: IllegalArgumentException with
   * the package's length error, and nothing changed.
   */
  @TestFactory
  Stream<DynamicTest> everyKeyOfAnotherLengthIsRefused() {
    final List<DynamicTest> tests = new ArrayList<>();
    for (KeyCall c : keyCalls()) {
      for (int length : new int[] {0, c.size() - 1, c.size() + 1}) {
        tests.add(DynamicTest.dynamicTest(c.what() + ", " + length + " bytes", () -> {
          final IllegalArgumentException e = assertThrows(IllegalArgumentException.class,
              () -> c.call().accept(new byte[length]));
          assertTrue(e.getMessage().endsWith(" must be " + c.size() + " bytes, not " + length),
              e.getMessage());
        }));
      }
    }
    tests.add(DynamicTest.dynamicTest("the refused calls changed nothing", () -> {
      assertEquals(0, book.size());
      assertEquals(1, slots.size());
    }));
    return tests.stream();
  }
}

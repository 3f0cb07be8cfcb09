package org.kestrom.core;

import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;
import static org.kestrom.core.SealingTest.filled;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Supplier;
import java.util.stream.Stream;
import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestFactory;
import org.junit.jupiter.api.function.ThrowingConsumer;

/** Closing, closing twice, use after close, the Cleaner, and a close racing calls. */
class LifetimeTest {
  private static final byte[] KEY = filled(32, 0x44);
  private static final byte[] PEER = filled(32, 0x45);

  /** A kind of object, how to make one, and every call it has after it is closed. */
  private record Kind<T extends AutoCloseable>(String name, Supplier<T> make,
      List<ThrowingConsumer<T>> calls) {}

  private static List<Kind<?>> kinds() {
    return List.of(
        new Kind<Identity>("Identity", Identity::generate, List.of(
            Identity::publicKey, i -> i.sign(new byte[1]), i -> i.toEncrypted(KEY),
            i -> {
              try (StorageKey key = StorageKey.fromBytes(KEY)) {
                i.toEncrypted(key);
              }
            })),
        new Kind<Contacts>("Contacts", Contacts::new, List.of(
            c -> c.verifyOrPin("a", PEER), c -> c.establishRoot("a", KEY),
            c -> c.markVerified("a", PEER), c -> c.replaceKey("a", KEY), c -> c.forget("a"),
            c -> c.root("a"), c -> c.find("a"), Contacts::size, Contacts::entries,
            Contacts::iterator, c -> c.toEncrypted(KEY))),
        new Kind<StorageKey>("StorageKey", () -> StorageKey.fromBytes(KEY), List.of(
            StorageKey::copyBytes, k -> Crypto.sealAtRest(k, new byte[0], new byte[0]),
            k -> Crypto.openAtRest(k, new byte[0], new byte[32]),
            k -> Crypto.seal(k, new byte[12], new byte[0], new byte[0]),
            k -> Crypto.open(k, new byte[12], new byte[0], new byte[16]),
            k -> Crypto.sealAtRest(k, new byte[0], new byte[0], 0, 0, new byte[32], 0, 32),
            k -> Crypto.openAtRest(k, "label", java.nio.ByteBuffer.allocate(32),
                java.nio.ByteBuffer.allocateDirect(0)),
            k -> Crypto.seal(k, new byte[12], new byte[0], java.nio.ByteBuffer.allocate(0),
                java.nio.ByteBuffer.allocate(16)),
            k -> Crypto.open(k, new byte[12], new byte[0], new byte[16], 0, 16, new byte[0], 0, 0),
            k -> Identity.fromEncrypted(k, new byte[64]), k -> Contacts.fromEncrypted(k, new byte[64]),
            KeySlots::new)),
        new Kind<KeySlots>("KeySlots", () -> new KeySlots(KEY), List.of(
            s -> s.addDeviceKey(KEY, PEER), s -> s.addRecoveryCode(KEY),
            s -> s.addPassphrase(KEY, "p", PassphraseCost.minimum()), s -> s.remove(0),
            KeySlots::size, KeySlots::slots, KeySlots::toBytes, s -> s.unlockWithPassphrase("p"),
            s -> s.unlockWithRecoveryCode("c"), s -> s.unlockWithDeviceKey(PEER),
            s -> s.changePassphrase("a", "b"), s -> s.raisePassphraseCost("a"))));
  }

  @TestFactory
  Stream<DynamicTest> aClosedObjectRefusesEveryCallAndClosesAgainHarmlessly() {
    return kinds().stream().map(kind -> DynamicTest.dynamicTest(kind.name(), () -> check(kind)));
  }

  private static <T extends AutoCloseable> void check(Kind<T> kind) throws Throwable {
    final T object = kind.make().get();
    object.close();
    assertDoesNotThrow(object::close);
    for (ThrowingConsumer<T> call : kind.calls()) {
      final IllegalStateException e =
          assertThrows(IllegalStateException.class, () -> call.accept(object));
      assertEquals(kind.name() + " is closed", e.getMessage());
    }
  }

  /** Every handle made is freed once: by close, or by the Cleaner for an object dropped. */
  @Test
  void aDroppedObjectIsReleasedByTheCleaner() throws Exception {
    assumeTrue(HandleCount.available(), "handle_count is not preloaded");
    assertEquals(0, HandleCount.awaitLive(0), "handles live before the test");
    final long made = HandleCount.made();
    for (Kind<?> kind : kinds()) {
      for (int i = 0; i < 10; i++) kind.make().get(); // dropped at once
    }
    assertEquals(made + 40, HandleCount.made());
    assertEquals(0, HandleCount.awaitLive(0), "handles the Cleaner did not release");
  }

  @Test
  void closeReleasesTheHandleAtOnce() throws Exception {
    assumeTrue(HandleCount.available(), "handle_count is not preloaded");
    for (Kind<?> kind : kinds()) {
      final AutoCloseable object = kind.make().get();
      final long live = HandleCount.live();
      object.close();
      assertEquals(live - 1, HandleCount.live(), kind.name());
    }
  }

  /**
   * Eight threads sign while another closes: each call signs or is refused, and the identity is
   * freed once, after the last call in flight (handle_count aborts on a second free).
   */
  @Test
  void aCloseRacingCallsNeverFreesUnderThem() throws Exception {
    for (int round = 0; round < 20; round++) {
      final Identity identity = Identity.generate();
      final byte[] publicKey = identity.publicKey();
      final CountDownLatch start = new CountDownLatch(1);
      final AtomicInteger signed = new AtomicInteger();
      final AtomicInteger wrong = new AtomicInteger();
      final List<Thread> threads = new ArrayList<>();
      for (int t = 0; t < 8; t++) {
        threads.add(new Thread(() -> {
          try {
            start.await();
            for (int i = 0; i < 200; i++) {
              final byte[] message = {(byte) i};
              if (!Identity.verify(publicKey, message, identity.sign(message))) {
                wrong.incrementAndGet();
              }
              signed.incrementAndGet();
            }
          } catch (IllegalStateException closed) {
            // refused once closed
          } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
          }
        }));
      }
      threads.forEach(Thread::start);
      start.countDown();
      Thread.sleep(round % 3);
      final Thread closer = new Thread(identity::close);
      closer.start();
      identity.close();
      closer.join();
      for (Thread thread : threads) thread.join();
      assertEquals(0, wrong.get());
      assertTrue(signed.get() <= 8 * 200);
      assertThrows(IllegalStateException.class, identity::publicKey);
    }
  }
}

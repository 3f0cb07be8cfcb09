package org.kestrom.core;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.kestrom.core.SealingTest.filled;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestFactory;
import org.junit.jupiter.api.function.Executable;

/** The storage key and the key file: slots of every kind, each opening the same storage key. */
class KeySlotsTest {
  // The cheapest cost the library makes a slot at, so that the tests run quickly.
  private static final PassphraseCost CHEAP = PassphraseCost.minimum();
  private static final byte[] DEVICE_KEY = filled(32, 0xD1);

  @Test
  void theCostsAndLimitsAreTheLibrarys() {
    assertEquals(new PassphraseCost(3, 65536, 1), PassphraseCost.defaults());
    assertEquals(new PassphraseCost(2, 19456, 1), PassphraseCost.minimum());
    assertEquals(new PassphraseLimits(12, 262144, 8, 786432), PassphraseLimits.defaults());
    final long[] c = CFacts.defaultUnlockLimits();
    final PassphraseLimits limits = PassphraseLimits.defaults();
    assertEquals(List.of(c[0], c[1], c[2], c[3]), List.of(limits.maxTimeCost(),
        limits.maxMemoryKib(), (long) limits.maxLanes(), limits.maxTotalWork().getAsLong()),
        "the default limits are C's kestrom_default_unlock_limits()");
    assertTrue(PassphraseCost.minimum().isBelow(PassphraseCost.defaults()));
    assertFalse(PassphraseCost.defaults().isBelow(PassphraseCost.minimum()));
    assertFalse(PassphraseCost.defaults().isBelow(PassphraseCost.defaults()));
    assertEquals(8, KeySlots.MAX_SLOTS);
    assertEquals(99, KeySlots.MIN_KEY_FILE_SIZE);
    assertEquals(626, KeySlots.MAX_KEY_FILE_SIZE);
    assertEquals(32, KeySlots.DEVICE_KEY_SIZE);
    assertEquals(69, KeySlots.RECOVERY_CODE_LENGTH);
  }

  @Test
  void aStorageKeyKeepsItsBytesAndGeneratesFreshOnes() {
    final byte[] bytes = filled(32, 0x42);
    try (StorageKey key = StorageKey.fromBytes(bytes)) {
      assertArrayEquals(bytes, key.copyBytes());
      assertEquals("StorageKey[32 bytes]", key.toString());
    }
    try (StorageKey a = StorageKey.generate(); StorageKey b = StorageKey.generate()) {
      assertFalse(Arrays.equals(a.copyBytes(), b.copyBytes()));
    }
  }

  @Test
  void everySlotKindOpensTheSameStorageKey() {
    try (StorageKey key = StorageKey.generate(); KeySlots slots = new KeySlots(key)) {
      assertEquals(0, slots.size());
      assertThrows(IllegalStateException.class, slots::toBytes, "an empty set has no key file");
      assertTrue(slots.addPassphrase(key, "correct horse \u2603 battery", CHEAP));
      final String code = slots.addRecoveryCode(key);
      assertNotNull(code);
      assertEquals(KeySlots.RECOVERY_CODE_LENGTH, code.length());
      assertTrue(KeySlots.isValidRecoveryCode(code));
      assertTrue(slots.addDeviceKey(key.copyBytes(), DEVICE_KEY));
      assertEquals(List.of(new SlotInfo(SlotKind.PASSPHRASE, CHEAP),
          new SlotInfo(SlotKind.RECOVERY_CODE, null), new SlotInfo(SlotKind.DEVICE_KEY, null)),
          slots.slots());

      try (KeySlots read = KeySlots.fromBytes(slots.toBytes())) {
        assertNotNull(read);
        assertArrayEquals(slots.toBytes(), read.toBytes());
        for (StorageKey opened : List.of(read.unlockWithPassphrase("correct horse \u2603 battery"),
            read.unlockWithRecoveryCode(code), read.unlockWithRecoveryCode(code.toLowerCase()),
            read.unlockWithDeviceKey(DEVICE_KEY))) {
          try (opened) {
            assertArrayEquals(key.copyBytes(), opened.copyBytes());
          }
        }
        assertNull(read.unlockWithPassphrase("wrong"));
        assertNull(read.unlockWithPassphrase(""));
        assertNull(read.unlockWithRecoveryCode("0000"));
        assertNull(read.unlockWithDeviceKey(filled(32, 0xD2)));
      }
    }
  }

  @Test
  void aSlotIsAddedOnlyUnderTheMatchingKeyAndUpToEight() {
    try (StorageKey key = StorageKey.generate(); StorageKey other = StorageKey.generate();
        KeySlots slots = new KeySlots(key.copyBytes())) {
      assertFalse(slots.addDeviceKey(other, DEVICE_KEY));
      assertNull(slots.addRecoveryCode(other));
      assertFalse(slots.addPassphrase(other, "passphrase", CHEAP));
      for (int i = 0; i < KeySlots.MAX_SLOTS; i++) {
        assertTrue(slots.addDeviceKey(key, filled(32, i)));
      }
      assertFalse(slots.addDeviceKey(key, DEVICE_KEY));
      assertNull(slots.addRecoveryCode(key));
      assertEquals(KeySlots.MAX_SLOTS, slots.size());
    }
  }

  @Test
  void removeKeepsTheLastSlot() {
    try (StorageKey key = StorageKey.generate(); KeySlots slots = new KeySlots(key)) {
      slots.addDeviceKey(key, filled(32, 1));
      slots.addDeviceKey(key, filled(32, 2));
      assertFalse(slots.remove(2));
      assertFalse(slots.remove(-1));
      assertTrue(slots.remove(0));
      assertFalse(slots.remove(0), "the last slot stays");
      assertNull(slots.unlockWithDeviceKey(filled(32, 1)));
      assertNotNull(slots.unlockWithDeviceKey(filled(32, 2)));
    }
  }

  @Test
  void changeAndRaiseRewriteThePassphraseSlot() {
    try (StorageKey key = StorageKey.generate(); KeySlots slots = new KeySlots(key)) {
      slots.addPassphrase(key, "old", CHEAP);
      final PassphraseCost higher = new PassphraseCost(3, CHEAP.memoryKib(), 1);
      assertFalse(slots.changePassphrase("not it", "new", CHEAP, PassphraseLimits.defaults()));
      assertTrue(slots.changePassphrase("old", "new", CHEAP, PassphraseLimits.defaults()));
      assertNull(slots.unlockWithPassphrase("old"));
      assertFalse(slots.raisePassphraseCost("new", CHEAP, PassphraseLimits.defaults()),
          "not below");
      assertTrue(slots.raisePassphraseCost("new", higher, PassphraseLimits.defaults()));
      assertEquals(higher, slots.slots().get(0).cost());
      try (StorageKey opened = slots.unlockWithPassphrase("new")) {
        assertArrayEquals(key.copyBytes(), opened.copyBytes());
      }
    }
  }

  /** A slot above the limits is skipped before anything is derived. */
  @Test
  void anUnlockSkipsASlotAboveItsLimits() {
    try (StorageKey key = StorageKey.generate(); KeySlots slots = new KeySlots(key)) {
      slots.addPassphrase(key, "passphrase", CHEAP);
      assertNull(slots.unlockWithPassphrase("passphrase", new PassphraseLimits(1, 1 << 20, 8)));
      assertNull(slots.unlockWithPassphrase("passphrase", new PassphraseLimits(12, 1024, 8)));
      try (StorageKey opened = slots.unlockWithPassphrase("passphrase",
          new PassphraseLimits(2, CHEAP.memoryKib(), 1))) {
        assertNotNull(opened);
      }
    }
  }

  // Where a key file of one slot keeps its passphrase slot's cost: after the version, the key
  // check, the count, the kind and the salt. The time cost and the memory are 4 bytes each, big
  // endian, the lanes 1 byte.
  private static final int TIME_COST_AT = 1 + 32 + 1 + 1 + 16;
  private static final long UINT32_MAX = 0xFFFF_FFFFL;

  // A passphrase slot's length in a key file: the kind, the salt, the cost and the wrapped key.
  private static final int PASSPHRASE_SLOT_SIZE = 1 + 16 + 9 + 48;

  /** |file|, a key file of one passphrase slot, with its slot's cost rewritten to (t, m, l). */
  private static byte[] withCost(byte[] file, long t, long m, int l) {
    return withCost(file, 0, t, m, l);
  }

  /**
   * |file|, a key file of passphrase slots only, with the cost of its slot |index| rewritten to
   * (t, m, l).
   */
  private static byte[] withCost(byte[] file, int index, long t, long m, int l) {
    final byte[] changed = file.clone();
    java.nio.ByteBuffer.wrap(changed, TIME_COST_AT + index * PASSPHRASE_SLOT_SIZE, 9)
        .putInt((int) t).putInt((int) m).put((byte) l);
    return changed;
  }

  /** What an unlock of the file of four slots below gives. */
  private enum Unlocked { OPENS, ABSENT, OUT_OF_MEMORY }

  private record Bounded(String why, int slot, PassphraseLimits limits, Unlocked result) {}

  /**
   * The limits bound an unlock in all. A file of four passphrase slots at the minimum cost (the
   * default cost's place, to keep the test fast), its third slot rewritten to 2^32 - 1 KiB, which
   * cannot be had: an unlock that derived it would fail with OutOfMemoryError. Within limits that
   * allow that memory a slot but two slots' work in all, the first two slots' passphrases open; the
   * fourth's is absent, its slot past the total, and the third slot is skipped before anything is
   * derived or allocated. Limits of the three per-slot values alone bound each slot only, as they
   * always have: the third slot is then derived.
   */
  @TestFactory
  Stream<DynamicTest> anUnlockIsBoundedInAll() {
    final String[] passphrases = {"first", "second", "third", "fourth"};
    final byte[] file;
    final byte[] storageKey;
    try (StorageKey key = StorageKey.generate(); KeySlots slots = new KeySlots(key)) {
      for (String p : passphrases) assertTrue(slots.addPassphrase(key, p, CHEAP));
      file = withCost(slots.toBytes(), 2, CHEAP.timeCost(), UINT32_MAX, CHEAP.lanes());
      storageKey = key.copyBytes();
    }
    assertEquals(TIME_COST_AT - 17 + 4 * PASSPHRASE_SLOT_SIZE, file.length, "four slots");
    final long slot = CHEAP.timeCost() * CHEAP.memoryKib();
    final long t = CHEAP.timeCost();
    final List<Bounded> cases = List.of(
        new Bounded("the first slot, one slot's work", 0, new PassphraseLimits(t, UINT32_MAX, 1,
            2 * slot), Unlocked.OPENS),
        new Bounded("the second slot, at the total", 1, new PassphraseLimits(t, UINT32_MAX, 1,
            2 * slot), Unlocked.OPENS),
        new Bounded("the fourth slot, past the total", 3, new PassphraseLimits(t, UINT32_MAX, 1,
            2 * slot), Unlocked.ABSENT),
        new Bounded("the third slot, its work past the total", 2, new PassphraseLimits(t,
            UINT32_MAX, 1, 2 * slot), Unlocked.ABSENT),
        new Bounded("the fourth slot, within three slots' work", 3, new PassphraseLimits(t,
            UINT32_MAX, 1, 3 * slot), Unlocked.OPENS),
        new Bounded("the second slot, within one slot's work", 1, new PassphraseLimits(t,
            UINT32_MAX, 1, slot), Unlocked.ABSENT),
        new Bounded("no work at all", 0, new PassphraseLimits(t, UINT32_MAX, 1, 0),
            Unlocked.ABSENT),
        new Bounded("the fourth slot, the default limits", 3, PassphraseLimits.defaults(),
            Unlocked.OPENS),
        new Bounded("the fourth slot, per-slot limits only", 3, new PassphraseLimits(t,
            UINT32_MAX, 1), Unlocked.OUT_OF_MEMORY));
    return cases.stream().map(b -> DynamicTest.dynamicTest(b.why(), () -> {
      try (KeySlots slots = KeySlots.fromBytes(file)) {
        unlockBounded(b, slots, file, passphrases[b.slot()], storageKey);
      } catch (OutOfMemoryError e) {
        // JUnit ends the whole run on an OutOfMemoryError: said here as this case's failure.
        throw new AssertionError(b.why() + ": the slot of 4 TiB was derived", e);
      }
    }));
  }

  /** Unlocks (and changes and raises) |file| as |b| says, and checks what it gives. */
  private static void unlockBounded(Bounded b, KeySlots slots, byte[] file, String passphrase,
      byte[] storageKey) {
    switch (b.result()) {
      case OPENS -> {
        try (StorageKey opened = slots.unlockWithPassphrase(passphrase, b.limits())) {
          assertNotNull(opened);
          assertArrayEquals(storageKey, opened.copyBytes());
        }
      }
      case ABSENT -> {
        assertNull(slots.unlockWithPassphrase(passphrase, b.limits()));
        // Change and raise find the slot as the unlock does.
        assertFalse(slots.changePassphrase(passphrase, "new", CHEAP, b.limits()));
        assertFalse(slots.raisePassphraseCost(passphrase, PassphraseCost.defaults(),
            b.limits()));
        assertArrayEquals(file, slots.toBytes());
      }
      default -> assertThrows(OutOfMemoryError.class,
          () -> slots.unlockWithPassphrase(passphrase, b.limits()));
    }
  }

  /**
   * A cost and limits hold only what C reads, each field a uint32_t: 0 to 2^32 - 1 is taken, and
   * a number outside it is refused when the cost or limits are made, naming the field (lanes, an
   * int, only when negative).
   */
  @Test
  void aCostHoldsOnlyWhatTheLibraryReads() {
    final PassphraseCost largest = new PassphraseCost(UINT32_MAX, UINT32_MAX, 0);
    assertEquals(UINT32_MAX, largest.timeCost());
    assertEquals(UINT32_MAX, largest.memoryKib());
    assertEquals(new PassphraseLimits(UINT32_MAX, UINT32_MAX, 0),
        new PassphraseLimits(UINT32_MAX, UINT32_MAX, 0));
    record Outside(String message, Executable make) {}
    for (Outside o : List.of(
        new Outside("timeCost must be from 0 to 4294967295, not 4294967296",
            () -> new PassphraseCost(1L << 32, 19456, 1)),
        new Outside("memoryKib must be from 0 to 4294967295, not -1",
            () -> new PassphraseCost(2, -1, 1)),
        new Outside("lanes must not be negative", () -> new PassphraseCost(2, 19456, -1)),
        new Outside("maxTimeCost must be from 0 to 4294967295, not -1",
            () -> new PassphraseLimits(-1, 1, 1)),
        new Outside("maxMemoryKib must be from 0 to 4294967295, not " + Long.MAX_VALUE,
            () -> new PassphraseLimits(1, Long.MAX_VALUE, 1)),
        new Outside("maxLanes must not be negative", () -> new PassphraseLimits(1, 1, -1)),
        new Outside("maxTotalWork must be from 0 to 9223372036854775807, not -1",
            () -> new PassphraseLimits(1, 1, 1, -1)))) {
      assertEquals(o.message(),
          assertThrows(IllegalArgumentException.class, o.make()).getMessage());
    }
  }

  private record HugeCost(String why, long timeCost, long memoryKib) {}

  /**
   * A key file whose slot declares a cost of 2^31 and above (a tampered file, or one made
   * elsewhere) shows the cost's own unsigned numbers, and is answered at once within the default
   * limits: the slot is skipped before anything is derived.
   */
  @TestFactory
  Stream<DynamicTest> aSlotOfAHugeCostShowsItsUnsignedNumbers() {
    final Map<String, Object> known = knownFile("one passphrase slot at the library's minimum");
    final String passphrase = (String) Vectors.objects(known.get("slots")).get(0).get("passphrase");
    return Stream.of(
        new HugeCost("a time cost and memory of 2^32 - 1", UINT32_MAX, UINT32_MAX),
        new HugeCost("a time cost of 2^31", 1L << 31, 19456),
        new HugeCost("2^31 KiB of memory", 2, 1L << 31))
        .map(h -> DynamicTest.dynamicTest(h.why(), () -> {
          final byte[] file = withCost(Vectors.hex(known, "file"), h.timeCost(), h.memoryKib(), 1);
          try (KeySlots slots = KeySlots.fromBytes(file)) {
            assertNotNull(slots);
            final PassphraseCost cost = new PassphraseCost(h.timeCost(), h.memoryKib(), 1);
            assertEquals(List.of(new SlotInfo(SlotKind.PASSPHRASE, cost)), slots.slots());
            final PassphraseCost read = slots.slots().get(0).cost();
            assertEquals(h.timeCost(), read.timeCost());
            assertEquals(h.memoryKib(), read.memoryKib());
            assertTrue(PassphraseCost.defaults().isBelow(read), "C compares the numbers as read");
            assertArrayEquals(file, slots.toBytes());
            final long start = System.nanoTime();
            assertNull(slots.unlockWithPassphrase(passphrase));
            final long took = System.nanoTime() - start;
            assertTrue(took < 1_000_000_000L, "the skipped slot took " + took + " ns");
          }
        }));
  }

  /**
   * Limits of 2^32 - 1 KiB reach the library as that number: the slot of a file rewritten to
   * 2^32 - 1 KiB is tried, and its 4 TiB cannot be had.
   */
  @Test
  void limitsOfTheLargestMemoryReachTheLibrary() {
    final Map<String, Object> known = knownFile("one passphrase slot at the library's minimum");
    final String passphrase = (String) Vectors.objects(known.get("slots")).get(0).get("passphrase");
    try (KeySlots slots = KeySlots.fromBytes(withCost(Vectors.hex(known, "file"), 2, UINT32_MAX,
        1))) {
      final PassphraseLimits limits = new PassphraseLimits(12, UINT32_MAX, 8);
      assertEquals(UINT32_MAX, limits.maxMemoryKib());
      assertNull(slots.unlockWithPassphrase(passphrase), "above the default limits: skipped");
      final OutOfMemoryError error = assertThrows(OutOfMemoryError.class,
          () -> slots.unlockWithPassphrase(passphrase, limits));
      assertEquals(CFacts.statusText(CFacts.value("KESTROM_OUT_OF_MEMORY")), error.getMessage());
    }
  }

  /** Files that are not key files: absent, never an exception. */
  @Test
  void anythingButAKeyFileIsAbsent() {
    try (StorageKey key = StorageKey.generate(); KeySlots slots = new KeySlots(key)) {
      slots.addDeviceKey(key, DEVICE_KEY);
      final byte[] file = slots.toBytes();
      assertNull(KeySlots.fromBytes(new byte[0]));
      assertNull(KeySlots.fromBytes(new byte[KeySlots.MAX_KEY_FILE_SIZE + 1]));
      for (int length = 0; length < file.length; length++) {
        assertNull(KeySlots.fromBytes(Arrays.copyOf(file, length)), "length " + length);
      }
      final byte[] version = file.clone();
      version[0] ^= 0x7F;
      assertNull(KeySlots.fromBytes(version), "another version");
    }
  }

  /** Argon2id's memory cannot be had: OutOfMemoryError, the set unchanged. */
  @Test
  void aCostWhoseMemoryCannotBeHadIsOutOfMemory() {
    try (StorageKey key = StorageKey.generate(); KeySlots slots = new KeySlots(key)) {
      final PassphraseCost unaffordable = new PassphraseCost(2, Integer.MAX_VALUE, 1);
      final OutOfMemoryError error = assertThrows(OutOfMemoryError.class,
          () -> slots.addPassphrase(key, "passphrase", unaffordable));
      assertEquals(CFacts.statusText(CFacts.value("KESTROM_OUT_OF_MEMORY")), error.getMessage());
      assertEquals(0, slots.size());
    }
  }

  /** The known key file whose name starts with |name| (key_slots.json). */
  static Map<String, Object> knownFile(String name) {
    for (Map<String, Object> f : Vectors.objects(Vectors.file("key_slots.json").get("files"))) {
      if (((String) f.get("name")).startsWith(name)) return f;
    }
    throw new AssertionError("no known key file " + name);
  }

  /** A cost that breaks one rule, the header's name of the rule, and the library's text of it. */
  private record Refusal(String why, PassphraseCost cost, String rule, String text) {}

  // The memory rule of 8 KiB a lane (KESTROM_COST_MEMORY_BELOW_LANES) is never the one a cost
  // breaks first: a cost at the minimum memory or above, of at most 255 lanes, has more than
  // 8 KiB a lane. Its text is checked from C alone, below.
  private static final List<Refusal> REFUSALS = List.of(
      new Refusal("t = 1", new PassphraseCost(1, 19456, 1), "KESTROM_COST_TIME_BELOW_MINIMUM",
          "the time cost is below the minimum"),
      new Refusal("t = 0 and no lane: the first rule broken", new PassphraseCost(0, 19456, 0),
          "KESTROM_COST_TIME_BELOW_MINIMUM", "the time cost is below the minimum"),
      new Refusal("a KiB under the minimum", new PassphraseCost(2, 19455, 1),
          "KESTROM_COST_MEMORY_BELOW_MINIMUM", "the memory cost is below the minimum"),
      new Refusal("no lane", new PassphraseCost(2, 19456, 0), "KESTROM_COST_LANES_OUT_OF_RANGE",
          "the lanes are outside 1 to 255"),
      new Refusal("256 lanes", new PassphraseCost(2, 1 << 16, 256),
          "KESTROM_COST_LANES_OUT_OF_RANGE", "the lanes are outside 1 to 255"));

  /**
   * Each cost the library refuses for a new passphrase slot, through every call that makes one:
   * IllegalArgumentException with the library's text of the one rule it breaks, the file
   * unchanged. The slot is the known file's, so that a refusal after a derivation would show.
   */
  @TestFactory
  Stream<DynamicTest> aRefusedCostNamesTheRuleItBreaks() {
    final Map<String, Object> known = knownFile("one passphrase slot at the library's minimum");
    final String passphrase = (String) Vectors.objects(known.get("slots")).get(0).get("passphrase");
    final byte[] storageKey = Vectors.hex(known, "storage_key");
    final PassphraseLimits limits = PassphraseLimits.defaults();
    final List<DynamicTest> tests = new ArrayList<>();
    for (Refusal r : REFUSALS) {
      tests.add(DynamicTest.dynamicTest(r.why(), () -> {
        final PassphraseCost c = r.cost();
        assertEquals(CFacts.value(r.rule()), CFacts.costCheck(c.timeCost(), c.memoryKib(),
            c.lanes()), "the rule C finds");
        assertEquals(r.text(), CFacts.costRuleText(CFacts.value(r.rule())), "C's text");
        try (StorageKey key = StorageKey.fromBytes(storageKey);
            KeySlots slots = KeySlots.fromBytes(Vectors.hex(known, "file"))) {
          for (Executable call : List.<Executable>of(
              () -> slots.addPassphrase(key, "new passphrase", c),
              () -> slots.addPassphrase(storageKey, "new passphrase", c),
              () -> slots.changePassphrase(passphrase, "new passphrase", c, limits),
              () -> slots.raisePassphraseCost(passphrase, c, limits))) {
            assertEquals(r.text(),
                assertThrows(IllegalArgumentException.class, call).getMessage());
          }
          assertArrayEquals(Vectors.hex(known, "file"), slots.toBytes());
        }
      }));
    }
    tests.add(DynamicTest.dynamicTest("8 KiB a lane, from C", () -> assertEquals(
        "the memory cost is under 8 KiB a lane",
        CFacts.costRuleText(CFacts.value("KESTROM_COST_MEMORY_BELOW_LANES")))));
    tests.add(DynamicTest.dynamicTest("an empty passphrase has a text of its own", () -> {
      try (StorageKey key = StorageKey.fromBytes(storageKey);
          KeySlots slots = KeySlots.fromBytes(Vectors.hex(known, "file"))) {
        assertEquals("passphrase must not be empty", assertThrows(IllegalArgumentException.class,
            () -> slots.addPassphrase(key, "", CHEAP)).getMessage());
        assertEquals("newPassphrase must not be empty", assertThrows(
            IllegalArgumentException.class,
            () -> slots.changePassphrase(passphrase, "", CHEAP, limits)).getMessage());
      }
    }));
    return tests.stream();
  }

  /**
   * The caller's limits reach change and raise: with limits below the slot's cost, each is refused
   * (false, the file unchanged) before anything is derived. Eight such calls take less time than the
   * one derivation at the slot's cost that the test makes first, as a yardstick.
   */
  @Test
  void changeAndRaiseSkipASlotAboveTheCallersLimits() {
    final Map<String, Object> known = knownFile("one passphrase slot at the library's minimum");
    final String passphrase = (String) Vectors.objects(known.get("slots")).get(0).get("passphrase");
    final byte[] file = Vectors.hex(known, "file");
    final List<PassphraseLimits> below = List.of(new PassphraseLimits(1, 8, 1),
        new PassphraseLimits(1, 1 << 20, 8), new PassphraseLimits(12, 8, 8),
        new PassphraseLimits(12, 1 << 20, 0));
    try (KeySlots slots = KeySlots.fromBytes(file)) {
      final long start = System.nanoTime();
      try (StorageKey opened = slots.unlockWithPassphrase(passphrase)) {
        assertNotNull(opened);
      }
      final long derivation = System.nanoTime() - start;
      final long refusedStart = System.nanoTime();
      for (PassphraseLimits limits : below) {
        assertFalse(slots.changePassphrase(passphrase, "new passphrase", CHEAP, limits),
            limits.toString());
        assertFalse(slots.raisePassphraseCost(passphrase, PassphraseCost.defaults(), limits),
            limits.toString());
      }
      final long refused = System.nanoTime() - refusedStart;
      assertArrayEquals(file, slots.toBytes());
      assertTrue(refused < derivation,
          "refused calls took " + refused + " ns, a derivation " + derivation + " ns");
      // The same calls within the default limits do open the slot.
      assertTrue(slots.raisePassphraseCost(passphrase, new PassphraseCost(3, 19456, 1),
          PassphraseLimits.defaults()));
    }
  }

  /**
   * The recovery code of the known file, mistyped in each way a user can, and written in each way
   * the package accepts (either case; every '-' and space ignored).
   */
  @TestFactory
  Stream<DynamicTest> aMistypedRecoveryCodeOpensNothing() {
    final Map<String, Object> known = knownFile("one recovery code slot");
    final String code = (String) Vectors.objects(known.get("slots")).get(0).get("code");
    final byte[] storageKey = Vectors.hex(known, "storage_key");
    record Typing(String why, String text, boolean accepted) {}
    final char fifth = code.charAt(5);
    final List<Typing> typings = List.of(
        new Typing("as shown", code, true),
        new Typing("in lower case", code.toLowerCase(java.util.Locale.ROOT), true),
        new Typing("without dashes", code.replace("-", ""), true),
        new Typing("with spaces for dashes", code.replace('-', ' '), true),
        new Typing("with a space beside every dash and around it all",
            " " + code.replace("-", " - ") + " ", true),
        new Typing("a symbol substituted",
            code.substring(0, 5) + (fifth == 'F' ? 'G' : 'F') + code.substring(6), false),
        new Typing("a letter added", code.substring(0, 5) + "A" + code.substring(5), false),
        new Typing("an asterisk for a dash", code.replaceFirst("-", "*"), false),
        new Typing("a symbol dropped", code.substring(0, 5) + code.substring(6), false),
        new Typing("two symbols swapped",
            code.substring(0, 5) + code.charAt(6) + code.charAt(5) + code.substring(7), false));
    assertTrue(code.charAt(5) != code.charAt(6), "the swap must change the code");
    return typings.stream().map(t -> DynamicTest.dynamicTest(t.why(), () -> {
      assertEquals(t.accepted(), KeySlots.isValidRecoveryCode(t.text()), t.text());
      try (KeySlots slots = KeySlots.fromBytes(Vectors.hex(known, "file"));
          StorageKey opened = slots.unlockWithRecoveryCode(t.text())) {
        if (t.accepted()) {
          assertNotNull(opened, t.text());
          assertArrayEquals(storageKey, opened.copyBytes());
        } else {
          assertNull(opened, t.text());
        }
      }
    }));
  }
}

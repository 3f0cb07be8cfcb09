package org.kestrom.core;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.io.IOException;
import org.junit.jupiter.api.Test;

/**
 * Each status of the C interface as its exception, and the package's copies of the statuses, pin
 * results and slot kinds, each tied to the header's value (CFacts, compiled from kestrom_core.h)
 * and to kestrom_status_text, never to the package's own constants: a value changed in the
 * package's copy fails here. KESTROM_INTERNAL_ERROR and KESTROM_BUFFER_TOO_SMALL cannot be caused
 * from outside, so the mapping itself is tested here; the others are caused for real in the other
 * tests (and the random source in RandomSourceFailureTest).
 */
class ErrorsTest {
  private static int status(String name) {
    return CFacts.value("KESTROM_" + name);
  }

  /** The exception for the header's status |name|, made as kestrom_jni's errors.c makes it. */
  private static Throwable of(String name) {
    final int status = status(name);
    return Errors.fromStatus(status, CFacts.statusText(status), "fatal text", "what was refused");
  }

  @Test
  void theStatusValuesAreTheHeaders() {
    assertEquals(status("ABSENT"), Errors.ABSENT);
    assertEquals(status("INVALID_ARGUMENT"), Errors.INVALID_ARGUMENT);
    assertEquals(status("BUFFER_TOO_SMALL"), Errors.BUFFER_TOO_SMALL);
    assertEquals(status("RANDOM_SOURCE_FAILED"), Errors.RANDOM_SOURCE_FAILED);
    assertEquals(status("OUT_OF_MEMORY"), Errors.OUT_OF_MEMORY);
    assertEquals(status("INTERNAL_ERROR"), Errors.INTERNAL_ERROR);
    assertEquals(status("IO_ERROR"), Errors.IO_ERROR);
  }

  @Test
  void everyStatusIsItsException() {
    assertEquals("what was refused",
        assertInstanceOf(IllegalArgumentException.class, of("INVALID_ARGUMENT")).getMessage());
    assertEquals("fatal text",
        assertInstanceOf(RandomSourceException.class, of("RANDOM_SOURCE_FAILED")).getMessage());
    assertEquals(CFacts.statusText(status("OUT_OF_MEMORY")),
        assertInstanceOf(OutOfMemoryError.class, of("OUT_OF_MEMORY")).getMessage());
    assertEquals("fatal text",
        assertInstanceOf(InternalException.class, of("INTERNAL_ERROR")).getMessage());
    // An I/O error carries the errno's text, which errors.c passes as what was refused.
    assertEquals("what was refused",
        assertInstanceOf(IOException.class, of("IO_ERROR")).getMessage());
    assertEquals(CFacts.statusText(status("BUFFER_TOO_SMALL")) + " (what was refused)",
        assertInstanceOf(InternalException.class, of("BUFFER_TOO_SMALL")).getMessage());
    assertInstanceOf(InternalException.class,
        Errors.fromStatus(99, CFacts.statusText(99), "", "what was refused"));
  }

  /** An internal error with no fatal message of its own says what was refused. */
  @Test
  void anInternalErrorWithoutAFatalMessageSaysWhat() {
    final int status = status("INTERNAL_ERROR");
    assertEquals("what was refused", assertInstanceOf(InternalException.class,
        Errors.fromStatus(status, CFacts.statusText(status), "", "what was refused"))
        .getMessage());
  }

  @Test
  void theLibrarysExceptionsAreKestromExceptions() {
    assertInstanceOf(KestromException.class, of("RANDOM_SOURCE_FAILED"));
    assertInstanceOf(KestromException.class, of("INTERNAL_ERROR"));
    assertInstanceOf(RuntimeException.class, of("INTERNAL_ERROR"));
  }

  /** kestrom_pin_result's and kestrom_slot_kind's values, as the header has them, read back. */
  @Test
  void thePinResultsAndSlotKindsAreTheHeaders() {
    final byte[] pinned = new byte[Identity.PUBLIC_KEY_SIZE];
    assertEquals(new PinCheck.New(), PinCheck.fromNative(CFacts.value("KESTROM_PIN_NEW"), null));
    assertEquals(new PinCheck.Known(),
        PinCheck.fromNative(CFacts.value("KESTROM_PIN_KNOWN"), null));
    assertEquals(new PinCheck.Changed(pinned),
        PinCheck.fromNative(CFacts.value("KESTROM_PIN_CHANGED"), pinned));
    final PassphraseCost cost = PassphraseCost.minimum();
    assertEquals(new SlotInfo(SlotKind.PASSPHRASE, cost), SlotInfo.fromNative(
        CFacts.value("KESTROM_SLOT_PASSPHRASE"), cost.timeCost(), cost.memoryKib(), cost.lanes()));
    assertEquals(new SlotInfo(SlotKind.RECOVERY_CODE, null),
        SlotInfo.fromNative(CFacts.value("KESTROM_SLOT_RECOVERY_CODE"), 0, 0, 0));
    assertEquals(new SlotInfo(SlotKind.DEVICE_KEY, null),
        SlotInfo.fromNative(CFacts.value("KESTROM_SLOT_DEVICE_KEY"), 0, 0, 0));
  }

  @Test
  void anUnknownResultFromTheLibraryIsInternal() {
    assertThrows(InternalException.class, () -> PinCheck.fromNative(7, null));
    assertThrows(InternalException.class, () -> SlotInfo.fromNative(0, 0, 0, 0));
  }
}

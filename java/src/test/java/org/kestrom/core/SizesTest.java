package org.kestrom.core;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.TestFactory;

/**
 * Every size the package names, public or its own, against the C size function it stands for,
 * called by the tests' own way (CFacts): a size taken from the wrong function, or written by hand,
 * fails here.
 */
class SizesTest {
  private record Size(String function, List<Integer> constants) {}

  private static Size size(String function, Integer... constants) {
    return new Size(function, List.of(constants));
  }

  private static final List<Size> SIZES = List.of(
      size("kestrom_key_size", Native.KEY_SIZE, Crypto.KEY_SIZE, StorageKey.SIZE),
      size("kestrom_nonce_size", Native.NONCE_SIZE, Crypto.NONCE_SIZE),
      size("kestrom_tag_size", Native.TAG_SIZE, Crypto.TAG_SIZE),
      size("kestrom_salt_size", Native.SALT_SIZE, Crypto.SALT_SIZE),
      size("kestrom_envelope_overhead", Native.ENVELOPE_OVERHEAD, Crypto.ENVELOPE_OVERHEAD),
      size("kestrom_public_key_size", Native.PUBLIC_KEY_SIZE, Identity.PUBLIC_KEY_SIZE),
      size("kestrom_signature_size", Native.SIGNATURE_SIZE, Identity.SIGNATURE_SIZE),
      size("kestrom_identity_blob_size", Native.IDENTITY_BLOB_SIZE, Identity.BLOB_SIZE),
      size("kestrom_root_size", Native.ROOT_SIZE, Contacts.ROOT_SIZE),
      size("kestrom_max_name_size", Native.MAX_NAME_SIZE, Contacts.MAX_NAME_SIZE),
      size("kestrom_max_slots", Native.MAX_SLOTS, KeySlots.MAX_SLOTS),
      size("kestrom_min_key_file_size", Native.MIN_KEY_FILE_SIZE, KeySlots.MIN_KEY_FILE_SIZE),
      size("kestrom_max_key_file_size", Native.MAX_KEY_FILE_SIZE, KeySlots.MAX_KEY_FILE_SIZE),
      size("kestrom_device_key_size", Native.DEVICE_KEY_SIZE, KeySlots.DEVICE_KEY_SIZE),
      size("kestrom_recovery_code_length", Native.RECOVERY_CODE_LENGTH,
          KeySlots.RECOVERY_CODE_LENGTH),
      size("kestrom_stream_header_size", Native.STREAM_HEADER_SIZE, Streams.HEADER_SIZE),
      size("kestrom_stream_chunk_size", Native.STREAM_CHUNK_SIZE, Streams.CHUNK_SIZE),
      size("kestrom_stream_sealed_chunk_size", Native.STREAM_SEALED_CHUNK_SIZE,
          Streams.SEALED_CHUNK_SIZE));

  @TestFactory
  Stream<DynamicTest> everySizeIsItsCFunctions() {
    return SIZES.stream().map(s -> DynamicTest.dynamicTest(s.function(), () -> {
      final long expected = CFacts.size(s.function());
      for (int constant : s.constants()) assertEquals(expected, constant, s.function());
    }));
  }
}

package org.kestrom.core;

import java.io.IOException;
import java.nio.ByteBuffer;

/**
 * The native methods of libkestrom_jni, one for each call of the C interface that the package
 * makes. Callers pass only handles they hold open ({@link Handle#acquire}), and have checked their
 * arguments; the native side checks them again, so that no call can reach outside an array.
 */
final class Native {
  static {
    NativeLibrary.load();
  }

  private Native() {}

  // The library's sizes, each from its C size function (kestrom_key_size and so on).
  static final int KEY_SIZE = keySize();
  static final int NONCE_SIZE = nonceSize();
  static final int TAG_SIZE = tagSize();
  static final int SALT_SIZE = saltSize();
  static final int ENVELOPE_OVERHEAD = envelopeOverhead();
  static final int PUBLIC_KEY_SIZE = publicKeySize();
  static final int SIGNATURE_SIZE = signatureSize();
  static final int IDENTITY_BLOB_SIZE = identityBlobSize();
  static final int ROOT_SIZE = rootSize();
  static final int MAX_NAME_SIZE = maxNameSize();
  static final int MAX_SLOTS = maxSlots();
  static final int MIN_KEY_FILE_SIZE = minKeyFileSize();
  static final int MAX_KEY_FILE_SIZE = maxKeyFileSize();
  static final int DEVICE_KEY_SIZE = deviceKeySize();
  static final int RECOVERY_CODE_LENGTH = recoveryCodeLength();
  static final int STREAM_HEADER_SIZE = streamHeaderSize();
  static final int STREAM_CHUNK_SIZE = streamChunkSize();
  static final int STREAM_SEALED_CHUNK_SIZE = streamSealedChunkSize();

  private static native int keySize();

  private static native int nonceSize();

  private static native int tagSize();

  private static native int saltSize();

  private static native int envelopeOverhead();

  private static native int publicKeySize();

  private static native int signatureSize();

  private static native int identityBlobSize();

  private static native int rootSize();

  private static native int maxNameSize();

  private static native int maxSlots();

  private static native int minKeyFileSize();

  private static native int maxKeyFileSize();

  private static native int deviceKeySize();

  private static native int recoveryCodeLength();

  private static native int streamHeaderSize();

  private static native int streamChunkSize();

  private static native int streamSealedChunkSize();

  static native String version();

  // The sizes of sealing's outputs, from kestrom_sealed_size and the others: 0 as C gives it.
  static native long sealedSize(int plaintextLen);

  static native long openedSize(int sealedLen);

  static native long envelopeSize(int plaintextLen);

  static native long plaintextSize(int envelopeLen);

  // Sealing into a caller's buffer: a key is either |key| (a caller's 32 bytes) or, when non-zero,
  // |storageKey|. The data and the output are each [offset, offset + length) of a byte[] or, when
  // that is null, of a direct ByteBuffer. Gives the length written, or -1 when an open does not
  // open (the output's part is then all zero); an output too small is an
  // IllegalArgumentException, its part zeroed.
  static native int sealInto(byte[] key, long storageKey, byte[] nonce, byte[] aad,
      byte[] dataArray, ByteBuffer dataBuffer, int dataOffset, int dataLength, byte[] outArray,
      ByteBuffer outBuffer, int outOffset, int outLength);

  static native int openInto(byte[] key, long storageKey, byte[] nonce, byte[] aad,
      byte[] dataArray, ByteBuffer dataBuffer, int dataOffset, int dataLength, byte[] outArray,
      ByteBuffer outBuffer, int outOffset, int outLength);

  static native int sealAtRestInto(byte[] key, long storageKey, byte[] label, byte[] dataArray,
      ByteBuffer dataBuffer, int dataOffset, int dataLength, byte[] outArray, ByteBuffer outBuffer,
      int outOffset, int outLength);

  static native int openAtRestInto(byte[] key, long storageKey, byte[] label, byte[] dataArray,
      ByteBuffer dataBuffer, int dataOffset, int dataLength, byte[] outArray, ByteBuffer outBuffer,
      int outOffset, int outLength);

  // The identity.
  static native long identityGenerate();

  static native long identityFromEncrypted(byte[] key, long storageKey, byte[] blob);

  static native void identityFree(long identity);

  static native byte[] identityPublicKey(long identity);

  static native byte[] identitySign(long identity, byte[] message);

  static native boolean verify(byte[] publicKey, byte[] message, byte[] signature);

  static native byte[] identityToEncrypted(long identity, byte[] key, long storageKey);

  // The contact book.
  static native long contactsNew();

  static native long contactsFromEncrypted(byte[] key, long storageKey, byte[] blob);

  static native void contactsFree(long book);

  static native boolean isValidName(String name);

  static native PinCheck contactsVerifyOrPin(long book, String name, byte[] peer);

  static native boolean contactsEstablishRoot(long book, String name, byte[] root);

  static native boolean contactsMarkVerified(long book, String name, byte[] key);

  static native boolean contactsReplaceKey(long book, String name, byte[] peer);

  static native boolean contactsForget(long book, String name);

  static native byte[] contactsRoot(long book, String name);

  static native Contacts.Entry contactsFind(long book, String name);

  static native int contactsCount(long book);

  static native Contacts.Entry[] contactsEntries(long book);

  static native byte[] contactsToEncrypted(long book, byte[] key, long storageKey);

  // The storage key.
  static native long storageKeyGenerate();

  static native long storageKeyFromBytes(byte[] bytes);

  static native byte[] storageKeyCopyBytes(long key);

  static native void storageKeyFree(long key);

  // Key slots. Costs and limits cross as their fields: the time cost and the memory as longs
  // within 0 to 2^32 - 1 (PassphraseCost and PassphraseLimits hold no other), the lanes as an int
  // that is not negative, C reading each as its uint32_t; and the limits' total work as a long that
  // C reads as its uint64_t (-1: 2^64 - 1, no bound in all).
  static native long[] defaultPassphraseCost();

  static native long[] minimumPassphraseCost();

  static native long[] defaultUnlockLimits();

  static native boolean passphraseCostIsBelow(long t, long m, int l, long targetT, long targetM,
      int targetL);

  static native boolean isValidRecoveryCode(String code);

  static native long keySlotsNew(byte[] key, long storageKey);

  static native long keySlotsFromBytes(byte[] bytes);

  static native void keySlotsFree(long slots);

  static native boolean keySlotsAddPassphrase(long slots, byte[] key, long storageKey,
      String passphrase, long t, long m, int l);

  static native String keySlotsAddRecoveryCode(long slots, byte[] key, long storageKey);

  static native boolean keySlotsAddDeviceKey(long slots, byte[] key, long storageKey,
      byte[] deviceKey);

  static native boolean keySlotsRemove(long slots, int index);

  static native int keySlotsCount(long slots);

  static native SlotInfo keySlotsSlot(long slots, int index);

  static native byte[] keySlotsToBytes(long slots);

  static native long keySlotsUnlockWithPassphrase(long slots, String passphrase, long maxT,
      long maxM, int maxL, long maxW);

  static native long keySlotsUnlockWithRecoveryCode(long slots, String code);

  static native long keySlotsUnlockWithDeviceKey(long slots, byte[] deviceKey);

  static native boolean keySlotsChangePassphrase(long slots, String oldPassphrase,
      String newPassphrase, long t, long m, int l, long maxT, long maxM, int maxL, long maxW);

  static native boolean keySlotsRaisePassphraseCost(long slots, String passphrase, long t, long m,
      int l, long maxT, long maxM, int maxL, long maxW);

  // Streams. A stream's lengths and offsets cross as longs that C reads as unsigned; a chunk's
  // span as four longs written into |span| (sealed offset and length, plaintext offset and
  // length). Absent is -1 for a length, 0 for a handle.
  static native long streamSealedSize(long plaintextLen);

  static native long streamPlaintextSize(long sealedLen);

  static native long streamSealerNew(byte[] key, long storageKey, byte[] label, long plaintextLen);

  static native byte[] streamSealerHeader(long sealer);

  static native long streamSealerChunkCount(long sealer);

  static native void streamSealerChunkSpan(long sealer, long index, long[] span);

  static native byte[] streamSealerSealChunk(long sealer, long index, byte[] chunk, int offset,
      int length);

  static native void streamSealerFree(long sealer);

  static native long streamWriterNew(byte[] key, long storageKey, byte[] label);

  static native byte[] streamWriterHeader(long writer);

  static native int streamWriterUpdateSize(long writer, int length);

  static native int streamWriterUpdate(long writer, byte[] data, int offset, int length,
      byte[] out);

  static native int streamWriterFinishSize(long writer);

  static native int streamWriterFinish(long writer, byte[] out);

  static native void streamWriterFree(long writer);

  static native long streamOpenerNew(byte[] key, long storageKey, byte[] label, byte[] header,
      long sealedLen);

  static native long streamOpenerChunkCount(long opener);

  static native long streamOpenerPlaintextSize(long opener);

  static native void streamOpenerChunkSpan(long opener, long index, long[] span);

  static native long streamOpenerChunkAt(long opener, long plaintextOffset);

  // |sealed| and |out| are direct buffers: the chunk is read from sealed[0, sealedLen) and its
  // plaintext written from out[outOffset].
  static native int streamOpenerOpenChunk(long opener, long index, ByteBuffer sealed,
      int sealedLen, ByteBuffer out, int outOffset);

  static native boolean streamOpenerVerifyFinal(long opener, ByteBuffer sealed,
      int sealedLen);

  static native void streamOpenerFree(long opener);

  static native long streamReaderNew(byte[] key, long storageKey, byte[] label);

  static native int streamReaderUpdateSize(long reader, int length);

  static native int streamReaderUpdate(long reader, byte[] data, int offset, int length,
      byte[] out, int outOffset, int outCapacity);

  static native int streamReaderFinishSize(long reader);

  static native int streamReaderFinish(long reader, byte[] out, int outOffset, int outCapacity);

  static native void streamReaderFree(long reader);

  // Paths cross as their bytes in the platform's file name encoding, without a NUL.
  static native boolean streamSealFile(byte[] key, long storageKey, byte[] label, byte[] source,
      byte[] destination, int threads) throws IOException;

  static native boolean streamOpenFile(byte[] key, long storageKey, byte[] label, byte[] source,
      byte[] destination, int threads) throws IOException;
}

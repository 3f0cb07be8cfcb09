package org.kestrom.core.kotlin

import org.junit.jupiter.api.Assertions.assertArrayEquals
import org.junit.jupiter.api.Assertions.assertEquals
import org.junit.jupiter.api.Assertions.assertNull
import org.junit.jupiter.api.Assertions.assertThrows
import org.junit.jupiter.api.Test
import org.kestrom.core.Contacts
import org.kestrom.core.Crypto
import org.kestrom.core.Identity
import org.kestrom.core.KeySlots
import org.kestrom.core.PassphraseCost
import org.kestrom.core.PassphraseLimits
import org.kestrom.core.PinCheck
import org.kestrom.core.StorageKey
import org.kestrom.core.StreamNotVerifiedException
import org.kestrom.core.StreamReader
import org.kestrom.core.StreamWriter
import java.io.ByteArrayInputStream
import java.nio.ByteBuffer
import java.io.ByteArrayOutputStream

/** The package from Kotlin: use { }, the nullable results, when over PinCheck, and a stream. */
class KotlinUseTest {
    private val label = "app/notes-at-rest/v1".toByteArray()

    /** Says what a pin check found. Kotlin 1.3 does not read Java's sealed classes: hence the else. */
    private fun describe(check: PinCheck): String = when (check) {
        is PinCheck.New -> "new"
        is PinCheck.Known -> "known"
        is PinCheck.Changed -> "changed from ${check.pinned().size} bytes"
        else -> error("not a PinCheck of this package: $check")
    }

    @Test
    fun useClosesAndNullableResultsAreChecked() {
        StorageKey.generate().use { key ->
            val envelope = Crypto.sealAtRest(key, label, "a note".toByteArray())
            val opened: ByteArray? = Crypto.openAtRest(key, label, envelope)
            assertEquals("a note", opened?.toString(Charsets.UTF_8))
            StorageKey.generate().use { other ->
                assertNull(Crypto.openAtRest(other, label, envelope))
            }

            val blob = Identity.generate().use { it.toEncrypted(key) }
            val publicKey = Identity.fromEncrypted(key, blob)?.use { it.publicKey() }
                ?: error("the identity does not read back")
            assertEquals(Identity.PUBLIC_KEY_SIZE, publicKey.size)
            assertNull(Identity.fromEncrypted(key, ByteArray(Identity.BLOB_SIZE)))
        }
    }

    /** The caller's buffers from Kotlin: a ByteArray's part and ByteBuffers, -1 for absent. */
    @Test
    fun sealingIntoTheCallersBuffers() {
        StorageKey.generate().use { key ->
            val note = "a note".toByteArray()
            val envelope = ByteArray(Crypto.envelopeSize(note.size))
            assertEquals(envelope.size, Crypto.sealAtRest(key, label, note, 0, note.size, envelope, 0, envelope.size))
            val opened = ByteBuffer.allocateDirect(Crypto.plaintextSize(envelope.size))
            assertEquals(note.size, Crypto.openAtRest(key, label, ByteBuffer.wrap(envelope), opened))
            assertEquals(ByteBuffer.wrap(note), opened.flip())
            envelope[0] = (envelope[0].toInt() xor 1).toByte()
            val part = ByteArray(note.size) { 7 }
            assertEquals(-1, Crypto.openAtRest(key, label, envelope, 0, envelope.size, part, 0, part.size))
            assertArrayEquals(ByteArray(note.size), part)
            assertThrows(IllegalArgumentException::class.java) {
                Crypto.sealAtRest(key, label, note, 0, note.size, part, 0, part.size)
            }
        }
    }

    @Test
    fun whenOverPinCheck() {
        Contacts().use { book ->
            assertEquals("new", describe(book.verifyOrPin("bob", ByteArray(32) { 0xB0.toByte() })))
            assertEquals("known", describe(book.verifyOrPin("bob", ByteArray(32) { 0xB0.toByte() })))
            assertEquals("changed from 32 bytes",
                describe(book.verifyOrPin("bob", ByteArray(32) { 0xB1.toByte() })))
            val root: ByteArray? = book.root("bob")
            assertNull(root)
            assertEquals(listOf("bob"), book.map { it.name() })
        }
    }

    @Test
    fun anUnlockThatFindsNoSlotIsNull() {
        StorageKey.generate().use { key ->
            KeySlots(key).use { slots ->
                val deviceKey = ByteArray(KeySlots.DEVICE_KEY_SIZE) { 7 }
                slots.addDeviceKey(key, deviceKey)
                val unlocked: StorageKey? = slots.unlockWithDeviceKey(ByteArray(32))
                assertNull(unlocked)
                slots.unlockWithDeviceKey(deviceKey)?.use {
                    assertArrayEquals(key.copyBytes(), it.copyBytes())
                } ?: error("the device key does not unlock")
            }
        }
    }

    /** A cost is written with Kotlin's literals; its time cost and memory are Longs, unsigned. */
    @Test
    fun aCostsNumbersAreLongs() {
        assertEquals(PassphraseCost.defaults(), PassphraseCost(3, 65536, 1))
        val memory: Long = PassphraseCost.minimum().memoryKib()
        assertEquals(19456L, memory)
        val limits = PassphraseLimits(0xFFFF_FFFFL, 0xFFFF_FFFFL, 255)
        assertEquals(4294967295L, limits.maxMemoryKib())
        assertThrows(IllegalArgumentException::class.java) { PassphraseLimits(1L shl 32, 1, 1) }
        val extension = PassphraseLimits(3, 32768, 1, 3L * 32768)
        assertEquals(98304L, extension.maxTotalWork().asLong)
        assertEquals(false, limits.maxTotalWork().isPresent)
    }

    /** A stream sealed through use { } and read back with readBytes(); a cut one throws. */
    @Test
    fun aStreamSealsAndOpensWithUse() {
        StorageKey.generate().use { key ->
            val recording = ByteArray(100_000) { (it % 251).toByte() }
            val sealed = ByteArrayOutputStream()
            StreamWriter(key, "app/voice-notes/v1", sealed).use { it.write(recording) }
            val opened = StreamReader(key, "app/voice-notes/v1",
                ByteArrayInputStream(sealed.toByteArray())).use { it.readBytes() }
            assertArrayEquals(recording, opened)
            val cut = sealed.toByteArray().copyOf(sealed.size() - 1)
            assertThrows(StreamNotVerifiedException::class.java) {
                StreamReader(key, "app/voice-notes/v1", ByteArrayInputStream(cut)).use { it.readBytes() }
            }
        }
    }
}

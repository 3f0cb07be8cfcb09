// The program around README.md's Kotlin example: what it leaves to the
// application (its storage key, the blob of its identity, a message), then
// the example in a function of its own.
import org.kestrom.core.*

val key: StorageKey = StorageKey.generate()
val blob: ByteArray = Identity.generate().use { it.toEncrypted(key) }
val message = "prekey 1".toByteArray()

// @examples

fun main() {
    runExamples()
    key.close()
}

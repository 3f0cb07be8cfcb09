// The program around java/README.md's Kotlin examples: what they leave to
// the application (a key file with a passphrase slot, a sealed book, a
// peer's key, what it shows the user), then each example in a function of
// its own, run in the README's order.
import org.kestrom.core.*

val passphrase = "correct horse battery staple"
val alicesKey: ByteArray = Identity.generate().use { it.publicKey() }

// The key file and the book, under one storage key (the passphrase slot at
// the lowest cost, so that the test is quick).
private val files: Pair<ByteArray, ByteArray> = StorageKey.generate().use { key ->
    val keyFile = KeySlots(key).use { slots ->
        slots.addPassphrase(key, passphrase, PassphraseCost.minimum())
        slots.toBytes()
    }
    Pair(keyFile, Contacts().use { it.toEncrypted(key) })
}
val keyFile: ByteArray = files.first
val bookBlob: ByteArray = files.second

fun warn(pinned: ByteArray) = println("the key pinned for alice, ${pinned.size} bytes, has changed")
fun showWrongPassphrase() = println("wrong passphrase")

// @examples

fun main() {
    runExamples()
}

"""What README.md's Python example leaves to the application: its storage key and a peer."""

import kestrom

# The application's storage key, in the library's memory.
storage_key = kestrom.StorageKey.generate()

# A peer: her public key, and the root agreed with her.
with kestrom.Identity.generate() as alice:
    alice_key = alice.public_key
shared_root = bytes(range(32))

"""What python/README.md's examples leave to the application: the user's passphrase, the device
key from the keystore, the files it keeps (in the test's own folder), a peer, a microphone."""

import os

import kestrom

passphrase = "correct horse battery staple"
device_key_from_keystore = bytes([0xD3] * 32)


def show_once(recovery_code: str) -> None:
    print("the recovery code, shown once:", recovery_code)


def write_crash_safely(name: str, blob: bytes) -> None:
    # A stand-in: examples/storage_example.cpp shows the crash-safe write.
    with open(name + ".tmp", "wb") as file:
        file.write(blob)
    os.replace(name + ".tmp", name)


def read(name: str) -> bytes:
    with open(name, "rb") as file:
        return file.read()


# Two keys of a peer (she reinstalled), and the root agreed with her.
with kestrom.Identity.generate() as alice, kestrom.Identity.generate() as alice_again:
    alice_key, alice_new_key = alice.public_key, alice_again.public_key
shared_root = bytes(range(32))

# The storage key of the streams' examples, their files, and a recording as it comes.
storage_key = kestrom.StorageKey.generate()
with open("photo.jpg", "wb") as photo:
    photo.write(os.urandom(200_000))
with open("video.raw", "wb") as video:
    video.write(os.urandom(41_000_000))
kestrom.seal_file(storage_key, b"app/attachments-at-rest/v1", "video.raw", "video.kstream")


def microphone():
    for _ in range(10):
        yield os.urandom(30_000)

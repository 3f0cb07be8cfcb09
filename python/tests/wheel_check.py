"""Run by wheel-install-test in the installed wheel's Python: the libraries loaded are the wheel's.

    python wheel_check.py libraries
        imports kestrom, uses it, and checks from /proc/self/maps that
        libkestrom_core and every library it links that the wheel carries
        were loaded from the wheel's own files, and that no other copy of
        them is mapped: none from the system, none through LD_LIBRARY_PATH.

    python wheel_check.py suite TESTS_DIR [PYTEST_ARGUMENTS...]
        imports the installed kestrom first, so that the suite's `import
        kestrom` is that one and not the source tree's, runs the package's
        suite with pytest, then checks the maps again.

Either exits non-zero, saying why, when a check fails.
"""

from __future__ import annotations

import os
import sys
import sysconfig
from pathlib import Path
from typing import Dict, List

# The libraries the wheel carries, by the start of their file names.
CARRIED = ("libsodium", "libcrypto", "libnettle", "libargon2")
LIBRARY = "libkestrom_core"


def fail(why: str) -> None:
    print(f"wheel_check: {why}", file=sys.stderr)
    sys.exit(1)


def mapped() -> Dict[str, List[Path]]:
    """Gives each library of interest with the files of it that the process has mapped."""
    found: Dict[str, List[Path]] = {name: [] for name in (LIBRARY, *CARRIED)}
    with open("/proc/self/maps", encoding="utf-8") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            if len(fields) < 6 or not fields[5].startswith("/"):
                continue
            path = Path(fields[5].strip())
            for name in found:
                if path.name.startswith((name + ".so", name + "-")) and path not in found[name]:
                    found[name].append(path)
    return found


def check_libraries(allow_system_libcrypto: bool) -> None:
    """Checks that the library and the ones it links were mapped from the wheel alone.

    The interpreter's own ssl and hashlib modules link the system's
    libcrypto; |allow_system_libcrypto| lets a process that imported them
    (pytest does) have that copy mapped beside the wheel's.
    """
    import kestrom
    from kestrom import _library

    site = Path(sysconfig.get_paths()["platlib"]).resolve()
    package = Path(kestrom.__file__).resolve().parent
    if package != site / "kestrom":
        fail(f"kestrom was imported from {package}, not from the wheel's {site / 'kestrom'}")
    libs = site / "kestrom.libs"
    found = mapped()
    expected = package / ("libkestrom_core.so." + kestrom.__version__.split(".")[0])
    if [path.resolve() for path in found[LIBRARY]] != [expected]:
        fail(f"libkestrom_core mapped from {found[LIBRARY]}, not only from {expected}")
    if Path(_library.library_path).resolve() != expected:
        fail(f"the package says it loaded {_library.library_path}, not {expected}")
    for name in CARRIED:
        ours = [path for path in found[name] if path.resolve().parent == libs]
        others = [path for path in found[name] if path.resolve().parent != libs]
        if len(ours) != 1:
            fail(f"{name}: mapped from the wheel's {libs}: {ours}, not exactly once")
        if others and not (name == "libcrypto" and allow_system_libcrypto):
            fail(f"{name}: other copies mapped beside the wheel's: {others}")
        print(f"wheel_check: {name}: {ours[0]}" + (f" (and {others})" if others else ""))
    print(f"wheel_check: {LIBRARY}: {expected}")
    # The wheel's C extension, where it carries one, is the one in use, unless
    # the run asked for ctypes alone.
    extension = package / "_native.abi3.so"
    wanted = extension.exists() and os.environ.get("KESTROM_NATIVE_EXTENSION") != "none"
    if kestrom.NATIVE_EXTENSION is not wanted:
        fail(f"kestrom.NATIVE_EXTENSION is {kestrom.NATIVE_EXTENSION}, not {wanted}")
    if wanted:
        loaded = Path(sys.modules["kestrom._native"].__file__ or "").resolve()
        if loaded != extension:
            fail(f"the extension in use is {loaded}, not the wheel's {extension}")
        print(f"wheel_check: the C extension: {extension}")


def use_the_package() -> None:
    """Calls into every library the wheel carries: sealing, an identity, a passphrase slot."""
    import kestrom

    key = bytes(range(32))
    envelope = kestrom.seal_at_rest(key, b"wheel/check/v1", b"plaintext")
    assert kestrom.open_at_rest(key, b"wheel/check/v1", envelope) == b"plaintext"
    with kestrom.Identity.generate() as me:
        assert kestrom.verify(me.public_key, b"m", me.sign(b"m"))
    with kestrom.StorageKey.generate() as storage_key:
        slots = kestrom.KeySlots(storage_key)
        assert slots.add_passphrase(storage_key, "a passphrase", kestrom.minimum_passphrase_cost())
        unlocked = slots.unlock_with_passphrase("a passphrase")
        assert unlocked is not None
        with unlocked:
            assert unlocked.copy_bytes() == storage_key.copy_bytes()


def main() -> None:
    if sys.argv[1:2] == ["libraries"]:
        use_the_package()
        check_libraries(allow_system_libcrypto=False)
        return
    if sys.argv[1:2] == ["suite"] and len(sys.argv) >= 3:
        import kestrom  # the installed one, before pytest puts the tests' folder on the path

        import pytest

        status = pytest.main(sys.argv[2:])
        if status != 0:
            sys.exit(int(status))
        if sys.modules["kestrom"] is not kestrom:
            fail("the suite imported another kestrom")
        check_libraries(allow_system_libcrypto=True)
        return
    fail("usage: wheel_check.py libraries | suite TESTS_DIR [PYTEST_ARGUMENTS...]")


if __name__ == "__main__":
    main()

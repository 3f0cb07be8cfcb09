"""The wheel that carries libkestrom_core and the package's C extension, tagged for the platform.

Its metadata is in pyproject.toml beside this file. The package's extension,
kestrom/_native.abi3.so, is built on CPython's stable ABI for Python 3.11
and later (Py_LIMITED_API 0x030B0000 in python/native/kestrom_native.c), so
the wheel is cp311-abi3-linux_ARCH: one wheel for every CPython from 3.11,
none for another implementation. Staged without the extension, the package
loads the library through ctypes alone and the wheel is py3-none-linux_ARCH.
Either way it is a platform wheel, whose files all install as platform
files, then made manylinux by auditwheel (scripts/build-wheel).
"""

from pathlib import Path
from typing import Tuple

from setuptools import Distribution, setup
from setuptools.command.bdist_wheel import bdist_wheel

# The oldest CPython whose stable ABI the extension is built for.
ABI3_FROM = "cp311"
EXTENSION = Path(__file__).resolve().parent / "kestrom" / "_native.abi3.so"


class PlatformDistribution(Distribution):
    """A distribution with a binary in it: installed into platlib, and tagged for a platform."""

    def has_ext_modules(self) -> bool:
        return True


class PlatformWheel(bdist_wheel):
    """bdist_wheel for a wheel of CPython's stable ABI (or any Python 3), on one platform."""

    def get_tag(self) -> Tuple[str, str, str]:
        _, _, platform = super().get_tag()
        if EXTENSION.exists():
            return ABI3_FROM, "abi3", platform
        return "py3", "none", platform


setup(distclass=PlatformDistribution, cmdclass={"bdist_wheel": PlatformWheel})

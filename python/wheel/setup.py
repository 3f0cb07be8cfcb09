"""The wheel that carries libkestrom_core: tagged for the platform, for any Python 3.

Its metadata is in pyproject.toml beside this file. The package itself has
no extension module (it loads the library through ctypes), so setuptools
would make a pure wheel, py3-none-any; a wheel with a shared library in it is
a platform wheel, py3-none-linux_ARCH, whose files all install as platform
files, then made manylinux by auditwheel (scripts/build-wheel).
"""

from typing import Tuple

from setuptools import Distribution, setup
from setuptools.command.bdist_wheel import bdist_wheel


class PlatformDistribution(Distribution):
    """A distribution with a binary in it: installed into platlib, and tagged for a platform."""

    def has_ext_modules(self) -> bool:
        return True


class PlatformWheel(bdist_wheel):
    """bdist_wheel for a wheel of any Python 3 and no particular ABI, on one platform."""

    def get_tag(self) -> Tuple[str, str, str]:
        _, _, platform = super().get_tag()
        return "py3", "none", platform


setup(distclass=PlatformDistribution, cmdclass={"bdist_wheel": PlatformWheel})

"""The package's version: the version of the library it was written for."""

__version__ = "0.7.0"

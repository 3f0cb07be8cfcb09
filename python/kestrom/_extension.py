"""The package's C extension, kestrom._native, where there is one: the calls made in a loop.

Sealing, opening (at rest and raw, returning a new buffer or writing into the
caller's), signing and verifying go through the extension, a small module on
CPython's stable ABI, when it is there; everything else, and those too where
it is not, through ctypes. Both paths call the one library that _library
loaded, with the same checks, messages and outcomes.

The extension is looked for

1. at the path in the environment variable KESTROM_NATIVE_EXTENSION, when it
   is set to one (and then only there: a failure to load it is an
   ImportError, never a silent fallback); set to ``none``, the package uses
   ctypes alone (the tests run the suite both ways);
2. else beside the package (``kestrom/_native.abi3.so``, from the wheel or
   ``make install``); where it is missing or cannot be loaded (another
   Python implementation), the package uses ctypes.
"""

from __future__ import annotations

import importlib
import importlib.machinery
import importlib.util
import os
from types import ModuleType
import inspect
from typing import Any, Callable, Optional, TypeVar

from . import _library
from ._arguments import LentKey

ENVIRONMENT_VARIABLE = "KESTROM_NATIVE_EXTENSION"
NONE = "none"


def _from_path(path: str) -> ModuleType:
    """Loads the extension module kestrom._native from |path|, as an extension only.

    Raises ImportError, naming the path, when it cannot be: not there, not a
    shared object, or not this extension.
    """
    name = __package__ + "._native"
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    found = importlib.util.spec_from_file_location(name, path, loader=loader)
    assert found is not None  # importlib describes any path given its loader
    try:
        module = importlib.util.module_from_spec(found)
        loader.exec_module(module)
    except ImportError as error:
        raise ImportError(f"{ENVIRONMENT_VARIABLE}={path}: {error}") from None
    return module


def _load() -> Optional[ModuleType]:
    """Gives the extension, bound to the library, or None for the ctypes path."""
    named = os.environ.get(ENVIRONMENT_VARIABLE)
    if named == NONE:
        return None
    if named:
        module = _from_path(named)
    else:
        try:
            module = importlib.import_module(__package__ + "._native")
        except ImportError:
            return None
    module.bind(os.fsencode(_library.library_path), LentKey, _library.raise_for)
    return module


#: The extension module, or None when the package uses ctypes alone.
native: Any = _load()
#: Whether the calls made in a loop go through the C extension.
NATIVE_EXTENSION: bool = native is not None


_Function = TypeVar("_Function", bound=Callable[..., Any])


def adopt(function: _Function) -> _Function:
    """Gives the extension's function of |function|'s name in its place, where there is one.

    The package's function |function| is the ctypes path, given back as it is
    without the extension. The extension's takes the same arguments (by
    position or keyword) with the same checks, messages and outcomes, and is
    given |function|'s signature and docstring; it is called with no Python
    call around it, which would cost the short calls more than the rest.
    """
    if native is None:
        return function
    signature = inspect.signature(function)
    plain = signature.replace(
        parameters=[p.replace(annotation=p.empty) for p in signature.parameters.values()],
        return_annotation=signature.empty,
    )
    name = function.__name__
    native.document(name, f"{name}{plain}\n--\n\n{inspect.getdoc(function) or ''}")
    adopted: _Function = getattr(native, name)
    return adopted

"""The C interface's own values, for the tests that tie the package's copies of them to C.

Enum values and size macros have no function: they are read from the
project's header, kestrom_core.h. Sizes and texts are read from the library
through a ctypes handle of the tests' own, with prototypes declared here,
so that nothing the package declares or copies is taken on trust.
"""

from __future__ import annotations

import ctypes
import re
from pathlib import Path
from typing import Dict, Set, Tuple

from kestrom import _library

SOURCE_DIR = Path(__file__).resolve().parents[2]
HEADER = SOURCE_DIR / "core" / "include" / "kestrom_core" / "kestrom_core.h"

_TEXT = HEADER.read_text(encoding="utf-8")
# The header without its comments, which quote names and values too.
_CODE = re.sub(r"/\*.*?\*/", "", _TEXT, flags=re.DOTALL)


def enum(name: str) -> Dict[str, int]:
    """Gives the constants of the header's `typedef enum |name|`, each with its value."""
    found = re.search(rf"typedef enum {name} \{{(.*?)\}} {name};", _CODE, flags=re.DOTALL)
    assert found is not None, f"kestrom_core.h has no enum {name}"
    values = dict(
        (constant, int(value))
        for constant, value in re.findall(r"(KESTROM_\w+)\s*=\s*(\d+)", found.group(1))
    )
    assert values, f"the enum {name} has no constant"
    return values


def macro(name: str) -> int:
    """Gives the value of the header's `#define |name| N`."""
    found = re.search(rf"^#define {name} (\d+)\b", _CODE, flags=re.MULTILINE)
    assert found is not None, f"kestrom_core.h defines no {name}"
    return int(found.group(1))


def size_macros() -> Set[str]:
    """Gives the names of the header's numeric macros but its version's: its sizes."""
    defined = re.findall(r"^#define (KESTROM_\w+) \d+\b", _CODE, flags=re.MULTILINE)
    return {name for name in defined if not name.startswith("KESTROM_VERSION")}


# The same library the package loaded, through handles of the tests' own.
_c = ctypes.CDLL(_library.library_path)
_c.kestrom_status_text.restype = ctypes.c_char_p
_c.kestrom_status_text.argtypes = [ctypes.c_int]
_c.kestrom_cost_rule_text.restype = ctypes.c_char_p
_c.kestrom_cost_rule_text.argtypes = [ctypes.c_int]


def size(function: str) -> int:
    """Gives what the library's size function |function| says."""
    call = getattr(_c, function)
    call.restype = ctypes.c_size_t
    call.argtypes = []
    return call()


def status_text(status: int) -> str:
    """Gives kestrom_status_text(|status|)."""
    return _c.kestrom_status_text(status).decode("ascii")


def cost_rule_text(rule: int) -> str:
    """Gives kestrom_cost_rule_text(|rule|)."""
    return _c.kestrom_cost_rule_text(rule).decode("ascii")


class _UnlockLimits(ctypes.Structure):
    _fields_ = [
        ("max_time_cost", ctypes.c_uint32),
        ("max_memory_kib", ctypes.c_uint32),
        ("max_lanes", ctypes.c_uint32),
        ("max_total_work", ctypes.c_uint64),
    ]


class _PassphraseLimits(ctypes.Structure):
    _fields_ = [
        ("max_time_cost", ctypes.c_uint32),
        ("max_memory_kib", ctypes.c_uint32),
        ("max_lanes", ctypes.c_uint32),
    ]


_c.kestrom_default_unlock_limits.restype = _UnlockLimits
_c.kestrom_default_unlock_limits.argtypes = []
_c.kestrom_default_passphrase_limits.restype = _PassphraseLimits
_c.kestrom_default_passphrase_limits.argtypes = []


def default_unlock_limits() -> Tuple[int, int, int, int]:
    """Gives kestrom_default_unlock_limits(), its four fields in order."""
    limits = _c.kestrom_default_unlock_limits()
    return (limits.max_time_cost, limits.max_memory_kib, limits.max_lanes, limits.max_total_work)


def default_passphrase_limits() -> Tuple[int, int, int]:
    """Gives kestrom_default_passphrase_limits(), its three fields in order."""
    limits = _c.kestrom_default_passphrase_limits()
    return (limits.max_time_cost, limits.max_memory_kib, limits.max_lanes)

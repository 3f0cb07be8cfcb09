"""The package itself: its version, how it finds the library, what each status raises."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import types
from pathlib import Path

import pytest

import kestrom
import native
from kestrom import _library


def test_the_package_is_the_version_of_the_library_it_loads() -> None:
    assert kestrom.__version__ == kestrom.version()


@pytest.mark.parametrize(
    "library_version, loads",
    [
        ("0.7.0", True),
        ("0.7.7", True),
        ("0.6.0", False),
        ("0.8.0", False),
        ("1.3.0", False),
        ("0.70.0", False),
        ("", False),
    ],
)
def test_a_library_of_another_major_minor_version_is_refused(
    library_version: str, loads: bool
) -> None:
    assert kestrom.__version__.startswith("0.7.")
    if loads:
        _library.check_version(library_version, "/lib/x.so")
    else:
        says = rf"needs libkestrom_core 0\.7\.x, but /lib/x\.so is version {re.escape(library_version)};"
        with pytest.raises(ImportError, match=says):
            _library.check_version(library_version, "/lib/x.so")


def import_with_library(path: str) -> subprocess.CompletedProcess:
    """Imports the package in a new interpreter, with KESTROM_CORE_LIBRARY set to |path|."""
    environment = dict(os.environ, KESTROM_CORE_LIBRARY=path)
    return subprocess.run(
        [sys.executable, "-c", "import kestrom"], env=environment, capture_output=True, text=True
    )


@pytest.mark.parametrize(
    "path, says",
    [
        ("/nonexistent/libkestrom_core.so.0", "cannot load the kestrom_core shared library"),
        (__file__, "cannot load the kestrom_core shared library"),
        ("libc.so.6", "libc.so.6 is not kestrom_core's C interface: it has no kestrom_version"),
    ],
    ids=["missing", "not a shared library", "another library"],
)
def test_a_library_that_does_not_load_fails_the_import_saying_what_was_tried(
    path: str, says: str
) -> None:
    result = import_with_library(path)
    assert result.returncode != 0
    assert "ImportError" in result.stderr
    assert says in result.stderr
    assert path in result.stderr
    assert "KESTROM_CORE_LIBRARY" in result.stderr


def import_with_extension(value: str) -> subprocess.CompletedProcess:
    """Imports the package in a new interpreter with KESTROM_NATIVE_EXTENSION set to |value|.

    It prints the flag and seals a record both ways, to show the path in use works.
    """
    environment = dict(os.environ, KESTROM_NATIVE_EXTENSION=value)
    program = (
        "import kestrom; print(kestrom.NATIVE_EXTENSION);"
        "out = bytearray(kestrom.ENVELOPE_OVERHEAD + 4);"
        "n = kestrom.seal_at_rest_into(bytes(32), b'l', b'text', out);"
        "assert kestrom.open_at_rest(bytes(32), b'l', bytes(out[:n])) == b'text'"
    )
    return subprocess.run(
        [sys.executable, "-c", program], env=environment, capture_output=True, text=True
    )


def test_the_extension_is_left_out_on_request() -> None:
    result = import_with_extension("none")
    assert (result.returncode, result.stdout) == (0, "False\n"), result.stderr


def test_the_flag_tells_whether_the_extension_is_in_use() -> None:
    # The suite runs with the variable naming the extension (CTest
    # python.package) or "none" (python.package.ctypes); a named one that did
    # not load would have failed the import.
    named = os.environ.get("KESTROM_NATIVE_EXTENSION")
    if named is None:
        pytest.skip("KESTROM_NATIVE_EXTENSION is not set: the extension beside the package, if any")
    assert kestrom.NATIVE_EXTENSION is (named != "none")
    if kestrom.NATIVE_EXTENSION:
        assert import_with_extension(named).stdout == "True\n"


@pytest.mark.parametrize(
    "path",
    ["/nonexistent/_native.abi3.so", __file__, _library.library_path],
    ids=["missing", "not a shared object (a Python file, never run)", "not an extension"],
)
def test_a_named_extension_that_does_not_load_fails_the_import(path: str) -> None:
    result = import_with_extension(path)
    assert result.returncode != 0
    assert f"ImportError: KESTROM_NATIVE_EXTENSION={path}: " in result.stderr


@pytest.fixture
def recorded(monkeypatch: pytest.MonkeyPatch):
    """Gives a function that makes the installation's record say |path|, or removes it (None)."""

    def record(path, carried=False):
        # An installed package has imported its record already, and
        # `from . import _location` finds it as the package's attribute first.
        if path is None:
            monkeypatch.setitem(sys.modules, "kestrom._location", None)  # import fails
            monkeypatch.delattr(kestrom, "_location", raising=False)
        else:
            module = types.ModuleType("kestrom._location")
            module.LIBRARY = path  # type: ignore[attr-defined]
            if carried:
                module.CARRIED = True  # type: ignore[attr-defined]
            monkeypatch.setitem(sys.modules, "kestrom._location", module)
            monkeypatch.setattr(kestrom, "_location", module, raising=False)

    return record


def test_the_environment_variable_is_the_only_place_when_it_is_set(monkeypatch, recorded) -> None:
    recorded("../../../libkestrom_core.so.0")
    monkeypatch.setenv("KESTROM_CORE_LIBRARY", "/opt/k/libkestrom_core.so.0")
    assert _library.candidates() == [("KESTROM_CORE_LIBRARY", "/opt/k/libkestrom_core.so.0")]


def test_the_recorded_place_comes_before_the_system_loader(monkeypatch, recorded) -> None:
    recorded("../../../libkestrom_core.so.0")
    monkeypatch.delenv("KESTROM_CORE_LIBRARY", raising=False)
    package = Path(_library.__file__).resolve().parent
    assert _library.candidates() == [
        ("the location recorded at installation", str(package.parents[2] / "libkestrom_core.so.0")),
        ("the system loader", "libkestrom_core.so.0"),
    ]


def test_a_package_that_carries_its_library_loads_that_one_only(monkeypatch, recorded) -> None:
    # A wheel: its library beside the package, never one the system loader finds.
    recorded("libkestrom_core.so.0", carried=True)
    monkeypatch.delenv("KESTROM_CORE_LIBRARY", raising=False)
    package = Path(_library.__file__).resolve().parent
    assert _library.candidates() == [
        ("the library the package carries", str(package / "libkestrom_core.so.0"))
    ]
    # A library named on purpose still comes first.
    monkeypatch.setenv("KESTROM_CORE_LIBRARY", "/opt/k/libkestrom_core.so.0")
    assert _library.candidates() == [("KESTROM_CORE_LIBRARY", "/opt/k/libkestrom_core.so.0")]


@pytest.mark.parametrize("variable", [None, ""], ids=["unset", "empty"])
def test_without_a_record_or_the_variable_the_system_loader_is_asked(
    monkeypatch, recorded, variable
) -> None:
    recorded(None)
    if variable is None:
        monkeypatch.delenv("KESTROM_CORE_LIBRARY", raising=False)
    else:
        monkeypatch.setenv("KESTROM_CORE_LIBRARY", variable)
    assert _library.candidates() == [("the system loader", "libkestrom_core.so.0")]


# Each status that the package turns into an exception, by its name in the
# header, with what it raises; its value and text come from C.
STATUSES = native.enum("kestrom_status")
RAISES = {
    "KESTROM_ABSENT": (kestrom.KestromError, "op: absent"),
    "KESTROM_INVALID_ARGUMENT": (ValueError, "op: invalid argument"),
    "KESTROM_BUFFER_TOO_SMALL": (kestrom.KestromError, "op: buffer too small"),
    "KESTROM_OUT_OF_MEMORY": (MemoryError, "op: out of memory"),
    "KESTROM_INTERNAL_ERROR": (kestrom.InternalError, "op: internal error"),
    "KESTROM_IO_ERROR": (OSError, "op: a file could not be read or written"),
}


@pytest.mark.parametrize("name", [*RAISES, None], ids=[*RAISES, "a value that is no status"])
def test_each_status_raises_its_exception(name) -> None:
    if name is None:
        status, (error, text) = 99, (kestrom.KestromError, "op: unknown status")
    else:
        status, (error, text) = STATUSES[name], RAISES[name]
    with pytest.raises(error) as raised:
        _library.raise_for(status, "op")
    assert str(raised.value).startswith(text)
    assert str(raised.value).startswith(f"op: {native.status_text(status)}")
    assert not isinstance(raised.value, kestrom.RandomSourceError)
    if isinstance(raised.value, kestrom.KestromError):
        assert raised.value.status == status
    if error is kestrom.InternalError:
        assert str(raised.value) == f"op: {native.status_text(status)}: {_library.fatal_message()}"


def test_a_failed_random_source_raises_its_error_with_the_librarys_text() -> None:
    status = STATUSES["KESTROM_RANDOM_SOURCE_FAILED"]
    with pytest.raises(kestrom.RandomSourceError) as raised:
        _library.raise_for(status, "op")
    assert str(raised.value) == _library.fatal_message()
    assert raised.value.status == status


def test_the_packages_statuses_are_the_headers() -> None:
    # Every status but OK, which raises nothing, is in the table above.
    assert set(STATUSES) == {"KESTROM_OK", "KESTROM_RANDOM_SOURCE_FAILED", *RAISES}
    for name, value in STATUSES.items():
        assert getattr(_library, name[len("KESTROM_") :]) == value, name


def test_the_random_source_and_internal_errors_are_kestrom_errors() -> None:
    assert issubclass(kestrom.RandomSourceError, kestrom.KestromError)
    assert issubclass(kestrom.InternalError, kestrom.KestromError)
    assert issubclass(kestrom.KestromError, Exception)


def test_a_stream_that_stops_verifying_is_an_os_error() -> None:
    # As a damaged compressed file is: plaintext was given out before it.
    assert issubclass(kestrom.StreamError, OSError)
    assert not issubclass(kestrom.StreamError, kestrom.KestromError)

"""The three leak properties of no_secret_leak, through the package.

They are written once, in python/examples/leak_properties.py, which the
install test runs from an installed package too.
"""

from __future__ import annotations

import importlib.util
from pathlib import Path

import pytest

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "leak_properties.py"


def load_example():
    found = importlib.util.spec_from_file_location("leak_properties", EXAMPLE)
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


LEAK_PROPERTIES = load_example().PROPERTIES


@pytest.mark.parametrize("prop", LEAK_PROPERTIES, ids=[p.__name__ for p in LEAK_PROPERTIES])
def test_the_sealed_forms_leak_nothing(prop) -> None:
    prop()

"""examples/whole_api.py, the program that uses every part of the API once, runs to its end.

So the example cannot drift from the API; the wheel's install test checks
its types with mypy --strict too.
"""

from __future__ import annotations

import importlib.util
from pathlib import Path

import pytest

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "whole_api.py"


def test_the_whole_api_example_runs(capsys: pytest.CaptureFixture[str]) -> None:
    found = importlib.util.spec_from_file_location("whole_api", EXAMPLE)
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    module.main()
    assert capsys.readouterr().out == "whole_api: every part of the API: ok\n"

"""Reads the project's test vectors, in core/unit/vectors/, for the package's tests."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

VECTORS = Path(__file__).resolve().parents[2] / "core" / "unit" / "vectors"

# The label of every identity blob: an identity blob is the at-rest envelope
# of the 32-byte seed under it.
IDENTITY_LABEL = b"kestrom/identity-at-rest/v1"


def load(name: str) -> Any:
    """Gives the parsed JSON file |name| of the vectors folder."""
    return json.loads((VECTORS / name).read_text(encoding="utf-8"))


def wycheproof_ids(tests: list) -> list:
    """Gives a pytest id for each Wycheproof test: its tcId."""
    return [f"tcId {test['tcId']}" for test in tests]

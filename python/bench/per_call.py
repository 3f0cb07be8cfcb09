#!/usr/bin/env python3
"""Measures what one call of seal_at_rest and open_at_rest costs from Python, at 64 B and 1 MiB.

Each figure is the median, over --repeat timeit runs, of one run's time per
call; the floor is one ctypes call that does nothing (kestrom_key_size), what
every call of the package pays at least. It takes the package beside it
(python/kestrom), with the library to measure:

    KESTROM_CORE_LIBRARY=build/shared/libkestrom_core.so.0 /usr/bin/python3 python/bench/per_call.py
"""

from __future__ import annotations

import argparse
import statistics
import sys
import timeit
from pathlib import Path
from typing import Callable, List, Tuple

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))  # the package beside it

import kestrom  # noqa: E402
from kestrom import _library  # noqa: E402

KEY = bytes(range(32))
LABEL = b"app/notes-at-rest/v1"
SIZES = [("64 B", 64), ("1 MiB", 1 << 20)]


def per_call(function: Callable[[], object], repeat: int) -> float:
    """Gives the median over |repeat| runs of a run's seconds per call of |function|."""
    timer = timeit.Timer(function)
    number, _ = timer.autorange()  # calls enough for a run of at least 0.2 s
    runs = timer.repeat(repeat=repeat, number=number)
    return statistics.median(runs) / number


def cases() -> List[Tuple[str, str, Callable[[], object]]]:
    """Gives each measured call: its name, its size's name, and the call."""
    measured = []
    for size_name, size in SIZES:
        plaintext = bytes(size)
        envelope = kestrom.seal_at_rest(KEY, LABEL, plaintext)
        measured.append(
            ("seal_at_rest", size_name, lambda p=plaintext: kestrom.seal_at_rest(KEY, LABEL, p))
        )
        measured.append(
            ("open_at_rest", size_name, lambda e=envelope: kestrom.open_at_rest(KEY, LABEL, e))
        )
    measured.append(("ctypes floor", "-", _library.lib.kestrom_key_size))
    return measured


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7, help="timeit runs per figure (default 7)")
    args = parser.parse_args()
    print(f"kestrom {kestrom.__version__}, library {kestrom.version()}: {_library.library_path}")
    print(f"Python {sys.version.split()[0]}; median of {args.repeat} runs\n")
    print(f"{'operation':<14} {'size':>6} {'per call':>12} {'throughput':>12}")
    for name, size_name, function in cases():
        seconds = per_call(function, args.repeat)
        size = dict(SIZES).get(size_name)
        rate = f"{size / seconds / 1e9:.2f} GB/s" if size and size >= 1 << 20 else ""
        print(f"{name:<14} {size_name:>6} {seconds * 1e6:>9.2f} us {rate:>12}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

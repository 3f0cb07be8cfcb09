#!/usr/bin/env python3
"""Measures what one call of seal_at_rest and open_at_rest costs from Python, at 64 B and 1 MiB.

And the rate of seal_file and open_file on a file of 64 MiB, beside the
same C function called straight through ctypes, in the same run.

Each figure is the median, over --repeat timeit runs, of one run's time per
call; the floor is one ctypes call that does nothing (kestrom_key_size), what
every call of the package pays at least. With --c-results, the JSON output
of the C++ benchmark (`make bench` writes build/bench.json), each figure is
shown beside the same call through the C interface, measured there. It takes
the package beside it (python/kestrom), with the library to measure:

    KESTROM_CORE_LIBRARY=build/shared/libkestrom_core.so.0 /usr/bin/python3 python/bench/per_call.py
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import statistics
import sys
import tempfile
import timeit
from pathlib import Path
from typing import Callable, Dict, List, Optional, Tuple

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


_UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def c_call_seconds(path: Optional[str]) -> Dict[Tuple[str, str], float]:
    """Gives, from the C++ benchmark's JSON output at |path|, each C call's median seconds.

    Keyed by (operation, size name); empty when there is no path.
    """
    if path is None:
        return {}
    with open(path, encoding="utf-8") as results:
        runs = json.load(results)["benchmarks"]
    seconds = {}
    for size_name, size in SIZES:
        for operation in ("seal_at_rest", "open_at_rest"):
            wanted = {f"c/{operation}/{size}_median", f"c/{operation}/{size}"}
            for run in runs:
                if run["name"] in wanted:
                    seconds[(operation, size_name)] = run["real_time"] * _UNITS[run["time_unit"]]
    return seconds


STREAM_FILE_SIZE = 64 << 20


def stream_files(repeat: int) -> None:
    """Prints the rate of seal_file and open_file beside their C functions', on a 64 MiB file."""
    with tempfile.TemporaryDirectory() as folder:
        plain, sealed, back = (os.path.join(folder, name) for name in ("plain", "sealed", "back"))
        with open(plain, "wb") as file:
            file.write(os.urandom(STREAM_FILE_SIZE))
        kestrom.seal_file(KEY, LABEL, plain, sealed)
        error = ctypes.c_int()
        c_functions = {
            "seal_file": (_library.lib.kestrom_stream_seal_file, plain, sealed),
            "open_file": (_library.lib.kestrom_stream_open_file, sealed, back),
        }
        print(f"\n{'file to file':<14} {'size':>6} {'Python':>12} {'C call':>12} {'ratio':>8}")
        for name, (c_function, source, destination) in c_functions.items():
            package = getattr(kestrom, name)
            source_bytes, destination_bytes = os.fsencode(source), os.fsencode(destination)

            def through_c() -> None:
                status = c_function(
                    KEY, LABEL, len(LABEL), source_bytes, destination_bytes, 0, ctypes.byref(error)
                )
                assert status == _library.OK

            # Interleaved, so that both meet the same page cache and load.
            python_runs, c_runs = [], []
            for _ in range(repeat):
                python_runs.append(
                    timeit.timeit(lambda: package(KEY, LABEL, source, destination), number=1)
                )
                c_runs.append(timeit.timeit(through_c, number=1))
            python_rate = STREAM_FILE_SIZE / statistics.median(python_runs) / 1e9
            c_rate = STREAM_FILE_SIZE / statistics.median(c_runs) / 1e9
            print(
                f"{name:<14} {'64 MiB':>6} {python_rate:>7.2f} GB/s {c_rate:>7.2f} GB/s"
                f" {python_rate / c_rate:>8.2f}"
            )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7, help="timeit runs per figure (default 7)")
    parser.add_argument(
        "--c-results", metavar="JSON", help="the C++ benchmark's JSON output, for the C calls"
    )
    args = parser.parse_args()
    c_calls = c_call_seconds(args.c_results)
    print(f"kestrom {kestrom.__version__}, library {kestrom.version()}: {_library.library_path}")
    print(f"Python {sys.version.split()[0]}; median of {args.repeat} runs\n")
    print(
        f"{'operation':<14} {'size':>6} {'per call':>12} {'throughput':>12}"
        f" {'C call':>12} {'Python adds':>12}"
    )
    for name, size_name, function in cases():
        seconds = per_call(function, args.repeat)
        size = dict(SIZES).get(size_name)
        rate = f"{size / seconds / 1e9:.2f} GB/s" if size and size >= 1 << 20 else ""
        line = f"{name:<14} {size_name:>6} {seconds * 1e6:>9.2f} us {rate:>12}"
        c_call = c_calls.get((name, size_name))
        if c_call is not None:
            line += f" {c_call * 1e6:>9.2f} us {(seconds - c_call) * 1e6:>9.2f} us"
        print(line)
    stream_files(args.repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Measures what one call of seal_at_rest and open_at_rest costs from Python, beside the C call.

At 64 B and 1 MiB, for the form that returns a new bytes object and the form
that writes into the caller's buffer (seal_at_rest_into, open_at_rest_into),
each set beside the same C function called in C (bench/c_calls.c, in this
process, into one buffer), and against its target:

- at 64 B, the returning form within +1.0 us of the C call, the caller-buffer
  form within +0.3 us;
- at 1 MiB, the caller-buffer form at 0.95 of the C call's rate or more, the
  returning form at 0.9 or more.

Each figure is the median over --rounds rounds of one round's CPU time per
call (the calling thread's), the three of each case measured in turn within
every round, so that all three meet the same machine. Where a figure misses
its target the bench says so, and what it measured of why. Then, as before,
one ctypes call that does nothing (the floor of the ctypes path), and the
rate of seal_file and open_file on a 64 MiB file beside their C functions
called through ctypes.

It takes the package beside it (python/kestrom) with the library to measure,
and the extension and C calls built beside that library (a build's
shared/libkestrom_core.so.0, python/_native.abi3.so and
python/bench/libkestrom_python_c_calls.so), unless --extension and --c-calls
say otherwise; --extension none measures the ctypes path:

    KESTROM_CORE_LIBRARY=build-release/shared/libkestrom_core.so.0 \\
        /usr/bin/python3 python/bench/per_call.py

With --c-results, the JSON output of the C++ benchmark (`make bench` writes
build/bench.json), its figure for each C call is shown too.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import statistics
import sys
import tempfile
import time
import timeit
from pathlib import Path
from typing import Callable, Dict, List, NamedTuple, Optional, Tuple

PACKAGE_DIR = Path(__file__).resolve().parents[1]
KEY = bytes(range(32))
LABEL = b"app/notes-at-rest/v1"
SIZES = [("64 B", 64), ("1 MiB", 1 << 20)]
# Where a figure is a time (small records) or a rate (large ones).
RATE_FROM = 1 << 20
# The targets: what a form may add to the C call's time, or the share of its
# rate it must reach.
ADDS_AT_MOST = {"returning": 1.0e-6, "caller buffer": 0.3e-6}
RATE_AT_LEAST = {"returning": 0.90, "caller buffer": 0.95}
ROUND_SECONDS = 0.02


def build_dir() -> Optional[Path]:
    """Gives the build folder of the library that KESTROM_CORE_LIBRARY names, if it names one."""
    library = os.environ.get("KESTROM_CORE_LIBRARY")
    if not library:
        return None
    return Path(library).resolve().parent.parent


def thread_seconds(statement: str, names: dict, count: int) -> float:
    """Gives the CPU seconds of this thread that |count| runs of |statement| take."""
    return timeit.Timer(statement, globals=names, timer=time.thread_time).timeit(count)


class Case(NamedTuple):
    operation: str
    size_name: str
    size: int
    c_call: Callable[[int], float]  # count -> seconds
    returning: str  # the statement of the returning form
    caller_buffer: str  # the statement of the caller-buffer form
    names: dict


def cases(kestrom, c_calls) -> List[Case]:  # type: ignore[no-untyped-def]
    """Gives each measured case: the C call, and the package's two forms, on the same inputs."""
    made = []
    for size_name, size in SIZES:
        plaintext = bytes(i % 251 for i in range(size))
        envelope = kestrom.seal_at_rest(KEY, LABEL, plaintext)
        sealed_out = bytearray(len(envelope))
        opened_out = bytearray(size)
        for operation, given, out, c_function in (
            ("seal_at_rest", plaintext, sealed_out, c_calls.kestrom_bench_seal_at_rest),
            ("open_at_rest", envelope, opened_out, c_calls.kestrom_bench_open_at_rest),
        ):
            c_out = (ctypes.c_char * len(out))()

            def c_call(count: int, f=c_function, given=given, c_out=c_out) -> float:
                seconds = f(KEY, LABEL, len(LABEL), given, len(given), c_out, len(c_out), count)
                assert seconds >= 0, "the C call failed"
                return float(seconds)

            names = {"kestrom": kestrom, "key": KEY, "label": LABEL, "given": given, "out": out}
            made.append(
                Case(
                    operation,
                    size_name,
                    size,
                    c_call,
                    f"kestrom.{operation}(key, label, given)",
                    f"kestrom.{operation}_into(key, label, given, out)",
                    names,
                )
            )
    return made


def calibrated(c_call: Callable[[int], float]) -> int:
    """Gives a count of calls that the C call spends about ROUND_SECONDS on."""
    count = 1
    while True:
        seconds = c_call(count)
        if seconds >= ROUND_SECONDS or count >= 1 << 24:
            return count
        count = max(count * 2, int(count * ROUND_SECONDS / max(seconds, 1e-9)))


def measure(case: Case, rounds: int) -> Dict[str, float]:
    """Gives the median seconds per call of the C call and of each form, over |rounds| rounds."""
    count = calibrated(case.c_call)
    runs: Dict[str, List[float]] = {"C": [], "returning": [], "caller buffer": []}
    thread_seconds(case.returning, case.names, count)  # warm: the allocator, the caches
    thread_seconds(case.caller_buffer, case.names, count)
    for _ in range(rounds):
        runs["C"].append(case.c_call(count) / count)
        runs["returning"].append(thread_seconds(case.returning, case.names, count) / count)
        runs["caller buffer"].append(thread_seconds(case.caller_buffer, case.names, count) / count)
    return {form: statistics.median(seconds) for form, seconds in runs.items()}


def fresh_output_seconds(kestrom, size: int, rounds: int) -> float:  # type: ignore[no-untyped-def]
    """Gives the median seconds of making a new bytes object of |size| and writing it whole.

    What the returning form pays that the caller-buffer form does not: the
    allocation and the first write of each page of its output (a 1 MiB
    output is a fresh mapping, each page faulted in as the cipher writes it).
    """
    from kestrom import _library

    names = {"output": _library.output, "memset": ctypes.memset, "cast": ctypes.cast,
             "c_char_p": ctypes.c_char_p, "c_void_p": ctypes.c_void_p, "size": size}
    statement = "o = output(size); memset(cast(c_char_p(o), c_void_p).value, 1, size)"
    count = 200
    return statistics.median(thread_seconds(statement, names, count) / count for _ in range(rounds))


def figures(kestrom, c_calls, rounds: int, c_results: Dict[Tuple[str, str], float]) -> bool:  # type: ignore[no-untyped-def]
    """Prints each case against its targets; gives whether every figure met its target."""
    met = True
    header = (
        f"{'operation':<13} {'size':>5}  {'C call':>10}  {'form':<13} {'Python':>10}"
        f"  {'against C':>10}  {'target':>8}"
    )
    print(header)
    for case in cases(kestrom, c_calls):
        medians = measure(case, rounds)
        c_seconds = medians["C"]
        by_rate = case.size >= RATE_FROM
        c_figure = f"{case.size / c_seconds / 1e9:6.2f} GB/s" if by_rate else f"{c_seconds * 1e6:7.3f} us"
        for form in ("returning", "caller buffer"):
            seconds = medians[form]
            if by_rate:
                ratio = c_seconds / seconds
                ok = ratio >= RATE_AT_LEAST[form]
                figure = f"{case.size / seconds / 1e9:6.2f} GB/s"
                against, target = f"{ratio:8.3f} x", f">= {RATE_AT_LEAST[form]:.2f}"
            else:
                adds = seconds - c_seconds
                ok = adds <= ADDS_AT_MOST[form]
                figure = f"{seconds * 1e6:7.3f} us"
                against, target = f"{adds * 1e6:+7.3f} us", f"<= +{ADDS_AT_MOST[form] * 1e6:.1f}"
            print(
                f"{case.operation:<13} {case.size_name:>5}  {c_figure:>10}  {form:<13} {figure:>10}"
                f"  {against:>10}  {target:>8}  {'ok' if ok else 'MISSED'}"
            )
            if not ok:
                met = False
                explain_miss(kestrom, case, form, medians, rounds)
        c_bench = c_results.get((case.operation, case.size_name))
        if c_bench is not None:
            print(f"{'':<13} {'':>5}  (the C++ benchmark's C call: {c_bench * 1e6:.3f} us)")
    return met


def explain_miss(kestrom, case: Case, form: str, medians: Dict[str, float], rounds: int) -> None:  # type: ignore[no-untyped-def]
    """Prints what was measured of why |form| of |case| missed its target."""
    if form == "returning" and case.size >= RATE_FROM:
        fresh = fresh_output_seconds(kestrom, case.size, rounds)
        gap = medians[form] - medians["C"]
        print(
            f"  why: the returning form writes a new {case.size_name} bytes object each call;"
            f" making one and writing it whole alone takes {fresh * 1e6:.1f} us,"
            f" of the {gap * 1e6:.1f} us it adds to the C call"
        )
    elif not kestrom.NATIVE_EXTENSION:
        # The C function called straight through ctypes, its arguments made
        # beforehand: what libffi's conversions cost, against the package's own.
        from kestrom import _library

        function = getattr(_library.lib, f"kestrom_{case.operation}")
        given = case.names["given"]
        buffer = (ctypes.c_char * len(case.names["out"]))()
        names = {"f": function, "key": KEY, "label": LABEL, "ll": len(LABEL), "given": given,
                 "gl": len(given), "out": buffer, "cap": len(buffer),
                 "written": ctypes.byref(ctypes.c_size_t())}
        count = calibrated(case.c_call)
        straight = statistics.median(
            thread_seconds("f(key, label, ll, given, gl, out, cap, written)", names, count) / count
            for _ in range(rounds)
        )
        print(
            f"  why: the ctypes path (no extension). Of the"
            f" {(medians[form] - medians['C']) * 1e6:.3f} us added, the ctypes call itself"
            f" (libffi converting its eight arguments) adds {(straight - medians['C']) * 1e6:.3f}"
            f" us, the package's checks and output handling {(medians[form] - straight) * 1e6:.3f} us"
        )
    else:
        # The extension's function called straight, without the package's
        # Python function around it: what each part adds.
        names = dict(case.names, native=kestrom._extension.native)
        statement = (case.returning if form == "returning" else case.caller_buffer).replace(
            "kestrom.", "native.", 1
        )
        count = calibrated(case.c_call)
        straight = statistics.median(
            thread_seconds(statement, names, count) / count for _ in range(rounds)
        )
        print(
            f"  why: of the {(medians[form] - medians['C']) * 1e6:.3f} us added, the extension's"
            f" call itself adds {(straight - medians['C']) * 1e6:.3f} us (the interpreter's call"
            f" and the buffers borrowed), the package's Python function around it"
            f" {(medians[form] - straight) * 1e6:.3f} us"
        )


def c_call_seconds(path: Optional[str]) -> Dict[Tuple[str, str], float]:
    """Gives, from the C++ benchmark's JSON output at |path|, each C call's median seconds.

    Keyed by (operation, size name); empty when there is no path.
    """
    if path is None:
        return {}
    units = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    with open(path, encoding="utf-8") as results:
        runs = json.load(results)["benchmarks"]
    seconds = {}
    for size_name, size in SIZES:
        for operation in ("seal_at_rest", "open_at_rest"):
            wanted = {f"c/{operation}/{size}_median", f"c/{operation}/{size}"}
            for run in runs:
                if run["name"] in wanted:
                    seconds[(operation, size_name)] = run["real_time"] * units[run["time_unit"]]
    return seconds


STREAM_FILE_SIZE = 64 << 20


def stream_files(kestrom, rounds: int) -> None:  # type: ignore[no-untyped-def]
    """Prints the rate of seal_file and open_file beside their C functions', on a 64 MiB file."""
    from kestrom import _library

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
            for _ in range(rounds):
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
    parser.add_argument("--rounds", type=int, default=11, help="rounds per figure (default 11)")
    parser.add_argument(
        "--extension", help="the extension to measure, or none for ctypes (default: the build's)"
    )
    parser.add_argument("--c-calls", help="libkestrom_python_c_calls.so (default: the build's)")
    parser.add_argument(
        "--c-results", metavar="JSON", help="the C++ benchmark's JSON output, shown beside"
    )
    parser.add_argument("--no-files", action="store_true", help="leave out seal_file and open_file")
    args = parser.parse_args()
    built = build_dir()
    extension = args.extension
    if extension is None and built is not None and (built / "python" / "_native.abi3.so").exists():
        extension = str(built / "python" / "_native.abi3.so")
    if extension is not None:
        os.environ["KESTROM_NATIVE_EXTENSION"] = extension
    c_calls_path = args.c_calls
    if c_calls_path is None and built is not None:
        c_calls_path = str(built / "python" / "bench" / "libkestrom_python_c_calls.so")
    if c_calls_path is None:
        parser.error("no --c-calls, and KESTROM_CORE_LIBRARY names no build folder")

    sys.path.insert(0, str(PACKAGE_DIR))  # the package beside it
    import kestrom
    from kestrom import _library

    c_calls = ctypes.CDLL(c_calls_path)
    for function in (c_calls.kestrom_bench_seal_at_rest, c_calls.kestrom_bench_open_at_rest):
        function.restype = ctypes.c_double
        function.argtypes = [
            ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t,
            ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32,
        ]
    mapped = {
        line.split()[-1]
        for line in Path("/proc/self/maps").read_text().splitlines()
        if "libkestrom_core" in line
    }
    assert len(mapped) == 1, f"more than one libkestrom_core is loaded: {sorted(mapped)}"

    path = "the C extension" if kestrom.NATIVE_EXTENSION else "ctypes (no extension)"
    print(f"kestrom {kestrom.__version__}, library {kestrom.version()}: {_library.library_path}")
    print(f"Python {sys.version.split()[0]}, through {path}; CPU time, median of {args.rounds} rounds\n")
    met = figures(kestrom, c_calls, args.rounds, c_call_seconds(args.c_results))
    floor = statistics.median(
        thread_seconds("f()", {"f": _library.lib.kestrom_key_size}, 100000) / 100000
        for _ in range(args.rounds)
    )
    print(f"\none ctypes call that does nothing (kestrom_key_size): {floor * 1e6:.3f} us")
    if not args.no_files:
        stream_files(kestrom, 5)
    print("\nevery per-call target met" if met else "\nsome per-call target MISSED (above: why)")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())

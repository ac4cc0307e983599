"""Timing helpers of the Python benchmarks under bench/ (imported by name: each benchmark runs as
a script from this folder). Every timing is the best of several runs, the one least disturbed by
the rest of the machine.
"""

from __future__ import annotations

import time
import timeit


def best_seconds(run, repeat: int) -> float:
    """Seconds of the fastest of `repeat` calls of `run()`, garbage collection left on."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def per_call_seconds(statement, number: int, repeat: int, namespace=None) -> float:
    """Seconds per call of `statement` (a callable, or source text run in `namespace`): the best
    of `repeat` timeit runs of `number` calls each."""
    return min(timeit.repeat(statement, number=number, repeat=repeat, globals=namespace)) / number


def per_call_ns(statement, number: int, repeat: int, namespace=None) -> float:
    """per_call_seconds in nanoseconds."""
    return per_call_seconds(statement, number, repeat, namespace) * 1e9


class TwinRows:
    """Rows timing our statement against its dataclass twin's and, optionally, a dict's: per-call
    nanoseconds of each and the ratios ours / twin and ours / dict. The statements run in
    `namespace`, which the caller may extend between rows."""

    def __init__(self, namespace: dict, number: int, repeat: int) -> None:
        self.namespace, self.number, self.repeat = namespace, number, repeat

    def __call__(self, label, ours, twin, as_dict=None, n=None) -> None:
        n = self.number if n is None else n
        ours_ns = per_call_ns(ours, n, self.repeat, self.namespace)
        twin_ns = per_call_ns(twin, n, self.repeat, self.namespace)
        text = f"{label:<44} ours {ours_ns:10.1f} ns   dataclass {twin_ns:10.1f} ns   " \
               f"ratio {ours_ns / twin_ns:5.2f}"
        if as_dict is not None:
            dict_ns = per_call_ns(as_dict, n, self.repeat, self.namespace)
            text += f"   dict {dict_ns:10.1f} ns   ratio {ours_ns / dict_ns:5.2f}"
        print(text)

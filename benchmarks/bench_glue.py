"""Cost of awaiting a trivial coroutine: C++ against pure Python.

    .venv/bin/python benchmarks/bench_glue.py

Python -> C++   `await glue_testmod.trivial_async()` in a Python loop
Python -> Python `await trivial()` (an `async def` returning None) in a Python loop
C++ -> C++      a C++ coroutine awaiting a trivial C++ child in a loop
Python -> Python (the same shape) an `async def` awaiting a trivial child in a loop
Each round runs every case once, in turns (the order reversed every other round); a case's figure is
its median over the rounds, a ratio the median of the two cases' ratio in each round.
"""

import asyncio
import statistics
import time

import glue_testmod as g

N = 200_000
ROUNDS = 15


async def py_trivial():
    return None


async def py_one():
    return 1


async def py_await_children(n):
    total = 0
    for _ in range(n):
        total += await py_one()
    return total


async def timed(make):
    start = time.perf_counter()
    await make()
    return (time.perf_counter() - start) / N


async def loop_cpp():
    for _ in range(N):
        await g.trivial_async()


async def loop_py():
    for _ in range(N):
        await py_trivial()


CASES = {
    "py_cpp": loop_cpp,
    "py_py": loop_py,
    "cpp_cpp": lambda: g.await_trivial_n(N),
    "py_py_children": lambda: py_await_children(N),
}
RATIOS = [
    ("Python->C++ / Python->Python", "py_cpp", "py_py", "target <= 1.6"),
    ("C++->C++    / Python->Python", "cpp_cpp", "py_py_children", "target well below 1"),
]


async def main():
    times = {case: [] for case in CASES}
    for i in range(ROUNDS):
        for case in list(CASES)[:: 1 if i % 2 == 0 else -1]:
            times[case].append(await timed(CASES[case]))
    for case, per_await in times.items():
        print(f"{case:16s} {statistics.median(per_await) * 1e9:8.1f} ns per await")
    for label, case, baseline, target in RATIOS:
        ratio = statistics.median(t / b for t, b in zip(times[case], times[baseline]))
        print(f"{label}: {ratio:.2f}  ({target})")


if __name__ == "__main__":
    asyncio.run(main())

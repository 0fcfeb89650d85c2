"""Cost of awaiting a trivial coroutine: C++ against pure Python.

    .venv/bin/python benchmarks/bench_glue.py

Python -> C++   `await glue_testmod.trivial_async()` in a Python loop
Python -> Python `await trivial()` (an `async def` returning None) in a Python loop
C++ -> C++      a C++ coroutine awaiting a trivial C++ child in a loop
Python -> Python (the same shape) an `async def` awaiting a trivial child in a loop
Ratios are per await, best of several rounds, measured in one run.
"""

import asyncio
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


async def main():
    best = {k: float("inf") for k in ("py_cpp", "py_py", "cpp_cpp", "py_py_children")}
    for _ in range(ROUNDS):
        best["py_cpp"] = min(best["py_cpp"], await timed(loop_cpp))
        best["py_py"] = min(best["py_py"], await timed(loop_py))
        best["cpp_cpp"] = min(best["cpp_cpp"], await timed(lambda: g.await_trivial_n(N)))
        best["py_py_children"] = min(best["py_py_children"], await timed(lambda: py_await_children(N)))
    for k, v in best.items():
        print(f"{k:16s} {v * 1e9:8.1f} ns per await")
    print(f"Python->C++ / Python->Python: {best['py_cpp'] / best['py_py']:.2f}  (target <= 2.5)")
    print(f"C++->C++    / Python->Python: {best['cpp_cpp'] / best['py_py_children']:.2f}  (target well below 1)")


if __name__ == "__main__":
    asyncio.run(main())

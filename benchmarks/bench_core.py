"""Core overheads, as ratios measured in one run.

    .venv/bin/python benchmarks/bench_core.py

1. `import vorn_sandbox` in a fresh interpreter over importing its own
   dependencies alone (pydantic with the names the records use, and the
   pemlo_core logging layer); median of interleaved runs.
2. `create_with_retry` whose first attempt succeeds over awaiting the attempt
   directly; the attempt awaits `asyncio.sleep(0)` once, as a real creation
   awaits its provider.
"""

import asyncio
import statistics
import subprocess
import sys
import time

RUNS = 15
TIMER = "import time; t = time.perf_counter(); {}; print(time.perf_counter() - t)"
PACKAGE = "import vorn_sandbox"
DEPENDENCIES = "import pydantic; from pydantic import BaseModel, ConfigDict, PositiveInt; import pemlo_core.logging"


def import_time(statement):
    out = subprocess.run([sys.executable, "-c", TIMER.format(statement)], capture_output=True, text=True, check=True)
    return float(out.stdout)


def import_ratio():
    ours, deps = [], []
    for _ in range(RUNS):
        ours.append(import_time(PACKAGE))
        deps.append(import_time(DEPENDENCIES))
    return statistics.median(ours), statistics.median(deps)


async def retry_ratio(n=5_000, rounds=25):
    from vorn_sandbox.utils import create_with_retry

    async def attempt():
        await asyncio.sleep(0)
        return 1

    def never(_exc):
        return False

    async def direct():
        start = time.perf_counter()
        for _ in range(n):
            await attempt()
        return time.perf_counter() - start

    async def retried():
        start = time.perf_counter()
        for _ in range(n):
            await create_with_retry(attempt, is_transient=never)
        return time.perf_counter() - start

    best_direct = best_retried = float("inf")
    for _ in range(rounds):
        best_direct = min(best_direct, await direct())
        best_retried = min(best_retried, await retried())
    return best_retried / n, best_direct / n


def main():
    ours, deps = import_ratio()
    print(f"import vorn_sandbox     {ours * 1e3:7.1f} ms")
    print(f"import its dependencies {deps * 1e3:7.1f} ms")
    print(f"import ratio: {ours / deps:.2f}  (target < 1.1)")
    retried, direct = asyncio.run(retry_ratio())
    print(f"create_with_retry, first attempt succeeds {retried * 1e6:7.2f} us")
    print(f"the attempt awaited directly              {direct * 1e6:7.2f} us")
    print(f"retry ratio: {retried / direct:.2f}  (target <= 1.25)")


if __name__ == "__main__":
    main()

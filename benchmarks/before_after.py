"""Two builds of the package measured in one run: each benchmark alternately under both.

    python benchmarks/before_after.py BEFORE_PYTHON AFTER_PYTHON [--rounds N] [bench_glue.py bench_core.py ...]

BEFORE_PYTHON and AFTER_PYTHON are interpreters of virtual environments where the two builds are
installed (for example a clone of an earlier commit set up with scripts/setup.sh). Every ratio line
a benchmark prints ("<what>: <number>  (target ...)") is collected; the medians over the rounds are
printed side by side, with the after/before quotient.
"""

import argparse
import re
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
RATIO = re.compile(r"^(?P<what>[^:]+ratio|[^:]+/[^:]+): (?P<value>[0-9.]+)")


def ratios(python, script):
    out = subprocess.run([python, str(HERE / script)], capture_output=True, text=True, check=True).stdout
    return {m["what"].strip(): float(m["value"]) for line in out.splitlines() if (m := RATIO.match(line))}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("scripts", nargs="*", default=["bench_glue.py", "bench_core.py"])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    for script in args.scripts:
        seen = {"before": {}, "after": {}}
        for _ in range(args.rounds):
            for side in ("before", "after"):
                for what, value in ratios(getattr(args, side), script).items():
                    seen[side].setdefault(what, []).append(value)
        print(script)
        for what in seen["after"]:
            before = statistics.median(seen["before"].get(what, [float("nan")]))
            after = statistics.median(seen["after"][what])
            runs = ", ".join(f"{v:.2f}" for v in seen["after"][what])
            print(f"  {what:40s} before {before:5.2f}  after {after:5.2f}  (after runs: {runs})")
    sys.stdout.flush()


if __name__ == "__main__":
    main()

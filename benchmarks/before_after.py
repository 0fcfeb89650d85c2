"""Two builds of the package measured in one run: each benchmark alternately under both.

    python benchmarks/before_after.py BEFORE_PYTHON AFTER_PYTHON [--rounds N] [bench_glue.py bench_core.py ...]

BEFORE_PYTHON and AFTER_PYTHON are interpreters of virtual environments where the two builds are
installed (for example a clone of an earlier commit set up with scripts/setup.sh). Every ratio a
benchmark prints is collected; the medians over the rounds are printed side by side, with the
after/before quotient. A ratio is a number printed after the name of a quotient:

- a line `<what>: <number>  (target ...)` whose <what> holds a "/" or ends in "ratio"
  ("retry ratio: 1.32", "trivial command / subprocess.run: 12.8"), named <what>;
- inside a row of a table, `<a>/<b> <number>`, `<a> / <b> <number>`, `ratio [<words>] <number>`,
  `<number> x <words>` or `<words> <time> / <time> <unit> = <number>` ("backend/raw 1.046",
  "(backend / raw 0.999;", "ratio 13.5", "42.2 x HTTP round trip", "best calls 10.90 / 10.78 ms = 1.011"),
  named by the row (the text before the row's first gap of two or more spaces, or the heading line
  above an indented row) and the quotient ("x HTTP round trip" for the fourth form).

A benchmark that exits with an error is reported with its last line of error output; the ratios it
printed before that still count.
"""

import argparse
import re
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
NUMBER = r"(?P<value>\d+(?:\.\d+)?)"
WORDS = r"[A-Za-z][\w.+>-]*(?: [A-Za-z][\w.+>-]*)*"
STATED = re.compile(rf"^\s*(?P<what>[^:]*(?:/[^:]*|ratio)):\s+{NUMBER}")
IN_ROW = [
    re.compile(rf"(?P<what>{WORDS}\s*/\s*{WORDS}|ratio(?: {WORDS})?)\s+{NUMBER}\b"),
    re.compile(rf"{NUMBER} (?P<what>x {WORDS})"),
    re.compile(rf"(?P<what>{WORDS}) [\d.]+ / [\d.]+ [a-z]+ = {NUMBER}"),
]
ROW_NAME = re.compile(r"^(?P<row>\S.*?)(?:\s{2,}(?=[A-Za-z])|:?$)")


def spaced(text):
    return " ".join(text.split())


def ratio_lines(text):
    """The ratios in a benchmark's output, by name, in the order printed."""
    found = {}
    heading = ""
    for line in text.splitlines():
        if not line.strip():
            continue
        if stated := STATED.match(line):
            pairs = [(spaced(stated["what"]), stated["value"])]
        else:
            indented = line[0].isspace()
            row = heading if indented else spaced(ROW_NAME.match(line)["row"]).rstrip(":")
            if not indented:
                heading = row
            matches = sorted((m for pattern in IN_ROW for m in pattern.finditer(line)), key=lambda m: m.start())
            pairs = [(spaced(f"{row} {m['what']}"), m["value"]) for m in matches]
        for what, value in pairs:
            name, n = what, 1
            while name in found:
                n += 1
                name = f"{what} #{n}"
            found[name] = float(value)
    return found


def ratios(python, script):
    done = subprocess.run([python, str(HERE / script)], capture_output=True, text=True)
    if done.returncode:
        last = (done.stderr.strip().splitlines() or ["(no error output)"])[-1]
        print(f"  {script} under {python} exited with {done.returncode}: {last}", file=sys.stderr)
    return ratio_lines(done.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("scripts", nargs="*", default=["bench_glue.py", "bench_core.py"])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_intermixed_args()  # the scripts may follow --rounds, as the usage line shows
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
            print(f"  {what:40s} before {before:6.3f}  after {after:6.3f}  after/before {after / before:6.3f}  "
                  f"(after runs: {runs})")
    sys.stdout.flush()


if __name__ == "__main__":
    main()

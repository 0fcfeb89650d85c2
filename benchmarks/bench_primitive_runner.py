"""Measure the primitive runner: the real primitive call, file writes and output capture.

    python benchmarks/bench_primitive_runner.py [--repeat N] [--sizes MIB [MIB ...]] [--launches N]
                                                [--compare RUNNER_FILE]

A primitive is timed as the runner's own cost: the bootstrap program that
`runner_bootstrap` generates is run in this interpreter by exec(compile(...)),
in a namespace that persists, standard output captured, so the runner's compile
counts in every call. It is a long-lived interpreter and not a fresh one because
every backend sends the program through execute_code to a long-lived code
interpreter, where the standard library is imported once and each call pays for
the compile and the run only. What the code channel itself adds is left out: a
Jupyter kernel's shell transforms the cell, keeps its text in its history and
line cache, and so costs time and memory that grow with the cell;
benchmarks/bench_kernel.py measures the cell through IPython's run_cell. A
trivial command and a small file write are timed against subprocess.run of
`true`, interleaved, by their medians. --compare times the same programs
carrying the runner text of RUNNER_FILE beside them, so that both are measured
in one run; for the runner of an earlier commit:

    git show REV:src/vorn_sandbox/primitive_runner.py > /tmp/runner-REV.py

Capture runs in a fresh interpreter that loads the runner from its text, as the
bootstrap does, so that the peak memory it reports is the runner's own. Producers
writing 1 MiB and 64 KiB blocks are each timed against the same producer piped
into cat >/dev/null: the runner asks for 1 MiB pipes, which spare a 1 MiB writer
the waits that cat's 64 KiB pipe imposes. The best of --repeat interleaved runs is
reported, because other load on the machine only ever adds time.
"""

import argparse
import contextlib
import io
import json
import statistics
import subprocess
import sys
import tempfile
import time
import types
from importlib import resources
from pathlib import Path

from vorn_sandbox import primitives
from vorn_sandbox.primitives import build_command_payload, build_file_write_payload, runner_bootstrap

MODULE_NAME = "vorn_sandbox_primitive_runner"
RETENTION_BYTES = 4096
MIB = 1 << 20
BLOCKS = (("1M", MIB), ("64K", 64 << 10))
# Largest multiple of subprocess.run that a trivial command may cost.
COMMAND_TARGET = 18

# The peak is the process's own high-water mark, reset once the runner is
# loaded: a child's maximum resident size would start at its parent's.
CAPTURE_PROGRAM = """
import json, sys, time
def high_water():
    with open("/proc/self/status") as status:
        return int(next(line for line in status if line.startswith("VmHWM:")).split()[1])
source = open(sys.argv[1], encoding="utf-8").read()
runner = {"__name__": %(module)r, "__file__": %(file)r, "_RUNNER_SOURCE": source}
exec(compile(source, %(file)r, "exec"), runner)
runner["_RUNNER_SOURCE"] = source
request = json.loads(sys.argv[2])
with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")
before = high_water()
started = time.perf_counter()
response = runner["run_primitive"](request)
seconds = time.perf_counter() - started
peak = high_water()
print(json.dumps({"seconds": seconds, "before_kib": before, "peak_kib": peak, "response": response}))
""" % {"module": MODULE_NAME, "file": MODULE_NAME + ".py"}


def installed_runner() -> str:
    """The runner text that runner_bootstrap sends."""
    return resources.files("vorn_sandbox").joinpath("primitive_runner.py").read_text(encoding="utf-8")


def command_request(workspace: str, argv: list, limit: int) -> dict:
    return build_command_payload(
        argv, cwd_components=None, env=None, env_allowlist=["PATH"], max_output_bytes=limit, timeout=600.0,
        workspace_root=workspace,
    )


def write_request(workspace: str) -> dict:
    return build_file_write_payload("bench.txt", b"hello world", max_bytes=64, overwrite=True, workspace_root=workspace)


def bootstrap_carrying(request: dict, text: str) -> str:
    """The bootstrap program of `request` as runner_bootstrap builds it for the runner text `text`."""
    with tempfile.TemporaryDirectory() as folder:
        Path(folder, "primitive_runner.py").write_text(text, encoding="utf-8")
        installed = primitives.resources
        primitives.resources = types.SimpleNamespace(files=lambda package: Path(folder))
        try:
            return runner_bootstrap(request)
        finally:
            primitives.resources = installed


def session_call(program: str, key: str):
    """One primitive by exec(compile(...)) in a namespace that persists: compile, execute, read the response line."""
    session = {"__name__": "__main__"}

    def run():
        captured = io.StringIO()
        with contextlib.redirect_stdout(captured):
            exec(compile(program, "<cell>", "exec"), session)
        response = json.loads(captured.getvalue())
        assert response[key] == ("success" if key == "status" else True), response

    return run


def timed(action) -> float:
    started = time.perf_counter()
    action()
    return time.perf_counter() - started


def launches(workspace: str, repeat: int, compare) -> dict:
    """Median seconds of a trivial command and a file write through the bootstrap, and of subprocess.run."""
    requests = {
        "command": (command_request(workspace, ["true"], RETENTION_BYTES), "status"),
        "write": (write_request(workspace), "ok"),
    }
    sides = {name: session_call(runner_bootstrap(request), key) for name, (request, key) in requests.items()}
    if compare is not None:
        for name, (request, key) in requests.items():
            sides["compared " + name] = session_call(bootstrap_carrying(request, compare), key)
    sides["direct"] = lambda: subprocess.run(["true"], check=True)
    return interleaved(sides, repeat)


def interleaved(sides: dict, repeat: int) -> dict:
    """Median seconds of each action over `repeat` rounds that run them all in turn, after one run each."""
    for action in sides.values():
        action()
    times = {name: [] for name in sides}
    for _ in range(repeat):
        for name, action in sides.items():
            times[name].append(timed(action))
    return {name: statistics.median(values) for name, values in times.items()}


def producer(size: int, block: str, block_bytes: int) -> list:
    return ["dd", "if=/dev/zero", "bs=" + block, "count=%d" % (size // block_bytes), "status=none"]


def capture_once(runner_file: str, workspace: str, size: int, argv: list) -> dict:
    request = json.dumps(command_request(workspace, argv, RETENTION_BYTES))
    completed = subprocess.run(
        [sys.executable, "-c", CAPTURE_PROGRAM, runner_file, request], stdout=subprocess.PIPE, check=True
    )
    result = json.loads(completed.stdout)
    response = result["response"]
    assert response["status"] == "success", response
    assert response["stdout_byte_count"] == size and response["stdout_captured_byte_count"] == RETENTION_BYTES
    return result


def cat_once(argv: list) -> float:
    script = " ".join(argv) + " | cat > /dev/null"
    return timed(lambda: subprocess.run(["sh", "-c", script], check=True))


def capture(runner_file: str, workspace: str, size: int, block: tuple, repeat: int) -> dict:
    argv = producer(size, *block)
    runs, cat_times = [], []
    for _ in range(repeat):
        runs.append(capture_once(runner_file, workspace, size, argv))
        cat_times.append(cat_once(argv))
    best = min(runs, key=lambda run: run["seconds"])
    return {
        "size": size,
        "block": block[0],
        "runner_seconds": best["seconds"],
        "cat_seconds": min(cat_times),
        "before_kib": max(run["before_kib"] for run in runs),
        "peak_kib": max(run["peak_kib"] for run in runs),
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="runs per capture measurement (default 3)")
    parser.add_argument("--sizes", type=int, nargs="+", default=[128, 1024], help="capture sizes in MiB")
    parser.add_argument("--launches", type=int, default=30, help="primitives per side (default 30)")
    parser.add_argument("--compare", metavar="RUNNER_FILE", help="also time this runner text in the same programs")
    options = parser.parse_args()
    compare = None
    if options.compare is not None:
        with open(options.compare, encoding="utf-8") as reader:
            compare = reader.read()

    with tempfile.TemporaryDirectory() as workspace, tempfile.NamedTemporaryFile("w", suffix=".py") as runner:
        runner.write(installed_runner())
        runner.flush()
        medians = launches(workspace, options.launches, compare)
        results = [
            capture(runner.name, workspace, size * MIB, block, options.repeat)
            for size in options.sizes
            for block in BLOCKS
        ]

    direct = medians["direct"]
    print("interpreter            %s (%s)" % (sys.executable, sys.version.split()[0]))
    print("primitives run by exec(compile(...)), without what a kernel adds (see benchmarks/bench_kernel.py)")
    print("subprocess.run true    %.2f ms" % (direct * 1e3))
    for name in medians:
        if name != "direct":
            print("%-22s %.2f ms" % (name, medians[name] * 1e3))
    command_ratio = medians["command"] / direct
    print("trivial command by exec / subprocess.run: %.1f  (target %d)" % (command_ratio, COMMAND_TARGET))
    print("file write by exec / subprocess.run: %.1f" % (medians["write"] / direct))
    if compare is not None:
        print("compared trivial command / subprocess.run: %.1f" % (medians["compared command"] / direct))
        print("compared file write / subprocess.run: %.1f" % (medians["compared write"] / direct))
        print("trivial command / compared trivial command: %.2f" % (medians["command"] / medians["compared command"]))
        print("file write / compared file write: %.2f" % (medians["write"] / medians["compared write"]))

    for result in results:
        print(
            "capture %5d MiB in %3s blocks   runner %.2f s (%.0f MiB/s)   cat %.2f s (%.0f MiB/s)   "
            "peak RSS %.1f MiB (loaded %.1f MiB, growth %.1f MiB)"
            % (
                result["size"] / MIB,
                result["block"],
                result["runner_seconds"],
                result["size"] / MIB / result["runner_seconds"],
                result["cat_seconds"],
                result["size"] / MIB / result["cat_seconds"],
                result["peak_kib"] / 1024,
                result["before_kib"] / 1024,
                (result["peak_kib"] - result["before_kib"]) / 1024,
            )
        )
        print(
            "capture %d MiB %s blocks runner / cat: %.2f"
            % (result["size"] / MIB, result["block"], result["runner_seconds"] / result["cat_seconds"])
        )
    within_speed = all(r["runner_seconds"] <= 2 * r["cat_seconds"] for r in results)
    growth = [r["peak_kib"] - r["before_kib"] for r in results]
    flat_memory = max(growth) - min(growth) <= 1024
    lean_launch = command_ratio <= COMMAND_TARGET
    print("target: trivial command by exec within %dx  %s" % (COMMAND_TARGET, "met" if lean_launch else "missed"))
    print("target: capture within 2x cat              %s" % ("met" if within_speed else "missed"))
    print("target: peak memory independent of size    %s" % ("met" if flat_memory else "missed"))
    return 0 if lean_launch and within_speed and flat_memory else 1


if __name__ == "__main__":
    sys.exit(main())

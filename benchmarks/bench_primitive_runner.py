"""Measure the primitive runner: launch overhead, file writes and output capture.

    python benchmarks/bench_primitive_runner.py [--repeat N] [--sizes MIB [MIB ...]] [--launches N]

The trivial command primitive and a small file-write primitive are timed
against subprocess.run of `true`, interleaved, by their medians. Capture runs
in a fresh interpreter that loads the runner from its text, as the bootstrap
does, so that the peak memory it reports is the runner's own; a producer
writing 1 MiB blocks is timed against the same producer piped into
cat >/dev/null. The best of --repeat interleaved runs is reported, because
other load on the machine only ever adds time.
"""

import argparse
import base64
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

RUNNER_PATH = Path(__file__).resolve().parents[1] / "src" / "vorn_sandbox" / "primitive_runner.py"
MODULE_NAME = "vorn_sandbox_primitive_runner"
RETENTION_BYTES = 4096
MIB = 1 << 20

CAPTURE_PROGRAM = """
import json, resource, sys, time
source = open(sys.argv[1], encoding="utf-8").read()
runner = {"__name__": %(module)r, "__file__": %(file)r, "_RUNNER_SOURCE": source}
exec(compile(source, %(file)r, "exec"), runner)
runner["_RUNNER_SOURCE"] = source
request = json.loads(sys.argv[2])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
started = time.perf_counter()
response = runner["run_primitive"](request)
seconds = time.perf_counter() - started
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"seconds": seconds, "before_kib": before, "peak_kib": peak, "response": response}))
""" % {"module": MODULE_NAME, "file": MODULE_NAME + ".py"}


def load_runner() -> dict:
    source = RUNNER_PATH.read_text(encoding="utf-8")
    namespace = {"__name__": MODULE_NAME, "__file__": MODULE_NAME + ".py", "_RUNNER_SOURCE": source}
    exec(compile(source, MODULE_NAME + ".py", "exec"), namespace)
    namespace["_RUNNER_SOURCE"] = source
    return namespace


def command_request(workspace: str, argv: list, limit: int) -> dict:
    return {
        "argv": argv,
        "cwd_components": [],
        "env": {},
        "env_allowlist": ["PATH"],
        "max_output_bytes": limit,
        "operation": "command",
        "timeout": 600.0,
        "workspace_root": workspace,
        "version": 1,
    }


def timed(action) -> float:
    started = time.perf_counter()
    action()
    return time.perf_counter() - started


def write_request(workspace: str) -> dict:
    return {
        "data_b64": base64.b64encode(b"hello world").decode("ascii"),
        "max_bytes": 64,
        "operation": "file_write",
        "overwrite": True,
        "path": "bench.txt",
        "workspace_root": workspace,
        "version": 1,
    }


def launches(workspace: str, repeat: int) -> dict:
    """Median seconds of a trivial command and a file write through the runner, and of subprocess.run."""
    runner = load_runner()
    command = command_request(workspace, ["true"], RETENTION_BYTES)
    write = write_request(workspace)

    def through_runner(request, key):
        def run():
            response = runner["run_primitive"](request)
            assert response[key] == ("success" if key == "status" else True), response

        return run

    sides = {
        "command": through_runner(command, "status"),
        "write": through_runner(write, "ok"),
        "direct": lambda: subprocess.run(["true"], check=True),
    }
    for action in sides.values():
        action()
    times = {name: [] for name in sides}
    for _ in range(repeat):
        for name, action in sides.items():
            times[name].append(timed(action))
    return {name: statistics.median(values) for name, values in times.items()}


def producer(size: int) -> list:
    return ["dd", "if=/dev/zero", "bs=1M", "count=%d" % (size // MIB), "status=none"]


def capture_once(workspace: str, size: int) -> dict:
    argv = producer(size)
    request = json.dumps(command_request(workspace, argv, RETENTION_BYTES))
    completed = subprocess.run(
        [sys.executable, "-c", CAPTURE_PROGRAM, str(RUNNER_PATH), request],
        stdout=subprocess.PIPE,
        check=True,
    )
    result = json.loads(completed.stdout)
    response = result["response"]
    assert response["status"] == "success", response
    assert response["stdout_byte_count"] == size and response["stdout_captured_byte_count"] == RETENTION_BYTES
    return result


def cat_once(size: int) -> float:
    script = " ".join(producer(size)) + " | cat > /dev/null"
    return timed(lambda: subprocess.run(["sh", "-c", script], check=True))


def capture(workspace: str, size: int, repeat: int) -> dict:
    runs, cat_times = [], []
    for _ in range(repeat):
        runs.append(capture_once(workspace, size))
        cat_times.append(cat_once(size))
    best = min(runs, key=lambda run: run["seconds"])
    return {
        "size": size,
        "runner_seconds": best["seconds"],
        "cat_seconds": min(cat_times),
        "before_kib": max(run["before_kib"] for run in runs),
        "peak_kib": max(run["peak_kib"] for run in runs),
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="runs per measurement (default 3)")
    parser.add_argument("--sizes", type=int, nargs="+", default=[128, 1024], help="capture sizes in MiB")
    parser.add_argument("--launches", type=int, default=30, help="primitives per side (default 30)")
    options = parser.parse_args()

    with tempfile.TemporaryDirectory() as workspace:
        medians = launches(workspace, options.launches)
        command_ratio = medians["command"] / medians["direct"]
        print("interpreter            %s (%s)" % (sys.executable, sys.version.split()[0]))
        print(
            "trivial command        runner %.1f ms   subprocess.run %.1f ms   ratio %.1f"
            % (medians["command"] * 1e3, medians["direct"] * 1e3, command_ratio)
        )
        print(
            "file write             runner %.1f ms   subprocess.run %.1f ms   ratio %.1f"
            % (medians["write"] * 1e3, medians["direct"] * 1e3, medians["write"] / medians["direct"])
        )
        results = [capture(workspace, size * MIB, options.repeat) for size in options.sizes]

    for result in results:
        print(
            "capture %5d MiB       runner %.2f s (%.0f MiB/s)   cat %.2f s (%.0f MiB/s)   ratio %.2f   "
            "peak RSS %.1f MiB (loaded %.1f MiB, growth %.1f MiB)"
            % (
                result["size"] / MIB,
                result["runner_seconds"],
                result["size"] / MIB / result["runner_seconds"],
                result["cat_seconds"],
                result["size"] / MIB / result["cat_seconds"],
                result["runner_seconds"] / result["cat_seconds"],
                result["peak_kib"] / 1024,
                result["before_kib"] / 1024,
                (result["peak_kib"] - result["before_kib"]) / 1024,
            )
        )
    within_speed = all(r["runner_seconds"] <= 2 * r["cat_seconds"] for r in results)
    growth = [r["peak_kib"] - r["before_kib"] for r in results]
    flat_memory = max(growth) - min(growth) <= 1024
    lean_launch = command_ratio <= 14
    print("target: trivial command within 14x      %s" % ("met" if lean_launch else "missed"))
    print("target: capture within 2x cat          %s" % ("met" if within_speed else "missed"))
    print("target: peak memory independent of size %s" % ("met" if flat_memory else "missed"))
    return 0 if lean_launch and within_speed and flat_memory else 1


if __name__ == "__main__":
    sys.exit(main())

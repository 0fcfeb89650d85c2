"""Measure a primitive through a kernel: the bootstrap cell run by IPython's run_cell.

    python benchmarks/bench_kernel.py [--launches N] [--rounds N] [--warm-up N] [--cells N]

Needs IPython (the `benchmark` extra). On two providers the code channel is a
Jupyter kernel, whose shell keeps the text of every cell it runs: raw and
transformed in its history, and as lines in the line cache. The cell that
`runner_bootstrap` builds for a trivial command (`true`) runs through
`InteractiveShell.run_cell` with history on, as a kernel runs it, beside
`exec(compile(...))` of the same cell (what bench_primitive_runner.py times),
and each of the two beside the same cell in its earlier form, which carried the
runner text as plain Base64 and compiled it on every call ("plain cell"), so
that both forms are measured in one run.

Time: the four and subprocess.run of `true`, interleaved over --launches
rounds in one shell, by their medians.

Memory kept per primitive: a fresh interpreter runs --warm-up cells, then
--cells more; the growth of its resident set over those (read from
/proc/self/statm after a garbage collection), divided by --cells: what each
call keeps once the interpreter's own caches and allocator have settled. Each
form and channel has an interpreter of its own, the four running at once,
--rounds times; the medians are reported.

Compression levels: for each zlib level, the size of the cell, the time the host
takes to compress the runner (once per runner file) and the time the sandbox
takes to decode it (every call).
"""

import argparse
import ast
import atexit
import base64
import contextlib
import io
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import zlib
from concurrent.futures import ThreadPoolExecutor

import IPython
from bench_primitive_runner import command_request, interleaved, session_call, timed
from IPython.core.interactiveshell import InteractiveShell

from vorn_sandbox import primitives
from vorn_sandbox.primitives import runner_bootstrap

RETENTION_BYTES = 4096
# Largest multiple of subprocess.run that the trivial command may cost through run_cell.
COMMAND_TARGET = 20
# Most resident memory that one primitive may leave in a kernel.
KEPT_TARGET_KIB = 100

# Runs the cell from standard input --warm-up times, then --cells times, and
# prints the resident growth over the latter, in KiB per cell.
KEPT_PROGRAM = """
import contextlib, gc, io, json, os, sys
channel, warm_up, cells = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
cell = sys.stdin.read()
if channel == "run_cell":
    from IPython.core.interactiveshell import InteractiveShell
    shell = InteractiveShell.instance()
    def run():
        shell.run_cell(cell, store_history=True).raise_error()
else:
    session = {"__name__": "__main__"}
    def run():
        exec(compile(cell, "<cell>", "exec"), session)
def primitive():
    with contextlib.redirect_stdout(io.StringIO()) as captured:
        run()
    assert json.loads(captured.getvalue())["status"] == "success", captured.getvalue()
def resident():
    gc.collect()
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
for _ in range(warm_up):
    primitive()
before = resident()
for _ in range(cells):
    primitive()
print(json.dumps({"kib_per_cell": (resident() - before) / cells / 1024}))
"""


def b64decode_call(cell: str) -> ast.Call:
    """The call that decodes the runner's literal in `cell`."""
    calls = [
        node
        for node in ast.walk(ast.parse(cell))
        if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == "b64decode"
    ]
    assert len(calls) == 1
    return calls[0]


def runner_bytes(cell: str) -> bytes:
    """The UTF-8 runner text that `cell` carries."""
    return zlib.decompress(base64.b64decode(ast.literal_eval(b64decode_call(cell).args[0])))


def with_literal(cell: str, data: bytes) -> str:
    """`cell` carrying the Base64 of `data` in place of its own literal."""
    literal = repr(ast.literal_eval(b64decode_call(cell).args[0]))
    assert cell.count(literal) == 1
    return cell.replace(literal, repr(base64.b64encode(data).decode("ascii")))


# The bootstrap in its earlier form: the runner text as plain Base64, compiled on every call.
PLAIN_BOOTSTRAP = """
import base64
_source = base64.b64decode({}).decode("utf-8")
_module_globals = {{"__name__": {}, "__file__": {}, "_RUNNER_SOURCE": _source}}
exec(compile(_source, {}, "exec"), _module_globals)
_module_globals["_RUNNER_SOURCE"] = _source
import json
import os
_request = json.loads({})
if _request.get("workspace_root") is None:
    _request["workspace_root"] = os.getcwd()
print(json.dumps(_module_globals[{}](_request)))
"""


def plain_cell(cell: str, request: dict) -> str:
    """The cell of `request` in its earlier form, carrying the same runner text as `cell`."""
    literal = base64.b64encode(runner_bytes(cell)).decode("ascii")
    module = primitives._RUNNER_MODULE
    return PLAIN_BOOTSTRAP.format(repr(literal), repr(module), repr(module + ".py"), repr(module + ".py"),
                                  repr(json.dumps(request)), repr(primitives._RUNNER_FUNCTION))


def launches(cells: dict, repeat: int) -> dict:
    """Median seconds of each cell through run_cell and exec, and of subprocess.run of `true`."""
    shell = InteractiveShell.instance()

    def through_run_cell(cell):
        def run():
            with contextlib.redirect_stdout(io.StringIO()) as captured:
                shell.run_cell(cell, store_history=True).raise_error()
            assert json.loads(captured.getvalue())["status"] == "success", captured.getvalue()

        return run

    sides = {}
    for form, cell in cells.items():
        sides[form + " run_cell"] = through_run_cell(cell)
        sides[form + " exec"] = session_call(cell, "status")
    sides["subprocess.run"] = lambda: subprocess.run(["true"], check=True)
    return interleaved(sides, repeat)


def kept_once(cell: str, channel: str, warm_up: int, count: int) -> float:
    with tempfile.TemporaryDirectory() as ipython_dir:
        completed = subprocess.run(
            [sys.executable, "-c", KEPT_PROGRAM, channel, str(warm_up), str(count)],
            input=cell.encode("utf-8"),
            stdout=subprocess.PIPE,
            env=dict(os.environ, IPYTHONDIR=ipython_dir),
            check=True,
        )
    return json.loads(completed.stdout)["kib_per_cell"]


def kept(cells: dict, rounds: int, warm_up: int, count: int) -> dict:
    """Median KiB of resident memory that each cell leaves per call, through run_cell and exec."""
    keys = [(form, channel) for form in cells for channel in ("run_cell", "exec")]
    runs = {key: [] for key in keys}
    with ThreadPoolExecutor(len(keys)) as pool:
        for _ in range(rounds):
            measured = pool.map(lambda key: kept_once(cells[key[0]], key[1], warm_up, count), keys)
            for key, kib in zip(keys, measured):
                runs[key].append(kib)
    return {key: statistics.median(values) for key, values in runs.items()}


def best(action, repeat: int = 20) -> float:
    return min(timed(action) for _ in range(repeat))


def levels(cell: str, request: dict) -> list:
    """Per zlib level: cell bytes, seconds to compress the runner, seconds to decode it."""
    text = runner_bytes(cell)
    plain = base64.b64encode(text).decode("ascii")
    rows = [("plain", len(plain_cell(cell, request).encode("utf-8")), None, best(lambda: base64.b64decode(plain).decode("utf-8")))]
    for level in range(1, 10):
        data = zlib.compress(text, level)
        literal = base64.b64encode(data).decode("ascii")
        rows.append(
            (
                "zlib %d" % level,
                len(with_literal(cell, data).encode("utf-8")),
                best(lambda: zlib.compress(text, level)),
                best(lambda: zlib.decompress(base64.b64decode(literal)).decode("utf-8")),
            )
        )
    return rows


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--launches", type=int, default=100, help="timed primitives per side (default 100)")
    parser.add_argument("--rounds", type=int, default=3, help="memory runs per form and channel (default 3)")
    parser.add_argument("--warm-up", type=int, default=200, help="cells before the memory count (default 200)")
    parser.add_argument("--cells", type=int, default=500, help="cells the memory count spans (default 500)")
    options = parser.parse_args()

    # Removed at exit after the shell has closed its history there (atexit
    # runs the shell's clean-up, registered later, first).
    ipython_dir = tempfile.mkdtemp()
    atexit.register(shutil.rmtree, ipython_dir, True)
    os.environ["IPYTHONDIR"] = ipython_dir
    with tempfile.TemporaryDirectory() as workspace:
        request = command_request(workspace, ["true"], RETENTION_BYTES)
        cell = runner_bootstrap(request)
        cells = {"cell": cell, "plain cell": plain_cell(cell, request)}
        table = levels(cell, request)
        medians = launches(cells, options.launches)
        memory = kept(cells, options.rounds, options.warm_up, options.cells)

    direct = medians["subprocess.run"]
    print("interpreter            %s (%s), IPython %s" % (sys.executable, sys.version.split()[0], IPython.__version__))
    for form, text in cells.items():
        print("%-22s %d bytes" % (form, len(text.encode("utf-8"))))
    print("subprocess.run true    %.2f ms" % (direct * 1e3))
    for name, seconds in medians.items():
        if name != "subprocess.run":
            print("%-22s %.2f ms" % (name, seconds * 1e3))
    command_ratio = medians["cell run_cell"] / direct
    print("run_cell / subprocess.run: %.1f  (target %d)" % (command_ratio, COMMAND_TARGET))
    print("exec / subprocess.run: %.1f" % (medians["cell exec"] / direct))
    print("plain cell run_cell / subprocess.run: %.1f" % (medians["plain cell run_cell"] / direct))
    print("plain cell exec / subprocess.run: %.1f" % (medians["plain cell exec"] / direct))
    print("run_cell / plain cell run_cell: %.2f" % (medians["cell run_cell"] / medians["plain cell run_cell"]))

    for (form, channel), kib in memory.items():
        print("%-22s %.1f KiB kept per primitive" % (form + " " + channel, kib))
    print("kept by run_cell / plain cell: %.2f" % (memory["cell", "run_cell"] / memory["plain cell", "run_cell"]))

    print("runner text       cell bytes   compress once   decode per call")
    for name, size, compress, decode in table:
        once = "-" if compress is None else "%.2f ms" % (compress * 1e3)
        print("  %-8s %15d %15s %14.3f ms" % (name, size, once, decode * 1e3))

    lean_launch = command_ratio <= COMMAND_TARGET
    lean_memory = memory["cell", "run_cell"] <= KEPT_TARGET_KIB
    print("target: trivial command through run_cell within %dx    %s" % (COMMAND_TARGET, "met" if lean_launch else "missed"))
    print("target: kept per primitive within %d KiB              %s" % (KEPT_TARGET_KIB, "met" if lean_memory else "missed"))
    return 0 if lean_launch and lean_memory else 1


if __name__ == "__main__":
    sys.exit(main())

"""Many sandboxes at once: N sandboxes created, used and terminated concurrently on one event loop,
through the backends and through the raw client libraries, against the loopback fakes.

    PYTHONPATH=build/<dir>/package python benchmarks/bench_scale.py [--sizes 1 10 100] [--large]
        [--rounds N] [--providers e2b opensandbox] [--before DIR]

Each sandbox is created, runs one cell and one command, and is terminated; the N go through each
phase together (asyncio.gather). Backend: E2BSandbox and OpenSandbox (create, execute_code,
execute_command, terminate). Raw: the client-library calls that the backend makes for the same
work; for OpenSandbox that is Sandbox.create, get_info, the daemon and Jupyter probe commands and
CodeInterpreter.create, then kill and closing both clients. "raw one-config" gives all N sandboxes
one ConnectionConfig, so its TLS context is made once, as the backend's is: that is OpenSandbox's
baseline. "raw" makes a configuration (and a TLS context) for each sandbox and is shown as a
secondary ratio only. E2B's baseline is "raw".

The fakes run in a process of their own and answer every cell and command at once (no process),
so the figures are the client's. Each measured run is a fresh client process: it takes one
sandbox through the whole cycle first (imports, caches, connections), then the N. Per sandbox:
wall time and CPU time of each phase (each begun after a full garbage collection, outside the
figures); resident memory once the N have run their cell and command, and the peak of open
descriptors over the three phases (sampled each time a sandbox finishes a step), as growth over the
process before they were created. Time and CPU are the best of --rounds runs (other load only ever
adds), memory and descriptors the median; the sides take turns. --large
adds N = 500. The soft limit of open descriptors is raised to the hard limit. --before DIR also
runs the backend of another build (its package directory, put first on PYTHONPATH) in the same
run, and prints after / before.
"""

import argparse
import asyncio
import gc
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import timedelta
from pathlib import Path

CODE = "print('hello')"
COMMAND = "echo hello"
IMAGE = "bench"
LIMIT = 30  # seconds, for each cell and command
LIFETIME = 600  # seconds, the session lifetime asked for
PHASES = ("create", "use", "terminate")


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def open_descriptors():
    """The count of open descriptors: the size Linux (6.2 on) gives /proc/self/fd, one cheap stat; where it
    gives 0, its entries less the one that lists them."""
    return os.stat("/proc/self/fd").st_size or len(os.listdir("/proc/self/fd")) - 1


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# --- the fakes, served by a process of their own ------------------------------------------------


async def serve():
    here = Path(__file__).resolve().parent
    sys.path.insert(0, str(here))
    import bench_e2b
    import bench_opensandbox
    from e2b_wire_fake import FakeE2B
    from opensandbox_wire_fake import FakeOpenSandbox

    with tempfile.TemporaryDirectory() as workdir:
        opensandbox = await FakeOpenSandbox(Path(workdir) / "opensandbox").start()
        e2b = await FakeE2B(Path(workdir) / "e2b").start()
        bench_opensandbox.canned_answers(opensandbox)
        bench_e2b.canned_answers(e2b)
        print(json.dumps({"opensandbox": opensandbox.domain, "e2b": e2b.url}), flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)  # until the parent goes
        await opensandbox.close()
        await e2b.close()


# --- one side's sandbox cycle -------------------------------------------------------------------


class Backend:
    """A backend's create, execute_code, execute_command and terminate; ``printed`` is the output that
    the cell and the command report."""

    def __init__(self, open_sandbox, printed):
        self.open, self.printed = open_sandbox, printed

    async def create(self):
        return await self.open()

    async def use(self, sandbox):
        code = await sandbox.execute_code(CODE, timeout=LIMIT)
        command = await sandbox.execute_command(COMMAND, timeout=LIMIT)
        assert (code.stdout, command.stdout) == (self.printed, self.printed), (code, command)

    async def terminate(self, sandbox):
        await sandbox.terminate()


def opensandbox_backend(domain):
    from vorn_sandbox.code_interpreter.opensandbox import OpenSandbox

    return Backend(lambda: OpenSandbox.create(domain=domain, protocol="http", image=IMAGE, use_server_proxy=False,
                                              create_retries=1, sandbox_timeout=LIFETIME), "hello")


def e2b_backend(url):
    from e2b_wire_fake import API_KEY
    from vorn_sandbox.code_interpreter.e2b import E2BSandbox

    return Backend(lambda: E2BSandbox.create(api_key=API_KEY, create_retries=1, sandbox_timeout=LIFETIME, retries=0),
                   "hello\n")


class OpenSandboxRaw:
    """What the backend asks of the libraries, called directly."""

    def __init__(self, domain, *, one_config=False):
        from opensandbox.config import ConnectionConfig

        self.config = lambda: ConnectionConfig(domain=domain, protocol="http", request_timeout=timedelta(seconds=60),
                                               use_server_proxy=False)
        if one_config:
            shared = self.config()
            self.config = lambda: shared

    async def create(self):
        from code_interpreter import CodeInterpreter
        from opensandbox import Sandbox

        sandbox = await Sandbox.create(
            IMAGE, connection_config=self.config(), ready_timeout=timedelta(seconds=60),
            timeout=timedelta(seconds=LIFETIME), skip_health_check=True,
            entrypoint=["bash", "/opt/opensandbox/code-interpreter.sh"],
            env={"JUPYTER_HOST": "http://127.0.0.1:44771", "JUPYTER_TOKEN": "t" * 33})
        await sandbox.get_info()
        await sandbox.commands.run("mkdir -p /files")
        probe = await sandbox.commands.run("curl -sf http://127.0.0.1:44771/api && echo OK || echo FAIL")
        assert probe.logs.stdout[0].text == "OK"
        return sandbox, await CodeInterpreter.create(sandbox=sandbox)

    async def use(self, pair):
        sandbox, interpreter = pair
        code = await interpreter.codes.run(CODE, language="python")
        command = await sandbox.commands.run(COMMAND)
        assert (code.text, command.logs.stdout[0].text) == ("hello", "hello")

    async def terminate(self, pair):
        sandbox, interpreter = pair
        await sandbox.kill()
        await sandbox.close()
        await interpreter.aclose()


class E2BRaw:
    def __init__(self, url):
        from e2b_code_interpreter import AsyncSandbox
        from e2b_wire_fake import API_KEY

        self.open = lambda: AsyncSandbox.create(api_key=API_KEY, timeout=LIFETIME, retries=0)

    async def create(self):
        return await self.open()

    async def use(self, sandbox):
        code = await sandbox.run_code(CODE, language="python", timeout=LIMIT)
        command = await sandbox.commands.run(COMMAND, timeout=LIMIT)
        assert (code.logs.stdout, command.stdout) == (["hello\n"], "hello\n")

    async def terminate(self, sandbox):
        await sandbox.kill()


SIDES = {
    "opensandbox": {"raw": OpenSandboxRaw, "raw one-config": lambda domain: OpenSandboxRaw(domain, one_config=True),
                    "backend": opensandbox_backend},
    "e2b": {"raw": E2BRaw, "backend": e2b_backend},
}
BASELINE = {"opensandbox": "raw one-config", "e2b": "raw"}


async def run_client(provider, side, size, address):
    """One measured run: a warm-up cycle, then ``size`` sandboxes through each phase together."""
    os.environ["OPENSANDBOX_DISABLE_METRICS"] = "1"
    os.environ["E2B_API_URL"] = os.environ["E2B_SANDBOX_URL"] = address
    here = Path(__file__).resolve().parent.parent / "tests" / "code_interpreter"
    sys.path[:0] = [str(here / "e2b"), str(here / "opensandbox")]
    cycle = SIDES[provider][side](address)
    await cycle.terminate(await warm_up(cycle))
    gc.collect()
    descriptors, memory = open_descriptors(), resident_bytes()
    figures, sandboxes, peak = {}, None, descriptors

    async def step(phase, *args):
        nonlocal peak
        result = await getattr(cycle, phase)(*args)
        peak = max(peak, open_descriptors())
        return result

    for phase in PHASES:
        # Each phase starts from a full collection: otherwise the collector's next full pass (its
        # cost the same for both sides, whose live objects are alike) lands in one side's phase or
        # the other's by the chance of its thresholds.
        gc.collect()
        wall, cpu = time.perf_counter(), time.process_time()
        if phase == "create":
            sandboxes = await asyncio.gather(*(step(phase) for _ in range(size)))
        else:
            await asyncio.gather(*(step(phase, sandbox) for sandbox in sandboxes))
        figures[phase] = ((time.perf_counter() - wall) / size, (time.process_time() - cpu) / size)
        if phase == "use":
            figures["memory"] = (resident_bytes() - memory) / size
    figures["descriptors"] = (peak - descriptors) / size
    return figures


async def warm_up(cycle):
    sandbox = await cycle.create()
    await cycle.use(sandbox)
    return sandbox


# --- the parent: servers, runs, figures ----------------------------------------------------------


def measured_run(provider, side, size, address, pythonpath):
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [pythonpath, env.get("PYTHONPATH")]))
    done = subprocess.run([sys.executable, __file__, "--client", provider, side, str(size), address],
                          capture_output=True, text=True, env=env, timeout=900)
    if done.returncode != 0:
        sys.exit(f"{provider} {side} N={size} failed:\n{done.stderr}")
    return json.loads(done.stdout.splitlines()[-1])


def summary(runs):
    best = {phase: [min(run[phase][i] for run in runs) for i in (0, 1)] for phase in PHASES}
    best.update({key: statistics.median(run[key] for run in runs) for key in ("memory", "descriptors")})
    return best


WIDTH = 26  # of the first column


def row(name, figures):
    phases = "".join(f" {figures[p][0] * 1e3:8.2f} {figures[p][1] * 1e3:8.2f}" for p in PHASES)
    return f"  {name:{WIDTH}}{phases} {figures['memory'] / 1024:9.0f} {figures['descriptors']:6.2f}"


def ratio_rows(provider, size, what, figures, baseline):
    name = f"{provider} N={size} {what}"
    cells = "".join(f" {figures[p][0] / baseline[p][0]:8.3f} {figures[p][1] / baseline[p][1]:8.3f}" for p in PHASES)
    memory = figures["memory"] / baseline["memory"] if baseline["memory"] > 0 else float("nan")
    print(f"  {what:{WIDTH}}{cells} {memory:9.3f}")
    return f"{name} create cpu: {figures['create'][1] / baseline['create'][1]:.3f}"


def main(options):
    limit = raise_descriptor_limit()
    sizes = list(options.sizes) + ([500] if options.large and 500 not in options.sizes else [])
    server = subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        addresses = json.loads(server.stdout.readline())
        print(f"descriptor limit {limit}; best of {options.rounds} runs (memory and peak descriptors: median)")
        print(f"  {'per sandbox':{WIDTH}}" + "".join(f" {p + ' ms':>8} {'cpu ms':>8}" for p in PHASES)
              + f" {'mem KiB':>9} {'fds':>6}")
        ratios = []
        for size in sizes:
            for provider in options.providers:
                sides = {side: None for side in SIDES[provider]}
                if options.before:
                    sides["backend, before"] = options.before
                runs = {side: [] for side in sides}
                for _ in range(options.rounds):
                    for side, pythonpath in sides.items():
                        real_side = "backend" if side == "backend, before" else side
                        runs[side].append(measured_run(provider, real_side, size, addresses[provider], pythonpath))
                figures = {side: summary(done) for side, done in runs.items()}
                print(f"{provider}, N = {size}")
                for side, side_figures in figures.items():
                    print(row(side, side_figures))
                print(f"  {'ratios (time, cpu)':{WIDTH}}")
                baseline = BASELINE[provider]
                for side in figures:
                    if side.startswith("backend"):
                        ratios.append(ratio_rows(provider, size, f"{side} / {baseline}", figures[side],
                                                 figures[baseline]))
                if baseline != "raw":  # secondary: against a configuration made for each sandbox
                    ratio_rows(provider, size, "backend / raw", figures["backend"], figures["raw"])
                if options.before:
                    ratios.append(ratio_rows(provider, size, "after / before", figures["backend"],
                                             figures["backend, before"]))
        for line in ratios:
            print(line)
    finally:
        server.stdin.close()
        server.wait(timeout=30)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve"]:
        raise_descriptor_limit()
        asyncio.run(serve())
    elif sys.argv[1:2] == ["--client"]:
        provider, side, size, address = sys.argv[2:6]
        raise_descriptor_limit()
        print(json.dumps(asyncio.run(run_client(provider, side, int(size), address))))
    else:
        parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
        parser.add_argument("--sizes", type=int, nargs="+", default=[1, 10, 100])
        parser.add_argument("--large", action="store_true", help="add N = 500")
        parser.add_argument("--rounds", type=int, default=3)
        parser.add_argument("--providers", nargs="+", choices=sorted(SIDES), default=["e2b", "opensandbox"])
        parser.add_argument("--before", metavar="DIR", help="package directory of another build to compare")
        main(parser.parse_args())

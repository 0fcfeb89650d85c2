"""Code and command execution against a loopback OpenSandbox server: the raw library calls, and the
same operations through the backend.

    PYTHONPATH=build/<dir>/package python benchmarks/bench_opensandbox.py [--rounds N] [--calls N] [--mode M]

Raw: ``interpreter.codes.run`` and ``sandbox.commands.run`` of the opensandbox libraries, the calls
behind ``execute_code`` and ``execute_command``. Backend: ``OpenSandbox.execute_code`` and
``execute_command`` on a sandbox of the same server (skipped while the backend module does not
import). The server is the test suite's fake, in this process on the same loop. In --mode canned
(default) it answers every cell and command at once with a fixed output, so the client side is what
is measured; in --mode process each one is a real process, so one call costs a process start. Each
figure is the best of --rounds runs of --calls calls, the two sides taking turns, because other load
on the machine only ever adds time. Printed: the raw time as a ratio to one plain HTTP round trip to
the same server, and backend / raw.

--mode process needs root: the fake runs each sandbox's processes in a mount namespace under chroot.
"""

import argparse
import asyncio
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "code_interpreter" / "opensandbox"))

import httpx  # noqa: E402
from opensandbox_wire_fake import FakeOpenSandbox  # noqa: E402

CODE = "print('hello')"
COMMAND = "echo hello"
JUPYTER_PROBE = "curl "


def canned_answers(server):
    """Every command and cell answered at once: the Jupyter probe finds the server, COMMAND and CODE
    print what they would, any other command (the creation probes) succeeds without output."""
    server.answer("command", stdout=["OK"], when=lambda seen: seen.body["command"].startswith(JUPYTER_PROBE))
    server.answer("command", stdout=["hello"], when=lambda seen: seen.body["command"] == COMMAND)
    server.answer("command")
    server.answer("code", stdout=["hello"])


async def best(operation, rounds_done, calls):
    start = time.perf_counter()
    for _ in range(calls):
        await operation()
    elapsed = (time.perf_counter() - start) / calls
    rounds_done.append(elapsed)
    return min(rounds_done)


async def raw_side(server):
    from code_interpreter import CodeInterpreter
    from opensandbox import Sandbox

    sandbox = await Sandbox.create("bench", connection_config=server.connection_config(), skip_health_check=True)
    interpreter = await CodeInterpreter.create(sandbox=sandbox)

    async def close():
        await interpreter.aclose()
        await sandbox.kill()
        await sandbox.close()

    async def execute_code():
        execution = await interpreter.codes.run(CODE, language="python")
        assert execution.text == "hello", execution

    async def execute_command():
        execution = await sandbox.commands.run(COMMAND)
        assert execution.exit_code == 0, execution

    return {"execute_code": execute_code, "execute_command": execute_command}, close


async def backend_side(server):
    try:
        from vorn_sandbox.code_interpreter.opensandbox import OpenSandbox
    except ImportError as error:
        print(f"backend half skipped: {error}")
        return None, None
    sandbox = await OpenSandbox.create(domain=server.domain, protocol="http", image="bench", use_server_proxy=False)

    async def execute_code():
        result = await sandbox.execute_code(CODE)
        assert result.stdout == "hello", result

    async def execute_command():
        result = await sandbox.execute_command(COMMAND)
        assert result.stdout == "hello", result

    return {"execute_code": execute_code, "execute_command": execute_command}, sandbox.terminate


async def main(rounds, calls, mode):
    os.environ["OPENSANDBOX_DISABLE_METRICS"] = "1"
    with tempfile.TemporaryDirectory() as workdir:
        server = await FakeOpenSandbox(Path(workdir) / "sandboxes").start()
        if mode == "canned":
            canned_answers(server)
        try:
            async with httpx.AsyncClient() as client:
                ping_times = []

                async def ping():
                    (await client.get(f"http://{server.domain}/api")).raise_for_status()

                for _ in range(rounds):
                    baseline = await best(ping, ping_times, calls * 10)
            raw, close_raw = await raw_side(server)
            backend, close_backend = await backend_side(server)
            try:
                print(f"mode {mode}, best of {rounds} rounds of {calls} calls")
                for name in raw:
                    raw_times, backend_times = [], []
                    for _ in range(rounds):
                        raw_best = await best(raw[name], raw_times, calls)
                        if backend is not None:
                            backend_best = await best(backend[name], backend_times, calls)
                    line = f"{name:16} raw {raw_best * 1e3:8.2f} ms = {raw_best / baseline:7.1f} x HTTP round trip"
                    if backend is not None:
                        line += f" | backend {backend_best * 1e3:8.2f} ms | backend / raw {backend_best / raw_best:.3f}"
                    print(line)
            finally:
                await close_raw()
                if close_backend is not None:
                    await close_backend()
            print(f"HTTP round trip (baseline) {baseline * 1e6:.0f} us")
        finally:
            await server.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, help="calls per round (default 50 canned, 10 process)")
    parser.add_argument("--mode", choices=("canned", "process"), default="canned")
    options = parser.parse_args()
    if options.mode == "process" and os.geteuid() != 0:
        sys.exit("--mode process needs root (the fake's mount namespaces and chroot)")
    calls = options.calls or (50 if options.mode == "canned" else 10)
    asyncio.run(main(options.rounds, calls, options.mode))

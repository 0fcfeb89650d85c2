"""Executing code and commands in an E2B sandbox: the raw e2b library calls, and the same
operations through E2BSandbox, both against the loopback fake of the E2B service.

    PYTHONPATH=build/<dir>/package python benchmarks/bench_e2b.py [--rounds N] [--calls N] [--mode M]

The raw half is `AsyncSandbox.run_code` and `sandbox.commands.run`; the backend half is
`E2BSandbox.execute_code` and `E2BSandbox.execute_command` with the same code, command and limit,
and is skipped while `vorn_sandbox.code_interpreter.e2b` does not import. The fake runs in this
process on the same event loop. In --mode canned (default) it answers at once with a fixed
output, so the client side is what is measured; in --mode process it runs each cell and command as
a real local process. Raw and backend rounds alternate, the best of --rounds runs of --calls calls
of each is kept (other load on the machine only ever adds time), and each operation's time is given
with the ratio backend / raw. The same two exchanges sent as bare HTTP requests (httpx, no e2b
library) are timed as well, as the floor under the raw calls (ratio raw / wire).

Downloads: `E2BSandbox.download_file` of a 16 KiB file, which takes the sandbox's signed address,
against the library's own `sandbox.files.read` of the same file, alternating in the same way; the
"download ratio" line is download_file / files.read (target: at most 3).
"""

import argparse
import asyncio
import json
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "code_interpreter" / "e2b"))

from e2b_wire_fake import (  # noqa: E402
    API_KEY,
    ENVD_PORT,
    JUPYTER_PORT,
    FakeE2B,
    command_end,
    command_output,
    command_start,
    envelope,
    stdout_event,
)

CODE = "print('hello')"
COMMAND = "echo hello"
LIMIT = 30


def canned_answers(fake):
    fake.fail("execute", times=None, events=[stdout_event("hello\n"),
                                             {"type": "number_of_executions", "execution_count": 1}])
    fake.fail("command", times=None, events=[command_start(), command_output(stdout=b"hello\n"), command_end(0), {}])


def raw_operations(sandbox):
    async def execute_code():
        execution = await sandbox.run_code(CODE, language="python", timeout=LIMIT)
        assert execution.logs.stdout == ["hello\n"] and not execution.error

    async def execute_command():
        result = await sandbox.commands.run(COMMAND, timeout=LIMIT)
        assert result.stdout == "hello\n"

    return {"execute_code": execute_code, "execute_command": execute_command}


def wire_operations(client, fake, sandbox):
    """The same two exchanges as bare HTTP requests: the floor under the library."""
    token = fake.sandbox(sandbox.sandbox_id).access_token
    headers = {"E2b-Sandbox-Id": sandbox.sandbox_id, "X-Access-Token": token}
    start = envelope({"process": {"cmd": "/bin/bash", "args": ["-l", "-c", COMMAND]}, "stdin": False})

    async def execute_code():
        async with client.stream("POST", f"{fake.url}/execute", json={"code": CODE, "language": "python"},
                                 headers={**headers, "E2b-Sandbox-Port": str(JUPYTER_PORT)}) as response:
            lines = [json.loads(line) async for line in response.aiter_lines()]
        assert lines[0]["text"] == "hello\n"

    async def execute_command():
        response = await client.post(f"{fake.url}/process.Process/Start", content=start, headers={
            **headers, "E2b-Sandbox-Port": str(ENVD_PORT), "Content-Type": "application/connect+json"})
        assert b"aGVsbG8K" in response.content

    return {"execute_code": execute_code, "execute_command": execute_command}


def backend_operations(backend, success):
    async def execute_code():
        result = await backend.execute_code(CODE, timeout=LIMIT)
        assert result.status is success and result.stdout == "hello\n", result

    async def execute_command():
        result = await backend.execute_command(COMMAND, timeout=LIMIT)
        assert result.status is success and result.stdout == "hello\n", result

    return {"execute_code": execute_code, "execute_command": execute_command}


async def download_ratio(fake, sandbox, backend, rounds, calls):
    """download_file through the signed address against the library's files.read of the same bytes."""
    path, data = "/files/bench.bin", bytes(range(256)) * 64
    for handle in (sandbox, backend.sandbox):
        await handle.files.write(path, data)

    async def read():
        assert await sandbox.files.read(path, format="bytes") == data

    async def download():
        assert await backend.download_file(path) == data

    best = {read: float("inf"), download: float("inf")}
    for operation in best:
        await operation()
    for _ in range(rounds):
        for operation in best:
            best[operation] = min(best[operation], await timed(operation, calls))
    assert not [seen for seen in fake.seen("files.read") if seen.sandbox_id == backend.sandbox_id]
    print(f"files.read (baseline)                {best[read] * 1e3:7.3f} ms")
    print(f"download_file via the signed address {best[download] * 1e3:7.3f} ms")
    print(f"download ratio: {best[download] / best[read]:.2f}  (target <= 3)")


async def timed(operation, calls):
    start = time.perf_counter()
    for _ in range(calls):
        await operation()
    return (time.perf_counter() - start) / calls


async def open_backend():
    """The backend's sandbox and operations, or None while the backend module does not import."""
    try:
        from vorn_sandbox.code_interpreter.e2b import E2BSandbox
        from vorn_sandbox.models import ExecutionStatus
    except ImportError as error:
        print(f"backend half skipped: {error}")
        return None
    backend = await E2BSandbox.create(api_key=API_KEY, retries=0)
    return backend, backend_operations(backend, ExecutionStatus.SUCCESS)


async def main(rounds, calls, mode):
    with tempfile.TemporaryDirectory() as root:
        fake = await FakeE2B(Path(root)).start()
        try:
            os.environ["E2B_API_URL"] = os.environ["E2B_SANDBOX_URL"] = fake.url
            if mode == "canned":
                canned_answers(fake)
            from e2b_code_interpreter import AsyncSandbox

            import httpx

            sandbox = await AsyncSandbox.create(api_key=API_KEY, retries=0)
            client = httpx.AsyncClient()
            halves = {"wire": wire_operations(client, fake, sandbox), "raw": raw_operations(sandbox)}
            opened = await open_backend()
            if opened is not None:
                backend, halves["backend"] = opened
            best = {(half, name): float("inf") for half in halves for name in halves["raw"]}
            for operations in halves.values():  # warm up connections and caches
                for operation in operations.values():
                    await operation()
            for _ in range(rounds):
                for half, operations in halves.items():
                    for name, operation in operations.items():
                        best[half, name] = min(best[half, name], await timed(operation, calls))
            print(f"mode {mode}, best of {rounds} rounds of {calls} calls")
            for name in halves["raw"]:
                wire, raw = best["wire", name], best["raw", name]
                line = f"{name:16} wire {wire * 1e3:7.3f} ms   raw {raw * 1e3:7.3f} ms   raw/wire {raw / wire:5.2f}"
                if "backend" in halves:
                    backend_time = best["backend", name]
                    line += f"   backend {backend_time * 1e3:7.3f} ms   backend/raw {backend_time / raw:5.3f}"
                print(line)
            if opened is not None:
                await download_ratio(fake, sandbox, backend, rounds, calls)
            await client.aclose()
            await sandbox.kill()
            if opened is not None:
                await backend.terminate()
        finally:
            await fake.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=50)
    parser.add_argument("--mode", choices=("canned", "process"), default="canned")
    options = parser.parse_args()
    asyncio.run(main(options.rounds, options.calls, options.mode))

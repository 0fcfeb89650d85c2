"""Host-side cost of one workspace primitive, and the size of its bootstrap program.

    PYTHONPATH=build/<dir>/package python benchmarks/bench_primitives.py [--rounds N] [--calls N]

One primitive is the request, the bootstrap (which reads and encodes the whole
runner every time), the call of a code channel that answers at once with a
runner-shaped response, and the parse into a record. Its time is given as a
ratio to one json.dumps plus json.loads of the same request. The best of
--rounds runs of --calls calls is reported, because other load on the machine
only ever adds time.
"""

import argparse
import asyncio
import json
import time

from vorn_sandbox.code_interpreter import CodeInterpreterSandbox, run_workspace_command, write_workspace_file
from vorn_sandbox.models import ExecutionResult, ExecutionStatus, WorkspaceFileWriteRequest
from vorn_sandbox.primitives import build_command_payload, build_file_write_payload, runner_bootstrap

ARGV = ["python3", "-c", "print('hello')"]
WRITE = WorkspaceFileWriteRequest(relative_path="notes/today.txt", data=b"hello workspace\n", max_bytes=1024)
COMMAND_RESPONSE = {
    "ok": True, "status": "success", "exit_code": 0, "duration_ms": 12, "error": "",
    "stdout_b64": "aGVsbG8K", "stdout_byte_count": 6, "stdout_captured_byte_count": 6, "stdout_truncated": False,
    "stdout_byte_count_complete": True, "stderr_b64": "", "stderr_byte_count": 0, "stderr_captured_byte_count": 0,
    "stderr_truncated": False, "stderr_byte_count_complete": True, "timed_out": False,
}
WRITE_RESPONSE = {"ok": True, "status": "success", "path": "notes/today.txt", "bytes_written": 16,
                  "overwritten": False, "duration_ms": 3, "error": ""}


class InstantChannel(CodeInterpreterSandbox):
    """Answers every program at once with a fixed runner response."""

    def __init__(self, response):
        super().__init__()
        self.result = ExecutionResult.create(ExecutionStatus.SUCCESS, "", stdout=json.dumps(response) + "\n")

    async def execute_code(self, code, timeout=None, files=None, upload_dir=None, on_stdout=None, on_stderr=None,
                           **kwargs):
        return self.result

    async def execute_command(self, cmd, *, env=None, timeout=None):
        raise NotImplementedError

    async def set_timeout(self, seconds):
        pass

    @property
    def sandbox_id(self):
        return "instant"

    async def terminate(self, *, timeout=10):
        pass

    async def download_file(self, file_path, *, timeout=30):
        return None


def command_request():
    return build_command_payload(list(ARGV), cwd_components=None, env=None, env_allowlist=[],
                                 max_output_bytes=1048576, timeout=None, workspace_root=None)


def write_request():
    return build_file_write_payload(WRITE.relative_path, WRITE.data, max_bytes=WRITE.max_bytes,
                                    overwrite=WRITE.overwrite, workspace_root=None)


def best_sync(fn, rounds, calls):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - start) / calls)
    return best


async def best_async(make, rounds, calls):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(calls):
            await make()
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def json_round_trip(request):
    def run():
        json.loads(json.dumps(request))
    return run


async def main(rounds, calls):
    command_channel = InstantChannel(COMMAND_RESPONSE)
    write_channel = InstantChannel(WRITE_RESPONSE)
    rows = [
        ("command", command_request(), lambda: run_workspace_command(command_channel, ARGV)),
        ("file_write", write_request(), lambda: write_workspace_file(write_channel, WRITE)),
    ]
    for name, request, primitive in rows:
        baseline = best_sync(json_round_trip(request), rounds, calls * 20)
        bootstrap = best_sync(lambda: runner_bootstrap(request), rounds, calls)
        whole = await best_async(primitive, rounds, calls)
        size = len(runner_bootstrap(request).encode("utf-8"))
        print(f"{name}:")
        print(f"  json.dumps + json.loads of the request {baseline * 1e6:10.2f} us")
        print(f"  runner_bootstrap alone                 {bootstrap * 1e6:10.2f} us")
        print(f"  one primitive (request .. record)      {whole * 1e6:10.2f} us")
        print(f"  ratio primitive / json round trip      {whole / baseline:10.1f}")
        print(f"  bootstrap program                      {size:10d} bytes")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--calls", type=int, default=500)
    options = parser.parse_args()
    asyncio.run(main(options.rounds, options.calls))

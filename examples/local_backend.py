"""A minimal code-interpreter backend that runs code on this machine, and the workspace primitives over it.

    python examples/local_backend.py

Each execute_code runs the code in a fresh interpreter whose working directory is a temporary
workspace, the way a sandbox's code session would. The primitives need Linux with openat2 and
Landlock ABI 3 or later (the runner refuses elsewhere).
"""

import asyncio
import sys
import tempfile
import time

from vorn_sandbox import ExecutionResult, ExecutionStatus, WorkspaceFileWriteRequest
from vorn_sandbox.code_interpreter import CodeInterpreterSandbox, run_workspace_command, write_workspace_file
from vorn_sandbox.utils import calculate_duration_ms, resolve_timeout


class LocalSandbox(CodeInterpreterSandbox):
    """Runs code and commands as local processes in one workspace directory."""

    def __init__(self, workspace, **kwargs):
        super().__init__(**kwargs)
        self.workspace = workspace

    async def _run(self, argv, code, timeout, stdin=None):
        start = time.time()
        process = await asyncio.create_subprocess_exec(
            *argv, cwd=self.workspace, stdin=asyncio.subprocess.PIPE if stdin else None,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
        try:
            out, err = await asyncio.wait_for(process.communicate(stdin), resolve_timeout(timeout))
        except TimeoutError:
            process.kill()
            await process.wait()
            return ExecutionResult.create(ExecutionStatus.TIMEOUT, code, error=f"timed out after {timeout} s",
                                          duration_ms=calculate_duration_ms(start))
        stdout, stderr = out.decode(), err.decode()
        status = ExecutionStatus.SUCCESS if process.returncode == 0 else ExecutionStatus.ERROR
        return ExecutionResult.create(status, code, stdout, stderr, error="" if process.returncode == 0 else stderr,
                                      duration_ms=calculate_duration_ms(start))

    async def execute_code(self, code, timeout=None, files=None, upload_dir=None, on_stdout=None, on_stderr=None,
                           **kwargs):
        session = "import sys; exec(compile(sys.stdin.read(), '<cell>', 'exec'), {'__name__': '__main__'})"
        return await self._run([sys.executable, "-I", "-c", session], code, timeout, code.encode())

    async def execute_command(self, cmd, *, env=None, timeout=None):
        return await self._run(["/bin/sh", "-c", cmd], cmd, timeout)

    async def set_timeout(self, seconds):
        pass  # a local workspace has no lifetime to renew

    @property
    def sandbox_id(self):
        return self.workspace

    async def terminate(self, *, timeout=10):
        pass

    async def download_file(self, file_path, *, timeout=30):
        try:
            with open(f"{self.workspace}/{file_path}", "rb") as f:
                return f.read()
        except OSError:
            return None


async def main():
    with tempfile.TemporaryDirectory() as workspace:
        sandbox = LocalSandbox(workspace)
        written = await write_workspace_file(
            sandbox, WorkspaceFileWriteRequest(relative_path="src/hello.py", data=b"print('hello')\n", max_bytes=64))
        print("wrote", written.path, written.bytes_written, "bytes")
        result = await run_workspace_command(sandbox, [sys.executable, "src/hello.py"], timeout=10,
                                             max_output_bytes=4096)
        print(result.status.value, result.stdout.strip())
        try:
            await write_workspace_file(
                sandbox, WorkspaceFileWriteRequest(relative_path="../escape.txt", data=b"x", max_bytes=1))
        except ValueError as refused:
            print("refused:", refused)


if __name__ == "__main__":
    asyncio.run(main())

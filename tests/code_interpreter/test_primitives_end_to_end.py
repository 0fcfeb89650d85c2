"""The workspace primitives through the real bootstrap and the real runner.

The code channel runs every program in a fresh interpreter that cannot see the
package, with the workspace as its working directory, the way a sandbox's code
session would; a raised error comes back as an ERROR result.
"""

import asyncio
import sys
import time

import pytest
from code_channel_fakes import ChannelOnlySandbox

from vorn_sandbox.code_interpreter import run_workspace_command, write_workspace_file
from vorn_sandbox.models import (
    CommandResult,
    ExecutionResult,
    ExecutionStatus,
    WorkspaceFileWriteRequest,
    WorkspaceFileWriteResult,
)

SESSION = "import sys; exec(compile(sys.stdin.read(), '<cell>', 'exec'), {'__name__': '__main__'})"


class LocalCodeChannel(ChannelOnlySandbox):
    def __init__(self, cwd, **kwargs):
        super().__init__(**kwargs)
        self.cwd = cwd

    async def execute_code(self, code, timeout=None, files=None, upload_dir=None, on_stdout=None, on_stderr=None,
                           **kwargs):
        process = await asyncio.create_subprocess_exec(
            sys.executable, "-I", "-c", SESSION, cwd=self.cwd,
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
        out, err = await process.communicate(code.encode("utf-8"))
        stdout, stderr = out.decode(), err.decode()
        if process.returncode == 0:
            return ExecutionResult.create(ExecutionStatus.SUCCESS, code, stdout, stderr)
        return ExecutionResult.create(ExecutionStatus.ERROR, code, stdout, stderr, error=stderr.strip().splitlines()[-1])


@pytest.fixture
def workspace(tmp_path):
    root = tmp_path / "workspace"
    (root / "sub").mkdir(parents=True)
    return root


@pytest.fixture
def outside(tmp_path):
    directory = tmp_path / "outside"
    directory.mkdir()
    (directory / "canary").write_bytes(b"canary")
    return directory


@pytest.fixture
def sandbox(workspace):
    return LocalCodeChannel(workspace)


def python(source):
    return [sys.executable, "-I", "-c", source]


async def test_a_command_with_bounded_output_in_a_workspace_directory(sandbox, workspace):
    source = "import os, sys; sys.stdout.write(os.getcwd() + '|' + 'x' * 5000); sys.stderr.write('é')"
    result = await run_workspace_command(sandbox, python(source), cwd_components=("sub",), max_output_bytes=4096,
                                         timeout=20)
    assert isinstance(result, CommandResult)
    assert (result.status, result.exit_code, result.error, result.timed_out) == (ExecutionStatus.SUCCESS, 0, "", False)
    prefix = str(workspace / "sub") + "|"
    assert result.stdout == (prefix + "x" * 5000)[:4096]
    assert (result.stdout_byte_count, result.stdout_captured_byte_count) == (len(prefix) + 5000, 4096)
    assert result.stdout_truncated and result.stdout_byte_count_complete
    assert (result.stderr, result.stderr_byte_count, result.stderr_truncated) == ("é", 2, False)
    assert result.argv == tuple(python(source))


async def test_a_command_that_outlives_its_timeout(sandbox):
    started = time.monotonic()
    result = await run_workspace_command(sandbox, python("import time; time.sleep(30)"), timeout=0.5)
    assert time.monotonic() - started < 15
    assert result.status is ExecutionStatus.TIMEOUT and result.timed_out


async def test_a_refused_command_is_an_error_result(sandbox):
    result = await run_workspace_command(sandbox, [], workspace_root=None)
    assert (result.status, result.exit_code) == (ExecutionStatus.ERROR, 1)
    assert result.error == "ValueError: argv must be a non-empty sequence of strings"


async def test_a_confined_write_and_an_overwrite(sandbox, workspace):
    first = await write_workspace_file(sandbox, WorkspaceFileWriteRequest(relative_path="notes/a.txt", data=b"hello",
                                                                          max_bytes=16))
    assert first == WorkspaceFileWriteResult(bytes_written=5, duration_ms=first.duration_ms, overwritten=False,
                                             path="notes/a.txt")
    assert (workspace / "notes" / "a.txt").read_bytes() == b"hello"

    again = WorkspaceFileWriteRequest(relative_path="notes/a.txt", data=b"bye", max_bytes=16)
    with pytest.raises(ValueError, match="^FileExistsError: destination already exists: notes/a.txt$"):
        await write_workspace_file(sandbox, again)
    assert (workspace / "notes" / "a.txt").read_bytes() == b"hello"

    replaced = await write_workspace_file(sandbox, again.model_copy(update={"overwrite": True}),
                                          workspace_root=str(workspace))
    assert (replaced.bytes_written, replaced.overwritten, replaced.path) == (3, True, "notes/a.txt")
    assert (workspace / "notes" / "a.txt").read_bytes() == b"bye"


BELOW_ROOT = "ValueError: path must remain below the workspace root: "


@pytest.mark.parametrize("path, message", [
    ("../outside/escaped", BELOW_ROOT + "../outside/escaped"),
    ("ABSOLUTE", BELOW_ROOT + "ABSOLUTE"),
    ("link/escaped", "ValueError: symbolic links are not permitted in a workspace path"),
])
async def test_an_escape_is_refused(sandbox, workspace, outside, path, message):
    (workspace / "link").symlink_to(outside, target_is_directory=True)
    path, message = (text.replace("ABSOLUTE", str(outside / "escaped")) for text in (path, message))
    with pytest.raises(ValueError) as caught:
        await write_workspace_file(sandbox, WorkspaceFileWriteRequest(relative_path=path, data=b"x", max_bytes=1))
    assert type(caught.value) is ValueError and str(caught.value) == message
    assert sorted(p.name for p in outside.iterdir()) == ["canary"]
    assert (outside / "canary").read_bytes() == b"canary"

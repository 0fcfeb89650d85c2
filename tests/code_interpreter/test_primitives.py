"""run_workspace_command and write_workspace_file over a scripted code channel."""

import asyncio
import binascii
import json
import subprocess
import sys

import pytest
from code_channel_fakes import ScriptedSandbox, blocked, request_of, responding, success

from vorn_sandbox.code_interpreter import (
    SandboxNotInitializedError,
    SandboxTerminateError,
    Stage,
    run_workspace_command,
    write_workspace_file,
)
from vorn_sandbox.models import CommandResult, ExecutionResult, ExecutionStatus, WorkspaceFileWriteRequest

OK_COMMAND = {"ok": True, "status": "success", "exit_code": 0, "stdout_b64": "aGk=", "stdout_byte_count": 2,
              "stdout_captured_byte_count": 2}
OK_WRITE = {"ok": True, "status": "success", "path": "a.txt", "bytes_written": 5, "overwritten": False,
            "duration_ms": 3, "error": ""}
WRITE = WorkspaceFileWriteRequest(relative_path="a.txt", data=b"hello", max_bytes=5)


def command(sandbox):
    return run_workspace_command(sandbox, ["ls"])


def write(sandbox):
    return write_workspace_file(sandbox, WRITE)


PRIMITIVES = [
    pytest.param(command, OK_COMMAND, "sandbox command primitive failed: ", id="command"),
    pytest.param(write, OK_WRITE, "sandbox file-write primitive failed: ", id="file_write"),
]


def test_exports():
    out = subprocess.run(
        [sys.executable, "-c",
         "import sys, vorn_sandbox.code_interpreter as ci, vorn_sandbox.code_interpreter.primitives as cp; "
         "print(ci.__all__); print(cp.__all__); "
         "print(sorted({m.split('.')[0] for m in sys.modules} & {'e2b', 'e2b_code_interpreter', 'opensandbox', "
         "'code_interpreter', 'aioboto3', 'boto3', 'httpx', 'opentelemetry'}))"],
        capture_output=True, text=True, check=True).stdout.splitlines()
    assert out == [
        "['BaseSandbox', 'CodeInterpreterError', 'CodeInterpreterSandbox', 'SandboxExecutionError', "
        "'SandboxNotInitializedError', 'SandboxStartError', 'SandboxTerminateError', 'Stage', 'TemplateBuildError', "
        "'run_workspace_command', 'write_workspace_file']",
        "['run_workspace_command', 'write_workspace_file']",
        "[]",
    ]


# ---- the call on the code channel ---------------------------------------------------------------


# The code channel is bounded by the command's own limit plus 30 s for the runner; a command
# without a limit leaves the channel without one.
@pytest.mark.parametrize("timeout, sent, channel", [(None, 30.0, 60.0), (0.5, 0.5, 30.5), (-1, -1, 0), (0, 0, 0)])
async def test_the_code_channel_gets_the_bootstrap_and_the_command_limit_with_a_grace(timeout, sent, channel):
    sandbox = ScriptedSandbox(script=[responding(OK_COMMAND)])
    result = await run_workspace_command(sandbox, ["ls", "-l"], cwd_components=("src",), env={"A": "1"},
                                         env_allowlist=("PATH",), timeout=timeout, max_output_bytes=64,
                                         workspace_root="/w")
    [(args, kwargs)] = sandbox.calls
    assert len(args) == 1 and kwargs == {"timeout": channel} and type(kwargs["timeout"]) is type(channel)
    assert request_of(args[0]) == {"argv": ["ls", "-l"], "cwd_components": ["src"], "env": {"A": "1"},
                                   "env_allowlist": ["PATH"], "max_output_bytes": 64, "operation": "command",
                                   "timeout": sent, "workspace_root": "/w", "version": 1}
    assert result == CommandResult(argv=("ls", "-l"), status=ExecutionStatus.SUCCESS, exit_code=0, stdout="hi",
                                   stdout_byte_count=2, stdout_captured_byte_count=2, stdout_truncated=False,
                                   stderr_byte_count=0, stderr_captured_byte_count=0, stderr_truncated=False)


async def test_the_write_request_carries_the_record_fields():
    sandbox = ScriptedSandbox(script=[responding(OK_WRITE)])
    request = WorkspaceFileWriteRequest(relative_path="notes/a.txt", data=b"hello", max_bytes=9, overwrite=True)
    result = await write_workspace_file(sandbox, request, workspace_root="/w")
    [(args, kwargs)] = sandbox.calls
    assert kwargs == {"timeout": 60.0}
    assert request_of(args[0]) == {"data_b64": "aGVsbG8=", "max_bytes": 9, "operation": "file_write",
                                   "overwrite": True, "path": "notes/a.txt", "workspace_root": "/w", "version": 1}
    assert (result.path, result.bytes_written, result.overwritten, result.duration_ms) == ("notes/a.txt", 5, False, 3)


async def test_defaults_leave_the_workspace_root_to_the_sandbox():
    sandbox = ScriptedSandbox(script=[responding(OK_COMMAND)])
    await run_workspace_command(sandbox, ["ls"])
    request = request_of(sandbox.calls[0][0][0])
    assert (request["env_allowlist"], request["timeout"], request["max_output_bytes"]) == ([], 30.0, 1048576)
    assert request["workspace_root"] is None


async def test_argv_is_copied_when_the_call_starts():
    argv = ["echo", "a"]

    async def mutate(code):
        argv.append("late")
        return responding(OK_COMMAND)

    sandbox = ScriptedSandbox(script=[mutate, responding(OK_COMMAND)])
    assert (await run_workspace_command(sandbox, argv)).argv == ("echo", "a")
    assert (await run_workspace_command(sandbox, (x for x in ("x", "y")))).argv == ("x", "y")


@pytest.mark.parametrize("call", [
    lambda s: run_workspace_command(s, ["ls"], max_output_bytes=1048577),
    lambda s: run_workspace_command(s, ["ls"], cwd_components="a/b"),
    lambda s: run_workspace_command(s, ["ls"], timeout=float("nan")),
    lambda s: write_workspace_file(s, WorkspaceFileWriteRequest(relative_path="a", data=b"x", max_bytes=16777217)),
    lambda s: write_workspace_file(s, WorkspaceFileWriteRequest.model_construct(relative_path="a", data=b"xx",
                                                                               max_bytes=1, overwrite=False)),
])
async def test_builder_rejections_reach_the_caller_before_anything_runs(call):
    sandbox = ScriptedSandbox()
    with pytest.raises(ValueError) as caught:
        await call(sandbox)
    assert not str(caught.value).startswith("sandbox ")
    assert sandbox.calls == [] and sandbox.terminate_calls == []


async def test_an_allowlist_of_none_is_refused_by_the_copy():
    sandbox = ScriptedSandbox()
    with pytest.raises(TypeError):
        await run_workspace_command(sandbox, ["ls"], env_allowlist=None)
    assert sandbox.calls == []


# ---- the response line ------------------------------------------------------------------------------

LINE = json.dumps(OK_COMMAND)


@pytest.mark.parametrize("stdout", [
    "progress\n" + LINE + "\n\n",
    LINE,
    "a\rb\r\n" + LINE + "\x0bnoise",
    "x\u2028" + LINE + "\x1cy\x85z",
    "  " + LINE + "\n" + LINE,
])
async def test_the_single_line_beginning_with_a_brace_is_the_response(stdout):
    sandbox = ScriptedSandbox(script=[success(stdout)])
    assert (await run_workspace_command(sandbox, ["ls"])).stdout == "hi"


@pytest.mark.parametrize("stdout", ["", "no response\n", "  " + LINE, LINE + "\n" + LINE, LINE + "\n{}"])
async def test_not_exactly_one_response_line(stdout):
    sandbox = ScriptedSandbox(script=[success(stdout)])
    with pytest.raises(ValueError) as caught:
        await run_workspace_command(sandbox, ["ls"])
    assert str(caught.value) == "expected exactly one JSON primitive response from sandbox output"


@pytest.mark.parametrize("line", ["{not json", LINE + " trailing", "{\"a\": 1} {}"])
async def test_a_malformed_response_line(line):
    sandbox = ScriptedSandbox(script=[success(line + "\n")])
    with pytest.raises(ValueError) as caught:
        await run_workspace_command(sandbox, ["ls"])
    assert str(caught.value) == "malformed JSON primitive response from sandbox"
    assert isinstance(caught.value.__cause__, json.JSONDecodeError)


@pytest.mark.parametrize("result, message", [
    (ExecutionResult.create(ExecutionStatus.ERROR, "c"), "sandbox did not execute the primitive"),
    (ExecutionResult.create(ExecutionStatus.TIMEOUT, "c", stdout=LINE), "sandbox did not execute the primitive"),
    (ExecutionResult.create(ExecutionStatus.ERROR, "c", error="NameError: boom"), "NameError: boom"),
    (ExecutionResult.create(ExecutionStatus.SUCCESS, "c", stdout=LINE, error="late failure"), "late failure"),
])
@pytest.mark.parametrize("primitive, ok, prefix", PRIMITIVES)
async def test_an_execution_that_did_not_succeed(result, message, primitive, ok, prefix):
    sandbox = ScriptedSandbox(script=[result])
    with pytest.raises(ValueError) as caught:
        await primitive(sandbox)
    assert type(caught.value) is ValueError and str(caught.value) == message


# ---- what the caller gets -----------------------------------------------------------------------------


@pytest.mark.parametrize("status, exit_code", [("error", 1), ("timeout", None)])
async def test_refused_and_timed_out_commands_are_results(status, exit_code):
    sandbox = ScriptedSandbox(script=[responding({"ok": False, "status": status, "error": "E: x\n"})])
    result = await run_workspace_command(sandbox, ["ls"])
    assert (result.status.value, result.exit_code, result.error) == (status, exit_code, "E: x")
    assert sandbox.terminate_calls == []


@pytest.mark.parametrize("primitive, ok, prefix", PRIMITIVES)
async def test_code_channel_errors_are_wrapped_with_the_primitive_prefix(primitive, ok, prefix):
    missing = SandboxNotInitializedError()
    sandbox = ScriptedSandbox(script=[missing])
    with pytest.raises(ValueError) as caught:
        await primitive(sandbox)
    assert str(caught.value) == prefix + "Sandbox is not initialized"
    assert caught.value.__cause__ is missing
    assert sandbox.terminate_calls == []


@pytest.mark.parametrize("primitive, ok, prefix", PRIMITIVES)
async def test_an_error_without_text_is_wrapped_with_the_prefix_alone(primitive, ok, prefix):
    sandbox = ScriptedSandbox(script=[RuntimeError()])
    with pytest.raises(ValueError) as caught:
        await primitive(sandbox)
    assert str(caught.value) == prefix and type(caught.value.__cause__) is RuntimeError


@pytest.mark.parametrize("primitive, ok, prefix", PRIMITIVES)
async def test_a_value_error_of_the_code_channel_passes_unchanged(primitive, ok, prefix):
    own = UnicodeDecodeError("utf-8", b"\xff", 0, 1, "bad")
    sandbox = ScriptedSandbox(script=[own])
    with pytest.raises(ValueError) as caught:
        await primitive(sandbox)
    assert caught.value is own


@pytest.mark.parametrize("response, wrapped, cause", [
    ({**OK_COMMAND, "stdout_byte_count": None}, True, TypeError),
    ({**OK_COMMAND, "stdout_b64": "aGk"}, False, binascii.Error),
])
async def test_command_parser_failures(response, wrapped, cause):
    sandbox = ScriptedSandbox(script=[responding(response)])
    with pytest.raises(ValueError) as caught:
        await run_workspace_command(sandbox, ["ls"])
    if wrapped:
        assert str(caught.value).startswith("sandbox command primitive failed: ")
        assert type(caught.value.__cause__) is cause
    else:
        assert type(caught.value) is cause


async def test_write_parser_failures():
    without_count = {k: v for k, v in OK_WRITE.items() if k != "bytes_written"}
    refused = {"ok": False, "status": "error", "error": "ValueError: path escapes the workspace\n"}
    sandbox = ScriptedSandbox(script=[responding(without_count), responding(refused)])
    with pytest.raises(ValueError) as caught:
        await write_workspace_file(sandbox, WRITE)
    assert str(caught.value) == "sandbox file-write primitive failed: 'bytes_written'"
    assert type(caught.value.__cause__) is KeyError
    with pytest.raises(ValueError) as caught:
        await write_workspace_file(sandbox, WRITE)
    assert type(caught.value) is ValueError and str(caught.value) == "ValueError: path escapes the workspace"
    assert caught.value.__cause__ is None


@pytest.mark.parametrize("primitive, ok, prefix", PRIMITIVES)
def test_base_exceptions_pass_and_leave_the_sandbox_alone(primitive, ok, prefix):
    sandbox = ScriptedSandbox(script=[KeyboardInterrupt()])
    pending = primitive(sandbox)
    with pytest.raises(KeyboardInterrupt):
        pending.send(None)
    assert sandbox.terminate_calls == []


# ---- cancellation ---------------------------------------------------------------------------------------


class Termination:
    """A terminate that takes a little while, and may fail."""

    def __init__(self, error=None):
        self.error = error
        self.finished = False

    async def __call__(self):
        await asyncio.sleep(0.05)
        self.finished = True
        if self.error:
            raise self.error


def capturing(seen):
    async def execute(code):
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError as error:
            seen.append(error)
            raise
    return execute


async def run_and_cancel(sandbox, primitive, cancellations=1):
    seen_by_caller = []

    async def caller():
        try:
            await primitive(sandbox)
        except asyncio.CancelledError as error:
            seen_by_caller.append(error)
            raise

    task = asyncio.create_task(caller())
    await asyncio.sleep(0.01)
    for _ in range(cancellations):
        task.cancel()
        await asyncio.sleep(0.01)
    with pytest.raises(asyncio.CancelledError):
        await task
    return seen_by_caller


@pytest.mark.parametrize("primitive, ok, prefix", PRIMITIVES)
@pytest.mark.parametrize("error", [None, SandboxTerminateError("kill failed", stage=Stage.TERMINATE)])
async def test_cancellation_terminates_the_sandbox_once_and_is_raised_again(primitive, ok, prefix, error):
    seen_in_channel = []
    termination = Termination(error)
    sandbox = ScriptedSandbox(script=[capturing(seen_in_channel)], terminate=termination)
    seen_by_caller = await run_and_cancel(sandbox, primitive)
    assert sandbox.terminate_calls == [((), {})]
    assert termination.finished
    assert seen_by_caller == seen_in_channel and seen_by_caller[0] is seen_in_channel[0]


async def test_a_second_cancellation_does_not_interrupt_the_termination():
    seen_in_channel = []
    termination = Termination()
    sandbox = ScriptedSandbox(script=[capturing(seen_in_channel)], terminate=termination)
    seen_by_caller = await run_and_cancel(sandbox, command, cancellations=2)
    assert termination.finished and len(sandbox.terminate_calls) == 1
    assert seen_by_caller[0] is seen_in_channel[0]


async def test_a_cancelled_termination_is_discarded():
    async def cancelled_terminate():
        raise asyncio.CancelledError("termination cancelled")

    sandbox = ScriptedSandbox(script=[blocked], terminate=cancelled_terminate)
    seen_by_caller = await run_and_cancel(sandbox, write)
    assert len(sandbox.terminate_calls) == 1 and seen_by_caller[0].args != ("termination cancelled",)


# ---- a single string where a list of strings belongs ------------------------------------------------

@pytest.mark.parametrize("value", ["ls -la", b"ls"])
@pytest.mark.parametrize("name, call", [
    ("argv", lambda sandbox, value: run_workspace_command(sandbox, value)),
    ("env_allowlist", lambda sandbox, value: run_workspace_command(sandbox, ["env"], env_allowlist=value)),
])
async def test_text_for_a_list_is_refused_before_anything_runs(name, call, value):
    sandbox = ScriptedSandbox(script=[responding(OK_COMMAND)])
    with pytest.raises(TypeError, match=rf"^{name} must be a list of .* \(for example \[.*\]\), not {type(value).__name__}$"):
        await call(sandbox, value)
    assert sandbox.calls == [] and sandbox.terminate_calls == []

"""E2BSandbox.execute_code and execute_command against the client-object fakes."""

import asyncio

import pytest
from e2b.exceptions import SandboxException, SandboxUnreachableException
from e2b_client_fakes import command_result, command_timeout, ended_errors, execution, execution_timeout
from e2b_code_interpreter.models import ExecutionError

from vorn_sandbox.code_interpreter.e2b import E2BSandbox
from vorn_sandbox.errors import SandboxNotInitializedError
from vorn_sandbox.models import ExecutionStatus, SandboxFile

SUCCESS, ERROR, TIMEOUT = ExecutionStatus.SUCCESS, ExecutionStatus.ERROR, ExecutionStatus.TIMEOUT


def raw_calls(monkeypatch, target, name):
    """The keyword arguments each call of ``target.name`` was given, exactly as given."""
    calls = []
    original = getattr(target, name)

    async def recording(*args, **kwargs):
        calls.append(kwargs)
        return await original(*args, **kwargs)

    monkeypatch.setattr(target, name, recording)
    return calls


def run(sandbox, operation, *args, **kwargs):
    method = sandbox.execute_code if operation == "code" else sandbox.execute_command
    return method("x", *args, **kwargs)


def provider_calls(sandbox, operation):
    handle = sandbox.sandbox
    return handle.calls_to("run_code") if operation == "code" else handle.commands.calls_to("run")


# ---- without a sandbox -------------------------------------------------------------------------------------


async def test_code_needs_the_filesystem_handle_and_commands_do_not(e2b_sandbox):
    e2b_sandbox.files = None
    with pytest.raises(SandboxNotInitializedError):
        await e2b_sandbox.execute_code("1")
    assert (await e2b_sandbox.execute_command("true")).status is SUCCESS


# ---- what reaches the provider -----------------------------------------------------------------------------


@pytest.mark.parametrize("operation", ["code", "command"])
@pytest.mark.parametrize(("timeout", "sent"), [(None, 30), (0, 0), (-5, 0), (2.5, 2.5), (7, 7)])
async def test_the_time_limit_travels_to_the_provider(e2b_sandbox, operation, timeout, sent):
    await run(e2b_sandbox, operation, timeout=timeout)
    [call] = provider_calls(e2b_sandbox, operation)
    assert call.kwargs["timeout"] == sent and type(call.kwargs["timeout"]) is type(sent)


async def test_code_options_are_passed_only_when_given(e2b_sandbox, monkeypatch):
    calls = raw_calls(monkeypatch, e2b_sandbox.sandbox, "run_code")
    await e2b_sandbox.execute_code("1")
    await e2b_sandbox.execute_code("1", env={})
    await e2b_sandbox.execute_code("1", None, None, None, {"A": "b"}, print, print, unknown_option=True)
    assert [list(kwargs) for kwargs in calls] == [
        ["language", "timeout"], ["language", "timeout", "envs"],
        ["language", "timeout", "envs", "on_stdout", "on_stderr"]]
    assert calls[0] == {"language": "python", "timeout": 30} and calls[1]["envs"] == {}
    assert calls[2]["envs"] == {"A": "b"}


async def test_the_instances_language_reaches_the_kernel(library):
    sandbox = await E2BSandbox.create(api_key="k", language="r")
    await sandbox.execute_code("1 + 1")
    assert sandbox.sandbox.calls_to("run_code")[0].kwargs["language"] == "r"


async def test_command_options_are_passed_only_when_given(e2b_sandbox, monkeypatch):
    calls = raw_calls(monkeypatch, e2b_sandbox.commands, "run")
    await e2b_sandbox.execute_command("true")
    await e2b_sandbox.execute_command("true", env={}, timeout=0)
    assert calls == [{"timeout": 30}, {"timeout": 0, "envs": {}}]


async def test_files_are_uploaded_before_the_code_runs(e2b_sandbox):
    order = []
    e2b_sandbox.files.script("write", lambda path, data, **kwargs: order.append(("write", path)))
    e2b_sandbox.sandbox.script("run_code", lambda code, **kwargs: order.append(("run", code)) or execution())
    await e2b_sandbox.execute_code("go", files=[SandboxFile.from_bytes(b"x", "a.py")], upload_dir="/work")
    assert order == [("write", "/work/a.py"), ("run", "go")]
    await e2b_sandbox.execute_code("again", files=[])
    assert len(e2b_sandbox.files.calls_to("write")) == 1


# ---- results -----------------------------------------------------------------------------------------------


@pytest.mark.parametrize(("line", "forwarded"), [
    ("out\n", "out"),
    ("two\n\n", "two"),
    ("crlf\r\n", "crlf\r"),
    ("several\nlines\n", "several\nlines"),
    ("", ""),
    (None, ""),
])
async def test_streamed_lines_lose_their_trailing_line_feeds(e2b_sandbox, line, forwarded):
    seen = []
    e2b_sandbox.sandbox.script("run_code", execution(stdout=[line], stderr=[line]))
    await e2b_sandbox.execute_code("x", on_stdout=lambda text: seen.append(("out", text)),
                                   on_stderr=lambda text: seen.append(("err", text)))
    assert seen == [("out", forwarded), ("err", forwarded)]


async def test_an_async_callback_is_awaited_by_the_library(e2b_sandbox):
    seen = []

    async def on_stdout(text):
        await asyncio.sleep(0)
        seen.append(text)

    e2b_sandbox.sandbox.script("run_code", execution(stdout=["a\n", "b\n"]))
    result = await e2b_sandbox.execute_code("x", on_stdout=on_stdout)
    assert seen == ["a", "b"] and result.status is SUCCESS


@pytest.mark.parametrize(("stdout", "stderr", "out", "err"), [
    (["a\n", "b\n"], ["w\n"], "a\nb\n", "w\n"),
    (["hel", "lo\n"], ["warn", "ing\n", "\n"], "hello\n", "warning\n\n"),
    (["several\nlines\n", "and a part"], [], "several\nlines\nand a part", ""),
    (["no newline"], [], "no newline", ""),
    ([], [], "", ""),
])
async def test_output_is_the_chunks_as_written(e2b_sandbox, stdout, stderr, out, err):
    e2b_sandbox.sandbox.script("run_code", execution(stdout=stdout, stderr=stderr))
    result = await e2b_sandbox.execute_code("print()")
    assert (result.status, result.stdout, result.stderr, result.text, result.error, result.exit_code) == \
        (SUCCESS, out, err, out, "", 0)
    assert result.code == "print()" and isinstance(result.duration_ms, int)


async def test_an_execution_without_logs_has_no_output(e2b_sandbox, monkeypatch):
    class WithoutLogs:
        error = None
        logs = None

    async def run_code(code, **kwargs):
        return WithoutLogs()

    monkeypatch.setattr(e2b_sandbox.sandbox, "run_code", run_code)
    result = await e2b_sandbox.execute_code("1")
    assert (result.status, result.stdout, result.stderr) == (SUCCESS, "", "")


async def test_a_kernel_error_is_an_error_result_with_the_output_kept(e2b_sandbox, finished_spans):
    e2b_sandbox.sandbox.script("run_code", execution(
        stdout=["before\n"], error=("ValueError", "bad value", "Traceback (most recent call last):\n  ...\n")))
    result = await e2b_sandbox.execute_code("raise ValueError('bad value')")
    assert result.status is ERROR and result.stdout == "before\n" and result.exit_code == 1
    assert result.error == result.text == "Traceback (most recent call last):\n  ...\n\nValueError: bad value"
    [span] = finished_spans()[-1:]
    assert span.name == "vorn_sandbox.execute_code" and dict(span.attributes) == {
        "vorn_sandbox.backend": "e2b", "vorn_sandbox.sandbox_id": e2b_sandbox.sandbox_id,
        "vorn_sandbox.status": "error"}


class Bare:
    def __str__(self):
        return "<bare error>"


@pytest.mark.parametrize(("error", "text"), [
    (None, ""),
    (ExecutionError("ValueError", "bad", "Traceback\n  line\n"), "Traceback\n  line\n\nValueError: bad"),
    (ExecutionError("ValueError", "", "  tb  "), "tb  \nValueError"),
    (ExecutionError("", "only value", ""), "only value"),
    (ExecutionError("Name", "ends with colon:", ""), "Name: ends with colon"),
    (ExecutionError("", "", "\n  just the traceback \n"), "just the traceback"),
    (Bare(), "<bare error>"),
], ids=["none", "full", "name-and-traceback", "value", "trailing-colon", "traceback", "bare"])
def test_kernel_errors_read_traceback_first(error, text):
    assert E2BSandbox._format_execution_error(error) == text


@pytest.mark.parametrize("operation", ["code", "command"])
@pytest.mark.parametrize(("raised", "status"), [
    ("timeout", TIMEOUT),
    (SandboxUnreachableException("stream lost"), TIMEOUT),
    (SandboxException("500: envd broke"), ERROR),
    (RuntimeError("client broke"), ERROR),
])
async def test_provider_failures_come_back_as_results(e2b_sandbox, finished_spans, operation, raised, status):
    if raised == "timeout":
        raised = execution_timeout() if operation == "code" else command_timeout()
    target = e2b_sandbox.sandbox if operation == "code" else e2b_sandbox.commands
    target.script("run_code" if operation == "code" else "run", raised)
    result = await run(e2b_sandbox, operation)
    assert (result.status, result.error, result.text, result.stdout, result.stderr, result.exit_code) == \
        (status, str(raised), str(raised), "", "", 1)
    assert finished_spans()[-1].attributes["vorn_sandbox.status"] == status.value


@pytest.mark.parametrize("operation", ["code", "command"])
@pytest.mark.parametrize("raised", ended_errors())
async def test_an_ended_sandbox_is_an_error_that_says_so_not_a_timeout(e2b_sandbox, finished_spans, operation,
                                                                      raised):
    target = e2b_sandbox.sandbox if operation == "code" else e2b_sandbox.commands
    target.script("run_code" if operation == "code" else "run", raised)
    result = await run(e2b_sandbox, operation)
    assert (result.status, result.error, result.stdout) == (ERROR, f"E2B sandbox is no longer running: {raised}", "")
    assert finished_spans()[-1].attributes["vorn_sandbox.status"] == "error"


async def test_a_raising_callback_is_an_error_result(e2b_sandbox):
    def on_stdout(text):
        raise RuntimeError("callback failed")

    e2b_sandbox.sandbox.script("run_code", execution(stdout=["x\n"]))
    result = await e2b_sandbox.execute_code("print('x')", on_stdout=on_stdout)
    assert (result.status, result.error) == (ERROR, "callback failed")


@pytest.mark.parametrize("operation", ["code", "command"])
async def test_cancellation_passes_through_without_a_result(e2b_sandbox, finished_spans, operation):
    started = asyncio.Event()

    async def blocked(*args, **kwargs):
        started.set()
        await asyncio.Event().wait()

    (e2b_sandbox.sandbox if operation == "code" else e2b_sandbox.commands).script(
        "run_code" if operation == "code" else "run", blocked)
    task = asyncio.create_task(run(e2b_sandbox, operation))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert "vorn_sandbox.status" not in finished_spans()[-1].attributes


@pytest.mark.parametrize(("exit_code", "stdout", "stderr", "status", "error", "text"), [
    (0, "out\n", "warning\n", SUCCESS, "", "out\n"),
    (2, "partial\n", "broken\n", ERROR, "broken\n", "broken\n"),
    (2, "partial\n", "", ERROR, "", "partial\n"),
])
async def test_a_command_result_keeps_its_output_whatever_the_exit(e2b_sandbox, finished_spans, exit_code,
                                                                   stdout, stderr, status, error, text):
    """A non-zero exit arrives as the library's CommandExitException, which carries the output."""
    e2b_sandbox.commands.script("run", command_result(exit_code, stdout=stdout, stderr=stderr))
    result = await e2b_sandbox.execute_command("make", env={"A": "b"})
    assert (result.status, result.code, result.stdout, result.stderr, result.error, result.text) == \
        (status, "make", stdout, stderr, error, text)
    assert result.exit_code == (0 if status is SUCCESS else 1)
    [span] = finished_spans()[-1:]
    assert span.name == "vorn_sandbox.execute_command" and dict(span.attributes) == {
        "vorn_sandbox.backend": "e2b", "vorn_sandbox.sandbox_id": e2b_sandbox.sandbox_id,
        "vorn_sandbox.status": status.value}


async def test_a_command_result_without_an_exit_code_is_an_error(e2b_sandbox):
    e2b_sandbox.commands.script("run", command_result(None, stdout=None, stderr="lost"))
    result = await e2b_sandbox.execute_command("x")
    assert (result.status, result.stdout, result.stderr, result.error) == (ERROR, "", "lost", "lost")

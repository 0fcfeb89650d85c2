"""Code and command execution, file transfer and teardown of a live OpenSandbox instance, on the
client-object fakes."""

import asyncio
import gc
import time
import weakref
from types import SimpleNamespace

import pytest
from opensandbox.exceptions import SandboxConnectionException
from opensandbox.models.execd import Execution, ExecutionError, ExecutionHandlers, ExecutionInit, RunCommandOpts
from opensandbox_client_fakes import HANG, Cell, api_error, command_execution, connection_error, messages

from vorn_sandbox.errors import SandboxTerminateError, Stage
from vorn_sandbox.models import ExecutionStatus, SandboxFile

MODULE = "vorn_sandbox.code_interpreter.opensandbox"


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.name == MODULE and r.levelname == "WARNING"]


async def cancel_after(pending, seconds=0.02):
    """Runs ``pending`` as a task, cancels it after ``seconds`` and checks that the cancellation came out."""
    task = asyncio.ensure_future(pending)
    await asyncio.sleep(seconds)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


def span_of(finished_spans, name):
    [span] = [s for s in finished_spans() if s.name == name]
    return dict(span.attributes)


# --- code -----------------------------------------------------------------------------------------


async def test_a_cell_streams_lines_to_plain_callbacks_and_maps_its_execution(live, finished_spans):
    out, err = [], []
    cell = Cell(stdout=["a\n", "b\r\n", ""], stderr=["w1\n", "w2\n\n"], results=["42"])
    text = (await cell.play(None)).text  # as the library joins it
    live.interpreter.codes.script["run"].push(cell)
    result = await live.instance.execute_code("print('a')", on_stdout=out.append, on_stderr=err.append,
                                              anything="ignored")
    assert out == ["a", "b\r", ""] and err == ["w1", "w2"]
    assert (result.status, result.stdout, result.stderr, result.error, result.exit_code) == (
        ExecutionStatus.SUCCESS, text, "w1\nw2", "", 0)
    assert result.code == "print('a')" and result.text == result.stdout and result.duration_ms >= 0
    [run] = live.interpreter.codes.calls
    assert run.args == ("print('a')",) and run.kwargs["language"] == "python" and run.kwargs["context"] is None
    handlers = run.kwargs["handlers"]
    assert isinstance(handlers, ExecutionHandlers) and handlers.on_result is None
    assert span_of(finished_spans, "vorn_sandbox.execute_code") == {
        "vorn_sandbox.backend": "opensandbox", "vorn_sandbox.sandbox_id": live.sandbox.id,
        "vorn_sandbox.status": "success"}


async def test_the_handlers_pass_each_text_once_and_catch_nothing(backend):
    seen = []
    handler = backend._to_async_handler(seen.append)
    assert backend._to_async_handler(None) is None and asyncio.iscoroutinefunction(handler)
    for message in (SimpleNamespace(text="x\n\n"), SimpleNamespace(text=None), SimpleNamespace()):
        assert await handler(message) is None
    assert seen == ["x", "", ""]
    with pytest.raises(ZeroDivisionError):
        await backend._to_async_handler(lambda text: 1 / 0)(SimpleNamespace(text="x"))


@pytest.mark.parametrize("kind", ["async-def", "returns-a-future"])
async def test_awaitable_callbacks_are_awaited_in_order_before_the_result(live, kind, recwarn):
    seen = []

    def callback(stream):
        async def record(line):
            seen.append((stream, "start", line))
            await asyncio.sleep(0.01)
            seen.append((stream, "end", line))

        if kind == "async-def":
            return record
        return lambda line: asyncio.ensure_future(record(line))

    live.interpreter.codes.script["run"].push(Cell(stdout=["a\n", "b\n"], stderr=["w\n"]))
    result = await live.instance.execute_code("x", on_stdout=callback("out"), on_stderr=callback("err"))
    assert seen == [("out", "start", "a"), ("out", "end", "a"), ("out", "start", "b"), ("out", "end", "b"),
                    ("err", "start", "w"), ("err", "end", "w")]
    assert result.status is ExecutionStatus.SUCCESS and result.stderr == "w"
    assert not [w for w in recwarn if "never awaited" in str(w.message)]


async def test_a_callback_that_raises_does_not_fail_the_cell(live, caplog):
    def boom(text):
        raise RuntimeError("callback failed")

    live.interpreter.codes.script["run"].push(Cell(stdout=["a\n"]))
    result = await live.instance.execute_code("x", on_stdout=boom)
    assert result.status is ExecutionStatus.SUCCESS and "callback failed" in caplog.text  # the client's own log


async def test_a_cell_that_fails(live, finished_spans):
    live.interpreter.codes.script["run"].push(Cell(stdout=["before\n"], error=("ValueError", "bad value")))
    result = await live.instance.execute_code("raise ValueError('bad value')")
    assert (result.status, result.stdout, result.error, result.text, result.exit_code) == (
        ExecutionStatus.ERROR, "before", "ValueError: bad value", "ValueError: bad value", 1)
    assert span_of(finished_spans, "vorn_sandbox.execute_code")["vorn_sandbox.status"] == "error"


@pytest.mark.parametrize(("timeout", "limit"), [(None, 30), (0, None), (-1, None), (2.5, 2.5)])
async def test_the_client_side_limit_of_a_cell(live, waits, timeout, limit):
    await live.instance.execute_code("1", timeout=timeout)
    assert waits.timeouts == [limit]


async def test_a_timed_out_cell_is_interrupted_and_its_output_dropped(live, waits, finished_spans):
    interrupted = []

    async def slow_interrupt(execution_id):
        await asyncio.sleep(0.1)
        interrupted.append(execution_id)

    live.interpreter.codes.script["run"].push(Cell(stdout=["partial\n"], id="exec-7", block=True))
    live.interpreter.codes.script["interrupt"].push(slow_interrupt)
    streamed = []
    result = await live.instance.execute_code("loop", timeout=0.2, on_stdout=streamed.append)
    assert streamed == ["partial"] and interrupted == ["exec-7"]
    assert (result.status, result.stdout, result.stderr, result.error, result.text, result.exit_code) == (
        ExecutionStatus.TIMEOUT, "", "", "Execution exceeded timeout of 0.2 seconds",
        "Execution exceeded timeout of 0.2 seconds", 1)
    assert result.duration_ms >= 300  # the interrupt is part of it
    assert waits.timeouts == [0.2, 10]  # the interrupt is bounded by the kill budget
    assert span_of(finished_spans, "vorn_sandbox.execute_code")["vorn_sandbox.status"] == "timeout"


async def test_a_timeout_before_the_start_was_reported_interrupts_nothing(live, caplog):
    live.interpreter.codes.script["run"].push(Cell(id=None, block=True))
    result = await live.instance.execute_code("loop", timeout=0.05)
    assert result.status is ExecutionStatus.TIMEOUT and result.text == result.error
    assert live.interpreter.codes.called("interrupt") == [] and warnings_of(caplog) == []


async def test_the_last_reported_execution_id_is_interrupted(live):
    async def two_starts(code, *, handlers, **options):
        await handlers.on_init(ExecutionInit(id="first", timestamp=1))
        await handlers.on_init(ExecutionInit(id="second", timestamp=2))
        await asyncio.Event().wait()

    live.interpreter.codes.script["run"].push(two_starts)
    await live.instance.execute_code("x", timeout=0.05)
    assert [c.args for c in live.interpreter.codes.called("interrupt")] == [("second",)]

    async def anonymous_start(code, *, handlers, **options):
        await handlers.on_init(ExecutionInit(id="first", timestamp=1))
        await handlers.on_init(SimpleNamespace())  # an init message without an id
        await asyncio.Event().wait()

    live.interpreter.codes.script["run"].push(anonymous_start)
    await live.instance.execute_code("x", timeout=0.05)
    assert len(live.interpreter.codes.called("interrupt")) == 1


@pytest.mark.parametrize(
    ("answer", "text"),
    [(api_error(404, "no execution", operation="Interrupt code execution"),
      "Interrupt code execution failed: no execution | [HTTP_404] no execution"),
     (HANG, "")],  # the kill budget runs out: the timeout error's text is empty
    ids=["refused", "hung"])
async def test_a_failed_interrupt_is_a_warning_and_the_result_still_a_timeout(live, backend, monkeypatch, caplog,
                                                                            answer, text):
    monkeypatch.setattr(backend, "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS", 0.2)
    live.interpreter.codes.script["run"].push(Cell(id="exec-9", block=True))
    live.interpreter.codes.script["interrupt"].push(answer)
    started = time.monotonic()
    result = await asyncio.wait_for(live.instance.execute_code("loop", timeout=0.1), 5)
    assert result.status is ExecutionStatus.TIMEOUT and time.monotonic() - started < 1
    assert warnings_of(caplog) == ["Failed to interrupt kernel execution exec-9: " + text]
    assert [r.__dict__.get("error_code") for r in caplog.records if r.name == MODULE] == [None]


async def test_interrupt_kernel_without_an_id_or_interpreter_does_nothing(live):
    assert await live.instance._interrupt_kernel(None) is None
    assert await live.instance._interrupt_kernel("") is None
    live.instance._interpreter = None
    assert await live.instance._interrupt_kernel("exec-1") is None
    assert live.interpreter.codes.calls == []


async def test_uploads_go_first_and_a_failure_around_the_run_is_an_error_result(live, monkeypatch, finished_spans):
    files = [SandboxFile.from_bytes(b"x = 1", "tools/x.py")]
    await live.instance.execute_code("import x", files=files, upload_dir="/data/")
    assert live.sandbox.files.written == {"/data/tools/x.py": b"x = 1"}
    assert live.interpreter.codes.calls[0].args == ("import x",)

    dropped = connection_error()
    live.interpreter.codes.script["run"].push(dropped)
    result = await live.instance.execute_code("x")
    assert (result.status, result.error, result.stdout) == (ExecutionStatus.ERROR, str(dropped), "")

    async def broken_upload(files, upload_dir):
        raise OSError("disk on fire")

    monkeypatch.setattr(live.instance, "_upload_files", broken_upload)
    runs = len(live.interpreter.codes.calls)
    result = await live.instance.execute_code("x", files=files)
    assert (result.status, result.error) == (ExecutionStatus.ERROR, "disk on fire")
    assert len(live.interpreter.codes.calls) == runs  # the run is not attempted


async def test_no_files_means_no_upload(live):
    await live.instance.execute_code("x", files=[])
    assert live.sandbox.files.calls == []


async def test_a_cancelled_cell_leaves_without_result_or_interrupt(live, finished_spans):
    live.interpreter.codes.script["run"].push(Cell(id="exec-c", block=True))
    await cancel_after(live.instance.execute_code("loop"), 0.05)
    assert live.interpreter.codes.called("interrupt") == []
    assert "vorn_sandbox.status" not in span_of(finished_spans, "vorn_sandbox.execute_code")


async def test_a_cancellation_during_the_interrupt_passes_through(live):
    live.interpreter.codes.script["run"].push(Cell(id="exec-c", block=True))
    live.interpreter.codes.script["interrupt"].push(HANG)
    await cancel_after(live.instance.execute_code("loop", timeout=0.05), 0.2)
    assert live.interpreter.codes.called("interrupt")


# --- commands -------------------------------------------------------------------------------------


def execution(stdout=(), stderr=(), exit_code=None, error=None):
    """An execution as the daemon's events build it, with any combination of exit code and error."""
    result = Execution(id="cmd-x")
    result.logs.stdout.extend(messages(stdout))
    result.logs.stderr.extend(messages(stderr, is_error=True))
    result.exit_code = exit_code
    if error is not None:
        result.error = ExecutionError(name=error[0], value=error[1], timestamp=1)
    return result


@pytest.mark.parametrize(
    ("answer", "status", "stdout", "stderr", "error"),
    [(command_execution(["one", "two"], ["warn"], 0), ExecutionStatus.SUCCESS, "one\ntwo", "warn", ""),
     (command_execution([], ["  word \n"], 3), ExecutionStatus.ERROR, "", "  word ", "word"),
     (execution(exit_code=3), ExecutionStatus.ERROR, "", "", "command exited with code 3"),
     (command_execution([], [], 3), ExecutionStatus.ERROR, "", "", "CommandExecError: 3"),
     (execution(exit_code=None), ExecutionStatus.SUCCESS, "", "", ""),
     (execution(["out"], [" \n"], 0, ("Boom", "v")), ExecutionStatus.ERROR, "out", " ", "Boom: v"),
     (execution(["a\n", "b\n\n"], [], 0), ExecutionStatus.SUCCESS, "a\nb", "", "")],
    ids=["ok-with-stderr", "stderr-wins", "exit-code-only", "daemon-error", "no-exit-code", "provider-error",
         "trailing-newlines"])
async def test_a_command_result(live, answer, status, stdout, stderr, error, finished_spans):
    live.sandbox.commands.script["run"].push(answer)
    result = await live.instance.execute_command("cmd")
    assert (result.status, result.stdout, result.stderr, result.error) == (status, stdout, stderr, error)
    assert result.text == (error or stdout) and result.exit_code == (0 if status is ExecutionStatus.SUCCESS else 1)
    assert result.code == "cmd" and span_of(finished_spans, "vorn_sandbox.execute_command") == {
        "vorn_sandbox.backend": "opensandbox", "vorn_sandbox.sandbox_id": live.sandbox.id,
        "vorn_sandbox.status": status.value}


async def test_the_environment_travels_only_when_given(live, monkeypatch):
    received = []

    async def run(command, **options):
        received.append(options)
        return command_execution()

    monkeypatch.setattr(live.sandbox.commands, "run", run)
    await live.instance.execute_command("a")
    await live.instance.execute_command("b", env={})
    await live.instance.execute_command("c", env={"A": "1"})
    assert received[0] == {}
    assert [type(o["opts"]) for o in received[1:]] == [RunCommandOpts] * 2
    assert [o["opts"].envs for o in received[1:]] == [{}, {"A": "1"}]


@pytest.mark.parametrize(("timeout", "limit"), [(None, 30), (0, None), (-2, None), (0.5, 0.5)])
async def test_the_client_side_limit_of_a_command(live, waits, timeout, limit):
    await live.instance.execute_command("true", timeout=timeout)
    assert waits.timeouts == [limit]


async def test_a_command_that_runs_out_of_time(live, finished_spans):
    live.sandbox.commands.script["run"].push(HANG)
    result = await live.instance.execute_command("sleep 9", timeout=0.2)
    assert (result.status, result.stdout, result.stderr, result.error) == (
        ExecutionStatus.TIMEOUT, "", "", "Execution exceeded timeout of 0.2 seconds")
    assert 200 <= result.duration_ms < 1000 and len(live.sandbox.commands.calls) == 1  # nothing sent to stop it
    assert span_of(finished_spans, "vorn_sandbox.execute_command")["vorn_sandbox.status"] == "timeout"


@pytest.mark.parametrize("failure", [connection_error(), SandboxConnectionException("")], ids=["text", "empty"])
async def test_a_failed_command_call_is_an_error_result(live, failure):
    live.sandbox.commands.script["run"].push(failure)
    result = await live.instance.execute_command("ls")
    assert (result.status, result.error, result.text, result.stdout) == (
        ExecutionStatus.ERROR, str(failure), str(failure), "")


async def test_a_cancelled_command_passes_through(live):
    live.sandbox.commands.script["run"].push(HANG)
    await cancel_after(live.instance.execute_command("sleep 9"))


@pytest.mark.parametrize("channel", ["code", "command"])
async def test_an_abandoned_run_can_be_collected(live, channel):
    # A task left waiting on a run that never answers is garbage once nothing refers to it; the
    # collector must see everything the call holds across that wait.
    if channel == "code":
        live.interpreter.codes.script["run"].push(Cell(id="exec-gc", block=True))
        task = asyncio.ensure_future(live.instance.execute_code("loop", timeout=0))
    else:
        live.sandbox.commands.script["run"].push(HANG)
        task = asyncio.ensure_future(live.instance.execute_command("sleep 9", timeout=0))
    await asyncio.sleep(0.05)
    abandoned = weakref.ref(task)
    del task
    gc.collect()
    assert abandoned() is None


# --- files ----------------------------------------------------------------------------------------


async def test_a_download_returns_the_bytes(live, finished_spans, waits):
    live.sandbox.files.written["/tmp/out.bin"] = b"\x00\x01"
    assert await live.instance.download_file("/tmp/out.bin") == b"\x00\x01"
    assert span_of(finished_spans, "vorn_sandbox.file.download") == {
        "vorn_sandbox.backend": "opensandbox", "vorn_sandbox.sandbox_id": live.sandbox.id,
        "vorn_sandbox.file_path": "/tmp/out.bin", "vorn_sandbox.status": "success"}
    for timeout in (0, -1, None, 4):
        await live.instance.download_file("/tmp/out.bin", timeout=timeout)
    assert waits.timeouts == [30, None, None, 30, 4]


async def test_a_download_that_runs_out_of_time(live, caplog, finished_spans):
    live.sandbox.files.script["read_bytes"].push(HANG)
    assert await live.instance.download_file("/tmp/out.bin", timeout=0.1) is None
    [record] = [r for r in caplog.records if r.name == MODULE]
    assert (record.levelname, record.getMessage(), record.error_code) == (
        "WARNING", "Download of /tmp/out.bin exceeded timeout of 0.1 seconds", Stage.DOWNLOAD)
    assert not record.exc_info
    assert span_of(finished_spans, "vorn_sandbox.file.download")["vorn_sandbox.status"] == "timeout"


async def test_a_failed_download_is_none_without_a_log(live, caplog, finished_spans):
    assert await live.instance.download_file("/missing") is None
    assert [r for r in caplog.records if r.name == MODULE] == []
    assert span_of(finished_spans, "vorn_sandbox.file.download")["vorn_sandbox.status"] == "error"


async def test_a_download_whose_success_cannot_be_recorded_is_a_failed_one(live, caplog, monkeypatch):
    live.sandbox.files.written["/tmp/out.bin"] = b"\x00\x01"
    statuses = []

    def record(**attrs):
        statuses.append(attrs.get("vorn_sandbox.status"))
        if statuses[-1] == "success":
            raise RuntimeError("no span store")

    monkeypatch.setattr(f"{MODULE}.set_current_span_attributes", record)
    assert await live.instance.download_file("/tmp/out.bin") is None
    assert statuses == [None, "success", "error"]
    assert [r for r in caplog.records if r.name == MODULE] == []


@pytest.mark.parametrize(
    ("upload_dir", "paths"),
    [(None, ["/files/a.txt", "/files/tools/x.py"]), ("/data//", ["/data/a.txt", "/data/tools/x.py"]),
     ("/", ["/a.txt", "/tools/x.py"]), ("", ["a.txt", "tools/x.py"])],
    ids=["default", "trailing-slashes", "root", "empty"])
async def test_upload_destinations(live, upload_dir, paths):
    files = [SandboxFile.from_bytes(b"a", "a.txt"), SandboxFile.from_bytes(b"x", "tools/x.py")]
    await live.instance._upload_files(files, upload_dir)
    assert list(live.sandbox.files.written) == paths


async def test_a_file_that_fails_to_upload_is_skipped_silently(live, caplog):
    live.sandbox.files.script["write_file"].push(live.sandbox.files._store, api_error(500, operation="Upload"))
    files = [SandboxFile.from_bytes(name.encode(), name) for name in ("1", "2", "3")]
    files.insert(1, SimpleNamespace(filename="no-data"))
    assert await live.instance._upload_files(files) is None
    assert list(live.sandbox.files.written) == ["/files/1", "/files/3"]
    assert [r for r in caplog.records if r.name == MODULE] == []


# --- teardown -------------------------------------------------------------------------------------


async def test_terminate_kills_closes_and_releases_both_handles(live, finished_spans):
    assert await live.instance.terminate() is None
    assert [c.target.rsplit(".", 1)[1] for c in live.sandbox.calls] == ["kill", "close"]
    assert (live.sandbox.kills, live.sandbox.closes, live.interpreter.closes) == (1, 1, 1)
    assert (live.instance._sandbox, live.instance._interpreter, live.instance.sandbox_id) == (None, None, None)
    assert span_of(finished_spans, "vorn_sandbox.sandbox.terminate") == {
        "vorn_sandbox.backend": "opensandbox", "vorn_sandbox.sandbox_id": live.sandbox.id}
    assert await live.instance.terminate() is None and live.sandbox.kills == 1


async def test_a_budget_that_is_not_positive_is_refused_on_a_live_instance(live):
    with pytest.raises(ValueError, match="^`timeout` must be positive$"):
        await live.instance.terminate(timeout=0)
    assert live.sandbox.calls == [] and live.instance._sandbox is live.sandbox


async def test_a_kill_that_keeps_failing_leaves_the_instance_live(live):
    last = api_error(500, "still no", operation="Kill sandbox")
    live.sandbox.script["kill"].push(api_error(500, operation="Kill sandbox"), connection_error(), last)
    with pytest.raises(SandboxTerminateError) as failed:
        await live.instance.terminate(timeout=1)
    assert (str(failed.value), failed.value.stage, failed.value.__cause__) == (
        f"Failed to terminate OpenSandbox: {last}", Stage.TERMINATE, last)
    assert (live.instance._sandbox, live.instance._interpreter) == (live.sandbox, live.interpreter)
    assert live.sandbox.closes == live.interpreter.closes == 0
    await live.instance.terminate()  # tried again, now it works
    assert live.sandbox.kills == 1 and live.instance._sandbox is None


async def test_a_kill_beyond_the_budget(live):
    live.sandbox.script["kill"].push(HANG)
    with pytest.raises(SandboxTerminateError) as failed:
        await live.instance.terminate(timeout=0.1)
    assert isinstance(failed.value.__cause__, TimeoutError) and live.instance._sandbox is live.sandbox


@pytest.mark.parametrize("failing", ["close", "aclose"])
async def test_a_close_that_fails_after_the_kill_is_swallowed(live, failing):
    target = live.sandbox if failing == "close" else live.interpreter
    target.script[failing].push(RuntimeError("transport broken"))
    assert await live.instance.terminate() is None
    assert (live.instance._sandbox, live.instance._interpreter) == (None, None)
    assert len(live.interpreter.called("aclose")) == 1


async def test_a_cancellation_during_the_close_still_drops_the_killed_sandbox(live):
    live.sandbox.script["close"].push(HANG)
    await cancel_after(live.instance.terminate())
    assert live.sandbox.kills == 1 and (live.instance._sandbox, live.instance._interpreter) == (None, None)
    assert live.interpreter.closes == 1  # its connections are released all the same
    assert await live.instance.terminate() is None and len(live.sandbox.called("kill")) == 1


@pytest.mark.parametrize("teardown", ["terminate", "rollback"])
async def test_the_interpreter_is_closed_shielded_and_the_cancellation_still_leaves(backend, live, teardown):
    gate = asyncio.Event()

    async def slow_aclose():
        await gate.wait()

    live.interpreter.script["aclose"].push(slow_aclose)
    if teardown == "terminate":
        task = asyncio.ensure_future(live.instance.terminate())
    else:
        task = asyncio.ensure_future(backend._teardown_sandbox(live.sandbox, interpreter=live.interpreter))
    while not live.interpreter.called("aclose"):
        await asyncio.sleep(0.005)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert live.interpreter.closes == 0  # still closing, out of the cancelled call's reach
    gate.set()
    deadline = time.monotonic() + 2
    while not live.interpreter.closes and time.monotonic() < deadline:
        await asyncio.sleep(0.005)
    assert live.interpreter.closes == 1 and live.sandbox.closes == 1


async def test_an_interpreter_close_that_never_ends_is_waited_for_within_the_kill_budget(backend, live, monkeypatch):
    monkeypatch.setattr(backend, "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS", 0.2)
    live.interpreter.script["aclose"].push(HANG)
    started = time.monotonic()
    assert await live.instance.terminate() is None
    assert 0.2 <= time.monotonic() - started < 1 and live.instance._sandbox is None


@pytest.mark.parametrize("teardown", ["terminate", "rollback"])
async def test_a_kill_that_finds_no_such_sandbox_completes_the_teardown(backend, live, caplog, teardown):
    gone = api_error(404, "sandbox not found", code="SANDBOX_NOT_FOUND", operation=f"Kill sandbox {live.sandbox.id}")
    live.sandbox.script["kill"].push(gone)
    if teardown == "terminate":
        assert await live.instance.terminate() is None
        assert (live.instance._sandbox, live.instance._interpreter) == (None, None)
    else:
        assert await backend._teardown_sandbox(live.sandbox, interpreter=live.interpreter) is None
    assert len(live.sandbox.called("kill")) == 1  # not tried again
    assert (live.sandbox.closes, live.interpreter.closes) == (1, 1) and warnings_of(caplog) == []


@pytest.mark.parametrize(("teardown", "qualname"), [("terminate", "OpenSandbox.terminate.<locals>.kill"),
                                                    ("rollback", "_teardown_sandbox.<locals>.kill")])
async def test_the_kill_attempt_is_named_after_the_function_it_is_made_in(backend, live, monkeypatch, teardown,
                                                                         qualname):
    names = []
    retried = backend.terminate_with_retry

    async def recorded(kill, **options):
        names.append(kill.__qualname__)
        return await retried(kill, **options)

    monkeypatch.setattr(backend, "terminate_with_retry", recorded)
    if teardown == "terminate":
        await live.instance.terminate()
    else:
        await backend._teardown_sandbox(live.sandbox)
    assert names == [qualname] and live.sandbox.kills == 1


@pytest.mark.parametrize("status", [403, 409])
async def test_other_refused_kills_still_fail(live, status):
    refused = api_error(status, "refused", operation=f"Kill sandbox {live.sandbox.id}")
    live.sandbox.script["kill"].default = refused
    with pytest.raises(SandboxTerminateError) as failed:
        await live.instance.terminate(timeout=0.6)
    assert failed.value.__cause__ is refused and live.instance._sandbox is live.sandbox


async def test_a_cancellation_during_the_kill_leaves_the_instance_live(live):
    live.sandbox.script["kill"].push(HANG)
    await cancel_after(live.instance.terminate())
    assert live.instance._sandbox is live.sandbox and live.sandbox.called("close") == []


async def test_teardown_of_a_half_built_sandbox(backend, live, caplog):
    assert await backend._teardown_sandbox(live.sandbox, interpreter=live.interpreter) is None
    assert (live.sandbox.kills, live.sandbox.closes, live.interpreter.closes) == (1, 1, 1)
    assert [c.target.rsplit(".", 1)[1] for c in live.sandbox._clients.journal] == ["kill", "close", "aclose"]
    assert warnings_of(caplog) == []


@pytest.mark.parametrize("close_fails", [False, True])
async def test_a_teardown_whose_kill_fails_warns_once_and_still_closes(backend, live, caplog, monkeypatch,
                                                                       close_fails):
    monkeypatch.setattr(backend, "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS", 0.6)  # pauses of 0.1 s
    live.sandbox.script["kill"].default = api_error(500, "no kill", operation="Kill sandbox")
    if close_fails:
        live.sandbox.script["close"].push(RuntimeError("close failed"))
    assert await backend._teardown_sandbox(live.sandbox) is None
    assert warnings_of(caplog) == ["Failed to kill a half-built OpenSandbox: Failed to terminate OpenSandbox: "
                                   "Kill sandbox failed: no kill | [HTTP_500] no kill"]
    assert len(live.sandbox.called("close")) == 1 and live.interpreter.calls == []


async def test_a_teardown_raises_no_ordinary_error_whatever_the_handle(backend, caplog):
    assert await backend._teardown_sandbox(object()) is None
    assert warnings_of(caplog) == ["Failed to kill a half-built OpenSandbox: 'object' object has no attribute 'kill'"]


async def test_a_teardown_cancelled_during_the_kill_still_closes_both_clients(backend, live, caplog):
    """Nothing holds the clients of a half-built sandbox afterwards: the teardown is their last chance."""
    live.sandbox.script["kill"].push(HANG)
    await cancel_after(backend._teardown_sandbox(live.sandbox, interpreter=live.interpreter))
    assert (live.sandbox.closes, live.interpreter.closes) == (1, 1) and warnings_of(caplog) == []

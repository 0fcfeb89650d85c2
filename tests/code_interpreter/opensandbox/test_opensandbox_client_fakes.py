"""The client-object fakes against the installed libraries: every name the backend imports, every
faked operation with the real one's signature and async-ness, and the scripting the fakes offer."""

import asyncio
import inspect
import threading
from datetime import timedelta

import opensandbox.exceptions as exceptions
import pytest
from code_interpreter import CodeInterpreter
from code_interpreter.services.code import Codes
from opensandbox import Sandbox
from opensandbox.config import ConnectionConfig
from opensandbox.config.connection_sync import ConnectionConfigSync
from opensandbox.models.execd import Execution, ExecutionHandlers, ExecutionInit, OutputMessage, RunCommandOpts
from opensandbox.models.sandboxes import SandboxInfo, SandboxRenewResponse
from opensandbox.services import Commands, Filesystem
from opensandbox_client_fakes import (
    HANG,
    Cell,
    FakeClients,
    FakeCodeInterpreter,
    FakeCodes,
    FakeCommands,
    FakeFiles,
    FakeSandbox,
    ScriptedLookup,
    api_error,
    command_execution,
)

TRANSIENT = ("SandboxReadyTimeoutException", "SandboxUnhealthyException", "PoolEmptyException",
             "PoolAcquireFailedException", "PoolStateStoreUnavailableException")


def shape(function):
    """Parameter names, kinds and defaults (annotations aside), and whether it is a coroutine function."""
    parameters = [(p.name, p.kind, p.default) for p in inspect.signature(function).parameters.values()]
    return parameters, inspect.iscoroutinefunction(function)


@pytest.mark.parametrize(
    ("fake", "real"),
    [(FakeSandbox.get_info, Sandbox.get_info), (FakeSandbox.renew, Sandbox.renew), (FakeSandbox.kill, Sandbox.kill),
     (FakeSandbox.close, Sandbox.close), (FakeCommands.run, Commands.run),
     (FakeFiles.write_file, Filesystem.write_file), (FakeFiles.read_bytes, Filesystem.read_bytes),
     (FakeCodes.run, Codes.run), (FakeCodes.interrupt, Codes.interrupt),
     (FakeCodeInterpreter.aclose, CodeInterpreter.aclose)],
    ids=lambda f: f.__qualname__)
def test_every_faked_operation_has_the_real_signature(fake, real):
    assert shape(fake) == shape(real)


def test_the_class_operations_bind_like_the_real_ones():
    assert inspect.iscoroutinefunction(Sandbox.create) and inspect.iscoroutinefunction(CodeInterpreter.create)
    assert isinstance(inspect.getattr_static(Sandbox, "create"), classmethod)
    assert isinstance(inspect.getattr_static(CodeInterpreter, "create"), classmethod)
    clients = FakeClients()
    assert inspect.iscoroutinefunction(clients.Sandbox.create)
    assert inspect.iscoroutinefunction(clients.CodeInterpreter.create)


def test_the_attributes_read_from_the_real_objects_exist():
    for name in ("commands", "files"):
        assert isinstance(inspect.getattr_static(Sandbox, name), property)
    services = [object()] * 6
    real = Sandbox("sbx-9", *services, connection_config=ConnectionConfig(), diagnostics_service=object())
    assert real.id == "sbx-9" and not hasattr(real, "sandbox_id")  # the id is `id` alone
    assert real.commands is services[2] and real.files is services[1]
    for name in ("codes", "sandbox", "id"):
        assert isinstance(inspect.getattr_static(CodeInterpreter, name), property)
    assert {"logs", "error", "exit_code", "id", "result"} <= set(Execution.model_fields)
    assert isinstance(inspect.getattr_static(Execution, "text"), property)
    assert {"image", "snapshot_id"} <= set(SandboxInfo.model_fields)


def test_the_names_the_backend_imports_are_where_it_looks_for_them():
    import code_interpreter
    import opensandbox

    assert code_interpreter.CodeInterpreter is CodeInterpreter and opensandbox.Sandbox is Sandbox
    for name in TRANSIENT:
        error_type = getattr(exceptions, name)
        assert issubclass(error_type, exceptions.SandboxException)
        # an HTTP error, a connection or request failure is none of them
        for other in (exceptions.SandboxApiException, exceptions.SandboxConnectionException,
                      exceptions.SandboxTimeoutException):
            assert not issubclass(other, error_type) and not issubclass(error_type, other)
    assert issubclass(exceptions.SandboxRateLimitException, exceptions.SandboxApiException)
    assert not issubclass(exceptions.SandboxTimeoutException, TimeoutError)  # the library's, not the host's
    assert not issubclass(exceptions.SandboxConnectionException, ConnectionError)


def test_the_option_records_take_the_keywords_the_backend_passes():
    async def handler(message):
        pass

    handlers = ExecutionHandlers(on_init=handler, on_stdout=None, on_stderr=handler)
    assert (handlers.on_init, handlers.on_stdout, handlers.on_stderr) == (handler, None, handler)
    assert RunCommandOpts(envs={}).envs == {} and RunCommandOpts(envs={"A": "1"}).envs == {"A": "1"}
    fields = dict(domain="h:1", protocol="http", api_key=None, request_timeout=timedelta(seconds=60),
                  use_server_proxy=False)
    for config_type in (ConnectionConfig, ConnectionConfigSync):
        config = config_type(**fields)
        assert (config.domain, config.request_timeout, config.use_server_proxy) == (
            "h:1", timedelta(seconds=60), False)
        assert config.get_base_url() == "http://h:1/v1"


# --- what the fakes do -------------------------------------------------------------------------


async def test_create_binds_like_the_library_and_records_every_call():
    clients = FakeClients()
    with pytest.raises(TypeError):
        await clients.Sandbox.create("img", no_such_option=1)
    with pytest.raises(exceptions.InvalidArgumentException, match="Exactly one of image or snapshot_id"):
        await clients.Sandbox.create("img", snapshot_id="s1")
    sandbox = await clients.Sandbox.create("img", connection_config="cfg", env={"A": "1"})
    by_snapshot = await clients.Sandbox.create(snapshot_id="s1")
    assert (sandbox.id, sandbox.image, sandbox.connection_config) == ("sbx-1", "img", "cfg")
    assert (by_snapshot.image, by_snapshot.snapshot_id) == (None, "s1")
    assert sandbox.create_call.kwargs["env"] == {"A": "1"}
    interpreter = await clients.CodeInterpreter.create(sandbox=sandbox)
    assert (interpreter.sandbox, interpreter.id, interpreter.commands) == (sandbox, "sbx-1", sandbox.commands)
    info = await sandbox.get_info()
    assert isinstance(info, SandboxInfo) and info.image.image == "img"
    assert isinstance(await sandbox.renew(timedelta(seconds=5)), SandboxRenewResponse)
    await interpreter.aclose()
    await sandbox.kill()
    await sandbox.close()
    assert [c.target for c in clients.journal] == [
        "Sandbox.create", "Sandbox.create", "Sandbox.create", "Sandbox.create", "CodeInterpreter.create",
        "sbx-1.get_info", "sbx-1.renew", "sbx-1.interpreter.aclose", "sbx-1.kill", "sbx-1.close"]
    assert [s.id for s in clients.live] == ["sbx-2"] and (sandbox.kills, sandbox.closes) == (1, 1)


async def test_scripts_answer_values_exceptions_and_functions_then_the_default():
    clients = FakeClients()
    prepared = clients.new_sandbox("sbx-prepared")
    failure = api_error(500, "broken", operation="Kill sandbox sbx-prepared")
    prepared.script["kill"].push(failure, exceptions.SandboxConnectionException, None)
    clients.script["Sandbox.create"].push(exceptions.SandboxReadyTimeoutException("not ready"), prepared)
    with pytest.raises(exceptions.SandboxReadyTimeoutException):
        await clients.Sandbox.create("img")
    assert await clients.Sandbox.create("img") is prepared and clients.sandboxes == [prepared]
    with pytest.raises(exceptions.SandboxApiException) as first:
        await prepared.kill()
    assert first.value is failure and str(failure) == "Kill sandbox sbx-prepared failed: broken | [HTTP_500] broken"
    with pytest.raises(exceptions.SandboxConnectionException):
        await prepared.kill()
    await prepared.kill()
    await prepared.kill()  # the default
    assert prepared.kills == 2 and len(prepared.called("kill")) == 4

    gate = asyncio.Event()

    async def gated(command, **options):
        await gate.wait()
        return command_execution([command])

    prepared.commands.script["run"].push(gated, HANG)
    running = asyncio.ensure_future(prepared.commands.run("echo"))
    await asyncio.sleep(0)
    assert not running.done()
    gate.set()
    assert [m.text for m in (await running).logs.stdout] == ["echo"]
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(prepared.commands.run("x"), 0.05)


async def test_commands_and_files_defaults():
    clients = FakeClients()
    sandbox = await clients.Sandbox.create("img")
    probe = await sandbox.commands.run("curl -sf http://127.0.0.1:44771/api && echo OK || echo FAIL")
    assert [m.text for m in probe.logs.stdout] == ["OK"]
    plain = await sandbox.commands.run("mkdir -p /files", opts=RunCommandOpts(envs={}))
    assert (plain.exit_code, plain.logs.stdout, plain.error) == (0, [], None)
    assert sandbox.commands.calls[-1].kwargs["opts"].envs == {}
    with pytest.raises(exceptions.InvalidArgumentException):
        await sandbox.commands.run("  ")
    await sandbox.files.write_file("/files/a", b"bytes")
    await sandbox.files.write_file("/files/b", "text")
    assert (await sandbox.files.read_bytes("/files/a"), await sandbox.files.read_bytes("/files/b")) == (
        b"bytes", b"text")
    with pytest.raises(exceptions.SandboxApiException) as missing:
        await sandbox.files.read_bytes("/nope")
    assert missing.value.status_code == 404


@pytest.mark.parametrize(
    ("arguments", "stdout", "exit_code", "error"),
    [((["a", "b"], ["e"], 0), ["a", "b"], 0, None),
     (([], ["bad"], 3), [], 3, ("CommandExecError", "3")),
     (([], [], None), [], None, None),
     (([], [], 0), [], 0, None)],
    ids=["ok", "exit-3", "no-exit-code", "empty"])
def test_command_executions_are_shaped_like_the_daemons(arguments, stdout, exit_code, error):
    execution = command_execution(*arguments)
    assert [m.text for m in execution.logs.stdout] == stdout and execution.exit_code == exit_code
    assert (execution.error and (execution.error.name, execution.error.value)) == error
    assert (execution.complete is None) == (exit_code is None)
    assert all(m.is_error for m in execution.logs.stderr)


async def test_a_cell_is_played_through_the_handlers_and_a_failing_handler_is_swallowed(caplog):
    clients = FakeClients()
    interpreter = await clients.CodeInterpreter.create(sandbox=await clients.Sandbox.create("img"))
    seen = []

    async def on_init(message):
        assert isinstance(message, ExecutionInit)
        seen.append(("init", message.id))

    async def on_stdout(message):
        assert isinstance(message, OutputMessage)
        seen.append(("out", message.text))
        raise RuntimeError("callback failed")

    interpreter.codes.script["run"].push(Cell(stdout=["a\n", "b\n"], stderr=["w\n"], error=("ValueError", "v"),
                                              id="exec-x"),
                                         Cell(id=None, results=["42"]))
    execution = await interpreter.codes.run("code", language="python",
                                            handlers=ExecutionHandlers(on_init=on_init, on_stdout=on_stdout))
    assert seen == [("init", "exec-x"), ("out", "a\n"), ("out", "b\n")]
    assert (execution.id, execution.text, execution.error.name, execution.error.value) == ("exec-x", "a\nb", "ValueError",
                                                                                          "v")
    assert [m.text for m in execution.logs.stderr] == ["w\n"] and "callback failed" in caplog.text
    quiet = await interpreter.codes.run("code")
    assert (quiet.id, quiet.text, [r.text for r in quiet.result]) == (None, "42", ["42"])
    assert interpreter.codes.calls[0].kwargs["language"] == "python"

    interpreter.codes.script["run"].push(Cell(stdout=["x\n"], block=True))
    streamed = []

    async def keep(message):
        streamed.append(message.text)

    with pytest.raises(TimeoutError):
        await asyncio.wait_for(interpreter.codes.run("loop", handlers=ExecutionHandlers(on_stdout=keep)), 0.05)
    assert streamed == ["x\n"]
    await interpreter.codes.interrupt("exec-x")
    assert interpreter.codes.called("interrupt")[0].args == ("exec-x",)


async def test_the_lookup_stand_in_records_its_thread():
    lookup = ScriptedLookup("snap-1", None)
    assert await asyncio.to_thread(lookup, "tpl", connection_config="cfg") == "snap-1"
    assert lookup("tpl", connection_config="cfg", page_size=5) is None
    (args, kwargs, thread), (_, second, here) = lookup.calls
    assert (args, kwargs) == (("tpl",), {"connection_config": "cfg", "page_size": 100})
    assert thread != threading.get_ident() == here and second["page_size"] == 5

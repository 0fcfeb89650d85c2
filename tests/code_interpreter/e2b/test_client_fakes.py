"""The client-object fakes held to the installed e2b libraries: the same operation names and
parameters, the same async-ness, and the results, errors, streamed output and time-limit errors that
the real library gives over the wire."""

import inspect
import urllib.parse

import pytest
from e2b.exceptions import FileNotFoundException, InvalidArgumentException, TimeoutException
from e2b.sandbox.commands.command_handle import CommandExitException, CommandResult
from e2b.sandbox.filesystem.filesystem import WriteInfo
from e2b.sandbox_async.commands.command import Commands
from e2b.sandbox_async.filesystem.filesystem import Filesystem
from e2b_client_fakes import (
    FakeCommands,
    FakeE2BLibrary,
    FakeFilesystem,
    FakeSandboxHandle,
    command_result,
    command_timeout,
    execution,
    execution_timeout,
)
from e2b_code_interpreter import AsyncSandbox
from e2b_code_interpreter.models import Execution, OutputMessage
from e2b_wire_fake import API_KEY


def shape(function):
    """Parameter names, kinds and defaults; annotations are left out."""
    return [(p.name, p.kind, p.default) for p in inspect.signature(function).parameters.values()]


@pytest.mark.parametrize(("real", "fake"), [
    (AsyncSandbox.create, FakeE2BLibrary().AsyncSandbox.create),
    (AsyncSandbox.run_code, FakeSandboxHandle.run_code),
    (AsyncSandbox.set_timeout, FakeSandboxHandle.set_timeout),
    (AsyncSandbox.kill, FakeSandboxHandle.kill),
    (AsyncSandbox.download_url, FakeSandboxHandle.download_url),
    (Commands.run, FakeCommands.run),
    (Filesystem.read, FakeFilesystem.read),
    (Filesystem.write, FakeFilesystem.write),
], ids=lambda function: getattr(function, "__qualname__", ""))
def test_fake_operations_have_the_real_parameters_and_async_ness(real, fake):
    assert shape(fake) == shape(real)
    assert inspect.iscoroutinefunction(fake) == inspect.iscoroutinefunction(real)


def test_fake_handle_attributes_are_properties_like_the_real_ones():
    for name in ("files", "commands", "sandbox_id"):
        assert isinstance(inspect.getattr_static(AsyncSandbox, name), property)
        assert isinstance(inspect.getattr_static(FakeSandboxHandle, name), property)
    assert isinstance(inspect.getattr_static(FakeE2BLibrary().AsyncSandbox, "create"), classmethod)
    assert FakeE2BLibrary().AsyncSandbox.default_template == AsyncSandbox.default_template


@pytest.mark.parametrize(("options", "raised"), [
    ({"session_timeout": 5}, TypeError),
    ({"retries": -1}, InvalidArgumentException),
    ({"http_version": "3"}, InvalidArgumentException),
])
async def test_fake_create_refuses_the_options_the_library_refuses(options, raised):
    with pytest.raises(raised):
        await AsyncSandbox.create(api_key=API_KEY, **options)  # refused before any request
    library = FakeE2BLibrary()
    with pytest.raises(raised):
        await library.AsyncSandbox.create(api_key=API_KEY, **options)
    assert library.created == []


async def test_fake_results_match_what_the_library_returns_over_the_wire(e2b_fake):
    real = await AsyncSandbox.create(api_key=API_KEY, retries=0)
    handle = FakeSandboxHandle()
    handle.commands.script("run", command_result(0, stdout="ok\n"), command_result(3, stdout="part\n",
                                                                                 stderr="bad\n"))
    handle.script("run_code", execution(stdout=["1\n"]),
                  execution(error=("ValueError", "bad", "Traceback ...")))

    for sandbox in (real, handle):
        ok = await sandbox.commands.run("echo ok")
        assert type(ok) is CommandResult and (ok.exit_code, ok.stdout, ok.stderr, ok.error) == (0, "ok\n", "", None)
        with pytest.raises(CommandExitException) as failed:
            await sandbox.commands.run("echo part; echo bad >&2; exit 3")
        assert (failed.value.exit_code, failed.value.stdout, failed.value.stderr) == (3, "part\n", "bad\n")
        assert str(failed.value) == "Command exited with code 3 and error:\nbad\n"

        printed = await sandbox.run_code("print(1)")
        assert type(printed) is Execution and printed.logs.stdout == ["1\n"] and printed.error is None
        raised = await sandbox.run_code("raise ValueError('bad')")
        assert (raised.error.name, raised.error.value) == ("ValueError", "bad")

        info = await sandbox.files.write("/files/x.bin", b"\x00\x01")
        assert type(info) is WriteInfo and info.path == "/files/x.bin"
        data = await sandbox.files.read("/files/x.bin", format="bytes", request_timeout=5)
        assert type(data) is bytearray and data == b"\x00\x01"
        with pytest.raises(FileNotFoundException):
            await sandbox.files.read("/files/missing", format="bytes")
        assert isinstance(sandbox.download_url("/files/x.bin"), str)
        assert inspect.isawaitable(timeout_call := sandbox.set_timeout(60))
        assert await timeout_call is None
        assert await sandbox.kill() is True and await sandbox.kill() is False


async def test_fake_streams_time_limits_and_addresses_match_the_library_over_the_wire(e2b_fake):
    real = await AsyncSandbox.create(api_key=API_KEY, retries=0)
    handle = FakeSandboxHandle()
    handle.script("run_code", execution(stdout=["a\n"], stderr=["e\n"]), execution_timeout())
    handle.commands.script("run", command_result(2, stdout="out\n", stderr="err\n"), command_timeout())

    seen = []
    for sandbox in (real, handle):
        messages = []

        async def on_stderr(message):
            messages.append(message)

        await sandbox.run_code("import sys; print('a'); print('e', file=sys.stderr)", on_stdout=messages.append,
                               on_stderr=on_stderr)
        assert all(type(message) is OutputMessage for message in messages)
        chunks = {"out": [], "err": []}
        with pytest.raises(CommandExitException):
            await sandbox.commands.run("echo out; echo err >&2; exit 2", on_stdout=chunks["out"].append,
                                       on_stderr=chunks["err"].append)
        with pytest.raises(TimeoutException) as code_limit:
            await sandbox.run_code("import time; time.sleep(5)", timeout=0.2)
        with pytest.raises(TimeoutException) as command_limit:
            await sandbox.commands.run("sleep 5", timeout=0.2)
        address = urllib.parse.urlsplit(sandbox.download_url("/files/a b.bin"))
        query = urllib.parse.parse_qs(address.query)
        seen.append((sorted((message.line, message.error) for message in messages),
                     chunks,  # streamed before the non-zero exit is raised
                     (type(code_limit.value), str(code_limit.value)),
                     (type(command_limit.value), str(command_limit.value)),
                     (address.path, query["path"], query["signature"][0][:3])))
    assert seen[0] == seen[1]


async def test_fake_addresses_of_an_unsecured_sandbox_match_the_library_over_the_wire(e2b_fake):
    e2b_fake.secured = False  # created without an access token
    real = await AsyncSandbox.create(api_key=API_KEY, retries=0)
    seen = []
    for sandbox in (real, FakeSandboxHandle(secured=False)):
        with pytest.raises(InvalidArgumentException) as refused:
            sandbox.download_url("/files/a", use_signature_expiration=15)
        address = urllib.parse.urlsplit(sandbox.download_url("/files/a"))
        seen.append((str(refused.value), address.path, urllib.parse.parse_qs(address.query)))
    assert seen[0] == seen[1] == ("Signature expiration can be used only when sandbox is created as secured.",
                                  "/files", {"path": ["/files/a"]})

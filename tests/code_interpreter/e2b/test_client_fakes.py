"""The client-object fakes hold to the installed e2b libraries: the same operation names and
parameters, the same async-ness, and results and errors of the same classes as the real library
gives over the wire."""

import inspect

import httpx
import pytest
from e2b.exceptions import FileNotFoundException, InvalidArgumentException, SandboxException, TimeoutException
from e2b.sandbox.commands.command_handle import CommandExitException, CommandResult
from e2b.sandbox.filesystem.filesystem import WriteInfo
from e2b.sandbox_async.commands.command import Commands
from e2b.sandbox_async.filesystem.filesystem import Filesystem
from e2b_client_fakes import (
    FakeCommands,
    FakeDownloads,
    FakeE2BLibrary,
    FakeFilesystem,
    FakeSandboxHandle,
    blocked,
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


async def test_fake_streams_scripted_output_to_callbacks_like_the_library():
    handle = FakeSandboxHandle()
    handle.script("run_code", execution(stdout=["a\n", "b\n"], stderr=["e\n"]))
    handle.commands.script("run", command_result(2, stdout="out", stderr="err"))
    seen = []

    async def on_stderr(message):
        seen.append(message)

    await handle.run_code("code", on_stdout=seen.append, on_stderr=on_stderr)
    assert all(type(message) is OutputMessage for message in seen)
    assert [(message.line, message.error) for message in seen] == [("a\n", False), ("b\n", False), ("e\n", True)]

    chunks = []
    with pytest.raises(CommandExitException):
        await handle.commands.run("cmd", on_stdout=chunks.append, on_stderr=chunks.append)
    assert chunks == ["out", "err"]  # streamed before the non-zero exit is raised


async def test_fake_scripts_raise_block_and_record():
    library = FakeE2BLibrary()
    prepared = FakeSandboxHandle("prepared")
    library.script("create", TimeoutException("cold start"), prepared)
    with pytest.raises(TimeoutException):
        await library.AsyncSandbox.create(api_key="k", domain=None, template="t", timeout=300, retries=0)
    handle = await library.AsyncSandbox.create(api_key="k", domain=None, template="t", timeout=300, retries=0)
    assert handle is prepared and library.created == [prepared] and library.live == [prepared]
    assert library.create_calls == [{"template": "t", "timeout": 300, "api_key": "k", "domain": None,
                                     "retries": 0}] * 2

    handle.script("run_code", execution_timeout())
    handle.commands.script("run", command_timeout())
    with pytest.raises(TimeoutException, match="^Execution timed out"):
        await handle.run_code("x", language="python", timeout=30)
    with pytest.raises(TimeoutException, match="^Request timed out"):
        await handle.commands.run("x", timeout=30)
    assert handle.calls_to("run_code")[0].kwargs["timeout"] == 30
    assert handle.commands.calls_to("run")[0].args == ("x",)

    handle.script("kill", SandboxException("500: down"))
    with pytest.raises(SandboxException):
        await handle.kill()
    assert library.live == [prepared] and handle.kill_calls == 1

    handle.script("download_url", lambda path: blocked())
    pending = handle.download_url("/a")
    assert inspect.isawaitable(pending)  # returned as it is, not awaited
    pending.close()


async def test_fake_downloads_answer_the_plain_get(monkeypatch):
    downloads = FakeDownloads().install(monkeypatch)
    url = FakeSandboxHandle("s1").download_url("/files/a b.bin")
    assert url == "https://49983-s1.e2b.app/files?path=%2Ffiles%2Fa%20b.bin&signature=v1_fake"
    downloads.answers[url] = httpx.Response(200, content=b"bytes")
    async with httpx.AsyncClient(timeout=15.0) as client:
        assert (await client.get(url)).content == b"bytes"
        assert (await client.get(url + "x")).status_code == 404
    downloads.answers[url] = httpx.ReadTimeout("slow")
    async with httpx.AsyncClient(timeout=None) as client:
        with pytest.raises(httpx.ReadTimeout):
            await client.get(url)
    assert downloads.clients == [{"timeout": 15.0}, {"timeout": None}] and len(downloads.requests) == 3

"""E2BSandbox lease refresh, transport reset and teardown, against the client-object fakes."""

import asyncio
import sys

import pytest
from e2b.exceptions import SandboxException

import e2b.api.client_async as client_async
from vorn_sandbox.code_interpreter.e2b import E2BSandbox
from vorn_sandbox.errors import SandboxNotInitializedError, SandboxTerminateError, Stage


def handles(sandbox):
    return sandbox.sandbox, sandbox.files, sandbox.commands


# ---- lease ---------------------------------------------------------------------------------------------------


async def test_the_lease_is_refreshed_through_the_handle(e2b_sandbox, logged):
    await e2b_sandbox.set_timeout(300)
    assert e2b_sandbox.sandbox.timeout == 300 and logged() == []


async def test_a_synchronous_lease_refresh_is_called_once_and_not_awaited(e2b_sandbox, monkeypatch, logged):
    calls = []
    monkeypatch.setattr(e2b_sandbox.sandbox, "set_timeout", lambda seconds: calls.append(seconds) or "refreshed")
    await e2b_sandbox.set_timeout(300)
    assert calls == [300] and logged() == []  # awaiting the text would have failed


async def test_a_failed_lease_refresh_is_logged_and_swallowed(e2b_sandbox, logged):
    e2b_sandbox.sandbox.script("set_timeout", SandboxException("500: no lease"))
    assert await e2b_sandbox.set_timeout(300) is None
    assert logged() == [("WARNING", "Failed to set sandbox timeout to 300s: 500: no lease", None)]


async def test_the_lease_refresh_does_nothing_without_a_sandbox_or_its_operation(e2b_sandbox, monkeypatch, logged):
    await E2BSandbox().set_timeout(300)
    monkeypatch.delattr(type(e2b_sandbox.sandbox), "set_timeout")
    await e2b_sandbox.set_timeout(300)
    await e2b_sandbox.terminate()
    await e2b_sandbox.set_timeout(300)
    assert logged() == []


async def test_a_cancelled_lease_refresh_passes_the_cancellation_through(e2b_sandbox):
    async def blocked(seconds, **opts):
        await asyncio.Event().wait()

    e2b_sandbox.sandbox.script("set_timeout", blocked)
    task = asyncio.create_task(e2b_sandbox.set_timeout(300))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


# ---- transport reset -----------------------------------------------------------------------------------------


def test_the_installed_library_has_no_transport_to_reset():
    """e2b 2.68 keeps no loop-bound transport singleton: the reset is a silent no-op."""
    assert not hasattr(client_async, "AsyncTransportWithLogger")
    transports = dict(client_async._transports)
    assert E2BSandbox.reset_transport_singleton() is None
    assert E2BSandbox().reset_transport() is None
    assert client_async._transports == transports


def test_a_transport_singleton_is_dropped_where_the_library_keeps_one(monkeypatch):
    class AsyncTransportWithLogger:
        singleton = object()

    monkeypatch.setattr(client_async, "AsyncTransportWithLogger", AsyncTransportWithLogger, raising=False)
    E2BSandbox().reset_transport()
    assert AsyncTransportWithLogger.singleton is None


def test_a_missing_transport_module_is_ignored(monkeypatch):
    monkeypatch.setitem(sys.modules, "e2b.api.client_async", None)
    E2BSandbox.reset_transport_singleton()


# ---- teardown ------------------------------------------------------------------------------------------------


async def test_terminate_kills_once_and_drops_the_handles(e2b_sandbox, finished_spans):
    handle = e2b_sandbox.sandbox
    sandbox_id = e2b_sandbox.sandbox_id
    await e2b_sandbox.terminate()
    assert handles(e2b_sandbox) == (None, None, None) and e2b_sandbox.sandbox_id is None
    await e2b_sandbox.terminate()
    assert handle.kill_calls == 1
    with pytest.raises(SandboxNotInitializedError):
        await e2b_sandbox.execute_code("1")
    terminate = [span for span in finished_spans() if span.name == "vorn_sandbox.sandbox.terminate"]
    assert [dict(span.attributes) for span in terminate] == [
        {"vorn_sandbox.backend": "e2b", "vorn_sandbox.sandbox_id": sandbox_id}, {"vorn_sandbox.backend": "e2b"}]


async def test_a_budget_that_is_not_positive_is_refused_only_with_a_sandbox(e2b_sandbox):
    await E2BSandbox().terminate(timeout=0)
    before = handles(e2b_sandbox)
    with pytest.raises(ValueError, match="^`timeout` must be positive$"):
        await e2b_sandbox.terminate(timeout=0)
    assert handles(e2b_sandbox) == before and e2b_sandbox.sandbox.kill_calls == 0
    assert (await e2b_sandbox.execute_command("true")).status.value == "success"


async def test_a_kill_that_keeps_failing_keeps_the_sandbox_for_another_try(e2b_sandbox, logged):
    failure = SandboxException("500: kill failed")
    e2b_sandbox.sandbox.script("kill", failure, failure, failure)
    before = handles(e2b_sandbox)
    with pytest.raises(SandboxTerminateError) as info:
        await e2b_sandbox.terminate(timeout=0.6)
    assert str(info.value) == "Failed to terminate E2B sandbox: 500: kill failed"
    assert info.value.stage is Stage.TERMINATE and info.value.__cause__ is failure
    assert handles(e2b_sandbox) == before and e2b_sandbox.sandbox.kill_calls == 3
    assert [entry[0] for entry in logged("vorn_sandbox.utils")] == ["INFO", "INFO"]
    await e2b_sandbox.terminate()
    assert handles(e2b_sandbox) == (None, None, None) and before[0].kill_calls == 4


async def test_a_kill_that_outlasts_the_budget_keeps_the_sandbox(e2b_sandbox):
    async def slow(**opts):
        await asyncio.sleep(5)

    e2b_sandbox.sandbox.script("kill", slow)
    with pytest.raises(SandboxTerminateError, match="^Failed to terminate E2B sandbox: "):
        await e2b_sandbox.terminate(timeout=0.1)
    assert e2b_sandbox.sandbox is not None


async def test_a_cancelled_terminate_keeps_the_sandbox(e2b_sandbox):
    reached = asyncio.Event()

    async def blocked(**opts):
        reached.set()
        await asyncio.Event().wait()

    e2b_sandbox.sandbox.script("kill", blocked)
    before = handles(e2b_sandbox)
    task = asyncio.create_task(e2b_sandbox.terminate())
    await reached.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert handles(e2b_sandbox) == before

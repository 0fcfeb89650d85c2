"""The OpenSandbox backend module and the small operations of its class, on the client-object fakes."""

import asyncio
import inspect
import logging
import string
import time
from datetime import timedelta

import pytest
from code_interpreter import CodeInterpreter
from opensandbox import Sandbox
from opensandbox.exceptions import (
    PoolAcquireFailedException,
    PoolEmptyException,
    PoolStateStoreUnavailableException,
    SandboxApiException,
    SandboxReadyTimeoutException,
    SandboxUnhealthyException,
)
from opensandbox_client_fakes import HANG, api_error

from vorn_sandbox.constants import Language, OpenSandboxConfig, OpenSandboxErrorMessage
from vorn_sandbox.errors import SandboxNotInitializedError, SandboxStartError, Stage
from vorn_sandbox.models import SandboxFile

MODULE = "vorn_sandbox.code_interpreter.opensandbox"


def test_the_names_and_settings_the_module_binds(backend):
    assert backend._OSCiInterpreter is CodeInterpreter and backend.Sandbox is Sandbox
    assert backend.Config is OpenSandboxConfig and backend.ErrorMessage is OpenSandboxErrorMessage
    assert (backend._JUPYTER_PORT, backend._JUPYTER_POLL_INTERVAL, backend._JUPYTER_PROBE_TIMEOUT) == (44771, 2, 15)
    assert backend._JUPYTER_HOST == "http://127.0.0.1:44771"
    assert backend.logger.name == MODULE and not hasattr(backend, "__all__")
    # no built-in token: each sandbox gets its own
    assert not hasattr(backend, "_JUPYTER_TOKEN")


async def test_defaults_are_taken_when_the_class_is_made(backend, clients, monkeypatch):
    loaded = OpenSandboxConfig.DEFAULT_DOMAIN
    monkeypatch.setattr(OpenSandboxConfig, "DEFAULT_DOMAIN", "elsewhere:1")
    assert inspect.signature(backend.OpenSandbox.create).parameters["domain"].default == loaded
    await backend.OpenSandbox.create(use_server_proxy=False)
    assert clients.sandboxes[0].connection_config.domain == loaded


# --- the instance ------------------------------------------------------------------------------


def test_a_constructed_instance_holds_no_sandbox(backend):
    instance = backend.OpenSandbox()
    assert (instance.language, instance.additional_packages) == (Language.PYTHON, [])
    assert (instance._sandbox, instance._interpreter, instance.sandbox_id) == (None, None, None)
    packages = ["numpy"]
    given = backend.OpenSandbox(language="Python3", additional_packages=packages)
    assert given.language == "Python3" and given.additional_packages is packages
    with pytest.raises(TypeError):
        backend.OpenSandbox(anything=1)


async def test_the_code_channel_needs_both_handles(live):
    live.instance._interpreter = None
    with pytest.raises(SandboxNotInitializedError):
        await live.instance.execute_code("1", files=[SandboxFile.from_bytes(b"a", "a.txt")])
    assert live.sandbox.files.calls == []


@pytest.mark.parametrize(
    ("handle", "expected"),
    [({"id": "sbx-1"}, "sbx-1"), ({"id": "", "sandbox_id": "sbx-2"}, "sbx-2"), ({"sandbox_id": "sbx-3"}, "sbx-3"),
     ({}, None), ({"id": None}, None)],
    ids=["id", "empty-id", "sandbox_id-only", "neither", "none"])
def test_the_sandbox_id_is_the_handles_id_else_its_sandbox_id(backend, handle, expected):
    instance = backend.OpenSandbox()
    instance._sandbox = type("Handle", (), handle)()
    assert instance.sandbox_id == expected


async def test_set_timeout_only_logs_without_a_sandbox(backend, live, caplog):
    caplog.set_level(logging.DEBUG, logger=MODULE)
    assert await backend.OpenSandbox().set_timeout(300) is None
    await live.instance.terminate()
    caplog.clear()
    assert await live.instance.set_timeout(300) is None
    assert [(r.levelname, r.getMessage()) for r in caplog.records if r.name == MODULE] == [
        ("DEBUG", "set_timeout(300) is a no-op for OpenSandbox")]
    assert live.sandbox.called("renew") == []


@pytest.mark.parametrize(
    ("answer", "warning"),
    [(None, None),
     (api_error(500, "no", operation="Renew sandbox sbx-1 expiration"),
      "Failed to set sandbox timeout to 300s: Renew sandbox sbx-1 expiration failed: no | [HTTP_500] no"),
     (HANG, "Failed to set sandbox timeout to 300s: ")],
    ids=["renewed", "refused", "no-answer"])
async def test_set_timeout_renews_a_live_sandbox_best_effort(backend, live, monkeypatch, caplog, answer, warning):
    monkeypatch.setattr(backend, "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS", 0.2)  # the bound of a renewal
    if answer is not None:
        live.sandbox.script["renew"].push(answer)
    started = time.monotonic()
    assert await live.instance.set_timeout(300) is None
    assert time.monotonic() - started < 1
    [renewal] = live.sandbox.called("renew")
    assert renewal.args == (timedelta(seconds=300),)
    warnings = [r.getMessage() for r in caplog.records if r.name == MODULE and r.levelname == "WARNING"]
    assert warnings == ([warning] if warning else [])


async def test_a_cancelled_renewal_passes_the_cancellation_through(live):
    live.sandbox.script["renew"].push(HANG)
    task = asyncio.ensure_future(live.instance.set_timeout(300))
    await asyncio.sleep(0.02)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


@pytest.mark.parametrize(
    ("exc", "transient"),
    [(SandboxReadyTimeoutException("x"), True), (type("Sub", (SandboxUnhealthyException,), {})("x"), True),
     (PoolEmptyException("x"), True), (PoolAcquireFailedException("x"), True),
     (PoolStateStoreUnavailableException("x"), True), (TimeoutError(), False), (ConnectionError(), False),
     (SandboxApiException("x", status_code=503), False)],
    ids=lambda v: type(v).__name__ if isinstance(v, BaseException) else str(v))
def test_only_the_clients_transient_kinds_are_transient(backend, exc, transient):
    assert backend.OpenSandbox._is_transient_create_error(exc) is transient


def test_the_transient_test_looks_at_the_error_alone(backend):
    wrapped = SandboxStartError("x", stage=Stage.CREATE)
    wrapped.__cause__ = PoolEmptyException("x")
    assert backend.OpenSandbox._is_transient_create_error(wrapped) is False


# --- the start command and environment ---------------------------------------------------------


def is_fresh_token(token):
    return len(token) == 33 and set(token) <= set(string.ascii_lowercase)


@pytest.mark.parametrize("entrypoint", [None, []])
def test_startup_defaults_and_a_fresh_token_per_call(backend, entrypoint):
    options = {"env": None, "extensions": {"a": "b"}}
    first = backend.OpenSandbox._startup_kwargs(entrypoint, options)
    assert list(first) == ["entrypoint", "env"] and first["entrypoint"] == ["bash", "/opt/opensandbox/code-interpreter.sh"]
    assert list(first["env"]) == ["JUPYTER_HOST", "JUPYTER_TOKEN"] and options == {"extensions": {"a": "b"}}
    assert first["env"]["JUPYTER_HOST"] == "http://127.0.0.1:44771" and is_fresh_token(first["env"]["JUPYTER_TOKEN"])
    second = backend.OpenSandbox._startup_kwargs(entrypoint, {})
    assert second["env"]["JUPYTER_TOKEN"] != first["env"]["JUPYTER_TOKEN"]


def test_the_token_comes_from_the_secrets_module(backend, monkeypatch):
    picks = []

    class Secrets:
        @staticmethod
        def choice(letters):
            picks.append(letters)
            return "q"

    monkeypatch.setattr(backend, "secrets", Secrets)
    assert backend.OpenSandbox._startup_kwargs(None, {})["env"]["JUPYTER_TOKEN"] == "q" * 33
    assert picks == [string.ascii_lowercase] * 33


@pytest.mark.parametrize("token", ["callers-own", ""])
def test_the_callers_environment_goes_after_and_over_the_injected_one(backend, token):
    env = {"A": "1", "JUPYTER_TOKEN": token}
    options = {"env": env}
    startup = backend.OpenSandbox._startup_kwargs(["python", "-m", "srv"], options)
    assert startup == {"entrypoint": ["python", "-m", "srv"],
                       "env": {"JUPYTER_HOST": "http://127.0.0.1:44771", "JUPYTER_TOKEN": token, "A": "1"}}
    assert list(startup["env"]) == ["JUPYTER_HOST", "JUPYTER_TOKEN", "A"]
    assert options == {} and env == {"A": "1", "JUPYTER_TOKEN": token}


def test_an_env_that_is_not_a_mapping(backend):
    options = {"env": ["A=1"]}
    with pytest.raises(TypeError) as refused:
        backend.OpenSandbox._startup_kwargs(None, options)
    assert str(refused.value) == "'list' object is not a mapping" and options == {}


# --- tracing -----------------------------------------------------------------------------------


async def test_the_traced_operations_and_their_spans(backend, clients, finished_spans):
    sandbox = await backend.OpenSandbox.create(snapshot_id="snap-1", use_server_proxy=False)
    created = clients.sandboxes[-1]
    await sandbox.execute_code("1")
    await sandbox.execute_command("ls")
    await sandbox.download_file("/missing")
    await sandbox._upload_files([SandboxFile.from_bytes(b"a", "a.txt")])
    await sandbox.set_timeout(5)
    await sandbox._interrupt_kernel(None)
    await sandbox.terminate()
    spans = [(s.name, dict(s.attributes)) for s in finished_spans()]
    base = {"vorn_sandbox.backend": "opensandbox", "vorn_sandbox.sandbox_id": created.id}
    assert spans == [
        ("vorn_sandbox.sandbox.create", {"vorn_sandbox.backend": "opensandbox", "vorn_sandbox.template_id": "snap-1",
                                         "vorn_sandbox.sandbox_id": created.id}),
        ("vorn_sandbox.execute_code", {**base, "vorn_sandbox.status": "success"}),
        ("vorn_sandbox.execute_command", {**base, "vorn_sandbox.status": "success"}),
        ("vorn_sandbox.file.download", {**base, "vorn_sandbox.file_path": "/missing", "vorn_sandbox.status": "error"}),
        ("vorn_sandbox.file.upload", base),
        ("vorn_sandbox.sandbox.terminate", base),
    ]


async def test_a_failing_traced_call_still_ends_its_span(backend, clients, finished_spans):
    with pytest.raises(ValueError):
        await backend.OpenSandbox.create(snapshot_id="a", snapshot_name="b")
    [span] = finished_spans()
    assert span.name == "vorn_sandbox.sandbox.create" and dict(span.attributes) == {"vorn_sandbox.backend": "opensandbox"}
    assert not span.status.is_ok and clients.journal == []

"""E2BSandbox: the module, construction, the transient test and creation with retries and
rollbacks, against the client-object fakes."""

import asyncio
import sys
import threading

import httpx
import pytest
from e2b.exceptions import (
    AuthenticationException,
    RateLimitException,
    SandboxException,
    SandboxNotRunningException,
    SandboxUnreachableException,
    TimeoutException,
)
from e2b_client_fakes import BrokenWiring, FakeSandboxHandle, execution, execution_timeout

import vorn_sandbox.code_interpreter.e2b as backend
import vorn_sandbox.utils as utils
from vorn_sandbox.code_interpreter.e2b import E2BSandbox
from vorn_sandbox.constants import Language
from vorn_sandbox.errors import SandboxExecutionError, SandboxStartError, Stage
from vorn_sandbox.template.e2b import E2BTemplateBuilder

class Blocked:
    """An outcome that sets ``reached`` and then waits for ``release``."""

    def __init__(self):
        self.reached = asyncio.Event()
        self.release = asyncio.Event()

    async def __call__(self, *args, **kwargs):
        self.reached.set()
        await self.release.wait()


class BlockedThread:
    """A blocking call for a worker thread: sets ``reached`` on the loop, then waits for ``release``."""

    def __init__(self, loop):
        self.loop = loop
        self.reached = asyncio.Event()
        self.release = threading.Event()

    def __call__(self, *args):
        self.loop.call_soon_threadsafe(self.reached.set)
        self.release.wait(5)


@pytest.fixture
def pauses(monkeypatch):
    """The retry pauses, recorded instead of slept."""
    recorded = []

    class Asyncio:
        def __getattr__(self, name):
            return getattr(asyncio, name)

        async def sleep(self, delay):
            recorded.append(delay)

    monkeypatch.setattr(utils, "asyncio", Asyncio())
    return recorded


@pytest.fixture
def ensured(monkeypatch):
    """Replaces the default-template ensure: ``ensured.result`` is returned (an exception is raised, a
    callable is called); ``ensured.threads`` records where each call ran."""

    class Ensured:
        result = "vornsandbox-base"
        threads = []
        builders = []

        def __call__(self, builder):
            self.threads.append(threading.current_thread())
            self.builders.append(builder)
            if isinstance(self.result, BaseException):
                raise self.result
            return self.result(builder) if callable(self.result) else self.result

    fake = Ensured()
    monkeypatch.setattr(E2BTemplateBuilder, "ensure_default", lambda builder: fake(builder))
    return fake


# ---- module and construction -----------------------------------------------------------------------------


def test_the_module_is_not_re_exported_and_logs_under_its_name():
    import vorn_sandbox.code_interpreter as package

    assert not hasattr(package, "E2BSandbox") and "E2BSandbox" not in package.__all__
    assert backend.logger.name == "vorn_sandbox.code_interpreter.e2b"
    assert (backend._TERMINATE_FAILED, backend._URL_ATTEMPT_SHARE) == ("Failed to terminate E2B sandbox: {}", 0.5)


def test_the_initializer_makes_an_instance_without_a_sandbox():
    sandbox = E2BSandbox()
    assert (sandbox.sandbox, sandbox.files, sandbox.commands, sandbox.sandbox_id) == (None, None, None, None)
    assert (sandbox.language, sandbox.additional_packages) == (Language.PYTHON, [])
    assert E2BSandbox(language="python", additional_packages=["numpy"]).additional_packages == ["numpy"]
    with pytest.raises(TypeError):
        E2BSandbox(timeout=5)


@pytest.mark.parametrize(("error", "transient"), [
    (TimeoutException("cold start"), True),
    (SandboxNotRunningException("gone"), True),
    (SandboxUnreachableException("unreachable"), True),
    (RateLimitException("429"), True),
    (httpx.ReadTimeout("slow"), True),
    (httpx.ConnectError("refused"), True),
    (httpx.RemoteProtocolError("dropped"), True),
    (TimeoutError(), False),
    (ConnectionResetError(), False),
    (SandboxException("500: down"), False),
    (AuthenticationException("bad key"), False),
    (ValueError("bad"), False),
], ids=lambda value: type(value).__name__ if isinstance(value, BaseException) else None)
def test_transient_creation_failures(error, transient):
    assert E2BSandbox._is_transient_create_error(error) is transient


# ---- creation ----------------------------------------------------------------------------------------------


@pytest.mark.parametrize(("sandbox_timeout", "options", "lifetime"), [
    (300, {"timeout": 120}, 300),
    (None, {"timeout": 120}, 120),
    (None, {}, 600),
    (90.9, {}, 90),
])
async def test_the_session_lifetime_reaches_the_provider_and_the_legacy_option_does_not(
        library, sandbox_timeout, options, lifetime):
    await E2BSandbox.create(api_key="k", sandbox_timeout=sandbox_timeout, **options)
    [call] = library.create_calls
    assert call["timeout"] == lifetime


async def test_an_invalid_lifetime_fails_before_anything_starts(library, ensured):
    with pytest.raises(ValueError, match="^sandbox timeout must be a positive number of seconds, got 0.5$"):
        await E2BSandbox.create(api_key="k", sandbox_timeout=0.5, ensure_default_template=True)
    assert library.create_calls == [] and ensured.threads == []


async def test_create_starts_a_sandbox_with_the_options_and_wires_its_handles(library, finished_spans):
    class Custom(E2BSandbox):
        pass

    sandbox = await Custom.create("k", "e2b.example", "my-template", "python", None, 300,
                                  metadata={"purpose": "test"}, retries=0)
    [handle] = library.created
    assert type(sandbox) is Custom and sandbox.sandbox is handle and sandbox.sandbox_id == handle.sandbox_id
    assert (sandbox.files, sandbox.commands) == (handle.files, handle.commands)
    assert library.create_calls == [{"api_key": "k", "domain": "e2b.example", "template": "my-template",
                                     "timeout": 300, "metadata": {"purpose": "test"}, "retries": 0}]
    [span] = finished_spans()
    assert span.name == "vorn_sandbox.sandbox.create"
    assert dict(span.attributes) == {"vorn_sandbox.backend": "e2b", "vorn_sandbox.template_id": "my-template",
                                     "vorn_sandbox.sandbox_id": handle.sandbox_id}


async def test_an_unknown_option_is_the_library_type_error_and_is_not_retried(library, pauses):
    with pytest.raises(SandboxStartError) as info:
        await E2BSandbox.create(api_key="k", no_such_option=1)
    assert isinstance(info.value.__cause__, TypeError) and not info.value.transient
    assert library.created == [] and pauses == []  # refused before any request, and not retried


async def test_an_extra_session_timeout_collides_with_the_attempts_own(library):
    with pytest.raises(TypeError, match="multiple values for keyword argument 'session_timeout'"):
        await E2BSandbox.create(api_key="k", session_timeout=5)
    assert library.create_calls == []


async def test_rate_limits_are_retried_with_constant_pauses(library, pauses, logged):
    library.script("create", RateLimitException("429: slow down"), RateLimitException("429: slow down"))
    sandbox = await E2BSandbox.create(api_key="k", template="t")
    assert len(library.create_calls) == 3 and all(call == library.create_calls[0] for call in library.create_calls)
    assert pauses == [2.0, 2.0] and library.created == [sandbox.sandbox]
    assert logged("vorn_sandbox.utils") == [
        ("INFO", f"Sandbox operation retry {n}/3 after: Failed to start E2B sandbox: 429: slow down", None)
        for n in (1, 2)]


async def test_an_attempts_option_that_names_a_provider_keyword_is_a_failed_start(library):
    with pytest.raises(SandboxStartError) as info:
        await E2BSandbox._create_once(api_key="k", domain=None, template=None, language="python",
                                      additional_packages=None, session_timeout=300, timeout=5)
    assert isinstance(info.value.__cause__, TypeError) and not info.value.transient
    assert "multiple values for keyword argument 'timeout'" in str(info.value)
    assert library.create_calls == []


@pytest.mark.parametrize(("error", "transient"), [
    (RateLimitException("429"), True),
    (httpx.RemoteProtocolError("Server disconnected without sending a response."), True),
    (TimeoutError("built-in"), False),
    (AuthenticationException("Invalid API key"), False),
])
async def test_a_failed_start_is_a_start_error_caused_by_the_providers(library, pauses, error, transient):
    library.script("create", error)
    with pytest.raises(SandboxStartError) as info:
        await E2BSandbox.create(api_key="k", create_retries=1)
    assert str(info.value) == f"Failed to start E2B sandbox: {error}"
    assert info.value.stage is Stage.CREATE and info.value.__cause__ is error
    assert info.value.transient is transient
    assert len(library.create_calls) == 1 and pauses == []


async def test_a_dropped_connection_is_retried(library, pauses):
    library.script("create", httpx.RemoteProtocolError("Server disconnected without sending a response."))
    sandbox = await E2BSandbox.create(api_key="k", create_backoff=0.5)
    assert len(library.create_calls) == 2 and pauses == [0.5] and library.live == [sandbox.sandbox]


@pytest.mark.parametrize(("retries", "backoff", "message"), [
    (0, 2.0, "`attempts` must be at least 1"),
    (3, -1, "`backoff` must be non-negative"),
])
async def test_bad_retry_options_fail_after_the_ensure_and_before_any_start(library, ensured, retries, backoff,
                                                                          message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        await E2BSandbox.create(api_key="k", create_retries=retries, create_backoff=backoff,
                                ensure_default_template=True)
    assert len(ensured.threads) == 1 and library.create_calls == []


async def test_packages_are_installed_once_through_execute_code(library):
    sandbox = await E2BSandbox.create(api_key="k", additional_packages=["numpy==2.0"])
    [install] = sandbox.sandbox.calls_to("run_code")
    assert install.kwargs["timeout"] == 300 and "numpy==2.0" in install.args[0]
    assert library.live == [sandbox.sandbox]


async def test_a_language_without_an_installer_skips_the_install_with_a_warning(library, logged):
    sandbox = await E2BSandbox.create(api_key="k", language="r", additional_packages=["dplyr"])
    assert sandbox.sandbox.calls_to("run_code") == [] and library.live == [sandbox.sandbox]
    assert [level for level, *_ in logged("vorn_sandbox.code_interpreter.base")] == ["WARNING"]


# ---- the default template ----------------------------------------------------------------------------------


async def test_the_default_template_is_ensured_on_a_worker_thread_and_used(library, ensured):
    await E2BSandbox.create(api_key="k", domain="e2b.example", ensure_default_template=True, create_retries=1)
    [thread] = ensured.threads
    assert thread is not threading.main_thread()
    [builder] = ensured.builders
    assert (builder._api_key, builder._domain) == ("k", "e2b.example")
    assert library.create_calls[0]["template"] == "vornsandbox-base"


async def test_a_failed_ensure_falls_back_to_the_providers_template(library, ensured, finished_spans):
    ensured.result = None
    await E2BSandbox.create(api_key="k", ensure_default_template=True)
    assert library.create_calls[0]["template"] is None
    [span] = finished_spans()
    assert "vorn_sandbox.template_id" not in span.attributes


async def test_a_given_template_is_not_ensured_and_the_builder_is_not_loaded(library, ensured, monkeypatch,
                                                                           finished_spans):
    monkeypatch.delitem(sys.modules, "vorn_sandbox.template.e2b")
    await E2BSandbox.create(api_key="k", template="mine", ensure_default_template=True)
    assert "vorn_sandbox.template.e2b" not in sys.modules and ensured.threads == []
    assert finished_spans()[0].attributes["vorn_sandbox.template_id"] == "mine"
    await E2BSandbox.create(api_key="k")
    assert "vorn_sandbox.template.e2b" not in sys.modules


async def test_the_template_build_span_nests_under_the_creation_span(library, monkeypatch, finished_spans):
    """The real ensure builds the missing alias on the worker thread, inside the caller's context."""
    import vorn_sandbox.template.e2b as builder_module

    built = []

    class Template:
        def from_image(self, image):
            return self

        def set_start_cmd(self, start_cmd, ready_cmd):
            return self

        @classmethod
        def exists(cls, name, **opts):
            return False

        @classmethod
        def build(cls, definition, **kwargs):
            built.append(kwargs["alias"])

    monkeypatch.setattr(builder_module, "Template", Template)
    monkeypatch.setattr(builder_module, "wait_for_port", lambda port: port)
    monkeypatch.setattr(builder_module, "default_build_logger", lambda: None)
    await E2BSandbox.create(api_key="k", ensure_default_template=True)
    assert built == ["vornsandbox-base"] and library.create_calls[0]["template"] == "vornsandbox-base"
    build, create = finished_spans()
    assert (build.name, create.name) == ("vorn_sandbox.template.build", "vorn_sandbox.sandbox.create")
    assert build.parent is not None and build.parent.span_id == create.context.span_id
    assert build.context.trace_id == create.context.trace_id


# ---- failures after the start: the fault matrix ------------------------------------------------------------


def install_fails(library, kind):
    handle = FakeSandboxHandle()
    library.script("create", handle)
    outcome = {"error": execution(error=("RuntimeError", "pip failed", "Traceback ...")),
               "timeout": execution_timeout(), "cancellation": Blocked()}[kind]
    handle.script("run_code", outcome)
    return outcome


def wiring_fails(library, kind):
    error = {"error": RuntimeError("no commands"), "timeout": TimeoutException("envd not up"),
             "cancellation": asyncio.CancelledError()}[kind]
    library.script("create", BrokenWiring(error))
    return error


def start_fails(library, kind):
    outcome = {"error": SandboxException("500: no capacity"), "timeout": TimeoutException("cold start"),
               "cancellation": Blocked()}[kind]
    library.script("create", outcome)
    return outcome


def ensure_fails(ensured, kind):
    ensured.result = {"error": RuntimeError("builder broke"), "timeout": TimeoutError("build timed out"),
                      "cancellation": BlockedThread(asyncio.get_running_loop())}[kind]
    return ensured.result


MATRIX = [
    # step, kind, what the caller sees (class, stage, transient flag), whether a sandbox started
    ("start", "error", (SandboxStartError, Stage.CREATE, False), False),
    ("start", "timeout", (SandboxStartError, Stage.CREATE, True), False),
    ("start", "cancellation", (asyncio.CancelledError, None, None), False),
    ("wiring", "error", (RuntimeError, None, False), True),
    ("wiring", "timeout", (TimeoutException, None, True), True),
    ("wiring", "cancellation", (asyncio.CancelledError, None, None), True),
    ("install", "error", (SandboxExecutionError, Stage.PACKAGE_INSTALL, False), True),
    ("install", "timeout", (SandboxExecutionError, Stage.PACKAGE_INSTALL, False), True),
    ("install", "cancellation", (asyncio.CancelledError, None, None), True),
    ("ensure", "error", (RuntimeError, None, False), False),
    ("ensure", "timeout", (TimeoutError, None, False), False),
    ("ensure", "cancellation", (asyncio.CancelledError, None, None), False),
]


@pytest.mark.parametrize(("step", "kind", "seen", "started"), MATRIX, ids=[f"{s}-{k}" for s, k, *_ in MATRIX])
async def test_a_failure_at_each_step_leaves_nothing_running(library, ensured, step, kind, seen, started):
    arrange = {"start": start_fails, "wiring": wiring_fails, "install": install_fails}.get(step)
    outcome = arrange(library, kind) if arrange else ensure_fails(ensured, kind)
    task = asyncio.create_task(E2BSandbox.create(api_key="k", create_retries=1, additional_packages=["pkg"],
                                                 ensure_default_template=step == "ensure"))
    gate = getattr(outcome, "reached", None)
    if gate is not None:
        await gate.wait()
        task.cancel()
    error_class, stage, transient = seen
    with pytest.raises(error_class) as info:
        await task
    if gate is not None:
        outcome.release.set()

    assert type(info.value) is error_class
    if stage is not None:
        assert info.value.stage is stage and info.value.transient is transient
    elif transient is not None:
        assert E2BSandbox._is_transient_create_error(info.value) is transient
    if step in ("wiring", "ensure") and kind != "cancellation":
        assert info.value is outcome  # raised unchanged
    assert len(library.created) == int(started)
    assert [handle.kill_calls for handle in library.created] == [1] * int(started)
    assert library.live == []
    if step == "ensure":
        assert library.create_calls == []


async def test_the_handles_are_read_in_order_and_the_first_failure_stops_the_wiring(library):
    read = []

    class Unwired(FakeSandboxHandle):
        @property
        def files(self):
            read.append("files")
            raise RuntimeError("no files")

        @property
        def commands(self):
            read.append("commands")
            raise RuntimeError("no commands")

    handle = Unwired()
    library.script("create", handle)
    with pytest.raises(RuntimeError, match="^no files$"):
        await E2BSandbox.create(api_key="k", create_retries=1)
    assert read == ["files"] and handle.kill_calls == 1


async def test_a_failed_rollback_kill_is_logged_and_the_install_error_is_raised(library, logged):
    handle = FakeSandboxHandle()
    library.script("create", handle)
    handle.script("run_code", execution(error=("RuntimeError", "pip failed", "")))
    handle.script("kill", SandboxException("500: kill failed"))
    with pytest.raises(SandboxExecutionError, match="pip failed"):
        await E2BSandbox.create(api_key="k", additional_packages=["pkg"])
    assert handle.kill_calls == 1 and len(library.create_calls) == 1  # an install failure is not retried
    assert logged() == [("WARNING", "Failed to kill E2B sandbox after a failed create: 500: kill failed", None)]

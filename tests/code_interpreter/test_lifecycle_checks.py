"""What every backend does the same way, one table each across the backends, on each backend's client
fakes: the import without its provider library, the calls that need a live sandbox, and a creation
cancelled once its provider sandbox exists."""

import asyncio
import json
import logging
import subprocess
import sys
import textwrap
import time

import pytest
from agentcore_fakes import FakeAgentCore, Stream, install, result
from agentcore_service import CodeInterpreterService
from e2b.exceptions import TimeoutException
from e2b_client_fakes import BrokenWiring, FakeE2BLibrary, FakeSandboxHandle, execution
from giving_up import HOW, give_up
from opensandbox_client_fakes import Cell, FakeClients, FakeCodeInterpreter, ready_timeout_error

import vorn_sandbox.code_interpreter.bedrock as bedrock
import vorn_sandbox.code_interpreter.e2b as e2b
import vorn_sandbox.code_interpreter.opensandbox as opensandbox
from vorn_sandbox.errors import SandboxExecutionError, SandboxNotInitializedError, SandboxStartError, Stage

# ---- a missing provider library ------------------------------------------------------------------------------

E2B_HINT = ("e2b-code-interpreter and httpx packages are required. Install them with: pip install "
            "'vorn-sandbox[e2b]'")
OPENSANDBOX_HINT = ("opensandbox and opensandbox-code-interpreter packages are required. Install them with: "
                    "pip install 'vorn-sandbox[opensandbox]'")
BEDROCK_HINT = "The aioboto3 package is required. Install it with: pip install 'vorn-sandbox[bedrock]'"

IMPORT_WITHOUT = textwrap.dedent("""
    import importlib, json, sys
    module, missing, name = sys.argv[1:]
    if name:
        delattr(importlib.import_module(missing), name)
    else:
        sys.modules[missing] = None
    try:
        importlib.import_module(module)
    except ImportError as error:
        cause = error.__cause__
        print(json.dumps([str(error), [kind.__name__ for kind in type(cause).__mro__], cause.name, str(cause)]))
""")


MISSING = [
    # (backend module, the library module that is missing or loses a name, that name, the message)
    ("e2b", "e2b_code_interpreter", "", E2B_HINT),
    ("e2b", "httpx", "", E2B_HINT),
    ("e2b", "e2b.exceptions", "", E2B_HINT),
    ("e2b", "e2b.exceptions", "RateLimitException", E2B_HINT),
    ("opensandbox", "code_interpreter", "", OPENSANDBOX_HINT),
    ("opensandbox", "opensandbox", "", OPENSANDBOX_HINT),
    ("opensandbox", "opensandbox.models.execd", "", OPENSANDBOX_HINT),
    ("opensandbox", "opensandbox.exceptions", "PoolEmptyException", OPENSANDBOX_HINT),
    ("bedrock", "aioboto3", "", BEDROCK_HINT),
]


@pytest.mark.parametrize("module, missing, name, hint", MISSING,
                         ids=[f"{module}-{missing}{'.' + name if name else ''}" for module, missing, name, _ in MISSING])
def test_a_missing_provider_library_is_an_import_error_with_the_install_hint(module, missing, name, hint):
    # A fresh interpreter: the module is loaded once there, with the library (or one name of it) gone.
    script = [sys.executable, "-c", IMPORT_WITHOUT, "vorn_sandbox.code_interpreter." + module, missing, name]
    [line] = subprocess.run(script, capture_output=True, text=True, check=True).stdout.splitlines()
    text, cause_kinds, cause_module, cause_text = json.loads(line)
    # the caught import error is the cause, and names the module or the name that is missing
    assert text == hint and "ImportError" in cause_kinds
    if name:
        assert name in cause_text
    else:  # the missing module itself, or one below it that the library imports first
        assert cause_kinds[0] == "ModuleNotFoundError" and missing in cause_text
        assert cause_module == missing or cause_module.startswith(missing + ".")


# ---- each backend on its client fakes ------------------------------------------------------------------------


class Gate:
    """A step that waits, once ``reached`` is set, until ``release()``."""

    def __init__(self):
        self.reached, self._released = asyncio.Event(), asyncio.Event()

    async def passed(self):
        self.reached.set()
        await self._released.wait()

    def release(self):
        self._released.set()


# A backend's adapter: `cls`, its sandbox class; `live()`, a sandbox created on the fakes; `sent()`, every call
# that reached the provider so far; `creation()`, a creation with packages to install (Bedrock: the first
# execution); `fail_the_install()` and, where a creation has steps after the start, `fail_after_the_start()`,
# which return the class of the failure the caller's cancellation interrupts; `hold_the_install()`, which
# returns the Gate the install waits at; `kill_with(step)`: the rollback's kill awaits `step()` first;
# `provider_creates()`, `kills()` (the kill attempts of each sandbox) and `left_running()`.


class E2BBackend:
    name = "e2b"
    refused_without_a_sandbox = ("execute_code", "execute_command", "download_file")
    not_initialized = "Sandbox is not initialized"
    checks_the_budget_first = False  # a budget that is not positive is refused only with a sandbox

    def __init__(self, monkeypatch, tmp_path):
        self.cls = e2b.E2BSandbox
        self.library = FakeE2BLibrary().install(monkeypatch)

    async def close(self):
        pass

    async def live(self):
        return await self.cls.create(api_key="k")

    def creation(self):
        return self.cls.create(api_key="k", additional_packages=["pkg"], create_backoff=0)

    def sent(self):
        handles = self.library.created
        return [*self.library.calls, *(c for h in handles for c in (*h.calls, *h.files.calls, *h.commands.calls))]

    def _started(self, handle=None):
        self.handle = handle or FakeSandboxHandle()
        self.library.script("create", self.handle)

    def fail_after_the_start(self):
        self._started(BrokenWiring(TimeoutException("envd not up")))  # transient: creation retries it
        return TimeoutException

    def fail_the_install(self):
        self._started()
        self.handle.script("run_code", execution(error=("RuntimeError", "pip failed", "Traceback ...")))
        return SandboxExecutionError

    def hold_the_install(self):
        self._started()
        gate = Gate()

        async def install(*args, **kwargs):
            await gate.passed()
            return execution()

        self.handle.script("run_code", install)
        return gate

    def kill_with(self, step):
        handle = self.handle

        async def kill(**opts):
            await step()
            handle.killed = True
            return True

        handle.script("kill", kill)

    def provider_creates(self):
        return len(self.library.create_calls)

    def kills(self):
        return [handle.kill_calls for handle in self.library.created]

    def left_running(self):
        return self.library.live


class OpenSandboxBackend:
    name = "opensandbox"
    refused_without_a_sandbox = ("execute_code", "execute_command", "download_file")
    not_initialized = "Sandbox is not initialized"
    checks_the_budget_first = False

    def __init__(self, monkeypatch, tmp_path):
        self.cls = opensandbox.OpenSandbox
        self.clients = FakeClients().install(monkeypatch, opensandbox)

    async def close(self):
        pass

    async def live(self):
        return await self.cls.create(domain="osb:1", use_server_proxy=False, image="img")

    def creation(self):
        return self.cls.create(domain="osb:1", use_server_proxy=False, image="img", additional_packages=["pkg"],
                               create_backoff=0)

    def sent(self):
        return list(self.clients.journal)

    def _started(self, *install):
        self.sandbox = self.clients.new_sandbox(image="img")
        self.clients.script["Sandbox.create"].push(self.sandbox)

        def interpreter(sandbox, **options):
            made = FakeCodeInterpreter(self.clients, sandbox)
            made.codes.script["run"].push(*install)
            return made

        self.clients.script["CodeInterpreter.create"].push(interpreter)

    def fail_after_the_start(self):
        self._started()
        self.sandbox.script["get_info"].push(ready_timeout_error())  # transient: creation retries it
        return SandboxStartError

    def fail_the_install(self):
        self._started(Cell(error=("RuntimeError", "pip failed")))
        return SandboxExecutionError

    def hold_the_install(self):
        gate = Gate()

        async def install(*args, **kwargs):
            await gate.passed()
            return Cell()

        self._started(install)
        return gate

    def kill_with(self, step):
        self.sandbox.script["kill"].push(lambda: step())

    def provider_creates(self):
        return len(self.clients.calls("Sandbox.create"))

    def kills(self):
        return [len(sandbox.called("kill")) for sandbox in self.clients.sandboxes]

    def left_running(self):
        # a sandbox is left behind until it is killed and its client closed
        return [s for s in self.clients.sandboxes if (s.kills, s.closes) != (1, 1)]


class BedrockBackend:
    name = "bedrock"
    refused_without_a_sandbox = ("download_file",)  # the executions start a session of their own
    not_initialized = "Sandbox is not started"
    checks_the_budget_first = True

    def __init__(self, monkeypatch, tmp_path):
        self.cls = bedrock.BedrockAgentCoreSandbox
        self.service = CodeInterpreterService(tmp_path / "agentcore")
        self.agentcore = install(FakeAgentCore(self.service), monkeypatch)

    async def close(self):
        await self.service.close()
        assert self.agentcore.violations == []

    async def live(self):
        sandbox = self.cls()
        self.agentcore.on("invoke", Stream(result("")), tool="executeCode")
        await sandbox.execute_code("1")
        return sandbox

    def creation(self):
        return self.cls(additional_packages=["six"]).execute_code("1")

    def sent(self):
        return [*self.agentcore.calls, *self.agentcore.contexts]

    def fail_the_install(self):
        self.agentcore.on("invoke", Stream(result("", "Traceback (most recent call last):\nRuntimeError: ERROR: No "
                                                      "matching distribution found for six\n", is_error=True)),
                          tool="executeCode")
        return SandboxExecutionError

    def hold_the_install(self):
        gate = Gate()

        async def install(params):
            await gate.passed()
            return Stream(result(""))

        self.agentcore.on("invoke", install, tool="executeCode")
        return gate

    def kill_with(self, step):
        async def stop(params):
            await step()  # then the session is stopped in the local service

        self.agentcore.on("stop", stop)

    def provider_creates(self):
        return len(self.agentcore.calls_to("start"))

    def kills(self):
        return [len(self.agentcore.calls_to("stop"))]

    def left_running(self):
        # a session is left behind until it is stopped and its client closed
        return self.agentcore.live + self.agentcore.open_clients


BACKENDS = [E2BBackend, OpenSandboxBackend, BedrockBackend]


@pytest.fixture
async def backend(request, monkeypatch, tmp_path):
    """The adapter of the backend named by the test's parameter, on that backend's client fakes."""
    adapter = request.param(monkeypatch, tmp_path)
    yield adapter
    await adapter.close()


def cases(rows, applies=lambda backend, *row: True):
    """``rows`` on every backend they apply to, the backend first (fed to the ``backend`` fixture)."""
    return [pytest.param(backend, *row, id="-".join([backend.name, *(label(value) for value in row)]))
            for backend in BACKENDS for row in rows if applies(backend, *row)]


def label(value):
    if isinstance(value, dict):
        return ",".join(f"{key}={option}" for key, option in value.items()) or "defaults"
    return str(value)


async def until(condition, timeout=2.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        await asyncio.sleep(0.005)


# ---- calls without a live sandbox ----------------------------------------------------------------------------

# (operation, its options): a download's time limit is resolved after the check
NEEDING_A_SANDBOX = [("execute_code", {}), ("execute_command", {}), ("download_file", {}),
                     ("download_file", {"timeout": 0}), ("download_file", {"timeout": -1})]
ARGUMENT = {"execute_code": "print(1)", "execute_command": "ls", "download_file": "/files/a.txt"}


def own_records(caplog):
    return [(r.name, r.getMessage()) for r in caplog.records if r.name.startswith("vorn_sandbox")]


async def without_a_sandbox(backend, state):
    if state == "never-created":
        return backend.cls()
    sandbox = await backend.live()
    await sandbox.terminate()
    return sandbox


@pytest.mark.parametrize("state", ["never-created", "terminated"])
@pytest.mark.parametrize("backend, operation, options", cases(
    NEEDING_A_SANDBOX, lambda backend, operation, options: operation in backend.refused_without_a_sandbox),
    indirect=["backend"])
async def test_a_call_that_needs_a_live_sandbox_refuses_and_sends_nothing(backend, state, operation, options,
                                                                          finished_spans, caplog):
    sandbox = await without_a_sandbox(backend, state)
    sent = backend.sent()
    caplog.set_level(logging.DEBUG)
    caplog.clear()

    with pytest.raises(SandboxNotInitializedError) as refused:
        await getattr(sandbox, operation)(ARGUMENT[operation], **options)

    assert (str(refused.value), refused.value.stage) == (backend.not_initialized, Stage.NOT_INITIALIZED)
    assert backend.sent() == sent and own_records(caplog) == []
    span = finished_spans()[-1]
    assert (span.name, dict(span.attributes)) == (
        {"download_file": "vorn_sandbox.file.download"}.get(operation, "vorn_sandbox." + operation),
        {"vorn_sandbox.backend": backend.name})


@pytest.mark.parametrize("state", ["never-created", "terminated"])
@pytest.mark.parametrize("backend, budget", cases([(10,), (0,), (-1,)]), indirect=["backend"])
async def test_terminate_without_a_live_sandbox_sends_nothing(backend, state, budget, caplog):
    sandbox = await without_a_sandbox(backend, state)
    sent = backend.sent()
    caplog.set_level(logging.DEBUG)
    caplog.clear()

    if budget <= 0 and backend.checks_the_budget_first:
        with pytest.raises(ValueError, match="^`timeout` must be positive$"):
            await sandbox.terminate(timeout=budget)
    else:
        assert await sandbox.terminate(timeout=budget) is None

    assert backend.sent() == sent and own_records(caplog) == [] and sandbox.sandbox_id is None


# ---- a creation cancelled once the provider sandbox exists ---------------------------------------------------


@pytest.mark.parametrize("how", HOW)
@pytest.mark.parametrize("backend", BACKENDS, indirect=True, ids=lambda backend: backend.name)
async def test_a_creation_cancelled_during_its_install_kills_the_sandbox_before_the_cancellation_leaves(backend,
                                                                                                       how):
    install = backend.hold_the_install()

    async def slow():
        await asyncio.sleep(0.05)

    backend.kill_with(slow)

    await give_up(how, backend.creation(), install.reached)

    # the shielded rollback was waited for: the slow kill had finished
    assert backend.kills() == [1] and backend.left_running() == []
    assert backend.provider_creates() == 1
    install.release()


@pytest.mark.parametrize("how", HOW)
@pytest.mark.parametrize("backend, failing", cases(
    [("after-the-start",), ("install",)],
    lambda backend, failing: failing == "install" or hasattr(backend, "fail_after_the_start")),
    indirect=["backend"])
async def test_a_cancellation_during_the_rollback_reaches_the_caller_and_is_not_retried(backend, failing, how):
    # A failure once the provider sandbox exists (one creation would retry, after the start), whose
    # rollback is still killing the sandbox when the caller gives up.
    failure = backend.fail_after_the_start() if failing == "after-the-start" else backend.fail_the_install()
    kill = Gate()
    backend.kill_with(kill.passed)

    cancelled, _ = await give_up(how, backend.creation(), kill.reached)

    assert isinstance(cancelled.__context__, failure)
    assert backend.provider_creates() == 1 and backend.left_running() != []
    kill.release()
    await until(lambda: backend.left_running() == [])  # the shielded rollback goes on and finishes
    assert backend.kills() == [1] and backend.provider_creates() == 1

"""Fakes of the OpenSandbox client objects that the backend touches, without any network.

Shaped like opensandbox 1.2.1 and opensandbox-code-interpreter 1.1.1: the same names, the same
signatures and async-ness, the library's own model classes as results (``Execution``,
``SandboxInfo``, ...) and its own exception classes as failures. test_opensandbox_client_fakes.py
checks every name and signature against the installed library, and the wire tests check that the
exception helpers below build what the library really raises.

    clients = FakeClients()
    clients.install(monkeypatch, backend_module)     # binds Sandbox and _OSCiInterpreter
    sandbox = clients.new_sandbox()                   # optional: script it before create returns it
    sandbox.script["kill"].push(api_error(500, operation="Kill sandbox sbx-1"), None)
    clients.script["Sandbox.create"].push(sandbox)

Scripting: every operation answers from its ``Script`` (``obj.script[<method name>]``): entries
pushed there are used in order, then the default. An entry is a value to return, an exception
(class or instance) to raise, or a function called with the call's arguments, whose result (or
awaited result) is the answer -- use it to block (``HANG``), to gate on an event, or to decide.
Code cells are scripted with ``Cell``, which the fake plays through the caller's handlers as the
library does. Every call is recorded in ``clients.journal`` (and per object in ``calls``).
"""

from __future__ import annotations

import asyncio
import inspect
import itertools
import logging
import threading
from collections import deque
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone
from typing import Any, Callable, Sequence

import httpx
from code_interpreter import CodeInterpreter as _RealCodeInterpreter
from opensandbox import Sandbox as _RealSandbox
from opensandbox.exceptions import (
    InvalidArgumentException,
    SandboxApiException,
    SandboxConnectionException,
    SandboxError,
    SandboxRateLimitException,
    SandboxReadyTimeoutException,
    SandboxTimeoutException,
)
from opensandbox.models.execd import (
    Execution,
    ExecutionComplete,
    ExecutionError,
    ExecutionInit,
    ExecutionLogs,
    ExecutionResult,
    OutputMessage,
)
from opensandbox.models.sandboxes import SandboxImageSpec, SandboxInfo, SandboxRenewResponse, SandboxStatus

logger = logging.getLogger(__name__)

_CREATE_SIGNATURE = inspect.signature(_RealSandbox.create)
_INTERPRETER_SIGNATURE = inspect.signature(_RealCodeInterpreter.create)


def _ms() -> int:
    return int(datetime.now(timezone.utc).timestamp() * 1000)


async def HANG(*args, **kwargs):
    """A script entry that never answers (the caller's timeout or cancellation ends it)."""
    await asyncio.Event().wait()


@dataclass(frozen=True)
class Call:
    target: str  # "Sandbox.create", "sbx-1.kill", "sbx-1.commands.run", "sbx-1.codes.run", ...
    args: tuple
    kwargs: dict


class Script:
    """The answers of one operation: pushed entries in order, then the default."""

    def __init__(self, default: Any = None):
        self.queue: deque = deque()
        self.default = default

    def push(self, *answers) -> "Script":
        self.queue.extend(answers)
        return self

    def answer_now(self, *args, **kwargs):
        """The next answer; a function entry is called, and what it returns is not awaited."""
        entry = self.queue.popleft() if self.queue else self.default
        if isinstance(entry, type) and issubclass(entry, BaseException):
            raise entry()
        if isinstance(entry, BaseException):
            raise entry
        if callable(entry) and not isinstance(entry, type):
            return entry(*args, **kwargs)
        return entry

    async def answer(self, *args, **kwargs):
        entry = self.answer_now(*args, **kwargs)
        return await entry if inspect.isawaitable(entry) else entry


class _Scripted:
    """Records its calls (here and in the shared journal) and answers from its scripts."""

    def __init__(self, clients: "FakeClients", name: str, defaults: dict[str, Any]):
        self._clients, self._name = clients, name
        self.calls: list[Call] = []
        self.script = {operation: Script(default) for operation, default in defaults.items()}

    async def _call(self, operation: str, *args, **kwargs):
        call = Call(f"{self._name}.{operation}", args, kwargs)
        self.calls.append(call)
        self._clients.journal.append(call)
        return await self.script[operation].answer(*args, **kwargs)

    def called(self, operation: str) -> list[Call]:
        return [c for c in self.calls if c.target.endswith("." + operation)]


# --- results, as the library builds them ------------------------------------------------------


def messages(texts: Sequence[str], *, is_error: bool = False) -> list[OutputMessage]:
    return [OutputMessage(text=t, timestamp=_ms(), is_error=is_error) for t in texts]


def command_execution(stdout: Sequence[str] = (), stderr: Sequence[str] = (), exit_code: int | None = 0,
                      *, error: tuple[str, str] | None = None, execution_id: str = "cmd-1") -> Execution:
    """A finished command as ``commands.run`` returns it: one message per output line (no newline),
    a non-zero exit as the daemon's error event (CommandExecError, the code as its value), the exit
    code inferred from it; ``exit_code=None`` gives neither a completion nor an exit code."""
    execution = Execution(id=execution_id, logs=ExecutionLogs(stdout=messages(stdout),
                                                              stderr=messages(stderr, is_error=True)))
    if error is not None:
        execution.error = ExecutionError(name=error[0], value=error[1], timestamp=_ms())
    elif exit_code not in (0, None):
        execution.error = ExecutionError(name="CommandExecError", value=str(exit_code), timestamp=_ms(),
                                         exit_code=exit_code)
    if exit_code is not None:
        execution.complete = ExecutionComplete(timestamp=_ms(), execution_time_in_millis=1)
    execution.exit_code = exit_code
    return execution


_execution_ids = (f"exec-{n}" for n in itertools.count(1))


@dataclass
class Cell:
    """A scripted code cell, played through the caller's handlers as ``codes.run`` plays a stream.

    ``stdout``/``stderr`` are the streamed texts (a kernel keeps their newlines), ``error`` a
    (name, value) pair, ``results`` the displayed values' text. After the output, ``block=True``
    waits forever (until the caller gives up) and ``hold`` waits for that event, before finishing.
    ``id=None``: no init message (the caller never learns the execution id).
    """

    stdout: Sequence[str] = ()
    stderr: Sequence[str] = ()
    error: tuple[str, str] | None = None
    results: Sequence[str] = ()
    id: str | None = field(default_factory=lambda: next(_execution_ids))
    block: bool = False
    hold: asyncio.Event | None = None

    async def play(self, handlers) -> Execution:
        execution = Execution(id=None)

        async def deliver(name, item):
            handler = getattr(handlers, name, None) if handlers is not None else None
            if handler is not None:
                try:
                    await handler(item)
                except Exception:  # codes.run logs a failing handler and goes on
                    logger.exception("handler %s failed", name)

        if self.id is not None:
            init = ExecutionInit(id=self.id, timestamp=_ms())
            execution.id = init.id
            await deliver("on_init", init)
        for kind, texts in (("stdout", self.stdout), ("stderr", self.stderr)):
            for message in messages(texts, is_error=kind == "stderr"):
                getattr(execution.logs, kind).append(message)
                await deliver(f"on_{kind}", message)
        if self.block:
            await asyncio.Event().wait()
        if self.hold is not None:
            await self.hold.wait()
        for text in self.results:
            execution.add_result(ExecutionResult(text=text, timestamp=_ms()))
        if self.error is not None:
            execution.error = ExecutionError(name=self.error[0], value=self.error[1], timestamp=_ms())
        execution.complete = ExecutionComplete(timestamp=_ms(), execution_time_in_millis=1)
        return execution


# --- failures, as the library raises them ------------------------------------------------------


def api_error(status: int, message: str = "injected failure", *, code: str | None = None,
              operation: str = "Create sandbox") -> SandboxApiException:
    """What a structured HTTP error becomes (a 429 is the rate-limit subclass)."""
    error = SandboxError(code or f"HTTP_{status}", message)
    retryable = status in (429, 502, 503)
    text = f"{operation} failed: {message}"
    if status == 429:
        return SandboxRateLimitException(text, status_code=429, error=error, is_retryable=retryable)
    return SandboxApiException(text, status_code=status, error=error, is_retryable=retryable)


def transfer_error(status: int, message: str, *, code: str, path: str) -> SandboxApiException:
    """What a failed file transfer becomes: the status and the server's message, caused by httpx's status error."""
    request = httpx.Request("GET", f"http://execd/files/download?path={path}")
    cause = httpx.HTTPStatusError(f"{status} for {request.url}", request=request,
                                  response=httpx.Response(status, request=request))
    return SandboxApiException(f"API error: HTTP {status}: {message}", cause=cause, status_code=status,
                               error=SandboxError(code, message), is_retryable=status in (429, 502, 503))


def ready_timeout_error(detail: str = "Endpoint has not been resolved") -> SandboxReadyTimeoutException:
    """The readiness wait of ``Sandbox.create`` running out."""
    return SandboxReadyTimeoutException(f"Sandbox readiness timed out. {detail}")


def connection_error(detail: str = "Server disconnected without sending a response.") -> SandboxConnectionException:
    """A dropped connection (the library does not resend a POST after one)."""
    cause = httpx.RemoteProtocolError(detail)
    return SandboxConnectionException(f"Network connectivity error: {detail}", cause=cause)


def request_timeout_error() -> SandboxTimeoutException:
    """A request that got no answer within the configured request timeout."""
    return SandboxTimeoutException("Request timed out: ", cause=httpx.ReadTimeout(""))


# --- the client objects ------------------------------------------------------------------------


class FakeCommands(_Scripted):
    """``sandbox.commands``. Default ``run``: an empty successful command, except that a command
    asking for the Jupyter API (``/api``) prints OK, so that an unscripted creation goes through."""

    def __init__(self, clients, name):
        super().__init__(clients, f"{name}.commands", {"run": self._default_run})

    @staticmethod
    def _default_run(command, *, opts=None, handlers=None):
        return command_execution(["OK"] if isinstance(command, str) and "/api" in command else [])

    async def run(self, command, *, opts=None, handlers=None):
        if isinstance(command, str) and not command.strip():
            raise InvalidArgumentException("Command cannot be empty")
        return await self._call("run", command, opts=opts, handlers=handlers)


class FakeFiles(_Scripted):
    """``sandbox.files``: ``write_file`` stores into ``written``, ``read_bytes`` reads it back
    (a missing path raises the library's 404 error)."""

    def __init__(self, clients, name):
        super().__init__(clients, f"{name}.files", {"write_file": self._store, "read_bytes": self._load})
        self.written: dict[str, bytes] = {}

    def _store(self, path, data, **options):
        self.written[path] = data.encode(options.get("encoding", "utf-8")) if isinstance(data, str) else data

    def _load(self, path, **options):
        if path not in self.written:
            raise transfer_error(404, f"{path}: no such file", code="FILE_NOT_FOUND", path=path)
        return self.written[path]

    async def write_file(self, path, data, *, encoding="utf-8", mode=755, owner=None, group=None):
        return await self._call("write_file", path, data, encoding=encoding, mode=mode, owner=owner, group=group)

    async def read_bytes(self, path, *, range_header=None, offset=None, limit=None):
        return await self._call("read_bytes", path, range_header=range_header, offset=offset, limit=limit)


class FakeSandbox(_Scripted):
    """An ``opensandbox.Sandbox`` as ``Sandbox.create`` returns it: ``id``, ``commands``,
    ``files``, ``get_info``, ``renew``, ``kill``, ``close`` (the real one has no ``sandbox_id``)."""

    def __init__(self, clients: "FakeClients", sandbox_id: str, *, image: str | None = None,
                 snapshot_id: str | None = None):
        super().__init__(clients, sandbox_id, {"get_info": self._info, "renew": self._renewed,
                                               "kill": None, "close": None})
        self.id = sandbox_id
        self.image, self.snapshot_id = image, snapshot_id
        self.create_call: Call | None = None
        self.connection_config = None
        self.commands = FakeCommands(clients, sandbox_id)
        self.files = FakeFiles(clients, sandbox_id)
        self.kills = 0  # successful kills
        self.closes = 0

    def _info(self):
        return SandboxInfo(id=self.id, status=SandboxStatus(state="Running"), entrypoint=["bash"],
                           created_at=datetime.now(timezone.utc),
                           image=SandboxImageSpec(image=self.image) if self.image else None,
                           snapshot_id=self.snapshot_id)

    @staticmethod
    def _renewed(timeout):
        return SandboxRenewResponse(expires_at=datetime.now(timezone.utc) + timeout)

    @property
    def killed(self) -> bool:
        return self.kills > 0

    async def get_info(self):
        return await self._call("get_info")

    async def renew(self, timeout: timedelta):
        return await self._call("renew", timeout)

    async def kill(self):
        result = await self._call("kill")
        self.kills += 1
        return result

    async def close(self):
        result = await self._call("close")
        self.closes += 1
        return result


class FakeCodes(_Scripted):
    """``interpreter.codes``: ``run`` plays a ``Cell`` (default: an empty successful one; an
    ``Execution`` entry is returned as it is); ``interrupt`` records and answers None."""

    def __init__(self, clients, name):
        super().__init__(clients, f"{name}.codes", {"run": lambda code, **kw: Cell(), "interrupt": None})

    async def run(self, code, *, language=None, context=None, handlers=None):
        if not code.strip():
            raise InvalidArgumentException("Code cannot be empty")
        answer = await self._call("run", code, language=language, context=context, handlers=handlers)
        return await answer.play(handlers) if isinstance(answer, Cell) else answer

    async def interrupt(self, execution_id):
        return await self._call("interrupt", execution_id)


class FakeCodeInterpreter(_Scripted):
    """A ``code_interpreter.CodeInterpreter`` bound to a fake sandbox."""

    def __init__(self, clients: "FakeClients", sandbox: FakeSandbox):
        super().__init__(clients, f"{sandbox.id}.interpreter", {"aclose": None})
        self.sandbox = sandbox
        self.codes = FakeCodes(clients, sandbox.id)
        self.closes = 0

    @property
    def id(self) -> str:
        return self.sandbox.id

    @property
    def commands(self):
        return self.sandbox.commands

    @property
    def files(self):
        return self.sandbox.files

    async def aclose(self):
        result = await self._call("aclose")
        self.closes += 1
        return result


class _SandboxClass:
    """Stands in for the class ``opensandbox.Sandbox``: its ``create``, bound like the real one."""

    def __init__(self, clients: "FakeClients"):
        self._clients = clients

    async def create(self, *args, **kwargs):
        return await self._clients._create_sandbox(args, kwargs)


class _InterpreterClass:
    """Stands in for the class ``code_interpreter.CodeInterpreter``: its ``create``."""

    def __init__(self, clients: "FakeClients"):
        self._clients = clients

    async def create(self, *args, **kwargs):
        return await self._clients._create_interpreter(args, kwargs)


class FakeClients:
    """Both client classes as the backend binds them, and everything made through them."""

    def __init__(self):
        self.journal: list[Call] = []
        self.sandboxes: list[FakeSandbox] = []  # every sandbox create returned, in order
        self.interpreters: list[FakeCodeInterpreter] = []
        self.script = {"Sandbox.create": Script(self._make_sandbox),
                       "CodeInterpreter.create": Script(self._make_interpreter)}
        self.Sandbox = _SandboxClass(self)
        self.CodeInterpreter = _InterpreterClass(self)
        self._ids = itertools.count(1)

    def install(self, monkeypatch, module) -> "FakeClients":
        monkeypatch.setattr(module, "Sandbox", self.Sandbox)
        monkeypatch.setattr(module, "_OSCiInterpreter", self.CodeInterpreter)
        return self

    def new_sandbox(self, sandbox_id: str | None = None, **options) -> FakeSandbox:
        """A sandbox to script before pushing it as an answer of ``Sandbox.create``."""
        return FakeSandbox(self, sandbox_id or f"sbx-{next(self._ids)}", **options)

    @property
    def live(self) -> list[FakeSandbox]:
        return [s for s in self.sandboxes if not s.killed]

    def calls(self, target_suffix: str) -> list[Call]:
        return [c for c in self.journal if c.target.endswith(target_suffix)]

    def _make_sandbox(self, image=None, *, snapshot_id=None, **options):
        return self.new_sandbox(image=image if isinstance(image, str) else getattr(image, "image", None),
                                snapshot_id=snapshot_id)

    def _make_interpreter(self, sandbox, **options):
        return FakeCodeInterpreter(self, sandbox)

    async def _create_sandbox(self, args, kwargs):
        call = Call("Sandbox.create", args, kwargs)
        self.journal.append(call)
        try:
            bound = _CREATE_SIGNATURE.bind(*args, **kwargs)
        except TypeError as error:  # a wrong argument fails as in the library
            raise TypeError(f"Sandbox.create() {error}") from None
        if (bound.arguments.get("image") is None) == (bound.arguments.get("snapshot_id") is None):
            raise InvalidArgumentException("Exactly one of image or snapshot_id must be specified")
        sandbox = await self.script["Sandbox.create"].answer(*args, **kwargs)
        sandbox.create_call = call
        sandbox.connection_config = kwargs.get("connection_config")
        self.sandboxes.append(sandbox)
        return sandbox

    async def _create_interpreter(self, args, kwargs):
        self.journal.append(Call("CodeInterpreter.create", args, kwargs))
        _INTERPRETER_SIGNATURE.bind(*args, **kwargs)
        interpreter = await self.script["CodeInterpreter.create"].answer(*args, **kwargs)
        self.interpreters.append(interpreter)
        return interpreter


class ScriptedLookup:
    """Stands in for ``newest_ready_snapshot_id``: records each call and the thread it ran on."""

    def __init__(self, *answers, default: str | None = None):
        self.script = Script(default).push(*answers)
        self.calls: list[tuple[tuple, dict, int]] = []

    def __call__(self, name, *, connection_config, page_size=100):
        self.calls.append(((name,), {"connection_config": connection_config, "page_size": page_size},
                           threading.get_ident()))
        return self.script.answer_now(name, connection_config=connection_config, page_size=page_size)

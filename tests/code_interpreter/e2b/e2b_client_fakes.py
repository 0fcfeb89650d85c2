"""Fakes of the e2b client objects that the E2B backend touches, with no network.

``FakeE2BLibrary`` stands in for ``e2b_code_interpreter.AsyncSandbox`` (patch the backend module's
``AsyncSandbox`` with ``library.AsyncSandbox``); each created handle is a ``FakeSandboxHandle`` with
a ``FakeFilesystem`` and ``FakeCommands``. Names, parameters, async-ness and results follow the
installed library (``test_client_fakes.py`` holds them to it), results are the library's own
classes and failures its own exceptions.

Every faked operation records its calls and takes its outcomes from a script, first in first out
(``script(name, *outcomes)``): an exception (instance or class) is raised, a callable is called with
the call's arguments and its result used (awaited when awaitable, so it may block or raise), any
other value is the result. An empty script gives the default behaviour, described per operation.
"""

import asyncio
import inspect
import itertools
import time
import urllib.parse
from dataclasses import dataclass

import httpx
import pytest
from e2b.connection_config import ConnectionConfig
from e2b.exceptions import (
    FileNotFoundException,
    InvalidArgumentException,
    SandboxNotFoundException,
    SandboxNotRunningException,
    TimeoutException,
    format_sandbox_unavailable_exception,
)
from e2b.sandbox.commands.command_handle import CommandExitException, CommandResult
from e2b.sandbox.filesystem.filesystem import FileType, WriteInfo
from e2b_code_interpreter.exceptions import format_execution_timeout_error, format_sandbox_killed_error
from e2b_code_interpreter.models import Execution, ExecutionError, Logs, OutputMessage, format_exception

DEFAULT_TEMPLATE = "code-interpreter-v1"

# The text the library gives a command that ran out of its time limit.
COMMAND_TIMEOUT_MESSAGE = (
    "Request timed out: This error is likely due to exceeding 'timeout' — the total time a long running request "
    "(like process or directory watch) can be active — or 'request_timeout'. You can modify these by passing "
    "'timeout' or 'request_timeout' when making the request. Use '0' to disable the timeout.")

_ids = itertools.count(1)


@dataclass
class Call:
    name: str
    args: tuple
    kwargs: dict


def execution(stdout=(), stderr=(), error=None):
    """A real ``Execution``; ``error`` is an ``ExecutionError`` or a (name, value, traceback) triple."""
    if isinstance(error, tuple):
        error = ExecutionError(*error)
    return Execution(logs=Logs(stdout=list(stdout), stderr=list(stderr)), error=error)


def command_result(exit_code=0, stdout="", stderr="", error=None):
    """The command's outcome as the library reports it: a ``CommandResult`` for exit code 0,
    else the ``CommandExitException`` that ``commands.run`` raises."""
    if exit_code == 0:
        return CommandResult(stdout=stdout, stderr=stderr, exit_code=0, error=error)
    return CommandExitException(stdout=stdout, stderr=stderr, exit_code=exit_code, error=error)


def execution_timeout():
    """What ``run_code`` raises when its limit expires."""
    return format_execution_timeout_error()


def command_timeout():
    """What ``commands.run`` raises when its limit expires."""
    return TimeoutException(COMMAND_TIMEOUT_MESSAGE)


def ended_errors():
    """What the libraries raise once the sandbox has ended, each way they tell it, as pytest params:
    envd's and the control plane's own classes, and the code interpreter's time-out errors for the
    proxy's 502 and for a sandbox killed while the request was in flight."""
    not_found = "The sandbox i1 was not found"
    return [
        pytest.param(format_sandbox_unavailable_exception(not_found), id="envd-not-running"),
        pytest.param(SandboxNotRunningException("connection closed: The sandbox was killed or reached its end of life "
                                                "while the request was in flight."), id="envd-dropped"),
        pytest.param(SandboxNotFoundException("Sandbox i1 not found"), id="api-not-found"),
        pytest.param(format_exception(httpx.Response(502, json={"code": 502, "message": not_found})),
                     id="interpreter-502"),
        pytest.param(format_sandbox_killed_error(), id="interpreter-killed"),
    ]


class Scripted:
    """Recorded calls and scripted outcomes of the operations of one fake object."""

    def __init__(self):
        self.calls: list[Call] = []
        self._scripts: dict[str, list] = {}

    def script(self, name, *outcomes):
        self._scripts.setdefault(name, []).extend(outcomes)
        return self

    def calls_to(self, name):
        return [call for call in self.calls if call.name == name]

    def _next(self, name, args, kwargs):
        self.calls.append(Call(name, args, kwargs))
        pending = self._scripts.get(name)
        if not pending:
            return False, None
        step = pending.pop(0)
        if isinstance(step, CommandResult):
            return True, step  # a CommandExitException is a result that is raised after its output
        if isinstance(step, BaseException) or (isinstance(step, type) and issubclass(step, BaseException)):
            raise step
        return True, step

    async def _outcome(self, name, default, *args, **kwargs):
        scripted, step = self._next(name, args, kwargs)
        if not scripted:
            result = default()
        elif callable(step):
            result = step(*args, **kwargs)
        else:
            result = step
        if inspect.isawaitable(result):
            result = await result
        if isinstance(result, BaseException) and not isinstance(result, CommandResult):
            raise result
        return result


class FakeFilesystem(Scripted):
    """``sandbox.files``: a dictionary of path to bytes in ``contents``.

    Default ``read``: the stored bytes (a ``bytearray`` for format "bytes", as the library gives),
    or ``FileNotFoundException`` for a missing path. Default ``write``: stores the data.
    """

    def __init__(self, contents=None):
        super().__init__()
        self.contents: dict[str, bytes] = dict(contents or {})

    async def read(self, path, format="text", user=None, request_timeout=None, gzip=False, stream_idle_timeout=None):
        def stored():
            if path not in self.contents:
                raise FileNotFoundException(f"path '{path}' does not exist")
            data = self.contents[path]
            return bytearray(data) if format == "bytes" else data.decode("utf-8")

        return await self._outcome("read", stored, path, format=format, user=user, request_timeout=request_timeout,
                                   gzip=gzip, stream_idle_timeout=stream_idle_timeout)

    async def write(self, path, data, user=None, request_timeout=None, gzip=False, use_octet_stream=None,
                    metadata=None):
        def store():
            self.contents[path] = data.encode("utf-8") if isinstance(data, str) else bytes(data)
            return WriteInfo(name=path.rsplit("/", 1)[-1], type=FileType.FILE, path=path)

        return await self._outcome("write", store, path, data, user=user, request_timeout=request_timeout,
                                   gzip=gzip, use_octet_stream=use_octet_stream, metadata=metadata)


class FakeCommands(Scripted):
    """``sandbox.commands``. Default ``run``: exit code 0 and no output.

    A scripted ``CommandResult`` with a non-zero exit code is raised as ``CommandExitException``,
    as the library does; stream callbacks get the result's stdout and stderr as one chunk each.
    """

    async def run(self, cmd, background=None, envs=None, user=None, cwd=None, on_stdout=None, on_stderr=None,
                  stdin=None, timeout=60, request_timeout=None, *, retain_output=True, shell=None):
        result = await self._outcome(
            "run", command_result, cmd, background=background, envs=envs, user=user, cwd=cwd,
            on_stdout=on_stdout, on_stderr=on_stderr, stdin=stdin, timeout=timeout,
            request_timeout=request_timeout, retain_output=retain_output, shell=shell)
        for callback, text in ((on_stdout, result.stdout), (on_stderr, result.stderr)):
            if callback is not None and text:
                outcome = callback(text)
                if inspect.isawaitable(outcome):
                    await outcome
        if isinstance(result, CommandExitException):
            raise result
        if result.exit_code != 0:
            raise CommandExitException(stdout=result.stdout, stderr=result.stderr, exit_code=result.exit_code,
                                       error=result.error)
        return result


class FakeSandboxHandle(Scripted):
    """One ``AsyncSandbox`` instance as ``create`` returns it.

    Default ``run_code``: an empty successful ``Execution``. A scripted ``Execution`` is streamed
    first: each of its stdout and stderr chunks goes to the matching callback as an
    ``OutputMessage`` (awaited when the callback is async), as the library streams them.
    Default ``set_timeout``: records the value in ``timeout``. ``download_url`` is synchronous and
    gives a signed address of this sandbox; with ``secured=False`` (a sandbox without an access token)
    an unsigned one, and an expiration is refused as the library refuses it. Default ``kill``: True the first time, False after
    (the service answers 404 for a sandbox that is gone). ``kill`` and ``set_timeout`` are plain
    methods returning a coroutine, like the library's instance methods.
    """

    def __init__(self, sandbox_id=None, *, files=None, commands=None, secured=True):
        super().__init__()
        self._sandbox_id = sandbox_id or f"fake-sandbox-{next(_ids)}"
        self.secured = secured
        self._files = files or FakeFilesystem()
        self._commands = commands or FakeCommands()
        self.timeout = None
        self.killed = False

    @property
    def sandbox_id(self):
        return self._sandbox_id

    @property
    def files(self):
        return self._files

    @property
    def commands(self):
        return self._commands

    @property
    def kill_calls(self):
        return len(self.calls_to("kill"))

    async def run_code(self, code, language=None, context=None, on_stdout=None, on_stderr=None, on_result=None,
                       on_error=None, envs=None, timeout=None, request_timeout=None):
        result = await self._outcome(
            "run_code", Execution, code, language=language, context=context, on_stdout=on_stdout,
            on_stderr=on_stderr, on_result=on_result, on_error=on_error, envs=envs, timeout=timeout,
            request_timeout=request_timeout)
        for callback, chunks, is_error in ((on_stdout, result.logs.stdout, False),
                                           (on_stderr, result.logs.stderr, True)):
            for chunk in chunks if callback is not None else ():
                outcome = callback(OutputMessage(chunk, time.time_ns(), is_error))
                if inspect.isawaitable(outcome):
                    await outcome
        return result

    def set_timeout(self, timeout, **opts):
        def record():
            self.timeout = timeout

        return self._outcome("set_timeout", record, timeout, **opts)

    def download_url(self, path, user=None, use_signature_expiration=None):
        scripted, step = self._next("download_url", (path,), {"user": user,
                                                               "use_signature_expiration": use_signature_expiration})
        if scripted:
            return step(path) if callable(step) else step
        if not self.secured and use_signature_expiration is not None:
            raise InvalidArgumentException("Signature expiration can be used only when sandbox is created as secured.")
        fields = {"path": path, "signature": "v1_fake"} if self.secured else {"path": path}
        query = urllib.parse.urlencode(fields, quote_via=urllib.parse.quote)
        return f"https://49983-{self.sandbox_id}.e2b.app/files?{query}"

    def kill(self, **opts):
        def kill_once():
            was_live, self.killed = not self.killed, True
            return was_live

        return self._outcome("kill", kill_once, **opts)


class BrokenWiring(FakeSandboxHandle):
    """A started sandbox whose command interface cannot be read: reading it raises ``error``."""

    def __init__(self, error):
        super().__init__()
        self.error = error

    @property
    def commands(self):
        raise self.error


class FakeE2BLibrary(Scripted):
    """The ``AsyncSandbox`` class and what its ``create`` did.

    ``library.AsyncSandbox`` is a class whose ``create`` class coroutine takes the library's own
    parameters, checks the connection options with the library's ``ConnectionConfig`` (an unknown
    option is the library's ``TypeError``), records the call and takes its outcome from the
    "create" script: an exception is a failed start, a ``FakeSandboxHandle`` is the sandbox started,
    a callable is called with the keyword arguments. Default: a new handle. ``created`` holds every
    handle returned, ``live`` those not killed.
    """

    def __init__(self):
        super().__init__()
        self.created: list[FakeSandboxHandle] = []
        library = self

        class AsyncSandbox:
            default_template = DEFAULT_TEMPLATE

            @classmethod
            async def create(cls, template=None, timeout=None, metadata=None, envs=None, secure=None,
                             allow_internet_access=None, mcp=None, network=None, iam=None, lifecycle=None,
                             volume_mounts=None, logger=None, idempotency_key=None, *, cpu_count=None,
                             memory_mb=None, **opts):
                arguments = {"template": template, "timeout": timeout, **opts}
                for name, value in (("metadata", metadata), ("envs", envs), ("secure", secure),
                                    ("allow_internet_access", allow_internet_access), ("mcp", mcp),
                                    ("network", network), ("iam", iam), ("lifecycle", lifecycle),
                                    ("volume_mounts", volume_mounts), ("logger", logger),
                                    ("idempotency_key", idempotency_key), ("cpu_count", cpu_count),
                                    ("memory_mb", memory_mb)):
                    if value is not None:
                        arguments[name] = value
                return await library._create(arguments, opts)

        self.AsyncSandbox = AsyncSandbox

    def install(self, monkeypatch):
        """Binds ``AsyncSandbox`` of the backend module to this fake; returns the fake."""
        import vorn_sandbox.code_interpreter.e2b as backend

        monkeypatch.setattr(backend, "AsyncSandbox", self.AsyncSandbox)
        return self

    @property
    def create_calls(self):
        return [call.kwargs for call in self.calls_to("create")]

    @property
    def live(self):
        return [handle for handle in self.created if not handle.killed]

    async def _create(self, arguments, opts):
        ConnectionConfig(**opts)
        handle = await self._outcome("create", FakeSandboxHandle, **arguments)
        if not isinstance(handle, FakeSandboxHandle):
            raise TypeError(f"a create outcome must be a FakeSandboxHandle, got {handle!r}")
        self.created.append(handle)
        return handle


class FakeDownloads:
    """The plain HTTP GET of a signed address, answered without a network.

    ``install(monkeypatch)`` makes every ``httpx.AsyncClient`` built afterwards use a mock transport
    that answers from ``answers`` (address to an ``httpx.Response``, an exception to raise, or a
    coroutine function taking the request, which may block); unknown addresses get 404. ``clients``
    records the keyword options each client was built with, ``requests`` the requests sent.
    """

    def __init__(self):
        self.answers: dict = {}
        self.clients: list[dict] = []
        self.requests: list[httpx.Request] = []

    def install(self, monkeypatch):
        downloads = self
        real_client = httpx.AsyncClient

        class AsyncClient(real_client):
            def __init__(self, *args, **kwargs):
                downloads.clients.append(dict(kwargs))
                kwargs["transport"] = httpx.MockTransport(downloads._answer)
                super().__init__(*args, **kwargs)

        monkeypatch.setattr(httpx, "AsyncClient", AsyncClient)
        return self

    async def _answer(self, request):
        self.requests.append(request)
        answer = self.answers.get(str(request.url), httpx.Response(404))
        if isinstance(answer, BaseException):
            raise answer
        if callable(answer):
            answer = await answer(request)
        return answer


async def blocked(*args, **kwargs):
    """An outcome that never comes: for cancellation and time-limit tests."""
    await asyncio.Event().wait()

"""A loopback fake of the E2B service, spoken to by the real ``e2b`` and ``e2b_code_interpreter``.

One aiohttp server plays every part the client libraries reach: the REST control plane
(``POST /v2/sandboxes``, ``POST /sandboxes/{id}/timeout``, ``DELETE /sandboxes/{id}``), each sandbox's
envd (``/files``, ``/health`` and ``process.Process/Start`` over the Connect protocol with the JSON
codec) and its code interpreter (``POST /execute``, one JSON object per line). The libraries are
pointed at it with ``E2B_API_URL`` and ``E2B_SANDBOX_URL``; every envd and interpreter request names
its sandbox in the ``E2b-Sandbox-Id`` header, its port in ``E2b-Sandbox-Port`` and carries the envd
token in ``X-Access-Token``. A signed download address has no headers: it names its sandbox only
through the signature over the path and that sandbox's token. With ``secured`` set to False, sandboxes
are created without a token, as the service creates unsecured ones; their envd takes requests without
one, and their download addresses are unsigned.

Each sandbox is a temporary directory standing in for its "/" (``/home/user/x`` is
``<root>/home/user/x``; a relative path is taken from ``/home/user``). Code cells and commands run as
real local processes with ``<root>/home/user`` as their working directory: a cell in a fresh
``python -I`` of this interpreter, a command exactly as envd is asked to start it. Absolute sandbox
paths inside code or commands are host paths; use paths relative to the working directory there.
Output keeps its order within stdout and within stderr, not across the two. A cell's output comes in
chunks as the kernel flushes its streams (``FLUSH_INTERVAL``), a command's as envd reads its pipes:
a chunk is not a line.

Faults are queued per route with ``fail``; what the fake saw is in ``requests``, ``created``,
``kill_requests``, ``killed`` and ``live``. A client that disconnects (its time limit expired) has
its request's handler cancelled, and the cell or command behind it killed with its process group.
Killing a sandbox (or ``end``, its lifetime running out) drops the connections of its requests in
flight and kills its processes; afterwards its envd and interpreter requests get the proxy's 502 "was
not found", as from the service.
"""

import asyncio
import base64
import codecs
import contextlib
import hashlib
import json
import os
import posixpath
import secrets
import signal
import struct
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

from aiohttp import web

ENVD_PORT = 49983
JUPYTER_PORT = 49999
ENVD_VERSION = "0.6.7"
API_KEY = "e2b_fake_api_key"
HOME = "/home/user"

ROUTES = ("create", "kill", "set_timeout", "execute", "command", "files.read", "files.write", "download",
          "health")

_CONNECT_JSON = "application/connect+json"
_END_STREAM = 0x02

# Runs one cell: the last expression's value becomes the main result, an exception the error event,
# both written as JSON lines to the descriptor named by argv[1].
_CELL_DRIVER = r"""
import ast, json, os, sys, traceback
_events = os.fdopen(int(sys.argv[1]), "w", encoding="utf-8")
_source = sys.stdin.read()
sys.stdin = open(os.devnull)
def _emit(kind, **fields):
    _events.write(json.dumps({"type": kind, **fields}) + "\n")
    _events.flush()
_namespace = {"__name__": "__main__", "__builtins__": __builtins__}
try:
    _tree = ast.parse(_source, "<cell>", "exec")
    _last = _tree.body.pop() if _tree.body and isinstance(_tree.body[-1], ast.Expr) else None
    exec(compile(_tree, "<cell>", "exec"), _namespace)
    if _last is not None:
        _value = eval(compile(ast.Expression(_last.value), "<cell>", "eval"), _namespace)
        if _value is not None:
            _emit("result", text=repr(_value), is_main_result=True)
except BaseException as _error:
    sys.stdout.flush()
    sys.stderr.flush()
    _frames = _error.__traceback__
    while _frames is not None and _frames.tb_frame.f_code.co_filename != "<cell>":
        _frames = _frames.tb_next
    _emit("error", name=type(_error).__name__, value=str(_error),
          traceback="".join(traceback.format_exception(type(_error), _error, _frames)))
"""

# How long output still buffered in the pipes is read after the process ended (a background child
# may hold them open).
_DRAIN_GRACE = 0.5

# The kernel's output streams are buffered and flushed on a timer: a stdout or stderr event carries
# what the cell wrote in that time, several lines or part of one. The kernel's timer is 0.2 s; a
# shorter one keeps the tests quick.
FLUSH_INTERVAL = 0.05


@dataclass
class Fault:
    """One scripted misbehaviour of a route, taken by the next matching request.

    ``status`` answers with that HTTP status and the provider's error body (``body`` replaces it);
    ``hang`` never answers; ``drop`` closes the connection before any answer; ``delay`` waits before
    answering and ``event_delay`` before each event of a stream; ``late`` serves the request at once
    (a create makes its sandbox) and sends the answer that many seconds later; ``events`` replaces a stream's
    content (code: interpreter objects; commands: Connect messages, the last one ``{}`` or an error;
    see the event helpers below); ``cut_after`` drops the connection after that many stream events;
    ``match`` is given the request's parsed JSON body (the path for file routes, the sandbox id for
    "kill") and limits the fault to requests it accepts; ``times`` is how many requests it applies to
    (None: all).
    """

    route: str
    status: int | None = None
    message: str | None = None
    body: Any = None
    headers: dict = field(default_factory=dict)
    hang: bool = False
    drop: bool = False
    delay: float = 0.0
    late: float = 0.0
    event_delay: float = 0.0
    events: list | None = None
    cut_after: int | None = None
    match: Callable[[Any], bool] | None = None
    times: int | None = 1
    hits: int = 0


@dataclass
class Seen:
    """One request as the fake received it; ``status`` stays None when no answer went out (a hang,
    a dropped connection, or a client that gave up first)."""

    route: str
    method: str
    path: str
    query: dict
    headers: Any  # case-insensitive
    body: Any = None
    sandbox_id: str | None = None
    status: int | None = None


@dataclass
class FakeSandbox:
    sandbox_id: str
    template_id: str
    root: Path
    access_token: str | None  # None for a sandbox created unsecured
    timeout: int | None
    envs: dict
    metadata: dict
    body: dict
    alive: bool = True
    executions: int = 0
    processes: set = field(default_factory=set)
    in_flight: list = field(default_factory=list)  # its envd and interpreter requests being answered

    @property
    def home(self) -> Path:
        return self.root / HOME.lstrip("/")

    def host_path(self, path: str) -> Path:
        """The host path behind a sandbox path; refuses one that leads out of the root."""
        if not path:
            raise ValueError("path is required")
        joined = posixpath.normpath(posixpath.join(HOME, path))
        candidate = self.root / joined.lstrip("/")
        resolved = candidate.resolve()
        if not resolved.is_relative_to(self.root.resolve()):
            raise ValueError(f"path {path!r} leads out of the sandbox")
        return candidate


def stdout_event(text):
    return {"type": "stdout", "text": text, "timestamp": time.time_ns()}


def stderr_event(text):
    return {"type": "stderr", "text": text, "timestamp": time.time_ns()}


def error_event(name, value, traceback=""):
    return {"type": "error", "name": name, "value": value, "traceback": traceback}


def result_event(text):
    return {"type": "result", "text": text, "is_main_result": True}


def is_install_cell(body):
    """A ``match`` for the package-install program's cell: answer it with a fault's ``events``, since
    pip in the fake's cells finds nothing to install that the test interpreter does not already have."""
    return '"-m", "pip"' in (body.get("code") or "")


def command_start(pid=1):
    return {"event": {"start": {"pid": pid}}}


def command_output(stdout=b"", stderr=b""):
    stream, data = ("stderr", stderr) if stderr else ("stdout", stdout)
    return {"event": {"data": {stream: base64.b64encode(data).decode("ascii")}}}


def command_end(exit_code=0):
    return {"event": {"end": {"exitCode": exit_code, "exited": True, "status": f"exit status {exit_code}"}}}


def envelope(message: dict, flags: int = 0) -> bytes:
    data = json.dumps(message).encode("utf-8")
    return struct.pack(">BI", flags, len(data)) + data


def read_envelope(body: bytes) -> dict:
    if len(body) < 5:
        raise ValueError("short envelope")
    flags, length = struct.unpack(">BI", body[:5])
    if flags & 0x01:
        raise ValueError("compressed envelopes are not supported")
    return json.loads(body[5:5 + length])


def file_signature(path: str, operation: str, user: str, token: str, expiration: int | None = None) -> str:
    raw = f"{path}:{operation}:{user}:{token}" + ("" if expiration is None else f":{expiration}")
    digest = hashlib.sha256(raw.encode("utf-8")).digest()
    return "v1_" + base64.b64encode(digest).rstrip(b"=").decode("ascii")


class _Dropped(Exception):
    pass


class FakeE2B:
    """The fake service. ``await start()``, point the libraries at ``url``, ``await close()``."""

    def __init__(self, root: Path, *, api_key: str = API_KEY, envd_version: str = ENVD_VERSION,
                 python: str = sys.executable):
        self.root = Path(root)
        self.api_key = api_key
        self.envd_version = envd_version
        self.python = python
        self.secured = True  # read at each create: False makes sandboxes without an access token
        self.sandboxes: dict[str, FakeSandbox] = {}
        self.created: list[str] = []
        self.kill_requests: list[str] = []
        self.killed: list[str] = []
        self.requests: list[Seen] = []
        self._faults: list[Fault] = []
        self._closing = asyncio.Event()
        self._runner: web.AppRunner | None = None
        self.url = ""

    # ---- control --------------------------------------------------------------------------------------------

    async def start(self) -> "FakeE2B":
        self.root.mkdir(parents=True, exist_ok=True)
        app = web.Application(client_max_size=64 * 1024 * 1024)
        app.router.add_post("/v2/sandboxes", self._create)
        app.router.add_post("/sandboxes/{sandbox_id}/timeout", self._set_timeout)
        app.router.add_delete("/sandboxes/{sandbox_id}", self._kill)
        app.router.add_post("/execute", self._execute)
        app.router.add_post("/process.Process/Start", self._command)
        app.router.add_get("/files", self._read_file)
        app.router.add_post("/files", self._write_file)
        app.router.add_get("/health", self._health)
        self._runner = web.AppRunner(app, handler_cancellation=True, shutdown_timeout=0.5, access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        await site.start()
        host, port = self._runner.addresses[0][:2]
        self.url = f"http://{host}:{port}"
        return self

    async def close(self) -> None:
        self._closing.set()
        for sandbox in self.sandboxes.values():
            await self._stop_processes(sandbox)
        if self._runner is not None:
            await self._runner.cleanup()
            self._runner = None

    def fail(self, route: str, **options) -> Fault:
        """Queue a fault for ``route`` (one of ``ROUTES``); see ``Fault`` for the options."""
        if route not in ROUTES:
            raise ValueError(f"unknown route {route!r}")
        fault = Fault(route, **options)
        self._faults.append(fault)
        return fault

    @property
    def live(self) -> list[str]:
        return [sandbox_id for sandbox_id, sandbox in self.sandboxes.items() if sandbox.alive]

    def seen(self, route: str) -> list[Seen]:
        return [request for request in self.requests if request.route == route]

    def sandbox(self, sandbox_id: str) -> FakeSandbox:
        return self.sandboxes[sandbox_id]

    # ---- shared request handling ----------------------------------------------------------------------------

    def _take_fault(self, route: str, subject: Any) -> Fault | None:
        for fault in self._faults:
            if fault.route != route or (fault.match is not None and not fault.match(subject)):
                continue
            fault.hits += 1
            if fault.times is not None and fault.hits >= fault.times:
                self._faults.remove(fault)
            return fault
        return None

    def _record(self, route: str, request: web.Request, body: Any = None) -> Seen:
        seen = Seen(route, request.method, request.path, dict(request.query), request.headers.copy(), body,
                    request.headers.get("E2b-Sandbox-Id"))
        self.requests.append(seen)
        return seen

    async def _answer(self, route: str, request: web.Request, serve, *, body: Any = None, subject: Any = None,
                      sandbox_id: str | None = None) -> web.StreamResponse:
        """Records the request, carries out a fault queued for it, else answers with ``serve(seen, fault)``.

        ``subject`` (default: the body) is what a fault's ``match`` is given.
        """
        seen = self._record(route, request, body)
        target = self.sandboxes.get(seen.sandbox_id or "")
        seen.sandbox_id = sandbox_id or seen.sandbox_id
        fault = self._take_fault(route, body if subject is None else subject)
        if target is not None:
            target.in_flight.append(request)
        try:
            answer = await self._misbehave(request, fault)
            if answer is None:
                answer = await serve(seen, fault)
                if fault is not None and fault.late:
                    await asyncio.sleep(fault.late)
        except _Dropped:
            raise asyncio.CancelledError from None
        finally:
            if target is not None:
                target.in_flight.remove(request)
        seen.status = answer.status
        return answer

    async def _misbehave(self, request: web.Request, fault: Fault | None) -> web.StreamResponse | None:
        """Carries out the parts of a fault that come before any answer; an error answer, or None."""
        if fault is None:
            return None
        if fault.delay:
            await asyncio.sleep(fault.delay)
        if fault.hang:
            await self._closing.wait()
            raise _Dropped
        if fault.drop:
            self._drop(request)
        if fault.status is None:
            return None
        if isinstance(fault.body, (str, bytes)):
            return web.Response(body=fault.body, status=fault.status, headers=fault.headers)
        if fault.body is not None:
            return web.json_response(fault.body, status=fault.status, headers=fault.headers)
        return self._api_error(fault.status, fault.message or f"injected {fault.status}", fault.headers)

    @staticmethod
    def _drop(request: web.Request):
        if request.transport is not None:
            request.transport.abort()
        raise _Dropped

    @staticmethod
    def _api_error(status: int, message: str, headers: dict | None = None) -> web.Response:
        return web.json_response({"code": status, "message": message}, status=status, headers=headers)

    def _sandbox_of(self, request: web.Request, port: int) -> FakeSandbox | web.Response:
        """The live sandbox an envd or interpreter request names, or the proxy's (or envd's) refusal."""
        sandbox_id = request.headers.get("E2b-Sandbox-Id", "")
        sandbox = self.sandboxes.get(sandbox_id)
        if sandbox is None or not sandbox.alive:
            return self._api_error(502, f"The sandbox {sandbox_id} was not found")
        if request.headers.get("E2b-Sandbox-Port") != str(port):
            return self._api_error(502, f"The sandbox {sandbox_id} is running but port is not open")
        if request.headers.get("X-Access-Token") != sandbox.access_token:
            return self._api_error(401, "invalid access token")
        return sandbox

    # ---- REST control plane ---------------------------------------------------------------------------------

    def _managed_sandbox(self, request: web.Request, sandbox_id: str) -> FakeSandbox | web.Response:
        """The live sandbox a control-plane request names, or the service's refusal."""
        if request.headers.get("X-API-KEY") != self.api_key:
            return self._api_error(401, "Invalid API key")
        sandbox = self.sandboxes.get(sandbox_id)
        if sandbox is None or not sandbox.alive:
            return self._api_error(404, f"sandbox \"{sandbox_id}\" not found")
        return sandbox

    async def _create(self, request: web.Request) -> web.StreamResponse:
        body = await request.json()

        async def start(seen, fault):
            if request.headers.get("X-API-KEY") != self.api_key:
                return self._api_error(401, "Invalid API key")
            sandbox_id = "i" + secrets.token_hex(8)
            sandbox = FakeSandbox(
                sandbox_id=sandbox_id, template_id=body.get("templateID", ""), root=self.root / sandbox_id,
                access_token=secrets.token_urlsafe(16) if self.secured else None, timeout=body.get("timeout"),
                envs=dict(body.get("envVars") or {}), metadata=dict(body.get("metadata") or {}), body=body)
            sandbox.home.mkdir(parents=True)
            self.sandboxes[sandbox_id] = sandbox
            self.created.append(sandbox_id)
            seen.sandbox_id = sandbox_id
            answer = {"sandboxID": sandbox_id, "templateID": sandbox.template_id, "clientID": "fake-client",
                      "envdVersion": self.envd_version}
            if sandbox.access_token is not None:
                answer["envdAccessToken"] = sandbox.access_token
            return web.json_response(answer, status=201)

        return await self._answer("create", request, start, body=body)

    async def _set_timeout(self, request: web.Request) -> web.StreamResponse:
        body = await request.json()
        sandbox_id = request.match_info["sandbox_id"]

        async def lease(seen, fault):
            sandbox = self._managed_sandbox(request, sandbox_id)
            if isinstance(sandbox, web.Response):
                return sandbox
            sandbox.timeout = body.get("timeout")
            return web.Response(status=204)

        return await self._answer("set_timeout", request, lease, body=body, sandbox_id=sandbox_id)

    async def _kill(self, request: web.Request) -> web.StreamResponse:
        sandbox_id = request.match_info["sandbox_id"]
        self.kill_requests.append(sandbox_id)

        async def kill(seen, fault):
            sandbox = self._managed_sandbox(request, sandbox_id)
            if isinstance(sandbox, web.Response):
                return sandbox
            await self.end(sandbox_id)
            return web.Response(status=204)

        return await self._answer("kill", request, kill, subject=sandbox_id, sandbox_id=sandbox_id)

    async def end(self, sandbox_id: str) -> None:
        """Ends a sandbox as a kill or the end of its lifetime does: the connections of its requests in
        flight are dropped and its processes killed."""
        sandbox = self.sandboxes[sandbox_id]
        sandbox.alive = False
        self.killed.append(sandbox_id)
        for request in list(sandbox.in_flight):
            if request.transport is not None:
                request.transport.abort()
        await self._stop_processes(sandbox)

    # ---- envd: health and files -----------------------------------------------------------------------------

    async def _health(self, request: web.Request) -> web.StreamResponse:
        async def health(seen, fault):
            sandbox = self._sandbox_of(request, int(request.headers.get("E2b-Sandbox-Port") or ENVD_PORT))
            return sandbox if isinstance(sandbox, web.Response) else web.Response(status=204)

        return await self._answer("health", request, health)

    def _signed_sandbox(self, request: web.Request, operation: str) -> FakeSandbox | web.Response:
        """The sandbox whose token signed this address (a signed URL carries no sandbox header)."""
        path = request.query.get("path", "")
        user = request.query.get("username", "")
        expiration = request.query.get("signature_expiration")
        if expiration is not None and int(expiration) < time.time():
            return self._api_error(401, "signature is expired")
        for sandbox in self.sandboxes.values():
            if sandbox.access_token is None:
                continue
            expected = file_signature(path, operation, user, sandbox.access_token,
                                      None if expiration is None else int(expiration))
            if secrets.compare_digest(expected, request.query.get("signature", "")):
                if not sandbox.alive:
                    return self._api_error(502, f"The sandbox {sandbox.sandbox_id} was not found")
                return sandbox
        return self._api_error(401, "invalid signature")

    def _unsigned_sandbox(self, request: web.Request) -> FakeSandbox | web.Response:
        """The sandbox of an unsigned address. The service knows it from the host name; here every sandbox
        shares one address, so it must be the only live sandbox without a token."""
        unsecured = [sandbox for sandbox in self.sandboxes.values() if sandbox.alive and sandbox.access_token is None]
        if len(unsecured) != 1:
            return self._api_error(401, "a signature is required")
        return unsecured[0]

    async def _read_file(self, request: web.Request) -> web.StreamResponse:
        direct = "E2b-Sandbox-Id" not in request.headers  # a download address, signed or not
        path = request.query.get("path", "")

        async def read(seen, fault):
            if not direct:
                sandbox = self._sandbox_of(request, ENVD_PORT)
            elif "signature" in request.query:
                sandbox = self._signed_sandbox(request, "read")
            else:
                sandbox = self._unsigned_sandbox(request)
            if isinstance(sandbox, web.Response):
                return sandbox
            seen.sandbox_id = sandbox.sandbox_id
            try:
                target = sandbox.host_path(path)
            except ValueError as error:
                return self._api_error(400, str(error))
            if target.is_dir():
                return self._api_error(400, f"path '{path}' is a directory")
            if not target.is_file():
                return self._api_error(404, f"path '{path}' does not exist")
            return web.Response(body=target.read_bytes(), content_type="application/octet-stream")

        return await self._answer("download" if direct else "files.read", request, read, body=path)

    async def _write_file(self, request: web.Request) -> web.StreamResponse:
        path = request.query.get("path", "")

        async def write(seen, fault):
            sandbox = self._sandbox_of(request, ENVD_PORT)
            return sandbox if isinstance(sandbox, web.Response) else await self._store(request, sandbox, path)

        return await self._answer("files.write", request, write, body=path)

    async def _store(self, request: web.Request, sandbox: FakeSandbox, path: str) -> web.Response:
        uploads = []
        if request.content_type == "multipart/form-data":
            async for part in (await request.multipart()):
                if part.name == "file":
                    uploads.append((path or part.filename, await part.read()))
        else:
            uploads.append((path, await request.read()))
        written = []
        for file_path, data in uploads:
            try:
                target = sandbox.host_path(file_path)
            except ValueError as error:
                return self._api_error(400, str(error))
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(bytes(data))
            absolute = posixpath.normpath(posixpath.join(HOME, file_path))
            written.append({"name": posixpath.basename(absolute), "type": "file", "path": absolute})
        return web.json_response(written)

    # ---- processes ------------------------------------------------------------------------------------------

    def _environment(self, sandbox: FakeSandbox, extra: dict | None) -> dict:
        # pip never reaches an index from here: the cells run the shared interpreter of the tests.
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(sandbox.home), "USER": "user",
                "LANG": "C.UTF-8", "PIP_NO_INDEX": "1", "PIP_NO_INPUT": "1", "PIP_DISABLE_PIP_VERSION_CHECK": "1",
                **sandbox.envs, **(extra or {})}

    async def _spawn(self, sandbox: FakeSandbox, argv: list, cwd: Path, env: dict, **options):
        process = await asyncio.create_subprocess_exec(
            *argv, cwd=cwd, env=env, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
            start_new_session=True, **options)
        sandbox.processes.add(process)
        return process

    @staticmethod
    def _kill_group(process) -> None:
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(process.pid, signal.SIGKILL)

    async def _stop_processes(self, sandbox: FakeSandbox) -> None:
        for process in list(sandbox.processes):
            self._kill_group(process)
            with contextlib.suppress(Exception):
                await process.wait()
        sandbox.processes.clear()

    @staticmethod
    async def _pump(stream, kind: str, queue: asyncio.Queue, flush_interval: float) -> None:
        """Queues what the process writes to one pipe. With a flush interval, what it writes within that
        time after a first piece goes out with it as one chunk, whatever its lines."""
        loop = asyncio.get_running_loop()
        ended = False
        while not ended:
            chunk = await stream.read(65536)
            if not chunk:
                return
            deadline = loop.time() + flush_interval
            while (left := deadline - loop.time()) > 0:
                try:
                    more = await asyncio.wait_for(stream.read(65536), left)
                except TimeoutError:
                    break
                if not more:
                    ended = True
                    break
                chunk += more
            await queue.put((kind, chunk))

    async def _outputs(self, sandbox: FakeSandbox, process, flush_interval: float = 0.0):
        """Yields (stream, bytes) as the process writes them, until it ended and its pipes are drained."""
        queue: asyncio.Queue = asyncio.Queue()
        pumps = [asyncio.ensure_future(self._pump(process.stdout, "stdout", queue, flush_interval)),
                 asyncio.ensure_future(self._pump(process.stderr, "stderr", queue, flush_interval))]
        exited = asyncio.ensure_future(process.wait())
        getter = None
        try:
            while True:
                getter = asyncio.ensure_future(queue.get())
                done, _ = await asyncio.wait([getter, exited], return_when=asyncio.FIRST_COMPLETED)
                if getter not in done:
                    break
                yield getter.result()
            with contextlib.suppress(TimeoutError):
                await asyncio.wait_for(asyncio.gather(*pumps), _DRAIN_GRACE)
            while not queue.empty():
                yield queue.get_nowait()
        finally:
            for task in (*pumps, exited, getter):
                if task is not None:
                    task.cancel()
            if process.returncode is None:
                self._kill_group(process)
                with contextlib.suppress(Exception):
                    await process.wait()
            sandbox.processes.discard(process)

    async def _stream(self, request: web.Request, content_type: str, events, fault: Fault | None):
        """Streams encoded events, applying a fault's delay and cut-off."""
        response = web.StreamResponse(status=200, headers={"Content-Type": content_type})
        await response.prepare(request)
        sent = 0
        async with contextlib.aclosing(events):
            async for data in events:
                if fault is not None and fault.cut_after is not None and sent >= fault.cut_after:
                    self._drop(request)
                if fault is not None and fault.event_delay:
                    await asyncio.sleep(fault.event_delay)
                await response.write(data)
                sent += 1
        await response.write_eof()
        return response

    # ---- code interpreter -----------------------------------------------------------------------------------

    async def _execute(self, request: web.Request) -> web.StreamResponse:
        body = await request.json()

        async def execute(seen, fault):
            sandbox = self._sandbox_of(request, JUPYTER_PORT)
            if isinstance(sandbox, web.Response):
                return sandbox
            if body.get("language") not in (None, "python"):
                return self._api_error(400, f"language {body.get('language')!r} is not supported")
            events = _lines(fault.events) if fault is not None and fault.events is not None \
                else self._run_cell(sandbox, body)
            return await self._stream(request, "application/json", events, fault)

        return await self._answer("execute", request, execute, body=body)

    async def _run_cell(self, sandbox: FakeSandbox, body: dict):
        read_end, write_end = os.pipe()
        try:
            process = await self._spawn(
                sandbox, [self.python, "-I", "-u", "-c", _CELL_DRIVER, str(write_end)], sandbox.home,
                self._environment(sandbox, body.get("env_vars")), stdin=asyncio.subprocess.PIPE,
                pass_fds=(write_end,))
        finally:
            os.close(write_end)
        try:
            process.stdin.write((body.get("code") or "").encode("utf-8"))
            process.stdin.close()
            # The kernel sends text: a character cut across two reads goes out whole with the second.
            decoders = {kind: codecs.getincrementaldecoder("utf-8")("replace") for kind in ("stdout", "stderr")}
            async with contextlib.aclosing(self._outputs(sandbox, process, FLUSH_INTERVAL)) as outputs:
                async for kind, chunk in outputs:
                    if text := decoders[kind].decode(chunk):
                        yield _line(stdout_event(text) if kind == "stdout" else stderr_event(text))
            for line in _read_available(read_end).decode("utf-8", "replace").splitlines():
                yield (line + "\n").encode("utf-8")
        finally:
            os.close(read_end)
        sandbox.executions += 1
        yield _line({"type": "number_of_executions", "execution_count": sandbox.executions})

    # ---- commands (Connect server stream) -------------------------------------------------------------------

    async def _command(self, request: web.Request) -> web.StreamResponse:
        try:
            body = read_envelope(await request.read())
        except ValueError as error:
            return web.json_response({"code": "invalid_argument", "message": str(error)}, status=400)

        async def start(seen, fault):
            sandbox = self._sandbox_of(request, ENVD_PORT)
            if isinstance(sandbox, web.Response):
                return sandbox
            if not request.headers.get("Content-Type", "").startswith(_CONNECT_JSON):
                return web.json_response({"code": "invalid_argument", "message": "expects connect+json"}, status=415)
            events = _envelopes(fault.events) if fault is not None and fault.events is not None \
                else self._run_command(sandbox, body)
            return await self._stream(request, _CONNECT_JSON, events, fault)

        return await self._answer("command", request, start, body=body)

    async def _run_command(self, sandbox: FakeSandbox, body: dict):
        config = body.get("process") or {}
        try:
            cwd = sandbox.host_path(config["cwd"]) if config.get("cwd") else sandbox.home
            process = await self._spawn(sandbox, [config["cmd"], *config.get("args", [])], cwd,
                                        self._environment(sandbox, config.get("envs")),
                                        stdin=asyncio.subprocess.DEVNULL)
        except (OSError, ValueError, KeyError) as error:
            yield envelope({"error": {"code": "invalid_argument", "message": f"error starting process: {error}"}},
                           _END_STREAM)
            return
        yield envelope(command_start(process.pid))
        async with contextlib.aclosing(self._outputs(sandbox, process)) as outputs:
            async for kind, chunk in outputs:
                yield envelope(command_output(**{kind: chunk}))
        yield envelope(command_end(process.returncode))
        yield envelope({}, _END_STREAM)


def _read_available(fd: int) -> bytes:
    """What a pipe holds now, without waiting for writers that are still alive."""
    os.set_blocking(fd, False)
    chunks = []
    with contextlib.suppress(BlockingIOError):
        while chunk := os.read(fd, 65536):
            chunks.append(chunk)
    return b"".join(chunks)


def _line(event: dict) -> bytes:
    return (json.dumps(event) + "\n").encode("utf-8")


async def _lines(events):
    for event in events:
        yield _line(event)


async def _envelopes(messages):
    for message in messages:
        yield envelope(message, _END_STREAM if "error" in message or message == {} else 0)

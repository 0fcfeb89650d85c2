"""A loopback OpenSandbox server: the lifecycle API under /v1 and every sandbox's command daemon.

One aiohttp app on 127.0.0.1 serves all three planes. The lifecycle API answers endpoint lookups
with ``127.0.0.1:<port>/execd/<id>``, so the daemon of each sandbox (commands, code cells, files)
is served by the same app, and its Jupyter API as well (``GET /api``). Started with a server TLS
context, the app speaks HTTPS, and Jupyter's API is served on a plain-HTTP port of its own.

Code cells and commands are real local processes. Each one runs in a private mount namespace,
chrooted into its sandbox's own root directory, where the host's system directories, /proc and
the Python installation are bound read-only and a few character devices (null, zero, urandom,
...) writable: sandbox paths such as /files/x or /home/user/x are the root's own, and what a
sandbox runs cannot write to the host by accident (it runs as root: this keeps tests apart, it is
no security boundary). Commands run under ``bash -c`` in /home/user. A cell is a fresh
``python -I`` of the host's own interpreter (so that the workspace runner finds a real Python
3.13 with Landlock) in /home/user; no state survives from one cell to the next.

Jupyter: commands see ``JUPYTER_PORT`` (which the library's strict health check reads) and a
``curl`` on their PATH that sends requests for 127.0.0.1:44771 to that port instead. A ready
sandbox's port is this server (whose /api answers); a sandbox that is not ready gets a port on
which nothing listens.

Failure injection is per route name (see ``ROUTES``): ``fail``, ``hang``, ``drop``, ``lose``,
``late``, ``delay``, and for the two streaming routes ``cut_stream``, ``stall_stream``, ``slow_stream`` and
``chatter_stream``. ``answer`` gives a command or a cell a canned answer at once, with no process
started (no root needed), so that a benchmark measures the client side. Every
request is recorded (``requests``, ``seen``), and so are sandboxes (``created``, ``killed``,
``live``), commands, code cells and kernel interrupts.
"""

from __future__ import annotations

import asyncio
import codecs
import ctypes
import json
import os
import posixpath
import signal
import socket
import subprocess
import sys
import time
import uuid
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any, Callable

from aiohttp import web

EXECD_PORT = 44772
EGRESS_PORT = 18080
JUPYTER_PORT = 44771
HOME = "/home/user"
SHIM_DIR = "/opt/fake-opensandbox/bin"
SANDBOX_PATH = f"{SHIM_DIR}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
PYTHON = sys.executable

# The library retries GET and DELETE on these endpoint errors until its readiness budget is spent.
POD_NOT_READY = "KUBERNETES::POD_IP_NOT_AVAILABLE"

ROUTES = {
    # lifecycle, under /v1
    "create": ("POST", "/v1/sandboxes"),
    "get_info": ("GET", "/v1/sandboxes/{sandbox_id}"),
    "kill": ("DELETE", "/v1/sandboxes/{sandbox_id}"),
    "endpoint": ("GET", "/v1/sandboxes/{sandbox_id}/endpoints/{port}"),
    "renew": ("POST", "/v1/sandboxes/{sandbox_id}/renew-expiration"),
    "list_snapshots": ("GET", "/v1/snapshots"),
    "metrics": ("POST", "/v1/metrics/events"),
    # the command daemon of one sandbox
    "ping": ("GET", "/execd/{sandbox_id}/ping"),
    "command": ("POST", "/execd/{sandbox_id}/command"),
    "command_interrupt": ("DELETE", "/execd/{sandbox_id}/command"),
    "code": ("POST", "/execd/{sandbox_id}/code"),
    "interrupt": ("DELETE", "/execd/{sandbox_id}/code"),
    "upload": ("POST", "/execd/{sandbox_id}/files/upload"),
    "download": ("GET", "/execd/{sandbox_id}/files/download"),
    # the Jupyter server of a ready sandbox, reached through the curl shim
    "jupyter": ("GET", "/api"),
}
LIFECYCLE_ROUTES = frozenset(name for name, (_, path) in ROUTES.items() if path.startswith("/v1/"))
STREAM_ROUTES = frozenset({"command", "code"})

CURL_SHIM = f"""#!{PYTHON} -I
# curl for fake sandboxes: GET only; 127.0.0.1:{JUPYTER_PORT} goes to $JUPYTER_PORT.
import os, socket, sys, urllib.error, urllib.parse, urllib.request
args, url, fail, max_time = sys.argv[1:], None, False, None
while args:
    arg = args.pop(0)
    if arg in ("-m", "--max-time", "--connect-timeout"):
        max_time = float(args.pop(0))
    elif arg.startswith("--"):
        fail = fail or arg == "--fail"
    elif arg.startswith("-"):
        fail = fail or "f" in arg
    else:
        url = arg
if url is None:
    sys.exit(2)
parts = urllib.parse.urlsplit(url)
if parts.netloc == "127.0.0.1:{JUPYTER_PORT}" and os.environ.get("JUPYTER_PORT"):
    url = parts._replace(netloc="127.0.0.1:" + os.environ["JUPYTER_PORT"]).geturl()
try:
    with urllib.request.urlopen(url, timeout=max_time) as response:
        sys.stdout.buffer.write(response.read())
except urllib.error.HTTPError as error:
    if fail:
        sys.exit(22)
    sys.stdout.buffer.write(error.read())
except (TimeoutError, socket.timeout):
    sys.exit(28)
except (urllib.error.URLError, OSError):
    sys.exit(7)
"""

# One cell: the code arrives on stdin; the last expression's value and an uncaught exception are
# reported as one JSON line on the descriptor named by argv[1], as a kernel reports them.
CELL_PROGRAM = r"""
import ast, json, os, sys, traceback
_fd = int(sys.argv[1])
os.set_inheritable(_fd, False)
_source = sys.stdin.read()
sys.stdin = open(os.devnull)
sys.argv = [""]
def _report(item):
    os.write(_fd, (json.dumps(item) + "\n").encode())
_globals = {"__name__": "__main__", "__builtins__": __builtins__}
try:
    _tree = ast.parse(_source, "<cell>", "exec")
    _last = None
    if _tree.body and isinstance(_tree.body[-1], ast.Expr):
        _last = ast.Expression(_tree.body.pop().value)
    exec(compile(_tree, "<cell>", "exec"), _globals)
    if _last is not None:
        _value = eval(compile(_last, "<cell>", "eval"), _globals)
        if _value is not None:
            _report({"result": repr(_value)})
except BaseException as _exc:
    _report({"error": {"ename": type(_exc).__name__, "evalue": str(_exc),
                       "traceback": traceback.format_exception(_exc)}})
finally:
    sys.stdout.flush()
    sys.stderr.flush()
"""


def _now_ms() -> int:
    return int(time.time() * 1000)


def _iso(moment: datetime) -> str:
    return moment.astimezone(timezone.utc).isoformat().replace("+00:00", "Z")


# --- the sandbox root: a chroot with the host system bound read-only -------------------------

_MS_RDONLY, _MS_REMOUNT, _MS_BIND, _MS_REC, _MS_PRIVATE = 1, 32, 4096, 16384, 1 << 18
_libc = ctypes.CDLL(None, use_errno=True)


def _mount(source: bytes | None, target: bytes, flags: int) -> None:
    if _libc.mount(source, target, None, flags, None) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error), target.decode())


_DEVICES = ("null", "zero", "full", "random", "urandom", "tty")
_DEVICE_LINKS = {"fd": "/proc/self/fd", "stdin": "/proc/self/fd/0", "stdout": "/proc/self/fd/1",
                 "stderr": "/proc/self/fd/2"}


def _host_binds() -> tuple[list[str], list[tuple[str, bool]]]:
    """Top-level symlinks to copy, and (host path, read-only) pairs to bind, none recursively, into
    every root: the system directories and the Python installation read-only, a few devices."""
    links, binds = [], []
    for path in ("/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"):
        if os.path.islink(path):
            links.append(path)
        elif os.path.isdir(path):
            binds.append((path, True))
    binds += [("/usr", True), ("/etc", True), ("/proc", True)]
    for prefix in {os.path.realpath(sys.base_prefix), os.path.realpath(sys.prefix)}:
        if not any(prefix == p or prefix.startswith(p + "/") for p, _ in binds):
            binds.append((prefix, True))
    binds += [(f"/dev/{name}", False) for name in _DEVICES if os.path.exists(f"/dev/{name}")]
    return links, binds


_LINKS, _BINDS = _host_binds()


class SandboxRoot:
    """The directory a sandbox's "/" maps to, and the entry into it for its processes."""

    def __init__(self, path: Path):
        path.mkdir(parents=True)
        self.path = path = path.resolve()
        root = str(path)
        for link in _LINKS:
            os.symlink(os.readlink(link), root + link)
        (path / "dev" / "shm").mkdir(parents=True)
        for name, target in _DEVICE_LINKS.items():
            os.symlink(target, path / "dev" / name)
        for host, _ in _BINDS:
            if host.startswith("/dev/"):
                (path / host.lstrip("/")).touch()
            else:
                os.makedirs(root + host, exist_ok=True)
        (path / HOME.lstrip("/")).mkdir(parents=True)
        for shared in ("tmp", "dev/shm"):
            (path / shared).mkdir(exist_ok=True)
            os.chmod(path / shared, 0o1777)
        shim = path / SHIM_DIR.lstrip("/") / "curl"
        shim.parent.mkdir(parents=True)
        shim.write_text(CURL_SHIM)
        shim.chmod(0o755)
        self._mounts = [(host.encode(), (root + host).encode(), ro) for host, ro in _BINDS]

    def entry(self, cwd: str) -> Callable[[], None]:
        """A preexec function: SIGINT as a server's process has it, private mounts, the binds, then
        chroot and chdir."""
        root, mounts = str(self.path).encode(), self._mounts

        def enter():
            signal.signal(signal.SIGINT, signal.SIG_DFL)  # a suite started in the background ignores it
            os.unshare(os.CLONE_NEWNS)
            _mount(b"none", b"/", _MS_REC | _MS_PRIVATE)
            for source, target, read_only in mounts:
                _mount(source, target, _MS_BIND)
                if read_only:
                    _mount(None, target, _MS_BIND | _MS_REMOUNT | _MS_RDONLY)
            os.chroot(root)
            os.chdir(cwd)

        return enter

    def host_path(self, sandbox_path: str) -> Path:
        """The host path of a sandbox path (relative ones start at /home/user); refuses a way out."""
        joined = posixpath.normpath(posixpath.join(HOME, sandbox_path))
        resolved = Path(os.path.realpath(self.path / joined.lstrip("/")))
        if resolved != self.path and self.path not in resolved.parents:
            raise PermissionError(f"{sandbox_path} leads outside the sandbox")
        return resolved


# --- records -----------------------------------------------------------------------------------


@dataclass
class Seen:
    """One request as the server saw it."""

    route: str
    method: str
    path: str
    params: dict[str, str]
    query: dict[str, str]
    headers: dict[str, str]  # names in lower case
    body: Any  # a JSON body, decoded
    answer: str = "served"  # or the fault that answered it: "error 503", "hang", "drop", "lose", ...
    status: int | None = None  # of the answer sent (None: none was, or a stream)

    @property
    def sandbox_id(self) -> str | None:
        return self.params.get("sandbox_id")


@dataclass
class CommandRun:
    sandbox_id: str
    id: str
    command: str | None
    argv: list[str] | None
    envs: dict[str, str]
    cwd: str
    exit_code: int | None = None
    # "exited"; "abandoned": the client went away and the process was killed; "timeout": the
    # command's own timeout; "killed": its sandbox was
    outcome: str = "running"


@dataclass
class CellRun:
    sandbox_id: str
    id: str
    code: str
    outcome: str = "running"  # "ok", "error", "interrupted", "killed"
    error: dict | None = None
    process: Any = field(default=None, repr=False)
    task: Any = field(default=None, repr=False)


@dataclass
class Interrupt:
    sandbox_id: str
    execution_id: str
    delivered: bool  # a running cell got SIGINT


@dataclass
class Snapshot:
    id: str
    name: str | None
    state: str
    created_at: datetime
    sandbox_id: str = "sbx-origin"

    def to_json(self) -> dict:
        item = {"id": self.id, "sandboxId": self.sandbox_id, "status": {"state": self.state},
                "createdAt": _iso(self.created_at)}
        if self.name is not None:
            item["name"] = self.name
        return item


@dataclass
class ServedSandbox:
    """A sandbox as the server holds it."""

    id: str
    root: SandboxRoot
    request: dict  # the create body as sent
    image: str | None
    snapshot_id: str | None
    env: dict[str, str]
    entrypoint: list[str]
    created_at: datetime
    expires_at: datetime | None
    state: str = "Running"
    jupyter_ready: bool = True
    renewals: list[datetime] = field(default_factory=list)
    cells: dict[str, CellRun] = field(default_factory=dict)
    processes: set = field(default_factory=set, repr=False)

    def to_json(self) -> dict:
        body = {"id": self.id, "status": {"state": self.state}, "entrypoint": self.entrypoint,
                "createdAt": _iso(self.created_at), "metadata": self.request.get("metadata") or {}}
        if self.image is not None:
            body["image"] = {"uri": self.image}
        if self.snapshot_id is not None:
            body["snapshotId"] = self.snapshot_id
        if self.expires_at is not None:
            body["expiresAt"] = _iso(self.expires_at)
        return body


# --- fault rules -------------------------------------------------------------------------------


@dataclass
class Rule:
    route: str
    kind: str  # "error", "hang", "drop", "lose", "late", "delay", "cut", "stall", "slow", "chatter", "answer"
    times: int | None  # None: every matching request
    when: Callable[[Seen], bool] | None = None
    status: int = 500
    code: str = "INTERNAL_ERROR"
    message: str = "injected failure"
    headers: dict[str, str] = field(default_factory=dict)
    seconds: float = 0.0
    after: int = 0  # streams: events sent before the cut or stall
    # canned answers: output lines, and a command's exit code or a cell's result or error
    stdout: tuple[str, ...] = ()
    stderr: tuple[str, ...] = ()
    exit_code: int = 0
    result: str | None = None
    error: dict | None = None
    used: int = 0

    def matches(self, seen: Seen) -> bool:
        return (seen.route == self.route and (self.times is None or self.used < self.times)
                and (self.when is None or self.when(seen)))


class _StreamGone(Exception):
    """The client side of a stream is gone: cut by a fault, or the peer went away."""


class _EventStream:
    """Server-sent events of one streaming answer, with the request's stream fault applied."""

    def __init__(self, response: web.StreamResponse, request: web.Request, rule: Rule | None, closing):
        self.response, self.request, self.rule, self.closing = response, request, rule, closing
        self.sent = 0

    async def send(self, event: dict) -> None:
        rule = self.rule
        if rule is not None and rule.kind in ("cut", "stall") and self.sent >= rule.after:
            if rule.kind == "cut":
                self.request.transport.close()
                raise _StreamGone("stream cut")
            await self.closing.wait()
            raise _StreamGone("server closing")
        if rule is not None and rule.kind == "chatter" and self.sent >= rule.after:
            # keep-alive events, which the client skips, for as long as the client listens
            while not self.closing.is_set():
                await self._write({"type": "ping", "timestamp": _now_ms()})
                await asyncio.sleep(rule.seconds)
            raise _StreamGone("server closing")
        if rule is not None and rule.kind == "slow":
            await asyncio.sleep(rule.seconds)
        await self._write(event)
        self.sent += 1

    async def _write(self, event: dict) -> None:
        try:
            await self.response.write(b"data: " + json.dumps(event).encode() + b"\n\n")
        except ConnectionError as error:
            raise _StreamGone(str(error)) from error


_SEEN = web.RequestKey("seen", Seen)
_STREAM_RULE = web.RequestKey("stream_rule", object)


# --- the server --------------------------------------------------------------------------------


class FakeOpenSandbox:
    """The fake server. ``await start()``, point the library at ``domain``, ``await close()``."""

    def __init__(self, workdir: Path, *, api_key: str | None = None):
        self.workdir = Path(workdir)
        self.api_key = api_key  # when set, lifecycle requests without it get 401
        self.jupyter_ready = True  # for sandboxes created from now on
        self.requests: list[Seen] = []
        self.sandboxes: dict[str, ServedSandbox] = {}
        self.created: list[str] = []
        self.killed: list[str] = []
        self.snapshots: list[Snapshot] = []
        self.commands: list[CommandRun] = []
        self.cells: list[CellRun] = []
        self.interrupts: list[Interrupt] = []
        self.rules: list[Rule] = []
        self.port: int | None = None
        self._jupyter_port: int | None = None  # where the curl shim finds /api: plain HTTP
        self._closing = asyncio.Event()
        self._runner: web.AppRunner | None = None
        self._dead_socket: socket.socket | None = None
        self._dead_port: int | None = None

    # -- life of the server

    async def start(self, *, ssl_context=None) -> "FakeOpenSandbox":
        """Serve on a free port of 127.0.0.1: HTTP, or HTTPS with ``ssl_context`` (a server context)."""
        app = web.Application(middlewares=[self._middleware], client_max_size=1 << 30)
        handlers = {
            "create": self._create, "get_info": self._get_info, "kill": self._kill,
            "endpoint": self._endpoint, "renew": self._renew, "list_snapshots": self._list_snapshots,
            "metrics": self._metrics, "ping": self._ping, "command": self._command,
            "command_interrupt": self._command_interrupt, "code": self._code, "interrupt": self._interrupt,
            "upload": self._upload, "download": self._download, "jupyter": self._jupyter,
        }
        for name, (method, path) in ROUTES.items():
            app.router.add_route(method, path, handlers[name], name=name)
        self._runner = web.AppRunner(app, handler_cancellation=True, shutdown_timeout=1.0, access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0, ssl_context=ssl_context)
        await site.start()
        self.port = self._jupyter_port = site._server.sockets[0].getsockname()[1]
        if ssl_context is not None:
            plain = web.TCPSite(self._runner, "127.0.0.1", 0)
            await plain.start()
            self._jupyter_port = plain._server.sockets[0].getsockname()[1]
        # Bound but not listening: every connection to it is refused.
        self._dead_socket = socket.socket()
        self._dead_socket.bind(("127.0.0.1", 0))
        self._dead_port = self._dead_socket.getsockname()[1]
        return self

    async def close(self) -> None:
        self._closing.set()
        for sandbox in self.sandboxes.values():
            self._stop_processes(sandbox)
        tasks = [cell.task for cell in self.cells if cell.task is not None and not cell.task.done()]
        if tasks:
            await asyncio.wait(tasks, timeout=5)
        if self._runner is not None:
            await self._runner.cleanup()
        if self._dead_socket is not None:
            self._dead_socket.close()

    @property
    def domain(self) -> str:
        """What the library takes as ``domain`` (with ``protocol="http"``, or "https" when served so)."""
        return f"127.0.0.1:{self.port}"

    def connection_config(self, **options):
        """An asynchronous ``ConnectionConfig`` for this server (5 s request timeout unless given)."""
        from opensandbox.config import ConnectionConfig

        return ConnectionConfig(**{"domain": self.domain, "protocol": "http",
                                   "request_timeout": timedelta(seconds=5), **options})

    def connection_config_sync(self, **options):
        """The blocking ``ConnectionConfigSync`` for this server, as the snapshot lookup takes it."""
        from opensandbox.config.connection_sync import ConnectionConfigSync

        return ConnectionConfigSync(**{"domain": self.domain, "protocol": "http",
                                       "request_timeout": timedelta(seconds=5), **options})

    # -- what the server saw

    @property
    def live(self) -> list[str]:
        return [sid for sid in self.created if self.sandboxes[sid].state != "Terminated"]

    def seen(self, route: str | None = None, *, sandbox_id: str | None = None) -> list[Seen]:
        return [s for s in self.requests
                if (route is None or s.route == route) and (sandbox_id is None or s.sandbox_id == sandbox_id)]

    def kills_of(self, sandbox_id: str) -> int:
        """How many kill requests the server accepted (204) for one sandbox."""
        return sum(1 for s in self.seen("kill", sandbox_id=sandbox_id) if s.status == 204)

    def sandbox_file(self, sandbox_id: str, sandbox_path: str) -> Path:
        """The host path of a file inside a sandbox."""
        return self.sandboxes[sandbox_id].root.host_path(sandbox_path)

    # -- scripting

    def add_snapshot(self, name: str | None, *, state: str = "Ready", created_at: datetime | None = None,
                     snapshot_id: str | None = None) -> str:
        created_at = created_at or datetime.now(timezone.utc) + timedelta(microseconds=len(self.snapshots))
        snapshot = Snapshot(snapshot_id or f"snap-{uuid.uuid4().hex[:10]}", name, state, created_at)
        self.snapshots.append(snapshot)
        return snapshot.id

    def _rule(self, route: str, kind: str, times: int | None, **options) -> Rule:
        if route not in ROUTES:
            raise ValueError(f"unknown route {route!r}; one of {sorted(ROUTES)}")
        if kind in ("cut", "stall", "slow", "chatter", "answer") and route not in STREAM_ROUTES:
            raise ValueError(f"{kind} applies to the streaming routes {sorted(STREAM_ROUTES)}")
        rule = Rule(route, kind, times, **options)
        self.rules.append(rule)
        return rule

    def fail(self, route: str, status: int = 500, *, code: str | None = None, message: str = "injected failure",
             times: int | None = 1, retry_after: str | None = "0", headers: dict | None = None,
             when: Callable[[Seen], bool] | None = None) -> Rule:
        """Answer with an HTTP error and the provider's error body {"code", "message"}.

        ``Retry-After: 0`` goes with it by default, so that the library's own retries of GET and
        DELETE (429, 502, 503) follow at once; ``retry_after=None`` leaves the header out.
        """
        headers = dict(headers or {})
        if retry_after is not None:
            headers.setdefault("Retry-After", retry_after)
        return self._rule(route, "error", times, status=status, code=code or f"HTTP_{status}", message=message,
                          headers=headers, when=when)

    def hang(self, route: str, *, times: int | None = 1, when: Callable[[Seen], bool] | None = None) -> Rule:
        """Accept the request and never answer (until the client gives up or the server closes)."""
        return self._rule(route, "hang", times, when=when)

    def drop(self, route: str, *, times: int | None = 1, when: Callable[[Seen], bool] | None = None) -> Rule:
        """Close the connection before any answer."""
        return self._rule(route, "drop", times, when=when)

    def lose(self, route: str, *, times: int | None = 1, when: Callable[[Seen], bool] | None = None) -> Rule:
        """Serve the request, then close the connection before the answer goes out: it took effect,
        and the client never learns so."""
        return self._rule(route, "lose", times, when=when)

    def late(self, route: str, seconds: float, *, times: int | None = 1,
             when: Callable[[Seen], bool] | None = None) -> Rule:
        """Serve the request at once (a create makes its sandbox) and send the answer ``seconds`` later."""
        return self._rule(route, "late", times, seconds=seconds, when=when)

    def delay(self, route: str, seconds: float, *, times: int | None = 1,
              when: Callable[[Seen], bool] | None = None) -> Rule:
        """Answer normally after a pause."""
        return self._rule(route, "delay", times, seconds=seconds, when=when)

    def cut_stream(self, route: str, *, after: int = 1, times: int | None = 1,
                   when: Callable[[Seen], bool] | None = None) -> Rule:
        """Close a command or code stream after ``after`` events (1: just the init event)."""
        return self._rule(route, "cut", times, after=after, when=when)

    def stall_stream(self, route: str, *, after: int = 1, times: int | None = 1,
                     when: Callable[[Seen], bool] | None = None) -> Rule:
        """Stop a stream after ``after`` events and keep the connection open."""
        return self._rule(route, "stall", times, after=after, when=when)

    def slow_stream(self, route: str, seconds: float, *, times: int | None = 1,
                    when: Callable[[Seen], bool] | None = None) -> Rule:
        """Pause before every event of a stream."""
        return self._rule(route, "slow", times, seconds=seconds, when=when)

    def chatter_stream(self, route: str, seconds: float, *, after: int = 1, times: int | None = 1,
                       when: Callable[[Seen], bool] | None = None) -> Rule:
        """After ``after`` events, send a keep-alive event every ``seconds`` and never finish the stream:
        the client's read timeout, an idle limit, never runs out."""
        return self._rule(route, "chatter", times, seconds=seconds, after=after, when=when)

    def answer(self, route: str, *, stdout=(), stderr=(), exit_code: int = 0, result: str | None = None,
               error: dict | None = None, times: int | None = None,
               when: Callable[[Seen], bool] | None = None) -> Rule:
        """Answer commands or cells at once, without a process: the ``stdout`` and ``stderr`` lines
        (a cell's with their line feeds), then for a command its ``exit_code``, for a cell its
        ``result`` (the last expression's repr) or ``error`` ({"ename", "evalue", "traceback"})."""
        return self._rule(route, "answer", times, stdout=tuple(stdout), stderr=tuple(stderr), exit_code=exit_code,
                          result=result, error=error, when=when)

    def clear_faults(self) -> None:
        self.rules.clear()

    def never_ready(self, *, times: int | None = None) -> Rule:
        """Endpoint lookups answer as for a pod that has no address yet, which the library polls
        until its ready timeout, then raises SandboxReadyTimeoutException."""
        return self.fail("endpoint", 404, code=POD_NOT_READY, message="pod ip is not available yet",
                         times=times, retry_after=None)

    # -- middleware: record, authenticate, inject

    @web.middleware
    async def _middleware(self, request: web.Request, handler):
        route = request.match_info.route.name
        body = None
        if request.content_type == "application/json" and request.can_read_body:
            text = await request.text()
            body = json.loads(text) if text else None
        seen = Seen(route=route, method=request.method, path=request.path, params=dict(request.match_info),
                    query=dict(request.query), headers={k.lower(): v for k, v in request.headers.items()}, body=body)
        self.requests.append(seen)
        request[_SEEN] = seen
        try:
            response = await self._answer(request, handler, seen)
        except web.HTTPException as error:
            seen.status = error.status
            raise
        seen.status = None if seen.answer in ("drop", "lose") else response.status
        return response

    async def _answer(self, request: web.Request, handler, seen: Seen):
        route = seen.route
        if (self.api_key is not None and route in LIFECYCLE_ROUTES
                and request.headers.get("OPEN-SANDBOX-API-KEY") != self.api_key):
            seen.answer = "error 401"
            return self._error(401, "UNAUTHORIZED", "missing or invalid API key")
        rule = next((r for r in self.rules if r.matches(seen)), None)
        request[_STREAM_RULE] = None
        if rule is not None:
            rule.used += 1
            if rule.kind == "error":
                seen.answer = f"error {rule.status}"
                return self._error(rule.status, rule.code, rule.message, rule.headers)
            if rule.kind == "hang":
                seen.answer = "hang"
                await self._closing.wait()
                return self._error(503, "SHUTTING_DOWN", "server closing")
            if rule.kind == "drop":
                seen.answer = "drop"
                request.transport.close()
                return web.Response(status=500)  # never sent: the connection is gone
            if rule.kind == "lose":
                seen.answer = "lose"
                await handler(request)
                request.transport.close()
                return web.Response(status=500)  # never sent: the connection is gone
            if rule.kind == "late":
                seen.answer = "late"
                response = await handler(request)
                await asyncio.sleep(rule.seconds)
                return response
            if rule.kind == "delay":
                seen.answer = "delay"
                await asyncio.sleep(rule.seconds)
            else:
                seen.answer = rule.kind
                request[_STREAM_RULE] = rule
        return await handler(request)

    @staticmethod
    def _error(status: int, code: str, message: str, headers: dict | None = None) -> web.Response:
        return web.json_response({"code": code, "message": message}, status=status, headers=headers)

    def _sandbox(self, request: web.Request) -> ServedSandbox:
        sandbox = self.sandboxes.get(request.match_info["sandbox_id"])
        if sandbox is None or sandbox.state == "Terminated":
            raise web.HTTPNotFound(text=json.dumps({"code": "SANDBOX_NOT_FOUND", "message": "sandbox not found"}),
                                   content_type="application/json")
        return sandbox

    # -- lifecycle

    async def _create(self, request: web.Request) -> web.Response:
        body = request[_SEEN].body or {}
        image = (body.get("image") or {}).get("uri")
        snapshot_id = body.get("snapshotId")
        if (image is None) == (snapshot_id is None):
            return self._error(400, "INVALID_REQUEST", "exactly one of image and snapshotId is required")
        if snapshot_id is not None and not any(s.id == snapshot_id for s in self.snapshots):
            return self._error(404, "SNAPSHOT_NOT_FOUND", f"snapshot {snapshot_id} not found")
        sandbox_id = f"sbx-{uuid.uuid4().hex[:12]}"
        now = datetime.now(timezone.utc)
        timeout = body.get("timeout")
        sandbox = ServedSandbox(
            id=sandbox_id, root=SandboxRoot(self.workdir / sandbox_id), request=body, image=image,
            snapshot_id=snapshot_id, env=dict(body.get("env") or {}), entrypoint=list(body.get("entrypoint") or []),
            created_at=now, expires_at=now + timedelta(seconds=timeout) if timeout is not None else None,
            jupyter_ready=self.jupyter_ready)
        self.sandboxes[sandbox_id] = sandbox
        self.created.append(sandbox_id)
        answer = {"id": sandbox_id, "status": {"state": "Pending"}, "createdAt": _iso(now),
                  "entrypoint": sandbox.entrypoint}
        if sandbox.expires_at is not None:
            answer["expiresAt"] = _iso(sandbox.expires_at)
        return web.json_response(answer, status=202)

    async def _get_info(self, request: web.Request) -> web.Response:
        return web.json_response(self._sandbox(request).to_json())

    async def _kill(self, request: web.Request) -> web.Response:
        sandbox = self._sandbox(request)
        sandbox.state = "Terminated"
        self.killed.append(sandbox.id)
        self._stop_processes(sandbox)
        return web.Response(status=204)

    async def _endpoint(self, request: web.Request) -> web.Response:
        sandbox = self._sandbox(request)
        port = int(request.match_info["port"])
        plane = {EXECD_PORT: "execd", EGRESS_PORT: "egress"}.get(port)
        if plane is None:
            return self._error(404, "PORT_NOT_EXPOSED", f"port {port} is not exposed")
        return web.json_response({"endpoint": f"{self.domain}/{plane}/{sandbox.id}"})

    async def _renew(self, request: web.Request) -> web.Response:
        sandbox = self._sandbox(request)
        expires = datetime.fromisoformat(request[_SEEN].body["expiresAt"].replace("Z", "+00:00"))
        sandbox.expires_at = expires
        sandbox.renewals.append(expires)
        return web.json_response({"expiresAt": _iso(expires)})

    async def _list_snapshots(self, request: web.Request) -> web.Response:
        states = request.query.getall("state", [])
        name = request.query.get("name")
        page = int(request.query.get("page", 1))
        page_size = int(request.query.get("pageSize", 20))
        items = [s for s in self.snapshots
                 if (not states or s.state in states) and (name is None or s.name == name)]
        total_pages = max(1, -(-len(items) // page_size))
        chunk = items[(page - 1) * page_size:page * page_size]
        return web.json_response({
            "items": [s.to_json() for s in chunk],
            "pagination": {"page": page, "pageSize": page_size, "totalItems": len(items),
                           "totalPages": total_pages, "hasNextPage": page < total_pages}})

    async def _metrics(self, request: web.Request) -> web.Response:
        return web.Response(status=204)

    # -- the command daemon

    async def _ping(self, request: web.Request) -> web.Response:
        self._sandbox(request)
        return web.Response(status=200)

    def _environment(self, sandbox: ServedSandbox, extra: dict[str, str]) -> dict[str, str]:
        port = self._jupyter_port if sandbox.jupyter_ready else self._dead_port
        return {"PATH": SANDBOX_PATH, "HOME": HOME, "LANG": "C.UTF-8", **sandbox.env,
                "JUPYTER_PORT": str(port), **extra}

    async def _spawn(self, sandbox: ServedSandbox, argv: list[str], *, env: dict, cwd: str = HOME,
                     stdin=subprocess.DEVNULL, pass_fds=()) -> asyncio.subprocess.Process:
        process = await asyncio.create_subprocess_exec(
            *argv, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
            start_new_session=True, preexec_fn=sandbox.root.entry(cwd), pass_fds=pass_fds)
        sandbox.processes.add(process)
        return process

    def _stop_processes(self, sandbox: ServedSandbox) -> None:
        for process in list(sandbox.processes):
            if process.returncode is None:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

    @staticmethod
    async def _pump(stream: asyncio.StreamReader, kind: str, queue: asyncio.Queue, keep_newline: bool) -> None:
        """Each line of one output pipe as a stdout or stderr event."""
        decoder = codecs.getincrementaldecoder("utf-8")("replace")
        pending = ""
        while True:
            chunk = await stream.read(65536)
            pending += decoder.decode(chunk, final=not chunk)
            *lines, pending = pending.split("\n")
            for line in lines:
                await queue.put({"type": kind, "text": line + "\n" if keep_newline else line, "timestamp": _now_ms()})
            if not chunk:
                if pending:
                    await queue.put({"type": kind, "text": pending, "timestamp": _now_ms()})
                return

    async def _open_stream(self, request: web.Request) -> _EventStream:
        response = web.StreamResponse(status=200, headers={"Content-Type": "text/event-stream",
                                                           "Cache-Control": "no-cache"})
        await response.prepare(request)
        return _EventStream(response, request, request[_STREAM_RULE], self._closing)

    @staticmethod
    async def _relay(queue: asyncio.Queue, stream: _EventStream) -> None:
        while (event := await queue.get()) is not None:
            await stream.send(event)

    async def _command(self, request: web.Request) -> web.StreamResponse:
        sandbox = self._sandbox(request)
        body = request[_SEEN].body or {}
        if body.get("background"):
            return self._error(400, "NOT_SUPPORTED", "background commands are not served by this fake")
        command, argv = body.get("command"), body.get("argv")
        run = CommandRun(sandbox.id, uuid.uuid4().hex, command, argv, dict(body.get("envs") or {}),
                         body.get("cwd") or HOME)
        self.commands.append(run)
        canned = self._canned(request)
        stream = await self._open_stream(request)
        queue: asyncio.Queue = asyncio.Queue()
        process = producer = None
        try:
            await stream.send({"type": "init", "text": run.id, "timestamp": _now_ms()})
            if canned is not None:
                producer = asyncio.create_task(self._canned_command(run, canned, queue))
            else:
                try:
                    process = await self._spawn(sandbox, ["/bin/bash", "-c", command] if command is not None else argv,
                                                env=self._environment(sandbox, run.envs), cwd=run.cwd)
                except (OSError, subprocess.SubprocessError) as error:
                    run.outcome, run.exit_code = "exited", 127
                    await stream.send({"type": "stderr", "text": str(error), "timestamp": _now_ms()})
                    await stream.send(self._exit_error(127))
                    return stream.response
                producer = asyncio.create_task(
                    self._command_events(sandbox, run, process, queue, body.get("timeout")))
            await self._relay(queue, stream)
            await producer
        except _StreamGone:
            pass
        finally:
            # The client went away (or the stream was cut): the command dies with its stream.
            if producer is not None and not producer.done():
                producer.cancel()
            if process is not None:
                if process.returncode is None:
                    run.outcome = "abandoned"
                    os.killpg(process.pid, signal.SIGKILL)
                sandbox.processes.discard(process)
        return stream.response

    async def _command_events(self, sandbox: ServedSandbox, run: CommandRun, process, queue: asyncio.Queue,
                              timeout_ms: int | None) -> None:
        started = time.monotonic()
        pumps = asyncio.gather(self._pump(process.stdout, "stdout", queue, False),
                               self._pump(process.stderr, "stderr", queue, False))
        try:
            await asyncio.wait_for(asyncio.shield(pumps), timeout_ms / 1000 if timeout_ms else None)
        except TimeoutError:
            run.outcome = "timeout"
            os.killpg(process.pid, signal.SIGKILL)
            await pumps
        code = await process.wait()
        run.exit_code = 128 - code if code < 0 else code
        if run.outcome == "running":
            run.outcome = "killed" if sandbox.state == "Terminated" else "exited"
        await self._command_finished(run, queue, started)

    def _canned(self, request: web.Request) -> Rule | None:
        rule = request[_STREAM_RULE]
        return rule if rule is not None and rule.kind == "answer" else None

    @staticmethod
    async def _canned_output(rule: Rule, queue: asyncio.Queue, keep_newline: bool) -> None:
        for kind, lines in (("stdout", rule.stdout), ("stderr", rule.stderr)):
            for line in lines:
                await queue.put({"type": kind, "text": line + "\n" if keep_newline else line, "timestamp": _now_ms()})

    async def _canned_command(self, run: CommandRun, rule: Rule, queue: asyncio.Queue) -> None:
        started = time.monotonic()
        await self._canned_output(rule, queue, False)
        run.outcome, run.exit_code = "exited", rule.exit_code
        await self._command_finished(run, queue, started)

    async def _command_finished(self, run: CommandRun, queue: asyncio.Queue, started: float) -> None:
        if run.exit_code != 0:
            await queue.put(self._exit_error(run.exit_code))
        await queue.put({"type": "execution_complete", "timestamp": _now_ms(),
                         "execution_time": int((time.monotonic() - started) * 1000)})
        await queue.put(None)

    @staticmethod
    def _exit_error(code: int) -> dict:
        return {"type": "error", "timestamp": _now_ms(),
                "error": {"ename": "CommandExecError", "evalue": str(code), "traceback": [], "exit_code": code}}

    async def _command_interrupt(self, request: web.Request) -> web.Response:
        self._sandbox(request)
        return web.Response(status=200)

    async def _code(self, request: web.Request) -> web.StreamResponse:
        sandbox = self._sandbox(request)
        body = request[_SEEN].body or {}
        language = (body.get("context") or {}).get("language") or "python"
        if language != "python":
            return self._error(400, "UNSUPPORTED_LANGUAGE", f"language {language!r} is not served by this fake")
        cell = CellRun(sandbox.id, uuid.uuid4().hex, body.get("code") or "")
        self.cells.append(cell)
        sandbox.cells[cell.id] = cell
        canned = self._canned(request)
        queue: asyncio.Queue = asyncio.Queue()
        stream = await self._open_stream(request)
        await stream.send({"type": "init", "text": cell.id, "timestamp": _now_ms()})
        # The cell runs on when the client goes away, as a kernel does: only an interrupt stops it.
        cell.task = asyncio.create_task(self._run_cell(sandbox, cell, queue, canned))
        try:
            await self._relay(queue, stream)
        except _StreamGone:
            pass
        return stream.response

    async def _run_cell(self, sandbox: ServedSandbox, cell: CellRun, queue: asyncio.Queue,
                        canned: Rule | None = None) -> None:
        started = time.monotonic()
        try:
            if canned is not None:
                reports = await self._canned_cell(canned, queue)
            else:
                reports = await self._cell_process(sandbox, cell, queue)
            for item in reports:
                if "result" in item:
                    await queue.put({"type": "result", "timestamp": _now_ms(),
                                     "results": {"text/plain": item["result"]}})
                if "error" in item:
                    cell.error = item["error"]
        except (OSError, subprocess.SubprocessError) as error:
            cell.error = {"ename": type(error).__name__, "evalue": str(error), "traceback": []}
        if cell.error is not None:
            await queue.put({"type": "error", "timestamp": _now_ms(), "error": cell.error})
        if sandbox.state == "Terminated":
            cell.outcome = "killed"
        elif cell.error is not None:
            cell.outcome = "interrupted" if cell.error["ename"] == "KeyboardInterrupt" else "error"
        else:
            cell.outcome = "ok"
        await queue.put({"type": "execution_complete", "timestamp": _now_ms(),
                         "execution_time": int((time.monotonic() - started) * 1000)})
        await queue.put(None)

    async def _canned_cell(self, rule: Rule, queue: asyncio.Queue) -> list[dict]:
        """What a cell process would have reported, from a canned answer."""
        await self._canned_output(rule, queue, True)
        return [item for item in ({"result": rule.result}, {"error": rule.error}) if None not in item.values()]

    async def _cell_process(self, sandbox: ServedSandbox, cell: CellRun, queue: asyncio.Queue) -> list[dict]:
        """Runs the cell's process to its end; returns what it reported (its result, its error)."""
        report_read, report_write = os.pipe()
        try:
            reports = asyncio.create_task(self._read_pipe(report_read))
            try:
                process = await self._spawn(sandbox, [PYTHON, "-I", "-u", "-c", CELL_PROGRAM, str(report_write)],
                                            env=self._environment(sandbox, {}), stdin=subprocess.PIPE,
                                            pass_fds=(report_write,))
            finally:
                os.close(report_write)
        except BaseException:
            await reports
            raise
        cell.process = process
        try:
            process.stdin.write(cell.code.encode())
            try:
                await process.stdin.drain()
            except ConnectionError:
                pass
            process.stdin.close()
            await asyncio.gather(self._pump(process.stdout, "stdout", queue, True),
                                 self._pump(process.stderr, "stderr", queue, True))
            await process.wait()
            return [json.loads(line) for line in (await reports).decode(errors="replace").splitlines()]
        finally:
            sandbox.processes.discard(process)

    @staticmethod
    async def _read_pipe(fd: int) -> bytes:
        reader = asyncio.StreamReader()
        transport, _ = await asyncio.get_running_loop().connect_read_pipe(
            lambda: asyncio.StreamReaderProtocol(reader), os.fdopen(fd, "rb", 0))
        try:
            return await reader.read()
        finally:
            transport.close()

    async def _interrupt(self, request: web.Request) -> web.Response:
        sandbox = self._sandbox(request)
        execution_id = request.query.get("id", "")
        cell = sandbox.cells.get(execution_id)
        delivered = False
        if cell is not None and cell.process is not None and cell.process.returncode is None:
            cell.process.send_signal(signal.SIGINT)
            delivered = True
        self.interrupts.append(Interrupt(sandbox.id, execution_id, delivered))
        if cell is None:
            return self._error(404, "EXECUTION_NOT_FOUND", f"no execution {execution_id}")
        return web.Response(status=200)

    async def _upload(self, request: web.Request) -> web.Response:
        sandbox = self._sandbox(request)
        reader = await request.multipart()
        metadata = None
        while (part := await reader.next()) is not None:
            if part.name == "metadata":
                metadata = json.loads(await part.text())
                continue
            if part.name != "file" or metadata is None:
                return self._error(400, "INVALID_MULTIPART", "each file part must follow its metadata part")
            data = await part.read()
            try:
                target = sandbox.root.host_path(metadata["path"])
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_bytes(data)
                if metadata.get("mode") is not None:
                    target.chmod(int(str(metadata["mode"]), 8))
            except (OSError, ValueError) as error:
                return self._error(400, "WRITE_FAILED", f"{metadata['path']}: {error}")
            metadata = None
        return web.Response(status=200)

    async def _download(self, request: web.Request) -> web.Response:
        sandbox = self._sandbox(request)
        path = request.query.get("path", "")
        try:
            data = sandbox.root.host_path(path).read_bytes()
        except FileNotFoundError:
            return self._error(404, "FILE_NOT_FOUND", f"{path}: no such file")
        except OSError as error:
            return self._error(400, "READ_FAILED", f"{path}: {error}")
        return web.Response(body=data, content_type="application/octet-stream")

    async def _jupyter(self, request: web.Request) -> web.Response:
        return web.json_response({"version": "2.14.2"})

"""A local code interpreter service: sessions, the tools the backend calls, and their results.

Every session owns a temporary root that stands for its "/"; relative paths
resolve against the session's working directory inside it. Code runs as a fresh
`python -I` per call with that working directory as its current directory, so
uploaded files, shell commands and the workspace runner all meet there. Results
are in the form the client hands back after parsing (blobs as bytes, times as
datetimes); the wire endpoint encodes them.
"""

import asyncio
import datetime
import mimetypes
import os
import posixpath
import signal
import sys
import time
import uuid
from dataclasses import dataclass, field
from pathlib import Path

from agentcore_model import CODE_INTERPRETER_ID, ServiceFault

CELL_PROGRAM = "import sys; exec(compile(sys.stdin.read(), '<cell>', 'exec'), {'__name__': '__main__'})"
DEFAULT_SESSION_TIMEOUT = 900
SERVED_TOOLS = ("executeCode", "writeFiles", "readFiles")


@dataclass(eq=False)
class Session:
    session_id: str
    identifier: str
    name: str | None
    timeout: int
    client_token: str | None
    root: Path
    workdir: str
    created_at: datetime.datetime
    stopped_at: datetime.datetime | None = None
    stop_token: str | None = None
    processes: set = field(default_factory=set)

    @property
    def live(self):
        return self.stopped_at is None

    def sandbox_path(self, path):
        """The absolute sandbox path that `path` names (relative paths start at the working directory)."""
        joined = posixpath.normpath(posixpath.join(self.workdir, path))
        return "/" + joined.lstrip("/")

    def host_path(self, path):
        """Where the sandbox path `path` lives on this machine; refuses paths that leave the root."""
        root = self.root.resolve()
        resolved = root.joinpath(self.sandbox_path(path).lstrip("/")).resolve()
        if not resolved.is_relative_to(root):
            raise PermissionError(f"path leaves the sandbox: {path}")
        return resolved

    def environment(self):
        home = self.host_path(self.workdir)
        return {
            "PATH": os.environ.get("PATH", os.defpath),
            "HOME": str(home),
            "TMPDIR": str(self.host_path("/tmp")),
            "LANG": "C.UTF-8",
            "LC_ALL": "C.UTF-8",
            # The install program runs pip in the host's interpreter: it may
            # find what is installed already, and never downloads or installs.
            "PIP_NO_INDEX": "1",
            "PIP_CONFIG_FILE": os.devnull,
            "PIP_DISABLE_PIP_VERSION_CHECK": "1",
        }

    def kill(self):
        for process in list(self.processes):
            _kill_group(process)


def _kill_group(process):
    if process.returncode is None:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def _now():
    return datetime.datetime.now(datetime.UTC)


class CodeInterpreterService:
    """Sessions of the code interpreter with the tools the backend uses, run on this machine."""

    def __init__(self, base_dir, *, workdir="/workspace", python=sys.executable, identifiers=(CODE_INTERPRETER_ID,)):
        self.base_dir = Path(base_dir)
        self.workdir = workdir
        self.python = python
        self.identifiers = set(identifiers)
        self.sessions = {}
        self._by_token = {}

    @property
    def started(self):
        """Ids of every session started, in order (a resent start with the same token adds none)."""
        return list(self.sessions)

    @property
    def stopped(self):
        """Ids of the sessions that ended: stopped, or expired."""
        return [s.session_id for s in self.sessions.values() if not s.live]

    @property
    def live(self):
        """Ids of the sessions still running."""
        return [s.session_id for s in self.sessions.values() if s.live]

    def session(self, session_id):
        return self.sessions[session_id]

    def _identifier(self, params):
        identifier = params["codeInterpreterIdentifier"]
        if identifier not in self.identifiers:
            raise ServiceFault("ResourceNotFoundException", f"Code interpreter {identifier} not found")
        return identifier

    def start(self, params):
        identifier = self._identifier(params)
        token = params.get("clientToken")
        wanted = (identifier, params.get("name"), params.get("sessionTimeoutSeconds"))
        if token in self._by_token:
            session, earlier = self._by_token[token]
            if earlier != wanted:
                raise ServiceFault("ValidationException", "Idempotent request parameters do not match",
                                   reason="IdempotentParameterMismatchException")
            return self._start_answer(session)
        session_id = uuid.uuid4().hex.upper()[:26]
        root = self.base_dir / session_id
        session = Session(session_id=session_id, identifier=identifier, name=params.get("name"),
                          timeout=params.get("sessionTimeoutSeconds") or DEFAULT_SESSION_TIMEOUT,
                          client_token=token, root=root, workdir=self.workdir, created_at=_now())
        for directory in (session.workdir, "/tmp"):
            session.host_path(directory).mkdir(parents=True, exist_ok=True)
        self.sessions[session_id] = session
        if token is not None:
            self._by_token[token] = (session, wanted)
        return self._start_answer(session)

    @staticmethod
    def _start_answer(session):
        return {"codeInterpreterIdentifier": session.identifier, "sessionId": session.session_id,
                "createdAt": session.created_at}

    def _known(self, params):
        self._identifier(params)
        session = self.sessions.get(params.get("sessionId"))
        if session is None:
            raise ServiceFault("ResourceNotFoundException", f"Session {params.get('sessionId')} not found")
        return session

    def stop(self, params):
        session = self._known(params)
        token = params.get("clientToken")
        if not session.live and (token is None or token != session.stop_token):
            raise ServiceFault("ResourceNotFoundException", f"Session {session.session_id} is already terminated")
        if session.live:
            session.stopped_at, session.stop_token = _now(), token
            session.kill()
        return {"codeInterpreterIdentifier": session.identifier, "sessionId": session.session_id,
                "lastUpdatedAt": session.stopped_at}

    def expire(self, session_id):
        """End a session as its lifetime running out would: no stop request, its code killed."""
        session = self.sessions[session_id]
        session.stopped_at = _now()
        session.kill()

    def tool(self, params):
        """The session of an invocation and a coroutine function that runs its tool.

        Everything the service refuses before it answers (unknown or ended
        session, a tool or language it cannot run) raises ServiceFault here.
        """
        session = self._known(params)
        if not session.live:
            raise ServiceFault("ResourceNotFoundException", f"Session {session.session_id} is terminated")
        name, arguments = params["name"], params.get("arguments") or {}
        if name not in SERVED_TOOLS:
            raise ServiceFault("ValidationException", f"Tool {name} is not served by the local service",
                               reason="FieldValidationFailed")
        if name == "executeCode" and arguments.get("language", "python") != "python":
            raise ServiceFault("ValidationException", f"Language {arguments['language']} is not supported",
                               reason="FieldValidationFailed")
        run = {"executeCode": self._execute_code, "writeFiles": self._write_files, "readFiles": self._read_files}[name]

        async def results():
            return await run(session, arguments)

        return session, results

    async def _execute_code(self, session, arguments):
        started = time.monotonic()
        process = await asyncio.create_subprocess_exec(
            self.python, "-I", "-c", CELL_PROGRAM, cwd=session.host_path(session.workdir), env=session.environment(),
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
            start_new_session=True)
        session.processes.add(process)
        try:
            out, err = await process.communicate(arguments.get("code", "").encode("utf-8"))
        finally:
            session.processes.discard(process)
            if process.returncode is None:
                _kill_group(process)
                await process.wait()
        stdout, stderr = out.decode("utf-8", "replace"), err.decode("utf-8", "replace")
        failed = process.returncode != 0
        return [{
            "content": [{"type": "text", "text": stdout + stderr if failed else stdout}],
            "structuredContent": {"stdout": stdout, "stderr": stderr, "exitCode": process.returncode,
                                  "executionTime": round(time.monotonic() - started, 6)},
            "isError": failed,
        }]

    async def _write_files(self, session, arguments):
        content, failures = [], []
        for entry in arguments.get("content", []):
            path = entry["path"]
            try:
                target = session.host_path(path)
                target.parent.mkdir(parents=True, exist_ok=True)
                data = entry["blob"] if "blob" in entry else entry.get("text", "")
                target.write_bytes(data.encode("utf-8") if isinstance(data, str) else data)
            except (OSError, ValueError) as error:
                failures.append(f"Failed to write {path}: {error}")
        written = len(arguments.get("content", [])) - len(failures)
        content.append({"type": "text", "text": f"Successfully wrote {written} file(s)"})
        content.extend({"type": "text", "text": text} for text in failures)
        return [{"content": content, "isError": bool(failures)}]

    async def _read_files(self, session, arguments):
        content, failed = [], False
        for path in arguments.get("paths", []):
            try:
                data = session.host_path(path).read_bytes()
            except (OSError, ValueError) as error:
                failed = True
                reason = getattr(error, "strerror", None) or error
                content.append({"type": "text", "text": f"Failed to read {path}: {reason}"})
                continue
            content.append({"type": "resource", "resource": _resource(session.sandbox_path(path), data)})
        return [{"content": content, "isError": failed}]

    async def close(self):
        """Kill every process still running in any session."""
        for session in self.sessions.values():
            session.kill()
        for session in self.sessions.values():
            for process in list(session.processes):
                await process.wait()


def _resource(path, data):
    uri = "file://" + path
    mime = mimetypes.guess_type(path)[0]
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return {"type": "blob", "uri": uri, "mimeType": mime or "application/octet-stream", "blob": data}
    return {"type": "text", "uri": uri, "mimeType": mime or "text/plain", "text": text}

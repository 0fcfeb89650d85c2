"""Carry out one workspace primitive inside the sandbox.

A primitive is either an atomic file write confined beneath the workspace root
or a bounded, time-limited command.  Both are confined by the kernel: paths are
resolved with openat2 beneath the root descriptor, and a Landlock policy under
which files are written, truncated, created and removed only beneath the root
is installed in short-lived helper processes, never in the process that runs
this program.

The helper programs are sections of this text, marked `# {{{ name` and
`# }}} name`, which a lean interpreter receives compiled: the policy exists
once, and a helper loads only what its work needs. Apart from the shared
section, the sections are held in a string at the end, `_SECTIONS`, together
with those of this program's two operations, so that a call compiles the code
of the operation that it carries out and no other.

The program uses only the standard library and runs from its text under any
module name; the host calls `run_primitive` with one decoded request.
"""

import _ctypes
import binascii
import contextlib
import errno
import fcntl
import json
import marshal
import math
import os
import selectors
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Any

_CHUNK_SIZE = 65536
_ENV_KEY_CHARACTERS = frozenset(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_"
)
_DEFAULT_TIMEOUT = 30.0
_RUNNER_SOURCE = None

# Largest retained prefix of one output stream; keeps the runner's memory bounded.
_MAX_OUTPUT_BYTES = 1048576
# Longest single blocking wait. Selector and lock waits overflow far below the
# timeouts a request may carry, so long waits run in slices of this length.
_MAX_WAIT_SLICE = 3600.0
# Reap limit of every kill made while cleaning up, and the caller's grace for it.
_CLEANUP_GRACE = 1.0
# Capacity asked for the command's output pipes, so that large writes are not
# cut into 64 KiB pieces; the kernel may refuse it.
_PIPE_SIZE = 1048576
_F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)

_RUNNER_MODULE = "vorn_sandbox_primitive_runner"
_RUNNER_FILE = _RUNNER_MODULE + ".py"
_SETUP_THREAD_NAME = "vorn-sandbox-process-setup"
# Helpers start outside the workspace, in isolated mode and without site
# initialisation, so that nothing in the workspace is imported before the
# policy is in force.
_HELPER_FLAGS = ("-I", "-S", "-c")
_HELPER_CWD = "/"
_HELPER_FILE = "<vorn-sandbox-helper>"
_SECTION_FILE = "<vorn-sandbox-section>"
_CODE_FD_VARIABLE = "VORN_SANDBOX_CODE_FD"
# A helper's program arrives compiled, through a pipe: this program compiles it
# while the helper's interpreter starts, and only that interpreter reads it.
_HELPER_LOADER = """\
import marshal, posix, sys
fd = int(posix.environ[%(variable)r])
chunks = []
while True:
    chunk = posix.read(fd, 1048576)
    if not chunk:
        break
    chunks.append(chunk)
posix.close(fd)
if sys.version != %(version)r:
    raise SystemExit("helper interpreter differs from the runner's")
exec(marshal.loads(b"".join(chunks)))
""" % {"variable": _CODE_FD_VARIABLE.encode("ascii"), "version": sys.version}
# What a helper program binds before its sections run: `posix` stands in for
# `os` and `_stat` for `stat`, which would cost an import each, so the helper
# sections take from them only what these two hold.
_HELPER_PROLOGUE = (
    "import _ctypes\nimport errno\nimport posix as os\nimport _stat as stat\nimport sys\nimport time\n"
)
_SECTION_BEGIN = "\n# {{{ %s\n"
_SECTION_END = "\n# }}} %s\n"

_COMMAND_REFUSAL = "platform cannot safely confine command working directories"

# {{{ shared
# What this program and both helpers run: opening paths beneath the root, the
# Landlock probe, the error response and the plumbing. Uses only what the
# helper prologue binds.

_ROOT_FD_VARIABLE = "VORN_SANDBOX_ROOT_FD"
_COMMAND_FD_VARIABLE = "VORN_SANDBOX_COMMAND_FD"
_CONTROL_FD_VARIABLE = "VORN_SANDBOX_CONTROL_FD"

_PATHS_REFUSAL = "platform cannot safely confine workspace paths"
_WRITES_REFUSAL = "platform cannot safely confine workspace writes"

# openat2, landlock_create_ruleset, landlock_add_rule, landlock_restrict_self, renameat2
_SYSCALL_ABI = {
    "aarch64": (437, 444, 445, 446, 276),
    "riscv64": (437, 444, 445, 446, 276),
    "x86_64": (437, 444, 445, 446, 316),
}

_RESOLVE_NO_MAGICLINKS = 2
_RESOLVE_NO_SYMLINKS = 4
_RESOLVE_BENEATH = 8
_RESOLVE_CONFINED = _RESOLVE_BENEATH | _RESOLVE_NO_SYMLINKS | _RESOLVE_NO_MAGICLINKS

_LANDLOCK_MIN_ABI = 3
_LANDLOCK_CREATE_RULESET_VERSION = 1

_OPENAT2_POLICY_ERROR = "openat2/platform-policy requirement unavailable"
# Numbers meaning that openat2 or its resolve flags are missing or forbidden.
_OPENAT2_POLICY_ERRNOS = frozenset(
    {errno.ENOSYS, errno.EINVAL, errno.EOPNOTSUPP, errno.EPERM, errno.EACCES}
)
# The functions that a descriptor-relative walk needs, as the platform names them.
_DIR_FD_FUNCTIONS = frozenset({"HAVE_FSTATAT", "HAVE_UNLINKAT", "HAVE_OPENAT", "HAVE_MKDIRAT"})


class _CLong(_ctypes._SimpleCData):
    _type_ = "l"


class _CUInt64(_ctypes._SimpleCData):
    _type_ = "Q"


class _LongFunction(_ctypes.CFuncPtr):
    _flags_ = _ctypes.FUNCFLAG_CDECL | _ctypes.FUNCFLAG_USE_ERRNO
    _restype_ = _CLong


class _OpenHow(_ctypes.Structure):
    _fields_ = [
        ("flags", _CUInt64),
        ("mode", _CUInt64),
        ("resolve", _CUInt64),
    ]


def _is_linux() -> bool:
    return sys.platform.startswith("linux")


def _syscall_numbers() -> tuple:
    """Return the system-call numbers of the running machine."""
    try:
        return _SYSCALL_ABI[os.uname().machine]
    except KeyError as exc:
        raise ValueError(_PATHS_REFUSAL) from exc


def _c_function(name: str, kind: type):
    """Return the C library's function `name`, called as `kind`, capturing errno."""
    return kind(_ctypes.dlsym(_ctypes.dlopen(None), name))


def _syscall(number: int, *arguments) -> int:
    """Call the C library's generic system-call entry, capturing errno."""
    values = [_CLong(value) if isinstance(value, int) else value for value in arguments]
    return _c_function("syscall", _LongFunction)(_CLong(number), *values)


def _checked(result: int, filename=None) -> int:
    """Return a non-negative result; raise the captured errno otherwise."""
    if result < 0:
        number = _ctypes.get_errno()
        raise OSError(number, os.strerror(number), filename)
    return result


def _encode_path(path) -> bytes:
    """Encode a name as the file system expects it, undecodable bytes restored."""
    if isinstance(path, bytes):
        return path
    return path.encode(sys.getfilesystemencoding(), sys.getfilesystemencodeerrors())


def _open_beneath(root_fd: int, path, flags: int, mode: int = 0) -> int:
    """Open `path` beneath `root_fd`, refusing links and escapes in the kernel."""
    if not _is_linux():
        raise ValueError(_OPENAT2_POLICY_ERROR)
    how = _OpenHow(flags, mode, _RESOLVE_CONFINED)
    number = _syscall_numbers()[0]
    result = _syscall(number, root_fd, _encode_path(path), _ctypes.byref(how), _ctypes.sizeof(how))
    if result < 0 and _ctypes.get_errno() in _OPENAT2_POLICY_ERRNOS:
        raise ValueError(_OPENAT2_POLICY_ERROR)
    return _checked(result)


def _landlock_abi() -> int:
    """Return the kernel's Landlock ABI version without installing anything."""
    if not _is_linux():
        raise ValueError(_WRITES_REFUSAL)
    number = _syscall_numbers()[1]
    result = _syscall(number, None, 0, _LANDLOCK_CREATE_RULESET_VERSION)
    if result < 0:
        code = _ctypes.get_errno()
        raise ValueError(_WRITES_REFUSAL) from OSError(code, os.strerror(code))
    return result


def _required_landlock_abi(refusal: str) -> int:
    """Return the kernel's Landlock ABI version; refuse with `refusal` below the minimum."""
    try:
        abi = _landlock_abi()
    except ValueError as exc:
        raise ValueError(refusal) from exc
    if abi < _LANDLOCK_MIN_ABI:
        raise ValueError(refusal)
    return abi


def _write_to_end(fd: int, data: bytes) -> None:
    """Write all of `data` to `fd`."""
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view) :]


def _error(exc: BaseException) -> dict:
    """Return the error response for `exc`."""
    return {"ok": False, "status": "error", "error": type(exc).__name__ + ": " + str(exc)}


def _validate_positive_int(value, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value <= 0:
        raise ValueError(name + " must be a positive integer")
    return value


def _supports_dir_fd() -> bool:
    supported = getattr(os, "supports_dir_fd", None)
    if supported is None:
        # The `posix` module of a helper: the table that `os` builds this from.
        return _DIR_FD_FUNCTIONS <= set(getattr(os, "_have_functions", ()))
    return {os.stat, os.unlink, os.open, os.mkdir} <= supported


def _directory_flags() -> int:
    """Return the open flags for descriptor-relative directory traversal."""
    nofollow = getattr(os, "O_NOFOLLOW", None)
    directory = getattr(os, "O_DIRECTORY", None)
    if nofollow is None or directory is None or not _supports_dir_fd():
        raise ValueError(_PATHS_REFUSAL)
    return os.O_RDONLY | directory | nofollow


# }}} shared


def _resolve_workspace_root(value: Any) -> Path:
    """Resolve the request's workspace root to an existing directory."""
    root = Path(os.path.expanduser(value)).resolve(strict=True)
    if not root.is_dir():
        raise ValueError("workspace root is not a directory: " + str(value))
    return root


def _runner_source() -> str:
    """Return this program's text, from the bootstrap or from its own file."""
    if _RUNNER_SOURCE is not None:
        return _RUNNER_SOURCE
    filename = globals().get("__file__")
    # A relative name would be read from the working directory, the workspace.
    if not isinstance(filename, str) or not os.path.isabs(filename):
        raise ValueError("runner source file must be an absolute path: " + str(filename))
    with open(filename, "r", encoding="utf-8") as reader:
        return reader.read()


def _helper_section(text: str, name: str) -> str:
    """Return the section `name` of `text`, markers included."""
    begin, end = _SECTION_BEGIN % name, _SECTION_END % name
    start = text.find(begin)
    stop = text.find(end, start + 1)
    if start < 0 or stop < 0 or text.count(begin) != 1:
        raise ValueError("runner text lacks its section: " + name)
    return text[start : stop + len(end)]


def _helper_program(sections: tuple, prologue: str, entry: str) -> str:
    """Compose a helper program from sections of this program's own text."""
    source = _runner_source()
    body = "".join(_helper_section(source, name) for name in sections)
    return prologue + body + entry + "()\n"


def _load_section(name: str) -> None:
    """Define one of `_SECTIONS` in this program.

    A name that this program binds already, such as a hook that a caller
    replaced, keeps its binding.
    """
    code = compile(_helper_section(_SECTIONS, name), _SECTION_FILE, "exec", dont_inherit=True)
    namespace = globals()
    bound = {key: namespace[key] for key in code.co_names if key in namespace}
    exec(code, namespace)
    namespace.update(bound)


def _section_function(section: str, name: str):
    """Return the function `name`, loading `section` first when it is not defined yet."""
    if name not in globals():
        _load_section(section)
    return globals()[name]


def _close_pipes(process: Any) -> None:
    for pipe in (process.stdin, process.stdout, process.stderr):
        if pipe is not None:
            with contextlib.suppress(OSError):
                pipe.close()


def run_file_write(params: dict) -> dict:
    """Write a file beneath the workspace root in the calling process."""
    return _section_function("file write", "_run_file_write")(params)


def _remaining_timeout(deadline: Any) -> Any:
    """Return the seconds left before `deadline`, never negative; None without one."""
    if deadline is None:
        return None
    return max(0.0, deadline - time.monotonic())


def _wait_slice(wait: Any) -> Any:
    """Bound one blocking wait; None stays unbounded."""
    if wait is None:
        return None
    return min(wait, _MAX_WAIT_SLICE)


def _kill_process_group(process: Any, *, timeout: Any) -> bool:
    """Kill the process's group and reap it; True when reaped within `timeout`."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    except OSError:
        try:
            process.kill()
        except ProcessLookupError:
            pass
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.poll()
        return False
    return True


def _end_process(process: Any, control: Any, *, timeout: Any) -> bool:
    """End a child; one with a control socket first gets `timeout` to end by itself.

    Closing the socket asks the command helper to kill all that the command
    started and exit; the group kill that follows when it does not would leave
    the processes of other sessions or groups alive.
    """
    if control is not None:
        with contextlib.suppress(OSError):
            control.close()
        try:
            process.wait(timeout=timeout)
            return True
        except subprocess.TimeoutExpired:
            pass
    return _kill_process_group(process, timeout=timeout)


def _after_popen(process: Any) -> None:
    """Hook called between process creation and hand-off; does nothing."""


def _launch_options(kwargs: dict, owned: tuple, fd_env: dict) -> None:
    """Hand the duplicates to the child and export their numbers."""
    kwargs["pass_fds"] = owned
    env = kwargs.get("env")
    if not isinstance(env, dict):
        return
    env = dict(env)
    for name, position in (fd_env or {_ROOT_FD_VARIABLE: 0}).items():
        env[name] = str(owned[position])
    kwargs["env"] = env


def _close_all(descriptors: tuple) -> None:
    for descriptor in descriptors:
        with contextlib.suppress(OSError):
            os.close(descriptor)


class _Launch:
    """One process, started on a setup thread and handed over at most once.

    The caller waits for the hand-off until its deadline; a process that it
    no longer waits for is ended by the setup thread. The state is read and
    changed only under `condition`.
    """

    # The setup thread is creating the process.
    STARTING = "starting"
    # The process was handed over: the caller owns it.
    READY = "ready"
    # The caller gave up: the setup thread ends what it creates.
    TIMEOUT = "timeout"
    # The setup thread is ending a process that it did not hand over.
    CLEANUP = "launcher-cleanup"
    # The setup thread has ended that process.
    CLEANED = "cleaned"
    # The setup failed; `error` holds why.
    FAILED = "error"

    def __init__(self, argv: list, options: dict, owned: tuple, control: Any) -> None:
        self.argv = argv
        self.options = options
        self.owned = owned
        self.control = control
        self.condition = threading.Condition()
        self.phase = self.STARTING
        self.popen_returned = False
        self.process = None
        self.error = None

    def _enter(self, phase: str) -> None:
        """Move to `phase` and wake the waiters; the lock is held."""
        self.phase = phase
        self.condition.notify_all()

    def set_up(self) -> None:
        """Run on the setup thread: create the process, then hand it over or end it."""
        process = None
        try:
            process = subprocess.Popen(self.argv, **self.options)
            with self.condition:
                self.popen_returned = True
                self.condition.notify_all()
            _after_popen(process)
            with self.condition:
                if self.phase != self.TIMEOUT:
                    self.process = process
                    self._enter(self.READY)
                    return
                self._enter(self.CLEANUP)
            _end_process(process, self.control, timeout=_CLEANUP_GRACE)
            _close_pipes(process)
            with self.condition:
                self._enter(self.CLEANED)
        except BaseException as exc:
            if process is not None:
                with self.condition:
                    handed = self.phase == self.READY
                    if not handed:
                        self.phase = self.CLEANUP
                if not handed:
                    _end_process(process, self.control, timeout=_CLEANUP_GRACE)
            with self.condition:
                self.error = exc
                self._enter(self.FAILED)
        finally:
            _close_all(self.owned)

    def wait(self, deadline: Any) -> Any:
        """Return the handed-over process; raise the setup's failure, or a time-out at `deadline`."""
        budget = _remaining_timeout(deadline)
        with self.condition:
            # CLEANUP here means a failed setup that is about to report.
            while self.phase in (self.STARTING, self.CLEANUP):
                wait = _remaining_timeout(deadline)
                if wait == 0.0:
                    self._give_up()
                    raise subprocess.TimeoutExpired(self.argv, budget)
                self.condition.wait(_wait_slice(wait))
            if self.phase == self.FAILED:
                raise self.error
            if self.phase != self.READY:
                raise AssertionError("unexpected launch phase: " + str(self.phase))
            return self.process

    def _give_up(self) -> None:
        """Mark the launch as timed out and give the setup thread time to clean up; the lock is held."""
        self._close_control()
        self._enter(self.TIMEOUT)
        if not self.popen_returned:
            return
        grace = time.monotonic() + _CLEANUP_GRACE
        while self.phase not in (self.FAILED, self.CLEANED):
            remaining = grace - time.monotonic()
            if remaining <= 0:
                return
            self.condition.wait(remaining)

    def abandon(self) -> None:
        """Leave a launch that the caller gives up on, by time-out or interrupt.

        Whatever the launch creates is ended: by the setup thread when the
        process is not handed over yet, here when it is.
        """
        self._close_control()
        with self.condition:
            process = self.process if self.phase == self.READY else None
            if self.phase == self.STARTING:
                self._enter(self.TIMEOUT)
        if process is not None:
            _end_process(process, self.control, timeout=_CLEANUP_GRACE)

    def _close_control(self) -> None:
        if self.control is not None:
            with contextlib.suppress(OSError):
                self.control.close()


def _spawn_process(argv: list, *, deadline: Any, **kwargs: Any) -> Any:
    """Start a process on a setup thread; hand it over only before `deadline`.

    Besides the options of `subprocess.Popen` it takes `pass_fd_env`, the
    variables that receive the numbers of the passed descriptors, and
    `control`, a socket whose closing asks the child to end: it is closed as
    soon as the launch is abandoned, and the launch's own kills wait for the
    child to end by itself first (`_end_process`).
    """
    inherited = tuple(kwargs.get("pass_fds", ()))
    fd_env = kwargs.pop("pass_fd_env", None) or {}
    control = kwargs.pop("control", None)
    owned = ()
    try:
        for descriptor in inherited:
            owned += (os.dup(descriptor),)
        if inherited:
            _launch_options(kwargs, owned, fd_env)
    except BaseException:
        _close_all(owned)
        raise
    launch = _Launch(argv, kwargs, owned, control)
    thread = threading.Thread(target=launch.set_up, name=_SETUP_THREAD_NAME, daemon=True)
    try:
        thread.start()
    except BaseException:
        _close_all(owned)
        raise
    try:
        return launch.wait(deadline)
    except BaseException:
        launch.abandon()
        raise


def _spawn_helper(
    program: str, deadline: Any, stdin: Any, descriptors: tuple, fd_env: dict, control: Any = None
) -> Any:
    """Start a helper program in its own session, isolated from the workspace.

    The helper receives `descriptors`, their numbers in the variables of
    `fd_env`, and its program through one more.
    """
    code_read, code_write = os.pipe()
    try:
        try:
            process = _spawn_process(
                [sys.executable] + list(_HELPER_FLAGS) + [_HELPER_LOADER],
                deadline=deadline,
                stdin=stdin,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                env={},
                shell=False,
                start_new_session=True,
                cwd=_HELPER_CWD,
                pass_fds=descriptors + (code_read,),
                pass_fd_env=dict(fd_env, **{_CODE_FD_VARIABLE: len(descriptors)}),
                control=control,
            )
        finally:
            os.close(code_read)
        try:
            code = marshal.dumps(compile(program, _HELPER_FILE, "exec", dont_inherit=True))
            with contextlib.suppress(BrokenPipeError):
                _write_to_end(code_write, code)
        except BaseException:
            _end_process(process, control, timeout=_CLEANUP_GRACE)
            _close_pipes(process)
            raise
    finally:
        os.close(code_write)
    return process


def run_primitive(params: Any) -> dict:
    """Carry out one request; every ordinary failure becomes the error response."""
    try:
        version = params.get("version")
        if version != 1:
            raise ValueError("unsupported primitive protocol version: " + str(version))
        operation = params.get("operation")
        if operation == "file_write":
            return _section_function("restricted file write", "_run_restricted_file_write")(params)
        if operation == "command":
            return _section_function("command", "run_command")(params)
        raise ValueError("unsupported primitive operation: " + str(operation))
    except Exception as exc:
        return _error(exc)


# The code of each operation and of the helpers, held as text so that a call
# compiles only the code that it runs: this program loads the section of the
# operation that it carries out with `_load_section`, and a helper's sections
# are compiled for it, from this program's text as the shared section is,
# while its interpreter starts.
_SECTIONS = r'''
# {{{ restricted file write
# The runner's part of a file write: the exchange with the file-write helper.

def _file_write_helper_source() -> str:
    return _helper_program(
        ("shared", "landlock", "file write"),
        _HELPER_PROLOGUE + "import binascii\n",
        "_file_write_helper_main",
    )


def _exchange_with_helper(process: Any, request: bytes) -> dict:
    """Send the request to the file-write helper and return its response."""
    try:
        output, diagnostics = process.communicate(request, timeout=_DEFAULT_TIMEOUT)
    except subprocess.TimeoutExpired:
        _kill_process_group(process, timeout=_CLEANUP_GRACE)
        _close_pipes(process)
        return _error(TimeoutError("file-write helper exceeded its deadline"))
    except BaseException:
        _kill_process_group(process, timeout=_CLEANUP_GRACE)
        _close_pipes(process)
        raise
    if process.returncode != 0:
        message = diagnostics.decode("utf-8", "replace").strip()
        if not message:
            message = "file-write helper exited with code " + str(process.returncode)
        return _error(RuntimeError(message))
    try:
        response = json.loads(output.decode("utf-8"))
    except ValueError as exc:
        raise ValueError("file-write helper returned malformed JSON") from exc
    if not isinstance(response, dict):
        raise ValueError("file-write helper response must be an object")
    return response


def _run_restricted_file_write(params: dict) -> dict:
    """Carry out a file write in a fresh Landlock-confined helper process."""
    root = _resolve_workspace_root(params["workspace_root"])
    root_fd = os.open(str(root), _directory_flags())
    try:
        program = _file_write_helper_source()
        request = json.dumps(params).encode("utf-8")
        process = _spawn_helper(
            program,
            time.monotonic() + _DEFAULT_TIMEOUT,
            subprocess.PIPE,
            (root_fd,),
            {_ROOT_FD_VARIABLE: 0},
        )
        return _exchange_with_helper(process, request)
    finally:
        os.close(root_fd)


# }}} restricted file write


# {{{ command
# The runner's part of a command up to its launch: validation and the launch of
# the command helper.

def _command_helper_source() -> str:
    return _helper_program(
        ("shared", "landlock", "command helper"), _HELPER_PROLOGUE, "_command_helper_main"
    )


def _validate_relative_components(components: Any) -> tuple:
    """Check directory names that were split already."""
    if not isinstance(components, (list, tuple)) or not all(
        isinstance(name, str) for name in components
    ):
        raise ValueError("cwd_components must be a sequence of strings")
    names = tuple(components)
    for name in names:
        if name in ("", ".", "..") or "/" in name or "\0" in name:
            raise ValueError("cwd_components must be validated workspace-relative names")
    return names


def _validate_timeout(value: Any) -> Any:
    """Return the timeout in seconds, or None for no deadline."""
    if value is None:
        return _DEFAULT_TIMEOUT
    if isinstance(value, bool):
        raise ValueError("timeout must be a number")
    seconds = float(value)
    if not math.isfinite(seconds):
        raise ValueError("timeout must be finite")
    if seconds <= 0:
        return None
    return seconds


def _anonymous_file(data: bytes) -> Any:
    """Return an unnamed temporary file holding `data`, positioned at its start."""
    handle = tempfile.TemporaryFile()
    try:
        handle.write(data)
        handle.flush()
        handle.seek(0)
    except BaseException:
        handle.close()
        raise
    return handle


def _child_environment(inherited: Any, overrides: Any, allowlist: Any) -> dict:
    """Build the command's environment from allowlisted names and overrides."""
    if not isinstance(overrides, dict) or not isinstance(allowlist, list):
        raise ValueError("env must be a mapping and env_allowlist must be a list")
    child_env = {}
    for name in allowlist:
        if not isinstance(name, str):
            raise ValueError("environment allowlist entries must be strings")
        if name in inherited:
            child_env[name] = inherited[name]
    for key, value in overrides.items():
        if not isinstance(key, str) or not isinstance(value, str):
            raise ValueError("environment keys and values must be strings")
        if not key or "\0" in key or "\0" in value:
            raise ValueError("environment keys and values must be non-empty strings without NUL")
        if not set(key) <= _ENV_KEY_CHARACTERS:
            raise ValueError("environment key contains unsupported characters: " + key)
        child_env[key] = value
    return child_env


def _validate_argv(argv: Any) -> list:
    if not isinstance(argv, list) or not argv or not all(isinstance(item, str) for item in argv):
        raise ValueError("argv must be a non-empty sequence of strings")
    if any("\0" in item for item in argv):
        raise ValueError("argv must not contain NUL")
    return argv


def _validate_output_limit(value: Any) -> int:
    limit = _validate_positive_int(value, "max_output_bytes")
    if limit > _MAX_OUTPUT_BYTES:
        raise ValueError("max_output_bytes must not exceed " + str(_MAX_OUTPUT_BYTES))
    return limit


def _command_records(cwd: str, argv: list, child_env: dict) -> bytes:
    """Encode the command for its helper as NUL-terminated records.

    The working directory, the number of arguments, the arguments, then one
    KEY=VALUE record per variable; none of these values may hold NUL. The
    helper reads them back with `_parse_command_records`.
    """
    fields = [cwd, str(len(argv))] + list(argv)
    fields += [key + "=" + value for key, value in child_env.items()]
    return b"".join(_encode_path(field) + b"\0" for field in fields)


def _run_confined(
    argv: list, root: Path, cwd: str, child_env: dict, limit: int, timeout: Any, started: float
) -> dict:
    """Launch the command helper and collect the command's outcome."""
    deadline = None if timeout is None else started + timeout
    root_fd = os.open(str(root), _directory_flags())
    command_file = control = process = None
    selector = selectors.DefaultSelector()
    try:
        # Refuse a missing or escaping working directory before launching,
        # named as an open names its path.
        try:
            os.close(_open_beneath(root_fd, cwd, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC))
        except OSError as exc:
            raise OSError(exc.errno, exc.strerror, cwd) from None
        helper_source = _command_helper_source()
        command_file = _anonymous_file(_command_records(cwd, argv, child_env))
        control, helper_end = socket.socketpair()
        try:
            descriptors = (root_fd, command_file.fileno(), helper_end.fileno())
            fd_env = {_ROOT_FD_VARIABLE: 0, _COMMAND_FD_VARIABLE: 1, _CONTROL_FD_VARIABLE: 2}
            process = _spawn_helper(
                helper_source, deadline, subprocess.DEVNULL, descriptors, fd_env, control
            )
        except subprocess.TimeoutExpired:
            pass  # no process: the outcome is that of a launch that timed out
        finally:
            helper_end.close()
        try:
            # Compiled while the helper's interpreter starts.
            outcome = _section_function("command outcome", "_command_outcome")
            return outcome(process, control, selector, limit, timeout, started, deadline)
        except BaseException:
            if process is not None:
                _end_process(process, control, timeout=_CLEANUP_GRACE)
            raise
    finally:
        selector.close()
        if process is not None:
            _close_pipes(process)
        if control is not None:
            control.close()
        if command_file is not None:
            command_file.close()
        os.close(root_fd)


def run_command(params: dict) -> dict:
    """Run one argument vector confined beneath the workspace root."""
    started = time.monotonic()
    argv = _validate_argv(params["argv"])
    root = _resolve_workspace_root(params["workspace_root"])
    components = params.get("cwd_components")
    cwd_path_components = () if components is None else _validate_relative_components(components)
    # Refuse before launching when the kernel cannot confine a command.
    _required_landlock_abi(_COMMAND_REFUSAL)
    child_env = _child_environment(dict(os.environ), params.get("env"), params.get("env_allowlist"))
    limit = _validate_output_limit(params.get("max_output_bytes"))
    timeout = _validate_timeout(params.get("timeout"))
    cwd = "/".join(cwd_path_components) or "."
    return _run_confined(argv, root, cwd, child_env, limit, timeout, started)


# }}} command


# {{{ command outcome
# The runner's part of a command once the command helper is launched: the
# collection of the command's output and exit code.

def _enlarge_pipes(process: Any) -> None:
    """Ask for larger output pipes; a refusal leaves them as they are."""
    for pipe in (process.stdout, process.stderr):
        with contextlib.suppress(OSError):
            fcntl.fcntl(pipe.fileno(), _F_SETPIPE_SZ, _PIPE_SIZE)


class _BoundedCapture:
    """Keep a bounded prefix of one output stream and count every byte."""

    def __init__(self, limit: int) -> None:
        self.limit = limit
        self.chunks = []
        self.captured = 0
        self.observed = 0
        self.truncated = False

    def append(self, chunk: Any) -> None:
        room = max(0, self.limit - self.captured)
        self.observed += len(chunk)
        kept = chunk[:room]
        if kept:
            self.chunks.append(bytes(kept))
            self.captured += len(kept)
        if len(chunk) > room:
            self.truncated = True

    def value(self) -> bytes:
        return b"".join(self.chunks)


def _read_events(selector: Any, events: list, buffer: memoryview) -> None:
    """Read once from each ready stream into its capture; close it at end of file.

    Reads land in `buffer`, so that output beyond the retained prefix is
    counted without allocating for it.
    """
    for key, _mask in events:
        stream_fileobj = key.fileobj
        assert not isinstance(stream_fileobj, int)
        chunk = buffer[: os.readv(stream_fileobj.fileno(), [buffer])]
        if chunk:
            key.data.append(chunk)
            continue
        selector.unregister(stream_fileobj)
        close_method = getattr(stream_fileobj, "close", None)
        if close_method is not None:
            close_method()


def _drain_streams(selector: Any, captures: tuple, *, deadline: float) -> tuple:
    """Read what is left in the pipes until end of file or `deadline`."""
    buffer = memoryview(bytearray(_CHUNK_SIZE))
    while selector.get_map() and time.monotonic() < deadline:
        events = selector.select(_wait_slice(max(0.0, deadline - time.monotonic())))
        if not events:
            break
        _read_events(selector, events, buffer)
    still_open = [key.data for key in selector.get_map().values()]
    return captures[0] not in still_open, captures[1] not in still_open


def _read_until_closed(selector: Any, deadline: Any) -> bool:
    """Read both pipes to their end; False when the deadline came first."""
    buffer = memoryview(bytearray(_CHUNK_SIZE))
    while selector.get_map():
        wait = _remaining_timeout(deadline)
        if wait == 0.0:
            return False
        _read_events(selector, selector.select(_wait_slice(wait)), buffer)
    return True


def _helper_report(control: Any, deadline: Any) -> tuple:
    """Read the command's exit code from its helper.

    Returns (code, ended): the code is None when the deadline came first or
    the helper ended without a report, which `ended` tells apart.
    """
    report = b""
    while not report.endswith(b"\n"):
        wait = _remaining_timeout(deadline)
        if wait == 0.0:
            return None, False
        control.settimeout(_wait_slice(wait))
        try:
            chunk = control.recv(64)
        except socket.timeout:
            continue
        except OSError:
            return None, True
        if not chunk:
            return None, True
        report += chunk
    return int(report), False


def _end_helper(process: Any, control: Any) -> Any:
    """End the command and all it started; return its exit code when the helper tells it.

    The helper kills what is left and reports the command's exit code when
    the runner closes its side of the control socket; one that does not end
    in time is killed with its group.
    """
    with contextlib.suppress(OSError):
        control.shutdown(socket.SHUT_WR)
    grace = time.monotonic() + _CLEANUP_GRACE
    code, _ended = _helper_report(control, grace)
    try:
        process.wait(timeout=_remaining_timeout(grace))
    except subprocess.TimeoutExpired:
        _kill_process_group(process, timeout=_CLEANUP_GRACE)
    return code


def _command_response(
    started: float, exit_code: Any, timeout: Any, timed_out: bool, captures: tuple, complete: tuple
) -> dict:
    if timed_out:
        status = "timeout"
        error = "command timed out after {:g} seconds".format(timeout)
    elif exit_code == 0:
        status, error = "success", ""
    else:
        status, error = "error", "command exited with code " + str(exit_code)
    response = {
        "status": status,
        "exit_code": exit_code,
        "timed_out": timed_out,
        "duration_ms": int((time.monotonic() - started) * 1000),
    }
    for name, capture, stream_complete in zip(("stdout", "stderr"), captures, complete):
        response[name + "_b64"] = binascii.b2a_base64(capture.value(), newline=False).decode("ascii")
        response[name + "_byte_count"] = capture.observed
        response[name + "_captured_byte_count"] = capture.captured
        response[name + "_truncated"] = capture.truncated
        response[name + "_byte_count_complete"] = stream_complete
    response["error"] = error
    return response


def _collect(process: Any, control: Any, selector: Any, captures: tuple, deadline: Any) -> tuple:
    """Read the command's output and wait for it; return (exit code, timed out, complete)."""
    for stream, capture in zip((process.stdout, process.stderr), captures):
        selector.register(stream, selectors.EVENT_READ, capture)
    exit_code = None
    ended = False
    timed_out = not _read_until_closed(selector, deadline)
    if not timed_out:
        exit_code, ended = _helper_report(control, deadline)
        timed_out = exit_code is None and not ended
    # Nothing the command started outlives the call, whatever sessions it made.
    reported = _end_helper(process, control)
    if exit_code is None:
        exit_code = process.returncode if reported is None else reported
    if not timed_out:
        return exit_code, False, (True, True)
    complete = _drain_streams(selector, captures, deadline=time.monotonic() + _CLEANUP_GRACE)
    return exit_code, True, complete


def _command_outcome(
    process: Any, control: Any, selector: Any, limit: int, timeout: Any, started: float, deadline: Any
) -> dict:
    """Collect the command's outcome; no process means that its launch timed out."""
    captures = (_BoundedCapture(limit), _BoundedCapture(limit))
    if process is None:
        return _command_response(started, None, timeout, True, captures, (False, False))
    _enlarge_pipes(process)
    exit_code, timed_out, complete = _collect(process, control, selector, captures, deadline)
    return _command_response(started, exit_code, timeout, timed_out, captures, complete)


# }}} command outcome


# {{{ landlock
# The Landlock policy and the plumbing of helper processes; runs in both
# helpers.

_LANDLOCK_REFUSAL = _WRITES_REFUSAL + " (Landlock ABI 3 required)"

_LANDLOCK_ACCESS_FS_EXECUTE = 1 << 0
_LANDLOCK_ACCESS_FS_WRITE_FILE = 1 << 1
_LANDLOCK_ACCESS_FS_READ_FILE = 1 << 2
_LANDLOCK_ACCESS_FS_READ_DIR = 1 << 3
_LANDLOCK_ACCESS_FS_REMOVE_DIR = 1 << 4
_LANDLOCK_ACCESS_FS_REMOVE_FILE = 1 << 5
_LANDLOCK_ACCESS_FS_MAKE_CHAR = 1 << 6
_LANDLOCK_ACCESS_FS_MAKE_DIR = 1 << 7
_LANDLOCK_ACCESS_FS_MAKE_REG = 1 << 8
_LANDLOCK_ACCESS_FS_MAKE_SOCK = 1 << 9
_LANDLOCK_ACCESS_FS_MAKE_FIFO = 1 << 10
_LANDLOCK_ACCESS_FS_MAKE_BLOCK = 1 << 11
_LANDLOCK_ACCESS_FS_MAKE_SYM = 1 << 12
_LANDLOCK_ACCESS_FS_REFER = 1 << 13
_LANDLOCK_ACCESS_FS_TRUNCATE = 1 << 14
_LANDLOCK_ACCESS_FS_IOCTL_DEV = 1 << 15

_LANDLOCK_ALL = sum(1 << bit for bit in range(16))
_LANDLOCK_BASE = _LANDLOCK_ALL & ~_LANDLOCK_ACCESS_FS_IOCTL_DEV
_LANDLOCK_READ_EXECUTE = (
    _LANDLOCK_ACCESS_FS_EXECUTE | _LANDLOCK_ACCESS_FS_READ_FILE | _LANDLOCK_ACCESS_FS_READ_DIR
)
# Handled but granted nowhere, not even beneath the root: a device node made or
# driven there would reach outside the workspace.
_LANDLOCK_DEVICE_ACCESS = (
    _LANDLOCK_ACCESS_FS_MAKE_CHAR | _LANDLOCK_ACCESS_FS_MAKE_BLOCK | _LANDLOCK_ACCESS_FS_IOCTL_DEV
)
# Granted on the null device alone, so that confined processes can discard output.
_LANDLOCK_NULL_DEVICE_ACCESS = _LANDLOCK_ACCESS_FS_WRITE_FILE | _LANDLOCK_ACCESS_FS_TRUNCATE
_NULL_DEVICE = "/dev/null"
_NULL_DEVICE_NUMBER = (1, 3)
_LANDLOCK_IOCTL_ABI = 5
# From this version on a domain can be scoped: its processes then neither
# signal nor reach through abstract Unix sockets anything outside it.
_LANDLOCK_SCOPE_ABI = 6
_LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET = 1 << 0
_LANDLOCK_SCOPE_SIGNAL = 1 << 1
_LANDLOCK_RULE_PATH_BENEATH = 1
_LANDLOCK_ADD_RULE = 0
_LANDLOCK_RESTRICT_SELF = 0
_PR_SET_NO_NEW_PRIVS = 38


class _CInt(_ctypes._SimpleCData):
    _type_ = "i"


class _IntFunction(_ctypes.CFuncPtr):
    _flags_ = _ctypes.FUNCFLAG_CDECL | _ctypes.FUNCFLAG_USE_ERRNO
    _restype_ = _CInt


class _LandlockRulesetAttr(_ctypes.Structure):
    _fields_ = [
        ("handled_access_fs", _CUInt64),
        ("handled_access_net", _CUInt64),
        ("scoped", _CUInt64),
    ]


class _LandlockPathBeneath(_ctypes.Structure):
    _fields_ = [
        ("allowed_access", _CUInt64),
        ("parent_fd", _CInt),
    ]


def _landlock_handled(abi: int) -> int:
    """Return the access rights that a ruleset handles at this ABI version."""
    if abi >= _LANDLOCK_IOCTL_ABI:
        return _LANDLOCK_BASE | _LANDLOCK_ACCESS_FS_IOCTL_DEV
    return _LANDLOCK_BASE


def _landlock_scoped(abi: int) -> int:
    """Return the scopes that a ruleset asks for at this ABI version."""
    if abi >= _LANDLOCK_SCOPE_ABI:
        return _LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | _LANDLOCK_SCOPE_SIGNAL
    return 0


def _add_path_rule(number: int, ruleset: int, allowed: int, directory_fd: int) -> None:
    rule = _LandlockPathBeneath(allowed, directory_fd)
    rule_type = _LANDLOCK_RULE_PATH_BENEATH
    _checked(_syscall(number, ruleset, rule_type, _ctypes.byref(rule), _LANDLOCK_ADD_RULE))


def _add_null_device_rule(number: int, ruleset: int) -> None:
    """Allow writes to the null device, when it is the real one."""
    try:
        fd = os.open(_NULL_DEVICE, os.O_PATH | os.O_CLOEXEC)
    except OSError:
        return
    try:
        status = os.fstat(fd)
        device = (os.major(status.st_rdev), os.minor(status.st_rdev))
        if stat.S_ISCHR(status.st_mode) and device == _NULL_DEVICE_NUMBER:
            _add_path_rule(number, ruleset, _LANDLOCK_NULL_DEVICE_ACCESS, fd)
    finally:
        os.close(fd)


def _install_landlock(root_fd: int) -> None:
    """Confine the calling process for good.

    Outside `root_fd` files can then only be read and executed, and the null
    device written; beneath it device nodes can be neither made nor driven.
    Where the kernel can scope a domain, its processes can neither signal nor
    connect to abstract Unix sockets outside it. Metadata changes (modes,
    owners, times, attributes) are not covered by Landlock.
    """
    if not _is_linux():
        raise ValueError(_WRITES_REFUSAL)
    numbers = _syscall_numbers()
    abi = _required_landlock_abi(_LANDLOCK_REFUSAL)
    handled = _landlock_handled(abi)
    # Kernels that know fewer fields accept the larger size while the rest is zero.
    attr = _LandlockRulesetAttr(handled, 0, _landlock_scoped(abi))
    ruleset = _checked(_syscall(numbers[1], _ctypes.byref(attr), _ctypes.sizeof(attr), 0))
    try:
        _add_path_rule(numbers[2], ruleset, handled & ~_LANDLOCK_DEVICE_ACCESS, root_fd)
        top = os.open("/", os.O_PATH | os.O_CLOEXEC)
        try:
            _add_path_rule(numbers[2], ruleset, _LANDLOCK_READ_EXECUTE, top)
        finally:
            os.close(top)
        _add_null_device_rule(numbers[2], ruleset)
        prctl = _c_function("prctl", _IntFunction)
        _checked(prctl(_CInt(_PR_SET_NO_NEW_PRIVS), _CLong(1), _CLong(0), _CLong(0), _CLong(0)))
        _checked(_syscall(numbers[3], ruleset, _LANDLOCK_RESTRICT_SELF))
    finally:
        os.close(ruleset)


def _read_to_end(fd: int) -> bytes:
    """Read `fd` until end of file."""
    chunks = []
    while True:
        chunk = os.read(fd, 1048576)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def _inherited_fd(name: str) -> int:
    """Return the descriptor number that a helper received in variable `name`.

    Helpers run with `posix` as `os`, whose environment is keyed by bytes.
    """
    return int(os.environ[name.encode("ascii")])


# }}} landlock


# {{{ file write
# The confined write; runs in the file-write helper, and in this program for
# `run_file_write`.

_TEMPORARY_ATTEMPTS = 8
_TEMPORARY_MARKER = ".vorn-quorl-"
_TEMPORARY_SUFFIX = ".tmp"
# Longest file-name component, in bytes.
_NAME_MAX = 255
_BASE64_ALPHABET = frozenset(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
)


def _replace_beneath(root_fd: int, components: tuple, temporary_name: str) -> None:
    """Rename the temporary onto the destination inside a freshly resolved parent."""
    parent = "/".join(components[:-1]) or "."
    parent_fd = _open_beneath(root_fd, parent, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        _before_replace(parent_fd)
        number = _syscall_numbers()[-1]
        result = _syscall(
            number,
            parent_fd,
            _encode_path(temporary_name),
            parent_fd,
            _encode_path(components[-1]),
            0,
        )
        _checked(result, components[-1])
    finally:
        os.close(parent_fd)


def _before_replace(parent_fd: int) -> None:
    """Hook called between the parent's open and the rename; does nothing."""


def _validate_relative_path(path) -> tuple:
    """Split a workspace-relative path into its components."""
    if not isinstance(path, str) or not path.strip():
        raise ValueError("workspace path must be a non-empty string")
    if "\0" in path:
        raise ValueError("workspace path must not contain NUL")
    components = tuple(part for part in path.split("/") if part not in ("", "."))
    if path.startswith("/") or ".." in components:
        raise ValueError("path must remain below the workspace root: " + path)
    if not components:
        raise ValueError("path must name a file below the workspace root: " + path)
    return components


def _open_directory_fd(root, components: tuple, create_parents: bool = False) -> int:
    """Open the root by path, then walk `components` without following links."""
    flags = _directory_flags()
    try:
        root_fd = os.open(str(root), flags)
    except OSError as exc:
        raise ValueError("cannot open workspace root safely: " + str(root)) from exc
    return _walk_directories(root_fd, components, create_parents, flags)


def _open_directory_fd_from_root_fd(
    root_fd: int, components: tuple, create_parents: bool = False
) -> int:
    """Walk `components` from a duplicate of an open root descriptor."""
    flags = _directory_flags()
    return _walk_directories(os.dup(root_fd), components, create_parents, flags)


def _walk_directories(fd: int, components: tuple, create_parents: bool, flags: int) -> int:
    """Enter each component relative to its parent; owns and returns `fd`."""
    try:
        for index, name in enumerate(components):
            try:
                child = os.open(name, flags, dir_fd=fd)
            except FileNotFoundError:
                if not create_parents:
                    raise
                os.mkdir(name, 0o700, dir_fd=fd)
                child = os.open(name, flags, dir_fd=fd)
            except OSError as exc:
                # A link opened with these flags fails with ENOTDIR too.
                if exc.errno == errno.ENOTDIR and not _is_link(fd, name):
                    message = "workspace path component is not a directory: "
                    raise ValueError(message + "/".join(components[: index + 1])) from exc
                if exc.errno in (errno.ELOOP, errno.ENOTDIR):
                    message = "symbolic links are not permitted in a workspace path"
                    raise ValueError(message) from exc
                raise
            os.close(fd)
            fd = child
        return fd
    except BaseException:
        os.close(fd)
        raise


def _is_link(parent_fd: int, name: str) -> bool:
    """Whether `name` is a symbolic link; a name that cannot be examined counts as one."""
    try:
        return stat.S_ISLNK(os.stat(name, dir_fd=parent_fd, follow_symlinks=False).st_mode)
    except OSError:
        return True


def _destination_metadata(parent_fd: int, name: str, path: str, overwrite: bool):
    """Return the destination's status, None when absent; refuse what may not be replaced."""
    try:
        metadata = os.stat(name, dir_fd=parent_fd, follow_symlinks=False)
    except FileNotFoundError:
        return None
    if stat.S_ISLNK(metadata.st_mode):
        raise ValueError("refusing to write through a symbolic-link destination")
    if stat.S_ISDIR(metadata.st_mode):
        raise IsADirectoryError("destination is a directory: " + path)
    if not overwrite:
        raise FileExistsError("destination already exists: " + path)
    if metadata.st_nlink > 1:
        raise ValueError("refusing to overwrite a multi-linked destination")
    return metadata


def _temporary_name(name: str) -> str:
    """Return a fresh temporary name beside `name`, within the name limit."""
    suffix = _TEMPORARY_MARKER + binascii.hexlify(os.urandom(8)).decode("ascii") + _TEMPORARY_SUFFIX
    stem = name
    while stem and len(_encode_path("." + stem + suffix)) > _NAME_MAX:
        stem = stem[:-1]
    return "." + stem + suffix


def _open_temporary(root_fd: int, components: tuple) -> tuple:
    """Create a temporary beside the destination; return (descriptor, name)."""
    prefix = "/".join(components[:-1])
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
    for _attempt in range(_TEMPORARY_ATTEMPTS):
        name = _temporary_name(components[-1])
        path = prefix + "/" + name if prefix else name
        try:
            return _open_beneath(root_fd, path, flags, 0o600), name
        except FileExistsError:
            continue
    raise FileExistsError("could not allocate an atomic workspace temporary")


def _replacement_mode(metadata, created) -> int:
    """Return the permission bits that a replacement takes over from `metadata`."""
    mode = stat.S_IMODE(metadata.st_mode)
    # Set-ID bits would otherwise be granted to the new owner or group.
    if created.st_uid != metadata.st_uid:
        mode &= ~stat.S_ISUID
    if created.st_gid != metadata.st_gid:
        mode &= ~stat.S_ISGID
    return mode


def _remove_own(parent_fd: int, name: str, identity) -> None:
    """Remove `name` only while it still names the file this call created."""
    try:
        current = os.stat(name, dir_fd=parent_fd, follow_symlinks=False)
        if (current.st_dev, current.st_ino) == identity:
            os.unlink(name, dir_fd=parent_fd)
    except OSError:
        pass


def _write_all(descriptor: int, data: bytes) -> int:
    """Write, flush and sync `data`; the writer owns and closes `descriptor`."""
    with open(descriptor, "wb") as writer:
        writer.write(data)
        writer.flush()
        os.fsync(writer.fileno())
    return len(data)


def _write_beneath(
    root_fd: int, parent_fd: int, components: tuple, data: bytes, params: dict, started: float
) -> dict:
    """Create or atomically replace the destination; the guarded part of a write."""
    path = params["path"]
    overwrite = bool(params["overwrite"])
    name = components[-1]
    descriptor = -1
    opened = handed = created = False
    temporary_name = identity = None
    try:
        metadata = _destination_metadata(parent_fd, name, path, overwrite)
        if metadata is None:
            flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
            try:
                descriptor = _open_beneath(root_fd, "/".join(components), flags, 0o600)
                opened = created = True
            except FileExistsError:
                # The name appeared after the check: never open it in place.
                metadata = _destination_metadata(parent_fd, name, path, overwrite)
                if not overwrite:
                    raise
        if not opened:
            descriptor, temporary_name = _open_temporary(root_fd, components)
            opened = True
        status = os.fstat(descriptor)
        # The name may be moved or replaced by others before a clean-up removes it.
        identity = (status.st_dev, status.st_ino)
        if metadata is not None:
            os.fchmod(descriptor, _replacement_mode(metadata, status))
        if not stat.S_ISREG(status.st_mode):
            raise ValueError("destination is not a regular file")
        if status.st_nlink > 1:
            raise ValueError("refusing to write a multi-linked destination")
        handed = True
        written = _write_all(descriptor, data)
        opened = False
        if temporary_name is not None:
            _replace_beneath(root_fd, components, temporary_name)
            temporary_name = None
        os.fsync(parent_fd)
        return {
            "ok": True,
            "status": "success",
            "path": "/".join(components),
            "bytes_written": written,
            "overwritten": metadata is not None,
            "duration_ms": int((time.monotonic() - started) * 1000),
            "error": "",
        }
    except BaseException:
        if opened and descriptor >= 0 and not handed:
            try:
                os.close(descriptor)
            except OSError:
                pass
        if opened and created:
            _remove_own(parent_fd, name, identity)
        if temporary_name is not None:
            _remove_own(parent_fd, temporary_name, identity)
        raise


def _decode_payload(params: dict) -> bytes:
    """Return the request's payload after checking it against its limit."""
    max_bytes = _validate_positive_int(params["max_bytes"], "max_bytes")
    encoded = params["data_b64"]
    if not isinstance(encoded, str):
        raise ValueError("data must be base64 text")
    data = binascii.a2b_base64(encoded)
    # The decoder skips what lies outside the alphabet and, before 3.11, lets
    # surplus padding through.
    body = encoded.rstrip("=")
    if len(encoded) % 4 or len(encoded) - len(body) > 2 or not set(body) <= _BASE64_ALPHABET:
        raise binascii.Error("data is not strict base64")
    if len(data) > max_bytes:
        raise ValueError("data exceeds the configured write limit of " + str(max_bytes) + " bytes")
    return data


def _run_file_write(params: dict, *, root_fd_override=None) -> dict:
    """Write the request's payload beneath the workspace root."""
    started = time.monotonic()
    components = _validate_relative_path(params["path"])
    data = _decode_payload(params)
    parents = components[:-1]
    if root_fd_override is None:
        root = _resolve_workspace_root(params["workspace_root"])
        root_fd = os.open(str(root), _directory_flags())
    else:
        root = None
        root_fd = os.dup(root_fd_override)
    try:
        if root is None:
            parent_fd = _open_directory_fd_from_root_fd(root_fd, parents, create_parents=True)
        else:
            parent_fd = _open_directory_fd(root, parents, create_parents=True)
    except BaseException:
        os.close(root_fd)
        raise
    try:
        return _write_beneath(root_fd, parent_fd, components, data, params, started)
    finally:
        try:
            os.close(parent_fd)
        finally:
            os.close(root_fd)


class _JsonOptions:
    """What the C core of the JSON decoder asks of its decoder object."""

    strict = True
    object_hook = None
    object_pairs_hook = None
    parse_float = float
    parse_int = int
    parse_constant = float


def _json_document(text: str):
    """Decode one JSON document with the decoder's C core, which needs no `re`."""
    import _json

    value, end = _json.make_scanner(_JsonOptions())(text, 0)
    if text[end:].strip():
        raise ValueError("extra data after the JSON document")
    return value


def _json_object_text(response: dict) -> str:
    """Encode a flat response object as JSON, as the standard encoder would."""
    import _json

    items = []
    for key, value in response.items():
        if value is True:
            text = "true"
        elif value is False:
            text = "false"
        elif value is None:
            text = "null"
        elif isinstance(value, int):
            text = str(int(value))
        else:
            text = _json.encode_basestring_ascii(value)
        items.append(_json.encode_basestring_ascii(key) + ": " + text)
    return "{" + ", ".join(items) + "}"


def _file_write_helper_main() -> None:
    """Confine this helper process, then carry out the request on standard input."""
    root_fd = _inherited_fd(_ROOT_FD_VARIABLE)
    try:
        request = _json_document(_read_to_end(0).decode("utf-8"))
        _install_landlock(root_fd)
        response = _run_file_write(request, root_fd_override=root_fd)
    except BaseException as exc:
        response = _error(exc)
    _write_to_end(1, (_json_object_text(response) + "\n").encode("ascii"))


# }}} file write


# {{{ command helper
# The command helper: a child subreaper that runs the command in a confined
# child and, when the runner ends the command, kills every process that the
# command started before it exits itself.

_PR_SET_CHILD_SUBREAPER = 36
_DEFAULT_SEARCH_PATH = b"/bin:/usr/bin"
# The helper handles the first and its interpreter ignores the others; the
# command starts with the default actions.
_RESTORED_SIGNALS = ("SIGCHLD", "SIGPIPE", "SIGXFSZ")
# Pause between two searches for processes to kill while none could be found.
_SEARCH_PAUSE = 0.01
_SIGKILL = 9


def _parse_command_records(data: bytes) -> tuple:
    """Return (working directory, argv, environment) from `_command_records`."""
    fields = data.split(b"\0")
    if fields.pop() != b"" or len(fields) < 3 or not fields[1].isdigit():
        raise ValueError("malformed command records")
    count = int(fields[1])
    argv = fields[2 : 2 + count]
    if count < 1 or len(argv) != count:
        raise ValueError("malformed command records")
    environment = {}
    for entry in fields[2 + count :]:
        key, _separator, value = entry.partition(b"=")
        environment[key] = value
    return fields[0], argv, environment


def _execute(argv: list, environment: dict) -> None:
    """Replace this process by the program, searched along the environment's PATH."""
    program = argv[0]
    if b"/" in program:
        os.execve(program, argv, environment)
    saved = last = None
    for directory in environment.get(b"PATH", _DEFAULT_SEARCH_PATH).split(b":"):
        candidate = directory.rstrip(b"/") + b"/" + program if directory else program
        try:
            os.execve(candidate, argv, environment)
        except (FileNotFoundError, NotADirectoryError) as exc:
            last = exc
        except OSError as exc:
            last = exc
            if saved is None:
                saved = exc
    raise saved or last


def _exec_confined(root: int, cwd: bytes, argv: list, environment: dict, own: tuple) -> None:
    """In the forked child: confine it and replace it by the command; never returns."""
    import _signal

    try:
        _signal.set_wakeup_fd(-1)
        for name in _RESTORED_SIGNALS:
            if hasattr(_signal, name):
                _signal.signal(getattr(_signal, name), _signal.SIG_DFL)
        for fd in own:
            os.close(fd)
        # The command leads its own session and group, as if started alone.
        os.setsid()
        cwd_fd = _open_beneath(root, cwd, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            _install_landlock(root)
            os.fchdir(cwd_fd)
        finally:
            os.close(cwd_fd)
        _execute(argv, environment)
    except BaseException as exc:
        try:
            report = type(exc).__name__ + ": " + str(exc) + "\n"
            _write_to_end(2, report.encode("utf-8", "backslashreplace"))
        except BaseException:
            pass
    finally:
        os._exit(1)


def _exit_code(wait_status: int) -> int:
    if os.WIFSIGNALED(wait_status):
        return -os.WTERMSIG(wait_status)
    return os.WEXITSTATUS(wait_status)


def _report(control: int, code: int) -> None:
    """Tell the runner the command's exit code; it may have gone already."""
    try:
        _write_to_end(control, b"%d\n" % code)
    except OSError:
        pass


def _reap(child: int, code, control: int) -> tuple:
    """Reap what has exited, reporting the command once; return (code, any child left)."""
    while True:
        try:
            pid, wait_status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return code, False
        if pid == 0:
            return code, True
        if pid == child and code is None:
            code = _exit_code(wait_status)
            _report(control, code)


def _children() -> list:
    """Return the processes whose parent is this process."""
    me = os.getpid()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            fd = os.open("/proc/" + name + "/stat", os.O_RDONLY | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            text = os.read(fd, 4096)
        except OSError:
            text = b""
        finally:
            os.close(fd)
        fields = text[text.rfind(b")") + 2 :].split()
        if len(fields) > 1 and fields[1].isdigit() and int(fields[1]) == me:
            found.append(int(name))
    return found


def _end_descendants(child: int, code, control: int) -> None:
    """Kill the command and every process adopted since; return once none is left.

    A process whose parent dies is adopted by this subreaper, so killing the
    children until none is left reaches every descendant, whatever sessions
    or groups it made.
    """
    if code is None:
        for kill in (os.killpg, os.kill):
            try:
                kill(child, _SIGKILL)
            except OSError:
                pass
    while True:
        code, left = _reap(child, code, control)
        if not left:
            return
        killed = False
        for pid in _children():
            try:
                os.kill(pid, _SIGKILL)
                killed = True
            except OSError:
                pass
        if killed:
            # Wait, without reaping, until one of them has died.
            try:
                os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOWAIT)
            except ChildProcessError:
                return
        else:
            time.sleep(_SEARCH_PAUSE)


def _supervise(poller, control: int, wake: int, child: int):
    """Report the command's exit; return its code when the runner ends the command."""
    code = None
    while True:
        for fd, _events in poller.poll():
            if fd == wake:
                os.read(wake, 4096)
                continue
            try:
                if not os.read(control, 64):
                    return code
            except OSError:
                return code
        code, _left = _reap(child, code, control)


def _quiet_standard_streams() -> None:
    """Let go of the output pipes, so that only the command's processes hold them."""
    try:
        null = os.open(_NULL_DEVICE, os.O_RDWR | os.O_CLOEXEC)
    except OSError:
        null = -1
    for fd in (1, 2):
        if null < 0:
            os.close(fd)
        else:
            os.dup2(null, fd)
    if null >= 0:
        os.close(null)


def _ignore_signal(number, frame) -> None:
    """Python-level handler, so that the signal reaches the wake-up pipe."""


def _command_helper_main() -> None:
    """Run the command in a confined child; end all it started when the runner says so.

    The runner ends the command by closing its end of the control socket (also
    by exiting); before that, the helper writes the command's exit code to it.
    """
    import select
    import _signal

    root = _inherited_fd(_ROOT_FD_VARIABLE)
    control = _inherited_fd(_CONTROL_FD_VARIABLE)
    records_fd = _inherited_fd(_COMMAND_FD_VARIABLE)
    try:
        cwd, argv, environment = _parse_command_records(_read_to_end(records_fd))
    finally:
        os.close(records_fd)
    os.set_inheritable(control, False)
    poller = select.poll()
    poller.register(control, select.POLLIN)
    if poller.poll(0):
        # The runner gave up on this launch: nothing may start.
        os._exit(0)
    prctl = _c_function("prctl", _IntFunction)
    _checked(prctl(_CInt(_PR_SET_CHILD_SUBREAPER), _CLong(1), _CLong(0), _CLong(0), _CLong(0)))
    wake, wake_write = os.pipe()
    os.set_blocking(wake_write, False)
    _signal.set_wakeup_fd(wake_write)
    _signal.signal(_signal.SIGCHLD, _ignore_signal)
    poller.register(wake, select.POLLIN)
    child = os.fork()
    if child == 0:
        _exec_confined(root, cwd, argv, environment, (control, wake, wake_write))
    code = None
    try:
        _quiet_standard_streams()
        code = _supervise(poller, control, wake, child)
    finally:
        _end_descendants(child, code, control)
    os._exit(0)


# }}} command helper
'''

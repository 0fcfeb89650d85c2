"""Carry out one workspace primitive inside the sandbox.

A primitive is either an atomic file write confined beneath the workspace root
or a bounded, time-limited command.  Both are confined by the kernel: paths are
resolved with openat2 beneath the root descriptor, and a Landlock policy under
which files are written, truncated, created and removed only beneath the root
is installed in short-lived helper processes, never in the process that runs
this program.

The program uses only the standard library and runs from its text under any
module name; the host calls `run_primitive` with one decoded request.
"""

import base64
import binascii
import contextlib
import ctypes
import errno
import json
import math
import os
import platform
import secrets
import selectors
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path, PurePosixPath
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
# Longest file-name component, in bytes.
_NAME_MAX = 255

_RUNNER_MODULE = "vorn_sandbox_primitive_runner"
_RUNNER_FILE = _RUNNER_MODULE + ".py"
_ROOT_FD_VARIABLE = "VORN_SANDBOX_ROOT_FD"
_SOURCE_FD_VARIABLE = "VORN_SANDBOX_SOURCE_FD"
_ENV_FD_VARIABLE = "VORN_SANDBOX_ENV_FD"
_SETUP_THREAD_NAME = "vorn-sandbox-process-setup"
# Helpers start outside the workspace, in isolated mode and without site
# initialisation, so that nothing in the workspace is imported before the
# policy is in force.
_HELPER_FLAGS = ("-I", "-S", "-c")
_HELPER_CWD = "/"

_TEMPORARY_ATTEMPTS = 8
_TEMPORARY_MARKER = ".vorn-quorl-"
_TEMPORARY_SUFFIX = ".tmp"
_BASE64_ALPHABET = frozenset(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
)

_PATHS_REFUSAL = "platform cannot safely confine workspace paths"
_WRITES_REFUSAL = "platform cannot safely confine workspace writes"
_LANDLOCK_REFUSAL = _WRITES_REFUSAL + " (Landlock ABI 3 required)"
_COMMAND_REFUSAL = "platform cannot safely confine command working directories"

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
_LANDLOCK_MIN_ABI = 3
_LANDLOCK_IOCTL_ABI = 5
_LANDLOCK_CREATE_RULESET_VERSION = 1
_LANDLOCK_RULE_PATH_BENEATH = 1
_LANDLOCK_ADD_RULE = 0
_LANDLOCK_RESTRICT_SELF = 0
_PR_SET_NO_NEW_PRIVS = 38

_OPENAT2_POLICY_ERROR = "openat2/platform-policy requirement unavailable"
# Numbers meaning that openat2 or its resolve flags are missing or forbidden.
_OPENAT2_POLICY_ERRNOS = frozenset(
    {errno.ENOSYS, errno.EINVAL, errno.EOPNOTSUPP, errno.EPERM, errno.EACCES}
)


class _OpenHow(ctypes.Structure):
    _fields_ = [
        ("flags", ctypes.c_uint64),
        ("mode", ctypes.c_uint64),
        ("resolve", ctypes.c_uint64),
    ]


class _LandlockRulesetAttr(ctypes.Structure):
    _fields_ = [
        ("handled_access_fs", ctypes.c_uint64),
        ("scoped", ctypes.c_uint64),
    ]


class _LandlockPathBeneath(ctypes.Structure):
    _fields_ = [
        ("allowed_access", ctypes.c_uint64),
        ("parent_fd", ctypes.c_int32),
    ]


def _is_linux() -> bool:
    return sys.platform.startswith("linux")


def _syscall_numbers() -> tuple:
    """Return the system-call numbers of the running machine."""
    try:
        return _SYSCALL_ABI[platform.machine()]
    except KeyError as exc:
        raise ValueError(_PATHS_REFUSAL) from exc


def _syscall(number: int, *arguments: Any) -> int:
    """Call the C library's generic system-call entry, capturing errno."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    values = [ctypes.c_long(value) if isinstance(value, int) else value for value in arguments]
    return libc.syscall(ctypes.c_long(number), *values)


def _checked(result: int, filename: Any = None) -> int:
    """Return a non-negative result; raise the captured errno otherwise."""
    if result < 0:
        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number), filename)
    return result


def _open_beneath(root_fd: int, path: str, flags: int, mode: int = 0) -> int:
    """Open `path` beneath `root_fd`, refusing links and escapes in the kernel."""
    if not _is_linux():
        raise ValueError(_OPENAT2_POLICY_ERROR)
    how = _OpenHow(flags, mode, _RESOLVE_CONFINED)
    encoded = os.fsencode(path)
    number = _syscall_numbers()[0]
    result = _syscall(number, root_fd, encoded, ctypes.byref(how), ctypes.sizeof(how))
    if result < 0 and ctypes.get_errno() in _OPENAT2_POLICY_ERRNOS:
        raise ValueError(_OPENAT2_POLICY_ERROR)
    return _checked(result)


def _landlock_abi() -> int:
    """Return the kernel's Landlock ABI version without installing anything."""
    if not _is_linux():
        raise ValueError(_WRITES_REFUSAL)
    number = _syscall_numbers()[1]
    result = _syscall(number, None, 0, _LANDLOCK_CREATE_RULESET_VERSION)
    if result < 0:
        code = ctypes.get_errno()
        raise ValueError(_WRITES_REFUSAL) from OSError(code, os.strerror(code))
    return result


def _landlock_handled(abi: int) -> int:
    """Return the access rights that a ruleset handles at this ABI version."""
    if abi >= _LANDLOCK_IOCTL_ABI:
        return _LANDLOCK_BASE | _LANDLOCK_ACCESS_FS_IOCTL_DEV
    return _LANDLOCK_BASE


def _add_path_rule(number: int, ruleset: int, allowed: int, directory_fd: int) -> None:
    rule = _LandlockPathBeneath(allowed, directory_fd)
    rule_type = _LANDLOCK_RULE_PATH_BENEATH
    _checked(_syscall(number, ruleset, rule_type, ctypes.byref(rule), _LANDLOCK_ADD_RULE))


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
    Metadata changes (modes, owners, times, attributes) are not covered by
    Landlock.
    """
    if not _is_linux():
        raise ValueError(_WRITES_REFUSAL)
    numbers = _syscall_numbers()
    try:
        abi = _landlock_abi()
    except ValueError as exc:
        raise ValueError(_LANDLOCK_REFUSAL) from exc
    if abi < _LANDLOCK_MIN_ABI:
        raise ValueError(_LANDLOCK_REFUSAL)
    handled = _landlock_handled(abi)
    attr = _LandlockRulesetAttr(handled, 0)
    ruleset = _checked(_syscall(numbers[1], ctypes.byref(attr), ctypes.sizeof(attr), 0))
    try:
        _add_path_rule(numbers[2], ruleset, handled & ~_LANDLOCK_DEVICE_ACCESS, root_fd)
        top = os.open("/", os.O_PATH | os.O_CLOEXEC)
        try:
            _add_path_rule(numbers[2], ruleset, _LANDLOCK_READ_EXECUTE, top)
        finally:
            os.close(top)
        _add_null_device_rule(numbers[2], ruleset)
        libc = ctypes.CDLL(None, use_errno=True)
        _checked(libc.prctl(_PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0))
        _checked(_syscall(numbers[3], ruleset, _LANDLOCK_RESTRICT_SELF))
    finally:
        os.close(ruleset)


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
            os.fsencode(temporary_name),
            parent_fd,
            os.fsencode(components[-1]),
            0,
        )
        _checked(result, components[-1])
    finally:
        os.close(parent_fd)


def _before_replace(parent_fd: int) -> None:
    """Hook called between the parent's open and the rename; does nothing."""


# The command helper: confines itself and replaces itself by the command.
# Its tables are rendered from the constants above; caller values are
# inserted only as literals by `_command_helper_source`.
_COMMAND_HELPER_HEAD = """\
import ctypes
import json
import os
import platform
import stat

SYSCALLS = %(syscalls)r
RESOLVE = %(resolve)d
POLICY_ERRNOS = %(policy_errnos)r
MIN_ABI = %(min_abi)d
IOCTL_ABI = %(ioctl_abi)d
BASE = %(base)d
IOCTL_DEV = %(ioctl_dev)d
DEVICE_ACCESS = %(device_access)d
READ_EXECUTE = %(read_execute)d
VERSION_FLAG = %(version_flag)d
RULE_PATH_BENEATH = %(rule_path_beneath)d
NO_NEW_PRIVS = %(no_new_privs)d
NULL_DEVICE = %(null_device)r
NULL_DEVICE_NUMBER = %(null_device_number)r
NULL_DEVICE_ACCESS = %(null_device_access)d


class OpenHow(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_uint64), ("mode", ctypes.c_uint64), ("resolve", ctypes.c_uint64)]


class RulesetAttr(ctypes.Structure):
    _fields_ = [("handled_access_fs", ctypes.c_uint64), ("scoped", ctypes.c_uint64)]


class PathBeneath(ctypes.Structure):
    _fields_ = [("allowed_access", ctypes.c_uint64), ("parent_fd", ctypes.c_int32)]


libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
if platform.machine() not in SYSCALLS:
    raise RuntimeError("unsupported Linux syscall ABI")
OPENAT2, CREATE_RULESET, ADD_RULE, RESTRICT_SELF = SYSCALLS[platform.machine()][:4]


def call(number, *arguments):
    values = [ctypes.c_long(v) if isinstance(v, int) else v for v in (number,) + arguments]
    return libc.syscall(*values)


def checked(result):
    if result < 0:
        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number))
    return result


def open_beneath(path, flags):
    how = OpenHow(flags, 0, RESOLVE)
    root = int(os.environ[%(root_variable)r])
    result = call(OPENAT2, root, path.encode("utf-8"), ctypes.byref(how), ctypes.sizeof(how))
    if result < 0 and ctypes.get_errno() in POLICY_ERRNOS:
        raise RuntimeError(""" % {
    "syscalls": _SYSCALL_ABI,
    "resolve": _RESOLVE_CONFINED,
    "policy_errnos": tuple(sorted(_OPENAT2_POLICY_ERRNOS)),
    "min_abi": _LANDLOCK_MIN_ABI,
    "ioctl_abi": _LANDLOCK_IOCTL_ABI,
    "base": _LANDLOCK_BASE,
    "ioctl_dev": _LANDLOCK_ACCESS_FS_IOCTL_DEV,
    "device_access": _LANDLOCK_DEVICE_ACCESS,
    "read_execute": _LANDLOCK_READ_EXECUTE,
    "version_flag": _LANDLOCK_CREATE_RULESET_VERSION,
    "rule_path_beneath": _LANDLOCK_RULE_PATH_BENEATH,
    "no_new_privs": _PR_SET_NO_NEW_PRIVS,
    "null_device": _NULL_DEVICE,
    "null_device_number": _NULL_DEVICE_NUMBER,
    "null_device_access": _LANDLOCK_NULL_DEVICE_ACCESS,
    "root_variable": _ROOT_FD_VARIABLE,
}

_COMMAND_HELPER_POLICY = """)
    return checked(result)


def add_rule(ruleset, allowed, fd):
    rule = PathBeneath(allowed, fd)
    checked(call(ADD_RULE, ruleset, RULE_PATH_BENEATH, ctypes.byref(rule), 0))


def add_null_device_rule(ruleset):
    try:
        fd = os.open(NULL_DEVICE, os.O_PATH | os.O_CLOEXEC)
    except OSError:
        return
    try:
        status = os.fstat(fd)
        device = (os.major(status.st_rdev), os.minor(status.st_rdev))
        if stat.S_ISCHR(status.st_mode) and device == NULL_DEVICE_NUMBER:
            add_rule(ruleset, NULL_DEVICE_ACCESS, fd)
    finally:
        os.close(fd)


def landlock(root):
    abi = call(CREATE_RULESET, None, 0, VERSION_FLAG)
    if abi < MIN_ABI:
        raise RuntimeError(%(refusal)r)
    handled = BASE | (IOCTL_DEV if abi >= IOCTL_ABI else 0)
    attr = RulesetAttr(handled, 0)
    ruleset = checked(call(CREATE_RULESET, ctypes.byref(attr), ctypes.sizeof(attr), 0))
    try:
        add_rule(ruleset, handled & ~DEVICE_ACCESS, root)
        top = os.open("/", os.O_PATH | os.O_CLOEXEC)
        try:
            add_rule(ruleset, READ_EXECUTE, top)
        finally:
            os.close(top)
        add_null_device_rule(ruleset)
        checked(libc.prctl(NO_NEW_PRIVS, 1, 0, 0, 0))
        checked(call(RESTRICT_SELF, ruleset, 0))
    finally:
        os.close(ruleset)


root = int(os.environ[%(root_variable)r])
cwd_fd = open_beneath(""" % {
    "refusal": _LANDLOCK_REFUSAL,
    "root_variable": _ROOT_FD_VARIABLE,
}

_COMMAND_HELPER_EXEC = """, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
try:
    landlock(root)
    os.fchdir(cwd_fd)
finally:
    os.close(cwd_fd)
with open(int(os.environ[%(env_variable)r]), "rb") as reader:
    target_env = json.loads(reader.read().decode("utf-8"))
if not isinstance(target_env, dict) or not all(
    isinstance(key, str) and isinstance(value, str) for key, value in target_env.items()
):
    raise RuntimeError("target environment must be a string mapping")
os.execvpe(""" % {
    "env_variable": _ENV_FD_VARIABLE,
}


def _command_helper_source(cwd_path: str, argv: list) -> str:
    """Return the command helper program for this working directory and argv."""
    program = repr(argv[0])
    return (
        _COMMAND_HELPER_HEAD
        + repr(_OPENAT2_POLICY_ERROR)
        + _COMMAND_HELPER_POLICY
        + repr(cwd_path)
        + _COMMAND_HELPER_EXEC
        + program
        + ", "
        + repr(list(argv))
        + ", target_env)\n"
    )


def _error(exc: BaseException) -> dict:
    """Return the error response for `exc`."""
    return {"ok": False, "status": "error", "error": type(exc).__name__ + ": " + str(exc)}


def _validate_relative_path(path: Any) -> tuple:
    """Split a workspace-relative path into its components."""
    if not isinstance(path, str) or not path.strip():
        raise ValueError("workspace path must be a non-empty string")
    if "\0" in path:
        raise ValueError("workspace path must not contain NUL")
    pure = PurePosixPath(path)
    if pure.is_absolute() or ".." in pure.parts:
        raise ValueError("path must remain below the workspace root: " + path)
    components = tuple(part for part in pure.parts if part not in ("", "."))
    if not components:
        raise ValueError("path must name a file below the workspace root: " + path)
    return components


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


def _validate_positive_int(value: Any, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value <= 0:
        raise ValueError(name + " must be a positive integer")
    return value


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


def _resolve_workspace_root(value: Any) -> Path:
    """Resolve the request's workspace root to an existing directory."""
    root = Path(os.path.expanduser(value)).resolve(strict=True)
    if not root.is_dir():
        raise ValueError("workspace root is not a directory: " + str(value))
    return root


def _directory_flags() -> int:
    """Return the open flags for descriptor-relative directory traversal."""
    nofollow = getattr(os, "O_NOFOLLOW", None)
    directory = getattr(os, "O_DIRECTORY", None)
    relative = {os.stat, os.unlink, os.open, os.mkdir}
    if nofollow is None or directory is None or not relative <= os.supports_dir_fd:
        raise ValueError(_PATHS_REFUSAL)
    return os.O_RDONLY | directory | nofollow


def _open_directory_fd(root: Any, components: tuple, create_parents: bool = False) -> int:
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
        for name in components:
            try:
                child = os.open(name, flags, dir_fd=fd)
            except FileNotFoundError:
                if not create_parents:
                    raise
                os.mkdir(name, 0o700, dir_fd=fd)
                child = os.open(name, flags, dir_fd=fd)
            except OSError as exc:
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


def _destination_metadata(parent_fd: int, name: str, path: str, overwrite: bool) -> Any:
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
    suffix = _TEMPORARY_MARKER + secrets.token_hex(8) + _TEMPORARY_SUFFIX
    stem = name
    while stem and len(os.fsencode("." + stem + suffix)) > _NAME_MAX:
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


def _replacement_mode(metadata: Any, created: Any) -> int:
    """Return the permission bits that a replacement takes over from `metadata`."""
    mode = stat.S_IMODE(metadata.st_mode)
    # Set-ID bits would otherwise be granted to the new owner or group.
    if created.st_uid != metadata.st_uid:
        mode &= ~stat.S_ISUID
    if created.st_gid != metadata.st_gid:
        mode &= ~stat.S_ISGID
    return mode


def _remove_own(parent_fd: int, name: str, identity: Any) -> None:
    """Remove `name` only while it still names the file this call created."""
    with contextlib.suppress(OSError):
        current = os.stat(name, dir_fd=parent_fd, follow_symlinks=False)
        if (current.st_dev, current.st_ino) == identity:
            os.unlink(name, dir_fd=parent_fd)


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
            with contextlib.suppress(OSError):
                os.close(descriptor)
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
    data = base64.b64decode(encoded, validate=True)
    # Older decoders let a trailing line break or surplus padding through.
    body = encoded.rstrip("=")
    if len(encoded) % 4 or len(encoded) - len(body) > 2 or not set(body) <= _BASE64_ALPHABET:
        raise binascii.Error("data is not strict base64")
    if len(data) > max_bytes:
        raise ValueError("data exceeds the configured write limit of " + str(max_bytes) + " bytes")
    return data


def _run_file_write(params: dict, *, root_fd_override: Any = None) -> dict:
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


def run_file_write(params: dict) -> dict:
    """Write a file beneath the workspace root in the calling process."""
    return _run_file_write(params)


_FILE_WRITE_HELPER_SOURCE = """\
import json
import os
import sys

root_fd = int(os.environ[%(root_variable)r])
source_fd = int(os.environ[%(source_variable)r])
with open(source_fd, "r", encoding="utf-8") as reader:
    source = reader.read()
runner = {"__name__": %(module)r, "__file__": %(file)r}
exec(compile(source, %(file)r, "exec"), runner)
try:
    request = json.loads(sys.stdin.buffer.read().decode("utf-8"))
    runner["_install_landlock"](root_fd)
    response = runner["_run_file_write"](request, root_fd_override=root_fd)
except BaseException as exc:
    response = runner["_error"](exc)
sys.stdout.write(json.dumps(response) + "\\n")
sys.stdout.flush()
""" % {
    "root_variable": _ROOT_FD_VARIABLE,
    "source_variable": _SOURCE_FD_VARIABLE,
    "module": _RUNNER_MODULE,
    "file": _RUNNER_FILE,
}


def _file_write_helper_source() -> str:
    return _FILE_WRITE_HELPER_SOURCE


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


def _close_pipes(process: Any) -> None:
    for pipe in (process.stdin, process.stdout, process.stderr):
        if pipe is not None:
            with contextlib.suppress(OSError):
                pipe.close()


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
        source = _runner_source()
        request = json.dumps(params).encode("utf-8")
        with _anonymous_file(source.encode("utf-8")) as source_file:
            process = _spawn_helper(
                _file_write_helper_source(),
                time.monotonic() + _DEFAULT_TIMEOUT,
                subprocess.PIPE,
                (root_fd, source_file.fileno()),
                _SOURCE_FD_VARIABLE,
            )
            return _exchange_with_helper(process, request)
    finally:
        os.close(root_fd)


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


def _spawn_process(argv: list, *, deadline: Any, **kwargs: Any) -> Any:
    """Start a process on a setup thread; hand it over only before `deadline`."""
    inherited = tuple(kwargs.get("pass_fds", ()))
    fd_env = kwargs.pop("pass_fd_env", None) or {}
    owned = ()
    try:
        for descriptor in inherited:
            owned += (os.dup(descriptor),)
        if inherited:
            _launch_options(kwargs, owned, fd_env)
    except BaseException:
        _close_all(owned)
        raise
    condition = threading.Condition()
    state = {"phase": "starting", "popen_returned": False, "process": None, "error": None}

    def launch() -> None:
        process = None
        try:
            process = subprocess.Popen(argv, **kwargs)
            with condition:
                state["popen_returned"] = True
                condition.notify_all()
            _after_popen(process)
            with condition:
                if state["phase"] != "timeout":
                    state["process"] = process
                    state["phase"] = "ready"
                    condition.notify_all()
                    return
                state["phase"] = "launcher-cleanup"
                condition.notify_all()
            _kill_process_group(process, timeout=_CLEANUP_GRACE)
            for pipe in (process.stdout, process.stderr):
                if pipe is not None:
                    with contextlib.suppress(OSError):
                        pipe.close()
            with condition:
                state["phase"] = "cleaned"
                condition.notify_all()
        except BaseException as exc:
            if process is not None:
                with condition:
                    handed = state["phase"] == "ready"
                    if not handed:
                        state["phase"] = "launcher-cleanup"
                if not handed:
                    _kill_process_group(process, timeout=_CLEANUP_GRACE)
            with condition:
                state["error"] = exc
                state["phase"] = "error"
                condition.notify_all()
        finally:
            _close_all(owned)

    thread = threading.Thread(target=launch, name=_SETUP_THREAD_NAME, daemon=True)
    try:
        thread.start()
    except BaseException:
        _close_all(owned)
        raise
    budget = _remaining_timeout(deadline)
    with condition:
        # "launcher-cleanup" here means a failed setup that is about to report.
        while state["phase"] in ("starting", "launcher-cleanup"):
            wait = _remaining_timeout(deadline)
            if wait == 0.0:
                _give_up_launch(state, condition)
                raise subprocess.TimeoutExpired(argv, budget)
            condition.wait(_wait_slice(wait))
        if state["phase"] == "error":
            raise state["error"]
        if state["phase"] != "ready":
            raise AssertionError("unexpected launch phase: " + str(state["phase"]))
        return state["process"]


def _spawn_helper(
    program: str, deadline: Any, stdin: Any, descriptors: tuple, variable: str
) -> Any:
    """Start a helper program in its own session, isolated from the workspace.

    The helper receives the root descriptor and one more, named by `variable`.
    """
    return _spawn_process(
        [sys.executable] + list(_HELPER_FLAGS) + [program],
        deadline=deadline,
        stdin=stdin,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env={},
        shell=False,
        start_new_session=True,
        cwd=_HELPER_CWD,
        pass_fds=descriptors,
        pass_fd_env={_ROOT_FD_VARIABLE: 0, variable: 1},
    )


def _give_up_launch(state: dict, condition: Any) -> None:
    """Mark a launch as timed out and give its setup thread time to clean up."""
    state["phase"] = "timeout"
    condition.notify_all()
    if not state["popen_returned"]:
        return
    grace = time.monotonic() + _CLEANUP_GRACE
    while state["phase"] not in ("error", "cleaned"):
        remaining = grace - time.monotonic()
        if remaining <= 0:
            return
        condition.wait(remaining)


def _require_command_confinement() -> None:
    """Refuse before launching when the kernel cannot confine a command."""
    if not _is_linux():
        raise ValueError(_COMMAND_REFUSAL)
    try:
        abi = _landlock_abi()
    except ValueError as exc:
        raise ValueError(_COMMAND_REFUSAL) from exc
    if abi < _LANDLOCK_MIN_ABI:
        raise ValueError(_COMMAND_REFUSAL)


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


def _read_until_closed(selector: Any, deadline: Any) -> bool:
    """Read both pipes to their end; False when the deadline came first."""
    buffer = memoryview(bytearray(_CHUNK_SIZE))
    while selector.get_map():
        wait = _remaining_timeout(deadline)
        if wait == 0.0:
            return False
        _read_events(selector, selector.select(_wait_slice(wait)), buffer)
    return True


def _wait_for_exit(process: Any, deadline: Any) -> Any:
    """Return the exit status, or None when the deadline came first."""
    while True:
        wait = _remaining_timeout(deadline)
        if wait == 0.0:
            return process.poll()
        try:
            return process.wait(timeout=_wait_slice(wait))
        except subprocess.TimeoutExpired:
            continue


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
        response[name + "_b64"] = base64.b64encode(capture.value()).decode("ascii")
        response[name + "_byte_count"] = capture.observed
        response[name + "_captured_byte_count"] = capture.captured
        response[name + "_truncated"] = capture.truncated
        response[name + "_byte_count_complete"] = stream_complete
    response["error"] = error
    return response


def _collect(process: Any, selector: Any, captures: tuple, deadline: Any) -> tuple:
    """Read the command's output and wait for it; return (exit code, timed out, complete)."""
    for stream, capture in zip((process.stdout, process.stderr), captures):
        selector.register(stream, selectors.EVENT_READ, capture)
    exit_code = None
    timed_out = not _read_until_closed(selector, deadline)
    if not timed_out:
        exit_code = _wait_for_exit(process, deadline)
        timed_out = exit_code is None
    # The command's group dies with it: nothing it started outlives the call.
    _kill_process_group(process, timeout=_CLEANUP_GRACE)
    if not timed_out:
        return exit_code, False, (True, True)
    complete = _drain_streams(selector, captures, deadline=time.monotonic() + _CLEANUP_GRACE)
    return process.returncode, True, complete


def _run_confined(
    argv: list, root: Path, cwd: str, child_env: dict, limit: int, timeout: Any, started: float
) -> dict:
    """Launch the command helper and collect the command's outcome."""
    deadline = None if timeout is None else started + timeout
    captures = (_BoundedCapture(limit), _BoundedCapture(limit))
    root_fd = os.open(str(root), _directory_flags())
    environment_file = process = None
    selector = selectors.DefaultSelector()
    try:
        # Refuse a missing or escaping working directory before launching.
        os.close(_open_beneath(root_fd, cwd, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC))
        helper_source = _command_helper_source(cwd, argv)
        environment_file = _anonymous_file(json.dumps(child_env).encode("utf-8"))
        try:
            descriptors = (root_fd, environment_file.fileno())
            process = _spawn_helper(
                helper_source, deadline, subprocess.DEVNULL, descriptors, _ENV_FD_VARIABLE
            )
        except subprocess.TimeoutExpired:
            return _command_response(started, None, timeout, True, captures, (False, False))
        try:
            exit_code, timed_out, complete = _collect(process, selector, captures, deadline)
        except BaseException:
            _kill_process_group(process, timeout=_CLEANUP_GRACE)
            raise
        return _command_response(started, exit_code, timeout, timed_out, captures, complete)
    finally:
        selector.close()
        if process is not None:
            _close_pipes(process)
        if environment_file is not None:
            environment_file.close()
        os.close(root_fd)


def run_command(params: dict) -> dict:
    """Run one argument vector confined beneath the workspace root."""
    started = time.monotonic()
    argv = _validate_argv(params["argv"])
    root = _resolve_workspace_root(params["workspace_root"])
    components = params.get("cwd_components")
    cwd_path_components = () if components is None else _validate_relative_components(components)
    _require_command_confinement()
    child_env = _child_environment(dict(os.environ), params.get("env"), params.get("env_allowlist"))
    limit = _validate_output_limit(params.get("max_output_bytes"))
    timeout = _validate_timeout(params.get("timeout"))
    cwd = "/".join(cwd_path_components) or "."
    return _run_confined(argv, root, cwd, child_env, limit, timeout, started)


def run_primitive(params: Any) -> dict:
    """Carry out one request; every ordinary failure becomes the error response."""
    try:
        version = params.get("version")
        if version != 1:
            raise ValueError("unsupported primitive protocol version: " + str(version))
        operation = params.get("operation")
        if operation == "file_write":
            return _run_restricted_file_write(params)
        if operation == "command":
            return run_command(params)
        raise ValueError("unsupported primitive operation: " + str(operation))
    except Exception as exc:
        return _error(exc)

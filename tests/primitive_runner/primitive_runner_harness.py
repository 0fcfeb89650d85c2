"""Helpers that load the runner from its text, as the bootstrap does, and run it for real."""

import ast
import base64
import json
import os
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

from vorn_sandbox import primitives

RUNNER_PATH = Path(__file__).resolve().parents[2] / "src" / "vorn_sandbox" / "primitive_runner.py"
MODULE_NAME = "vorn_sandbox_primitive_runner"
FILE_NAME = MODULE_NAME + ".py"
PYENV_VERSIONS = Path("/root/.pyenv/versions")
OLDEST_PYTHON = PYENV_VERSIONS / "3.6.15" / "bin" / "python"


def runner_source() -> str:
    return RUNNER_PATH.read_text(encoding="utf-8")


class Runner:
    """The runner executed in a fresh namespace; names resolve at call time."""

    def __init__(self, source: str, *, file_name: str = FILE_NAME, preset: bool = True) -> None:
        self.namespace = {"__name__": MODULE_NAME, "__file__": file_name}
        if preset:
            self.namespace["_RUNNER_SOURCE"] = source
        exec(compile(source, FILE_NAME, "exec"), self.namespace)
        if preset:
            self.namespace["_RUNNER_SOURCE"] = source

    def __getattr__(self, name: str):
        try:
            return self.namespace[name]
        except KeyError:
            raise AttributeError(name) from None


def write_request(workspace, path, data=b"", *, overwrite=False, max_bytes=None) -> dict:
    return {
        "data_b64": base64.b64encode(data).decode("ascii"),
        "max_bytes": max_bytes if max_bytes is not None else max(len(data), 1),
        "operation": "file_write",
        "overwrite": overwrite,
        "path": path,
        "workspace_root": str(workspace),
        "version": 1,
    }


def command_request(
    workspace, argv, *, cwd=(), env=None, allowlist=("PATH",), limit=1 << 20, timeout=10.0
) -> dict:
    return {
        "argv": list(argv),
        "cwd_components": list(cwd),
        "env": dict(env or {}),
        "env_allowlist": list(allowlist),
        "max_output_bytes": limit,
        "operation": "command",
        "timeout": timeout,
        "workspace_root": str(workspace),
        "version": 1,
    }


def output(response: dict, stream: str = "stdout") -> bytes:
    return base64.b64decode(response[stream + "_b64"], validate=True)


def intercept_open_beneath(runner: Runner, monkeypatch, before) -> None:
    """Call `before(path, flags)` ahead of each open beneath the root."""
    real = runner._open_beneath

    def intercepted(root_fd, path, flags, mode=0):
        before(path, flags)
        return real(root_fd, path, flags, mode)

    monkeypatch.setitem(runner.namespace, "_open_beneath", intercepted)


SETUP_THREAD_NAME = "vorn-sandbox-process-setup"


def settle_launches(timeout: float = 10.0) -> bool:
    """Wait for every launch's setup thread to end; whether they all did."""
    limit = time.monotonic() + timeout
    for thread in threading.enumerate():
        if thread.name == SETUP_THREAD_NAME:
            thread.join(max(0.0, limit - time.monotonic()))
    return not any(thread.name == SETUP_THREAD_NAME for thread in threading.enumerate())


def open_descriptors() -> set:
    """This process's descriptors once no launch is still cleaning up."""
    assert settle_launches(), "a launch's setup thread is still running"
    return set(os.listdir("/proc/self/fd"))


def group_members(pgid: int) -> list:
    """Live (not zombie) processes whose process group is `pgid`."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            text = Path("/proc", entry, "stat").read_text()
        except OSError:
            continue
        fields = text[text.rindex(")") + 2 :].split()
        if fields[0] != "Z" and int(fields[2]) == pgid:
            members.append(int(entry))
    return members


def process_alive(pid: int) -> bool:
    try:
        text = Path("/proc", str(pid), "stat").read_text()
    except OSError:
        return False
    return text[text.rindex(")") + 2] != "Z"


def wait_until(predicate, timeout: float = 5.0) -> bool:
    limit = time.monotonic() + timeout
    while time.monotonic() < limit:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def run_with_runner(
    code: str, *args: str, python: str = sys.executable, timeout: float = 60
) -> subprocess.CompletedProcess:
    """Run `code` in a fresh isolated interpreter with the runner loaded as `runner`."""
    prelude = textwrap.dedent(
        """\
        import sys
        source = open(sys.argv[1], encoding="utf-8").read()
        runner = {"__name__": %r, "__file__": %r, "_RUNNER_SOURCE": source}
        exec(compile(source, %r, "exec"), runner)
        runner["_RUNNER_SOURCE"] = source
        """
        % (MODULE_NAME, FILE_NAME, FILE_NAME)
    )
    return subprocess.run(
        [python, "-I", "-S", "-c", prelude + textwrap.dedent(code), str(RUNNER_PATH)] + list(args),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        timeout=timeout,
    )


class _ThisTree:
    """importlib.resources as the host's bootstrap uses it, locating the runner of this source tree."""

    def files(self, package):
        return RUNNER_PATH.parent


def bootstrap_program(request: dict) -> str:
    """The program the host sends for one primitive, carrying the runner of this source tree."""
    installed = primitives.resources
    primitives.resources = _ThisTree()
    try:
        return primitives.runner_bootstrap(request)
    finally:
        primitives.resources = installed


def run_program(python: str, program: str, cwd: Path) -> subprocess.CompletedProcess:
    """Run a program as the sandbox's code channel would."""
    # On standard input, as a code channel sends it: a request may be larger
    # than one argument can be.
    return subprocess.run(
        [python, "-"],
        input=program.encode("utf-8"),
        cwd=str(cwd),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        timeout=60,
    )


def run_bootstrap(python: str, request: dict, cwd: Path) -> dict:
    """Run one primitive as the sandbox's code channel would; return its response."""
    completed = run_program(python, bootstrap_program(request), cwd)
    assert completed.returncode == 0, completed.stderr.decode()
    lines = [line for line in completed.stdout.decode().splitlines() if line.startswith("{")]
    assert len(lines) == 1, completed.stdout
    return json.loads(lines[0])


def interpreters() -> list:
    """This interpreter and every CPython 3 installed beside it, oldest first."""
    found = {sys.executable}
    if PYENV_VERSIONS.is_dir():
        for version in PYENV_VERSIONS.glob("3.*"):
            candidate = version / "bin" / "python"
            if candidate.exists():
                found.add(str(candidate))
    return sorted(found, key=_version_key)


def _version_key(python: str):
    completed = subprocess.run(
        [python, "-I", "-S", "-c", "import sys; print(sys.version_info[:3])"],
        stdout=subprocess.PIPE,
        check=True,
    )
    return ast.literal_eval(completed.stdout.decode()), python

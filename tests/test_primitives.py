"""Workspace primitive requests, the runner bootstrap and the response parsers."""

import ast
import base64
import binascii
import contextlib
import io
import json
import os
import subprocess
import sys
import zlib

import pydantic
import pytest

import vorn_sandbox.primitives as p
from vorn_sandbox.models import CommandResult, ExecutionStatus, WorkspaceFileWriteResult


def command(argv=("ls", "-l"), **overrides):
    options = dict(cwd_components=None, env=None, env_allowlist=[], max_output_bytes=1048576, timeout=None,
                   workspace_root=None)
    options.update(overrides)
    return p.build_command_payload(list(argv) if isinstance(argv, tuple) else argv, **options)


def file_write(data=b"hello", path="notes/a.txt", **overrides):
    options = dict(max_bytes=16, overwrite=False, workspace_root=None)
    options.update(overrides)
    return p.build_file_write_payload(path, data, **options)


# ---- requests -----------------------------------------------------------------------------------


def test_command_request_defaults_and_key_order():
    argv, allowlist = ["ls", "-l"], ["PATH"]
    request = p.build_command_payload(argv, cwd_components=None, env=None, env_allowlist=allowlist,
                                      max_output_bytes=1048576, timeout=None, workspace_root=None)
    assert list(request) == ["argv", "cwd_components", "env", "env_allowlist", "max_output_bytes", "operation",
                             "timeout", "workspace_root", "version"]
    assert request == {"argv": ["ls", "-l"], "cwd_components": [], "env": {}, "env_allowlist": ["PATH"],
                       "max_output_bytes": 1048576, "operation": "command", "timeout": 30.0,
                       "workspace_root": None, "version": 1}
    assert request["argv"] is argv and request["env_allowlist"] is allowlist
    assert type(request["timeout"]) is float


@pytest.mark.parametrize("env", [None, {}])
def test_empty_env_is_sent_as_a_fresh_object(env):
    request = command(env=env)
    assert request["env"] == {} and request["env"] is not env


def test_values_the_host_does_not_check_pass_unchanged():
    env = {"A": "1"}
    request = command(argv=[], env=env, max_output_bytes=-1, timeout=-5, workspace_root="")
    assert request["argv"] == [] and request["env"] is env
    assert (request["max_output_bytes"], request["timeout"], request["workspace_root"]) == (-1, -5, "")
    assert command(max_output_bytes=0, timeout=0)["timeout"] == 0


@pytest.mark.parametrize("components, sent", [
    (("a", "b"), ["a", "b"]),
    (["a"], ["a"]),
    (("...", "a b", " ", "a\\b"), ["...", "a b", " ", "a\\b"]),
])
def test_accepted_working_directory_components(components, sent):
    request = command(cwd_components=components)
    assert request["cwd_components"] == sent and request["cwd_components"] is not components


@pytest.mark.parametrize("components, message", [
    ("a", "cwd_components must be a sequence of strings"),
    (("a", 1), "cwd_components must be a sequence of strings"),
    (("..", 1), "cwd_components must be a sequence of strings"),
    ({"a"}, "cwd_components must be a sequence of strings"),
    (("",), "cwd_components must be validated workspace-relative names"),
    ((".",), "cwd_components must be validated workspace-relative names"),
    (("a", ".."), "cwd_components must be validated workspace-relative names"),
    (("a/b",), "cwd_components must be validated workspace-relative names"),
    (("/a",), "cwd_components must be validated workspace-relative names"),
    (("a\0b",), "cwd_components must be validated workspace-relative names"),
])
def test_refused_working_directory_components(components, message):
    with pytest.raises(ValueError) as caught:
        command(cwd_components=components)
    assert str(caught.value) == message


def test_the_output_limit_is_checked_before_the_components():
    with pytest.raises(ValueError) as caught:
        command(max_output_bytes=1048577, cwd_components=("..",))
    assert str(caught.value) == "max_output_bytes must not exceed 1048576"


@pytest.mark.parametrize("timeout, error, message", [
    (float("nan"), ValueError, "timeout must not be NaN"),
    ("10", TypeError, "timeout must be a real number or None, not str"),
])
def test_a_timeout_that_is_no_limit_or_number_is_refused(timeout, error, message):
    with pytest.raises(error) as caught:
        command(timeout=timeout)
    assert str(caught.value) == message


def test_file_write_request():
    request = file_write(b"\x00\xffhello", path="../x", max_bytes=7, overwrite=True, workspace_root="/w")
    assert list(request) == ["data_b64", "max_bytes", "operation", "overwrite", "path", "workspace_root", "version"]
    assert request == {"data_b64": "AP9oZWxsbw==", "max_bytes": 7, "operation": "file_write", "overwrite": True,
                       "path": "../x", "workspace_root": "/w", "version": 1}
    assert file_write(b"")["data_b64"] == ""
    assert file_write(b"0123456789", max_bytes=10)["max_bytes"] == 10


@pytest.mark.parametrize("data, max_bytes, message", [
    (b"0123456789", 9, "data exceeds configured write limit of 9 bytes"),
    (b"x", 16777217, "max_bytes must not exceed 16777216"),
])
def test_refused_file_writes(data, max_bytes, message):
    with pytest.raises(ValueError) as caught:
        file_write(data, max_bytes=max_bytes)
    assert str(caught.value) == message


@pytest.mark.parametrize("build", [lambda: command(max_output_bytes=None), lambda: file_write(max_bytes=None)])
def test_a_limit_that_is_not_a_number_is_a_type_error(build):
    with pytest.raises(TypeError):
        build()


# ---- bootstrap ------------------------------------------------------------------------------------

FAKE_RUNNER = '''"""Stands in for the runner — reports what the bootstrap gave it."""
import sys
_SEEN_AT_TOP = _RUNNER_SOURCE
_RUNNER_SOURCE = None


def run_primitive(params):
    return {"name": __name__, "file": __file__, "preset": _SEEN_AT_TOP, "source": _RUNNER_SOURCE,
            "registered": __name__ in sys.modules, "params": params}
'''


class FakeResources:
    """importlib.resources as the module uses it, serving one text."""

    def __init__(self, text):
        self.text = text
        self.reads = []

    def files(self, package):
        return self.Traversable(self, package)

    class Traversable:
        def __init__(self, owner, package):
            self.owner, self.package = owner, package

        def joinpath(self, name):
            self.name = name
            return self

        def read_text(self, encoding):
            self.owner.reads.append((self.package, self.name, encoding))
            return self.owner.text


@pytest.fixture
def fake_runner(monkeypatch):
    resources = FakeResources(FAKE_RUNNER)
    monkeypatch.setattr(p, "resources", resources)
    return resources


def embedded_text(code):
    """The runner text that a bootstrap program carries."""
    calls = [node for node in ast.walk(ast.parse(code)) if isinstance(node, ast.Call)
             and isinstance(node.func, ast.Attribute) and node.func.attr == "b64decode"]
    assert len(calls) == 1
    return zlib.decompress(base64.b64decode(ast.literal_eval(calls[0].args[0]), validate=True)).decode("utf-8")


def run_bootstrap(code, cwd):
    """Runs a program as a code session would, in a fresh interpreter that cannot see the package."""
    done = subprocess.run([sys.executable, "-I", "-c", code], cwd=cwd, capture_output=True, text=True, check=True)
    assert done.stderr == ""
    return done.stdout


def test_bootstrap_text_shape(fake_runner):
    code = p.runner_bootstrap(command())
    assert code.startswith("\nimport base64\n") and code.endswith("\n")
    assert [type(node).__name__ for node in ast.parse(code).body][:4] == ["Import", "Try", "Assign", "Assign"]
    assert "'vorn_sandbox_primitive_runner'" in code and code.count("'vorn_sandbox_primitive_runner.py'") == 2
    assert "_module_globals['run_primitive'](_request)" in code
    assert fake_runner.reads == [("vorn_sandbox", "primitive_runner.py", "utf-8")]
    p.runner_bootstrap(command())
    assert len(fake_runner.reads) == 2


def test_bootstrap_runs_the_runner_text_and_prints_one_ascii_line(fake_runner, tmp_path):
    request = command(argv=["echo", "é — ✓"], workspace_root=None)
    out = run_bootstrap(p.runner_bootstrap(request), tmp_path)
    assert out.isascii() and out.endswith("\n") and out.count("\n") == 1
    answer = json.loads(out)
    assert answer["name"] == "vorn_sandbox_primitive_runner" and answer["file"] == "vorn_sandbox_primitive_runner.py"
    assert answer["preset"] == FAKE_RUNNER and answer["source"] == FAKE_RUNNER and answer["registered"] is False
    assert answer["params"] == {**request, "workspace_root": str(tmp_path)}


def test_a_session_compiles_a_runner_text_once_and_a_changed_one_afresh(monkeypatch, tmp_path):
    session = {"__name__": "__main__"}  # a code session's namespace, kept from call to call
    compiled = []

    def counting_compile(source, *rest):
        compiled.append(source)
        return compile(source, *rest)

    session["compile"] = counting_compile

    def run(text):
        monkeypatch.setattr(p, "resources", FakeResources(text))
        with contextlib.redirect_stdout(io.StringIO()) as out:
            exec(p.runner_bootstrap(command(workspace_root=str(tmp_path))), session)
        return json.loads(out.getvalue())["source"]

    assert [run(FAKE_RUNNER), run(FAKE_RUNNER)] == [FAKE_RUNNER] * 2 and compiled == [FAKE_RUNNER]
    changed = FAKE_RUNNER + "CHANGED = True\n"
    assert run(changed) == changed and compiled == [FAKE_RUNNER, changed]
    session["_runner_compiled"] = "left by a cell"
    assert run(FAKE_RUNNER) == FAKE_RUNNER and compiled[-1] == FAKE_RUNNER


def test_an_empty_workspace_root_reaches_the_runner_unchanged(fake_runner, tmp_path):
    out = run_bootstrap(p.runner_bootstrap(file_write(workspace_root="")), tmp_path)
    assert json.loads(out)["params"]["workspace_root"] == ""


HOSTILE = ["'''", '"""', "\\", "')\nimport os; os._exit(3)\n#", "\r\u2028\x00", "{}{0}%s", "\udcff é"]


def test_no_request_value_changes_the_program_code(fake_runner, tmp_path):
    def shape(code):
        tree = ast.parse(code)
        for node in ast.walk(tree):
            if isinstance(node, ast.Constant):
                node.value = None
        return ast.dump(tree)

    plain = command()
    hostile = command(argv=HOSTILE, env={k: k for k in HOSTILE}, cwd_components=("a'b", 'c"d'),
                      workspace_root=HOSTILE[3])
    assert shape(p.runner_bootstrap(hostile)) == shape(p.runner_bootstrap(plain))
    answer = json.loads(run_bootstrap(p.runner_bootstrap(hostile), tmp_path))
    assert answer["params"] == hostile


@pytest.mark.parametrize("value", [b"bytes", {"a set"}])
def test_a_request_without_json_form_fails_before_the_runner_is_read(fake_runner, value):
    with pytest.raises(TypeError):
        p.runner_bootstrap(command(env={"A": value}))
    assert fake_runner.reads == []


def installed_runner():
    return (p.resources.files("vorn_sandbox") / "primitive_runner.py").read_text(encoding="utf-8")


def test_the_installed_runner_is_embedded_compressed():
    source = installed_runner()
    code = p.runner_bootstrap(command())
    assert embedded_text(code) == source
    assert len(code) < len(source) // 2


# Runs the program on standard input twice as a kernel runs a cell, with
# history on; reports what each run printed, the runner text the runner was
# left with and the sizes of the texts the kernel keeps for the two cells.
KERNEL = """
import contextlib, io, json, linecache, sys
from IPython.core.interactiveshell import InteractiveShell
shell = InteractiveShell.instance()
cell = sys.stdin.read()
printed = []
for _ in range(2):
    with contextlib.redirect_stdout(io.StringIO()) as out:
        shell.run_cell(cell, store_history=True).raise_error()
    printed.append(out.getvalue())
history = shell.history_manager
kept = history.input_hist_raw[1:] + history.input_hist_parsed[1:]
kept += ["".join(entry[2]) for name, entry in linecache.cache.items() if name.startswith("<ipython-input-")]
report = {"printed": printed, "source": shell.user_ns["_module_globals"]["_RUNNER_SOURCE"], "kept": [len(t) for t in kept]}
print(json.dumps(report))
"""


def test_a_kernel_runs_the_cell_and_keeps_only_its_compressed_form(tmp_path):
    code = p.runner_bootstrap(command(argv=["true"], env_allowlist=["PATH"], workspace_root=str(tmp_path)))
    done = subprocess.run([sys.executable, "-I", "-c", KERNEL], input=code, cwd=tmp_path, capture_output=True,
                          text=True, env={**os.environ, "IPYTHONDIR": str(tmp_path / "ipython")}, check=True)
    report = json.loads(done.stdout)
    for printed in report["printed"]:
        assert printed.count("\n") == 1 and json.loads(printed)["status"] == "success"
    source = installed_runner()
    assert report["source"] == source
    assert len(report["kept"]) == 6 and max(report["kept"]) < len(source) // 2


# ---- responses --------------------------------------------------------------------------------------

DEFAULTS = dict(duration_ms=None, error="", exit_code=0, status=ExecutionStatus.SUCCESS, stderr="",
                stderr_byte_count=0, stderr_captured_byte_count=0, stderr_truncated=False,
                stderr_byte_count_complete=True, stdout="", stdout_byte_count=0, stdout_captured_byte_count=0,
                stdout_truncated=False, stdout_byte_count_complete=True, timed_out=False)


def b64(raw):
    return base64.b64encode(raw).decode("ascii")


@pytest.mark.parametrize("response, expected", [
    ({"status": "success"}, {}),
    ({"status": "timeout"}, dict(status=ExecutionStatus.TIMEOUT, exit_code=None)),
    ({"status": "timeout", "exit_code": -9}, dict(status=ExecutionStatus.TIMEOUT, exit_code=-9)),
    ({}, dict(status=ExecutionStatus.ERROR, exit_code=1)),
    ({"status": "SUCCESS"}, dict(status=ExecutionStatus.ERROR, exit_code=1)),
    ({"status": None}, dict(status=ExecutionStatus.ERROR, exit_code=1)),
    ({"status": "error", "exit_code": 0}, dict(status=ExecutionStatus.ERROR, exit_code=0)),
    ({"ok": False, "status": "error", "error": "ValueError: argv must not be empty"},
     dict(status=ExecutionStatus.ERROR, exit_code=1, error="ValueError: argv must not be empty")),
    ({"status": "error", "error": "a\nb\n"}, dict(status=ExecutionStatus.ERROR, exit_code=1, error="a b")),
    ({"status": "error", "error": " \ta\r\tb\n"}, dict(status=ExecutionStatus.ERROR, exit_code=1, error="a\r\tb")),
    ({"status": "success", "stdout_b64": b64(b"hi"), "stderr_b64": b64(b"\xffhi")},
     dict(stdout="hi", stderr="\ufffdhi")),
    ({"status": "success", "stdout_truncated": "false", "stdout_byte_count": "12",
      "stderr_captured_byte_count": 3.9, "stderr_byte_count_complete": 0},
     dict(stdout_truncated=True, stdout_byte_count=12, stderr_captured_byte_count=3,
          stderr_byte_count_complete=False)),
    ({"status": "success", "timed_out": True, "duration_ms": 15, "ok": "ignored"},
     dict(timed_out=True, duration_ms=15)),
])
def test_command_response(response, expected):
    result = p.parse_command_response(("ls", "-l"), response)
    assert result == CommandResult(argv=("ls", "-l"), **{**DEFAULTS, **expected})
    assert result.status is (expected.get("status", ExecutionStatus.SUCCESS))


@pytest.mark.parametrize("response, error", [
    ({"status": "success", "stdout_b64": "aGk"}, binascii.Error),
    ({"status": "success", "stdout_b64": "aG k="}, binascii.Error),
    ({"status": "success", "stderr_b64": None}, TypeError),
    ({"status": "success", "stdout_byte_count": None}, TypeError),
    ({"status": "success", "stdout_byte_count": "1.5"}, ValueError),
    ({"status": "success", "duration_ms": "soon"}, pydantic.ValidationError),
])
def test_malformed_command_response(response, error):
    with pytest.raises(error):
        p.parse_command_response(("ls",), response)


def test_write_response_carries_the_request_path():
    result = p.parse_write_response("notes/a.txt", {"ok": True, "bytes_written": 5, "overwritten": False,
                                                    "path": "other"})
    assert result == WorkspaceFileWriteResult(bytes_written=5, duration_ms=None, overwritten=False, path="notes/a.txt")
    loose = p.parse_write_response("a", {"ok": 1, "bytes_written": "5", "overwritten": 1, "duration_ms": 4})
    assert (loose.bytes_written, loose.overwritten, loose.duration_ms) == (5, True, 4)


@pytest.mark.parametrize("response, message", [
    ({}, "primitive write failed"),
    ({"ok": False, "error": ""}, ""),
    ({"ok": False, "status": "error", "error": "ValueError: path escapes\n"}, "ValueError: path escapes"),
    ({"ok": 0, "bytes_written": 5, "overwritten": False}, "primitive write failed"),
])
def test_failed_write_response(response, message):
    with pytest.raises(ValueError) as caught:
        p.parse_write_response("a", response)
    assert type(caught.value) is ValueError and str(caught.value) == message


@pytest.mark.parametrize("missing", ["bytes_written", "overwritten"])
def test_write_response_without_a_required_key(missing):
    response = {"ok": True, "bytes_written": 5, "overwritten": False}
    del response[missing]
    with pytest.raises(KeyError, match=missing):
        p.parse_write_response("a", response)


def test_the_runner_text_is_read_again_only_when_its_file_changed(monkeypatch, tmp_path):
    runner = tmp_path / "primitive_runner.py"

    class OnDisk:
        """importlib.resources locating the runner in tmp_path."""

        def files(self, package):
            return tmp_path

    def embedded():
        return embedded_text(p.runner_bootstrap(command()))

    monkeypatch.setattr(p, "resources", OnDisk())
    runner.write_text("first = 1\n")
    assert embedded() == "first = 1\n"
    stat = runner.stat()
    runner.write_text("other = 2\n")  # same size, a new modification time
    os.utime(runner, ns=(stat.st_atime_ns, stat.st_mtime_ns + 1_000_000))
    assert embedded() == "other = 2\n"
    replacement = tmp_path / "next.py"
    replacement.write_text("third = 3\n")
    os.utime(replacement, ns=(stat.st_atime_ns, stat.st_mtime_ns + 1_000_000))
    replacement.replace(runner)  # same size and time, another file
    assert embedded() == "third = 3\n"
    assert embedded() == "third = 3\n"

"""The entry point, and whole primitives sent through the bootstrap program."""

import ast
import os
import sys

import pytest

from primitive_runner_harness import (
    OLDEST_PYTHON,
    RUNNER_PATH,
    Runner,
    bootstrap_program,
    command_request,
    interpreters,
    output,
    process_alive,
    run_bootstrap,
    run_program,
    runner_source,
    write_request,
)


@pytest.mark.parametrize(
    "request_, error",
    [
        ({"version": 2}, "ValueError: unsupported primitive protocol version: 2"),
        ({}, "ValueError: unsupported primitive protocol version: None"),
        ({"version": "1"}, "ValueError: unsupported primitive protocol version: 1"),
        (
            {"version": 1, "operation": "File_Write"},
            "ValueError: unsupported primitive operation: File_Write",
        ),
        ({"version": 1}, "ValueError: unsupported primitive operation: None"),
        ({"version": 1, "operation": "command"}, "KeyError: 'argv'"),
    ],
)
def test_refused_requests_come_back_as_the_error_response(runner, request_, error):
    assert runner.run_primitive(request_) == {"ok": False, "status": "error", "error": error}


def test_a_request_without_lookup_is_an_error_response(runner):
    assert runner.run_primitive(["version", 1])["error"].startswith("AttributeError: ")


def test_version_one_as_a_float_is_accepted(runner, workspace):
    request = dict(command_request(workspace, ["true"]), version=1.0)

    assert runner.run_primitive(request)["status"] == "success"


def section_definitions(runner, names) -> set:
    """The names that the sections `names` of the runner's text bind."""
    defined = set()
    for name in names:
        for node in ast.parse(runner._helper_section(runner_source(), name)).body:
            if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
                defined.add(node.name)
            elif isinstance(node, ast.Assign):
                defined |= {target.id for target in node.targets}
    return defined


@pytest.mark.parametrize(
    "operation, sections",
    [("file_write", ["restricted file write"]), ("command", ["command", "command outcome"])],
)
def test_a_call_defines_the_code_of_its_operation_alone(runner, workspace, operation, sections):
    if operation == "file_write":
        request = write_request(workspace, "f", b"data")
    else:
        request = command_request(workspace, ["true"])
    before = set(runner.namespace)

    response = runner.run_primitive(request)

    assert response["status"] == "success", response
    assert set(runner.namespace) - before == section_definitions(runner, sections)


def test_interrupts_are_not_turned_into_responses(runner, workspace, monkeypatch):
    def interrupted(params):
        raise KeyboardInterrupt

    monkeypatch.setitem(runner.namespace, "run_command", interrupted)

    with pytest.raises(KeyboardInterrupt):
        runner.run_primitive(command_request(workspace, ["true"]))


@pytest.mark.parametrize("python", interpreters())
def test_whole_primitives_on_every_interpreter(python, workspace):
    (workspace / "sub").mkdir()
    null_root = dict(write_request(None, "sub/new.txt", "caf\u00e9".encode()), workspace_root=None)

    written = run_bootstrap(python, null_root, cwd=workspace)
    refused = run_bootstrap(python, write_request(workspace, "../escape", b"x"), cwd=workspace)
    listed = run_bootstrap(python, command_request(workspace, ["ls"], cwd=["sub"]), cwd=workspace)
    under_a_file = run_bootstrap(python, write_request(workspace, "sub/new.txt/x", b"x"), cwd=workspace)
    missing_cwd = run_bootstrap(python, command_request(workspace, ["ls"], cwd=["sub", "gone"]), cwd=workspace)
    escaping = command_request(workspace, ["sh", "-c", 'echo x > "$1/escape"', "sh", str(workspace.parent)])
    confined = run_bootstrap(python, escaping, cwd=workspace)
    timed_out = run_bootstrap(python, command_request(workspace, ["sleep", "30"], timeout=0.3), cwd=workspace)
    escape = "setsid sh -c 'echo $$ > pid; exec sleep 30' >/dev/null 2>&1 & while [ ! -s pid ]; do sleep 0.01; done"
    escaped = run_bootstrap(python, command_request(workspace, ["sh", "-c", escape]), cwd=workspace)
    many = ["sh", "-c", "echo $#", "sh"] + ["a" * 100] * 2000
    counted = run_bootstrap(python, command_request(workspace, many), cwd=workspace)

    assert written["ok"] is True and written["path"] == "sub/new.txt"
    assert (workspace / "sub" / "new.txt").read_bytes() == "caf\u00e9".encode()
    assert refused == {
        "ok": False,
        "status": "error",
        "error": "ValueError: path must remain below the workspace root: ../escape",
    }
    assert not (workspace.parent / "escape").exists()
    assert (listed["status"], output(listed)) == ("success", b"new.txt\n")
    assert under_a_file["error"] == "ValueError: workspace path component is not a directory: sub/new.txt"
    assert missing_cwd["error"] == "FileNotFoundError: [Errno 2] No such file or directory: 'sub/gone'"
    assert confined["status"] == "error" and b"Permission denied" in output(confined, "stderr")
    assert (timed_out["status"], timed_out["exit_code"]) == ("timeout", -9)
    assert escaped["status"] == "success" and not process_alive(int((workspace / "pid").read_text()))
    assert output(counted) == b"2000\n"


@pytest.mark.parametrize("python", interpreters())
def test_an_interpreter_without_zlib_is_told_so_and_gets_no_response(python, workspace):
    program = "import sys\nsys.modules['zlib'] = None\n" + bootstrap_program(write_request(workspace, "f", b"x"))

    completed = run_program(python, program, cwd=workspace)

    assert (completed.returncode, completed.stdout) == (1, b"")
    assert completed.stderr.decode().splitlines()[-1] == "ImportError: the primitive runner needs the zlib module"
    assert os.listdir(str(workspace)) == []


@pytest.mark.skipif(not OLDEST_PYTHON.exists(), reason="oldest interpreter not installed")
def test_the_oldest_interpreter_needs_utf8_names_from_its_locale(workspace):
    # With the helpers' empty environment it falls back to ASCII file names.
    response = run_bootstrap(str(OLDEST_PYTHON), write_request(workspace, "caf\u00e9", b"x"), cwd=workspace)

    assert response["error"].startswith("UnicodeEncodeError: ")
    assert os.listdir(str(workspace)) == []


def test_a_runner_started_from_its_file_ships_that_file(workspace):
    loaded = Runner(runner_source(), file_name=str(RUNNER_PATH), preset=False)

    response = loaded.run_primitive(write_request(workspace, "f", b"data"))

    assert response["ok"] is True
    assert (workspace / "f").read_bytes() == b"data"


def test_a_write_in_this_process_needs_no_runner_source(workspace):
    # Its file name is relative, so the runner cannot read its own text.
    loaded = Runner(runner_source(), preset=False)

    response = loaded.run_file_write(write_request(workspace, "f", b"data"))

    assert response["ok"] is True
    assert (workspace / "f").read_bytes() == b"data"


def test_standard_output_holds_only_the_response(workspace):
    # run_bootstrap insists on exactly one line that begins with "{".
    request = command_request(workspace, ["sh", "-c", "echo '{not json'; echo '{' >&2"])

    response = run_bootstrap(sys.executable, request, cwd=workspace)

    assert (output(response), output(response, "stderr")) == (b"{not json\n", b"{\n")

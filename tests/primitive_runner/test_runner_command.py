"""Command execution through the confined command helper."""

import _thread
import base64
import ctypes
import json
import os
import signal
import sys
import threading
import time

import pytest

from primitive_runner_harness import (
    command_request,
    open_descriptors,
    output,
    process_alive,
    run_with_runner,
    wait_until,
)

HOST_KEYS = {
    "status",
    "error",
    "exit_code",
    "duration_ms",
    "timed_out",
    "stdout_b64",
    "stdout_byte_count",
    "stdout_captured_byte_count",
    "stdout_truncated",
    "stdout_byte_count_complete",
    "stderr_b64",
    "stderr_byte_count",
    "stderr_captured_byte_count",
    "stderr_truncated",
    "stderr_byte_count_complete",
}


@pytest.fixture
def run(runner, workspace):
    def call(argv, **options):
        return runner.run_primitive(command_request(workspace, argv, **options))

    return call


@pytest.mark.parametrize(
    "chunks, kept, captured, observed, truncated",
    [
        ([b"abc", b"defg"], b"abcd", 4, 7, True),
        ([b"abc", b"defg", b""], b"abcd", 4, 7, True),
        ([b"abcd"], b"abcd", 4, 4, False),
        ([], b"", 0, 0, False),
        ([b"", b"ab"], b"ab", 2, 2, False),
    ],
)
def test_bounded_capture(command_runner, chunks, kept, captured, observed, truncated):
    capture = command_runner._BoundedCapture(4)
    for chunk in chunks:
        capture.append(chunk)

    assert (capture.value(), capture.captured, capture.observed, capture.truncated) == (
        kept,
        captured,
        observed,
        truncated,
    )


INHERITED = {"PATH": "/bin", "HOME": "/root", "SECRET": "s"}


@pytest.mark.parametrize(
    "overrides, allowlist, expected",
    [
        ({}, ["PATH", "MISSING"], {"PATH": "/bin"}),
        ({"PATH": "/usr/bin"}, ["PATH"], {"PATH": "/usr/bin"}),
        ({"9LIVES": "x", "A_b": ""}, [], {"9LIVES": "x", "A_b": ""}),
        ({}, [], {}),
    ],
)
def test_child_environment(command_runner, overrides, allowlist, expected):
    assert command_runner._child_environment(INHERITED, overrides, allowlist) == expected


@pytest.mark.parametrize(
    "overrides, allowlist, message",
    [
        ({}, ("PATH",), "env must be a mapping and env_allowlist must be a list"),
        (None, [], "env must be a mapping and env_allowlist must be a list"),
        ({}, [1], "environment allowlist entries must be strings"),
        ({"A": 1}, [], "environment keys and values must be strings"),
        ({"": "x"}, [], "environment keys and values must be non-empty strings without NUL"),
        ({"A": "x\0"}, [], "environment keys and values must be non-empty strings without NUL"),
        ({"A-B": "x"}, [], "environment key contains unsupported characters: A-B"),
        ({"A B": "x"}, [], "environment key contains unsupported characters: A B"),
        ({"\u00c4": "x"}, [], "environment key contains unsupported characters: \u00c4"),
    ],
)
def test_child_environment_refusals(command_runner, overrides, allowlist, message):
    with pytest.raises(ValueError) as caught:
        command_runner._child_environment(INHERITED, overrides, allowlist)

    assert str(caught.value) == message


def test_remaining_timeout(runner):
    assert runner._remaining_timeout(None) is None
    assert runner._remaining_timeout(time.monotonic() - 5) == 0.0
    assert 9 < runner._remaining_timeout(time.monotonic() + 10) <= 10


def test_success_response(run):
    response = run(["sh", "-c", "printf out; printf err >&2"])

    assert set(response) == HOST_KEYS
    assert (response["status"], response["exit_code"], response["timed_out"], response["error"]) == (
        "success",
        0,
        False,
        "",
    )
    assert (output(response), output(response, "stderr")) == (b"out", b"err")
    assert (response["stdout_byte_count"], response["stdout_captured_byte_count"]) == (3, 3)
    assert response["stdout_byte_count_complete"] and response["stderr_byte_count_complete"]
    assert not response["stdout_truncated"] and isinstance(response["duration_ms"], int)


def test_failure_keeps_the_exit_code(run):
    response = run(["sh", "-c", "exit 3"])

    assert (response["status"], response["exit_code"], response["error"]) == (
        "error",
        3,
        "command exited with code 3",
    )


def test_output_beyond_the_limit_is_counted_not_kept(run):
    response = run(["sh", "-c", "head -c 100000 /dev/zero; printf abc >&2"], limit=10)

    assert output(response) == bytes(10)
    assert (response["stdout_byte_count"], response["stdout_captured_byte_count"]) == (100000, 10)
    assert response["stdout_truncated"] and response["stdout_byte_count_complete"]
    assert (output(response, "stderr"), response["stderr_truncated"]) == (b"abc", False)


def test_working_directory_below_the_root(run, workspace):
    (workspace / "a" / "b").mkdir(parents=True)

    response = run(["pwd"], cwd=["a", "b"])

    assert output(response) == str(workspace / "a" / "b").encode() + b"\n"


@pytest.mark.parametrize(
    "cwd, error",
    [
        (["missing"], "FileNotFoundError: [Errno 2] No such file or directory: 'missing'"),
        (["dir", "missing"], "FileNotFoundError: [Errno 2] No such file or directory: 'dir/missing'"),
        (["link"], "OSError: [Errno 40] Too many levels of symbolic links: 'link'"),
        (["file"], "NotADirectoryError: [Errno 20] Not a directory: 'file'"),
        (["file", "below"], "NotADirectoryError: [Errno 20] Not a directory: 'file/below'"),
    ],
)
def test_a_bad_working_directory_is_refused_before_launch(
    runner, run, workspace, outside, cwd, error, monkeypatch
):
    os.symlink(str(outside), str(workspace / "link"))
    (workspace / "file").write_bytes(b"")
    (workspace / "dir").mkdir()
    monkeypatch.setitem(runner.namespace, "_spawn_process", None)

    response = run(["pwd"], cwd=cwd)

    assert (response["status"], response["error"]) == ("error", error)


def test_environment_is_exactly_the_allowlist_and_overrides(run, monkeypatch):
    monkeypatch.setenv("SHARED", "from-session")
    monkeypatch.setenv("PRIVATE", "hidden")

    response = run(["/usr/bin/env"], allowlist=["SHARED", "ABSENT"], env={"EXTRA": "1"})

    assert sorted(output(response).decode().splitlines()) == ["EXTRA=1", "SHARED=from-session"]


def test_without_path_the_default_search_path_applies(run):
    response = run(["env"], allowlist=[])

    assert (response["status"], output(response)) == ("success", b"")


def test_output_can_be_discarded_into_the_null_device(run):
    response = run(["sh", "-c", "echo hidden >/dev/null 2>/dev/null; echo shown"])

    assert (output(response), output(response, "stderr")) == (b"shown\n", b"")


def test_a_missing_program_fails_in_the_helper(run):
    response = run(["no-such-program-here"])

    assert (response["status"], response["exit_code"]) == ("error", 1)
    assert b"FileNotFoundError" in output(response, "stderr")


def test_a_timeout_kills_the_command(run):
    started = time.monotonic()

    response = run(["sh", "-c", "printf before; exec sleep 30"], timeout=0.3)

    assert time.monotonic() - started < 3
    assert (response["status"], response["timed_out"], response["exit_code"]) == ("timeout", True, -9)
    assert response["error"] == "command timed out after 0.3 seconds"
    assert output(response) == b"before"
    assert response["stdout_byte_count_complete"] and response["stderr_byte_count_complete"]


@pytest.mark.parametrize("timeout", [0, -5])
def test_no_deadline_runs_to_completion(run, timeout):
    response = run(["sh", "-c", "sleep 0.2; echo done"], timeout=timeout)

    assert (response["status"], output(response)) == ("success", b"done\n")


def test_a_huge_finite_timeout_is_honoured(run):
    response = run(["sh", "-c", "sleep 0.1; echo done"], timeout=1e12)

    assert (response["status"], output(response)) == ("success", b"done\n")


def test_a_launch_overtaken_by_the_deadline_is_a_timeout(runner, run, monkeypatch):
    monkeypatch.setitem(runner.namespace, "_after_popen", lambda process: time.sleep(0.5))

    response = run(["true"], timeout=0.1)

    assert (response["status"], response["timed_out"], response["exit_code"]) == ("timeout", True, None)
    # Nothing of its output was read.
    assert not response["stdout_byte_count_complete"] and not response["stderr_byte_count_complete"]


def test_a_failure_after_launch_kills_the_command(runner, run, workspace, monkeypatch):
    def broken(selector, events, buffer):
        raise RuntimeError("reader broke")

    monkeypatch.setitem(runner.namespace, "_read_events", broken)
    before = open_descriptors()

    response = run(["sh", "-c", "echo $$ > pid; echo ready; exec sleep 30"])

    assert response == {"ok": False, "status": "error", "error": "RuntimeError: reader broke"}
    pid = int((workspace / "pid").read_text())
    assert wait_until(lambda: not process_alive(pid))
    assert open_descriptors() == before


def test_background_work_dies_with_the_command(run, workspace):
    response = run(["sh", "-c", "sleep 60 >/dev/null 2>&1 & echo $! > bg"])

    assert response["status"] == "success"
    assert wait_until(lambda: not process_alive(int((workspace / "bg").read_text())))


def test_no_descriptor_outlives_the_call(run):
    before = open_descriptors()

    run(["sh", "-c", "echo x"])
    run(["sh", "-c", "sleep 5"], timeout=0.2)

    assert open_descriptors() == before


@pytest.mark.parametrize(
    "change, error",
    [
        ({"argv": []}, "ValueError: argv must be a non-empty sequence of strings"),
        ({"argv": ("echo",)}, "ValueError: argv must be a non-empty sequence of strings"),
        ({"argv": ["echo", 1]}, "ValueError: argv must be a non-empty sequence of strings"),
        ({"argv": ["echo", "a\0b"]}, "ValueError: argv must not contain NUL"),
        ({"cwd_components": "a"}, "ValueError: cwd_components must be a sequence of strings"),
        ({"cwd_components": [".."]}, "ValueError: cwd_components must be validated workspace-relative names"),
        ({"env": None}, "ValueError: env must be a mapping and env_allowlist must be a list"),
        ({"max_output_bytes": 0}, "ValueError: max_output_bytes must be a positive integer"),
        ({"max_output_bytes": 1048577}, "ValueError: max_output_bytes must not exceed 1048576"),
        ({"timeout": True}, "ValueError: timeout must be a number"),
        ({"timeout": float("inf")}, "ValueError: timeout must be finite"),
        ({"workspace_root": None}, "TypeError: "),
        ({"workspace_root": "/nonexistent/root"}, "FileNotFoundError: "),
    ],
)
def test_request_refusals(runner, workspace, change, error):
    request = dict(command_request(workspace, ["echo", "x"]), **change)

    response = runner.run_primitive(request)

    assert list(response) == ["ok", "status", "error"]
    assert response["error"].startswith(error)


def test_a_root_that_is_a_file_is_named_as_sent(runner, tmp_path):
    (tmp_path / "file").write_bytes(b"")

    response = runner.run_primitive(command_request(str(tmp_path / "file"), ["true"]))

    assert response["error"] == "ValueError: workspace root is not a directory: " + str(tmp_path / "file")


def test_a_root_through_a_link_or_home_is_resolved(runner, workspace, tmp_path, monkeypatch):
    os.symlink(str(workspace), str(tmp_path / "via-link"))
    monkeypatch.setenv("HOME", str(tmp_path))

    for root in ("~/via-link", str(tmp_path / "via-link")):
        response = runner.run_primitive(command_request(root, ["pwd"]))
        assert output(response) == str(workspace).encode() + b"\n"


@pytest.mark.parametrize(
    "argv, error",
    [
        ([], "ValueError: argv must be a non-empty sequence of strings"),
        (["true"], "ValueError: platform cannot safely confine command working directories"),
    ],
)
def test_off_linux_the_command_is_refused_after_validation(runner, workspace, monkeypatch, argv, error):
    monkeypatch.setitem(runner.namespace, "_is_linux", lambda: False)

    assert runner.run_primitive(command_request(workspace, argv))["error"] == error


@pytest.mark.parametrize("abi", [lambda: 2, lambda: (_ for _ in ()).throw(ValueError("no landlock"))])
def test_without_landlock_nothing_is_launched(runner, workspace, monkeypatch, abi):
    monkeypatch.setitem(runner.namespace, "_landlock_abi", abi)
    monkeypatch.setitem(runner.namespace, "_spawn_process", None)

    response = runner.run_primitive(command_request(workspace, ["true"]))

    assert response["error"] == "ValueError: platform cannot safely confine command working directories"


def test_long_argument_vectors_run(run):
    # Together far above the kernel's limit for one argument, each of them small.
    arguments = ["%05d" % index + "a" * 95 for index in range(3000)]

    response = run(["sh", "-c", 'echo $#; echo "${3000}"', "sh"] + arguments)

    assert (response["status"], output(response)) == ("success", b"3000\n" + arguments[-1].encode() + b"\n")


def test_the_command_starts_with_default_signal_actions(run):
    # An inherited "ignore" would turn a closed pipe into write errors.
    response = run(["sh", "-c", "yes | head -n 1"])

    assert (response["status"], output(response), output(response, "stderr")) == ("success", b"y\n", b"")


def test_output_pipes_are_enlarged(run):
    code = "import fcntl; print(fcntl.fcntl(1, 1032), fcntl.fcntl(2, 1032))"

    response = run([sys.executable, "-I", "-c", code])

    assert output(response) == b"1048576 1048576\n"


# The runner's interpreter ends during the launch, or gives up on it and then ends.
DYING_SESSION = """
import json, os, time
request, how = json.loads(sys.argv[2]), sys.argv[3]
if how == "exits during the launch":
    runner["_after_popen"] = lambda process: os._exit(0)
else:
    runner["_after_popen"] = lambda process: time.sleep(0.5)
print(json.dumps(runner["run_primitive"](request)["status"]))
"""


@pytest.mark.parametrize("how", ["exits during the launch", "gives up and exits"])
def test_a_launch_left_behind_by_its_interpreter_runs_nothing(workspace, how):
    request = command_request(workspace, ["sh", "-c", "sleep 0.3; echo ran > marker"], timeout=0.05)

    completed = run_with_runner(DYING_SESSION, json.dumps(request), how)

    assert completed.stdout in (b"", b'"timeout"\n'), completed.stderr
    time.sleep(1.5)
    assert not (workspace / "marker").exists()


@pytest.fixture
def interruptible():
    """SIGINT raises KeyboardInterrupt, also in a suite started in the background (which ignores it)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def test_an_interrupted_launch_runs_nothing(runner, run, workspace, monkeypatch, interruptible):
    monkeypatch.setitem(runner.namespace, "_after_popen", lambda process: time.sleep(0.3))
    threading.Timer(0.1, _thread.interrupt_main).start()

    with pytest.raises(KeyboardInterrupt):
        run(["sh", "-c", "sleep 0.3; echo ran > marker"], timeout=10)

    time.sleep(1.5)
    assert not (workspace / "marker").exists()


SESSION_UNDER_ATTACK = """
import json, os, socket
request, name = json.loads(sys.argv[2]), sys.argv[3]
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind("\\0" + name)
listener.listen(1)
request["env"]["SESSION"] = str(os.getpid())
response = runner["run_primitive"](request)
print(json.dumps([response["status"], response["stdout_b64"]]))
"""
ATTACK_ON_THE_SESSION = (
    'for s in STOP KILL TERM INT; do kill -s $s "$SESSION" && echo "$s session"; '
    'kill -s $s "$PPID" && echo "$s helper"; done; '
    '"$PYTHON" -c "$CONNECT" "$ADDRESS"; exit 0'
)
CONNECT = (
    "import socket, sys\n"
    "try:\n"
    "    socket.socket(socket.AF_UNIX).connect(chr(0) + sys.argv[1])\n"
    "    print('connected')\n"
    "except PermissionError:\n"
    "    print('refused')\n"
)


def test_the_command_can_neither_signal_nor_reach_the_session(runner, workspace):
    if runner._landlock_abi() < 6:
        pytest.skip("the kernel cannot scope a Landlock domain")
    name = "vorn-sandbox-test-%d" % os.getpid()
    env = {"PYTHON": sys.executable, "ADDRESS": name, "CONNECT": CONNECT}
    request = command_request(workspace, ["sh", "-c", ATTACK_ON_THE_SESSION], env=env)

    completed = run_with_runner(SESSION_UNDER_ATTACK, json.dumps(request), name, timeout=30)

    assert completed.returncode == 0, completed.stderr.decode()
    status, stdout = json.loads(completed.stdout.decode())
    # Not one signal was delivered, and the session's socket stayed out of reach.
    assert (status, base64.b64decode(stdout)) == ("success", b"refused\n")


def test_the_runner_s_own_process_stays_as_it_was(run):
    run(["sh", "-c", "setsid sleep 30 >/dev/null 2>&1 &"])

    libc = ctypes.CDLL(None, use_errno=True)
    flag = ctypes.c_int(-1)
    assert libc.prctl(37, ctypes.byref(flag), 0, 0, 0) == 0  # PR_GET_CHILD_SUBREAPER
    assert flag.value == 0
    assert "NoNewPrivs:\t0" in open("/proc/self/status").read()

"""Deadline-bounded launch, group kill and drain of child processes."""

import json
import os
import selectors
import subprocess
import sys
import time

import pytest

from primitive_runner_harness import group_members, process_alive, settle_launches, wait_until

# The interpreter sets LC_CTYPE itself when it coerces the C locale.
REPORT = (
    "import json, os; env = dict(os.environ); env.pop('LC_CTYPE', None); "
    "print(json.dumps({'env': env, 'fds': sorted(int(fd) for fd in os.listdir('/proc/self/fd'))}))"
)


def setup_threads_done():
    return settle_launches(5.0)


def report(runner, **options):
    process = runner._spawn_process(
        [sys.executable, "-I", "-S", "-c", REPORT], deadline=None, stdout=subprocess.PIPE, **options
    )
    out, _ = process.communicate(timeout=30)
    return json.loads(out)


@pytest.fixture
def descriptors():
    opened = [os.open("/dev/null", os.O_RDONLY) for _ in range(2)]
    yield opened
    for fd in opened:
        os.close(fd)


def test_descriptors_are_duplicated_and_their_numbers_exported(runner, descriptors):
    env = {}

    child = report(
        runner,
        env=env,
        pass_fds=tuple(descriptors),
        pass_fd_env={"VORN_SANDBOX_ROOT_FD": 0, "VORN_SANDBOX_SOURCE_FD": 1},
    )

    root, source = int(child["env"]["VORN_SANDBOX_ROOT_FD"]), int(child["env"]["VORN_SANDBOX_SOURCE_FD"])
    assert set(child["env"]) == {"VORN_SANDBOX_ROOT_FD", "VORN_SANDBOX_SOURCE_FD"}
    assert {root, source}.isdisjoint(descriptors)
    assert {root, source} <= set(child["fds"])
    assert env == {}
    for fd in descriptors:
        os.fstat(fd)
    assert setup_threads_done()
    for fd in (root, source):
        if fd not in descriptors:
            with pytest.raises(OSError):
                os.fstat(fd)


def test_a_single_descriptor_is_exported_as_the_root(runner, descriptors):
    child = report(runner, env={}, pass_fds=(descriptors[0],))

    assert list(child["env"]) == ["VORN_SANDBOX_ROOT_FD"]


def test_without_an_environment_nothing_is_exported(runner, descriptors, monkeypatch):
    monkeypatch.setenv("INHERITED_MARK", "yes")

    child = report(runner, pass_fds=(descriptors[0],), pass_fd_env={"VORN_SANDBOX_ROOT_FD": 0})

    assert child["env"]["INHERITED_MARK"] == "yes"
    assert not [name for name in child["env"] if name.startswith("VORN_SANDBOX")]


def test_without_descriptors_the_export_is_dropped(runner):
    child = report(runner, env={}, pass_fd_env={"VORN_SANDBOX_ROOT_FD": 0})

    assert child["env"] == {}


def test_a_creation_error_reaches_the_caller(runner):
    with pytest.raises(FileNotFoundError):
        runner._spawn_process(["/nonexistent/program"], deadline=time.monotonic() + 10)


def test_a_position_outside_the_descriptors_fails_before_launch(runner, descriptors):
    with pytest.raises(IndexError):
        runner._spawn_process(
            ["true"], deadline=None, env={}, pass_fds=(descriptors[0],), pass_fd_env={"X": 1}
        )


def test_a_huge_finite_deadline_is_waited_for_in_slices(runner):
    process = runner._spawn_process(["true"], deadline=time.monotonic() + 1e12)

    assert process.wait(timeout=10) == 0


@pytest.fixture
def late_handoff(runner, monkeypatch):
    """Delay the hand-off so that the caller's deadline passes first."""
    created = []

    def slow(process):
        created.append(process)
        time.sleep(0.3)

    monkeypatch.setitem(runner.namespace, "_after_popen", slow)
    return created


def test_a_process_created_after_the_deadline_is_killed(runner, late_handoff):
    started = time.monotonic()

    with pytest.raises(subprocess.TimeoutExpired):
        runner._spawn_process(["sleep", "60"], deadline=time.monotonic() + 0.05, start_new_session=True)

    assert time.monotonic() - started < 1.5
    assert wait_until(lambda: late_handoff and late_handoff[0].returncode is not None)
    assert late_handoff[0].returncode == -9


def test_a_passed_deadline_times_out_at_once(runner):
    started = time.monotonic()

    with pytest.raises(subprocess.TimeoutExpired):
        runner._spawn_process(["sleep", "60"], deadline=time.monotonic() - 1, start_new_session=True)

    assert time.monotonic() - started < 1.5
    assert setup_threads_done()


def test_a_failing_setup_step_kills_the_process_and_reports(runner, monkeypatch):
    created = []

    def broken(process):
        created.append(process)
        raise RuntimeError("setup broke")

    monkeypatch.setitem(runner.namespace, "_after_popen", broken)

    with pytest.raises(RuntimeError, match="^setup broke$"):
        runner._spawn_process(["sleep", "60"], deadline=time.monotonic() + 10, start_new_session=True)

    assert created[0].returncode == -9


def test_the_group_kill_reaches_grandchildren(runner, workspace):
    process = subprocess.Popen(
        ["sh", "-c", "sleep 60 & sleep 60 & wait"], start_new_session=True, stdout=subprocess.DEVNULL
    )
    assert wait_until(lambda: len(group_members(process.pid)) == 3)

    assert runner._kill_process_group(process, timeout=5) is True

    assert process.returncode == -9
    assert wait_until(lambda: not group_members(process.pid))


def test_kill_of_an_exited_child_returns_at_once(runner):
    process = subprocess.Popen(["true"], start_new_session=True)
    assert wait_until(lambda: not process_alive(process.pid))

    assert runner._kill_process_group(process, timeout=0) is True
    assert process.returncode == 0


def pipe_pair():
    read_end, write_end = os.pipe()
    return open(read_end, "rb", buffering=0), write_end


def test_drain_reads_closed_pipes_to_their_end(command_runner):
    captures = (command_runner._BoundedCapture(4), command_runner._BoundedCapture(100))
    selector = selectors.DefaultSelector()
    streams = []
    for capture, data in zip(captures, (b"abcdefgh", b"err")):
        stream, write_end = pipe_pair()
        os.write(write_end, data)
        os.close(write_end)
        selector.register(stream, selectors.EVENT_READ, capture)
        streams.append(stream)

    assert command_runner._drain_streams(selector, captures, deadline=time.monotonic() + 5) == (True, True)

    assert (captures[0].value(), captures[0].observed, captures[0].truncated) == (b"abcd", 8, True)
    assert captures[1].value() == b"err"
    assert not selector.get_map() and all(stream.closed for stream in streams)


def test_drain_stops_at_its_deadline_on_an_open_pipe(command_runner):
    captures = (command_runner._BoundedCapture(10), command_runner._BoundedCapture(10))
    selector = selectors.DefaultSelector()
    stream, write_end = pipe_pair()
    os.write(write_end, b"partial")
    selector.register(stream, selectors.EVENT_READ, captures[0])
    try:
        started = time.monotonic()
        complete = command_runner._drain_streams(selector, captures, deadline=time.monotonic() + 0.2)

        assert complete == (False, True)
        assert time.monotonic() - started < 1.5
        assert captures[0].value() == b"partial"
        assert not stream.closed and len(selector.get_map()) == 1
    finally:
        os.close(write_end)
        stream.close()

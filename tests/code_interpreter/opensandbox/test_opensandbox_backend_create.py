"""OpenSandbox.create on the client-object fakes: the calls of each stage, the options, the snapshot
lookup, retries, and the fault matrix over every stage of an attempt."""

import asyncio
import logging
import threading
import time
from datetime import timedelta

import pytest
from opensandbox.config import ConnectionConfig
from opensandbox.config.connection_sync import ConnectionConfigSync
from opensandbox.exceptions import SandboxApiException, SandboxUnhealthyException
from opensandbox_client_fakes import (
    HANG,
    Cell,
    FakeCodeInterpreter,
    ScriptedLookup,
    api_error,
    command_execution,
    connection_error,
    ready_timeout_error,
    request_timeout_error,
)

from vorn_sandbox.errors import SandboxExecutionError, SandboxStartError, Stage

PROBE = "curl -sf http://127.0.0.1:44771/api && echo OK || echo FAIL"
ENTRYPOINT = ["bash", "/opt/opensandbox/code-interpreter.sh"]
START_FAILED = "Failed to start OpenSandbox: "
NOT_EXECD = ("Image '{}' does not appear to have the OpenSandbox execd daemon. Use an image that includes the "
             "opensandbox runtime (e.g. opensandbox/code-interpreter:v1.0.2).")


@pytest.fixture(autouse=True)
def _fast(quick_probe):
    """Every creation here probes Jupyter for 0.3 s at most."""


@pytest.fixture
def lookup(monkeypatch, backend):
    scripted = ScriptedLookup("snap-found")
    monkeypatch.setattr(backend, "newest_ready_snapshot_id", scripted)
    return scripted


def create(backend, **options):
    options = {"domain": "osb:1", "protocol": "http", "use_server_proxy": False, "image": "img", **options}
    return backend.OpenSandbox.create(**options)


async def until(condition, timeout=2.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        await asyncio.sleep(0.005)


def with_interpreter(clients, **answers):
    """The next CodeInterpreter.create returns an interpreter whose codes operations answer these first."""
    def make(sandbox, **options):
        interpreter = FakeCodeInterpreter(clients, sandbox)
        for operation, entries in answers.items():
            interpreter.codes.script[operation].push(*entries)
        return interpreter

    clients.script["CodeInterpreter.create"].push(make)


# --- the calls of one attempt ------------------------------------------------------------------


async def test_an_image_sandbox_goes_through_every_stage_in_order(backend, clients, lookup, finished_spans):
    class Custom(backend.OpenSandbox):
        pass

    instance = await Custom.create(api_key="key", domain="osb:1", protocol="https", image="reg/ci:2",
                                   use_server_proxy=False, ready_timeout=7, extensions={"a": "b"})
    [sandbox], [interpreter] = clients.sandboxes, clients.interpreters
    assert type(instance) is Custom and (instance._sandbox, instance._interpreter) == (sandbox, interpreter)
    assert instance.sandbox_id == sandbox.id and instance.language == "python"
    assert [c.target for c in clients.journal] == [
        "Sandbox.create", f"{sandbox.id}.get_info", f"{sandbox.id}.commands.run", f"{sandbox.id}.commands.run",
        "CodeInterpreter.create"]
    call = sandbox.create_call
    assert call.args == ("reg/ci:2",)
    assert list(call.kwargs) == ["connection_config", "ready_timeout", "timeout", "skip_health_check", "entrypoint",
                                 "env", "extensions"]
    config = call.kwargs["connection_config"]
    assert type(config) is ConnectionConfig
    assert (config.domain, config.protocol, config.api_key, config.request_timeout, config.use_server_proxy) == (
        "osb:1", "https", "key", timedelta(seconds=7), False)
    assert (call.kwargs["ready_timeout"], call.kwargs["timeout"], call.kwargs["skip_health_check"]) == (
        timedelta(seconds=7), timedelta(seconds=600), True)
    assert call.kwargs["entrypoint"] == ENTRYPOINT and call.kwargs["extensions"] == {"a": "b"}
    assert [c.args for c in sandbox.commands.calls] == [("mkdir -p /files",), (PROBE,)]
    assert all(c.kwargs["opts"] is None for c in sandbox.commands.calls)
    assert clients.calls("CodeInterpreter.create")[0].kwargs == {"sandbox": sandbox}
    assert lookup.calls == [] and "vorn_sandbox.template_id" not in finished_spans()[0].attributes


async def test_a_snapshot_id_is_used_as_given_without_a_lookup(backend, clients, lookup, finished_spans):
    instance = await create(backend, snapshot_id="snap-1")
    call = clients.sandboxes[0].create_call
    assert call.args == () and list(call.kwargs)[0] == "snapshot_id" and call.kwargs["snapshot_id"] == "snap-1"
    assert lookup.calls == []
    [span] = finished_spans()
    assert dict(span.attributes) == {"vorn_sandbox.backend": "opensandbox", "vorn_sandbox.template_id": "snap-1",
                                     "vorn_sandbox.sandbox_id": instance.sandbox_id}


async def test_a_snapshot_name_is_looked_up_once_on_a_worker_thread(backend, clients, lookup, finished_spans):
    first = clients.new_sandbox()
    first.script["get_info"].push(ready_timeout_error())  # transient: a second attempt follows
    clients.script["Sandbox.create"].push(first)
    instance = await create(backend, snapshot_name="tpl", api_key="k", ready_timeout=9, create_retries=2,
                            create_backoff=0)
    [(args, kwargs, thread)] = lookup.calls
    assert args == ("tpl",) and thread != threading.get_ident()
    config = kwargs["connection_config"]
    assert type(config) is ConnectionConfigSync
    assert (config.domain, config.protocol, config.api_key, config.request_timeout, config.use_server_proxy) == (
        "osb:1", "http", "k", timedelta(seconds=9), False)
    assert [s.create_call.kwargs["snapshot_id"] for s in clients.sandboxes] == ["snap-found", "snap-found"]
    assert "image" not in clients.sandboxes[1].create_call.kwargs and clients.sandboxes[1].create_call.args == ()
    [span] = finished_spans()
    assert span.attributes["vorn_sandbox.template_id"] == "tpl"
    assert span.attributes["vorn_sandbox.sandbox_id"] == instance.sandbox_id == clients.sandboxes[1].id


async def test_both_snapshot_options_are_refused_before_anything(backend, clients, lookup, finished_spans):
    with pytest.raises(ValueError) as refused:
        await create(backend, snapshot_id="a", snapshot_name="b", sandbox_timeout=-5)
    assert str(refused.value) == "Provide at most one of snapshot_id or snapshot_name"
    assert (clients.journal, lookup.calls) == ([], [])
    assert "vorn_sandbox.template_id" not in finished_spans()[0].attributes


@pytest.mark.parametrize(("name", "quoted"), [("tpl", "'tpl'"), ("tpl's", '"tpl\'s"')])
async def test_no_ready_snapshot_of_the_name(backend, clients, lookup, name, quoted):
    lookup.script.queue[0] = None
    with pytest.raises(SandboxStartError) as missing:
        await create(backend, snapshot_name=name, create_retries=3)
    assert str(missing.value) == "No Ready OpenSandbox snapshot named " + quoted
    assert (missing.value.stage, missing.value.transient, missing.value.__cause__) == (
        Stage.SNAPSHOT_RESOLVE, False, None)
    assert clients.journal == [] and len(lookup.calls) == 1


async def test_an_error_of_the_lookup_itself_passes_unchanged(backend, clients, lookup):
    failure = ValueError("bad configuration")
    lookup.script.queue[0] = failure
    with pytest.raises(ValueError) as raised:
        await create(backend, snapshot_name="tpl")
    assert raised.value is failure and clients.journal == []


async def test_cancelling_during_the_lookup_creates_nothing(backend, clients, monkeypatch):
    entered, release = threading.Event(), threading.Event()

    def blocking(name, **options):
        entered.set()
        release.wait(5)
        return "snap-late"

    monkeypatch.setattr(backend, "newest_ready_snapshot_id", blocking)
    task = asyncio.ensure_future(create(backend, snapshot_name="tpl"))
    await asyncio.to_thread(entered.wait, 5)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    release.set()
    assert clients.journal == []


@pytest.mark.parametrize(
    ("sandbox_timeout", "legacy", "lifetime"),
    [(None, None, 600), (120, None, 120), (None, 90, 90), (None, timedelta(minutes=2), 120), (30, 90, 30),
     (45.9, None, 45)],
    ids=["default", "explicit", "legacy", "legacy-timedelta", "explicit-wins", "cut"])
async def test_the_session_lifetime(backend, clients, sandbox_timeout, legacy, lifetime):
    options = {} if legacy is None else {"timeout": legacy}
    await create(backend, sandbox_timeout=sandbox_timeout, **options)
    kwargs = clients.sandboxes[0].create_call.kwargs
    assert kwargs["timeout"] == timedelta(seconds=lifetime) and list(kwargs).count("timeout") == 1


@pytest.mark.parametrize(
    ("options", "message"),
    [({"sandbox_timeout": 0}, "sandbox timeout must be a positive number of seconds, got 0"),
     ({"create_retries": 0}, "`attempts` must be at least 1"),
     ({"create_backoff": -1}, "`backoff` must be non-negative")],
    ids=["lifetime", "retries", "backoff"])
async def test_invalid_options_are_refused_after_the_lookup_and_before_any_sandbox(backend, clients, lookup, options,
                                                                                   message):
    with pytest.raises(ValueError) as refused:
        await create(backend, snapshot_name="tpl", **options)
    assert str(refused.value) == message and len(lookup.calls) == 1 and clients.journal == []


async def test_extra_options_reach_every_attempt(backend, clients):
    unhealthy = clients.new_sandbox()
    unhealthy.script["get_info"].push(SandboxUnhealthyException("unhealthy"))
    clients.script["Sandbox.create"].push(unhealthy)
    config = ConnectionConfig(domain="custom:2")
    env = {"A": "1"}
    await create(backend, env=env, connection_config=config, skip_health_check=False, metadata={"m": "1"},
                 create_retries=2, create_backoff=0)
    envs = [s.create_call.kwargs["env"] for s in clients.sandboxes]
    assert [list(e) for e in envs] == [["JUPYTER_HOST", "JUPYTER_TOKEN", "A"]] * 2 and env == {"A": "1"}
    assert envs[0]["JUPYTER_TOKEN"] != envs[1]["JUPYTER_TOKEN"]  # a token of its own for each sandbox
    for sandbox in clients.sandboxes:
        kwargs = sandbox.create_call.kwargs
        assert kwargs["connection_config"] is config and kwargs["skip_health_check"] is False
        assert kwargs["metadata"] == {"m": "1"}


async def test_an_extra_option_named_session_timeout_fails_the_first_attempt(backend, clients):
    with pytest.raises(TypeError) as clash:
        await create(backend, session_timeout=5, create_retries=3, create_backoff=0)
    assert str(clash.value) == ("vorn_sandbox.code_interpreter.opensandbox.OpenSandbox._create_once() got multiple "
                                "values for keyword argument 'session_timeout'")
    assert clients.journal == []


async def test_a_failing_daemon_probe_command_is_not_a_failure(backend, clients):
    sandbox = clients.new_sandbox(image="img")
    sandbox.commands.script["run"].push(command_execution([], ["mkdir: permission denied"], 1))
    clients.script["Sandbox.create"].push(sandbox)
    instance = await create(backend)
    assert instance._sandbox is sandbox and not sandbox.killed


@pytest.mark.parametrize(
    ("described", "options", "named"),
    [("actual/img:2", {"image": "requested"}, "actual/img:2"), (None, {"snapshot_id": "snap-3"}, "snap-3"),
     (None, {"image": "requested"}, "requested")],
    ids=["described-image", "snapshot", "requested-image"])
async def test_the_daemon_probe_error_names_the_image(backend, clients, described, options, named):
    sandbox = clients.new_sandbox(image=described)
    failure = api_error(502, "bad gateway", operation="Run command")
    sandbox.commands.script["run"].push(failure)
    clients.script["Sandbox.create"].push(sandbox)
    with pytest.raises(SandboxStartError) as failed:
        await create(backend, **options)
    assert str(failed.value) == NOT_EXECD.format(named) and failed.value.__cause__ is failure
    assert failed.value.__context__ is failure


async def test_transient_failures_are_retried_with_a_new_sandbox(backend, clients, caplog):
    caplog.set_level(logging.INFO, logger="vorn_sandbox.utils")
    unhealthy, not_ready = SandboxUnhealthyException("unhealthy"), ready_timeout_error("health check timed out")
    failing = [clients.new_sandbox(image="img") for _ in range(2)]
    failing[0].script["get_info"].push(unhealthy)
    failing[1].commands.script["run"].push(ready_timeout_error("daemon not ready"))
    clients.script["Sandbox.create"].push(*failing)
    clients.script["CodeInterpreter.create"].push(not_ready)
    instance = await create(backend, create_retries=4, create_backoff=0.01)
    assert len(clients.sandboxes) == 4 and instance._sandbox is clients.sandboxes[3]
    assert [(s.kills, s.closes) for s in clients.sandboxes] == [(1, 1), (1, 1), (1, 1), (0, 0)]
    assert [r.getMessage() for r in caplog.records if r.name == "vorn_sandbox.utils"] == [
        f"Sandbox operation retry 1/4 after: {START_FAILED}{unhealthy}",
        "Sandbox operation retry 2/4 after: " + NOT_EXECD.format("img"),
        f"Sandbox operation retry 3/4 after: {START_FAILED}{not_ready}"]


async def test_the_last_transient_failure_leaves_unchanged(backend, clients):
    last = ready_timeout_error("again")
    clients.script["Sandbox.create"].push(ready_timeout_error(), last)
    with pytest.raises(SandboxStartError) as failed:
        await create(backend, create_retries=2, create_backoff=0)
    assert str(failed.value) == f"{START_FAILED}{last}" and failed.value.__cause__ is last and failed.value.transient


# --- the Jupyter probe ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("outputs", "polls"),
    [([["OK"]], 1), ([["FAIL"], [], ["starting", "OK"]], 3), ([["FAIL"]] * 50, None)],
    ids=["first-poll", "split-output", "never"])
async def test_the_probe_polls_until_ok_or_its_limit(backend, clients, outputs, polls):
    sandbox = clients.new_sandbox()
    sandbox.commands.script["run"].push(*[command_execution(texts) for texts in outputs])
    started = time.monotonic()
    assert await backend.OpenSandbox._probe_jupyter(sandbox, timeout=0.3) is None
    elapsed = time.monotonic() - started
    calls = sandbox.commands.calls
    assert {c.args for c in calls} == {(PROBE,)} and all(c.kwargs["opts"] is None for c in calls)
    if polls is None:  # polls every 0.05 s until the limit, then gives up silently
        assert 4 <= len(calls) <= 7 and 0.3 <= elapsed < 0.6
    else:
        assert len(calls) == polls and elapsed < 0.05 * polls + 0.1  # no pause after the OK


async def test_a_probe_without_time_polls_nothing(backend, clients):
    sandbox = clients.new_sandbox()
    for timeout in (0, -1):
        await backend.OpenSandbox._probe_jupyter(sandbox, timeout)
    assert sandbox.commands.calls == []


# --- the fault matrix: every stage x (ordinary error, timeout, cancellation) ----------------------


def at_create(answer):
    def inject(clients, sandbox):
        clients.script["Sandbox.create"].queue.clear()
        clients.script["Sandbox.create"].push(answer)
    return inject


def at_create_late(seconds):
    """The server makes the sandbox and answers ``seconds`` later."""
    def inject(clients, sandbox):
        async def answer(*args, **kwargs):
            await asyncio.sleep(seconds)
            return sandbox

        at_create(answer)(clients, sandbox)
    return inject


def at_get_info(answer):
    return lambda clients, sandbox: sandbox.script["get_info"].push(answer)


def at_daemon_probe(answer):
    return lambda clients, sandbox: sandbox.commands.script["run"].push(answer)


def at_jupyter_probe(answer):
    def inject(clients, sandbox):
        sandbox.commands.script["run"].push(command_execution())
        sandbox.commands.script["run"].default = answer  # every poll
    return inject


def at_interpreter(answer):
    return lambda clients, sandbox: clients.script["CodeInterpreter.create"].push(answer)


def at_install(answer):
    return lambda clients, sandbox: with_interpreter(clients, run=[answer])


def raising(error):
    def answer(*args, **kwargs):
        raise error
    return answer


# (stage, fault, inject, call to wait for before cancelling, outcome): the outcome is a start or
# execution error as (stage, transient flag), "ok" (the probe never fails creation) or "cancelled".
MATRIX = [
    ("create", "error", at_create(api_error(500, "broken")), None, (Stage.CREATE, False)),
    ("create", "timeout", at_create(ready_timeout_error()), None, (Stage.CREATE, True)),
    ("create", "cancel", at_create_late(0.2), "Sandbox.create", "cancelled"),
    ("get_info", "error", at_get_info(api_error(500, operation="Get sandbox")), None, (Stage.GET_INFO, False)),
    ("get_info", "timeout", at_get_info(request_timeout_error()), None, (Stage.GET_INFO, False)),
    ("get_info", "cancel", at_get_info(HANG), ".get_info", "cancelled"),
    ("execd_probe", "error", at_daemon_probe(connection_error()), None, (Stage.EXECD_PROBE, False)),
    ("execd_probe", "timeout", at_daemon_probe(request_timeout_error()), None, (Stage.EXECD_PROBE, False)),
    ("execd_probe", "stuck", at_daemon_probe(HANG), None, (Stage.EXECD_PROBE, False)),
    ("execd_probe", "cancel", at_daemon_probe(HANG), ".commands.run", "cancelled"),
    ("jupyter_probe", "error", at_jupyter_probe(raising(api_error(500, operation="Run command"))), None, "ok"),
    ("jupyter_probe", "timeout", at_jupyter_probe(HANG), None, "ok"),
    ("jupyter_probe", "cancel", at_jupyter_probe(HANG), "#probe", "cancelled"),
    ("interpreter_init", "error", at_interpreter(api_error(500, operation="Ping")), None,
     (Stage.INTERPRETER_INIT, False)),
    ("interpreter_init", "timeout", at_interpreter(ready_timeout_error("health check timed out")), None,
     (Stage.INTERPRETER_INIT, True)),
    ("interpreter_init", "cancel", at_interpreter(HANG), "CodeInterpreter.create", "cancelled"),
    ("package_install", "error", at_install(Cell(error=("RuntimeError", "pip failed"))), None,
     (Stage.PACKAGE_INSTALL, False)),
    ("package_install", "timeout", at_install(Cell(stdout=["Collecting pkg\n"], id="exec-install", block=True)), None,
     (Stage.PACKAGE_INSTALL, False)),
    ("package_install", "cancel", at_install(HANG), ".codes.run", "cancelled"),
]


@pytest.mark.parametrize(("stage", "fault", "inject", "wait_for", "outcome"), MATRIX,
                         ids=[f"{row[0]}-{row[1]}" for row in MATRIX])
async def test_every_stage_fails_cleanly(backend, clients, waits, stage, fault, inject, wait_for, outcome):
    if stage == "package_install":
        waits.scale = 0.001  # the install's 300 s limit becomes 0.3 s
    sandbox = clients.new_sandbox(image="img")
    clients.script["Sandbox.create"].push(sandbox)
    inject(clients, sandbox)
    started = time.monotonic()
    task = asyncio.ensure_future(create(backend, additional_packages=["pkg"], create_retries=1))
    if outcome == "cancelled":
        probe_started = lambda: len(clients.calls(".commands.run")) >= 2  # noqa: E731
        await until(probe_started if wait_for == "#probe" else lambda: clients.calls(wait_for))
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    elif outcome == "ok":
        instance = await asyncio.wait_for(task, 5)
        assert instance._sandbox is sandbox and clients.live == [sandbox]
        assert time.monotonic() - started < 0.3 + 0.05 + 0.5  # the probe's limit, one pause, and slack
        if fault == "timeout":
            polls = [t for t in waits.timeouts if t != 300]
            assert polls and all(t <= 0.3 for t in polls)  # every poll bounded by the time left
        return
    else:
        error_type = SandboxExecutionError if stage == "package_install" else SandboxStartError
        with pytest.raises(error_type) as failed:
            await task
        assert (failed.value.stage, failed.value.transient) == outcome
        if error_type is SandboxStartError:
            assert failed.value.__cause__ is not None
            assert backend.OpenSandbox._is_transient_create_error(failed.value.__cause__) is outcome[1]
    assert len(clients.calls("Sandbox.create")) == 1
    if (stage, fault) == ("create", "cancel"):
        # given up before the server answered: the sandbox it makes is killed and closed once it arrives
        assert clients.sandboxes == []
        await until(lambda: [(s.kills, s.closes) for s in clients.sandboxes] == [(1, 1)])
    made = clients.sandboxes
    # the half-built sandbox (if the server made one) is killed and closed exactly once, before the error leaves
    assert [(s.kills, s.closes) for s in made] == ([] if fault != "cancel" and stage == "create" else [(1, 1)])
    assert clients.live == [] and [i.closes for i in clients.interpreters] == (
        [1] if stage == "package_install" else [])


@pytest.mark.parametrize(
    ("inject", "stage"),
    [(lambda clients, sandbox: sandbox.script["get_info"].push(api_error(503, operation="Get sandbox")),
      Stage.GET_INFO),
     (lambda clients, sandbox: with_interpreter(clients, run=[Cell(error=("RuntimeError", "no"))]),
      Stage.PACKAGE_INSTALL)],
    ids=["get_info", "package_install"])
async def test_other_failures_are_not_retried(backend, clients, inject, stage):
    sandbox = clients.new_sandbox(image="img")
    clients.script["Sandbox.create"].push(sandbox)
    inject(clients, sandbox)
    with pytest.raises((SandboxStartError, SandboxExecutionError)) as failed:
        await create(backend, additional_packages=["pkg"], create_retries=3, create_backoff=0)
    assert failed.value.stage == stage and not failed.value.transient
    assert clients.sandboxes == [sandbox] and (sandbox.kills, sandbox.closes) == (1, 1)


async def test_an_install_that_times_out_interrupts_its_cell(backend, clients, waits):
    waits.scale = 0.001
    with_interpreter(clients, run=[Cell(id="exec-install", block=True)])
    with pytest.raises(SandboxExecutionError) as failed:
        await create(backend, additional_packages=["pkg==1"])
    assert str(failed.value) == ("Failed to install additional packages ['pkg==1']: "
                                 "Execution exceeded timeout of 300 seconds")
    [interpreter] = clients.interpreters
    assert interpreter.codes.called("interrupt")[0].args == ("exec-install",)
    assert 300 in waits.timeouts


async def test_a_language_without_an_installer_skips_the_install_with_a_warning(backend, clients, caplog):
    instance = await create(backend, language="javascript", additional_packages=["left-pad"])
    assert instance.language == "javascript" and clients.calls(".codes.run") == []
    assert [r.levelname for r in caplog.records if r.name == "vorn_sandbox.code_interpreter.base"] == ["WARNING"]


async def test_packages_are_installed_through_the_instances_own_code_channel(backend, clients):
    instance = await create(backend, additional_packages=["numpy"])
    [run] = clients.calls(".codes.run")
    assert "'numpy'" in run.args[0] and run.kwargs["language"] == "python"
    assert instance.additional_packages == ["numpy"] and not clients.sandboxes[0].killed


async def test_a_failed_rollback_kill_is_a_warning_and_the_stage_error_still_leaves(backend, clients, caplog,
                                                                                    monkeypatch):
    monkeypatch.setattr(backend, "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS", 0.6)  # pauses of 0.1 s
    sandbox = clients.new_sandbox(image="img")
    sandbox.script["get_info"].push(api_error(500, "info broken", operation="Get sandbox"))
    sandbox.script["kill"].default = api_error(500, "no kill", operation="Kill sandbox")
    clients.script["Sandbox.create"].push(sandbox)
    with pytest.raises(SandboxStartError) as failed:
        await create(backend)
    assert failed.value.stage == Stage.GET_INFO and isinstance(failed.value.__cause__, SandboxApiException)
    warnings = [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
    assert warnings == ["Failed to kill a half-built OpenSandbox: Failed to terminate OpenSandbox: "
                        "Kill sandbox failed: no kill | [HTTP_500] no kill"]
    assert len(sandbox.called("kill")) == 3 and sandbox.closes == 1


def test_a_rollback_cut_short_by_the_loops_shutdown_still_closes_the_clients(backend, clients):
    """Ctrl-C during a create: the run ends, and the shutdown cancels the shielded rollback in its kill."""
    sandbox = clients.new_sandbox(image="img")
    sandbox.script["get_info"].push(api_error(500, operation="Get sandbox"))
    sandbox.script["kill"].push(HANG)
    clients.script["Sandbox.create"].push(sandbox)

    async def interrupted():
        asyncio.ensure_future(create(backend, create_retries=1))
        await until(lambda: sandbox.called("kill"))

    asyncio.run(interrupted())
    assert (len(sandbox.called("kill")), sandbox.closes) == (1, 1)


@pytest.mark.parametrize("option, value, message", [
    ("entrypoint", "bash /opt/start.sh", r"^entrypoint must be a list of strings, the command and its arguments"),
    ("entrypoint", b"bash", r"^entrypoint must be a list of strings"),
])
async def test_a_single_string_for_a_list_is_refused_before_anything_starts(clients, backend, option, value, message):
    with pytest.raises(TypeError, match=message):
        await backend.OpenSandbox.create(**{option: value})
    assert clients.journal == []

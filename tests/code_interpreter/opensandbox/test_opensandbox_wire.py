"""The real opensandbox and code_interpreter libraries against the loopback fake: every route the
backend uses, every injected failure, and what the library returns or raises for each."""

import asyncio
import os
import threading
import time
import warnings
from datetime import datetime, timedelta, timezone

import httpx
import pytest
from code_interpreter import CodeInterpreter
from opensandbox import Sandbox
from opensandbox.exceptions import (
    SandboxApiException,
    SandboxConnectionException,
    SandboxException,
    SandboxInternalException,
    SandboxRateLimitException,
    SandboxReadyTimeoutException,
    SandboxTimeoutException,
)
from opensandbox.models.execd import ExecutionHandlers, RunCommandOpts
from opensandbox.sync.manager import SandboxManagerSync
from opensandbox.models.sandboxes import SnapshotFilter
from opensandbox_client_fakes import (
    Cell,
    FakeClients,
    api_error,
    command_execution,
    connection_error,
    ready_timeout_error,
    request_timeout_error,
)

JUPYTER_PROBE = "curl -sf http://127.0.0.1:44771/api && echo OK || echo FAIL"


async def create(server, image="reg/ci:1", *, ready=2, **options):
    """``Sandbox.create`` as the backend calls it (health check skipped, lifetime and entrypoint given)."""
    config = options.pop("connection_config", None) or server.connection_config(api_key="key-1")
    return await Sandbox.create(
        image, connection_config=config, ready_timeout=timedelta(seconds=ready), timeout=timedelta(seconds=600),
        skip_health_check=True, entrypoint=["bash", "/opt/opensandbox/code-interpreter.sh"],
        **{"env": {"JUPYTER_HOST": "http://127.0.0.1:44771", "JUPYTER_TOKEN": "t" * 33}, **options})


async def release(sandbox, interpreter=None):
    if interpreter is not None:
        await interpreter.aclose()
    await sandbox.kill()
    await sandbox.close()


@pytest.fixture
async def sandbox(osb_server):
    sandbox = await create(osb_server)
    yield sandbox
    if sandbox.id in osb_server.live:
        await sandbox.kill()
    await sandbox.close()


@pytest.fixture
async def interpreter(sandbox):
    interpreter = await CodeInterpreter.create(sandbox=sandbox)
    yield interpreter
    await interpreter.aclose()


def out(execution):
    return [m.text for m in execution.logs.stdout], [m.text for m in execution.logs.stderr]


# --- lifecycle ---------------------------------------------------------------------------------


async def test_create_info_renew_kill_close_through_the_lifecycle_api(osb_server):
    sandbox = await create(osb_server, metadata={"team": "a"})
    [created] = osb_server.seen("create")
    assert created.path == "/v1/sandboxes" and created.headers["open-sandbox-api-key"] == "key-1"
    assert (created.body["image"], created.body["timeout"], created.body["entrypoint"]) == (
        {"uri": "reg/ci:1"}, 600, ["bash", "/opt/opensandbox/code-interpreter.sh"])
    assert created.body["env"] == {"JUPYTER_HOST": "http://127.0.0.1:44771", "JUPYTER_TOKEN": "t" * 33}
    # create looks up the command daemon's and the egress sidecar's endpoints, nothing more
    lookups = sorted((s.params["port"], s.query["use_server_proxy"]) for s in osb_server.seen("endpoint"))
    assert lookups == [("18080", "false"), ("44772", "false")]
    assert [s.route for s in osb_server.requests] == ["create", "endpoint", "endpoint"]

    info = await sandbox.get_info()
    assert (info.id, info.image.image, info.snapshot_id, info.status.state) == (sandbox.id, "reg/ci:1", None, "Running")
    assert not hasattr(sandbox, "sandbox_id")  # the handle's id is `id` only

    before = datetime.now(timezone.utc)
    renewed = await sandbox.renew(timedelta(seconds=300))
    assert timedelta(seconds=299) < renewed.expires_at - before < timedelta(seconds=302)
    assert osb_server.sandboxes[sandbox.id].renewals == [renewed.expires_at]

    await sandbox.kill()
    assert (osb_server.created, osb_server.killed, osb_server.live) == ([sandbox.id], [sandbox.id], [])
    with pytest.raises(SandboxApiException) as gone:
        await sandbox.kill()  # a killed sandbox is gone: 404, which the library does not retry
    assert gone.value.status_code == 404 and osb_server.kills_of(sandbox.id) == 1
    await sandbox.close()


async def test_the_server_proxy_carries_the_key_to_the_daemon_and_direct_mode_does_not(osb_server):
    for proxy in (True, False):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # the library deprecates the server proxy
            config = osb_server.connection_config(api_key="key-1", use_server_proxy=proxy)
        sandbox = await create(osb_server, connection_config=config)
        await sandbox.files.write_file("/files/a.txt", b"x")  # content-length (proxy) or chunked multipart
        await sandbox.commands.run("true")
        daemon = [s for s in osb_server.seen(sandbox_id=sandbox.id) if s.path.startswith("/execd/")]
        assert {s.headers.get("open-sandbox-api-key") for s in daemon} == {"key-1" if proxy else None}
        assert osb_server.sandbox_file(sandbox.id, "/files/a.txt").read_bytes() == b"x"
        await release(sandbox)


async def test_without_an_api_key_the_library_takes_one_from_the_environment(osb_server, monkeypatch):
    monkeypatch.setenv("OPEN_SANDBOX_API_KEY", "from-env")
    sandbox = await create(osb_server, connection_config=osb_server.connection_config(api_key=None))
    assert osb_server.seen("create")[0].headers["open-sandbox-api-key"] == "from-env"
    await release(sandbox)


async def test_a_wrong_api_key_is_refused_with_401(osb_server):
    osb_server.api_key = "right"
    with pytest.raises(SandboxApiException) as refused:
        await create(osb_server, connection_config=osb_server.connection_config(api_key="wrong"))
    assert refused.value.status_code == 401 and osb_server.created == []


# --- snapshots: the blocking lookup on a worker thread, then a create from the snapshot id --------


async def test_snapshot_lookup_runs_on_a_worker_thread_against_the_running_loop(osb_server):
    from vorn_sandbox.providers.opensandbox.snapshot import newest_ready_snapshot_id

    old = osb_server.add_snapshot("tpl", created_at=datetime(2025, 1, 1, tzinfo=timezone.utc))
    new = osb_server.add_snapshot("tpl", created_at=datetime(2025, 3, 1, tzinfo=timezone.utc))
    osb_server.add_snapshot("tpl", state="Creating", created_at=datetime(2025, 4, 1, tzinfo=timezone.utc))
    osb_server.add_snapshot("other", created_at=datetime(2025, 5, 1, tzinfo=timezone.utc))
    config = osb_server.connection_config_sync(api_key="key-1")
    threads = []

    def lookup(name):
        threads.append(threading.get_ident())
        return newest_ready_snapshot_id(name, connection_config=config, page_size=1)

    assert await asyncio.to_thread(lookup, "tpl") == new != old
    assert await asyncio.to_thread(lookup, "missing") is None
    assert threading.get_ident() not in threads
    pages = osb_server.seen("list_snapshots")
    assert [(s.query["state"], s.query["pageSize"], s.query["page"]) for s in pages[:3]] == [
        ("Ready", "1", "1"), ("Ready", "1", "2"), ("Ready", "1", "3")]
    assert {s.headers["open-sandbox-api-key"] for s in pages} == {"key-1"}

    sandbox = await create(osb_server, None, snapshot_id=new)
    body = osb_server.seen("create")[0].body
    assert body["snapshotId"] == new and "image" not in body
    info = await sandbox.get_info()
    assert (info.image, info.snapshot_id) == (None, new)
    await release(sandbox)


async def test_a_failed_listing_is_a_warning_and_no_snapshot(osb_server, caplog):
    from vorn_sandbox.providers.opensandbox.snapshot import newest_ready_snapshot_id

    osb_server.add_snapshot("tpl")
    osb_server.fail("list_snapshots", 500)
    config = osb_server.connection_config_sync()
    assert await asyncio.to_thread(newest_ready_snapshot_id, "tpl", connection_config=config) is None
    assert "OpenSandbox snapshot lookup failed for 'tpl'" in caplog.text


async def test_a_real_sync_manager_pages_the_fake(osb_server):
    for minutes in range(3):
        osb_server.add_snapshot(f"s{minutes}")

    def listing():
        manager = SandboxManagerSync.create(connection_config=osb_server.connection_config_sync())
        try:
            return manager.list_snapshots(SnapshotFilter(states=["Ready"], page_size=2, page=2))
        finally:
            manager.close()

    page = await asyncio.to_thread(listing)
    assert [s.name for s in page.snapshot_infos] == ["s2"]
    assert (page.pagination.page, page.pagination.total_pages, page.pagination.has_next_page) == (2, 2, False)


async def test_an_unknown_snapshot_id_is_a_404_on_create(osb_server):
    with pytest.raises(SandboxApiException) as missing:
        await create(osb_server, None, snapshot_id="snap-nope")
    assert missing.value.status_code == 404 and osb_server.created == []


# --- failures of create ------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("inject", "error_type", "status", "text"),
    [
        (lambda s: s.fail("create", 429, code="RATE", message="slow down"), SandboxRateLimitException, 429,
         "Create sandbox failed: slow down | [RATE] slow down"),
        (lambda s: s.fail("create", 500, code="BOOM", message="broken"), SandboxApiException, 500,
         "Create sandbox failed: broken | [BOOM] broken"),
        # 503 is not among the statuses the generated client parses: the raw body goes into the text
        (lambda s: s.fail("create", 503, code="BUSY", message="later"), SandboxApiException, 503,
         'Create sandbox failed: HTTP 503: {"code": "BUSY", "message": "later"}'),
        (lambda s: s.drop("create"), SandboxConnectionException, None,
         "Network connectivity error: Server disconnected without sending a response."),
    ],
    ids=["429", "500", "503", "dropped"],
)
async def test_a_failed_create_call_is_raised_once_and_never_resent(osb_server, inject, error_type, status, text):
    inject(osb_server)
    with pytest.raises(error_type) as failed:
        await create(osb_server)
    assert type(failed.value) is error_type and getattr(failed.value, "status_code", None) == status
    assert str(failed.value).startswith(text)
    assert len(osb_server.seen("create")) == 1 and osb_server.created == []


async def test_a_create_call_without_answer_ends_at_the_request_timeout(osb_server):
    config = osb_server.connection_config(request_timeout=timedelta(seconds=0.3))
    osb_server.delay("create", 0.15)
    started = time.monotonic()
    await release(await create(osb_server, connection_config=config))  # late, within the timeout
    assert time.monotonic() - started > 0.15
    osb_server.hang("create")
    started = time.monotonic()
    with pytest.raises(SandboxTimeoutException) as timed_out:
        await create(osb_server, connection_config=config)
    assert 0.25 < time.monotonic() - started < 2
    assert isinstance(timed_out.value.__cause__, httpx.ReadTimeout)
    assert [s.answer for s in osb_server.seen("create")] == ["delay", "hang"]


@pytest.mark.parametrize("inject", [lambda s: s.never_ready(), lambda s: s.hang("endpoint", times=None)],
                         ids=["pod-never-gets-an-address", "endpoint-never-answers"])
async def test_readiness_that_never_comes_times_out_and_the_library_kills_its_sandbox(osb_server, inject):
    inject(osb_server)
    started = time.monotonic()
    with pytest.raises(SandboxReadyTimeoutException) as not_ready:
        await create(osb_server, ready=0.5)
    assert 0.45 < time.monotonic() - started < 2
    assert str(not_ready.value).startswith("Sandbox readiness timed out.")
    [sandbox_id] = osb_server.created
    assert osb_server.killed == [sandbox_id] and osb_server.live == []


@pytest.mark.parametrize(
    ("inject", "error_type"),
    [(lambda s: s.fail("endpoint", 500), SandboxApiException),
     (lambda s: s.fail("endpoint", 503, times=None), SandboxApiException),
     (lambda s: s.fail("endpoint", 401), SandboxApiException)],
    ids=["500", "503-always", "401"])
async def test_a_failed_endpoint_lookup_fails_create_after_the_library_killed_the_sandbox(osb_server, inject,
                                                                                        error_type):
    inject(osb_server)
    with pytest.raises(error_type):
        await create(osb_server)
    assert osb_server.killed == osb_server.created and osb_server.live == []


async def test_the_library_retries_idempotent_requests_on_503_and_dropped_connections(osb_server):
    osb_server.fail("endpoint", 503, times=2, when=lambda s: s.params["port"] == "44772")
    sandbox = await create(osb_server)
    assert [s.answer for s in osb_server.seen("endpoint") if s.params["port"] == "44772"] == [
        "error 503", "error 503", "served"]
    osb_server.fail("get_info", 502, times=3)
    assert (await sandbox.get_info()).id == sandbox.id  # 1 + 3 retries
    osb_server.fail("get_info", 503, times=4)
    with pytest.raises(SandboxApiException) as exhausted:
        await sandbox.get_info()
    assert exhausted.value.status_code == 503 and len(osb_server.seen("get_info")) == 8
    osb_server.drop("kill")  # a dropped DELETE is resent (after the library's own 0.5 s pause)
    await sandbox.kill()
    assert [s.answer for s in osb_server.seen("kill")] == ["drop", "served"]
    await sandbox.close()


async def test_a_kill_whose_answer_is_lost_is_resent_and_finds_no_such_sandbox(osb_server, sandbox):
    osb_server.lose("kill")
    with pytest.raises(SandboxApiException) as gone:
        await sandbox.kill()
    assert (gone.value.status_code, gone.value.error.code) == (404, "SANDBOX_NOT_FOUND")
    assert str(gone.value) == f"Kill sandbox {sandbox.id} failed: sandbox not found | [SANDBOX_NOT_FOUND] sandbox not found"
    assert [(s.answer, s.status) for s in osb_server.seen("kill")] == [("lose", None), ("served", 404)]
    assert osb_server.killed == [sandbox.id] and osb_server.live == []


# --- commands ----------------------------------------------------------------------------------


async def test_commands_stream_lines_report_exit_codes_and_see_the_sandbox_env(osb_server, sandbox):
    done = await sandbox.commands.run("echo one; echo two >&2; printf 'three\\n\\n'")
    assert out(done) == (["one", "three", ""], ["two"])  # one message per line, newline removed
    assert (done.exit_code, done.error, done.complete is not None) == (0, None, True)

    failed = await sandbox.commands.run("echo bad >&2; exit 3")
    assert failed.exit_code == 3 and out(failed) == ([], ["bad"])
    assert (failed.error.name, failed.error.value, failed.error.exit_code) == ("CommandExecError", "3", 3)

    env = await sandbox.commands.run('echo "$A|$JUPYTER_TOKEN|$HOME|$PWD"', opts=RunCommandOpts(envs={"A": "1"}))
    assert out(env)[0] == ["1|" + "t" * 33 + "|/home/user|/home/user"]
    assert osb_server.seen("command")[-1].body == {"command": 'echo "$A|$JUPYTER_TOKEN|$HOME|$PWD"',
                                                   "envs": {"A": "1"}}
    empty = await sandbox.commands.run("true", opts=RunCommandOpts(envs={}))
    assert empty.exit_code == 0 and osb_server.seen("command")[-1].body["envs"] == {}
    assert [c.exit_code for c in osb_server.commands] == [0, 3, 0, 0]


async def test_canned_answers_start_no_process_and_read_as_real_ones(osb_server, sandbox, interpreter):
    osb_server.answer("command", stdout=["one", ""], stderr=["bad"], exit_code=3, when=lambda s: s.body["command"] == "x")
    osb_server.answer("code", stdout=["a", "b"], stderr=["w"], result="42", times=1)
    osb_server.answer("code", error={"ename": "ValueError", "evalue": "bad value", "traceback": ["tb\n"]})
    failed = await sandbox.commands.run("x")
    assert out(failed) == (["one", ""], ["bad"]) and (failed.exit_code, failed.error.value) == (3, "3")
    real = await sandbox.commands.run("echo real")  # not matched: served by a process
    assert out(real) == (["real"], []) and real.exit_code == 0
    cell = await interpreter.codes.run("anything")
    assert (cell.text, [m.text for m in cell.logs.stderr], cell.error) == ("a\nb", ["w\n"], None)
    broken = await interpreter.codes.run("anything")
    assert (broken.error.name, broken.error.value, broken.error.traceback) == ("ValueError", "bad value", ["tb\n"])
    assert [(c.command, c.outcome, c.exit_code) for c in osb_server.commands[-2:]] == [
        ("x", "exited", 3), ("echo real", "exited", 0)]
    assert [c.outcome for c in osb_server.cells] == ["ok", "error"]
    assert all(c.process is None for c in osb_server.cells)


async def test_commands_live_in_the_sandbox_root_not_on_the_host(osb_server, sandbox, tmp_path):
    await sandbox.commands.run("mkdir -p /files && echo hi > /files/x && touch /usr/zz 2>/dev/null || true")
    assert osb_server.sandbox_file(sandbox.id, "/files/x").read_text() == "hi\n"
    assert not os.path.exists("/files/x") and not os.path.exists("/usr/zz")
    other = await create(osb_server)
    assert (await other.commands.run("ls /files")).exit_code != 0  # each sandbox has its own root
    await release(other)


async def test_a_client_timeout_abandons_the_command_and_the_daemon_kills_it(osb_server, sandbox):
    started = time.monotonic()
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(sandbox.commands.run("sleep 5"), 0.3)
    assert time.monotonic() - started < 1
    for _ in range(50):
        if osb_server.commands[-1].outcome != "running":
            break
        await asyncio.sleep(0.02)
    assert osb_server.commands[-1].outcome == "abandoned"
    assert osb_server.seen("command_interrupt") == []


@pytest.mark.parametrize(
    ("inject", "error_type", "text"),
    [(lambda s: s.fail("command", 500, message="daemon down"), SandboxApiException,
      "Failed to run command failed: daemon down"),
     # the stream's error body is parsed whatever the status
     (lambda s: s.fail("command", 503, message="busy"), SandboxApiException,
      "Failed to run command failed: busy | [HTTP_503] busy"),
     (lambda s: s.drop("command"), SandboxConnectionException, "Network connectivity error: Server disconnected"),
     (lambda s: s.cut_stream("command", after=2), SandboxConnectionException,
      "Network connectivity error: peer closed connection without sending complete message body")],
    ids=["500", "503", "dropped", "cut"])
async def test_a_failed_command_call_raises_and_is_not_resent(osb_server, sandbox, inject, error_type, text):
    inject(osb_server)
    with pytest.raises(error_type) as failed:
        await sandbox.commands.run("echo a; sleep 0.2; echo b")
    assert str(failed.value).startswith(text)
    assert len(osb_server.seen("command")) == 1


async def test_slow_and_stalled_command_streams(osb_server, sandbox):
    osb_server.slow_stream("command", 0.1)
    started = time.monotonic()
    slow = await sandbox.commands.run("echo a; echo b")
    assert out(slow)[0] == ["a", "b"] and time.monotonic() - started >= 0.3  # init, a, b, complete
    osb_server.stall_stream("command", after=2)
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(sandbox.commands.run("echo a; echo b"), 0.3)


async def test_a_stream_that_keeps_sending_events_outlives_the_read_timeout(osb_server):
    # the request timeout bounds each read, not the run: keep-alive events hold a command for ever
    sandbox = await create(osb_server, connection_config=osb_server.connection_config(
        request_timeout=timedelta(seconds=0.2)))
    osb_server.chatter_stream("command", 0.05)
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(sandbox.commands.run("mkdir -p /files"), 1)
    assert osb_server.seen("command")[-1].answer == "chatter" and osb_server.commands[-1].outcome == "exited"
    await release(sandbox)


async def test_an_output_handler_that_raises_fails_a_command_run(sandbox):
    async def boom(message):
        raise RuntimeError("handler failed")

    with pytest.raises(SandboxInternalException) as failed:
        await sandbox.commands.run("echo a", handlers=ExecutionHandlers(on_stdout=boom))
    assert str(failed.value).startswith("Unexpected SDK error occurred: handler failed")
    assert isinstance(failed.value.__cause__, RuntimeError)


# --- the Jupyter probes ------------------------------------------------------------------------


async def test_both_jupyter_probes_reach_the_fake_when_it_is_ready(osb_server, sandbox):
    probe = await sandbox.commands.run(JUPYTER_PROBE)
    assert out(probe)[0] == ['{"version": "2.14.2"}OK']
    assert osb_server.seen("jupyter")[-1].path == "/api"
    before = len(osb_server.requests)
    interpreter = await CodeInterpreter.create(sandbox=sandbox)  # strict check: /ping, then a port probe
    # the daemon's endpoint comes from the library's cache: nothing but the two probes reaches the server
    assert [s.route for s in osb_server.requests[before:]] == ["ping", "command"]
    assert "/dev/tcp/127.0.0.1/${JUPYTER_PORT:-44771}" in osb_server.commands[-1].command
    await interpreter.aclose()


async def test_a_sandbox_whose_jupyter_never_starts(osb_server):
    osb_server.jupyter_ready = False
    sandbox = await create(osb_server)
    probe = await sandbox.commands.run(JUPYTER_PROBE)
    assert out(probe)[0] == ["FAIL"] and osb_server.seen("jupyter") == []
    with pytest.raises(SandboxReadyTimeoutException) as not_ready:
        await CodeInterpreter.create(sandbox=sandbox, ready_timeout=timedelta(seconds=0.3))
    assert "health check timed out after 0.3s" in str(not_ready.value)
    await release(sandbox)


# --- code cells --------------------------------------------------------------------------------


async def test_the_handlers_are_awaited_one_message_after_the_other(interpreter):
    seen = []

    async def slow(message):
        seen.append(("start", message.text))
        await asyncio.sleep(0.02)
        seen.append(("end", message.text))

    execution = await interpreter.codes.run("print('a')\nprint('b')", handlers=ExecutionHandlers(on_stdout=slow))
    assert seen == [("start", "a\n"), ("end", "a\n"), ("start", "b\n"), ("end", "b\n")]
    assert execution.text == "a\nb"


async def test_a_cell_streams_its_lines_to_the_handlers(osb_server, interpreter):
    seen = []

    def record(kind):
        async def handler(message):
            seen.append((kind, getattr(message, "text", None) or getattr(message, "id", None)))
        return handler

    handlers = ExecutionHandlers(on_init=record("init"), on_stdout=record("out"), on_stderr=record("err"))
    code = "import sys\nprint('a')\nprint('b', file=sys.stderr)\nprint('c\\r')\n40 + 2"
    execution = await interpreter.codes.run(code, language="python", handlers=handlers)
    cell = osb_server.cells[-1]
    assert seen == [("init", cell.id), ("out", "a\n"), ("out", "c\r\n"), ("err", "b\n")]
    assert execution.id == cell.id and cell.outcome == "ok"
    # text joins stdout and drops line endings (the \r too); the displayed value arrives as
    # {"text/plain": ...}, which the library does not read: its result text is empty
    assert execution.text == "a\nc" and [r.text for r in execution.result] == [""]
    assert (execution.error, [m.text for m in execution.logs.stderr]) == (None, ["b\n"])
    assert osb_server.seen("code")[-1].body == {"code": code, "context": {"language": "python"}}


async def test_a_failing_cell_reports_the_kernel_error(osb_server, interpreter):
    execution = await interpreter.codes.run("print('before')\nraise ValueError('bad value')")
    assert (execution.error.name, execution.error.value) == ("ValueError", "bad value")
    assert execution.error.traceback[-1] == "ValueError: bad value\n"
    assert execution.text == "before" and osb_server.cells[-1].outcome == "error"


async def test_cells_run_in_fresh_interpreters_in_the_sandbox_home(osb_server, interpreter, sandbox):
    await sandbox.files.write_file("/files/in.txt", b"uploaded")
    execution = await interpreter.codes.run(
        "import os, sys\nx = 1\nprint(os.getcwd(), sys.version_info[:2], open('/files/in.txt').read())")
    assert execution.text == "/home/user (3, 13) uploaded"
    fresh = await interpreter.codes.run("x")
    assert fresh.error.name == "NameError"  # no state survives from one cell to the next


async def test_a_timed_out_cell_runs_on_until_it_is_interrupted(osb_server, interpreter):
    ids = []

    async def on_init(message):
        ids.append(message.id)

    with pytest.raises(TimeoutError):
        await asyncio.wait_for(interpreter.codes.run("import time\ntime.sleep(30)",
                                                     handlers=ExecutionHandlers(on_init=on_init)), 0.5)
    [execution_id] = ids
    cell = osb_server.cells[-1]
    assert cell.id == execution_id and cell.outcome == "running"  # the kernel is still busy with it
    await interpreter.codes.interrupt(execution_id)
    await asyncio.wait_for(cell.task, 2)
    assert (cell.outcome, cell.error["ename"]) == ("interrupted", "KeyboardInterrupt")
    [interrupt] = osb_server.interrupts
    assert (interrupt.execution_id, interrupt.delivered) == (execution_id, True)
    assert osb_server.seen("interrupt")[-1].query == {"id": execution_id}


@pytest.mark.parametrize(
    ("inject", "execution_id", "status"),
    [(lambda s: None, "unknown-id", 404), (lambda s: s.fail("interrupt", 500), "any", 500)],
    ids=["unknown", "500"])
async def test_a_failed_interrupt_raises_the_api_error(osb_server, interpreter, inject, execution_id, status):
    inject(osb_server)
    with pytest.raises(SandboxApiException) as failed:
        await interpreter.codes.interrupt(execution_id)
    assert failed.value.status_code == status
    assert str(failed.value).startswith("Interrupt code execution failed: ")


async def test_a_hung_interrupt_is_resent_after_each_request_timeout(osb_server):
    # DELETE is idempotent: each read timeout (the request timeout, which the backend sets to its
    # ready_timeout, 60 s by default) is followed by a pause and a resend, three times
    sandbox = await create(osb_server, connection_config=osb_server.connection_config(
        request_timeout=timedelta(seconds=0.1)))
    interpreter = await CodeInterpreter.create(sandbox=sandbox)
    osb_server.hang("interrupt", times=None)
    started = time.monotonic()
    with pytest.raises(SandboxTimeoutException):
        await interpreter.codes.interrupt("x")
    assert time.monotonic() - started > 4 * 0.1 + 3 * 0.5
    assert [s.answer for s in osb_server.seen("interrupt")] == ["hang"] * 4
    await release(sandbox, interpreter)


@pytest.mark.parametrize(
    ("inject", "error_type", "text"),
    [(lambda s: s.fail("code", 500), SandboxApiException,
      'Failed to run code. Status code: 500, Body: {"code": "HTTP_500", "message": "injected failure"}'),
     (lambda s: s.drop("code"), SandboxConnectionException, "Network connectivity error: Server disconnected"),
     (lambda s: s.cut_stream("code", after=2), SandboxConnectionException,
      "Network connectivity error: peer closed connection without sending complete message body")],
    ids=["500", "dropped", "cut"])
async def test_a_failed_code_call_raises(osb_server, interpreter, inject, error_type, text):
    inject(osb_server)
    with pytest.raises(error_type) as failed:
        await interpreter.codes.run("print('a')\nimport time; time.sleep(0.2)\nprint('b')")
    assert str(failed.value).startswith(text)


async def test_an_output_handler_that_raises_is_logged_and_the_cell_goes_on(interpreter):
    async def boom(message):
        raise RuntimeError("handler failed")

    execution = await interpreter.codes.run("print('a')\nprint('b')", handlers=ExecutionHandlers(on_stdout=boom))
    assert execution.text == "a\nb" and execution.error is None


async def test_the_workspace_runner_works_in_a_cell(osb_server, interpreter):
    import json

    from vorn_sandbox.primitives import build_command_payload, build_file_write_payload, runner_bootstrap

    command = build_command_payload(["sh", "-c", "pwd; echo err >&2; exit 4"], cwd_components=None, env=None,
                                    env_allowlist=[], max_output_bytes=4096, timeout=None, workspace_root=None)
    response = json.loads((await interpreter.codes.run(runner_bootstrap(command))).text)
    assert (response["status"], response["exit_code"]) == ("error", 4)
    write = build_file_write_payload("notes/a.txt", b"hello", max_bytes=100, overwrite=False, workspace_root=None)
    response = json.loads((await interpreter.codes.run(runner_bootstrap(write))).text)
    assert (response["ok"], response["bytes_written"]) == (True, 5)
    assert osb_server.sandbox_file(interpreter.id, "/home/user/notes/a.txt").read_bytes() == b"hello"


# --- files -------------------------------------------------------------------------------------


async def test_uploads_and_downloads_share_the_sandbox_root(osb_server, sandbox):
    blob = bytes(range(256)) * 40
    await sandbox.files.write_file("/files/tools/x.bin", blob)  # parents are made
    await sandbox.files.write_file("rel.txt", b"relative\n")  # relative paths start at /home/user
    assert await sandbox.files.read_bytes("/files/tools/x.bin") == blob
    assert out(await sandbox.commands.run("cat /home/user/rel.txt; stat -c %a /files/tools/x.bin")) == (
        ["relative", "755"], [])
    upload = osb_server.seen("upload")[0]
    assert upload.path == f"/execd/{sandbox.id}/files/upload"
    assert osb_server.seen("download")[0].query == {"path": "/files/tools/x.bin"}


@pytest.mark.parametrize(
    ("route", "inject", "status", "requests"),
    [("download", lambda s: None, 404, 1),
     ("download", lambda s: s.fail("download", 503, times=None), 503, 4),
     ("download", lambda s: s.fail("download", 500), 500, 1),
     ("upload", lambda s: s.fail("upload", 503, times=None), 503, 1),
     ("upload", lambda s: s.fail("upload", 500), 500, 1)],
    ids=["missing", "download-503-retried", "download-500", "upload-503-not-resent", "upload-500"])
async def test_failed_transfers_raise_api_errors(osb_server, sandbox, route, inject, status, requests):
    inject(osb_server)
    with pytest.raises(SandboxApiException) as failed:
        if route == "download":
            await sandbox.files.read_bytes("/files/missing")
        else:
            await sandbox.files.write_file("/files/a", b"x")
    assert failed.value.status_code == status and str(failed.value).startswith(f"API error: HTTP {status}: ")
    assert isinstance(failed.value.__cause__, httpx.HTTPStatusError)
    assert len(osb_server.seen(route)) == requests


async def test_a_path_leading_out_of_the_root_is_refused(osb_server, sandbox):
    await sandbox.commands.run("ln -s /etc /home/user/etc-link")  # inside the sandbox: its read-only /etc bind
    with pytest.raises(SandboxApiException) as refused:
        await sandbox.files.write_file("/home/user/etc-link/x", b"x")
    assert refused.value.status_code == 400


# --- what the fakes of the client objects build matches the wire -----------------------------


async def test_the_client_fakes_raise_what_the_library_raises(osb_server):
    sandbox = await create(osb_server)
    await sandbox.kill()
    with pytest.raises(SandboxApiException) as real:
        await sandbox.kill()
    expected = api_error(404, "sandbox not found", code="SANDBOX_NOT_FOUND", operation=f"Kill sandbox {sandbox.id}")
    assert (type(real.value), str(real.value), real.value.status_code) == (
        type(expected), str(expected), expected.status_code)
    assert (real.value.error.code, real.value.is_retryable) == (expected.error.code, expected.is_retryable)
    await sandbox.close()
    cases = [
        (lambda s: s.fail("create", 429, code="RATE", message="slow"), api_error(429, "slow", code="RATE")),
        (lambda s: s.fail("create", 500, code="BOOM", message="broken"), api_error(500, "broken", code="BOOM")),
        (lambda s: s.drop("create"), connection_error()),
    ]
    for inject, expected in cases:
        inject(osb_server)
        with pytest.raises(type(expected)) as real:
            await create(osb_server)
        assert type(real.value) is type(expected) and str(real.value) == str(expected)
        assert getattr(real.value, "status_code", None) == getattr(expected, "status_code", None)
        assert (real.value.error.code, real.value.is_retryable) == (expected.error.code, expected.is_retryable)
    assert type(real.value.__cause__) is type(connection_error().__cause__)
    osb_server.hang("endpoint", times=None)
    with pytest.raises(SandboxReadyTimeoutException) as real:
        await create(osb_server, ready=0.2)
    assert str(real.value) == str(ready_timeout_error())
    osb_server.clear_faults()
    osb_server.hang("create")
    with pytest.raises(SandboxTimeoutException) as real:
        await create(osb_server, connection_config=osb_server.connection_config(request_timeout=timedelta(seconds=0.2)))
    assert str(real.value) == str(request_timeout_error())
    assert osb_server.live == []


async def test_the_client_fakes_refuse_and_fail_as_the_library_does(sandbox, interpreter):
    fakes = FakeClients()
    fake_sandbox = await fakes.Sandbox.create("img")
    fake_interpreter = await fakes.CodeInterpreter.create(sandbox=fake_sandbox)

    def outcome(error):
        return (type(error), str(error), getattr(error, "status_code", None), error.error.code, error.is_retryable,
                type(error.__cause__))

    for call in (lambda s, i: s.commands.run("  "), lambda s, i: i.codes.run(" "),
                 lambda s, i: s.files.read_bytes("/files/missing")):
        outcomes = []
        for each in ((sandbox, interpreter), (fake_sandbox, fake_interpreter)):
            with pytest.raises(SandboxException) as failed:
                await call(*each)
            outcomes.append(outcome(failed.value))
        assert outcomes[0] == outcomes[1]


async def test_the_client_fakes_return_what_the_library_returns(sandbox, interpreter):
    def summary(execution):
        error = execution.error and (execution.error.name, execution.error.value, execution.error.exit_code)
        return out(execution), execution.text, execution.exit_code, error, execution.complete is not None

    for command, fake in [("echo a; echo b >&2; exit 3", command_execution(["a"], ["b"], 3)),
                          ("echo a; echo", command_execution(["a", ""], [])), ("true", command_execution())]:
        assert summary(await sandbox.commands.run(command)) == summary(fake)
    real = await interpreter.codes.run("print('a')\nraise ValueError('v')")
    fake = await Cell(stdout=["a\n"], error=("ValueError", "v")).play(None)
    assert summary(real) == summary(fake)

    fake_sandbox = await FakeClients().Sandbox.create("img")
    for operation in (lambda s: s.get_info(), lambda s: s.renew(timedelta(seconds=300))):
        assert type(await operation(sandbox)) is type(await operation(fake_sandbox))


async def test_a_cell_reaches_the_handlers_of_the_fake_as_those_of_the_library(interpreter):
    # every message to its handler in order, the init with the execution id, a failing handler skipped
    def handlers(seen):
        def handler(kind):
            async def handle(message):
                seen.append((kind, getattr(message, "text", None), type(message)))
                if kind == "stdout":
                    raise RuntimeError("handler failed")
            return handle
        return ExecutionHandlers(**{f"on_{kind}": handler(kind) for kind in ("init", "stdout", "stderr")})

    real_seen, fake_seen = [], []
    real = await interpreter.codes.run("import sys\nprint('a')\nprint('b', file=sys.stderr)\nprint('c')",
                                       handlers=handlers(real_seen))
    fake = await Cell(stdout=["a\n", "c\n"], stderr=["b\n"]).play(handlers(fake_seen))
    for seen in (real_seen, fake_seen):
        seen.sort(key=lambda entry: entry[0])  # the two pipes are read side by side
    assert real_seen == fake_seen and real_seen[0][0] == "init"
    assert (real.text, real.error, real.id is not None) == (fake.text, fake.error, fake.id is not None)

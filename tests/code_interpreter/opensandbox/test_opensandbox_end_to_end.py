"""OpenSandbox end to end: the backend through the real opensandbox and code_interpreter libraries
against the loopback server, whose cells and commands are real processes in per-sandbox roots."""

import asyncio
import logging
import shutil
import ssl
import string
import time
from datetime import datetime, timedelta, timezone

import httpx
import pytest
from giving_up import HOW, give_up, interrupt, wait_until
from opensandbox.exceptions import (
    SandboxApiException,
    SandboxConnectionException,
    SandboxReadyTimeoutException,
)

import vorn_sandbox.code_interpreter.opensandbox as backend_module
from vorn_sandbox.code_interpreter import run_workspace_command, write_workspace_file
from vorn_sandbox.code_interpreter.opensandbox import OpenSandbox
from vorn_sandbox.errors import SandboxStartError, Stage
from vorn_sandbox.models import ExecutionStatus, SandboxFile, WorkspaceFileWriteRequest

PROBE = "curl -sf http://127.0.0.1:44771/api && echo OK || echo FAIL"


def connect(server, **options):
    return {"domain": server.domain, "protocol": "http", "ready_timeout": 1, "use_server_proxy": False,
            "create_backoff": 0, **options}


async def until(condition, timeout=3.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        await asyncio.sleep(0.02)


async def test_a_sandbox_from_an_image_end_to_end(osb_server, finished_spans):
    sandbox = await OpenSandbox.create(**connect(osb_server), image="reg/ci:1", env={"A": "1"})
    sandbox_id = sandbox.sandbox_id
    assert osb_server.created == [sandbox_id]
    [created] = osb_server.seen("create")
    assert created.body["image"] == {"uri": "reg/ci:1"} and created.body["timeout"] == 600
    assert created.body["entrypoint"] == ["bash", "/opt/opensandbox/code-interpreter.sh"]
    assert list(created.body["env"]) == ["JUPYTER_HOST", "JUPYTER_TOKEN", "A"]
    # the daemon probe made the upload directory; the Jupyter probe reached the server
    assert [c.command for c in osb_server.commands[:2]] == ["mkdir -p /files", PROBE]
    assert osb_server.sandbox_file(sandbox_id, "/files").is_dir() and osb_server.seen("jupyter")

    out, err = [], []
    streamed = await sandbox.execute_code("import sys\nprint('a')\nprint('b', file=sys.stderr)\nprint('c\\r')",
                                          on_stdout=out.append, on_stderr=err.append)
    assert (out, err) == (["a", "c\r"], ["b"])
    assert (streamed.status, streamed.stdout, streamed.stderr) == (ExecutionStatus.SUCCESS, "a\nc", "b")

    async def later(line):
        await asyncio.sleep(0.01)
        out.append(line)

    await sandbox.execute_code("print('x')\nprint('y')", on_stdout=later)  # an async callback is awaited
    assert out[2:] == ["x", "y"]

    failed = await sandbox.execute_code("print('before')\nraise ValueError('bad value')")
    assert (failed.status, failed.error, failed.stdout) == (ExecutionStatus.ERROR, "ValueError: bad value", "before")

    timed_out = await sandbox.execute_code("import time\ntime.sleep(30)", timeout=0.5)
    assert (timed_out.status, timed_out.error) == (ExecutionStatus.TIMEOUT, "Execution exceeded timeout of 0.5 seconds")
    cell = osb_server.cells[-1]
    await asyncio.wait_for(cell.task, 3)
    assert cell.outcome == "interrupted" and [i.delivered for i in osb_server.interrupts] == [True]
    assert osb_server.interrupts[0].execution_id == cell.id

    ok = await sandbox.execute_command("echo hi; echo warn >&2")
    assert (ok.status, ok.stdout, ok.stderr, ok.error) == (ExecutionStatus.SUCCESS, "hi", "warn", "")
    exited = await sandbox.execute_command("echo out; echo ' oops ' >&2; exit 3")
    assert (exited.status, exited.stdout, exited.stderr, exited.error) == (
        ExecutionStatus.ERROR, "out", " oops ", "oops")
    quiet = await sandbox.execute_command("exit 5")
    assert quiet.error == "CommandExecError: 5"
    env = await sandbox.execute_command('echo "$A $B $HOME"', env={"B": "2"})
    assert env.stdout == "1 2 /home/user" and osb_server.commands[-1].envs == {"B": "2"}
    slow = await sandbox.execute_command("sleep 5", timeout=0.3)
    assert (slow.status, slow.error) == (ExecutionStatus.TIMEOUT, "Execution exceeded timeout of 0.3 seconds")
    await until(lambda: osb_server.commands[-1].outcome == "abandoned")

    uploaded = await sandbox.execute_code("print(open('/files/in/data.txt').read())",
                                          files=[SandboxFile.from_bytes(b"uploaded", "in/data.txt")])
    assert uploaded.stdout == "uploaded"
    await sandbox.execute_code("1", files=[SandboxFile.from_bytes(b"elsewhere", "b.txt")], upload_dir="/tmp")
    assert osb_server.sandbox_file(sandbox_id, "/tmp/b.txt").read_bytes() == b"elsewhere"
    assert await sandbox.download_file("/files/in/data.txt") == b"uploaded"
    assert await sandbox.download_file("/files/missing") is None

    command = await run_workspace_command(sandbox, ["sh", "-c", "pwd; echo err >&2; exit 4"], timeout=10,
                                          max_output_bytes=4096)
    assert (command.status, command.exit_code, command.stdout, command.stderr) == (
        ExecutionStatus.ERROR, 4, "/home/user\n", "err\n")
    written = await write_workspace_file(
        sandbox, WorkspaceFileWriteRequest(relative_path="notes/a.txt", data=b"hello", max_bytes=100))
    assert written.bytes_written == 5
    assert osb_server.sandbox_file(sandbox_id, "/home/user/notes/a.txt").read_bytes() == b"hello"

    await sandbox.terminate()
    assert osb_server.kills_of(sandbox_id) == 1 and osb_server.live == [] and sandbox.sandbox_id is None
    spans = {s.name for s in finished_spans()}
    assert spans == {"vorn_sandbox.sandbox.create", "vorn_sandbox.execute_code", "vorn_sandbox.execute_command",
                     "vorn_sandbox.file.upload", "vorn_sandbox.file.download", "vorn_sandbox.sandbox.terminate"}


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records
            if r.name == "vorn_sandbox.code_interpreter.opensandbox" and r.levelname == "WARNING"]


async def test_set_timeout_moves_the_expiry_and_a_failed_renewal_is_a_warning(osb_server, caplog):
    sandbox = await OpenSandbox.create(**connect(osb_server), sandbox_timeout=60)
    served = osb_server.sandboxes[sandbox.sandbox_id]
    assert served.expires_at - served.created_at == timedelta(seconds=60)
    before = datetime.now(timezone.utc)
    assert await sandbox.set_timeout(3600) is None
    [renewed] = served.renewals
    assert served.expires_at == renewed and timedelta(seconds=3599) < renewed - before < timedelta(seconds=3605)

    osb_server.fail("renew", 500, message="no renewals")
    assert await sandbox.set_timeout(120) is None
    assert warnings_of(caplog) == [f"Failed to set sandbox timeout to 120s: Renew sandbox {sandbox.sandbox_id} "
                                   "expiration failed: no renewals | [HTTP_500] no renewals"]
    assert served.expires_at == renewed
    await sandbox.terminate()
    await sandbox.set_timeout(300)  # nothing left to renew
    assert len(osb_server.seen("renew")) == 2


@pytest.mark.parametrize("first", ["cancelled", "resent"])
async def test_terminate_finishes_when_an_earlier_kill_reached_the_server(osb_server, first):
    sandbox = await OpenSandbox.create(**connect(osb_server))
    sandbox_id, interpreter = sandbox.sandbox_id, sandbox._interpreter
    closed = []
    aclose = interpreter.aclose

    async def counted_aclose():
        closed.append(sandbox_id)
        await aclose()

    interpreter.aclose = counted_aclose
    osb_server.lose("kill")  # the server kills the sandbox, its answer never arrives
    if first == "cancelled":
        terminating = asyncio.ensure_future(sandbox.terminate())
        await until(lambda: osb_server.killed == [sandbox_id])
        terminating.cancel()  # while the library waits to send the kill again
        with pytest.raises(asyncio.CancelledError):
            await terminating
        assert sandbox._interpreter is interpreter and closed == []  # kept, so that terminate can be called again
    assert await sandbox.terminate() is None
    assert (sandbox.sandbox_id, sandbox._interpreter, closed) == (None, None, [sandbox_id])
    assert [(s.answer, s.status) for s in osb_server.seen("kill")] == [("lose", None), ("served", 404)]


async def test_a_daemon_probe_that_never_completes_is_a_stage_error_and_rolled_back(osb_server, monkeypatch):
    import vorn_sandbox.code_interpreter.opensandbox as backend

    monkeypatch.setattr(backend, "_EXECD_PROBE_TIMEOUT", 0.5)
    # keep-alive events hold the stream open well within the request timeout (1 s), which never runs out
    osb_server.chatter_stream("command", 0.05, when=lambda seen: (seen.body or {}).get("command") == "mkdir -p /files")
    started = time.monotonic()
    with pytest.raises(SandboxStartError) as failed:
        await asyncio.wait_for(OpenSandbox.create(**connect(osb_server), image="reg/ci:1", create_retries=2), 10)
    assert 0.5 <= time.monotonic() - started < 0.5 + 2.5  # the probe's bound, then the rollback
    assert (failed.value.stage, failed.value.transient) == (Stage.EXECD_PROBE, False)
    assert str(failed.value).startswith("Image 'reg/ci:1' does not appear to have the OpenSandbox execd daemon.")
    assert isinstance(failed.value.__cause__, TimeoutError)
    [sandbox_id] = osb_server.created
    assert osb_server.kills_of(sandbox_id) == 1 and osb_server.live == []


async def test_a_sandbox_from_the_newest_ready_snapshot_of_a_name(osb_server, finished_spans):
    from datetime import datetime, timezone

    osb_server.add_snapshot("tpl", created_at=datetime(2025, 1, 1, tzinfo=timezone.utc))
    newest = osb_server.add_snapshot("tpl", created_at=datetime(2025, 2, 1, tzinfo=timezone.utc))
    osb_server.add_snapshot("tpl", state="Creating", created_at=datetime(2025, 3, 1, tzinfo=timezone.utc))
    sandbox = await OpenSandbox.create(**connect(osb_server), snapshot_name="tpl", api_key="key-1")
    [listing] = osb_server.seen("list_snapshots")
    assert (listing.query["state"], listing.query["pageSize"], listing.headers["open-sandbox-api-key"]) == (
        "Ready", "100", "key-1")
    body = osb_server.seen("create")[0].body
    assert body["snapshotId"] == newest and "image" not in body
    assert (await sandbox.execute_code("print(6 * 7)")).stdout == "42"
    await sandbox.terminate()
    create_span = next(s for s in finished_spans() if s.name == "vorn_sandbox.sandbox.create")
    assert create_span.attributes["vorn_sandbox.template_id"] == "tpl"


async def test_every_sandbox_gets_its_own_jupyter_token_unless_one_is_given(osb_server):
    sandboxes = [await OpenSandbox.create(**connect(osb_server)) for _ in range(2)]
    sandboxes.append(await OpenSandbox.create(**connect(osb_server), env={"JUPYTER_TOKEN": "mine"}))
    tokens = [(await s.execute_command("echo $JUPYTER_TOKEN")).stdout for s in sandboxes]
    assert tokens[0] != tokens[1] and tokens[2] == "mine"
    assert all(len(t) == 33 and set(t) <= set(string.ascii_lowercase) for t in tokens[:2])
    for sandbox in sandboxes:
        await sandbox.terminate()
    assert osb_server.live == []


@pytest.fixture
def tls_builds(monkeypatch):
    """Every TLS context that httpx builds from the CA settings (not one handed to it), counted."""
    builds = []
    build = httpx.create_ssl_context

    def counted(verify=True, *args, **kwargs):
        if not isinstance(verify, ssl.SSLContext):
            builds.append(verify)
        return build(verify, *args, **kwargs)

    monkeypatch.setattr(httpx, "create_ssl_context", counted)
    monkeypatch.setattr(backend_module, "_SSL_CONTEXT", None)
    return builds


async def test_sandboxes_share_one_tls_context_and_keep_configurations_of_their_own(osb_tls_server, tls_builds):
    osb_tls_server.add_snapshot("tpl")
    first = await OpenSandbox.create(**connect(osb_tls_server, protocol="https"), snapshot_name="tpl")
    second = await OpenSandbox.create(**connect(osb_tls_server, protocol="https"))
    # the snapshot lookup's, both sandboxes' and both interpreters' connections: one CA bundle load
    assert len(tls_builds) == 1
    assert first._sandbox.connection_config is not second._sandbox.connection_config
    await first.terminate()
    assert (await second.execute_command("echo still")).stdout == "still"
    third = await OpenSandbox.create(**connect(osb_tls_server, protocol="https"))
    assert (await third.execute_code("print(1 + 1)")).stdout == "2" and len(tls_builds) == 1
    for sandbox in (second, third):
        await sandbox.terminate()
    assert osb_tls_server.live == [] and len(osb_tls_server.created) == 3


@pytest.mark.parametrize("change", ["bundle rewritten in place", "SSL_CERT_FILE names another bundle"])
async def test_a_changed_ca_bundle_is_the_one_the_next_sandbox_trusts(osb_tls_server, tls, tls_builds, tmp_path,
                                                                        monkeypatch, change):
    await (await OpenSandbox.create(**connect(osb_tls_server, protocol="https"))).terminate()
    renewed = tls.renew(tmp_path / "renewed")  # the old bundle no longer vouches for the server
    if change == "bundle rewritten in place":
        shutil.copy(renewed, tls.bundle)
    else:
        monkeypatch.setenv("SSL_CERT_FILE", str(renewed))
    sandbox = await OpenSandbox.create(**connect(osb_tls_server, protocol="https"))
    assert (await sandbox.execute_command("echo hi")).stdout == "hi" and len(tls_builds) == 2
    await sandbox.terminate()


async def test_a_ca_bundle_that_cannot_be_read_fails_the_create_stage(osb_tls_server, tls_builds, tmp_path,
                                                                      monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", str(tmp_path / "missing.pem"))
    with pytest.raises(SandboxStartError) as caught:
        await OpenSandbox.create(**connect(osb_tls_server, protocol="https"), create_retries=1)
    assert caught.value.stage is Stage.CREATE and isinstance(caught.value.__cause__, FileNotFoundError)
    assert osb_tls_server.created == []


@pytest.mark.parametrize(
    ("inject", "cause_type", "stage"),
    [(lambda s: s.fail("create", 500, message="broken"), SandboxApiException, Stage.CREATE),
     (lambda s: s.fail("create", 503, message="busy", times=None), SandboxApiException, Stage.CREATE),
     (lambda s: s.drop("create"), SandboxConnectionException, Stage.CREATE),
     (lambda s: s.fail("get_info", 500, message="no info", times=None), SandboxApiException, Stage.GET_INFO),
     (lambda s: s.fail("command", 500, message="daemon down"), SandboxApiException, Stage.EXECD_PROBE)],
    ids=["create-500", "create-503", "create-dropped", "get_info-500", "daemon-500"])
async def test_a_server_failure_during_creation_is_not_retried(osb_server, inject, cause_type, stage):
    inject(osb_server)
    with pytest.raises(SandboxStartError) as failed:
        await OpenSandbox.create(**connect(osb_server), create_retries=3)
    assert (failed.value.stage, failed.value.transient) == (stage, False)
    assert isinstance(failed.value.__cause__, cause_type)
    assert len(osb_server.seen("create")) == 1
    # a sandbox the server made is killed once by the rollback
    assert [osb_server.kills_of(s) for s in osb_server.created] == ([] if stage == Stage.CREATE else [1])
    assert osb_server.live == []


async def test_a_readiness_that_never_comes_is_retried_and_each_sandbox_killed(osb_server):
    osb_server.never_ready()
    with pytest.raises(SandboxStartError) as failed:
        await OpenSandbox.create(**connect(osb_server), create_retries=2)
    assert (failed.value.stage, failed.value.transient) == (Stage.CREATE, True)
    assert isinstance(failed.value.__cause__, SandboxReadyTimeoutException)
    assert len(osb_server.created) == 2 and [osb_server.kills_of(s) for s in osb_server.created] == [1, 1]
    assert osb_server.live == []


async def test_a_sandbox_that_becomes_ready_on_the_second_attempt(osb_server):
    osb_server.never_ready()
    osb_server.rules[-1].when = lambda seen: seen.sandbox_id == osb_server.created[0]
    sandbox = await OpenSandbox.create(**connect(osb_server), create_retries=2)
    first, second = osb_server.created
    assert sandbox.sandbox_id == second and osb_server.kills_of(first) == 1 and osb_server.live == [second]
    await sandbox.terminate()
    assert osb_server.live == []


# The listing is a GET, resent after each request timeout: it never answers.
@pytest.mark.parametrize("inject", [lambda s: s.fail("list_snapshots", 500),
                                    lambda s: s.hang("list_snapshots", times=None)], ids=["error", "no-answer"])
async def test_a_failed_snapshot_listing_is_a_missing_snapshot(osb_server, caplog, inject):
    osb_server.add_snapshot("tpl")
    inject(osb_server)
    with pytest.raises(SandboxStartError) as failed:
        await OpenSandbox.create(**connect(osb_server, ready_timeout=0.2), snapshot_name="tpl")
    assert (str(failed.value), failed.value.stage) == ("No Ready OpenSandbox snapshot named 'tpl'",
                                                       Stage.SNAPSHOT_RESOLVE)
    assert "OpenSandbox snapshot lookup failed for 'tpl'" in caplog.text and osb_server.created == []


async def test_a_stuck_jupyter_probe_cannot_hold_creation(osb_server, monkeypatch):
    import vorn_sandbox.code_interpreter.opensandbox as backend

    monkeypatch.setattr(backend, "_JUPYTER_PROBE_TIMEOUT", 0.5)
    monkeypatch.setattr(backend, "_JUPYTER_POLL_INTERVAL", 0.1)
    osb_server.stall_stream("command", after=1, when=lambda seen: (seen.body or {}).get("command") == PROBE)
    started = time.monotonic()
    # a request timeout longer than the probe's limit: only the probe's own bound ends the stalled poll
    sandbox = await OpenSandbox.create(**connect(osb_server, ready_timeout=5))
    assert time.monotonic() - started < 0.5 + 0.1 + 1.5  # the probe's limit, one pause and the rest of creation
    assert [s.answer for s in osb_server.seen("command")][:3] == ["served", "stall", "served"]
    assert (await sandbox.execute_code("print('up')")).stdout == "up"
    await sandbox.terminate()


async def test_a_jupyter_server_that_starts_late_is_waited_for(osb_server, monkeypatch):
    import vorn_sandbox.code_interpreter.opensandbox as backend

    monkeypatch.setattr(backend, "_JUPYTER_POLL_INTERVAL", 0.1)
    osb_server.jupyter_ready = False

    async def start_jupyter():
        await until(lambda: sum(c.command == PROBE for c in osb_server.commands) >= 2)
        osb_server.sandboxes[osb_server.created[0]].jupyter_ready = True

    starting = asyncio.ensure_future(start_jupyter())
    sandbox = await OpenSandbox.create(**connect(osb_server))
    await starting
    probes = [c for c in osb_server.commands if c.command == PROBE]
    assert len(probes) == 3 and osb_server.seen("jupyter")
    await sandbox.terminate()


# ---- a creation given up while the server's answer is on its way ----------------------------------------------

LATE = 1.0  # the server makes the sandbox at once and sends its answer this long after
SLOW_START = {"ready_timeout": 5}  # the client's request timeout, which the answer comes within


def reported(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records
            if r.name.startswith("vorn_sandbox") and r.levelno >= logging.WARNING]


@pytest.mark.parametrize("how", HOW)
async def test_a_creation_given_up_before_its_answer_kills_the_sandbox_made(osb_server, caplog, how):
    osb_server.late("create", LATE)
    _, waited = await give_up(how, OpenSandbox.create(**connect(osb_server, **SLOW_START)), lambda: osb_server.created)
    assert waited < LATE / 2  # the caller left at once
    [made] = osb_server.created
    assert osb_server.live == [made] and osb_server.seen("kill") == []
    await wait_until(lambda: osb_server.live == [], timeout=LATE + 5)
    assert osb_server.kills_of(made) == 1 and reported(caplog) == []


async def test_a_failed_kill_of_a_given_up_creation_is_one_warning_naming_the_sandbox(osb_server, caplog):
    osb_server.late("create", 0.2)
    osb_server.fail("kill", 500, times=None, retry_after=None)
    await give_up("cancel", OpenSandbox.create(**connect(osb_server, **SLOW_START)), lambda: osb_server.created)
    [made] = osb_server.created
    await wait_until(lambda: reported(caplog), timeout=12)
    [(level, text)] = reported(caplog)
    assert level == "WARNING" and text.startswith(f"Failed to kill OpenSandbox {made} after its creation was given up: ")
    assert osb_server.live == [made]  # left to its lifetime


async def test_ctrl_c_under_asyncio_run_kills_the_sandbox_made_before_the_process_ends(osb_server):
    osb_server.late("create", LATE)
    program = ("import asyncio\nfrom vorn_sandbox.code_interpreter.opensandbox import OpenSandbox\n"
               f"asyncio.run(OpenSandbox.create(**{connect(osb_server, **SLOW_START)!r}))\n")
    took, status, err = await interrupt(program, {}, lambda: osb_server.created)
    assert status != 0 and err.rstrip().endswith("KeyboardInterrupt")
    [made] = osb_server.created
    assert osb_server.kills_of(made) == 1 and osb_server.live == []
    assert took < LATE + 5 and "Task was destroyed" not in err  # it ended as soon as the kill was done

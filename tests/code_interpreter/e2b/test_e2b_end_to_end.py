"""E2BSandbox end to end: the real e2b and e2b_code_interpreter libraries against the loopback fake of
the E2B service, which runs code, commands and the workspace runner as local processes."""

import asyncio
import hashlib
import logging
import time
import urllib.parse

import pytest
from e2b_wire_fake import API_KEY, error_event, is_install_cell, stdout_event
from giving_up import HOW, give_up, interrupt, wait_until

from vorn_sandbox import ExecutionStatus, WorkspaceFileWriteRequest
from vorn_sandbox.code_interpreter import run_workspace_command, write_workspace_file
from vorn_sandbox.code_interpreter.e2b import E2BSandbox
from vorn_sandbox.errors import SandboxExecutionError, SandboxStartError, SandboxTerminateError, Stage
from vorn_sandbox.models import SandboxFile

SUCCESS, ERROR, TIMEOUT = ExecutionStatus.SUCCESS, ExecutionStatus.ERROR, ExecutionStatus.TIMEOUT
# retries=0 goes through to the library and stops its own retries.
FAST = {"api_key": API_KEY, "retries": 0, "create_backoff": 0.01}


@pytest.fixture
async def sandbox(e2b_fake):
    created = await E2BSandbox.create(**FAST, sandbox_timeout=300)
    yield created
    await created.terminate()
    assert e2b_fake.live == []


async def test_create_starts_one_sandbox_of_the_interpreter_template(e2b_fake, sandbox):
    [create] = e2b_fake.seen("create")
    assert (create.body["templateID"], create.body["timeout"]) == ("code-interpreter-v1", 300)
    assert e2b_fake.live == [sandbox.sandbox_id] and sandbox.sandbox_id.startswith("i")


async def test_code_streams_its_output_and_fails_or_times_out_as_results(sandbox):
    out, err = [], []
    result = await sandbox.execute_code("import sys\nprint('one')\nprint('two', file=sys.stderr)\nprint('x\\ny')",
                                        on_stdout=out.append, on_stderr=err.append)
    assert (result.status, result.stdout, result.stderr) == (SUCCESS, "one\nx\ny\n", "two\n")
    # Each streamed chunk without its trailing line feeds.
    assert [line for text in out for line in text.split("\n")] == ["one", "x", "y"] and err == ["two"]

    result = await sandbox.execute_code("import os\nprint(os.environ['ONLY_HERE'])\nraise ValueError('bad')",
                                        env={"ONLY_HERE": "yes"})
    assert (result.status, result.stdout) == (ERROR, "yes\n")
    assert result.error.startswith("Traceback") and result.error.endswith("ValueError: bad")

    result = await sandbox.execute_code("import time\ntime.sleep(30)", timeout=0.3)
    assert result.status is TIMEOUT and result.error.startswith("Execution timed out")


@pytest.mark.parametrize("cell", [
    pytest.param("import sys, time\nsys.stdout.write('hel')\nsys.stdout.flush()\ntime.sleep(0.3)\n"
                 "sys.stdout.write('lo\\n')\nprint('one'); print('two')", id="a-pause-within-a-line"),
    pytest.param("scripted", id="scripted-chunks"),
])
async def test_code_output_is_exactly_what_the_code_wrote(e2b_fake, sandbox, cell):
    if cell == "scripted":
        e2b_fake.fail("execute", events=[stdout_event("hel"), stdout_event("lo\n"), stdout_event("one\ntwo\n")])
    result = await sandbox.execute_code(cell)
    assert (result.status, result.stdout) == (SUCCESS, "hello\none\ntwo\n")


async def test_commands_succeed_fail_with_their_output_take_env_and_time_out(sandbox):
    result = await sandbox.execute_command("echo $GREETING; echo note >&2", env={"GREETING": "hi"})
    assert (result.status, result.stdout, result.stderr, result.error) == (SUCCESS, "hi\n", "note\n", "")

    result = await sandbox.execute_command("echo partial; echo broken >&2; exit 3")
    assert (result.status, result.stdout, result.stderr, result.error) == (ERROR, "partial\n", "broken\n", "broken\n")

    result = await sandbox.execute_command("sleep 30", timeout=0.3)
    assert result.status is TIMEOUT and result.error.startswith("Request timed out")


async def test_uploaded_files_reach_the_code_and_download_unchanged(e2b_fake, sandbox):
    data = bytes(range(256))
    result = await sandbox.execute_code(
        "import hashlib\nprint(hashlib.sha256(open('../../files/tools/blob.bin', 'rb').read()).hexdigest())",
        files=[SandboxFile.from_bytes(data, "tools/blob.bin")])
    assert result.stdout == hashlib.sha256(data).hexdigest() + "\n"
    assert await sandbox.download_file("/files/tools/blob.bin") == data
    assert [seen.status for seen in e2b_fake.seen("download")] == [200] and e2b_fake.seen("files.read") == []

    # A refused signed address falls back to the filesystem read.
    e2b_fake.fail("download", status=401)
    assert await sandbox.download_file("/files/tools/blob.bin") == data
    assert [seen.status for seen in e2b_fake.seen("files.read")] == [200]
    assert await sandbox.download_file("/files/missing.bin") is None


async def test_a_signed_download_is_short_lived_and_stays_out_of_every_log_record(e2b_fake, sandbox, caplog):
    caplog.set_level(logging.DEBUG)  # on the root logger: httpx, httpcore, e2b and the rest
    await sandbox.execute_code("open('a.bin', 'wb').write(bytes(range(256)))")
    started = time.time()
    assert await sandbox.download_file("a.bin", timeout=10) == bytes(range(256))
    [seen] = e2b_fake.seen("download")
    assert seen.status == 200
    # Valid for the URL attempt's half of the budget.
    assert started < int(seen.query["signature_expiration"]) <= time.time() + 5
    signature = seen.query["signature"]
    forms = {signature, urllib.parse.quote(signature, safe="")}
    assert "httpx" in {record.name for record in caplog.records}
    leaks = [record for record in caplog.records
             if any(form in " ".join(map(str, vars(record).values())) for form in forms)]
    assert leaks == []


async def test_a_sandbox_created_without_an_access_token_is_fetched_at_its_unsigned_address(e2b_fake, logged):
    e2b_fake.secured = False
    sandbox = await E2BSandbox.create(**FAST)
    await sandbox.execute_code("open('a.bin', 'wb').write(bytes(range(256)))")
    assert await sandbox.download_file("a.bin", timeout=10) == bytes(range(256))
    [seen] = e2b_fake.seen("download")
    assert (seen.status, seen.query) == (200, {"path": "a.bin"})
    assert e2b_fake.seen("files.read") == [] and logged() == []
    await sandbox.terminate()


ENDED = "E2B sandbox is no longer running: "


async def test_an_ended_sandbox_gives_errors_that_say_so_at_once(e2b_fake, sandbox, logged):
    await sandbox.execute_code("open('a.txt', 'w').write('a')")
    await e2b_fake.end(sandbox.sandbox_id)  # its lifetime ran out
    started = time.monotonic()
    code = await sandbox.execute_code("1")
    command = await sandbox.execute_command("true")
    assert await sandbox.download_file("a.txt") is None
    assert time.monotonic() - started < 5
    for result in (code, command):
        assert result.status is ERROR and result.error.startswith(ENDED) and "was not found" in result.error
    url_attempt, read = logged()
    assert url_attempt == ("WARNING", "URL download for a.txt returned status 502", None)
    assert read[1].startswith("Failed to download file a.txt: " + ENDED) and read[2] is None


async def test_a_sandbox_that_ends_while_calls_are_in_flight_fails_them_as_ended(e2b_fake, sandbox, logged):
    e2b_fake.fail("download", status=401)
    e2b_fake.fail("files.read", hang=True)
    await sandbox.execute_code("open('a.txt', 'w').write('a')")
    calls = asyncio.gather(sandbox.execute_code("import time; time.sleep(30)", timeout=20),
                           sandbox.execute_command("sleep 30", timeout=20), sandbox.download_file("a.txt"))
    calls = asyncio.ensure_future(calls)
    while len(e2b_fake.sandbox(sandbox.sandbox_id).processes) < 2 or not e2b_fake.seen("files.read"):
        await asyncio.sleep(0.01)
    started = time.monotonic()
    await e2b_fake.end(sandbox.sandbox_id)
    code, command, data = await calls
    assert time.monotonic() - started < 5
    assert (code.status, command.status, data) == (ERROR, ERROR, None)
    assert code.error.startswith(ENDED + "The sandbox was killed while the request was in progress")
    assert command.error.startswith(ENDED) and "killed or reached its end of life" in command.error
    assert logged()[-1][1].startswith("Failed to download file a.txt: " + ENDED)


async def test_workspace_primitives_run_through_the_real_runner(e2b_fake, sandbox):
    home = e2b_fake.sandbox(sandbox.sandbox_id).home
    written = await write_workspace_file(
        sandbox, WorkspaceFileWriteRequest(relative_path="out/hello.txt", data=b"hi there", max_bytes=1024))
    assert (written.path, written.bytes_written, written.overwritten) == ("out/hello.txt", 8, False)
    assert (home / "out/hello.txt").read_bytes() == b"hi there"

    result = await run_workspace_command(sandbox, ["cat", "out/hello.txt"], timeout=10, max_output_bytes=4096)
    assert (result.status, result.exit_code, result.stdout) == (SUCCESS, 0, "hi there")


async def test_the_lease_is_refreshed_and_terminate_kills_once(e2b_fake):
    sandbox = await E2BSandbox.create(**FAST)
    await sandbox.set_timeout(900)
    sandbox_id = sandbox.sandbox_id
    assert e2b_fake.sandbox(sandbox_id).timeout == 900
    sandbox.reset_transport()  # nothing to reset with this library; the sandbox keeps working
    assert (await sandbox.execute_command("true")).status is SUCCESS
    await sandbox.terminate()
    await sandbox.terminate()
    assert e2b_fake.kill_requests == e2b_fake.killed == [sandbox_id] and e2b_fake.live == []
    assert (sandbox.sandbox, sandbox.files, sandbox.commands) == (None, None, None)
    await sandbox.set_timeout(900)  # nothing to refresh


async def test_a_failed_kill_keeps_the_sandbox_for_another_try(e2b_fake):
    sandbox = await E2BSandbox.create(**FAST)
    e2b_fake.fail("kill", status=500, times=3)
    with pytest.raises(SandboxTerminateError, match="^Failed to terminate E2B sandbox: 500: "):
        await sandbox.terminate(timeout=0.6)
    assert e2b_fake.live == [sandbox.sandbox_id] and len(e2b_fake.kill_requests) == 3
    await sandbox.terminate()
    assert e2b_fake.live == []


# ---- creation over a failing wire ------------------------------------------------------------------------------


@pytest.mark.parametrize(("fault", "statuses"), [
    pytest.param({"status": 429}, [429, 201], id="429"),
    pytest.param({"hang": True}, [None, 201], id="never-answers"),
    pytest.param({"drop": True}, [None, 201], id="dropped"),
])
async def test_transient_wire_failures_are_retried(e2b_fake, fault, statuses):
    e2b_fake.fail("create", **fault)
    options = {"request_timeout": 0.3} if fault.get("hang") else {}
    sandbox = await E2BSandbox.create(**FAST, **options)
    assert [seen.status for seen in e2b_fake.seen("create")] == statuses
    assert e2b_fake.live == [sandbox.sandbox_id] and e2b_fake.kill_requests == []
    await sandbox.terminate()


@pytest.mark.parametrize(("fault", "retries", "requests", "transient"), [
    pytest.param({"status": 500}, 3, 1, False, id="500"),
    pytest.param({"status": 401}, 3, 1, False, id="401"),
    pytest.param({"status": 429, "times": None}, 2, 2, True, id="429-every-time"),
    pytest.param({"drop": True, "times": None}, 2, 2, True, id="dropped-every-time"),
])
async def test_failed_creation_is_a_start_error_judged_by_the_librarys_exceptions(e2b_fake, fault, retries,
                                                                                  requests, transient):
    e2b_fake.fail("create", **fault)
    with pytest.raises(SandboxStartError) as info:
        await E2BSandbox.create(**FAST, create_retries=retries)
    assert info.value.stage is Stage.CREATE and info.value.transient is transient
    assert str(info.value).startswith("Failed to start E2B sandbox: ")
    assert len(e2b_fake.seen("create")) == requests and e2b_fake.created == [] and e2b_fake.live == []


async def test_a_failed_install_kills_its_sandbox_once(e2b_fake):
    e2b_fake.fail("execute", match=is_install_cell,
                  events=[stdout_event("Collecting nothing\n"), error_event("RuntimeError", "pip failed", "tb")])
    with pytest.raises(SandboxExecutionError) as info:
        await E2BSandbox.create(**FAST, additional_packages=["nothing-at-all"])
    assert info.value.stage is Stage.PACKAGE_INSTALL and "pip failed" in str(info.value)
    assert len(e2b_fake.created) == 1 and e2b_fake.kill_requests == e2b_fake.created and e2b_fake.live == []


async def test_a_cancelled_install_kills_its_sandbox_once(e2b_fake):
    e2b_fake.fail("execute", match=is_install_cell, hang=True)
    task = asyncio.create_task(E2BSandbox.create(**FAST, additional_packages=["nothing-at-all"]))
    while not e2b_fake.seen("execute"):
        await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert len(e2b_fake.created) == 1 and e2b_fake.kill_requests == e2b_fake.created and e2b_fake.live == []


async def test_a_failed_rollback_kill_leaves_the_install_error(e2b_fake):
    e2b_fake.fail("execute", match=is_install_cell, events=[error_event("RuntimeError", "pip failed")])
    e2b_fake.fail("kill", status=500)
    with pytest.raises(SandboxExecutionError):
        await E2BSandbox.create(**FAST, additional_packages=["nothing-at-all"])
    [sandbox_id] = e2b_fake.live  # ends when its lifetime runs out
    assert e2b_fake.kill_requests == [sandbox_id]


@pytest.mark.parametrize("call", [
    lambda s: s.execute_code("print(1)", timeout=float("nan")),
    lambda s: s.execute_command("echo 1", timeout=float("nan")),
    lambda s: s.download_file("/files/a", timeout=float("nan")),
    lambda s: s.set_timeout(float("nan")),
    lambda s: s.execute_command("echo $A", env={"A": 1}),
])
async def test_a_bad_argument_sends_nothing_and_leaves_the_sandbox_usable(e2b_fake, sandbox, call):
    requests = len(e2b_fake.requests)

    with pytest.raises((ValueError, TypeError)):
        await call(sandbox)

    assert len(e2b_fake.requests) == requests
    result = await sandbox.execute_code("print('still here')")
    assert (result.status, result.stdout) == (SUCCESS, "still here\n")


# ---- a creation given up while the service's answer is on its way ---------------------------------------------

LATE = 1.0  # the service makes the sandbox at once and sends its answer this long after


def warnings_and_errors(logged):
    return [(level, message) for level, message, _ in logged() if level in ("WARNING", "ERROR")]


@pytest.mark.parametrize("how", HOW)
async def test_a_creation_given_up_before_its_answer_kills_the_sandbox_made(e2b_fake, logged, how):
    e2b_fake.fail("create", late=LATE)
    _, waited = await give_up(how, E2BSandbox.create(**FAST), lambda: e2b_fake.created)
    assert waited < LATE / 2  # the caller left at once
    [made] = e2b_fake.created
    assert e2b_fake.live == [made] and e2b_fake.kill_requests == []
    await wait_until(lambda: e2b_fake.live == [], timeout=LATE + 5)
    assert e2b_fake.kill_requests == [made] and warnings_and_errors(logged) == []


async def test_a_failed_kill_of_a_given_up_creation_is_one_warning_naming_the_sandbox(e2b_fake, logged):
    e2b_fake.fail("create", late=0.2)
    e2b_fake.fail("kill", status=500, times=None)
    await give_up("cancel", E2BSandbox.create(**FAST), lambda: e2b_fake.created)
    [made] = e2b_fake.created
    await wait_until(lambda: warnings_and_errors(logged), timeout=12)
    [(level, text)] = warnings_and_errors(logged)
    assert level == "WARNING" and text.startswith(f"Failed to kill E2B sandbox {made} after its creation was given up: ")
    assert len(e2b_fake.kill_requests) == 3 and e2b_fake.live == [made]  # left to its lifetime


async def test_ctrl_c_under_asyncio_run_kills_the_sandbox_made_before_the_process_ends(e2b_fake):
    e2b_fake.fail("create", late=LATE)
    program = ("import asyncio\nfrom vorn_sandbox.code_interpreter.e2b import E2BSandbox\n"
               f"asyncio.run(E2BSandbox.create(api_key={API_KEY!r}, retries=0))\n")
    took, status, err = await interrupt(program, {"E2B_API_URL": e2b_fake.url, "E2B_SANDBOX_URL": e2b_fake.url},
                                        lambda: e2b_fake.created)
    assert status != 0 and err.rstrip().endswith("KeyboardInterrupt")
    [made] = e2b_fake.created
    assert e2b_fake.kill_requests == [made] and e2b_fake.live == []
    assert took < LATE + 5 and "Task was destroyed" not in err  # it ended as soon as the kill was done

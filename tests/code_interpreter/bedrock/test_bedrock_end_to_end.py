"""BedrockAgentCoreSandbox with the real aioboto3 client against the loopback endpoint."""

import asyncio
import sys
import time

import pytest

from agentcore_model import assert_valid_request
from giving_up import HOW, give_up, interrupt, wait_until
from vorn_sandbox import WorkspaceFileWriteRequest
from vorn_sandbox.code_interpreter import run_workspace_command, write_workspace_file
from vorn_sandbox.code_interpreter import bedrock
from vorn_sandbox.code_interpreter.bedrock import BedrockAgentCoreSandbox
from vorn_sandbox.errors import SandboxExecutionError, SandboxStartError
from vorn_sandbox.models import ExecutionStatus, SandboxFile

SUCCESS, ERROR, TIMEOUT = ExecutionStatus.SUCCESS, ExecutionStatus.ERROR, ExecutionStatus.TIMEOUT


@pytest.fixture
async def endpoint(agentcore_endpoint):
    yield agentcore_endpoint
    assert agentcore_endpoint.violations == []
    for request in agentcore_endpoint.requests:
        assert_valid_request(request.route, request.params)


@pytest.fixture
async def sandbox(endpoint):
    sandbox = BedrockAgentCoreSandbox(region="us-east-1")
    yield sandbox
    await sandbox.terminate()


async def test_a_session_from_start_to_terminate(endpoint, agentcore_service):
    sandbox = BedrockAgentCoreSandbox(language="Python")
    printed = await sandbox.execute_code("import sys\nprint('out')\nsys.stderr.write('err\\n')")
    assert (printed.status, printed.stdout, printed.stderr) == (SUCCESS, "out\n", "err\n")
    session_id = sandbox.sandbox_id
    assert agentcore_service.live == [session_id]
    start = endpoint.requests_to("start")[0]
    assert start.params["sessionTimeoutSeconds"] == 600 and start.params["name"].startswith("bedrock-sandbox-")

    failed = await sandbox.execute_code("print('before')\nraise KeyError('missing')")
    assert (failed.status, failed.stdout, failed.error) == (ERROR, "before\n", "KeyError: 'missing'")
    limited = await sandbox.execute_code("import time; time.sleep(30)", timeout=0.3)
    assert (limited.status, limited.error) == (TIMEOUT, "Execution exceeded timeout of 0.3 seconds")
    await endpoint.settled()  # the closed stream ended the answer

    command = await sandbox.execute_command("echo $WHO; ls", env={"WHO": "it's me"})
    assert (command.status, command.stdout) == (SUCCESS, "it's me\n")

    uploaded = await sandbox.execute_code(
        "print(open('data/in.txt').read()); open('out.bin', 'wb').write(bytes([0, 1, 255]))",
        files=[SandboxFile(filename="in.txt", data="caf\u00e9".encode())], upload_dir="data/")
    assert (uploaded.status, uploaded.stdout) == (SUCCESS, "caf\u00e9\n")
    assert await sandbox.download_file("out.bin") == b"\x00\x01\xff"
    assert await sandbox.download_file("/workspace/data/in.txt") == "caf\u00e9".encode()
    assert await sandbox.download_file("missing.txt") is None

    written = await write_workspace_file(
        sandbox, WorkspaceFileWriteRequest(relative_path="src/hello.py", data=b"print('hi')\n", max_bytes=1024))
    assert (written.path, written.bytes_written) == ("src/hello.py", 12)
    ran = await run_workspace_command(sandbox, [sys.executable, "src/hello.py"], timeout=10, max_output_bytes=4096)
    assert (ran.status, ran.exit_code, ran.stdout) == (SUCCESS, 0, "hi\n")

    await sandbox.terminate()
    assert (sandbox.sandbox_id, agentcore_service.live, agentcore_service.stopped) == (None, [], [session_id])
    invocations = endpoint.requests_to("invoke")
    assert {r.headers["x-amzn-code-interpreter-session-id"] for r in invocations} == {session_id}
    assert {r.params["arguments"].get("language") for r in invocations if r.tool == "executeCode"} == {"python"}
    assert [r.fault for r in endpoint.requests] == [None] * len(endpoint.requests)


async def test_packages_install_through_the_real_client_at_every_session_start(endpoint, agentcore_service):
    sandbox = BedrockAgentCoreSandbox(additional_packages=["six"])
    assert (await sandbox.execute_code("import six; print(six.__name__)")).stdout == "six\n"
    await sandbox.terminate()

    missing = BedrockAgentCoreSandbox(additional_packages=["vorn-no-such-package-x"])
    with pytest.raises(SandboxExecutionError, match="^Failed to install additional packages \\['vorn-no-such-package-x'\\]: "):
        await missing.execute_code("1")
    assert agentcore_service.live == [] and missing.sandbox_id is None


# ---- the endpoint failing -----------------------------------------------------------------------------------


@pytest.mark.parametrize("code, transient", [("ThrottlingException", True), ("AccessDeniedException", False)])
async def test_an_http_error_at_start_is_a_start_error_sent_once(endpoint, sandbox, code, transient):
    endpoint.fail("start", code, "no session for you")
    with pytest.raises(SandboxStartError) as caught:
        await sandbox.execute_code("1")
    suffix = " (reached max retries: 0)" if transient else ""
    assert str(caught.value) == (f"Failed to start Bedrock session: An error occurred ({code}) when calling the "
                                 f"StartCodeInterpreterSession operation{suffix}: no session for you")
    assert caught.value.transient is transient
    assert len(endpoint.requests_to("start")) == 1
    assert (await sandbox.execute_code("print(1)")).stdout == "1\n"  # the next execution starts afresh


async def test_a_refused_connection_is_a_transient_start_error(endpoint, sandbox):
    await endpoint.close()
    with pytest.raises(SandboxStartError, match="Could not connect to the endpoint URL") as caught:
        await sandbox.execute_code("1")
    assert caught.value.transient


async def test_a_lost_start_answer_is_resent_and_keeps_one_session(endpoint, agentcore_service, sandbox):
    endpoint.drop("start", after_work=True)
    assert (await sandbox.execute_code("print(1)")).stdout == "1\n"
    assert agentcore_service.live == [sandbox.sandbox_id]


@pytest.mark.parametrize("fault", ["throttled", "dropped"])
async def test_a_failed_invocation_is_not_resent_so_the_code_runs_at_most_once(endpoint, agentcore_service, sandbox,
                                                                              fault):
    await sandbox.execute_code("pass")
    if fault == "throttled":
        endpoint.fail("invoke", "ThrottlingException", "Rate exceeded", tool="executeCode")
    else:
        endpoint.drop("invoke", after_work=True, tool="executeCode")
    outcome = await sandbox.execute_code("open('runs', 'a').write('x')")
    assert outcome.status is ERROR
    assert len(endpoint.requests_to("invoke", "executeCode")) == 2
    runs = agentcore_service.session(sandbox.sandbox_id).host_path("runs")
    assert (runs.read_text() if runs.exists() else "") == ("x" if fault == "dropped" else "")


@pytest.mark.parametrize("inject, error", [
    (lambda e: e.stream_exception("validationException", "the code was refused"),
     "An error occurred (validationException) when calling the InvokeCodeInterpreter operation: the code was refused"),
    (lambda e: e.stream_exception("internalServerException", "late failure", after_result=True),
     "An error occurred (internalServerException) when calling the InvokeCodeInterpreter operation: late failure"),
    (lambda e: e.cut_stream(keep=0.5), "Response stream ended without a result"),
    (lambda e: e.cut_stream(keep=0.5, reset=True), "Response payload is not completed"),
])
async def test_a_broken_stream_is_an_error_result(endpoint, sandbox, logged, inject, error):
    await sandbox.execute_code("pass")
    inject(endpoint)
    outcome = await sandbox.execute_code("print('done')")
    assert outcome.status is ERROR and outcome.error.startswith(error)
    assert logged()[-1] == ("ERROR", f"Error parsing execution response: {outcome.error}")
    assert (await sandbox.execute_code("print(2)")).stdout == "2\n"  # the session goes on


async def test_a_stream_slower_than_the_limit_times_out_and_is_closed(endpoint, sandbox):
    await sandbox.execute_code("pass")
    endpoint.slow_stream(30, tool="executeCode")
    started = time.monotonic()
    outcome = await sandbox.execute_code("print(1)", timeout=0.3)
    assert outcome.status is TIMEOUT and time.monotonic() - started < 2
    await endpoint.settled()


async def test_a_download_slower_than_its_limit_gives_nothing(endpoint, sandbox, logged):
    await sandbox.execute_code("open('f', 'w').write('x')")
    endpoint.slow_stream(30, tool="readFiles")
    assert await sandbox.download_file("f", timeout=0.3) is None
    assert logged()[-1] == ("WARNING", "Download of f exceeded timeout of 0.3 seconds")
    await endpoint.settled()


async def test_a_hanging_stop_is_given_up_within_the_budget(endpoint, agentcore_service, sandbox, logged):
    await sandbox.execute_code("pass")
    endpoint.hang("stop")
    started = time.monotonic()
    await sandbox.terminate(timeout=0.3)
    assert time.monotonic() - started < 2
    assert ("WARNING", "Error stopping session: ") in logged() and sandbox.sandbox_id is None


async def test_a_cancelled_execution_leaves_the_session_usable(endpoint, sandbox):
    await sandbox.execute_code("pass")
    task = asyncio.create_task(sandbox.execute_code("import time; time.sleep(30)"))
    await asyncio.sleep(0.3)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await endpoint.settled()
    assert (await sandbox.execute_code("print(3)")).stdout == "3\n"


async def test_a_hung_start_is_given_up_within_its_own_bound(endpoint, sandbox, monkeypatch):
    monkeypatch.setattr(bedrock, "SESSION_START_TIMEOUT", 0.3, raising=False)
    endpoint.hang("start")
    started = time.monotonic()
    with pytest.raises(SandboxStartError) as caught:
        async with asyncio.timeout(5):  # the session's lifetime is 600 s
            await sandbox.execute_code("print(1)", timeout=1)
    assert time.monotonic() - started < 3 and caught.value.transient
    assert sandbox.sandbox_id is None
    assert (await sandbox.execute_code("print(2)")).stdout == "2\n"


@pytest.mark.parametrize("hold", ["unanswered", "held_open"])
async def test_a_hung_upload_is_bounded_by_the_calls_limit(endpoint, sandbox, hold):
    await sandbox.execute_code("pass")
    if hold == "unanswered":
        endpoint.hang("invoke", tool="writeFiles")
    else:
        endpoint.slow_stream(30, tool="writeFiles")
    started = time.monotonic()
    async with asyncio.timeout(5):
        outcome = await sandbox.execute_code("print(1)", files=[SandboxFile(filename="in.txt", data=b"x")],
                                             timeout=0.5)
    assert (outcome.status, outcome.error) == (TIMEOUT, "Execution exceeded timeout of 0.5 seconds")
    assert time.monotonic() - started < 3
    assert len(endpoint.requests_to("invoke", "executeCode")) == 1  # the code was not sent
    assert (await sandbox.execute_code("print(2)")).stdout == "2\n"


# ---- calls that overlap on one instance -------------------------------------------------------------------------


async def in_flight(endpoint, tool, count=1):
    """Wait until `count` invocations of `tool` have reached the endpoint, and a little for their answers."""
    async with asyncio.timeout(5):
        while len(endpoint.requests_to("invoke", tool)) < count:
            await asyncio.sleep(0.01)
    await asyncio.sleep(0.2)


async def test_overlapping_first_calls_share_one_session(endpoint, agentcore_service, sandbox):
    outcomes = await asyncio.gather(sandbox.execute_code("print(1)"), sandbox.execute_code("print(2)"),
                                    sandbox.execute_command("echo 3"))
    assert [o.stdout for o in outcomes] == ["1\n", "2\n", "3\n"]
    assert len(endpoint.requests_to("start")) == 1 and agentcore_service.live == [sandbox.sandbox_id]
    await sandbox.terminate()
    assert agentcore_service.live == []


async def test_a_failed_start_fails_every_call_that_waited_for_it(endpoint, agentcore_service, sandbox):
    endpoint.fail("start", "AccessDeniedException", "denied")
    outcomes = await asyncio.gather(sandbox.execute_code("print(1)"), sandbox.execute_code("print(2)"),
                                    return_exceptions=True)
    assert all(isinstance(o, SandboxStartError) for o in outcomes)
    assert str(outcomes[0]) == str(outcomes[1]) and "denied" in str(outcomes[0])
    assert len(endpoint.requests_to("start")) == 1 and agentcore_service.live == []
    assert (await sandbox.execute_code("print(3)")).stdout == "3\n"


async def test_a_start_whose_first_caller_is_cancelled_goes_on_for_the_call_still_waiting(endpoint,
                                                                                           agentcore_service, sandbox):
    endpoint.slow_answer("start", 0.5)
    first = asyncio.create_task(sandbox.execute_code("print(1)"))
    async with asyncio.timeout(5):
        while not endpoint.requests_to("start"):
            await asyncio.sleep(0.01)
    second = asyncio.create_task(sandbox.execute_code("print(2)"))
    await asyncio.sleep(0.1)
    first.cancel()
    with pytest.raises(asyncio.CancelledError):
        await first
    async with asyncio.timeout(5):
        assert (await second).stdout == "2\n"
    # One start, whose session serves the call that still wanted it.
    assert len(endpoint.requests_to("start")) == 1 and agentcore_service.live == [sandbox.sandbox_id]


async def test_a_session_whose_start_answers_while_terminate_runs_is_stopped(endpoint, agentcore_service, sandbox):
    endpoint.slow_answer("start", 0.5)  # the session exists before its answer reaches the client
    running = asyncio.create_task(sandbox.execute_code("print(1)"))
    async with asyncio.timeout(5):
        while not agentcore_service.live:
            await asyncio.sleep(0.01)
    started = time.monotonic()
    await sandbox.terminate()
    assert time.monotonic() - started < 3  # the answer's wait, not the budget's
    assert len(agentcore_service.started) == 1 and agentcore_service.live == []
    async with asyncio.timeout(5):
        [outcome] = await asyncio.gather(running, return_exceptions=True)
    assert isinstance(outcome, SandboxStartError)
    assert str(outcome) == "Failed to start Bedrock session: Sandbox is not started"
    assert endpoint.requests_to("invoke") == [] and sandbox.sandbox_id is None
    assert (await sandbox.execute_code("print(2)")).stdout == "2\n"



@pytest.mark.parametrize("how", ["budget", "cancel"])
async def test_a_start_that_terminate_gave_up_on_stops_its_own_session_and_the_next_call_starts_anew(
        endpoint, agentcore_service, sandbox, logged, how):
    endpoint.slow_answer("start", 0.5)
    running = asyncio.create_task(sandbox.execute_code("print(1)"))
    async with asyncio.timeout(5):
        while not agentcore_service.live:
            await asyncio.sleep(0.01)
    [doomed] = agentcore_service.live
    if how == "budget":
        await sandbox.terminate(timeout=0.1)
    else:
        terminating = asyncio.create_task(sandbox.terminate())
        await asyncio.sleep(0.1)
        terminating.cancel()
        await asyncio.gather(terminating, return_exceptions=True)
    assert (await sandbox.execute_code("print(2)")).stdout == "2\n"
    async with asyncio.timeout(5):
        [outcome] = await asyncio.gather(running, return_exceptions=True)
    assert isinstance(outcome, SandboxStartError)
    assert str(outcome) == "Failed to start Bedrock session: Sandbox is not started"
    assert agentcore_service.live == [sandbox.sandbox_id] and doomed not in agentcore_service.live
    assert [entry for entry in logged() if entry[0] != "INFO"] == []


async def test_a_client_that_cannot_be_made_is_a_start_error_with_nothing_to_close(endpoint, logged):
    sandbox = BedrockAgentCoreSandbox(region="not a region")
    with pytest.raises(SandboxStartError, match="doesn't match a supported format"):
        await sandbox.execute_code("1")
    assert [level for level, _ in logged()] == ["INFO", "ERROR"]  # no failed close of the client
    assert endpoint.requests == [] and sandbox._client_context is None

IN_A_FILE = [SandboxFile(filename="in.txt", data=b"x")]
# The call held in flight: how the endpoint holds it, the call, its tool, and its error once terminate ends it.
IN_FLIGHT = {
    "code": (lambda e: e.slow_stream(30, tool="executeCode"), lambda s: s.execute_code("print(1)", timeout=0),
             "executeCode", "Connection closed"),
    "code_with_a_limit": (lambda e: e.slow_stream(30, tool="executeCode"),
                          lambda s: s.execute_code("print(1)", timeout=20), "executeCode", "Connection closed"),
    "code_unanswered": (lambda e: e.hang("invoke", tool="executeCode"), lambda s: s.execute_code("print(1)", timeout=0),
                        "executeCode", "Connection was closed before we received a valid response"),
    # The upload's stream is closed, and the code is never sent.
    "upload": (lambda e: e.slow_stream(30, tool="writeFiles"),
               lambda s: s.execute_code("print(1)", files=IN_A_FILE, timeout=0), "writeFiles", "Sandbox is not started"),
    "download": (lambda e: e.slow_stream(30, tool="readFiles"), lambda s: s.download_file("in.txt", timeout=0),
                 "readFiles", None),
}


@pytest.mark.parametrize("case", list(IN_FLIGHT))
async def test_terminate_ends_the_calls_in_flight(endpoint, agentcore_service, sandbox, case):
    hold, call, tool, error = IN_FLIGHT[case]
    await sandbox.execute_code("pass")
    hold(endpoint)
    task = asyncio.create_task(call(sandbox))
    await in_flight(endpoint, tool)
    started = time.monotonic()
    await sandbox.terminate()
    async with asyncio.timeout(5):
        outcome = await task
    assert time.monotonic() - started < 3
    if error is None:
        assert outcome is None
    else:
        assert outcome.status is ERROR and outcome.error.startswith(error)
    assert len(endpoint.requests_to("invoke", "executeCode")) == 1 + (tool == "executeCode")
    assert agentcore_service.live == [] and sandbox.sandbox_id is None


async def test_a_primitive_cancelled_on_a_shared_sandbox_ends_the_other(endpoint, agentcore_service, sandbox):
    await sandbox.execute_code("pass")
    endpoint.slow_stream(30, tool="executeCode")
    held = asyncio.create_task(run_workspace_command(sandbox, [sys.executable, "-c", "print(1)"], timeout=0))
    await in_flight(endpoint, "executeCode", 2)
    cancelled = asyncio.create_task(
        run_workspace_command(sandbox, [sys.executable, "-c", "import time; time.sleep(30)"], timeout=0))
    await in_flight(endpoint, "executeCode", 3)
    cancelled.cancel()
    with pytest.raises(asyncio.CancelledError):
        await cancelled
    with pytest.raises(ValueError, match="^Connection closed$"):
        async with asyncio.timeout(5):
            await held
    assert agentcore_service.live == []


# ---- a first call given up while the start's answer is on its way ---------------------------------------------

LATE = 1.0  # the service starts the session at once and sends its answer this long after


def reported(logged):
    return [entry for entry in logged() if entry[0] in ("WARNING", "ERROR")]


@pytest.mark.parametrize("how", HOW)
async def test_a_first_call_given_up_before_the_start_answers_stops_the_session_made(endpoint, agentcore_service,
                                                                                    logged, how):
    endpoint.slow_answer("start", LATE)
    sandbox = BedrockAgentCoreSandbox(region="us-east-1")
    _, waited = await give_up(how, sandbox.execute_code("print(1)"), lambda: agentcore_service.live)
    assert waited < LATE / 2 and sandbox.sandbox_id is None  # the caller left at once
    [made] = agentcore_service.live
    await wait_until(lambda: agentcore_service.live == [], timeout=LATE + 5)
    assert agentcore_service.stopped == [made] and len(endpoint.requests_to("stop")) == 1
    assert endpoint.requests_to("invoke") == [] and reported(logged) == []
    # The next call starts a session of its own.
    assert (await sandbox.execute_code("print(2)")).stdout == "2\n"
    assert sandbox.sandbox_id not in (None, made)
    await sandbox.terminate()


async def test_terminate_after_a_given_up_first_call_stops_the_late_session_within_its_budget(endpoint,
                                                                                             agentcore_service):
    endpoint.slow_answer("start", LATE)
    sandbox = BedrockAgentCoreSandbox(region="us-east-1")
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(sandbox.execute_code("print(1)"), 0.05)
    started = time.monotonic()
    await sandbox.terminate()
    assert time.monotonic() - started < LATE + 3
    [made] = agentcore_service.started
    assert agentcore_service.stopped == [made] and agentcore_service.live == []


async def test_a_failed_stop_of_a_given_up_start_is_one_warning_naming_the_session(endpoint, agentcore_service,
                                                                                   logged):
    endpoint.slow_answer("start", 0.2)
    endpoint.fail("stop", "ConflictException", "busy")
    sandbox = BedrockAgentCoreSandbox(region="us-east-1")
    await give_up("cancel", sandbox.execute_code("print(1)"), lambda: agentcore_service.live)
    [made] = agentcore_service.live
    await wait_until(lambda: reported(logged), timeout=5)
    [(level, text)] = reported(logged)
    assert level == "WARNING" and text.startswith(f"Failed to stop Bedrock session {made} after its start was given up: ")
    await endpoint.settled()


async def test_ctrl_c_under_asyncio_run_stops_the_session_made_before_the_process_ends(endpoint, agentcore_service):
    endpoint.slow_answer("start", LATE)
    program = ("import asyncio\nfrom vorn_sandbox.code_interpreter.bedrock import BedrockAgentCoreSandbox\n"
               "asyncio.run(BedrockAgentCoreSandbox(region='us-east-1').execute_code('print(1)'))\n")
    took, status, err = await interrupt(program, {}, lambda: agentcore_service.live)
    assert status != 0 and err.rstrip().endswith("KeyboardInterrupt")
    [made] = agentcore_service.started
    assert agentcore_service.stopped == [made] and agentcore_service.live == []
    assert took < LATE + 5 and "Task was destroyed" not in err  # it ended as soon as the stop was done


# ---- terminate during the package install, and terminates at once ---------------------------------------------


async def test_a_call_made_after_terminate_during_the_install_starts_a_fresh_session(endpoint, agentcore_service,
                                                                                  logged):
    endpoint.hang("invoke", tool="executeCode")  # the first session's install is held
    sandbox = BedrockAgentCoreSandbox(region="us-east-1", additional_packages=["pip"])
    first = asyncio.create_task(sandbox.execute_code("print('first')"))
    await wait_until(lambda: endpoint.requests_to("invoke", "executeCode"))
    [doomed] = agentcore_service.live
    await sandbox.terminate()
    assert agentcore_service.live == [] and agentcore_service.stopped == [doomed]

    after = await sandbox.execute_code("print('after')")
    assert (after.status, after.stdout) == (SUCCESS, "after\n")
    assert sandbox.sandbox_id not in (None, doomed) and len(agentcore_service.started) == 2
    with pytest.raises(SandboxStartError, match="^Failed to start Bedrock session: Sandbox is not started$"):
        await first
    # One stop for the ended session, and no report of the install it cut short.
    assert len(endpoint.requests_to("stop")) == 1 and reported(logged) == []
    await sandbox.terminate()
    assert agentcore_service.live == []


@pytest.mark.parametrize("during", ["the install", "the session"])
async def test_two_terminates_at_once_stop_the_session_once(endpoint, agentcore_service, logged, during):
    sandbox = BedrockAgentCoreSandbox(region="us-east-1",
                                      additional_packages=["pip"] if during == "the install" else None)
    if during == "the install":
        endpoint.hang("invoke", tool="executeCode")
        running = asyncio.create_task(sandbox.execute_code("print(1)"))
        await wait_until(lambda: endpoint.requests_to("invoke", "executeCode"))
    else:
        await sandbox.execute_code("print(1)")
    [session] = agentcore_service.live
    await asyncio.gather(sandbox.terminate(), sandbox.terminate())
    assert agentcore_service.stopped == [session] and len(endpoint.requests_to("stop")) == 1
    assert sandbox.sandbox_id is None and reported(logged) == []
    if during == "the install":
        with pytest.raises(SandboxStartError):
            await running

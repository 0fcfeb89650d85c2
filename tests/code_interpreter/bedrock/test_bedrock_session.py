"""The AgentCore session of BedrockAgentCoreSandbox: lazy start, rollback, teardown, and faults at every stage."""

import asyncio
import gc
import time

import pytest
from botocore.exceptions import ClientError, ConnectionClosedError, EndpointConnectionError, ReadTimeoutError

from agentcore_fakes import HANG, Delayed, Pause, Stream, result, transport_error
from agentcore_model import CODE_INTERPRETER_ID, ServiceFault
from vorn_sandbox.code_interpreter import bedrock
from vorn_sandbox.code_interpreter.bedrock import BedrockAgentCoreSandbox
from vorn_sandbox.errors import SandboxExecutionError, SandboxStartError, Stage
from vorn_sandbox.models import ExecutionStatus, SandboxFile
from vorn_sandbox.utils import get_install_code

INSTALL_FAILED = Stream(result("", "Traceback (most recent call last):\nRuntimeError: ERROR: No matching "
                                   "distribution found for six\n", is_error=True))


def state(sandbox):
    return sandbox._client_context, sandbox._client, sandbox._session_id, sandbox._is_started


def not_started(sandbox):
    return state(sandbox) == (None, None, None, False) and sandbox.sandbox_id is None


def ok():
    return Stream(result("ok\n"))


# ---- the lazy start ----------------------------------------------------------------------------------------


async def test_the_first_execution_starts_one_session_which_later_ones_reuse(agentcore, logged, monkeypatch):
    monkeypatch.setattr(time, "time", lambda: 1700000000.9)
    sandbox = BedrockAgentCoreSandbox(sandbox_timeout=900)
    agentcore.on("invoke", ok(), ok(), tool="executeCode")
    await sandbox.execute_code("1")
    await sandbox.execute_code("2")

    [start] = agentcore.calls_to("start")
    assert start.params == {"codeInterpreterIdentifier": CODE_INTERPRETER_ID, "name": "bedrock-sandbox-1700000000",
                            "sessionTimeoutSeconds": 900}
    [session_id] = agentcore.started
    [context] = agentcore.contexts
    assert (context.service_name, context.enters, context.exits) == ("bedrock-agentcore", 1, [])
    config = context.options["config"]
    # No automatic retries (a resent invocation runs the code again), and a read timeout no shorter
    # than the session's lifetime, so that the client never cuts a run short.
    assert (config.retries, config.read_timeout) == ({"total_max_attempts": 1}, 900)
    assert state(sandbox) == (context, context.client, session_id, True) and sandbox.sandbox_id == session_id
    assert {c.params["sessionId"] for c in agentcore.calls_to("invoke")} == {session_id}
    assert ("INFO", f"Started Bedrock session {session_id} with 900s timeout") in logged()


async def test_terminate_returns_to_not_started_and_the_next_execution_starts_afresh(agentcore, logged, monkeypatch):
    monkeypatch.setattr(time, "time", lambda: 1700000000.2)
    sandbox = BedrockAgentCoreSandbox()
    agentcore.on("invoke", ok(), ok(), tool="executeCode")
    await sandbox.execute_code("1")
    first = sandbox.sandbox_id
    await sandbox.terminate()
    assert not_started(sandbox) and agentcore.stopped == [first]
    [stop] = agentcore.calls_to("stop")
    assert stop.params == {"codeInterpreterIdentifier": CODE_INTERPRETER_ID, "sessionId": first}
    assert agentcore.contexts[0].exits == [(None, None, None)]
    assert ("INFO", f"Stopped Bedrock session {first}") in logged()

    await sandbox.terminate()  # nothing left to do
    assert len(agentcore.calls_to("stop")) == 1 and len(agentcore.contexts[0].exits) == 1

    await sandbox.execute_code("2")
    assert sandbox.sandbox_id not in (None, first) and len(agentcore.contexts) == 2
    # Two starts within one second of the wall clock send the same name.
    assert [c.params["name"] for c in agentcore.calls_to("start")] == ["bedrock-sandbox-1700000000"] * 2
    await sandbox.terminate()
    assert agentcore.live == [] and agentcore.open_clients == []


# ---- start failures ------------------------------------------------------------------------------------------


# `exits`: how often each client context made was exited (one whose enter failed has nothing to close).
@pytest.mark.parametrize("route, outcome, text, cause, exits", [
    ("client", RuntimeError("no client"), "no client", RuntimeError, []),
    ("enter", OSError("cannot enter"), "cannot enter", OSError, [0]),
    ("start", ServiceFault("AccessDeniedException", "denied"),
     "An error occurred (AccessDeniedException) when calling the StartCodeInterpreterSession operation: denied",
     ClientError, [1]),
    ("start", {}, "'sessionId'", KeyError, [1]),
])
async def test_a_failed_start_is_logged_rolled_back_and_raised(agentcore, log_records, caplog, route, outcome, text,
                                                              cause, exits):
    agentcore.on(route, outcome)
    sandbox = BedrockAgentCoreSandbox()
    with pytest.raises(SandboxStartError) as caught:
        await sandbox.execute_code("1")
    error = caught.value
    gc.collect()  # the start's outcome, which no other call waited for, was not left unretrieved
    assert [r.getMessage() for r in caplog.records if r.name == "asyncio"] == []
    assert (str(error), error.stage) == (f"Failed to start Bedrock session: {text}", Stage.SESSION_START)
    assert type(error.__cause__) is cause or isinstance(error.__cause__, cause)
    [record] = [r for r in log_records() if r.levelname != "INFO"]
    assert (record.levelname, record.getMessage()) == ("ERROR", f"Failed to start Bedrock session: {text}")
    assert (record.error_code, record.exc_info[1]) == ("session_start", error.__cause__)
    # Rolled back: the client closed once, no stop (no session id was recorded), nothing left set.
    assert [len(c.exits) for c in agentcore.contexts] == exits
    assert agentcore.calls_to("stop") == [] and not_started(sandbox)
    assert agentcore.calls_to("invoke") == []


@pytest.mark.parametrize("outcome, transient", [
    (ServiceFault("ThrottlingException", "Rate exceeded"), True),
    (ServiceFault("ServiceUnavailableException", "down"), True),  # no class of the model: a plain ClientError
    (ServiceFault("InternalServerException", "boom"), True),
    (transport_error("closed", "start"), True),
    (transport_error("read_timeout", "start"), True),
    (transport_error("connect_timeout", "start"), True),
    (transport_error("refused", "start"), True),
    (TimeoutError(), True),
    (ConnectionResetError(), True),
    (ServiceFault("ValidationException", "bad"), False),
    (ServiceFault("AccessDeniedException", "denied"), False),
    (ServiceFault("ResourceNotFoundException", "no interpreter"), False),
    (RuntimeError("bug"), False),
])
async def test_a_start_error_knows_which_failures_are_transient(agentcore, outcome, transient):
    agentcore.on("start", outcome)
    with pytest.raises(SandboxStartError) as caught:
        await BedrockAgentCoreSandbox().execute_code("1")
    assert caught.value.transient is transient


def test_the_start_classifier_reads_error_codes_not_classes():
    # Each botocore session makes its own exception classes; only the shared connection classes are compared.
    from vorn_sandbox.code_interpreter.bedrock import _is_transient_start_error

    throttled = ClientError({"Error": {"Code": "ThrottlingException", "Message": "x"}}, "StartCodeInterpreterSession")
    assert _is_transient_start_error(throttled)
    assert not _is_transient_start_error(ClientError({}, "StartCodeInterpreterSession"))
    assert _is_transient_start_error(EndpointConnectionError(endpoint_url="http://x"))
    assert _is_transient_start_error(ReadTimeoutError(endpoint_url="http://x"))
    assert _is_transient_start_error(ConnectionClosedError(endpoint_url="http://x"))


async def until(condition, timeout=3.0):
    async with asyncio.timeout(timeout):
        while not condition():
            await asyncio.sleep(0.01)


# What the start request in flight comes to once its caller gave up: a session, an error, or no answer at all
# within SESSION_START_TIMEOUT.
@pytest.mark.parametrize("answer", ["session", "error", "none"])
async def test_a_start_whose_caller_gives_up_in_flight_ends_what_it_made_once_answered(agentcore, logged,
                                                                                      monkeypatch, answer):
    monkeypatch.setattr(bedrock, "SESSION_START_TIMEOUT", 0.4)
    agentcore.on("start", {"session": Delayed(0.2, None), "none": HANG,
                           "error": Delayed(0.2, ServiceFault("InternalServerException", "late"))}[answer])
    sandbox = BedrockAgentCoreSandbox()
    task = asyncio.create_task(sandbox.execute_code("1"))
    await until(lambda: agentcore.calls_to("start"))
    given_up = time.monotonic()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert time.monotonic() - given_up < 0.1 and not_started(sandbox)
    [context] = agentcore.contexts
    assert context.exits == []  # left open for the answer on its way
    await until(lambda: len(context.exits) == 1)
    assert agentcore.stopped == agentcore.started and len(agentcore.started) == (answer == "session")
    assert agentcore.calls_to("invoke") == [] and not_started(sandbox)
    assert [level for level, _ in logged() if level != "INFO"] == []  # given up on purpose: nothing to report


async def test_cancelling_a_call_that_waits_for_the_start_leaves_the_start_to_its_caller(agentcore):
    agentcore.on("start", Delayed(0.3, None))
    sandbox = BedrockAgentCoreSandbox()
    first = asyncio.create_task(sandbox.execute_code("print(1)"))
    second = asyncio.create_task(sandbox.execute_code("print(2)"))
    await asyncio.sleep(0.1)
    second.cancel()
    with pytest.raises(asyncio.CancelledError):
        await second
    assert (await first).stdout == "1\n"
    assert len(agentcore.calls_to("start")) == 1 and agentcore.live == [sandbox.sandbox_id]
    assert [c.params["arguments"]["code"] for c in agentcore.calls_to("invoke")] == ["print(1)"]
    await sandbox.terminate()


# ---- packages ---------------------------------------------------------------------------------------------------


async def test_packages_install_in_the_new_session_before_the_code_runs(agentcore):
    sandbox = BedrockAgentCoreSandbox(additional_packages=["six"])
    agentcore.on("invoke", Stream(result("")), ok(), tool="executeCode")
    assert (await sandbox.execute_code("print('ok')")).stdout == "ok\n"
    install, code = agentcore.calls_to("invoke", "executeCode")
    assert install.params["arguments"]["code"] == get_install_code("python", ["six"])
    assert code.params["arguments"]["code"] == "print('ok')"
    assert len(agentcore.calls_to("start")) == 1
    assert install.params["sessionId"] == code.params["sessionId"] == sandbox.sandbox_id


async def test_a_failed_install_stops_the_session_and_the_next_execution_installs_again(agentcore):
    sandbox = BedrockAgentCoreSandbox(additional_packages=["six"])
    agentcore.on("invoke", INSTALL_FAILED, Stream(result("")), ok(), tool="executeCode")
    with pytest.raises(SandboxExecutionError) as caught:
        await sandbox.execute_code("1")
    assert (str(caught.value), caught.value.stage) == (
        "Failed to install additional packages ['six']: RuntimeError: ERROR: No matching distribution found for six",
        Stage.PACKAGE_INSTALL)
    [first] = agentcore.started
    assert agentcore.stopped == [first] and len(agentcore.contexts[0].exits) == 1 and not_started(sandbox)

    assert (await sandbox.execute_code("1")).stdout == "ok\n"
    assert len(agentcore.started) == 2 and sandbox.sandbox_id == agentcore.started[1]
    assert len(agentcore.calls_to("invoke", "executeCode")) == 3  # install, install again, the code


async def test_a_call_arriving_during_the_install_runs_after_it_in_the_same_session(agentcore):
    sandbox = BedrockAgentCoreSandbox(additional_packages=["six"])
    install_read = []

    def code(params):
        install = agentcore.calls_to("invoke", "executeCode")[0]
        install_read.append((params["arguments"]["code"], install.response["stream"].yielded))
        return ok()

    agentcore.on("invoke", Stream(Pause(0.3), result("")), tool="executeCode")
    agentcore.on("invoke", code, tool="executeCode", times=2)
    first = asyncio.create_task(sandbox.execute_code("1"))
    while not agentcore.calls_to("invoke", "executeCode"):
        await asyncio.sleep(0.01)
    assert (await sandbox.execute_code("2")).stdout == "ok\n"
    assert (await first).stdout == "ok\n"
    assert sorted(install_read) == [("1", 1), ("2", 1)]  # each sent once the install had answered
    assert len(agentcore.calls_to("start")) == 1
    assert {c.params["sessionId"] for c in agentcore.calls_to("invoke")} == {sandbox.sandbox_id}
    await sandbox.terminate()


# ---- terminate ----------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("budget", [0, -1])
async def test_terminate_refuses_a_budget_that_is_not_positive(agentcore, budget):
    sandbox = BedrockAgentCoreSandbox()
    with pytest.raises(ValueError, match="^`timeout` must be positive$"):
        await sandbox.terminate(timeout=budget)
    agentcore.on("invoke", ok(), tool="executeCode")
    await sandbox.execute_code("1")
    before = state(sandbox)
    with pytest.raises(ValueError, match="^`timeout` must be positive$"):
        await sandbox.terminate(timeout=budget)
    assert state(sandbox) == before and agentcore.calls_to("stop") == []


@pytest.mark.parametrize("outcome, budget, text", [
    (ServiceFault("ConflictException", "busy"),
     10, "An error occurred (ConflictException) when calling the StopCodeInterpreterSession operation: busy"),
    (HANG, 0.1, ""),  # the expiry of the budget has no text of its own
])
async def test_a_failed_stop_is_logged_and_the_instance_cleared_all_the_same(agentcore, log_records, outcome, budget,
                                                                            text):
    sandbox = BedrockAgentCoreSandbox()
    agentcore.on("invoke", ok(), tool="executeCode")
    await sandbox.execute_code("1")
    agentcore.on("stop", outcome)
    started = time.monotonic()
    assert await sandbox.terminate(timeout=budget) is None
    assert time.monotonic() - started < budget + 1
    [record] = [r for r in log_records() if r.levelname == "WARNING"]
    assert (record.getMessage(), record.error_code, bool(record.exc_info)) == (
        f"Error stopping session: {text}", "terminate", False)
    assert agentcore.contexts[0].exits == [(None, None, None)] and not_started(sandbox)


async def test_a_failed_close_is_logged_and_the_instance_cleared_all_the_same(agentcore, logged):
    sandbox = BedrockAgentCoreSandbox()
    agentcore.on("invoke", ok(), tool="executeCode")
    await sandbox.execute_code("1")
    agentcore.on("exit", OSError("close failed"))
    await sandbox.terminate()
    assert ("WARNING", "Error closing client context: close failed") in logged()
    assert agentcore.live == [] and not_started(sandbox)


async def test_while_terminate_runs_an_answer_is_closed_at_once_and_no_new_request_is_sent(agentcore, logged):
    sandbox = BedrockAgentCoreSandbox()
    await sandbox.execute_code("pass")
    agentcore.on("invoke", Delayed(0.2, Stream(HANG)), tool="executeCode")  # answered during the stop
    agentcore.on("stop", Delayed(0.5, None))
    running = asyncio.create_task(sandbox.execute_code("print(1)", timeout=0))
    await asyncio.sleep(0.05)
    terminating = asyncio.create_task(sandbox.terminate())
    await asyncio.sleep(0.05)
    assert await sandbox.download_file("out.txt") is None
    await terminating
    assert running.done()
    assert ((await running).status, (await running).error) == (ExecutionStatus.ERROR, "Connection closed")
    assert ("WARNING", "Failed to download file out.txt: Sandbox is not started") in logged()
    assert agentcore.calls_to("invoke", "readFiles") == [] and not_started(sandbox)


# ---- terminate during a start --------------------------------------------------------------------------------


class HeldStep:
    """A scripted step that waits until `release()`, then lets the call go on (to the local service)."""

    def __init__(self):
        self.reached, self._released = asyncio.Event(), asyncio.Event()

    async def __call__(self, params):
        self.reached.set()
        await self._released.wait()

    def release(self):
        self._released.set()


@pytest.mark.parametrize("route", ["enter", "start"])
async def test_a_start_met_by_terminate_ends_with_no_session_left_running(agentcore, route):
    held = HeldStep()
    agentcore.on(route, held)
    sandbox = BedrockAgentCoreSandbox()
    running = asyncio.create_task(sandbox.execute_code("print(1)"))
    await held.reached.wait()
    terminating = asyncio.create_task(sandbox.terminate())
    await asyncio.sleep(0.1)  # terminate is under way while the step is held
    held.release()
    async with asyncio.timeout(2):
        await terminating
        [outcome] = await asyncio.gather(running, return_exceptions=True)
    # Held at the enter, no start is sent; held at the start, the session it started is stopped.
    assert len(agentcore.started) == (route == "start") and agentcore.live == []
    assert isinstance(outcome, SandboxStartError)
    assert str(outcome) == "Failed to start Bedrock session: Sandbox is not started"
    assert agentcore.calls_to("invoke") == [] and not_started(sandbox)
    [context] = agentcore.contexts
    assert context.client.closed and len(context.exits) == 1


async def give_up_waiting(sandbox, how):
    """A terminate that goes on without the start in flight: its budget spent, or cancelled while it waits."""
    if how == "budget":
        await sandbox.terminate(timeout=0.1)
        return
    terminating = asyncio.create_task(sandbox.terminate())
    await asyncio.sleep(0.1)
    terminating.cancel()
    with pytest.raises(asyncio.CancelledError):
        await terminating


@pytest.mark.parametrize("how", ["budget", "cancel"])
async def test_a_start_answered_after_terminate_gave_up_waiting_stops_its_own_session(agentcore, logged, how):
    agentcore.on("start", Delayed(0.5, None))
    sandbox = BedrockAgentCoreSandbox()
    running = asyncio.create_task(sandbox.execute_code("print(1)"))
    while not agentcore.calls_to("start"):
        await asyncio.sleep(0.01)
    await give_up_waiting(sandbox, how)
    # The client is left open for the answer on its way; the instance is cleared.
    [doomed] = agentcore.contexts
    assert doomed.exits == [] and agentcore.started == [] and not_started(sandbox)

    # A call made now starts a session of its own, which the late answer leaves alone.
    assert (await sandbox.execute_code("print(2)")).stdout == "2\n"
    newer = state(sandbox)
    [newer_id] = agentcore.started
    async with asyncio.timeout(3):
        [outcome] = await asyncio.gather(running, return_exceptions=True)
    assert isinstance(outcome, SandboxStartError)
    assert str(outcome) == "Failed to start Bedrock session: Sandbox is not started"
    [_, doomed_id] = agentcore.started
    assert agentcore.stopped == [doomed_id] and ("INFO", f"Stopped Bedrock session {doomed_id}") in logged()
    assert len(doomed.exits) == 1 and doomed.client.closed
    assert [level for level, _ in logged() if level != "INFO"] == []  # ended on purpose: no error logged
    assert state(sandbox) == newer and sandbox.sandbox_id == newer_id
    assert [c.params["arguments"]["code"] for c in agentcore.calls_to("invoke")] == ["print(2)"]
    await sandbox.terminate()
    assert agentcore.live == [] and agentcore.open_clients == []


async def test_a_start_terminate_gave_up_on_ends_without_touching_a_newer_start_in_flight(agentcore):
    held = HeldStep()
    agentcore.on("start", Delayed(0.3, None), held)
    sandbox = BedrockAgentCoreSandbox()
    doomed = asyncio.create_task(sandbox.execute_code("print(1)"))
    while not agentcore.calls_to("start"):
        await asyncio.sleep(0.01)
    await sandbox.terminate(timeout=0.05)
    newer = asyncio.create_task(sandbox.execute_code("print(2)"))
    await held.reached.wait()
    async with asyncio.timeout(3):
        [outcome] = await asyncio.gather(doomed, return_exceptions=True)
    assert isinstance(outcome, SandboxStartError) and not newer.done()
    assert sandbox._client_context is agentcore.contexts[1] and sandbox._starting is not None
    held.release()
    async with asyncio.timeout(3):
        assert (await newer).stdout == "2\n"
    assert agentcore.live == [sandbox.sandbox_id] and len(agentcore.contexts[0].exits) == 1
    await sandbox.terminate()
    assert agentcore.live == [] and agentcore.open_clients == []


async def test_terminate_called_within_the_start_request_does_not_wait_for_it(agentcore):
    sandbox = BedrockAgentCoreSandbox()
    took = []

    async def terminate_first(params):
        started = time.monotonic()
        await sandbox.terminate(timeout=5)
        took.append(time.monotonic() - started)

    agentcore.on("start", terminate_first)
    async with asyncio.timeout(3):
        [outcome] = await asyncio.gather(sandbox.execute_code("print(1)"), return_exceptions=True)
    assert took[0] < 1  # the starting task does not wait for itself
    assert len(agentcore.started) == 1 and agentcore.live == [] and not_started(sandbox)
    assert isinstance(outcome, SandboxStartError) and "Sandbox is not started" in str(outcome)


async def test_the_rollback_of_a_failed_install_is_not_held_by_the_start_it_rolls_back(agentcore):
    sandbox = BedrockAgentCoreSandbox(additional_packages=["six"])
    agentcore.on("invoke", INSTALL_FAILED, tool="executeCode")
    started = time.monotonic()
    with pytest.raises(SandboxExecutionError):
        await sandbox.execute_code("1")
    assert time.monotonic() - started < 2  # the rollback's wait is 10 s
    assert len(agentcore.started) == 1 and agentcore.live == [] and not_started(sandbox)


# ---- rollbacks that outlive their caller --------------------------------------------------------------------


async def test_a_rollback_finishing_late_leaves_the_session_started_since_alone(agentcore):
    agentcore.on("start", ServiceFault("InternalServerException", "boom"))
    closing = asyncio.Event()

    async def slow_close(params):  # the failed start's teardown is slow to close its client
        closing.set()
        await asyncio.sleep(0.3)

    agentcore.on("exit", slow_close)
    sandbox = BedrockAgentCoreSandbox()
    failing = asyncio.create_task(sandbox.execute_code("1"))
    await until(closing.is_set)
    failing.cancel()  # its caller gives up while the teardown runs
    with pytest.raises(asyncio.CancelledError) as caught:
        await failing
    assert isinstance(caught.value.__context__, SandboxStartError)
    failed = agentcore.contexts[0]

    agentcore.on("invoke", ok(), tool="executeCode")
    await sandbox.execute_code("1")  # a start of its own, while the old teardown still runs
    current = state(sandbox)
    assert current[0] is agentcore.contexts[1] and current[3]
    await until(lambda: len(failed.exits) == 1)
    assert state(sandbox) == current  # the old teardown has finished without touching these
    await sandbox.terminate()
    assert agentcore.live == [] and agentcore.open_clients == []


@pytest.mark.parametrize("how", ["cancel", "timeout"])
async def test_a_cancellation_during_the_rollback_of_a_failed_start_reaches_the_caller(agentcore, how):
    # No session exists yet: the rollback only closes the client.
    agentcore.on("start", ServiceFault("InternalServerException", "boom"))
    sandbox = BedrockAgentCoreSandbox()
    agentcore.on("exit", Delayed(0.3, None))  # the rollback is still running when the caller gives up

    if how == "cancel":
        task = asyncio.create_task(sandbox.execute_code("1"))
        await asyncio.sleep(0.1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError) as caught:
            await task
        cancelled = caught.value
    else:
        with pytest.raises(TimeoutError) as caught:
            async with asyncio.timeout(0.1):
                await sandbox.execute_code("1")
        cancelled = caught.value.__cause__
        assert isinstance(cancelled, asyncio.CancelledError)
    assert isinstance(cancelled.__context__, SandboxStartError)

    await asyncio.sleep(0.3)  # the teardown goes on and finishes
    assert len(agentcore.contexts[0].exits) == 1 and not_started(sandbox) and agentcore.live == []


# ---- the fault matrix -------------------------------------------------------------------------------------------

# The stage's requests and its ordinary failure; a timeout or a cancellation meets the same requests hanging.
STAGES = {
    "start": ("start", None, ServiceFault("AccessDeniedException", "denied")),
    "upload": ("invoke", "writeFiles", ServiceFault("ValidationException", "bad file")),
    "install": ("invoke", "executeCode", INSTALL_FAILED),
    "execute": ("invoke", "executeCode", ServiceFault("ValidationException", "bad code")),
    "stop": ("stop", None, ServiceFault("ConflictException", "busy")),
}
# What the caller sees of an ordinary failure: an error class, or the result's status (None for terminate).
ORDINARY = {"start": SandboxStartError, "upload": ExecutionStatus.SUCCESS, "install": SandboxExecutionError,
            "execute": ExecutionStatus.ERROR, "stop": None}
ROLLED_BACK = {"start", "install", "stop"}


async def provoke(kind, operation):
    if kind == "error":
        return await operation()
    if kind == "timeout":
        async with asyncio.timeout(0.3):
            return await operation()
    task = asyncio.create_task(operation())
    await asyncio.sleep(0.3)
    task.cancel()
    return await task


@pytest.mark.parametrize("kind", ["error", "timeout", "cancel"])
@pytest.mark.parametrize("stage", list(STAGES))
async def test_faults_at_every_stage(agentcore, stage, kind):
    route, tool, failure = STAGES[stage]
    sandbox = BedrockAgentCoreSandbox(additional_packages=["six"] if stage == "install" else None)
    if stage == "stop":
        await sandbox.execute_code("print('warm')")
    # A start request that its caller gives up on is answered later (a session made late), and then ended.
    stuck = Delayed(0.6, None) if stage == "start" else HANG
    agentcore.on(route, failure if kind == "error" else stuck, tool=tool)
    if stage == "install":
        agentcore.on("invoke", Stream(result("")), tool="executeCode")  # the second session's install

    files = [SandboxFile(filename="in.txt", data=b"x")] if stage == "upload" else None
    operation = sandbox.terminate if stage == "stop" else lambda: sandbox.execute_code("print('ran')", files=files)
    expected = {"timeout": TimeoutError, "cancel": asyncio.CancelledError}.get(kind, ORDINARY[stage])
    if isinstance(expected, type):
        with pytest.raises(expected):
            await provoke(kind, operation)
    else:
        outcome = await provoke(kind, operation)
        assert (outcome.status if outcome is not None else None) is expected

    first = agentcore.contexts[0]
    if stage == "start" and kind != "error":
        await until(lambda: len(first.exits) == 1)
        assert agentcore.stopped == agentcore.started and len(agentcore.started) == 1
    first_session = agentcore.started[0] if agentcore.started else None
    if stage in ROLLED_BACK:
        # Stopped (where a session existed and the stop was not the fault) and closed exactly once; not started.
        assert len(first.exits) == 1 and not_started(sandbox)
        if stage == "install":
            assert agentcore.stopped == [first_session]
        await sandbox.execute_code("print('next')")
        assert len(agentcore.contexts) == 2 and sandbox.sandbox_id not in (None, first_session)
    else:
        # The session outlives a failed upload or execution and serves the next call.
        assert first.exits == [] and sandbox.sandbox_id == first_session
        assert (await sandbox.execute_code("print('next')")).stdout == "next\n"
        assert len(agentcore.calls_to("start")) == 1
    await sandbox.terminate()
    # A session whose stop failed is left to its lifetime; every other one is stopped.
    assert agentcore.live == ([first_session] if stage == "stop" else [])
    assert agentcore.open_clients == [] and all(len(c.exits) == 1 for c in agentcore.contexts)

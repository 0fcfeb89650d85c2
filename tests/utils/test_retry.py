"""The bounded retry and teardown helpers."""

import asyncio
import inspect
import math
import time
import types

import pytest

from vorn_sandbox import BaseSandbox, SandboxTerminateError, Stage, utils
from vorn_sandbox.utils import create_with_retry, kill_with_retry, terminate_with_retry

real_sleep = asyncio.sleep


class Operation:
    """An attempt per call, following `outcomes`: an exception is raised, anything else returned."""

    def __init__(self, *outcomes, seconds=0.0):
        self.outcomes = list(outcomes)
        self.seconds = seconds
        self.calls = 0
        self.tasks = []
        self.cancelled = 0

    def __call__(self):
        outcome = self.outcomes[min(self.calls, len(self.outcomes) - 1)]
        self.calls += 1
        return self._attempt(outcome)

    async def _attempt(self, outcome):
        self.tasks.append(asyncio.current_task())
        try:
            await real_sleep(self.seconds)
        except asyncio.CancelledError:
            self.cancelled += 1
            raise
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome


class Predicate:
    def __init__(self, accept):
        self.accept = accept
        self.seen = []

    def __call__(self, exc):
        self.seen.append(exc)
        return self.accept(exc)


def transient():
    return Predicate(BaseSandbox._is_transient_create_error)


class Logger:
    def __init__(self):
        self.records = []

    def __getattr__(self, level):
        return lambda *args, **kwargs: self.records.append((level, args, kwargs))

    def infos(self):
        assert all(level == "info" and not kwargs and len(args) == 1 for level, args, kwargs in self.records)
        return [args[0] for _, args, _ in self.records]


@pytest.fixture
def log(monkeypatch):
    logger = Logger()
    monkeypatch.setattr(utils, "logger", logger)
    return logger


@pytest.fixture
def pauses(monkeypatch):
    """Records each pause of the helpers, which then only yield once."""
    recorded = []

    async def sleep(delay):
        recorded.append(delay)
        await real_sleep(0)

    monkeypatch.setattr(utils, "asyncio", types.SimpleNamespace(**{**vars(asyncio), "sleep": sleep}))
    return recorded


HELPERS = {
    "create": lambda op: create_with_retry(op, is_transient=lambda exc: True, backoff=0.01),
    "kill": lambda op: kill_with_retry(op, backoff=0.01),
    "terminate": lambda op: terminate_with_retry(op, timeout=5, error_message="Failed: {}"),
}


def fail(n, cls=TimeoutError):
    return [cls(f"failure {i}") for i in range(1, n + 1)]


# name -> (attempts, outcomes, result or index of the outcome raised, log lines, outcomes the predicate saw)
ATTEMPT_CASES = {
    "first succeeds": (3, ["ok"], "ok", [], []),
    "single attempt": (1, fail(1), 0, [], []),
    "not transient": (3, [ValueError("bad image"), "ok"], 0, [], [0]),
    "third succeeds": (
        3,
        [TimeoutError("pull timed out"), ConnectionResetError("reset"), "ok"],
        "ok",
        ["Sandbox operation retry 1/3 after: pull timed out", "Sandbox operation retry 2/3 after: reset"],
        [0, 1],
    ),
    "all fail": (
        3,
        fail(3),
        2,
        ["Sandbox operation retry 1/3 after: failure 1", "Sandbox operation retry 2/3 after: failure 2"],
        [0, 1],
    ),
    "error without text": (2, [TimeoutError(), "ok"], "ok", ["Sandbox operation retry 1/2 after: "], [0]),
}


@pytest.mark.parametrize(("attempts", "outcomes", "result", "lines", "judged"), ATTEMPT_CASES.values(),
                         ids=ATTEMPT_CASES.keys())
async def test_create_attempts_log_lines_and_pauses(log, pauses, attempts, outcomes, result, lines, judged):
    op, predicate = Operation(*outcomes), transient()
    call = create_with_retry(op, is_transient=predicate, attempts=attempts, backoff=0.25)
    if isinstance(result, int):
        with pytest.raises(type(outcomes[result])) as raised:
            await call
        assert raised.value is outcomes[result]
        calls = result + 1
    else:
        assert await call == result
        calls = outcomes.index(result) + 1
    assert op.calls == calls
    assert log.infos() == lines
    assert pauses == [0.25] * len(lines)
    assert predicate.seen == [outcomes[i] for i in judged]
    assert op.tasks == [asyncio.current_task()] * calls


def caused(*excs, context=None):
    for exc, cause in zip(excs, excs[1:]):
        exc.__cause__ = cause
    excs[0].__context__ = context
    return excs[0]


def chain_cases():
    timeout = TimeoutError("deep")
    a, b = RuntimeError("a"), ValueError("b")
    c, t, d = RuntimeError("c"), TimeoutError("t"), ValueError("d")
    return {
        # name -> (failure, retried, errors the predicate saw)
        "explicit cause": (caused(RuntimeError("wrap"), timeout), True, None),
        "deeper cause": (caused(RuntimeError("wrap"), ValueError("mid"), TimeoutError("deep")), True, None),
        "context only": (caused(RuntimeError("wrap"), context=TimeoutError("ctx")), False, None),
        "cycle": (caused(a, b, a), False, [a, b]),
        "stops at first accepted": (caused(c, t, d), True, [c, t]),
    }


CHAIN_CASES = chain_cases()


@pytest.mark.parametrize(("failure", "retried", "seen"), CHAIN_CASES.values(), ids=CHAIN_CASES.keys())
async def test_retry_decision_walks_the_cause_chain(pauses, failure, retried, seen):
    op = Operation(failure, "ok")
    predicate = Predicate(lambda exc: isinstance(exc, TimeoutError))
    call = create_with_retry(op, is_transient=predicate, backoff=0)
    if retried:
        assert await call == "ok" and op.calls == 2
    else:
        with pytest.raises(type(failure)) as raised:
            await call
        assert raised.value is failure and op.calls == 1
    if seen is not None:
        assert predicate.seen == seen


async def test_predicate_error_replaces_the_failure(log, pauses):
    failure = TimeoutError("t")
    broken = LookupError("predicate broke")

    def predicate(exc):
        raise broken

    op = Operation(failure, "ok")
    with pytest.raises(LookupError) as raised:
        await create_with_retry(op, is_transient=predicate)
    assert raised.value is broken and raised.value.__context__ is failure
    assert (op.calls, log.records, pauses) == (1, [], [])


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"attempts": 0}, "`attempts` must be at least 1"),
        ({"attempts": 0, "backoff": -1, "total_timeout": 0}, "`attempts` must be at least 1"),
        ({"backoff": -0.1, "total_timeout": -1}, "`backoff` must be non-negative"),
        ({"total_timeout": 0}, "`total_timeout` must be positive"),
        ({"total_timeout": -2.5}, "`total_timeout` must be positive"),
        ({"backoff": math.nan}, "`backoff` must be non-negative"),
        ({"total_timeout": math.nan}, "`total_timeout` must be positive"),
    ],
)
async def test_option_checks_run_when_awaited_before_any_attempt(options, message):
    op = Operation("ok")
    call = create_with_retry(op, is_transient=lambda exc: True, **options)
    assert op.calls == 0
    with pytest.raises(ValueError) as raised:
        await call
    assert str(raised.value) == message and op.calls == 0


async def test_zero_backoff_is_allowed_and_still_yields(pauses):
    op = Operation(TimeoutError(), "ok")
    assert await create_with_retry(op, is_transient=lambda exc: True, backoff=0) == "ok"
    assert pauses == [0]


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda op: kill_with_retry(op, attempts=0), ValueError, "`attempts` must be at least 1"),
        (lambda op: kill_with_retry(op, backoff=-1), ValueError, "`backoff` must be non-negative"),
        (lambda op: kill_with_retry(op, total_timeout=None), TypeError, None),
        (lambda op: terminate_with_retry(op, timeout=0, error_message="{}"), ValueError, "`timeout` must be positive"),
        (lambda op: terminate_with_retry(op, timeout=-1, error_message="{}"), ValueError, "`timeout` must be positive"),
        (lambda op: terminate_with_retry(op, timeout=None, error_message="{}"), TypeError, None),
        (lambda op: kill_with_retry(op, total_timeout=math.nan), ValueError, "`total_timeout` must be positive"),
        (lambda op: terminate_with_retry(op, timeout=math.nan, error_message="{}"), ValueError,
         "`timeout` must be positive"),
    ],
)
async def test_kill_and_terminate_option_errors_are_not_wrapped(call, error, message):
    op = Operation(None)
    with pytest.raises(error) as raised:
        await call(op)
    assert type(raised.value) is error
    if message is not None:
        assert str(raised.value) == message
    assert op.calls == 0


async def test_cap_expiring_during_an_attempt_cancels_it(log):
    op = Operation("never", seconds=5)
    started = time.monotonic()
    with pytest.raises(TimeoutError) as raised:
        await create_with_retry(op, is_transient=lambda exc: True, total_timeout=0.2)
    assert 0.15 <= time.monotonic() - started <= 1
    assert str(raised.value) == "" and isinstance(raised.value.__cause__, asyncio.CancelledError)
    assert (op.calls, op.cancelled, log.records) == (1, 1, [])


async def test_cap_expiring_during_a_pause_stops_the_retries(log):
    op = Operation(TimeoutError("slow"), "ok")
    started = time.monotonic()
    with pytest.raises(TimeoutError):
        await create_with_retry(op, is_transient=lambda exc: True, backoff=5, total_timeout=0.2)
    assert 0.15 <= time.monotonic() - started <= 1
    assert op.calls == 1
    assert log.infos() == ["Sandbox operation retry 1/3 after: slow"]


async def test_cap_covers_all_attempts_together():
    op = Operation(TimeoutError("again"), seconds=0.1)
    started = time.monotonic()
    with pytest.raises(TimeoutError):
        await create_with_retry(op, is_transient=lambda exc: True, attempts=50, backoff=0, total_timeout=0.35)
    assert 0.3 <= time.monotonic() - started <= 1.2
    assert 3 <= op.calls <= 5


@pytest.mark.parametrize("helper", HELPERS)
@pytest.mark.parametrize("exc_type", [asyncio.CancelledError, KeyboardInterrupt, SystemExit])
async def test_base_exceptions_pass_unretried_and_unwrapped(log, helper, exc_type):
    failure = exc_type()
    op = Operation(failure, "ok")
    with pytest.raises(exc_type) as raised:
        await HELPERS[helper](op)
    assert raised.value is failure
    assert (op.calls, log.records) == (1, [])


@pytest.mark.parametrize("helper", HELPERS)
async def test_cancelling_the_caller_mid_attempt(log, helper):
    op = Operation("ok", seconds=5)
    task = asyncio.create_task(HELPERS[helper](op))
    await real_sleep(0.05)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert (op.calls, op.cancelled, log.records) == (1, 1, [])


class RolledBackAttempt:
    """A creation attempt that fails transiently and rolls back through the shielded rollback."""

    def __init__(self, teardown_seconds=0.3):
        self.teardown_seconds = teardown_seconds
        self.calls = 0
        self.in_rollback = asyncio.Event()

    async def _teardown(self):
        await real_sleep(self.teardown_seconds)

    async def __call__(self):
        self.calls += 1
        try:
            raise ConnectionResetError("provider reset")
        except ConnectionResetError:
            self.in_rollback.set()
            await BaseSandbox._shielded_rollback(self._teardown(), timeout=5)
            raise


@pytest.mark.parametrize("helper", HELPERS)
async def test_cancellation_swallowed_by_a_rollback_is_not_retried(log, helper):
    attempt = RolledBackAttempt()
    task = asyncio.create_task(HELPERS[helper](attempt))
    await attempt.in_rollback.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    assert attempt.calls == 1
    assert log.records == []


async def test_cap_expiring_in_a_rollback_is_a_timeout_not_a_retry(log):
    attempt = RolledBackAttempt(teardown_seconds=0.5)
    started = time.monotonic()
    with pytest.raises(TimeoutError):
        await create_with_retry(attempt, is_transient=BaseSandbox._is_transient_create_error, backoff=0,
                                total_timeout=0.1)
    assert time.monotonic() - started < 0.45
    assert attempt.calls == 1 and log.records == []
    assert asyncio.current_task().cancelling() == 0


async def test_cancellation_withdrawn_before_the_helper_started_allows_retries(pauses):
    async def caller():
        try:
            await real_sleep(5)
        except asyncio.CancelledError:
            pass  # swallowed: the request count stays raised
        assert asyncio.current_task().cancelling() == 1
        op = Operation(TimeoutError("once"), "ok")
        return await create_with_retry(op, is_transient=lambda exc: True), op.calls

    task = asyncio.create_task(caller())
    await real_sleep(0.01)
    task.cancel()
    assert await task == ("ok", 2)


@pytest.mark.parametrize(
    ("options", "pause"),
    [
        ({}, 0.5),
        ({"total_timeout": 1}, 1 / 6),
        ({"total_timeout": 1, "attempts": 2}, 0.25),
        ({"backoff": 0.1}, 0.1),
        ({"backoff": 0}, 0),
    ],
)
async def test_kill_retries_every_error_with_a_bounded_pause(log, pauses, options, pause):
    attempts = options.get("attempts", 3)
    op = Operation(*fail(attempts - 1, ValueError), "kill result")
    assert await kill_with_retry(op, **options) is None
    assert op.calls == attempts
    assert pauses == pytest.approx([pause] * (attempts - 1))
    assert len(log.infos()) == attempts - 1


def test_signature_defaults():
    assert str(inspect.signature(kill_with_retry)) == "(kill, *, attempts=3, backoff=0.5, total_timeout=10)"
    assert str(inspect.signature(create_with_retry)) == (
        "(create, *, is_transient, attempts=3, backoff=2.0, total_timeout=None)"
    )
    assert str(inspect.signature(terminate_with_retry)) == "(kill, *, timeout, error_message)"


@pytest.mark.parametrize(
    ("template", "message"),
    [
        ("Failed to terminate OpenSandbox: {}", "Failed to terminate OpenSandbox: failure 3"),
        ("Teardown failed", "Teardown failed"),
        ("{{sandbox}} failed: {}", "{sandbox} failed: failure 3"),
    ],
)
async def test_terminate_wraps_the_last_failure(pauses, template, message):
    failures = fail(3, ValueError)
    op = Operation(*failures)
    with pytest.raises(SandboxTerminateError) as raised:
        await terminate_with_retry(op, timeout=0.3, error_message=template)
    err = raised.value
    assert str(err) == message
    assert err.stage is Stage.TERMINATE and err._classifier is None
    assert err.__cause__ is failures[2]
    assert op.calls == 3
    assert pauses == pytest.approx([0.05, 0.05])  # 0.3 s budget / (2 * 3 attempts)


async def test_terminate_budget_running_out():
    op = Operation(None, seconds=5)
    started = time.monotonic()
    with pytest.raises(SandboxTerminateError) as raised:
        await terminate_with_retry(op, timeout=0.2, error_message="Failed to terminate E2B sandbox: {}")
    assert 0.15 <= time.monotonic() - started <= 1
    assert str(raised.value) == "Failed to terminate E2B sandbox: "
    assert type(raised.value.__cause__) is TimeoutError
    assert raised.value.transient is True
    assert op.cancelled == 1


async def test_terminate_succeeds_after_a_retry(pauses):
    op = Operation(ConnectionResetError("reset"), "killed")
    assert await terminate_with_retry(op, timeout=10, error_message="{}") is None
    assert op.calls == 2 and pauses == [0.5]


async def test_an_operation_that_raises_when_called_is_an_attempt_like_any_other(log, pauses):
    calls = []

    async def created():
        return "created"

    def operation():
        calls.append(1)
        if len(calls) == 1:
            raise TimeoutError("refused at once")
        return created()

    assert await create_with_retry(operation, is_transient=lambda exc: True, backoff=0) == "created"
    assert len(calls) == 2 and len(log.records) == 1


class Stand:
    """Stands for a retry helper of the module: records its call and returns a coroutine giving `result`."""

    def __init__(self, result="stood in"):
        self.result = result
        self.calls = []

    def __call__(self, operation, **options):
        self.calls.append((operation, options))

        async def run():
            await real_sleep(0)
            return self.result

        return run()


def never(exc):
    return False


@pytest.mark.parametrize(("call", "options", "result"), [
    (lambda op: create_with_retry(op, is_transient=never),
     {"attempts": 3, "backoff": 2.0, "should_retry": never, "total_timeout": None}, "stood in"),
    (lambda op: create_with_retry(op, is_transient=never, attempts=2, backoff=0.5, total_timeout=7),
     {"attempts": 2, "backoff": 0.5, "should_retry": never, "total_timeout": 7}, "stood in"),
    (lambda op: kill_with_retry(op, total_timeout=1),
     {"attempts": 3, "backoff": 1 / 6, "should_retry": "every error", "total_timeout": 1}, None),
], ids=["create", "create with a cap", "kill"])
async def test_the_retry_helpers_call_the_module_global_as_it_is_at_call_time(monkeypatch, call, options, result):
    op = Operation("ok")
    stand = Stand()
    monkeypatch.setattr(utils, "_retry_async", stand)
    assert await call(op) == result
    [(operation, given)] = stand.calls
    if options["should_retry"] == "every error":
        assert given["should_retry"](ValueError()) is True
        given["should_retry"] = "every error"
    assert operation is op and given == options
    assert op.calls == 0


@pytest.mark.parametrize("total_timeout", [None, 5])
async def test_the_attempt_loop_is_the_module_global_at_call_time(monkeypatch, total_timeout):
    op = Operation("ok")
    stand = Stand()
    monkeypatch.setattr(utils, "_run_attempts", stand)
    assert await create_with_retry(op, is_transient=never, attempts=4, backoff=0, total_timeout=total_timeout) == (
        "stood in")
    assert stand.calls == [(op, {"attempts": 4, "backoff": 0, "should_retry": never})]
    assert op.calls == 0

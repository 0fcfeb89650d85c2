"""The BaseSandbox contract: abstract rules, the transient predicate and the shielded rollback."""

import asyncio
import inspect
import time

import pytest

from vorn_sandbox import BaseSandbox, SandboxStartError, SandboxTerminateError, Stage


class Sandbox(BaseSandbox):
    async def terminate(self, *, timeout=10):
        return await super().terminate(timeout=timeout)

    async def download_file(self, file_path, *, timeout=30):
        return await super().download_file(file_path, timeout=timeout)


def test_abstract_rules():
    with pytest.raises(TypeError, match="abstract"):
        BaseSandbox()

    class OnlyTerminate(BaseSandbox):
        async def terminate(self, *, timeout=10):
            pass

    with pytest.raises(TypeError, match="download_file"):
        OnlyTerminate()
    assert BaseSandbox.__abstractmethods__ == frozenset({"terminate", "download_file"})
    Sandbox(region="x", anything=object())
    with pytest.raises(TypeError):
        Sandbox("positional")


def test_init_calls_the_next_initializer_without_arguments():
    class Mixin:
        def __init__(self):
            self.mixed_in = True

    class Combined(Sandbox, Mixin):
        pass

    assert Combined(ignored=1).mixed_in is True


@pytest.mark.parametrize(
    ("member", "signature"),
    [
        ("terminate", "(self, *, timeout=10)"),
        ("download_file", "(self, file_path, *, timeout=30)"),
        ("_shielded_rollback", "(teardown, *, timeout=10)"),
    ],
)
def test_coroutine_signatures(member, signature):
    fn = getattr(BaseSandbox, member)
    assert str(inspect.signature(fn)) == signature
    assert inspect.iscoroutinefunction(fn)


@pytest.mark.parametrize("call", [lambda s: s.terminate(), lambda s: s.download_file("/f")])
async def test_base_bodies_raise_bare_not_implemented(call):
    with pytest.raises(NotImplementedError) as raised:
        await call(Sandbox())
    assert raised.value.args == () and str(raised.value) == ""


@pytest.mark.parametrize(
    ("exc", "expected"),
    [
        (TimeoutError(), True),
        (asyncio.TimeoutError(), True),
        (ConnectionResetError(), True),
        (ConnectionRefusedError(), True),
        (ConnectionAbortedError(), True),
        (BrokenPipeError(), True),
        (OSError(), False),
        (RuntimeError(), False),
        (SandboxStartError("m", stage=Stage.CREATE), False),
        (SandboxTerminateError("m", stage=Stage.TERMINATE), False),
    ],
    ids=lambda v: type(v).__name__ if isinstance(v, BaseException) else None,
)
def test_is_transient_create_error(exc, expected):
    assert BaseSandbox._is_transient_create_error(exc) is expected


def test_is_transient_create_error_judges_one_exception():
    wrapped = RuntimeError("wrapped")
    wrapped.__cause__ = TimeoutError()
    assert BaseSandbox._is_transient_create_error(wrapped) is False


class Teardown:
    """A teardown coroutine that takes `seconds` and may then fail."""

    def __init__(self, seconds=0.0, error=None):
        self.seconds, self.error = seconds, error
        self.finished = asyncio.Event()
        self.cancelled = False

    async def run(self):
        try:
            await asyncio.sleep(self.seconds)
        except asyncio.CancelledError:
            self.cancelled = True
            raise
        self.finished.set()
        if self.error is not None:
            raise self.error


# (teardown seconds, its error, timeout, finished on return, bounds of the wait in seconds)
ROLLBACK_CASES = {
    "finishes in time": (0.05, None, 1, True, (0.04, 0.5)),
    "teardown raises": (0.0, ValueError("kill failed"), 1, True, (0, 0.5)),
    "cap expires": (0.3, None, 0.1, False, (0.08, 0.25)),
    "no cap": (0.2, None, None, True, (0.18, 0.8)),
    "zero cap": (0.1, None, 0, False, (0, 0.05)),
    "negative cap": (0.1, None, -1, False, (0, 0.05)),
}


@pytest.mark.parametrize(("seconds", "error", "timeout", "finished", "bounds"), ROLLBACK_CASES.values(),
                         ids=ROLLBACK_CASES.keys())
async def test_rollback(seconds, error, timeout, finished, bounds):
    teardown = Teardown(seconds, error)
    started = time.monotonic()
    assert await BaseSandbox._shielded_rollback(teardown.run(), timeout=timeout) is None
    waited = time.monotonic() - started
    assert bounds[0] <= waited <= bounds[1]
    assert teardown.finished.is_set() is finished
    await asyncio.wait_for(teardown.finished.wait(), 1)  # an early return leaves it running
    assert not teardown.cancelled


async def test_cancelled_waiter_returns_and_teardown_completes():
    teardown = Teardown(0.3)
    after_rollback = []

    async def failing_attempt():
        await BaseSandbox._shielded_rollback(teardown.run(), timeout=5)
        after_rollback.append(time.monotonic())

    task = asyncio.create_task(failing_attempt())
    await asyncio.sleep(0.05)
    cancelled_at = time.monotonic()
    task.cancel()
    await task
    assert not task.cancelled()
    assert after_rollback and after_rollback[0] - cancelled_at < 0.1
    assert not teardown.finished.is_set()
    await asyncio.wait_for(teardown.finished.wait(), 1)
    assert not teardown.cancelled


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit])
async def test_rollback_lets_other_base_exceptions_pass(exc_type):
    done = asyncio.get_running_loop().create_future()
    done.set_exception(exc_type())
    with pytest.raises(exc_type):
        await BaseSandbox._shielded_rollback(done, timeout=1)


async def test_rollback_is_a_static_method():
    teardown = Teardown()
    await Sandbox()._shielded_rollback(teardown.run(), timeout=1)
    assert teardown.finished.is_set()

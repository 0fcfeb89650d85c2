"""Python statements written in C++: capture and re-raise, async with, async for, with, finally."""

import asyncio
import contextlib
import gc
import weakref

import pytest

import glue_testmod as g


async def test_rollback_awaited_outside_the_handler_then_the_same_exception_raised():
    seen = []
    failure = ValueError("attempt failed")

    async def work():
        await asyncio.sleep(0)
        raise failure

    async def rollback(exc):
        await asyncio.sleep(0)
        seen.append(exc)

    with pytest.raises(ValueError) as info:
        await g.with_rollback(work, rollback)
    assert info.value is failure and seen == [failure]
    assert info.value.__context__ is None

    async def fine():
        return "value"

    assert await g.with_rollback(fine, rollback) == "value" and seen == [failure]


async def test_a_cancellation_is_captured_rolled_back_and_raised_again():
    rolled_back = []
    started = asyncio.Event()

    async def work():
        started.set()
        await asyncio.sleep(10)

    async def rollback(exc):
        rolled_back.append(type(exc))

    task = asyncio.create_task(g.with_rollback(work, rollback))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert rolled_back == [asyncio.CancelledError]


class Recorder:
    """An async context manager that records its calls."""

    def __init__(self, suppress=False):
        self.calls = []
        self.suppress = suppress

    async def __aenter__(self):
        await asyncio.sleep(0)
        self.calls.append("enter")
        return "entered"

    async def __aexit__(self, exc_type, exc, tb):
        await asyncio.sleep(0)
        self.calls.append(("exit", exc_type, str(exc) if exc else None, tb is not None))
        return self.suppress


@pytest.mark.parametrize(
    "fail, suppress, outcome, exit_call",
    [
        (False, False, "body result", ("exit", None, None, False)),
        (True, False, ValueError, ("exit", ValueError, "body failed", True)),
        (True, True, None, ("exit", ValueError, "body failed", True)),
        (False, True, "body result", ("exit", None, None, False)),
    ],
)
async def test_async_with_matches_python(fail, suppress, outcome, exit_call):
    cm, log = Recorder(suppress), []
    if outcome is ValueError:
        with pytest.raises(ValueError, match="body failed"):
            await g.async_with_body(cm, log, fail)
    else:
        assert await g.async_with_body(cm, log, fail) == outcome
    assert cm.calls == ["enter", exit_call] and log == ["entered"]


async def test_async_with_refuses_what_python_refuses():
    class OnlyEnter:
        async def __aenter__(self):
            return 1

    with pytest.raises(TypeError, match=r"'int' object does not support the asynchronous context manager protocol$"):
        await g.async_with_body(1, [])
    with pytest.raises(TypeError, match=r"\(missed __aexit__ method\)"):
        await g.async_with_body(OnlyEnter(), [])


async def test_async_for_over_an_async_generator_and_its_errors():
    async def agen():
        for i in range(3):
            await asyncio.sleep(0)
            yield i

    assert await g.async_for(agen()) == [0, 1, 2]

    async def broken():
        yield 1
        raise KeyError("mid-stream")

    with pytest.raises(KeyError, match="mid-stream"):
        await g.async_for(broken())
    with pytest.raises(TypeError, match="'list' object is not an async iterable"):
        await g.async_for([1])


def test_with_matches_python():
    events = []

    @contextlib.contextmanager
    def cm(suppress=False):
        events.append("enter")
        try:
            yield "value"
        except ValueError as e:
            events.append(f"saw {e}")
            if not suppress:
                raise
        events.append("exit")

    assert g.with_body(cm()) == ("inside", "value") and events == ["enter", "exit"]
    events.clear()
    with pytest.raises(ValueError, match="body failed"):
        g.with_body(cm(), True)
    assert events == ["enter", "saw body failed"]
    events.clear()
    assert g.with_body(cm(suppress=True), True) is None and events == ["enter", "saw body failed", "exit"]
    with pytest.raises(TypeError, match="does not support the context manager protocol"):
        g.with_body(object())


def test_finally_matches_python():
    log = []
    assert g.finally_body(log) == "result" and log == ["body", "cleanup"]
    log.clear()
    with pytest.raises(ValueError):
        g.finally_body(log, fail_body=True)
    assert log == ["body", "cleanup"]
    with pytest.raises(KeyError) as info:
        g.finally_body([], fail_body=True, fail_cleanup=True)
    assert isinstance(info.value.__context__, ValueError)
    log.clear()
    with pytest.raises(KeyError) as info:
        g.finally_body(log, fail_cleanup=True)
    assert info.value.__context__ is None and log == ["body", "cleanup"]


async def test_a_held_reference_in_an_abandoned_coroutine_does_not_keep_a_cycle_alive():
    class Node:
        pass

    node = Node()
    future = asyncio.get_running_loop().create_future()
    coro = g.hold_across(node, future)
    node.coro = coro  # node -> coroutine -> frame -> node
    coro.send(None)  # suspended on the future, holding node
    alive = weakref.ref(node)
    del node, coro
    gc.collect()
    assert alive() is None
    future.cancel()


async def test_a_toolkit_coroutine_of_another_module_runs_as_a_direct_child():
    import vorn_sandbox.errors
    import vorn_sandbox.utils

    assert type(vorn_sandbox.utils.create_with_retry) is type(vorn_sandbox.errors._default_classifier)
    assert type(g.trivial_async) is type(vorn_sandbox.utils.create_with_retry)

    async def attempt():
        return "created"

    def never(_exc):
        return False

    result, direct = await g.await_elsewhere(vorn_sandbox.utils.create_with_retry, attempt, never)
    assert result == "created" and direct

    def through_python(create, is_transient):
        return vorn_sandbox.utils.create_with_retry(create, is_transient=is_transient)

    result, direct = await g.await_elsewhere(through_python, attempt, never)
    assert result == "created" and not direct  # called through Python: a coroutine object is made

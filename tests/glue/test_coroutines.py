"""C++ coroutines seen from asyncio."""

import asyncio
import gc
import inspect
import resource
import warnings
import weakref

import pytest

import glue_testmod as g
import glue_testmod_debug as gdebug


async def test_loop_of_sleeps_returns_through_asyncio_run_machinery():
    assert await g.sleep_loop(3, 0.001, "done") == "done"


def test_asyncio_run_drives_a_cpp_coroutine():
    assert asyncio.run(g.sleep_loop(2, 0, 7)) == 7


@pytest.mark.parametrize(
    "wrap",
    [
        pytest.param(lambda c: asyncio.create_task(c), id="create_task"),
        pytest.param(lambda c: asyncio.gather(c), id="gather"),
        pytest.param(lambda c: asyncio.shield(c), id="shield"),
        pytest.param(lambda c: asyncio.wait_for(c, 5), id="wait_for"),
        pytest.param(lambda c: asyncio.ensure_future(c), id="ensure_future"),
    ],
)
async def test_asyncio_accepts_cpp_coroutines(wrap):
    result = await wrap(g.sleep_loop(3, 0, "x"))
    assert result in ("x", ["x"])


async def test_timeout_and_task_group_accept_cpp_coroutines():
    async with asyncio.timeout(5):
        assert await g.sleep_loop(2, 0, "t") == "t"
    async with asyncio.TaskGroup() as tg:
        tasks = [tg.create_task(g.sleep_loop(i, 0, i)) for i in range(4)]
    assert [t.result() for t in tasks] == [0, 1, 2, 3]
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(0.05):
            await g.sleep_loop(1, 10)


async def test_cpp_catches_timeout_of_wait_for_it_awaits():
    assert await g.catch_timeout(0.02) == "caught"


async def test_cpp_awaits_cpp_with_values_and_errors():
    # two children that finish at once, one that suspends on asyncio, one that raises
    assert await g.chain(1) == (30, "child failed")
    with pytest.raises(ValueError, match="propagated"):
        await g.propagate()


@pytest.mark.parametrize("module", [g, gdebug], ids=["optimised", "debug"])
@pytest.mark.parametrize("every", [0, 97], ids=["all-at-once", "some-suspend"])
async def test_million_immediate_awaits_use_constant_stack(module, every):
    n = 1_000_000 if every == 0 else 100_000
    total, spread = await module.many_awaits(n, every)
    assert total == n
    # every child ran at the same stack depth
    assert spread == 0


async def test_cancellation_reaches_cpp_which_cleans_up_shielded_and_reraises():
    log = []
    task = asyncio.create_task(g.cancel_cleanup(log))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    assert log == ["cancelled", "cleaned", "rethrow"]


async def test_exception_handler_lets_cancellation_pass():
    log = []
    task = asyncio.create_task(g.exception_handler(log))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    assert log == []


def _counters_delta(before):
    return tuple(b - a for a, b in zip(before, g.counters()))


async def test_close_never_started_runs_nothing():
    before = g.counters()
    coro = g.guarded(asyncio.get_running_loop().create_future())
    assert coro.close() is None
    assert _counters_delta(before) == (0, 0, 0)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


async def test_close_and_drop_of_suspended_coroutine_unwind_once():
    loop = asyncio.get_running_loop()
    before = g.counters()
    coro = g.guarded(loop.create_future())
    coro.send(None)
    coro.close()
    coro.close()  # a second close does nothing
    assert _counters_delta(before) == (1, 1, 0)

    before = g.counters()
    coro = g.guarded(loop.create_future())
    coro.send(None)
    del coro
    gc.collect()
    assert _counters_delta(before) == (1, 1, 0)


async def test_thousands_of_dropped_coroutines_keep_memory_flat():
    loop = asyncio.get_running_loop()

    class Payload:
        pass

    def churn(n):
        refs = []
        for _ in range(n):
            payload = Payload()
            refs.append(weakref.ref(payload))
            never = g.guarded(loop.create_future())
            started = g.guarded(loop.create_future())
            started.send(None)
            closed = g.sleep_loop(1, 0, payload)
            closed.send(None)
            closed.close()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                del never
            del started, closed, payload
        gc.collect()
        return refs

    before = g.counters()
    churn(2_000)  # warm the allocators
    rss0 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    refs = churn(20_000)
    rss1 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    made, destroyed, after = _counters_delta(before)
    assert made == destroyed == 22_000 and after == 0
    assert all(r() is None for r in refs)
    assert rss1 - rss0 < 4_000  # KiB; a leaked frame per coroutine would be ~10 MB


def test_never_awaited_coroutine_warns():
    with pytest.warns(RuntimeWarning, match="coroutine 'sleep_loop' was never awaited"):
        coro = g.sleep_loop(1)
        del coro
        gc.collect()


async def test_stop_iteration_escaping_cpp_becomes_runtime_error():
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as info:
        await g.raise_stop()
    assert isinstance(info.value.__cause__, StopIteration)


async def test_coroutine_protocol_details():
    coro = g.sleep_loop(1, 0, "r")
    assert asyncio.iscoroutine(coro) and inspect.isawaitable(coro)
    assert coro.__name__ == "sleep_loop" and coro.__qualname__ == "sleep_loop"
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        coro.send(1)
    assert coro.cr_running is False
    coro.send(None)  # suspended in asyncio.sleep(0)
    with pytest.raises(StopIteration) as info:
        coro.send(None)
    assert info.value.value == "r"
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


async def test_throw_into_suspended_coroutine_reaches_cpp():
    log = []
    coro = g.cancel_cleanup(log)
    coro.send(None)
    with pytest.raises(ValueError, match="thrown"):
        coro.throw(ValueError("thrown"))
    assert log == []


def test_generator_protocol():
    assert list(g.count_gen(4)) == [0, 1, 2, 3]
    sent = []
    gen = g.count_gen(3, sent)
    assert next(gen) == 0
    assert gen.send("a") == 1
    assert gen.send("b") == 2
    with pytest.raises(StopIteration) as info:
        gen.send("c")
    assert info.value.value == "done"
    assert sent == ["a", "b", "c"]
    gen = g.count_gen(3)
    next(gen)
    with pytest.raises(KeyError):
        gen.throw(KeyError("x"))
    assert list(gen) == []


def test_cpp_generator_as_context_manager():
    import contextlib

    log = []
    cm = contextlib.contextmanager(g.cm_gen)
    with cm(log) as value:
        assert value == "value"
    assert log == ["enter", "exit"]
    log.clear()
    with pytest.raises(KeyError):
        with cm(log):
            raise KeyError("inside")
    assert log == ["enter", "caught 'inside'"]


async def test_an_awaited_result_is_not_kept_alive_and_every_stop_iteration_looks_fresh():
    import gc
    import weakref

    class Result:
        pass

    result = Result()
    alive = weakref.ref(result)
    got = await g.sleep_loop(1, 0, result)
    del result
    assert got is alive()
    del got
    gc.collect()
    assert alive() is None  # nothing of the toolkit holds an awaited coroutine's result

    stops = []
    for value in ("first", ("a", "tuple"), None):
        coro = g.sleep_loop(0, 0, value)
        with pytest.raises(StopIteration) as info:
            coro.send(None)
        stops.append(info.value)
        assert (info.value.value, info.value.args) == (value, () if value is None else (value,))
    assert len({id(s) for s in stops}) == 3  # exceptions someone still holds are never reused

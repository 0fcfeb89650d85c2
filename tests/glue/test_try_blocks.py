"""Try blocks written inline: capture of a coroutine lambda, locals kept for the collector,
`with` around awaiting bodies, and matching a captured error as `except` does."""

import asyncio
import contextlib
import gc
import weakref

import pytest

import glue_testmod as g
import glue_testmod_debug as gdebug


def _steps(log, fail_at=None):
    async def step(i):
        await asyncio.sleep(0)
        if i == fail_at:
            raise ValueError(f"step {i} failed")
        log.append(i)
        return i * 10

    return [lambda i=i: step(i) for i in range(3)]


@pytest.mark.parametrize("mod", [g, gdebug], ids=["optimised", "unoptimised"])
async def test_a_lambda_try_body_awaits_and_its_handler_awaits_after(mod):
    rolled_back = []

    async def rollback(exc, done):
        await asyncio.sleep(0)
        rolled_back.append((exc, list(done)))

    assert await mod.lambda_try(_steps([]), rollback) == [0, 10, 20] and rolled_back == []

    log = []
    with pytest.raises(ValueError, match="step 1 failed") as info:
        await mod.lambda_try(_steps(log, fail_at=1), rollback)
    assert log == [0]
    # the handler saw the same exception object and the list the body filled
    assert rolled_back == [(info.value, [0])]
    assert info.value.__context__ is None


@pytest.mark.parametrize("mod", [g, gdebug], ids=["optimised", "unoptimised"])
@pytest.mark.parametrize("how", ["capture", "with", "async_with"])
async def test_the_lambda_object_lives_until_the_lambda_finishes(mod, how):
    class Pause:
        log = []

        def __await__(self):
            yield  # one suspension: the loop runs other things meanwhile
            return None

    assert await mod.lambda_object_lives(how, Pause()) is True
    assert Pause.log == ["captured"]


def test_an_error_of_the_call_that_makes_the_coroutine_is_captured():
    assert asyncio.run(g.failing_maker()) == (KeyError, "'made'")


class Node:
    pass


def _suspended_keep(how):
    """keep_in(how, ...) sent to its first suspension, the made object reachable only through the keep."""
    loop = asyncio.get_running_loop()
    made = []

    def make():
        made.append(Node())
        return made[-1]

    first, second = loop.create_future(), loop.create_future()
    second.log = []
    coro = g.keep_in(how, make, first, second)
    coro.send(None)
    return coro, made.pop(), first, second


@pytest.mark.parametrize("how", ["body", "lambda", "frame"])
async def test_a_kept_local_is_seen_by_the_collector(how):
    coro, node, first, second = _suspended_keep(how)
    node.coro = coro  # node -> coroutine -> kept slot -> node
    alive = weakref.ref(node)
    del node, coro
    gc.collect()
    assert alive() is None
    first.cancel()
    second.cancel()


@pytest.mark.parametrize(
    "how, with_its_frame",
    [("body", False), ("lambda", False), ("frame", True)],
    ids=["Args-keep-in-the-body", "Args-keep-in-a-lambda", "keep-in-a-child-frame"],
)
async def test_a_kept_local_is_released_when_its_frame_ends(how, with_its_frame):
    coro, node, first, second = _suspended_keep(how)
    alive = weakref.ref(node)
    del node
    assert alive() is not None  # held while suspended
    first.set_result(None)
    coro.send(None)  # the part that kept it is done; suspended on `second`
    # a child frame lets go when it ends; Args::keep holds until the call ends, as a Python local does
    assert (alive() is None) == with_its_frame
    second.set_result(None)
    with pytest.raises(StopIteration):
        coro.send(None)
    assert alive() is None
    assert second.log == ([] if how == "frame" else ["Node"])


class Recorder:
    def __init__(self, suppress=False):
        self.events, self.suppress = [], suppress

    def __enter__(self):
        self.events.append("enter")
        return "value"

    def __exit__(self, kind, exc, tb):
        self.events.append(("exit", kind, exc))
        return self.suppress


async def test_with_around_an_awaiting_body():
    cm = Recorder()
    assert await g.with_awaiting(cm, asyncio.sleep(0)) == ("inside", "value")
    assert cm.events == ["enter", ("exit", None, None)]

    cm = Recorder()
    with pytest.raises(ValueError, match="body failed") as info:
        await g.with_awaiting(cm, asyncio.sleep(0), fail=True)
    assert cm.events == ["enter", ("exit", ValueError, info.value)]

    cm = Recorder(suppress=True)
    assert await g.with_awaiting(cm, asyncio.sleep(0), fail=True) is None


def _python_with_yielding(cm):
    with cm as value:
        yield value
    return "done"


@pytest.mark.parametrize("suppress", [False, True])
def test_a_generator_yields_inside_with_as_python_does(suppress):
    def drive(make):
        cm = Recorder(suppress)
        gen = make(cm)
        first = next(gen)
        try:
            gen.throw(KeyError("thrown"))
        except BaseException as e:  # noqa: BLE001 - what left the generator is compared
            left = (type(e), e.args)
        exits = [(kind, str(exc)) for _, kind, exc in cm.events[1:]]
        return first, left, exits

    assert drive(g.with_yielding) == drive(_python_with_yielding)

    cm = Recorder()
    gen = g.with_yielding(cm)
    assert next(gen) == "value"
    with pytest.raises(StopIteration) as info:
        next(gen)
    assert info.value.value == "done" and cm.events == ["enter", ("exit", None, None)]


def _python_matches(exc, types):
    """What `except types:` makes of exc: whether it matches, or the error it raises instead."""
    try:
        try:
            raise exc
        except types:
            return True
        except BaseException:
            return False
    except TypeError as e:
        return e


def _seen(result):
    return result if isinstance(result, bool) else (type(result), result.args, result.__context__)


@pytest.mark.parametrize(
    "exc, types",
    [
        (ValueError("v"), ValueError),
        (KeyError("k"), LookupError),
        (KeyError("k"), (OSError, KeyError)),
        (KeyError("k"), (OSError, TypeError)),
        (KeyError("k"), ()),
        (asyncio.CancelledError(), (Exception, asyncio.CancelledError)),
        (asyncio.CancelledError(), Exception),
        # not exception classes: `except` raises TypeError, checking a whole tuple before matching
        (ValueError("v"), 5),
        (ValueError("v"), "ValueError"),
        (ValueError("v"), int),
        (ValueError("v"), None),
        (ValueError("v"), [ValueError]),
        (ValueError("v"), (KeyError, 5)),
        (ValueError("v"), (5, ValueError)),
        (ValueError("v"), (ValueError, 5)),
        (ValueError("v"), (ValueError("v"),)),
        (KeyError("k"), (OSError, (TypeError, (LookupError,)))),
        (asyncio.CancelledError(), (Exception, 5)),
    ],
)
def test_a_caught_or_captured_error_matches_types_as_except_does(exc, types):
    def fail():
        raise exc

    expected = _seen(_python_matches(exc, types))
    assert tuple(map(_seen, asyncio.run(g.error_matches(fail, types)))) == (expected, expected)


class StartError(Exception):
    pass


class FakeSandbox:
    """The provider of the guide's example: `create` and `get_info` fail where told to."""

    events = []

    def __init__(self, fail):
        self.fail = fail

    @classmethod
    async def create(cls, fail=None):
        await asyncio.sleep(0)
        if fail == "create":
            raise OSError("refused")
        if fail == "cancel":
            raise asyncio.CancelledError()
        return cls(fail)

    async def get_info(self):
        await asyncio.sleep(0)
        if self.fail == "info":
            raise OSError("no info")
        return "info"


class Python:
    """The guide's example as Python wrote it."""

    def __init__(self, info):
        self.info = info

    async def _setup(self):
        FakeSandbox.events.append(("setup", self.info))

    @staticmethod
    async def _rollback(sandbox):
        await asyncio.sleep(0)
        FakeSandbox.events.append(("rollback", sandbox.fail))

    @classmethod
    async def _create_once(cls, options):
        sandbox = None
        try:
            sandbox = await FakeSandbox.create(**options)
            instance = cls(await sandbox.get_info())
            await instance._setup()
            return instance
        except Exception as e:
            if sandbox is not None:
                await cls._rollback(sandbox)
            raise StartError(f"Failed to start: {e}") from e


class Cpp(g.Built):
    __init__, _setup, _rollback = Python.__init__, Python._setup, Python._rollback


@pytest.mark.parametrize("fail", [None, "create", "info", "cancel"])
async def test_the_guide_s_try_block_does_what_its_python_does(monkeypatch, fail):
    monkeypatch.setattr(g, "Sandbox", FakeSandbox, raising=False)
    monkeypatch.setattr(g, "SandboxStartError", StartError, raising=False)

    async def run(cls):
        FakeSandbox.events = []
        try:
            made = await cls._create_once({"fail": fail})
            left = ("made", made.info)
        except BaseException as e:  # noqa: BLE001 - what left is compared
            cause = e.__cause__
            left = (type(e), str(e), type(cause), str(cause), e.__suppress_context__)
        return left, FakeSandbox.events

    assert await run(Cpp) == await run(Python)

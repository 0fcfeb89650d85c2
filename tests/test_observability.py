"""Optional tracing: spans from a real recording provider, and the pass-through path
when the tracing library cannot be loaded."""

import asyncio
import contextlib
import inspect
import json
import subprocess
import sys
import time
import types

import pytest
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import StatusCode

import glue_testmod
from vorn_sandbox import ExecutionStatus, observability
from vorn_sandbox.observability import SpanAttr, SpanName, set_current_span_attributes, traced


@pytest.fixture
def spans(finished_spans):
    return finished_spans


@pytest.mark.parametrize(
    ("cls", "members"),
    [
        (SpanName, [
            ("TEMPLATE_BUILD", "vorn_sandbox.template.build"),
            ("CREATE", "vorn_sandbox.sandbox.create"),
            ("EXECUTE_CODE", "vorn_sandbox.execute_code"),
            ("EXECUTE_COMMAND", "vorn_sandbox.execute_command"),
            ("UPLOAD", "vorn_sandbox.file.upload"),
            ("DOWNLOAD", "vorn_sandbox.file.download"),
            ("TERMINATE", "vorn_sandbox.sandbox.terminate"),
        ]),
        (SpanAttr, [
            ("BACKEND", "vorn_sandbox.backend"),
            ("SANDBOX_ID", "vorn_sandbox.sandbox_id"),
            ("TEMPLATE_ID", "vorn_sandbox.template_id"),
            ("FILE_PATH", "vorn_sandbox.file_path"),
            ("STATUS", "vorn_sandbox.status"),
        ]),
    ],
)
def test_span_names_and_attribute_keys(cls, members):
    assert [(k, v) for k, v in vars(cls).items() if not k.startswith("_")] == members
    assert all(type(v) is str for _, v in members)
    assert list(cls.__annotations__) == [k for k, _ in members]
    assert set(map(str, cls.__annotations__.values())) == {"typing.Final"}


def test_loaded_with_the_tracing_library():
    assert observability._TRACING_AVAILABLE is True
    assert observability.trace is trace


FRESH_WITH_LIBRARY = """
import asyncio, json
import vorn_sandbox.observability as o   # first: nothing else has loaded the tracing library
available = o._TRACING_AVAILABLE
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
exporter = InMemorySpanExporter()
provider = TracerProvider()
provider.add_span_processor(SimpleSpanProcessor(exporter))

@o.traced(o.SpanName.CREATE)
async def create():
    await asyncio.sleep(0)

asyncio.run(create())  # before the host sets its provider: nothing to record
trace.set_tracer_provider(provider)
asyncio.run(create())
print(json.dumps([available, [(s.name, s.instrumentation_scope.name) for s in exporter.get_finished_spans()]]))
"""


def test_fresh_import_reports_to_the_hosts_provider():
    out = subprocess.run([sys.executable, "-c", FRESH_WITH_LIBRARY], capture_output=True, text=True, check=True)
    assert json.loads(out.stdout) == [True, [["vorn_sandbox.sandbox.create", "vorn_sandbox"]]]


async def test_decorated_coroutine_gives_one_span_over_its_whole_run(spans):
    @traced(SpanName.EXECUTE_CODE, **{SpanAttr.BACKEND: "e2b", SpanAttr.TEMPLATE_ID: None})
    async def execute(code, *, timeout):
        await asyncio.sleep(0.05)
        set_current_span_attributes(**{SpanAttr.SANDBOX_ID: "sb-1", SpanAttr.FILE_PATH: None})
        await asyncio.sleep(0.05)
        set_current_span_attributes(**{SpanAttr.STATUS: ExecutionStatus.SUCCESS.value})
        return code, timeout

    pending = execute("print(1)", timeout=3)
    created = time.time_ns()
    await asyncio.sleep(0.05)
    assert spans() == ()  # opens when run, not when created
    assert await pending == ("print(1)", 3)
    (span,) = spans()
    assert span.name == "vorn_sandbox.execute_code"
    assert dict(span.attributes) == {
        "vorn_sandbox.backend": "e2b",
        "vorn_sandbox.sandbox_id": "sb-1",
        "vorn_sandbox.status": "success",
    }
    assert span.start_time - created >= 40_000_000
    assert span.end_time - span.start_time >= 90_000_000
    assert span.status.status_code is StatusCode.UNSET


async def test_decorated_cpp_coroutine_method(spans, monkeypatch):
    real_sleep = asyncio.sleep

    async def sleep(delay):
        await real_sleep(0.05)
        set_current_span_attributes(**{SpanAttr.SANDBOX_ID: "inside"})

    monkeypatch.setattr(glue_testmod, "asyncio", types.SimpleNamespace(sleep=sleep))
    assert inspect.iscoroutinefunction(glue_testmod.Pinger.ping)

    class TracedPinger(glue_testmod.Pinger):
        ping = traced(SpanName.EXECUTE_COMMAND, **{SpanAttr.BACKEND: "bedrock"})(glue_testmod.Pinger.ping)

    pinger = TracedPinger()
    assert inspect.iscoroutinefunction(TracedPinger.ping)
    assert await pinger.ping() == ("pong", pinger)
    (span,) = spans()
    assert span.name == "vorn_sandbox.execute_command"
    assert dict(span.attributes) == {"vorn_sandbox.backend": "bedrock", "vorn_sandbox.sandbox_id": "inside"}
    assert span.end_time - span.start_time >= 45_000_000


async def test_concurrent_and_nested_spans_stay_apart(spans):
    @traced("inner")
    async def inner(tag):
        await asyncio.sleep(0.01)
        set_current_span_attributes(inner=tag)

    @traced("outer")
    async def outer(tag):
        await asyncio.sleep(0.01)
        set_current_span_attributes(tag=tag)
        await inner(tag)
        await asyncio.sleep(0.01)

    await asyncio.gather(outer("a"), outer("b"))
    by_name = {}
    for span in spans():
        by_name.setdefault(span.name, []).append(span)
    outers = {s.attributes["tag"]: s for s in by_name["outer"]}
    inners = {s.attributes["inner"]: s for s in by_name["inner"]}
    assert set(outers) == set(inners) == {"a", "b"}
    for tag in "ab":
        assert dict(outers[tag].attributes) == {"tag": tag}
        assert inners[tag].parent.span_id == outers[tag].context.span_id


# ---- a tracing library with no provider -------------------------------------------------------------


@pytest.fixture
def no_provider():
    """The library's tracer as a host that set no provider leaves it: the tracing library's proxy, unresolved."""
    tracer = observability._tracer
    assert type(tracer) is trace.ProxyTracer and tracer._real_tracer is None and trace._TRACER_PROVIDER is None
    return tracer


def traced_pair(seen):
    """A traced coroutine function and a traced function that note the current span and try to set attributes."""
    def note():
        seen.append(trace.get_current_span())
        set_current_span_attributes(**{SpanAttr.SANDBOX_ID: "sb-1"})

    async def coroutine(x):
        await asyncio.sleep(0)
        note()
        return x

    def function(x):
        note()
        return x

    decorate = traced(SpanName.EXECUTE_CODE, **{SpanAttr.BACKEND: "e2b"})
    return {"coroutine": decorate(coroutine), "function": decorate(function)}


async def call(wrapper, x):
    result = wrapper(x)
    return await result if inspect.isawaitable(result) else result


@pytest.mark.parametrize("kind", ["coroutine", "function"])
async def test_without_a_provider_a_traced_call_starts_no_span(no_provider, monkeypatch, kind):
    started = []
    start_span = trace.NoOpTracer.start_span
    monkeypatch.setattr(trace.NoOpTracer, "start_span", lambda *a, **k: started.append(k) or start_span(*a, **k))
    seen = []
    assert await call(traced_pair(seen)[kind], 7) == 7
    assert started == []
    assert seen == [trace.INVALID_SPAN] and seen[0] is trace.INVALID_SPAN


def host_spans():
    propagated = trace.NonRecordingSpan(trace.SpanContext(
        trace_id=0x5CE1E7, span_id=0x1D, is_remote=True, trace_flags=trace.TraceFlags(trace.TraceFlags.SAMPLED)))
    exporter = InMemorySpanExporter()
    provider = TracerProvider()  # the host's own, not the global one
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    return {"propagated": propagated, "recording": provider.get_tracer("host").start_span("host")}


@pytest.mark.parametrize("kind", ["coroutine", "function"])
@pytest.mark.parametrize("host", ["propagated", "recording"])
async def test_without_a_provider_the_current_span_inside_is_what_the_no_op_tracer_makes_it(no_provider, host, kind):
    span = host_spans()[host]
    seen = []
    with trace.use_span(span, end_on_exit=True):
        assert await call(traced_pair(seen)[kind], 7) == 7
        assert trace.get_current_span() is span
    [inside] = seen
    assert not inside.is_recording() and inside.get_span_context() == span.get_span_context()
    if host == "propagated":
        assert inside is span
    else:
        assert inside is not span and dict(span.attributes) == {}


@pytest.mark.parametrize("patched", ["_start_span", "_apply_attrs", "tracer method"])
async def test_without_a_provider_patched_helpers_are_still_called(no_provider, monkeypatch, patched):
    calls = []
    if patched == "_start_span":
        @contextlib.contextmanager
        def start_span(name, **attrs):
            calls.append((name, attrs))
            yield None

        monkeypatch.setattr(observability, "_start_span", start_span)
    elif patched == "_apply_attrs":
        monkeypatch.setattr(observability, "_apply_attrs", lambda span, attrs: calls.append((span, attrs)))
    else:
        start = no_provider.start_as_current_span
        monkeypatch.setattr(no_provider, "start_as_current_span", lambda name: calls.append(name) or start(name))
    seen = []
    pair = traced_pair(seen)
    assert await pair["coroutine"](1) == 1 and pair["function"](2) == 2
    expected = {
        "_start_span": ("vorn_sandbox.execute_code", {"vorn_sandbox.backend": "e2b"}),
        "_apply_attrs": (trace.INVALID_SPAN, {"vorn_sandbox.backend": "e2b"}),
        "tracer method": "vorn_sandbox.execute_code",
    }[patched]
    assert calls == [expected, expected]


# ---- tracers that record behind the library's proxy ------------------------------------------------


def resolved_proxy(provider, monkeypatch):
    """A proxy that resolved to the provider's tracer, the global provider unset since (as a host's test
    helpers reset it)."""
    proxy = trace.ProxyTracer("vorn_sandbox")
    monkeypatch.setattr(trace, "_TRACER_PROVIDER", provider)
    assert proxy._tracer is proxy._real_tracer is not None
    monkeypatch.setattr(trace, "_TRACER_PROVIDER", None)
    return proxy


def proxy_subclass(provider, monkeypatch):
    """A host's own proxy, a ProxyTracer subclass that resolves to its provider."""
    class HostProxy(trace.ProxyTracer):
        @property
        def _tracer(self):
            return provider.get_tracer("vorn_sandbox")

    return HostProxy("vorn_sandbox")


def provider_kept_elsewhere(provider, monkeypatch):
    """A version of the tracing library without _TRACER_PROVIDER, whose proxy finds the provider otherwise."""
    monkeypatch.delattr(trace, "_TRACER_PROVIDER")
    monkeypatch.setattr(trace.ProxyTracer, "_tracer", property(lambda self: provider.get_tracer("vorn_sandbox")))
    return trace.ProxyTracer("vorn_sandbox")


@pytest.mark.parametrize("kind", ["coroutine", "function"])
@pytest.mark.parametrize("make_tracer", [resolved_proxy, proxy_subclass, provider_kept_elsewhere])
async def test_a_proxy_with_a_tracer_behind_it_records_the_span(monkeypatch, make_tracer, kind):
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    monkeypatch.setattr(observability, "_tracer", make_tracer(provider, monkeypatch))
    seen = []
    assert await call(traced_pair(seen)[kind], 7) == 7
    (span,) = exporter.get_finished_spans()
    assert span.name == "vorn_sandbox.execute_code"
    assert dict(span.attributes) == {"vorn_sandbox.backend": "e2b", "vorn_sandbox.sandbox_id": "sb-1"}
    assert seen[0].get_span_context() == span.get_span_context()


class Failure(Exception):
    pass


@pytest.mark.parametrize("is_async", [True, False], ids=["coroutine", "function"])
async def test_error_is_recorded_on_the_span_and_reaches_the_caller(spans, is_async):
    failure = Failure("boom")

    async def failing_coroutine():
        await asyncio.sleep(0)
        raise failure

    def failing_function():
        raise failure

    wrapped = traced(SpanName.CREATE)(failing_coroutine if is_async else failing_function)
    with pytest.raises(Failure) as raised:
        await wrapped() if is_async else wrapped()
    assert raised.value is failure
    (span,) = spans()
    assert span.status.status_code is StatusCode.ERROR
    assert [e.name for e in span.events] == ["exception"]
    assert span.events[0].attributes["exception.type"].endswith("Failure")


async def test_a_coroutine_function_that_refuses_its_arguments_still_ends_its_span(spans):
    from opentelemetry import trace

    async def needs_an_argument(x):
        return x

    wrapped = traced(SpanName.CREATE)(needs_an_argument)
    outside = trace.get_current_span()
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        await wrapped()
    assert trace.get_current_span() is outside
    (span,) = spans()
    assert span.status.status_code is StatusCode.ERROR


def test_wrappers_carry_the_wrapped_identity():
    async def run_code(code: str) -> str:
        """Runs code."""

    def build(size: int) -> int:
        """Builds."""

    run_code.marker = build.marker = "kept"
    for func in (run_code, build):
        wrapper = traced("x")(func)
        assert (wrapper.__name__, wrapper.__qualname__, wrapper.__doc__, wrapper.__module__) == (
            func.__name__, func.__qualname__, func.__doc__, func.__module__,
        )
        assert wrapper.__wrapped__ is func and wrapper.marker == "kept"
        assert wrapper.__annotations__ == func.__annotations__
        assert inspect.signature(wrapper) == inspect.signature(func)
        assert inspect.iscoroutinefunction(wrapper) is inspect.iscoroutinefunction(func)


async def test_functions_returning_awaitables_get_the_plain_wrapper(spans):
    async def work():
        await asyncio.sleep(0)
        return "done"

    def returns_awaitable():
        return work()

    def generator():
        yield 1

    wrapped = traced("call")(returns_awaitable)
    assert not inspect.iscoroutinefunction(wrapped)
    pending = wrapped()
    assert len(spans()) == 1  # the span covered the call only
    assert await pending == "done"
    assert list(traced("gen")(generator)()) == [1]
    assert [s.name for s in spans()] == ["call", "gen"]


async def test_methods_are_traced_with_their_instance(spans):
    class Backend:
        @traced(SpanName.TERMINATE, **{SpanAttr.BACKEND: "opensandbox"})
        async def terminate(self, *, timeout=10):
            return self, timeout

        @traced(SpanName.UPLOAD)
        def upload(self, name):
            return self, name

    backend = Backend()
    assert await backend.terminate(timeout=2) == (backend, 2)
    assert backend.upload("a.txt") == (backend, "a.txt")
    assert [s.name for s in spans()] == ["vorn_sandbox.sandbox.terminate", "vorn_sandbox.file.upload"]


class FakeSpan:
    def __init__(self, recording=True):
        self.recording = recording
        self.set = []

    def is_recording(self):
        return self.recording

    def set_attribute(self, key, value):
        self.set.append((key, value))


def test_apply_attrs_skips_none_and_passes_values_unchanged():
    span = FakeSpan()
    status = ExecutionStatus.TIMEOUT
    observability._apply_attrs(span, {"b": status, "a": None, "c": 0, "d": ""})
    assert span.set == [("b", status), ("c", 0), ("d", "")]
    assert span.set[0][1] is status


@pytest.mark.parametrize(
    ("current", "expected"),
    [
        (FakeSpan(recording=True), [("vorn_sandbox.status", ExecutionStatus.ERROR)]),
        (FakeSpan(recording=False), []),
        (None, None),
    ],
    ids=["recording", "not recording", "no span"],
)
def test_set_current_span_attributes_only_on_a_recording_span(monkeypatch, current, expected):
    monkeypatch.setattr(observability, "trace", types.SimpleNamespace(get_current_span=lambda: current))
    assert set_current_span_attributes(**{SpanAttr.STATUS: ExecutionStatus.ERROR, "unset": None}) is None
    if current is not None:
        assert current.set == expected


def test_set_current_span_attributes_outside_any_span():
    assert trace.get_current_span() is trace.INVALID_SPAN
    assert set_current_span_attributes(**{SpanAttr.SANDBOX_ID: "x"}) is None


# Runs in a fresh interpreter in which the tracing library cannot be loaded.
WITHOUT_LIBRARY = """
import asyncio, inspect, json, sys, types

if sys.argv[1] == "missing":
    class Hidden:
        def find_spec(self, name, path=None, target=None):
            if name.split(".")[0] == "opentelemetry":
                raise ImportError("hidden")
    sys.meta_path.insert(0, Hidden())
else:
    package, api = types.ModuleType("opentelemetry"), types.ModuleType("opentelemetry.trace")
    def get_tracer(name):
        raise RuntimeError("no tracer")
    api.get_tracer = get_tracer
    package.trace = api
    sys.modules.update({"opentelemetry": package, "opentelemetry.trace": api})

import vorn_sandbox.observability as o

class Failure(Exception):
    pass

failure = Failure("boom")

async def work(x, *, y):
    await asyncio.sleep(0)
    return [x, y]

async def failing():
    await asyncio.sleep(0)
    raise failure

def plain(x):
    return x * 2

async def main():
    traced = o.traced(o.SpanName.CREATE, **{o.SpanAttr.BACKEND: "e2b"})
    out = {"available": o._TRACING_AVAILABLE, "trace": o.trace, "tracer": o._tracer}
    out["coroutine"] = await traced(work)(1, y=2)
    out["function"] = traced(plain)(21)
    out["is_coroutine_function"] = inspect.iscoroutinefunction(traced(work))
    out["name"] = traced(work).__name__
    try:
        await traced(failing)()
    except Failure as e:
        out["same_error"] = e is failure
    out["set_attributes"] = o.set_current_span_attributes(a=1)
    with o._start_span("x", a=1) as span:
        out["span"] = span
    out["loaded"] = sorted(m for m in sys.modules if m.startswith("opentelemetry")) if sys.argv[1] == "missing" else []
    return out

print(json.dumps(asyncio.run(main())))
"""


@pytest.mark.parametrize("reason", ["missing", "tracer fails"])
def test_without_the_tracing_library_everything_passes_through(reason):
    out = subprocess.run([sys.executable, "-c", WITHOUT_LIBRARY, reason], capture_output=True, text=True, check=True)
    assert json.loads(out.stdout) == {
        "available": False, "trace": None, "tracer": None,
        "coroutine": [1, 2], "function": 42, "is_coroutine_function": True, "name": "work",
        "same_error": True, "set_attributes": None, "span": None, "loaded": [],
    }


async def test_an_abandoned_traced_call_does_not_keep_its_arguments_alive():
    import gc
    import weakref

    class Node:
        pass

    async def wait_forever(node, future):
        await future

    node, future = Node(), asyncio.get_running_loop().create_future()
    coro = traced(SpanName.CREATE)(wait_forever)(node, future)
    node.coro = coro  # node -> coroutine -> its arguments -> node
    coro.send(None)
    alive = weakref.ref(node)
    del node, coro
    gc.collect()
    assert alive() is None
    future.cancel()

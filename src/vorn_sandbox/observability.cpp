// vorn_sandbox.observability: optional tracing spans around backend operations.
#include "glue/glue.hpp"

using namespace glue;

namespace {

// Runs sandbox operations inside OpenTelemetry spans when the library loads, and runs them without
// spans otherwise. Module setup makes that choice and stores it in `_TRACING_AVAILABLE`, next to
// the `trace` and `_tracer` globals that later calls read. `traced` returns a decorator, which
// returns a wrapper, which enters `_start_span` around the wrapped call. The span opener and
// `set_current_span_attributes` both write attributes through `_apply_attrs`, which drops None
// values so that callers can pass optional ones untested.
void apply_attrs(Args&, Ref& span, Ref& attrs) {
  Ref items = iter(call_method(attrs, "items"));
  while (Ref item = next(items)) {
    Ref value = item[1];
    if (!value.is_none()) call_method(span, "set_attribute", item[0], value);
  }
}

Co<Ref> start_span(Args& a, Ref& name, Ref& attrs) {
  if (!truthy(a.global("_TRACING_AVAILABLE"))) {
    co_yield none();
    co_return none();
  }
  // with _tracer.start_as_current_span(name) as span: _apply_attrs(span, attrs); yield span
  Ref& opened = a.keep(call_method(a.global("_tracer"), "start_as_current_span", name));
  co_await with_(opened, [&](const Ref& span) -> Co<void> {
    call(a.global("_apply_attrs"), span, attrs);
    co_yield span;
  });
  co_return none();
}

// What a wrapper needs to tell that a span would change nothing: the
// _start_span this module made, then (when the tracing library loaded) its
// trace module and its ProxyTracer, NoOpTracer and NonRecordingSpan classes.
enum Quiet { kStartSpan, kTrace, kProxyTracer, kNoOpTracer, kNonRecordingSpan, kQuietSize };

bool exactly(const Ref& o, PyObject* type) { return reinterpret_cast<PyObject*>(Py_TYPE(o.get())) == type; }

// Whether opening the span would change nothing that a caller can see. With
// the library loaded, that is when `_tracer` is the library's proxy tracer
// with no provider behind it, neither its own nor a global one (so it hands
// the span to its no-op tracer), and the current span is a non-recording
// span: the no-op tracer makes that same span current again, and ending it,
// applying attributes to it or recording an error on it does nothing. A
// provider set later, a tracer put in `_tracer`, a recording or foreign span
// of the caller's, or a patched helper of this module take the full path.
bool span_is_quiet(Args& a, const Ref& quiet) {
  if (a.global("_start_span").get() != PyTuple_GET_ITEM(quiet.get(), kStartSpan)) return false;
  if (!truthy(a.global("_TRACING_AVAILABLE"))) return true;  // _start_span only yields None
  if (PyTuple_GET_SIZE(quiet.get()) != kQuietSize || !made_from(a.global("_apply_attrs"), apply_attrs)) return false;
  auto item = [&](Quiet i) { return PyTuple_GET_ITEM(quiet.get(), i); };
  Ref tracer = a.global("_tracer");
  if (!exactly(tracer, item(kProxyTracer))) return false;
  Ref state = own(PyObject_GenericGetDict(tracer.get(), nullptr));
  Ref real = dict_get(state, Name("_real_tracer")), noop = dict_get(state, Name("_noop_tracer"));
  if (!real || !real.is_none() || !noop || !exactly(noop, item(kNoOpTracer))) return false;
  if (dict_get(state, Name("start_as_current_span"))) return false;
  Ref trace = Ref::borrow(item(kTrace));
  Ref provider = trace.attr_opt(Name("_TRACER_PROVIDER"));
  if (!provider || !provider.is_none()) return false;
  return exactly(call(trace.attr("get_current_span")), item(kNonRecordingSpan));
}

// The wrappers made by `traced`: cells are (func, name, static_attrs, quiet).
Ref open_span(Args& a) { return call_star(a.global("_start_span"), tuple(a.cell(1)), a.cell(2)); }

// async def wrapper(*args, **kwargs): with _start_span(...): return await func(*args, **kwargs)
Co<Ref> traced_coroutine(Args& a, Ref& args, Ref& kwargs) {
  if (span_is_quiet(a, a.cell(3))) co_return co_await await_call_star(a.cell(0), args, kwargs);
  Ref& span = a.keep(open_span(a));
  co_return co_await with_(span, [&](const Ref&) -> Co<Ref> {
    co_return co_await await_call_star(a.cell(0), args, kwargs);
  });
}

Ref traced_function(Args& a, Ref& args, Ref& kwargs) {
  if (span_is_quiet(a, a.cell(3))) return call_star(a.cell(0), args, kwargs);
  return with_(open_span(a), [&](Ref) { return call_star(a.cell(0), args, kwargs); });
}

Ref decorate(Args& a, Ref& func) {
  bool is_coroutine = truthy(call(a.global("inspect").attr("iscoroutinefunction"), func));
  FunctionDef wrapper{"wrapper", {varargs("args"), varkw("kwargs")},
                      is_coroutine ? Body(traced_coroutine) : Body(traced_function)};
  wrapper.declared_signature = false;  // inspect follows __wrapped__, as for functools.wraps wrappers
  wrapper.cells = {func, a.cell(0), a.cell(1), a.cell(2)};
  Ref made = closure(a, std::move(wrapper));
  return call(call(a.global("functools").attr("wraps"), func), made);
}

// The decorator keeps (name, static_attrs, quiet) as its cells.
Ref traced(Args& a, Ref& name, Ref& static_attrs) {
  return closure(a, "decorator", {"func"}, decorate, {name, static_attrs, a.cell(0)});
}

void set_current_span_attributes(Args& a, Ref& attrs) {
  if (!truthy(a.global("_TRACING_AVAILABLE"))) return;
  Ref span = call_method(a.global("trace"), "get_current_span");
  // With no active span OpenTelemetry returns a non-recording one, so `is_recording` also covers a
  // call made outside a span.
  if (span.is_none() || !truthy(call_method(span, "is_recording"))) return;
  call(a.global("_apply_attrs"), span, attrs);
}

}  // namespace

GLUE_MODULE(observability) {
  m.doc("Optional OpenTelemetry spans for sandbox operations; everything is a no-op without the tracing library.");
  m.import("contextlib");
  m.import("functools");
  m.import("inspect");
  m.from_import("typing", {"Any", "Final"});

  // Decided once: any failure to load the tracing library switches tracing off.
  try {
    // The submodule itself: `opentelemetry` is a namespace package that does not load it.
    Ref trace = import("opentelemetry.trace");
    Ref tracer = call_method(trace, "get_tracer", str("vorn_sandbox"));
    m.set("trace", trace);
    m.set("_tracer", tracer);
    m.set("_TRACING_AVAILABLE", py_bool(true));
  } catch (Error&) {
    m.set("trace", none());
    m.set("_tracer", none());
    m.set("_TRACING_AVAILABLE", py_bool(false));
  }

  const Ref final_t = m.get("Final");
  struct Item {
    const char* name;
    const char* value;
  };
  auto constants = [&](const char* cname, const char* doc, std::initializer_list<Item> items) {
    ClassBuilder c = m.cls(cname, tuple());
    c.doc(doc);
    for (const Item& i : items) c.field(i.name, final_t, str(i.value));
    c.make();
  };
  constants("SpanName", "Span names for the code-interpreter sandbox lifecycle.",
            {
                {"TEMPLATE_BUILD", "vorn_sandbox.template.build"},
                {"CREATE", "vorn_sandbox.sandbox.create"},
                {"EXECUTE_CODE", "vorn_sandbox.execute_code"},
                {"EXECUTE_COMMAND", "vorn_sandbox.execute_command"},
                {"UPLOAD", "vorn_sandbox.file.upload"},
                {"DOWNLOAD", "vorn_sandbox.file.download"},
                {"TERMINATE", "vorn_sandbox.sandbox.terminate"},
            });
  constants("SpanAttr", "Semantic attribute keys for code-interpreter spans.",
            {
                {"BACKEND", "vorn_sandbox.backend"},
                {"SANDBOX_ID", "vorn_sandbox.sandbox_id"},
                {"TEMPLATE_ID", "vorn_sandbox.template_id"},
                {"FILE_PATH", "vorn_sandbox.file_path"},
                {"STATUS", "vorn_sandbox.status"},
            });

  m.def("_apply_attrs", {"span", "attrs"}, apply_attrs, "Set the non-None entries of ``attrs`` on ``span``.");
  Ref gen = m.function(FunctionDef{"_start_span", {"name", varkw("attrs")}, generator(start_span),
                                   "Open a span named ``name`` as the current span, with ``attrs`` applied."});
  m.set("_start_span", call(m.get("contextlib").attr("contextmanager"), gen));
  // (_start_span, trace, ProxyTracer, NoOpTracer, NonRecordingSpan), or only
  // _start_span when the library is off or lacks one of them (then every
  // span takes the full path).
  Ref quiet = tuple(m.get("_start_span"));
  if (truthy(m.get("_TRACING_AVAILABLE"))) {
    try {
      Ref trace = m.get("trace");
      quiet = tuple(m.get("_start_span"), trace, trace.attr("ProxyTracer"), trace.attr("NoOpTracer"),
                    trace.attr("NonRecordingSpan"));
    } catch (Error&) {
    }
  }
  FunctionDef traced_def{"traced", {"name", varkw("static_attrs")}, traced,
                         "Decorator: run the function (or coroutine function) inside a span named ``name``."};
  traced_def.cells = {quiet};
  m.def(std::move(traced_def));
  m.def("set_current_span_attributes", {varkw("attrs")}, set_current_span_attributes,
        "Set attributes on the current span when it is recording.");
}

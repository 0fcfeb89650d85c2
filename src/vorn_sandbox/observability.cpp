// vorn_sandbox.observability: optional tracing spans around backend operations.
#include "glue/glue.hpp"

using namespace glue;

namespace {

// `with cm:` around a body, with the special methods looked up on the type.
struct With {
  Ref cm, exit;
  Ref enter() {
    Ref type = type_of(cm);
    exit = type.attr(GLUE_ID("__exit__"));
    return call(type.attr(GLUE_ID("__enter__")), cm);
  }
  void leave_ok() { call(exit, cm, none(), none(), none()); }
  // True when __exit__ suppresses the exception being handled.
  bool leave_error(const BaseError& e) {
    Ref tb = Ref::steal(PyException_GetTraceback(e.exc.get()));
    return truthy(call(exit, cm, type_of(e.exc), e.exc, tb ? tb : none()));
  }
};

Ref apply_attrs(Args& a) {
  Ref span = a["span"];
  Ref items = iter(call_method(a["attrs"], GLUE_ID("items")));
  while (Ref item = next(items)) {
    Ref value = Ref::borrow(PyTuple_GET_ITEM(item.get(), 1));
    if (!value.is_none()) call_method(span, GLUE_ID("set_attribute"), Ref::borrow(PyTuple_GET_ITEM(item.get(), 0)), value);
  }
  return none();
}

Co<Ref> start_span(Args& a) {
  if (!truthy(GLOBAL(a, "_TRACING_AVAILABLE"))) {
    co_yield none();
    co_return none();
  }
  With with{call_method(GLOBAL(a, "_tracer"), GLUE_ID("start_as_current_span"), a["name"]), {}};
  a.hold(with.cm);
  Ref span = with.enter();
  a.hold(with.exit);
  bool suppressed = false;
  try {
    call(GLOBAL(a, "_apply_attrs"), span, a["attrs"]);
    co_yield span;
  } catch (BaseError& e) {
    if (!with.leave_error(e)) throw;
    suppressed = true;
  }
  if (!suppressed) with.leave_ok();
  co_return none();
}

// The wrappers made by `traced`: cells are (func, name, static_attrs).
Ref open_span(Args& a) { return call_star(GLOBAL(a, "_start_span"), tuple(a.cell(1)), a.cell(2)); }

Co<Ref> traced_coroutine(Args& a) {
  With with{open_span(a), {}};
  a.hold(with.cm);
  with.enter();
  a.hold(with.exit);
  Ref result;
  bool suppressed = false;
  try {
    result = co_await py_await(call_star(a.cell(0), a["args"], a["kwargs"]));
  } catch (BaseError& e) {
    if (!with.leave_error(e)) throw;
    suppressed = true;
  }
  if (suppressed) co_return none();
  with.leave_ok();
  co_return result;
}

Ref traced_function(Args& a) {
  With with{open_span(a), {}};
  with.enter();
  Ref result;
  try {
    result = call_star(a.cell(0), a["args"], a["kwargs"]);
  } catch (BaseError& e) {
    if (!with.leave_error(e)) throw;
    return none();
  }
  with.leave_ok();
  return result;
}

Ref decorate(Args& a) {
  Ref func = a["func"];
  bool is_coroutine = truthy(call(GLOBAL(a, "inspect").attr(GLUE_ID("iscoroutinefunction")), func));
  FunctionDef spec{"wrapper", {varargs("args"), varkw("kwargs")},
                   is_coroutine ? Body(traced_coroutine) : Body(traced_function)};
  spec.declared_signature = false;  // inspect follows __wrapped__, as for functools.wraps wrappers
  spec.cells = {func, a.cell(0), a.cell(1)};
  Ref wrapper = make_function(std::move(spec), a.globals(), str("traced.<locals>.decorator.<locals>.wrapper"));
  return call(call(GLOBAL(a, "functools").attr(GLUE_ID("wraps")), func), wrapper);
}

// The decorator keeps (name, static_attrs) as its cells.
Ref traced(Args& a) {
  FunctionDef spec{"decorator", {"func"}, decorate};
  spec.cells = {a["name"], a["static_attrs"]};
  return make_function(std::move(spec), a.globals(), str("traced.<locals>.decorator"));
}

Ref set_current_span_attributes(Args& a) {
  if (!truthy(GLOBAL(a, "_TRACING_AVAILABLE"))) return none();
  Ref span = call_method(GLOBAL(a, "trace"), GLUE_ID("get_current_span"));
  if (span.is_none() || !truthy(call_method(span, GLUE_ID("is_recording")))) return none();
  call(GLOBAL(a, "_apply_attrs"), span, a["attrs"]);
  return none();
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
  Ref gen = m.function([] {
    return FunctionDef{"_start_span", {"name", varkw("attrs")}, generator(start_span),
                       "Open a span named ``name`` as the current span, with ``attrs`` applied."};
  }());
  m.set("_start_span", call(m.get("contextlib").attr("contextmanager"), gen));
  m.def("traced", {"name", varkw("static_attrs")}, traced,
        "Decorator: run the function (or coroutine function) inside a span named ``name``.");
  m.def("set_current_span_attributes", {varkw("attrs")}, set_current_span_attributes,
        "Set attributes on the current span when it is recording.");
}

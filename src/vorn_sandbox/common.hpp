// What the package's modules share: the module logger, tracing and log lines.
#pragma once

#include <cmath>

#include "glue/glue.hpp"

namespace vorn {

using namespace glue;

// logger = LoggerManager().get_logger(__name__)
inline void module_logger(Module& m) {
  m.from_import("pemlo_core.logging", {"LoggerManager"});
  m.set("logger", call_method(call(m.get("LoggerManager")), "get_logger", m.name));
}

// logger.<level>(message), the logger looked up at call time.
template <class... A>
void log(Args& a, Name level, const Ref& message, A&&... options) {
  call_method(a.global("logger"), level, message, std::forward<A>(options)...);
}

// The decorator traced(SpanName.<span>, **{SpanAttr.BACKEND: backend}) for a
// module that imported traced, SpanName and SpanAttr.
inline Ref tracer(Module& m, Name span, const char* backend) {
  return call_star(m.get("traced"), tuple(m.get("SpanName").attr(span)),
                   dict_of({{m.get("SpanAttr").attr("BACKEND"), str(backend)}}));
}

// One attribute of the current span: SpanAttr.<attr> = value.
struct SpanValue {
  Name attr;
  Ref value;
};
// set_current_span_attributes(**{SpanAttr.X: x, ...}); absent (None) values
// are never set.
inline void span_attributes(Args& a, std::initializer_list<SpanValue> values) {
  Ref keys = a.global("SpanAttr");
  Ref attrs = new_dict();
  for (const SpanValue& v : values)
    if (!v.value.is_none()) dict_set(attrs, keys.attr(v.attr), v.value);
  call_star(a.global("set_current_span_attributes"), tuple(), attrs);
}

// extra={"error_code": Stage.<stage>}: a failure logged at a stage boundary.
inline Kw error_code(Args& a, Name stage) {
  return kw("extra", dict_of({{"error_code", a.global("Stage").attr(stage)}}));
}

// timedelta(seconds=value)
inline Ref seconds(Args& a, const Ref& value) { return call(a.global("timedelta"), kw("seconds", value)); }

// How many cancellation requests the current task has (None outside a task),
// and whether that count went up since `baseline`: a cancellation that a
// rollback swallowed must still reach the caller.
inline Ref cancel_requests(Args& a) {
  Ref task = call(a.global("asyncio").attr("current_task"));
  return task.is_none() ? task : call_method(task, "cancelling");
}
inline bool cancelled_since(Args& a, const Ref& baseline) {
  return !baseline.is_none() && cancel_requests(a) > baseline;
}

// The texts of output messages, each without its trailing line feeds, joined
// with "\n"; absent or empty lists give "".
inline Ref joined_lines(const Ref& messages) {
  Ref parts = new_list();
  if (!messages.is_none() && truthy(messages)) {
    Ref it = iter(messages);
    while (Ref message = next(it)) list_append(parts, call_method(message.attr("text"), "rstrip", str("\n")));
  }
  return call_method(str("\n"), "join", parts);
}

// Refuses a str or bytes where a list of strings is expected, before anything
// runs: iterating it would give its characters. `what` says what to pass,
// with an example: "a list of strings, one per argument (for example ['ls', '-la'])".
inline constexpr const char* kPackages = "a list of requirement strings (for example ['numpy', 'pandas>=2'])";
inline void refuse_text(const Ref& value, const char* name, const char* what) {
  PyObject* v = value.get();
  if (!PyUnicode_Check(v) && !PyBytes_Check(v) && !PyByteArray_Check(v)) return;
  raise(call(PyExc_TypeError, format("{} must be {}, not {}", str(name), str(what), type_of(value).attr("__name__"))));
}

// Refuses a time limit that is not a real number or None (TypeError), or that
// is NaN (ValueError), naming the argument: NaN compares false with every
// bound, so it would pass each check and fail deep in a provider's client.
// `none_allowed`: None stands for the default.
inline void check_timeout(const Ref& value, const char* name, bool none_allowed = true) {
  PyObject* v = value.get();
  if ((v == Py_None && none_allowed) || (PyLong_Check(v) && !PyBool_Check(v))) return;
  bool real = PyFloat_Check(v) || (!PyBool_Check(v) && isinstance(value, import_attr("numbers", "Real")));
  if (!real)
    raise(call(PyExc_TypeError, format("{} must be a real number{}, not {}", str(name), str(none_allowed ? " or None" : ""),
                                       type_of(value).attr("__name__"))));
  double number = PyFloat_AsDouble(v);
  if (number == -1.0 && PyErr_Occurred()) throw_current();
  if (std::isnan(number)) raise(call(PyExc_ValueError, format("{} must not be NaN", str(name))));
}

// set_timeout's `seconds`: a real number, never None.
inline void check_lease(const Ref& seconds) { check_timeout(seconds, "seconds", false); }

// A teardown budget that is NaN is refused as one that is not positive, whether or not there is a
// sandbox to tear down.
inline void refuse_nan_budget(const Ref& timeout) {
  if (PyFloat_Check(timeout.get()) && std::isnan(PyFloat_AS_DOUBLE(timeout.get())))
    raise(PyExc_ValueError, "`timeout` must be positive");
}

}  // namespace vorn

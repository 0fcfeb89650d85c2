// What the code-interpreter backends share: the live-sandbox check, the
// provider's time limit, and results built from failures.
#pragma once

#include "vorn_sandbox/common.hpp"

namespace vorn {

// Raises SandboxNotInitializedError(message) unless each handle (instance
// attribute) of `self` is set and true, tested in order. Without a message the
// error's own default text is used.
inline void require_live(Args& a, const Ref& self, std::initializer_list<Name> handles, const Ref& message = Ref()) {
  for (Name handle : handles) {
    if (truthy(self.attr(handle))) continue;
    Ref error = a.global("SandboxNotInitializedError");
    raise(message ? call(error, message) : call(error));
  }
}

// callee(**keywords, **options), with Python's TypeError when a key is in both.
inline Ref call_with_options(const Ref& callee, const Ref& keywords, const Ref& options) {
  return call_spread(callee, Ref(), {keywords, options});
}

// The time limit as a provider option: resolve_timeout(timeout), with 0 for
// no limit.
inline Ref provider_timeout(Args& a, const Ref& timeout) {
  Ref limit = call(a.global("resolve_timeout"), timeout);
  return limit.is_none() ? to_py(0) : limit;
}

// SpanAttr.STATUS = ExecutionStatus.<status>.value on the current span.
inline void set_span_status(Args& a, Name status) {
  span_attributes(a, {{"STATUS", a.global("ExecutionStatus").attr(status).attr("value")}});
}

// Sets the span's status to ExecutionStatus.<status> and returns the result of
// a failed execution: no output, `error` as its error text, the duration since
// `start` (a time.time() reading).
inline Ref failure_result(Args& a, Name status, const Ref& code, const Ref& error, const Ref& start) {
  set_span_status(a, status);
  return call_method(a.global("ExecutionResult"), "create", kw("status", a.global("ExecutionStatus").attr(status)),
                     kw("code", code),
                     kw("error", error), kw("duration_ms", call(a.global("calculate_duration_ms"), start)));
}

// The text with every trailing line feed removed (None and "" give "").
inline Ref without_line_feeds(const Ref& text) {
  if (text.is_none() || !truthy(text)) return str("");
  return call_method(text, "rstrip", str("\n"));
}

// ---- the arguments of a call, checked before anything is sent ----------------------------------
// A wrong type is a TypeError that names the argument, the same on every backend.

[[noreturn]] inline void bad_argument(const char* name, const char* what, const Ref& detail) {
  raise(call(PyExc_TypeError, format("{} must be {}{}", str(name), str(what), detail)));
}
inline Ref type_name(const Ref& value) { return type_of(value).attr("__name__"); }

inline void check_text(const Ref& value, const char* name) {
  if (!PyUnicode_Check(value.get())) bad_argument(name, "a str", format(", not {}", type_name(value)));
}

// None, or a mapping of str to str. A bad value is named by its key only: a
// variable's value may be a secret.
inline void check_env(const Ref& env) {
  if (env.is_none()) return;
  constexpr const char* what = "a mapping of str to str";
  if (!PyDict_Check(env.get()) && !isinstance(env, import_attr("collections.abc", "Mapping")))
    bad_argument("env", what, format(", not {}", type_name(env)));
  Ref items = iter(call_method(env, "items"));
  while (Ref item = next(items)) {
    Ref key = item[Py_ssize_t(0)];
    if (!PyUnicode_Check(key.get())) bad_argument("env", what, format("; a key is {}", type_name(key)));
    Ref value = item[Py_ssize_t(1)];
    if (!PyUnicode_Check(value.get()))
      bad_argument("env", what, format("; the value of {!r} is {}", key, type_name(value)));
  }
}

// None, or a list (or tuple) of SandboxFile.
inline void check_files(Args& a, const Ref& files) {
  if (files.is_none()) return;
  constexpr const char* what = "a list of SandboxFile";
  if (!PyList_Check(files.get()) && !PyTuple_Check(files.get()))
    bad_argument("files", what, format(", not {}", type_name(files)));
  Ref kind = a.global("SandboxFile");
  Ref items = own(PySequence_Tuple(files.get()));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
    Ref item = Ref::borrow(PyTuple_GET_ITEM(items.get(), i));
    if (!isinstance(item, kind)) bad_argument("files", what, format("; item {} is {}", to_py(i), type_name(item)));
  }
}

// execute_code(code, timeout=..., files=..., env=...)
inline void check_code_call(Args& a, const Ref& code, const Ref& timeout, const Ref& files,
                            const Ref& env = none()) {
  check_text(code, "code");
  check_timeout(timeout, "timeout");
  check_files(a, files);
  check_env(env);
}

// execute_command(cmd, env=..., timeout=...)
inline void check_command_call(const Ref& cmd, const Ref& env, const Ref& timeout) {
  check_text(cmd, "cmd");
  check_env(env);
  check_timeout(timeout, "timeout");
}

}  // namespace vorn

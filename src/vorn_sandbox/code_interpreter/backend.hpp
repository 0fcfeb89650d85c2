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
  Ref merged = own(PyDict_Copy(keywords.get()));
  Ref keys = iter(options);
  while (Ref key = next(keys)) {
    if (contains(merged, key))
      raise(PyExc_TypeError, format("{}.{}() got multiple values for keyword argument '{}'",
                                    callee.attr("__module__"), callee.attr("__qualname__"), key));
    dict_set(merged, key, options[key]);
  }
  return call_star(callee, tuple(), merged);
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

}  // namespace vorn

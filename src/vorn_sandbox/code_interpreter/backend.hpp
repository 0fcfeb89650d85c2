// What the code-interpreter backends share: the live-sandbox check, the
// provider's time limit, the creation with retries, and the results of runs
// and downloads.
#pragma once

#include <optional>
#include <source_location>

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

// One creation attempt: cls._create_once(**keywords, **options), cells (cls, keywords, options).
inline Ref start_creation_attempt(Args& a) {
  return call_with_options(a.cell(0).attr("_create_once"), a.cell(1), a.cell(2));
}

// The creation of `cls` with bounded retries: create_with_retry of `attempt`, a closure of the running
// function that starts a fresh attempt each time it is called, retrying the failures that
// cls._is_transient_create_error accepts; then SpanAttr.SANDBOX_ID is the new instance's id.
inline Co<Ref> create_retried(Args& a, const Ref& cls, const Ref& keywords, const Ref& options, const Ref& attempts,
                              const Ref& backoff, const char* attempt,
                              std::source_location where = std::source_location::current()) {
  Ref& operation = a.keep(closure(a, attempt, {}, start_creation_attempt, {cls, keywords, options}, where));
  Ref instance = co_await await_call(a.global("create_with_retry"), operation,
                                     kw("is_transient", cls.attr("_is_transient_create_error")),
                                     kw("attempts", attempts), kw("backoff", backoff));
  span_attributes(a, {{"SANDBOX_ID", instance.attr("sandbox_id")}});
  co_return instance;
}

// ---- provider calls that make something, in a task of their own ---------------------------------
//
// A call that makes a sandbox or a session runs in a _ProvisioningTask (vorn_sandbox.code_interpreter.
// base), which its caller awaits through a shield: a caller that gives up leaves at once, and the
// task, which the caller no longer wants, waits for the answer on its way and disposes of what it
// made. While the task is guarded, a cancellation sent from outside the running loop (asyncio.run's
// shutdown cancelling the tasks left over) waits until the guarded work is done, at most the kill
// budget; one sent on the running loop (a time limit of the provider's own client) cancels at once.
// State in the task's __dict__: _guarded, _unwanted (nobody takes its result), _deferred (a
// cancellation waits), _forced (the wait ran out).

inline Ref task_cancel(const Ref& task, const Ref& msg) {
  return call(import_attr("asyncio", "Task").attr("cancel"), task, kw("msg", msg));
}

// A new _ProvisioningTask of `coroutine` on the running loop, guarded from its first step, and held
// in the class's `_running` until it is done: the loop keeps only weak references to its tasks.
inline Ref start_provisioning(Args& a, const Ref& coroutine) {
  Ref task = call(a.global("_ProvisioningTask"), coroutine);
  task.set_attr("_guarded", py_bool(true));
  Ref running = task.attr("_running");
  call_method(running, "add", task);
  call_method(task, "add_done_callback", running.attr("discard"));
  return task;
}

// Whether somebody still takes what the task makes: its caller has not given up and no
// cancellation waits.
inline bool wanted(const Ref& task) { return !truthy(task.attr("_unwanted")) && !truthy(task.attr("_deferred")); }

// The caller gives up on the task: guarded, it finishes its work and disposes of the result;
// unguarded, it is cancelled.
inline void give_up(const Ref& task) {
  task.set_attr("_unwanted", py_bool(true));
  if (!truthy(task.attr("_guarded"))) task_cancel(task, none());
}

// The result of a finished task, or None when it failed or was cancelled (its error retrieved).
inline Ref finished_result(const Ref& task) {
  if (truthy(call_method(task, "cancelled")) || !call_method(task, "exception").is_none()) return none();
  return call_method(task, "result");
}

// The task's body (cells: the provider's awaitable, the disposal): what the call makes goes to the
// caller, or to the disposal when nobody takes it. Ends cancelled when a cancellation waited.
inline Co<Ref> provision(Args& a) {
  Ref& task = a.keep(call_method(a.global("asyncio"), "current_task"));
  auto made = co_await capture(py_await(a.cell(0)));
  if (wanted(task)) co_return made.take();
  if (made.ok()) {
    Ref& thing = a.keep(made.take());
    (co_await capture(await_call(a.cell(1), thing))).caught();
  }
  if (truthy(task.attr("_deferred"))) raise(cancelled_error_type());
  co_return none();
}

// Awaits `making`, the provider's awaitable, in a task of its own. A caller that gives up leaves at
// once; the task goes on and hands what it makes to `dispose` (a coroutine function of it). When the
// task finished as the caller left, the disposal of its result is the caller's rollback
// (cls._shielded_rollback).
inline Co<Ref> made_in_own_task(Args& a, const Ref& cls, const Ref& making, const Ref& dispose,
                                std::source_location where = std::source_location::current()) {
  Ref body = closure(a, "provision", {}, provision, {making, dispose}, where);
  Ref& task = a.keep(start_provisioning(a, call(body)));
  body.reset();
  auto waited = co_await capture(py_await(call(a.global("asyncio").attr("shield"), task)));
  if (waited.ok() || waited.is_error()) co_return waited.take();
  if (!truthy(call_method(task, "done"))) {
    give_up(task);
    waited.raise();
  }
  Ref& made = a.keep(finished_result(task));
  if (!made.is_none()) co_await await_call(cls.attr("_shielded_rollback"), call(dispose, made));
  waited.raise();
}

// The warning of a kill that failed after the creation's caller gave up.
inline void warn_abandoned_kill(Args& a, const char* what, const Ref& id, const Ref& error) {
  log(a, "warning", format("Failed to kill {} {} after its creation was given up: {}", str(what), id, error));
}

// The time limit as a provider option: resolve_timeout(timeout), with 0 for
// no limit.
inline Ref provider_timeout(Args& a, const Ref& timeout) {
  Ref limit = call(a.global("resolve_timeout"), timeout);
  return limit.is_none() ? to_py(0) : limit;
}

// The warning of a set_timeout whose provider call failed with `error`.
inline void warn_set_timeout_failed(Args& a, const Ref& seconds, const Ref& error) {
  log(a, "warning", format("Failed to set sandbox timeout to {}s: {}", seconds, error));
}

// ---- the TLS context that a backend's HTTP clients share ----------------------------------------

// What decides the TLS context that httpx builds by default: the CA settings of the environment
// and the bundle file it loads (its identity, so that a bundle replaced in place counts as new).
inline Ref ssl_context_key() {
  Ref environ = import_attr("os", "environ");
  Ref cert_file = call_method(environ, "get", str("SSL_CERT_FILE"));
  Ref cert_dir = call_method(environ, "get", str("SSL_CERT_DIR"));
  Ref bundle = truthy(cert_file) ? cert_file : call(import_attr("certifi", "where"));
  Ref found = call(import_attr("os", "stat"), bundle);
  return tuple(cert_file, cert_dir, bundle, found.attr("st_dev"), found.attr("st_ino"), found.attr("st_size"),
               found.attr("st_mtime_ns"));
}

// httpx.create_ssl_context(), made once for as long as what decides it is unchanged: loading the CA
// bundle costs more than most requests. The module global `cache` holds (key, context), or None.
// An error (a bundle that cannot be read) is raised, and nothing is cached.
inline Ref shared_ssl_context(Args& a, Name cache) {
  Ref key = ssl_context_key();
  Ref cached = a.global(cache);
  if (!cached.is_none() && cached[0] == key) return cached[1];
  Ref context = call(import_attr("httpx", "create_ssl_context"));
  dict_set(a.globals(), cache, tuple(key, context));
  return context;
}

// SpanAttr.STATUS = ExecutionStatus.<status>.value on the current span.
inline void set_span_status(Args& a, Name status) {
  span_attributes(a, {{"STATUS", a.global("ExecutionStatus").attr(status).attr("value")}});
}

// ---- results ------------------------------------------------------------------------------------

// The milliseconds since `start`, a time.time() reading.
inline Ref duration_since(Args& a, const Ref& start) { return call(a.global("calculate_duration_ms"), start); }

// The record of a run of `code`: SpanAttr.STATUS set to ExecutionStatus.<status>, then
// ExecutionResult.create with the status, the code, its output, the error text and the duration.
inline Ref execution_result(Args& a, Name status, const Ref& code, const Ref& out, const Ref& err, const Ref& error,
                            const Ref& duration) {
  set_span_status(a, status);
  return call_method(a.global("ExecutionResult"), "create", kw("status", a.global("ExecutionStatus").attr(status)),
                     kw("code", code), kw("stdout", out), kw("stderr", err), kw("error", error),
                     kw("duration_ms", duration));
}

// What a failed provider call means. Each backend has one classifier that makes it from the error;
// nothing else decides between TIMEOUT and ERROR.
struct Failure {
  bool timed_out;  // TIMEOUT, else ERROR
  Ref error;       // the text: a run's error, a failed download's reason
  Name status() const { return timed_out ? Name("TIMEOUT") : Name("ERROR"); }
};

// The classifier of a backend that bounds its calls on the host: the host's time-out error is a
// TIMEOUT, ErrorMessage.EXECUTION_TIMEOUT filled with the limit; any other error an ERROR with its text.
inline Failure host_bounded_failure(Args& a, const Ref& error, const Ref& limit) {
  if (isinstance(error, PyExc_TimeoutError))
    return {true, format(a.global("ErrorMessage").attr("EXECUTION_TIMEOUT"), limit)};
  return {false, py_str(error)};
}

// The failure of a call from its outcome, as `classify(error)` reads an ordinary error; none when the
// call finished. Anything else (a cancellation, an exit) is raised again.
template <class Classify>
std::optional<Failure> failure_of(const Outcome<Ref>& outcome, Classify&& classify) {
  if (outcome.ok()) return std::nullopt;
  if (!outcome.is_error()) outcome.raise();
  return classify(outcome.error());
}

// The record of a failed run: no output, the failure's status and text, the duration since `start`.
inline Ref failure_result(Args& a, const Failure& failure, const Ref& code, const Ref& start) {
  return execution_result(a, failure.status(), code, str(""), str(""), failure.error, duration_since(a, start));
}

// The record of a run from its outcome: the one a finished run made, else the record of its failure.
template <class Classify>
Ref run_result(Args& a, Outcome<Ref>& ran, const Ref& code, const Ref& start, Classify&& classify) {
  if (std::optional<Failure> failure = failure_of(ran, classify)) return failure_result(a, *failure, code, start);
  return ran.take();
}

// Where backends report a failed download differently.
struct DownloadReport {
  bool warn_on_error = true;       // an ERROR is logged: "Failed to download file <path>: <text>"
  bool status_is_guarded = false;  // an error setting the SUCCESS status is a failed download
};

// What a download gives from the outcome of its read: the data, after SpanAttr.STATUS "success";
// None for a failure, after its status and a warning: DOWNLOAD_TIMEOUT_MESSAGE of the path and the
// budget (error_code "download") for a time-out, "Failed to download file <path>: <text>" for an error.
template <class Classify>
Ref download_result(Args& a, Outcome<Ref>& read, const Ref& file_path, const Ref& budget, Classify&& classify,
                    DownloadReport report = {}) {
  if (read.ok()) {
    try {
      set_span_status(a, "SUCCESS");
      return read.take();
    } catch (Error& e) {
      if (!report.status_is_guarded) throw;
      read.set_error(e.exc);
    }
  }
  Failure failure = *failure_of(read, classify);
  set_span_status(a, failure.status());
  if (failure.timed_out)
    log(a, "warning", format(a.global("DOWNLOAD_TIMEOUT_MESSAGE"), file_path, budget), error_code(a, "DOWNLOAD"));
  else if (report.warn_on_error)
    log(a, "warning", format("Failed to download file {}: {}", file_path, failure.error));
  return none();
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

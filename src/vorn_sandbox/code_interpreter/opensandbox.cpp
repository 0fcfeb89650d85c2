// vorn_sandbox.code_interpreter.opensandbox: OpenSandbox, the code-interpreter backend for
// OpenSandbox servers.
#include "vorn_sandbox/code_interpreter/backend.hpp"

using namespace glue;
using vorn::span_attributes;

namespace {

// ---- small pieces ----------------------------------------------------------------------

using vorn::seconds;

// Reads a message from the module global `ErrorMessage`. Some of these messages are templates:
// EXECUTION_TIMEOUT and SANDBOX_START_FAILED, for instance, have to go through `format` before
// they reach a caller.
Ref message_of(Args& a, Name name) { return a.global("ErrorMessage").attr(name); }

// asyncio.wait_for(awaitable, timeout=timeout), the host's wait-with-timeout looked up now.
Ref bounded(Args& a, const Ref& awaitable, const Ref& timeout) {
  return call(a.global("asyncio").attr("wait_for"), awaitable, kw("timeout", timeout));
}

PyAwaiter wait_for(Args& a, const Ref& awaitable, const Ref& timeout) { return py_await(bounded(a, awaitable, timeout)); }

// The TLS context for a new connection configuration. Left to itself each configuration builds its
// own, loading the CA bundle (most of a creation's CPU and memory); the shared one serves them all.
// None when it cannot be had: the configuration then builds its own, and fails as it would have.
Ref shared_ssl_context(Args& a) {
  try {
    return vorn::shared_ssl_context(a, "_SSL_CONTEXT");
  } catch (Error&) {
    return none();
  }
}

// A connection configuration (the module's ConnectionConfig or ConnectionConfigSync) for one server:
// a new one each time, sharing only the TLS context, which nothing outside the library sees.
Ref connection_config(Args& a, Name kind, const Ref& domain, const Ref& protocol, const Ref& api_key,
                      const Ref& use_server_proxy, const Ref& ready_timeout) {
  Ref type = a.global(kind);
  Ref config = call(type, kw("domain", domain), kw("protocol", protocol), kw("api_key", api_key),
                    kw("request_timeout", seconds(a, ready_timeout)), kw("use_server_proxy", use_server_proxy));
  Ref context = shared_ssl_context(a);
  if (!context.is_none()) config.set_attr("_ssl_context", context);
  return config;
}

// "{name}: {value}" of an error descriptor.
Ref error_text(const Ref& error) { return format(str("{}: {}"), error.attr("name"), error.attr("value")); }

// What a failed call means; the one place where this backend decides it. Every call is bounded on
// the host: its time-out error is a TIMEOUT, with the limit in the text; any other error an ERROR.
vorn::Failure classify(Args& a, const Ref& error, const Ref& limit) {
  return vorn::host_bounded_failure(a, error, limit);
}

// ---- module functions ------------------------------------------------------------------

// A fresh Jupyter access token: 33 lowercase ASCII letters from the secrets module.
Ref new_jupyter_token(Args& a) {
  Ref choice = a.global("secrets").attr("choice");
  Ref letters = a.global("string").attr("ascii_lowercase");
  Ref picked = new_list();
  // Each pick is independent, so 33 letters out of 26 give about 155 bits of randomness.
  for (int i = 0; i < 33; ++i) list_append(picked, call(choice, letters));
  return call_method(str(""), "join", picked);
}

// The handler the client awaits for one streamed message: the caller's callback with the text,
// and what it returns awaited when that is awaitable (an async callback), so that each line is
// handled before the next and all before the run returns.
Co<Ref> text_handler(Args& a, Ref& message) {
  Ref text = message.attr_opt("text");
  Ref handled = call(a.cell(0), vorn::without_line_feeds(text ? text : none()));
  if (handled.has_attr("__await__")) co_await py_await(std::move(handled));
  co_return none();
}

Ref to_async_handler(Args& a, Ref& callback) {
  if (callback.is_none()) return none();
  return closure(a, "_handler", {"message"}, text_handler, {callback});
}

// Whether a failed kill found no such sandbox (the lifecycle API's 404): it is gone already.
bool already_gone(Args& a, const Ref& error) {
  if (!isinstance(error, a.global("SandboxApiException"))) return false;
  Ref status = error.attr_opt("status_code");
  return status && status == 404;
}

// One kill attempt (cell 0: the sandbox's kill). A kill answered "not found" has nothing left to
// do: an earlier kill reached the server, or the sandbox expired.
Co<Ref> kill_attempt(Args& a) {
  auto killed = co_await capture(await_call(a.cell(0)));
  if (killed.is_error() && already_gone(a, killed.error())) co_return none();
  co_return killed.take();
}

// Kills the sandbox with bounded retries within `budget` seconds; any failure leaves as
// SandboxTerminateError.
Co<Ref> kill_within(Args& a, const Ref& sandbox, Ref budget) {
  Ref& kill = a.keep(closure(a, "kill", {}, kill_attempt, {sandbox.attr("kill")}));
  co_return co_await await_call(a.global("terminate_with_retry"), kill, kw("timeout", budget),
                                kw("error_message", message_of(a, "SANDBOX_TERMINATE_FAILED")));
}

// Closes the sandbox's client, then, whatever became of that, the code interpreter's own
// connections: shielded and waited for at most the kill budget. Ordinary errors of either are
// dropped; a cancellation leaves once both are done.
Co<Ref> close_clients(Args& a, const Ref& sandbox, const Ref& interpreter) {
  Ref& baseline = a.keep(vorn::cancel_requests(a));
  auto closed = co_await capture(await_method(sandbox, "close"));
  if (!interpreter.is_none()) {
    auto released = co_await capture(awaited([&] {
      return call(a.global("OpenSandbox").attr("_shielded_rollback"), call_method(interpreter, "aclose"),
                  kw("timeout", a.global("DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS")));
    }));
    released.caught();
  }
  closed.caught();
  if (vorn::cancelled_since(a, baseline)) raise(cancelled_error_type());
  co_return none();
}

// Kills a sandbox that no instance holds within the kill budget, then closes its client and, when
// there is one, the code interpreter bound to it. A failed kill is a warning (`given_up`: of a
// creation whose caller gave up, naming the sandbox); closing goes on. A cancelled kill closes them
// too (nothing else can later), then the cancellation leaves.
Co<Ref> kill_and_close(Args& a, const Ref& sandbox, const Ref& interpreter, bool given_up) {
  auto killed = co_await capture(kill_within(a, sandbox, a.global("DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS")));
  if (killed.is_error() && given_up)
    vorn::warn_abandoned_kill(a, "OpenSandbox", sandbox.attr("id"), killed.error());
  else if (killed.is_error())
    vorn::log(a, "warning", str("Failed to kill a half-built OpenSandbox: ") + py_str(killed.error()));
  co_await close_clients(a, sandbox, interpreter);
  if (killed.failed() && !killed.is_error()) killed.raise();
  co_return none();
}

Co<Ref> teardown_sandbox(Args& a, Ref& sandbox, Ref& interpreter) {
  co_return co_await kill_and_close(a, sandbox, interpreter, false);
}

// The sandbox of a creation whose caller gave up, which nothing else will kill.
Co<Ref> kill_abandoned(Args& a, Ref& sandbox) { co_return co_await kill_and_close(a, sandbox, none(), true); }

// ---- OpenSandbox: the instance ---------------------------------------------------------------

void init(Args& a, Ref& self, Ref& language, Ref& additional_packages) {
  call(super_attr(a, self.get(), "__init__"), kw("language", language), kw("additional_packages", additional_packages));
  // Both fields stay None until build_sandbox fills them in, so an instance made by calling the
  // class directly is not live. terminate sets them back to None.
  self.set_attr("_sandbox", none());
  self.set_attr("_interpreter", none());
}

// Builds the `entrypoint` and `env` options of a new sandbox. It removes `env` from the caller's
// dict on purpose: build_sandbox merges the remaining `kwargs` over this result, and an `env` left
// there would replace the merged one and lose the Jupyter settings.
Ref startup_kwargs(Args& a, Ref& entrypoint, Ref& kwargs) {
  Ref pending = new_dict();  // stands for a token not chosen yet, keeping JUPYTER_TOKEN second
  Ref env = dict_of({{"JUPYTER_HOST", a.global("_JUPYTER_HOST")}, {"JUPYTER_TOKEN", pending}});
  Ref given = call_method(kwargs, "pop", str("env"), none());
  // An empty or None `env` counts as not given. PyDict_Update raises AttributeError for a value
  // without `keys`, which is turned into a TypeError here: `env=5` gives "'int' object is not a
  // mapping". Other errors pass through unchanged.
  if (truthy(given) && PyDict_Update(env.get(), given.get()) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
    PyErr_Clear();
    raise(PyExc_TypeError, "'" + std::string(Py_TYPE(given.get())->tp_name) + "' object is not a mapping");
  }
  // A caller's token is kept as given; otherwise every sandbox gets a token of its own.
  if (env["JUPYTER_TOKEN"].is(pending)) dict_set(env, "JUPYTER_TOKEN", call(a.global("_new_jupyter_token")));
  // None and an empty list both select the default entrypoint.
  Ref command = truthy(entrypoint) ? entrypoint : a.global("Config").attr("DEFAULT_CI_ENTRYPOINT");
  return dict_of({{"entrypoint", command}, {"env", env}});
}

// Used in two places: stage_call attaches it as the `classifier` of the start error it raises, and
// create passes it to create_with_retry as `is_transient`. It looks at the type of the exception
// it is given and does not follow causes.
Ref is_transient_create_error(Args& a, Ref&, Ref& exc) {
  Ref transient = tuple(a.global("SandboxReadyTimeoutException"), a.global("SandboxUnhealthyException"),
                        a.global("PoolEmptyException"), a.global("PoolAcquireFailedException"),
                        a.global("PoolStateStoreUnavailableException"));
  return py_bool(isinstance(exc, transient));
}

// Renews the live sandbox to expire `seconds_` from now, best effort within the kill budget: a
// failure is a warning. Without a sandbox there is nothing to renew.
Co<Ref> set_timeout(Args& a, Ref& self, Ref& seconds_) {
  vorn::check_lease(seconds_);
  Ref& sandbox = a.keep(self.attr("_sandbox"));
  if (!truthy(sandbox)) {
    vorn::log(a, "debug", format(str("set_timeout({}) is a no-op for OpenSandbox"), seconds_));
    co_return none();
  }
  auto renewed = co_await capture(awaited([&] {
    return bounded(a, call_method(sandbox, "renew", seconds(a, seconds_)),
                   a.global("DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS"));
  }));
  if (renewed.caught())
    vorn::warn_set_timeout_failed(a, seconds_, renewed.error());
  co_return none();
}

// Prefers the provider object's `id` and falls back to its `sandbox_id` when `id` is missing or
// falsy. With no live sandbox, or with neither attribute present, the answer is None, so span
// attributes can read it at any time.
Ref sandbox_id(Args&, Ref& self) {
  Ref sandbox = self.attr("_sandbox");
  if (sandbox.is_none()) return none();
  Ref id = sandbox.attr_opt("id");
  if (id && truthy(id)) return id;
  Ref fallback = sandbox.attr_opt("sandbox_id");
  return fallback ? fallback : none();
}

// ---- creation --------------------------------------------------------------------------------

// One provider call of a creation stage: any ordinary error it raises leaves as the stage's start
// error, with `fixed` as its message, else the start-failure template filled with the error.
Ref stage_value(Args& a, const Ref& cls, Name stage, Outcome<Ref>& outcome, const Ref& fixed = {}) {
  if (!outcome.caught()) return outcome.take();
  Ref message = fixed ? fixed : format(message_of(a, "SANDBOX_START_FAILED"), outcome.error());
  outcome.raise_from(call(a.global("SandboxStartError"), message, kw("stage", a.global("Stage").attr(stage)),
                          kw("classifier", cls.attr("_is_transient_create_error"))));
}

template <class F>
Co<Ref> stage_call(Args& a, const Ref& cls, Name stage, F make, Ref fixed = {}) {
  auto outcome = co_await capture(awaited(std::move(make)));
  co_return stage_value(a, cls, stage, outcome, fixed);
}

// One attempt; once the provider sandbox exists, any error or cancellation tears it down (shielded,
// waited for at most the rollback's default wait) before it leaves.
Co<Ref> create_once(Args& a, Ref& cls, Ref& snapshot_id, Ref& image, Ref& language, Ref& entrypoint, Ref& domain,
                    Ref& protocol, Ref& api_key, Ref& use_server_proxy, Ref& ready_timeout, Ref& additional_packages,
                    Ref& session_timeout, Ref& kwargs) {
  Ref& sandbox = a.keep();  // set once the provider sandbox exists
  Ref& interpreter = a.keep(none());
  auto built = co_await capture([&]() -> Co<Ref> {
    Ref config = connection_config(a, "ConnectionConfig", domain, protocol, api_key, use_server_proxy, ready_timeout);
    Ref& create_kwargs = a.keep(dict_of({{"connection_config", config},
                                         {"ready_timeout", seconds(a, ready_timeout)},
                                         {"timeout", seconds(a, session_timeout)},
                                         {"skip_health_check", py_bool(true)}}));
    check(PyDict_Update(create_kwargs.get(), call(cls.attr("_startup_kwargs"), entrypoint, kwargs).get()));
    check(PyDict_Update(create_kwargs.get(), kwargs.get()));
    // In a task of its own: a caller that gives up leaves the sandbox on its way to _kill_abandoned.
    auto created = co_await capture([&]() -> Co<Ref> {
      Ref create = a.global("Sandbox").attr("create");
      Ref& creating = a.keep(snapshot_id.is_none()
                                 ? call_star(create, tuple(image), create_kwargs)
                                 : call_star(create, tuple(), dict_of({{"snapshot_id", snapshot_id}}) | create_kwargs));
      co_return co_await vorn::made_in_own_task(a, cls, creating, a.global("_kill_abandoned"));
    });
    sandbox = stage_value(a, cls, "CREATE", created);

    Ref info = co_await stage_call(a, cls, "GET_INFO", [&] { return call_method(sandbox, "get_info"); });
    Ref described = info.attr("image");
    Ref actual_image = truthy(described) ? described.attr("image") : truthy(snapshot_id) ? snapshot_id : image;
    // Bounded as the Jupyter probe is: a command stream that keeps sending events never reaches
    // the client's idle limit.
    auto probe_execd = [&] {
      Ref mkdir = str("mkdir -p ") + a.global("Config").attr("UPLOAD_DIR");
      return bounded(a, call_method(sandbox.attr("commands"), "run", mkdir), a.global("_EXECD_PROBE_TIMEOUT"));
    };
    co_await stage_call(a, cls, "EXECD_PROBE", probe_execd, format(message_of(a, "EXECD_NOT_REACHABLE"), actual_image));

    co_await await_call(cls.attr("_probe_jupyter"), sandbox, kw("timeout", a.global("_JUPYTER_PROBE_TIMEOUT")));
    interpreter = co_await stage_call(a, cls, "INTERPRETER_INIT", [&] {
      return call_method(a.global("_OSCiInterpreter"), "create", kw("sandbox", sandbox));
    });

    Ref& instance = a.keep(call(cls, kw("language", language), kw("additional_packages", additional_packages)));
    instance.set_attr("_sandbox", sandbox);
    instance.set_attr("_interpreter", interpreter);
    co_await py_await(call_method(instance, "_setup_python_channels"));
    co_return instance;
  });
  if (sandbox && (built.is_error() || built.cancelled())) {
    Ref& teardown = a.keep(call(a.global("_teardown_sandbox"), sandbox, kw("interpreter", interpreter)));
    co_await await_call(cls.attr("_shielded_rollback"), teardown);
  }
  co_return built.take();
}

Co<Ref> effective_snapshot_id(Args& a, Ref& snapshot_id, Ref& snapshot_name, Ref& domain, Ref& protocol,
                              Ref& api_key, Ref& use_server_proxy, Ref& ready_timeout) {
  if (snapshot_name.is_none()) co_return snapshot_id;
  if (!snapshot_id.is_none()) raise(PyExc_ValueError, "Provide at most one of snapshot_id or snapshot_name");
  Ref config = connection_config(a, "ConnectionConfigSync", domain, protocol, api_key, use_server_proxy, ready_timeout);
  Ref lookup = call(a.global("asyncio").attr("to_thread"), a.global("newest_ready_snapshot_id"), snapshot_name,
                    kw("connection_config", config));
  Ref resolved = co_await py_await(std::move(lookup));
  if (resolved.is_none())
    raise(call(a.global("SandboxStartError"), str("No Ready OpenSandbox snapshot named ") + py_repr(snapshot_name),
               kw("stage", a.global("Stage").attr("SNAPSHOT_RESOLVE"))));
  co_return resolved;
}

Co<Ref> create(Args& a, Ref& cls, Ref& api_key, Ref& domain, Ref& protocol, Ref& image, Ref& use_server_proxy,
               Ref& ready_timeout, Ref& language, Ref& snapshot_id, Ref& snapshot_name, Ref& entrypoint,
               Ref& additional_packages, Ref& sandbox_timeout, Ref& create_retries, Ref& create_backoff,
               Ref& kwargs) {
  vorn::refuse_text(additional_packages, "additional_packages", vorn::kPackages);
  vorn::refuse_text(entrypoint, "entrypoint",
                    "a list of strings, the command and its arguments (for example ['bash', '/opt/start.sh'])");
  snapshot_id = co_await await_call(cls.attr("_effective_snapshot_id"), snapshot_id, snapshot_name,
                                    kw("domain", domain), kw("protocol", protocol), kw("api_key", api_key),
                                    kw("use_server_proxy", use_server_proxy), kw("ready_timeout", ready_timeout));
  span_attributes(a, {{"TEMPLATE_ID", !snapshot_name.is_none() && truthy(snapshot_name) ? snapshot_name : snapshot_id}});
  Ref session_timeout = call(a.global("resolve_sandbox_timeout"), sandbox_timeout, kw("kwargs", kwargs));

  // Each attempt is given its own copy of the extra options.
  Ref& keywords = a.keep(dict_of({{"snapshot_id", snapshot_id},
                                  {"image", image},
                                  {"language", language},
                                  {"entrypoint", entrypoint},
                                  {"domain", domain},
                                  {"protocol", protocol},
                                  {"api_key", api_key},
                                  {"use_server_proxy", use_server_proxy},
                                  {"ready_timeout", ready_timeout},
                                  {"additional_packages", additional_packages},
                                  {"session_timeout", session_timeout}}));
  co_return co_await vorn::create_retried(a, cls, keywords, kwargs, create_retries, create_backoff, "<lambda>");
}

// ---- the Jupyter probe -----------------------------------------------------------------------

// Whether one poll's command printed OK (split output counts as joined with spaces).
bool printed_ok(const Ref& result) {
  // The test is "contains" and not equality, because curl prints the response body ahead of the
  // marker. Chunks "O" and "K" become "O K", which does not match, so that poll counts as not
  // ready. None or empty output gives an empty string and also counts as not ready.
  Ref messages = result.attr("logs").attr("stdout");
  Ref texts = new_list();
  if (!messages.is_none() && truthy(messages)) {
    Ref it = iter(messages);
    while (Ref message = next(it)) list_append(texts, message.attr("text"));
  }
  return contains(call_method(str(" "), "join", texts), str("OK"));
}

Co<Ref> probe_jupyter(Args& a, Ref&, Ref& sandbox, Ref& timeout) {
  Ref& loop = a.keep(call(a.global("asyncio").attr("get_running_loop")));
  Ref& deadline = a.keep(call_method(loop, "time") + timeout);
  Ref& command = a.keep(format(str("curl -sf {}/api && echo OK || echo FAIL"), a.global("_JUPYTER_HOST")));
  while (call_method(loop, "time") < deadline) {
    // Each poll is bounded by the time left, so that a stuck one cannot hold creation.
    // A poll that fails is one that did not find the server.
    auto ready = co_await capture([&]() -> Co<Ref> {
      Ref remaining = deadline - call_method(loop, "time");
      Ref result = co_await py_await(bounded(a, call_method(sandbox.attr("commands"), "run", command), remaining));
      co_return py_bool(printed_ok(result));
    });
    if (!ready.caught() && truthy(ready.take())) co_return none();
    co_await py_await(call(a.global("asyncio").attr("sleep"), a.global("_JUPYTER_POLL_INTERVAL")));
  }
  co_return none();
}

// ---- code execution --------------------------------------------------------------------------

Co<Ref> capture_init(Args& a, Ref& message) {
  Ref id = message.attr_opt("id");
  // Cell 0 is the one-element list that execute_code created. PyList_SetItem takes over the
  // reference it is given, hence the `release()`.
  check(PyList_SetItem(a.cell(0).get(), 0, (id ? id : none()).release()));
  co_return none();
}

Co<Ref> execute_code(Args& a, Ref& self, Ref& code, Ref& timeout, Ref& files, Ref& upload_dir, Ref& on_stdout,
                     Ref& on_stderr, Ref&) {
  vorn::check_code_call(a, code, timeout, files);
  vorn::require_live(a, self, {"_sandbox", "_interpreter"}, message_of(a, "SANDBOX_NOT_INITIALIZED"));
  span_attributes(a, {{"SANDBOX_ID", self.attr("sandbox_id")}});
  Ref& effective_timeout = a.keep(call(a.global("resolve_timeout"), timeout));
  Ref& start = a.keep(call(a.global("time").attr("time")));
  // The execution id, as the client's init message reports it.
  Ref& execution_id = a.keep(list_of({none()}));
  Ref& on_init = a.keep(closure(a, "_capture_init", {"message"}, capture_init, {execution_id}));

  auto ran = co_await capture([&]() -> Co<Ref> {
    if (truthy(files)) co_await py_await(call_method(self, "_upload_files", files, upload_dir));
    // The handlers hold the caller's callbacks: keep them where the collector sees them.
    Ref& handlers = a.keep(call(a.global("ExecutionHandlers"), kw("on_init", on_init),
                                kw("on_stdout", call(a.global("_to_async_handler"), on_stdout)),
                                kw("on_stderr", call(a.global("_to_async_handler"), on_stderr))));
    Ref& run = a.keep(call_method(self.attr("_interpreter").attr("codes"), "run", code,
                                  kw("language", self.attr("language")), kw("handlers", handlers)));
    Ref& execution = a.keep(co_await wait_for(a, run, effective_timeout));
    Ref duration = call(a.global("calculate_duration_ms"), start);
    Ref stdout_text = execution.attr("text");
    Ref stderr_text = vorn::joined_lines(execution.attr("logs").attr("stderr"));
    Ref error = execution.attr("error");
    bool failed = truthy(error);
    co_return vorn::execution_result(a, failed ? Name("ERROR") : Name("SUCCESS"), code, stdout_text, stderr_text,
                                     failed ? error_text(error) : str(""), duration);
  });
  std::optional<vorn::Failure> failure =
      vorn::failure_of(ran, [&](const Ref& error) { return classify(a, error, effective_timeout); });
  if (!failure) co_return ran.take();
  if (failure->timed_out) {  // the abandoned kernel execution is interrupted first
    vorn::set_span_status(a, "TIMEOUT");
    co_await py_await(call_method(self, "_interrupt_kernel", execution_id[0]));
  }
  co_return vorn::failure_result(a, *failure, code, start);
}

// Best effort, bounded by the kill budget: a failure or the bound is a warning.
Co<Ref> interrupt_kernel(Args& a, Ref& self, Ref& execution_id) {
  Ref interpreter = self.attr("_interpreter");
  if (!truthy(execution_id) || !truthy(interpreter)) co_return none();
  auto outcome = co_await capture(awaited([&] {
    return bounded(a, call_method(interpreter.attr("codes"), "interrupt", execution_id),
                   a.global("DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS"));
  }));
  if (outcome.caught())
    vorn::log(a, "warning",
              format(str("Failed to interrupt kernel execution {}: {}"), execution_id, py_str(outcome.error())));
  co_return none();
}

// ---- command execution -----------------------------------------------------------------------

Co<Ref> execute_command(Args& a, Ref& self, Ref& cmd, Ref& env, Ref& timeout) {
  vorn::check_command_call(cmd, env, timeout);
  vorn::require_live(a, self, {"_sandbox"}, message_of(a, "SANDBOX_NOT_INITIALIZED"));
  span_attributes(a, {{"SANDBOX_ID", self.attr("sandbox_id")}});
  Ref& effective_timeout = a.keep(call(a.global("resolve_timeout"), timeout));
  Ref& start = a.keep(call(a.global("time").attr("time")));
  auto ran = co_await capture([&]() -> Co<Ref> {
    Ref commands = self.attr("_sandbox").attr("commands");
    Ref& run = a.keep(env.is_none() ? call_method(commands, "run", cmd)
                                    : call_method(commands, "run", cmd,
                                                  kw("opts", call(a.global("RunCommandOpts"), kw("envs", env)))));
    Ref& execution = a.keep(co_await wait_for(a, run, effective_timeout));
    Ref duration = call(a.global("calculate_duration_ms"), start);
    Ref logs = execution.attr("logs");
    Ref stdout_text = vorn::joined_lines(logs.attr("stdout"));
    Ref stderr_text = vorn::joined_lines(logs.attr("stderr"));
    Ref exit_code = execution.attr("exit_code");
    Ref error = execution.attr("error");
    bool failed = truthy(error) || (!exit_code.is_none() && exit_code != 0);
    // The stripped error output, else the provider's error, else the exit code.
    Ref error_message = failed ? call_method(stderr_text, "strip") : str("");
    if (failed && !truthy(error_message))
      error_message = truthy(error) ? error_text(error) : format(str("command exited with code {}"), exit_code);
    co_return vorn::execution_result(a, failed ? Name("ERROR") : Name("SUCCESS"), cmd, stdout_text, stderr_text,
                                     error_message, duration);
  });
  co_return vorn::run_result(a, ran, cmd, start,
                             [&](const Ref& error) { return classify(a, error, effective_timeout); });
}

// ---- teardown --------------------------------------------------------------------------------

Co<Ref> terminate(Args& a, Ref& self, Ref& timeout) {
  vorn::refuse_nan_budget(timeout);
  if (!truthy(self.attr("_sandbox"))) co_return none();
  span_attributes(a, {{"SANDBOX_ID", self.attr("sandbox_id")}});
  Ref& sandbox = a.keep(self.attr("_sandbox"));
  Ref& interpreter = a.keep(self.attr("_interpreter"));
  co_await kill_within(a, sandbox, timeout);
  // The sandbox is gone once the kill succeeded, whatever becomes of the closing.
  self.set_attr("_sandbox", none());
  self.set_attr("_interpreter", none());
  co_await close_clients(a, sandbox, interpreter);
  co_return none();
}

// ---- file transfer ---------------------------------------------------------------------------

Co<Ref> download_file(Args& a, Ref& self, Ref& file_path, Ref& timeout) {
  vorn::check_timeout(timeout, "timeout");
  vorn::require_live(a, self, {"_sandbox"}, message_of(a, "SANDBOX_NOT_INITIALIZED"));
  span_attributes(a, {{"SANDBOX_ID", self.attr("sandbox_id")}, {"FILE_PATH", file_path}});
  Ref& effective_timeout =
      a.keep(call(a.global("resolve_timeout"), timeout, kw("default", a.global("DEFAULT_DOWNLOAD_TIMEOUT"))));
  auto outcome = co_await capture(awaited([&] {
    return bounded(a, call_method(self.attr("_sandbox").attr("files"), "read_bytes", file_path), effective_timeout);
  }));
  // A failed download is not logged; a failure to record the success is a failed download.
  co_return vorn::download_result(
      a, outcome, file_path, effective_timeout,
      [&](const Ref& error) { return classify(a, error, effective_timeout); },
      {.warn_on_error = false, .status_is_guarded = true});
}

Co<Ref> upload_files(Args& a, Ref& self, Ref& files, Ref& upload_dir) {
  span_attributes(a, {{"SANDBOX_ID", self.attr("sandbox_id")}});
  Ref& it = a.keep(iter(files));
  Ref& file = a.keep();
  while ((file = next(it))) {
    // A file that cannot be written is skipped.
    (co_await capture(awaited([&] {
      Ref path = call(a.global("build_upload_path"), file.attr("filename"), upload_dir,
                      a.global("Config").attr("UPLOAD_DIR"));
      return call_method(self.attr("_sandbox").attr("files"), "write_file", path, file.attr("data"));
    }))).caught();
  }
  co_return none();
}

}  // namespace

GLUE_MODULE(opensandbox) {
  m.doc("OpenSandbox code-interpreter backend: sandboxes on an OpenSandbox server, from an image or a snapshot.");
  m.import("asyncio");
  m.import("contextlib");
  m.import("secrets");
  m.import("string");
  m.import("time");
  m.from_import("datetime", {"timedelta"});
  m.from_import("typing", {"Any"});
  guarded_imports(
      "opensandbox and opensandbox-code-interpreter packages are required. Install them with: pip install "
      "'vorn-sandbox[opensandbox]'",
      [&] {
        m.from_import("code_interpreter", {"CodeInterpreter as _OSCiInterpreter"});
        m.from_import("opensandbox", {"Sandbox"});
        m.from_import("opensandbox.config", {"ConnectionConfig"});
        m.from_import("opensandbox.config.connection_sync", {"ConnectionConfigSync"});
        m.from_import("opensandbox.exceptions",
                      {"PoolAcquireFailedException", "PoolEmptyException", "PoolStateStoreUnavailableException",
                       "SandboxApiException", "SandboxReadyTimeoutException", "SandboxUnhealthyException"});
        m.from_import("opensandbox.models.execd", {"ExecutionHandlers", "RunCommandOpts"});
      });
  m.from_import("vorn_sandbox.code_interpreter.base", {"CodeInterpreterSandbox", "_ProvisioningTask"});
  m.from_import("vorn_sandbox.constants",
                {"DEFAULT_DOWNLOAD_TIMEOUT", "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS", "DOWNLOAD_TIMEOUT_MESSAGE",
                 "Language", "OpenSandboxConfig as Config", "OpenSandboxErrorMessage as ErrorMessage"});
  m.from_import("vorn_sandbox.errors", {"SandboxNotInitializedError", "SandboxStartError", "Stage"});
  m.from_import("vorn_sandbox.models", {"ExecutionResult", "ExecutionStatus", "SandboxFile"});
  m.from_import("vorn_sandbox.observability", {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"});
  m.from_import("vorn_sandbox.providers.opensandbox.snapshot", {"newest_ready_snapshot_id"});
  m.from_import("vorn_sandbox.utils", {"build_upload_path", "calculate_duration_ms", "create_with_retry",
                                       "resolve_sandbox_timeout", "resolve_timeout", "terminate_with_retry"});
  vorn::module_logger(m);

  m.set("_JUPYTER_PORT", to_py(44771));
  m.set("_JUPYTER_POLL_INTERVAL", to_py(2));
  m.set("_JUPYTER_PROBE_TIMEOUT", to_py(15));
  m.set("_JUPYTER_HOST", format(str("http://127.0.0.1:{}"), m.get("_JUPYTER_PORT")));
  // What creation allows the command daemon's probe: as long as the Jupyter probe.
  m.set("_EXECD_PROBE_TIMEOUT", to_py(15));
  // (key, context) of the TLS context that connection configurations share, once there is one.
  m.set("_SSL_CONTEXT", none());

  m.def("_new_jupyter_token", {}, new_jupyter_token,
        "A fresh access token for one sandbox's Jupyter server: 33 random lowercase ASCII letters.");
  m.def("_to_async_handler", {"callback"}, to_async_handler,
        "The coroutine handler the client awaits per streamed message: ``callback`` with the message's text, "
        "trailing line feeds removed, and its result awaited when it is awaitable; None for no callback.");
  m.def("_teardown_sandbox", {"sandbox", kwonly("interpreter", none())}, teardown_sandbox,
        "Kill a half-built sandbox within the kill budget (a failure is a warning), then close its client and "
        "the code interpreter bound to it.");

  m.def("_kill_abandoned", {"sandbox"}, kill_abandoned,
        "Kill a sandbox whose creation's caller gave up, within the kill budget (a failure is a warning), then "
        "close its client.");

  const Ref config = m.get("Config");
  const Ref python = m.get("Language").attr("PYTHON");
  m.cls("OpenSandbox", tuple(m.get("CodeInterpreterSandbox")))
      .doc("Code-interpreter sandbox on an OpenSandbox server: code runs in the sandbox's Jupyter kernel, shell "
           "commands through its command daemon.")
      .def("__init__", {"self", Param("language", python), Param("additional_packages", none())}, init)
      .def("_probe_jupyter", {"cls", "sandbox", "timeout"}, probe_jupyter,
           "Wait at most about ``timeout`` seconds until the sandbox's Jupyter server answers; never fails.",
           {classmethod})
      .def("_startup_kwargs", {"entrypoint", "kwargs"}, startup_kwargs,
           "The start command and environment for a new sandbox; removes ``env`` from ``kwargs``.", {staticmethod})
      .def("_is_transient_create_error", {"cls", "exc"}, is_transient_create_error,
           "Whether a creation failure is one of the client's transient kinds (this exception alone).",
           {classmethod})
      .def("create",
           {"cls", Param("api_key", none()), Param("domain", config.attr("DEFAULT_DOMAIN")),
            Param("protocol", config.attr("DEFAULT_PROTOCOL")), Param("image", config.attr("DEFAULT_IMAGE")),
            Param("use_server_proxy", py_bool(true)), Param("ready_timeout", config.attr("DEFAULT_READY_TIMEOUT")),
            Param("language", python), Param("snapshot_id", none()), Param("snapshot_name", none()),
            Param("entrypoint", none()), Param("additional_packages", none()), Param("sandbox_timeout", none()),
            Param("create_retries", to_py(3)), Param("create_backoff", to_py(2.0)), varkw("kwargs")},
           create, "Create a ready sandbox from an image or a snapshot, retrying transient failures.",
           {classmethod, vorn::tracer(m, "CREATE", "opensandbox")})
      .def("_create_once",
           {"cls", kwonly("snapshot_id"), kwonly("image"), kwonly("language"), kwonly("entrypoint"), kwonly("domain"),
            kwonly("protocol"), kwonly("api_key"), kwonly("use_server_proxy"), kwonly("ready_timeout"),
            kwonly("additional_packages"), kwonly("session_timeout"), varkw("kwargs")},
           create_once, "One creation attempt; a failure after the sandbox exists tears it down first.",
           {classmethod})
      .def("_effective_snapshot_id",
           {"snapshot_id", "snapshot_name", kwonly("domain"), kwonly("protocol"), kwonly("api_key"),
            kwonly("use_server_proxy"), kwonly("ready_timeout")},
           effective_snapshot_id, "The snapshot id to start from: given, or the newest Ready one of the name.",
           {staticmethod})
      .def("execute_code",
           {"self", "code", Param("timeout", none()), Param("files", none()), Param("upload_dir", none()),
            Param("on_stdout", none()), Param("on_stderr", none()), varkw("kwargs")},
           execute_code, "Run code in the sandbox's Jupyter kernel, streaming its output lines to the callbacks.",
           {vorn::tracer(m, "EXECUTE_CODE", "opensandbox")})
      .def("execute_command", {"self", "cmd", kwonly("env", none()), kwonly("timeout", none())}, execute_command,
           "Run a shell command through the sandbox's command daemon.",
           {vorn::tracer(m, "EXECUTE_COMMAND", "opensandbox")})
      .def("_interrupt_kernel", {"self", "execution_id"}, interrupt_kernel,
           "Interrupt an abandoned kernel execution, best effort and within the kill budget.")
      .def("set_timeout", {"self", "seconds"}, set_timeout,
           "Renew the sandbox to expire ``seconds`` from now; a failure is logged, not raised. Without a live "
           "sandbox it only logs.")
      .def("sandbox_id", {"self"}, sandbox_id, "The provider's id of the live sandbox, or None.", {property})
      .def("terminate", {"self", kwonly("timeout", m.get("DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS"))}, terminate,
           "Kill the sandbox within the budget, then release its connections.",
           {vorn::tracer(m, "TERMINATE", "opensandbox")})
      .def("download_file", {"self", "file_path", kwonly("timeout", m.get("DEFAULT_DOWNLOAD_TIMEOUT"))},
           download_file, "The file's bytes, or None when the transfer fails or runs out of time.",
           {vorn::tracer(m, "DOWNLOAD", "opensandbox")})
      .def("_upload_files", {"self", "files", Param("upload_dir", none())}, upload_files,
           "Write each file under the upload directory; a file that fails is skipped.",
           {vorn::tracer(m, "UPLOAD", "opensandbox")})
      .make();
}

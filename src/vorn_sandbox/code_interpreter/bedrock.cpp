// vorn_sandbox.code_interpreter.bedrock: BedrockAgentCoreSandbox, Python in an
// Amazon Bedrock AgentCore Code Interpreter session reached through aioboto3.
#include "vorn_sandbox/code_interpreter/backend.hpp"

using namespace glue;
using vorn::log;
using vorn::span_attributes;

namespace {

// ---- small pieces ----------------------------------------------------------------------

// Field.<name>: a wire key.
Ref key(Args& a, Name name) { return a.global("Field").attr(name); }
Ref client_config(Args& a, Name name) { return a.global("ClientConfig").attr(name); }
Ref message(Args& a, Name name) { return a.global("ErrorMessage").attr(name); }
Ref stage(Args& a, Name name) { return a.global("Stage").attr(name); }
using vorn::error_code;
// An absent key gives None instead of raising, so callers test for None before they look deeper.
Ref mapping_get(const Ref& mapping, const Ref& k) { return call_method(mapping, "get", k); }


// What a failed call means; the one place where this backend decides it. Every call is bounded on
// the host: its time-out error is a TIMEOUT, with the limit in the text; any other error an ERROR.
vorn::Failure classify(Args& a, const Ref& error, const Ref& limit) {
  return vorn::host_bounded_failure(a, error, limit);
}

// ---- module-level classifier --------------------------------------------------------

// Whether a session-start failure is worth retrying: the base contract's
// timeout and connection errors, the client's connection errors, and the
// service's throttling, unavailable and internal errors (compared by code:
// every botocore session makes its own exception classes).
Ref is_transient_start_error(Args& a, Ref& exc) {
  // The inherited check is called through the Python class, so an override there takes part. It
  // covers the built-in timeout and connection errors.
  if (truthy(call_method(a.global("BedrockAgentCoreSandbox"), "_is_transient_create_error", exc))) return py_bool(true);
  Ref exceptions = a.global("botocore").attr("exceptions");
  // These botocore classes do not derive from Python's built-in ConnectionError or TimeoutError,
  // so the inherited check misses them and they are tested by name.
  for (Name connection : std::initializer_list<Name>{"EndpointConnectionError", "ConnectionClosedError",
                                                     "ReadTimeoutError", "ConnectTimeoutError"})
    if (isinstance(exc, exceptions.attr(connection))) return py_bool(true);
  if (!isinstance(exc, exceptions.attr("ClientError"))) return py_bool(false);
  Ref response = exc.attr_opt("response");
  // Both levels are checked to be dicts before they are read. An error with an unusual or absent
  // response is then classed as not transient, where an exception raised here would hide the start
  // failure being classified.
  if (!response || !PyDict_Check(response.get())) return py_bool(false);
  Ref error = mapping_get(response, str("Error"));
  if (!PyDict_Check(error.get())) return py_bool(false);
  Ref code = mapping_get(error, str("Code"));
  // A response of {"Error": {"Code": "ThrottlingException"}} gives True; a code such as
  // "AccessDeniedException" matches none of the three and gives False, since trying again would
  // not help.
  for (const char* transient : {"ThrottlingException", "ServiceUnavailableException", "InternalServerException"})
    if (code == transient) return py_bool(true);
  return py_bool(false);
}

// ---- the aioboto3 session ------------------------------------------------------------------

// botocore's builtin event handlers `builtin` registered on an emitter of
// their own, as a new botocore session registers them on its emitter.
Ref builtin_handlers_emitter(const Ref& builtin) {
  Ref emitter = call(import_attr("aiobotocore.hooks", "AioHierarchicalEmitter"));
  Ref events = call(import_attr("botocore.hooks", "EventAliaser"), emitter);
  Ref handlers = import("botocore.handlers");
  Ref first = handlers.attr("REGISTER_FIRST"), last = handlers.attr("REGISTER_LAST");
  Ref specs = iter(builtin);
  while (Ref spec = next(specs)) {
    if (len(spec) == 2)
      call_method(events, "register", spec[0], spec[1]);
    else if (spec[2].is(first))
      call_method(events, "register_first", spec[0], spec[1]);
    else if (spec[2].is(last))
      call_method(events, "register_last", spec[0], spec[1]);
  }
  return emitter;
}

// A new aioboto3 session built with `options`, one for each instance. Most of
// what a new session costs its first client is botocore registering its
// builtin event handlers and its data loader reading the service models
// again. So the handlers are registered once and every session gets a copy
// (as botocore copies a session's for each client), and sessions whose loaders
// search the same paths share one loader, and what it has read. The rest
// (credentials, configuration, profile) stays each session's own, resolved as
// for any new session. A caller's own botocore session, and a replacement of
// aioboto3.Session, are called with the options as they are.
Ref new_aioboto3_session(Args& a, const Ref& options) {
  Ref session_type = a.global("aioboto3").attr("Session");
  Ref given = dict_get(options, "botocore_session");
  if (!session_type.is(import_attr("aioboto3.session", "Session")) || (given && !given.is_none()))
    return call_star(session_type, tuple(), options);

  Ref parts = a.global("_shared_session_parts");
  Ref builtin = import_attr("botocore.handlers", "BUILTIN_HANDLERS");
  Ref registered = dict_get(parts, "handlers");
  if (!registered || registered != builtin) {  // first use, or the list has changed since
    dict_set(parts, "emitter", builtin_handlers_emitter(builtin));
    dict_set(parts, "handlers", call(type_ref(PyList_Type), builtin));
  }
  Ref events = call(import_attr("copy", "copy"), dict_get(parts, "emitter"));
  Ref core = call(import_attr("aiobotocore.session", "AioSession"), kw("event_hooks", events),
                  kw("include_builtin_handlers", py_bool(false)));
  Ref with_core = own(PyDict_Copy(options.get()));
  dict_set(with_core, "botocore_session", core);
  Ref session = call_star(session_type, tuple(), with_core);

  Ref loader = call_method(core, "get_component", str("data_loader"));
  Ref paths = call(type_ref(PyTuple_Type), loader.attr("search_paths"));
  Ref shared = call_method(dict_get(parts, "loaders"), "setdefault", paths, loader);
  if (!shared.is(loader)) {
    call_method(core, "register_component", str("data_loader"), shared);
    session.set_attr("_loader", shared);  // boto3's reference to the same component
  }
  return session;
}

// ---- construction ----------------------------------------------------------------------

void init(Args& a, Ref& self, Ref& region, Ref& aws_access_key_id, Ref& aws_secret_access_key,
          Ref& aws_session_token, Ref& language, Ref& session_timeout, Ref& sandbox_timeout,
          Ref& aioboto3_session_kwargs, Ref& additional_packages) {
  call(super_attr(a, self.get(), "__init__"), kw("language", language), kw("additional_packages", additional_packages));
  if (call_method(language, "lower") != a.global("Language").attr("PYTHON"))
    raise(PyExc_ValueError, format(message(a, "UNSUPPORTED_LANGUAGE"), language));
  self.set_attr("region", region);
  self.set_attr("session_timeout",
                call(a.global("resolve_sandbox_timeout"), sandbox_timeout, kw("legacy_timeout", session_timeout)));
  call_method(self, "_warn_if_session_outlived_by_install");

  bool has_key = !aws_access_key_id.is_none(), has_secret = !aws_secret_access_key.is_none();
  if (has_key != has_secret || (!aws_session_token.is_none() && !has_key))
    raise(PyExc_ValueError,
          "aws_access_key_id and aws_secret_access_key must be supplied together; aws_session_token is valid only "
          "with that pair");

  Ref options = aioboto3_session_kwargs.is_none() ? new_dict() : call(type_ref(PyDict_Type), aioboto3_session_kwargs);
  dict_set(options, "region_name", region);
  if (has_key) dict_set(options, "aws_access_key_id", aws_access_key_id);
  if (has_secret) dict_set(options, "aws_secret_access_key", aws_secret_access_key);
  if (!aws_session_token.is_none()) dict_set(options, "aws_session_token", aws_session_token);
  self.set_attr("aioboto3_session", new_aioboto3_session(a, options));

  self.set_attr("_client", none());
  self.set_attr("_client_context", none());
  self.set_attr("_session_id", none());
  self.set_attr("_is_started", py_bool(false));
  self.set_attr("_starting", none());
  self.set_attr("_ending", new_dict());
  self.set_attr("_open_streams", new_dict());
  log(a, "info", format("BedrockAgentCoreSandbox initialized in region {} (lazy start)", region));
}

void warn_if_session_outlived_by_install(Args& a, Ref& self) {
  Ref packages = self.attr("additional_packages");
  if (!truthy(packages)) return;
  Ref lifetime = self.attr("session_timeout");
  Ref budget = a.global("DEFAULT_INSTALL_TIMEOUT");
  // A lifetime equal to the budget is enough. With a budget of 300 seconds, a lifetime of 300
  // passes quietly and 299 is warned about. The constructor carries on either way.
  if (lifetime >= budget) return;
  log(a, "warning",
      format("sandbox_timeout={}s is below the {}s install budget, so installing {} may outlive the session. Pass "
             "sandbox_timeout={} or higher when using additional_packages.",
             lifetime, budget, packages, a.global("DEFAULT_SANDBOX_TIMEOUT")));
}

Co<void> set_timeout(Args& a, Ref&, Ref& seconds) {
  vorn::check_lease(seconds);
  log(a, "warning",
      format("set_timeout({}) has no effect on BedrockAgentCoreSandbox. Pass session_timeout to __init__ instead.",
             seconds));
  co_return;
}

Ref sandbox_id(Args&, Ref& self) { return self.attr("_session_id"); }

// ---- session lifecycle -------------------------------------------------------------------
//
// A session is made by its start: a _ProvisioningTask running _start_session, which opens the
// client, starts the session and installs the packages. `_starting` holds it while calls want it;
// they wait for it through asyncio.wait, which leaves it alone when they are cancelled. Once the last
// of them gives up, or terminate ends it, it leaves `_starting` for `_ending` and finishes on its
// own: it waits for a request on its way (guarded), then stops the session it made and closes its
// client. A start keeps what it made on itself (_context, _client, _session_id) and shows it in the
// instance's fields while it is `_starting`. `_ending` maps each start that is ending, and the
// client context of a session that terminate tears down, to what finishes when that is done.

Ref current_task(Args& a) { return call_method(a.global("asyncio"), "current_task"); }

// A start's own fields: what it made, how many calls wait for it, the budget of its stop.
Ref with_start_fields(const Ref& start) {
  for (Name field : std::initializer_list<Name>{"_context", "_client", "_session_id", "_budget", "_failure"})
    start.set_attr(field, none());
  start.set_attr("_waiting", to_py(0));
  return start;
}

// The record of the running start: its task, or, for a _start_session awaited outside one, a
// namespace of the same fields that nothing else ends.
Ref start_record(Args& a) {
  Ref task = current_task(a);
  if (isinstance(task, a.global("_ProvisioningTask")) && task.has_attr("_waiting")) return task;
  return with_start_fields(call(import_attr("types", "SimpleNamespace"), kw("_unwanted", py_bool(false)),
                                kw("_deferred", py_bool(false)), kw("_guarded", py_bool(false)),
                                kw("_direct", py_bool(true))));
}

// Sets the instance's field `name` to what the start made, while the start is the instance's.
void show(const Ref& self, const Ref& start, Name name, const Ref& value) {
  if (self.attr("_starting").is(start) || start.attr_opt("_direct")) self.set_attr(name, value);
}

void clear_session_fields(const Ref& self) {
  self.set_attr("_is_started", py_bool(false));
  self.set_attr("_client", none());
  self.set_attr("_client_context", none());
  self.set_attr("_session_id", none());
}

// Takes the start out of `_starting` (and what it made out of the instance's fields) for `_ending`,
// and gives up on it; its stop has `budget` (terminate's, when terminate ends it).
void end_start(const Ref& self, const Ref& start, const Ref& budget) {
  if (self.attr("_starting").is(start)) self.set_attr("_starting", none());
  Ref context = start.attr("_context");
  if (!context.is_none() && self.attr("_client_context").is(context)) clear_session_fields(self);
  start.set_attr("_budget", budget);
  if (!truthy(call_method(start, "done"))) dict_set(self.attr("_ending"), start, start);
  vorn::give_up(start);
}

// One start at a time: a call that arrives while a start runs (its package install included) waits
// for it and shares its outcome; the start's own install goes straight on. A call that gives up
// leaves at once; the last one to leave ends the start, and waits for its rollback (the rollback's
// wait) when it had its session already, in its install.
Co<void> ensure_started(Args& a, Ref& self) {
  Ref& start = a.keep(self.attr("_starting"));
  if (!start.is_none() && truthy(call_method(start, "done"))) start = none();  // cancelled before it ran
  if (start.is_none()) {
    if (truthy(self.attr("_is_started"))) co_return;
    start = with_start_fields(vorn::start_provisioning(a, call_method(self, "_start_session")));
    self.set_attr("_starting", start);
  } else if (start.is(current_task(a))) {
    co_return;
  }
  start.set_attr("_waiting", start.attr("_waiting") + 1);
  Ref waiting = call(a.global("asyncio").attr("wait"), list_of({start}));
  auto waited = co_await capture(py_await(std::move(waiting)));
  start.set_attr("_waiting", start.attr("_waiting") - 1);
  if (waited.ok()) {
    call_method(start, "result");
    co_return;
  }
  if (start.attr("_waiting") == 0 && !truthy(call_method(start, "done"))) {
    bool installing = !start.attr("_session_id").is_none() && start.attr("_failure").is_none();
    end_start(self, start, a.global("DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS"));
    if (installing) {
      Ref& rolled_back = a.keep(call(a.global("asyncio").attr("wait"), list_of({start})));
      co_await await_call(self.attr("_shielded_rollback"), rolled_back);
    }
  }
  // A start that failed before this call left is the context of its cancellation.
  Ref failure = start.attr("_failure");
  if (!failure.is_none() && waited.error().attr("__context__").is_none())
    waited.error().set_attr("__context__", failure);
  waited.raise();
}

// The client for one session: no automatic retries (an invocation resent
// runs its code again), and a read timeout that leaves the bound of a run to
// this library, up to the session's whole lifetime.
Ref new_client_context(Args& a, const Ref& self) {
  Ref lifetime = self.attr("session_timeout");
  // total_max_attempts counts the first request too, so 1 means that a request is sent once and
  // not repeated.
  Ref config = call(a.global("botocore").attr("config").attr("Config"),
                    kw("retries", dict_of({{"total_max_attempts", to_py(1)}})), kw("read_timeout", lifetime));
  return call_method(self.attr("aioboto3_session"), "client", client_config(a, "AWS_SERVICE_NAME"),
                     kw("config", config));
}

// Closes the response streams being read on `client`, which wakes their
// readers at once (closing the client alone drops a stream without waking
// its reader), and marks the client as torn down for the calls still to come.
Co<void> close_open_streams(const Ref& self, const Ref& client) {
  Ref registry = self.attr("_open_streams");
  Ref open = dict_get(registry, client);
  dict_set(registry, client, none());
  if (!open || open.is_none()) co_return;
  Ref& responses = co_await keep(own(PySequence_List(call_method(open, "values").get())));
  open.reset();
  for (Py_ssize_t i = 0; i < len(responses); ++i) co_await await_call(self.attr("_close_stream"), responses[i]);
}

// Stops the session `session_id` on `client` within `timeout`, when told to and both are set, and
// then closes the client's `context`; a failure of either is logged (`given_up`: the stop's warning
// names the session of a start nobody waited for), and anything else that ends one (a
// cancellation) is raised once both have run.
Co<void> stop_and_close(Args& a, const Ref& client, const Ref& session_id, const Ref& context, const Ref& timeout,
                        bool stop, bool given_up) {
  Outcome<void> stopped;
  if (stop && truthy(session_id)) {
    stopped = co_await capture([&]() -> Co<void> {
      Ref stopping = call_method(client, "stop_code_interpreter_session",
                                 kw("codeInterpreterIdentifier", client_config(a, "CODE_INTERPRETER_ID")),
                                 kw("sessionId", session_id));
      co_await py_await(call(a.global("asyncio").attr("wait_for"), stopping, kw("timeout", timeout)));
      log(a, "info", format("Stopped Bedrock session {}", session_id));
    });
    if (stopped.is_error()) {
      Ref text = given_up ? format("Failed to stop Bedrock session {} after its start was given up: {}", session_id,
                                   stopped.error())
                          : format(message(a, "SESSION_STOP_FAILED"), stopped.error());
      log(a, "warning", text, error_code(a, "TERMINATE"));
    }
  }
  auto closed = co_await capture(py_await(call_method(context, "__aexit__", none(), none(), none())));
  if (closed.is_error()) log(a, "warning", format("Error closing client context: {}", closed.error()));
  if (stopped.failed() && !stopped.is_error()) stopped.raise();
  if (closed.failed() && !closed.is_error()) closed.raise();
}

// The one teardown of a session: the calls in flight on its client are ended, the session is
// stopped within `timeout` and the client closed; the instance's fields are cleared while they
// show this client's context. A client never entered has nothing to close.
Co<void> end_session(Args& a, const Ref& self, const Ref& client, const Ref& context, const Ref& session_id,
                     const Ref& timeout, bool given_up = false) {
  Outcome<void> ended, finished;
  if (!client.is_none()) {
    ended = co_await capture(close_open_streams(self, client));
    finished = co_await capture(stop_and_close(a, client, session_id, context, timeout, ended.ok(), given_up));
    call_method(self.attr("_open_streams"), "pop", client, none());
  }
  if (!context.is_none() && self.attr("_client_context").is(context)) clear_session_fields(self);
  if (ended.failed()) ended.raise();
  finished.take();
}

// _roll_back_start(start): the start's teardown of what it made, within terminate's budget when
// terminate ended it. A stop that fails for a start that no call waits for names its session.
Co<void> roll_back_start(Args& a, Ref& self, Ref& start) {
  Ref budget = start.attr("_budget");
  if (budget.is_none()) budget = a.global("DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS");
  span_attributes(a, {{"SANDBOX_ID", start.attr("_session_id")}});
  bool given_up = truthy(start.attr("_unwanted")) && start.attr("_waiting") == 0;
  co_await end_session(a, self, start.attr("_client"), start.attr("_context"), start.attr("_session_id"), budget,
                       given_up);
}

// How a start that did not get through ends, once its teardown is done: with a cancellation of its
// own or one that waited; quietly when no call waits for it; for the calls that wait, with its own
// failure (`outcome`'s error, or the start error made of it), or with SESSION_NOT_STARTED when it
// was ended.
void end_failed_start(Args& a, const Ref& start, Outcome<Ref>& outcome) {
  bool deferred = truthy(start.attr("_deferred"));
  bool ended_by_us = outcome.cancelled() && truthy(start.attr("_unwanted")) && !deferred;
  if (outcome.failed() && !outcome.is_error() && !ended_by_us) outcome.raise();
  if (deferred) raise(cancelled_error_type());
  if (start.attr("_waiting") == 0) return;
  Ref failure = start.attr("_failure");
  if (failure.is_none()) {
    Ref not_started = call(a.global("SandboxNotInitializedError"), message(a, "SESSION_NOT_STARTED"));
    raise_from(call(a.global("SandboxStartError"), format(message(a, "SESSION_START_FAILED"), not_started),
                    kw("stage", stage(a, "SESSION_START"))),
               not_started);
  }
  if (failure.is(outcome.error())) outcome.raise();
  outcome.raise_from(failure);
}

// The start: the client and the session (guarded, so that a given-up start still has the answer on
// its way), then the package install. A failure, or an end that terminate or the last waiting call
// brought, tears down what it made before the start ends.
Co<void> run_start(Args& a, const Ref& self, const Ref& start) {
  auto requested = co_await capture([&]() -> Co<Ref> {
    Ref context = new_client_context(a, self);
    start.set_attr("_context", context);
    show(self, start, "_client_context", context);
    Ref client = co_await py_await(call_method(context, "__aenter__"));
    start.set_attr("_client", client);
    show(self, start, "_client", client);
    if (!vorn::wanted(start)) raise(call(a.global("SandboxNotInitializedError"), message(a, "SESSION_NOT_STARTED")));
    Ref starting;
    {
      Ref now = call(type_ref(PyLong_Type), call(a.global("time").attr("time")));
      starting = call_method(client, "start_code_interpreter_session",
                             kw("codeInterpreterIdentifier", client_config(a, "CODE_INTERPRETER_ID")),
                             kw("name", format("{}{}", client_config(a, "SESSION_NAME_PREFIX"), now)),
                             kw("sessionTimeoutSeconds", self.attr("session_timeout")));
    }
    client.reset();
    // Bounded on its own: the client's read timeout is the session's lifetime, for the code stream.
    starting = call(a.global("asyncio").attr("wait_for"), starting, kw("timeout", a.global("SESSION_START_TIMEOUT")));
    Ref started = co_await py_await(std::move(starting));
    co_return started[key(a, "SESSION_ID")];
  });
  if (requested.ok()) start.set_attr("_session_id", requested.take());
  if (requested.failed() || !vorn::wanted(start)) {
    if (requested.is_error() && vorn::wanted(start)) {
      Handling handling(requested.error());
      log(a, "error", format("Failed to start Bedrock session: {}", requested.error()), kw("exc_info", true),
          error_code(a, "SESSION_START"));
      Ref failure = call(a.global("SandboxStartError"), format(message(a, "SESSION_START_FAILED"), requested.error()),
                         kw("stage", stage(a, "SESSION_START")), kw("classifier", a.global("_is_transient_start_error")));
      failure.set_attr("__cause__", requested.error());
      start.set_attr("_failure", failure);
    }
    co_await await_method(self, "_roll_back_start", start);
    end_failed_start(a, start, requested);
    co_return;
  }
  Ref session_id = start.attr("_session_id");
  show(self, start, "_session_id", session_id);
  show(self, start, "_is_started", py_bool(true));
  span_attributes(a, {{"SANDBOX_ID", session_id}});
  log(a, "info", format("Started Bedrock session {} with {}s timeout", session_id, self.attr("session_timeout")));

  start.set_attr("_guarded", py_bool(false));
  auto installed = co_await capture(py_await(call_method(self, "_install_additional_packages")));
  start.set_attr("_guarded", py_bool(true));
  if (installed.ok() && vorn::wanted(start)) co_return;
  if (installed.is_error() && vorn::wanted(start)) start.set_attr("_failure", installed.error());
  co_await await_method(self, "_roll_back_start", start);
  end_failed_start(a, start, installed);
}

Co<void> start_session(Args& a, Ref& self) {
  Ref& start = a.keep(start_record(a));
  auto ran = co_await capture(run_start(a, self, start));
  if (self.attr("_starting").is(start)) self.set_attr("_starting", none());
  call_method(self.attr("_ending"), "pop", start, none());
  ran.take();
}

// Ends a start in flight (the start waits for a request on its way, then stops what it made) and
// tears down a started session; then waits, within the budget, for every start that is ending and
// for a teardown another terminate has under way. A start ended here, or a client whose context
// another terminate tears down, is not torn down twice.
Co<void> terminate(Args& a, Ref& self, Ref& timeout) {
  if (!(timeout > 0)) raise(PyExc_ValueError, "`timeout` must be positive");
  Ref& start = a.keep(self.attr("_starting"));
  Ref& context = a.keep(self.attr("_client_context"));
  Ref& ending = a.keep(self.attr("_ending"));
  if (start.is_none() && !truthy(context) && len(ending) == 0) co_return;
  span_attributes(a, {{"SANDBOX_ID", self.attr("sandbox_id")}});
  Ref& deadline = a.keep(call(a.global("time").attr("monotonic")) + timeout);

  Outcome<void> ended;
  if (!start.is_none()) {
    end_start(self, start, timeout);
  } else if (truthy(context) && !contains(ending, context)) {
    Ref& done = a.keep(call_method(call_method(a.global("asyncio"), "get_running_loop"), "create_future"));
    dict_set(ending, context, done);
    ended = co_await capture(
        end_session(a, self, self.attr("_client"), context, self.attr("_session_id"), timeout));
    call_method(ending, "pop", context, none());
    call_method(done, "set_result", none());
  }
  Ref& others = a.keep(new_list());
  Ref each = iter(call_method(ending, "values"));
  Ref task = current_task(a);
  while (Ref other = next(each))
    if (!other.is(task) && !truthy(call_method(other, "done"))) list_append(others, other);
  Ref remaining = deadline - call(a.global("time").attr("monotonic"));
  if (truthy(others) && remaining > 0) {
    auto waited = co_await capture(py_await(call(a.global("asyncio").attr("wait"), others, kw("timeout", remaining))));
    if (waited.failed()) {
      if (ended.failed()) ended.raise();
      waited.raise();
    }
  }
  ended.take();
}

// ---- tool invocations ----------------------------------------------------------------------

// The call of one tool in the running session on `client`, which must be
// live: set, and not torn down by terminate.
Ref invoke(Args& a, const Ref& self, const Ref& client, Name operation, const Ref& arguments) {
  if (client.is_none() || dict_get(self.attr("_open_streams"), client).is_none())
    raise(call(a.global("SandboxNotInitializedError"), message(a, "SESSION_NOT_STARTED")));
  return call_method(client, "invoke_code_interpreter",
                     kw("codeInterpreterIdentifier", client_config(a, "CODE_INTERPRETER_ID")),
                     kw("sessionId", self.attr("_session_id")), kw("name", a.global("Operation").attr(operation)),
                     kw("arguments", arguments));
}

// Invokes one tool in the running session and reads its response with
// `read`. While it is read, the response is listed under its client in
// `_open_streams` ({client: {id(response): response}}), where terminate finds
// it; once the call has answered, the stream is closed on every path, so that
// a time limit or an early return leaves no connection open.
template <class Read>
Co<Ref> invoke_and_read(Args& a, const Ref& self, Name operation, const Ref& arguments, Read read) {
  Ref& client = co_await keep(self.attr("_client"));
  Ref& response = co_await keep();
  response = co_await py_await(invoke(a, self, client, operation, arguments));
  Ref registry = self.attr("_open_streams");
  Ref& open = co_await keep(dict_get(registry, client));
  if (!open) {
    open = new_dict();
    dict_set(registry, client, open);
  }
  registry.reset();
  Ref& id = co_await keep(call(builtin("id"), response));
  if (open.is_none())  // answered while terminate tears the client down
    co_await await_call(self.attr("_close_stream"), response);
  else
    dict_set(open, id, response);
  auto outcome = co_await capture(read(response));
  if (!open.is_none()) call_method(open, "pop", id, none());
  co_await await_call(self.attr("_close_stream"), response);
  co_return outcome.take();
}

Co<void> close_stream(Args& a, Ref& response) {
  auto closed = co_await capture([&]() -> Co<void> {
    Ref closing;
    {
      Ref stream = mapping_get(response, key(a, "STREAM"));
      if (stream.is_none()) co_return;
      Ref close = stream.attr_opt("close");
      if (!close || close.is_none()) co_return;
      closing = call(close);
    }
    if (truthy(call(a.global("inspect").attr("isawaitable"), closing))) co_await py_await(std::move(closing));
  });
  if (closed.caught()) log(a, "warning", format("Failed to close response stream: {}", closed.error()));
}

// ---- code execution --------------------------------------------------------------------------

// The error line of a failed run's stderr: the last line naming an Error or
// an Exception, stripped; empty when there is none.
Ref error_line(const Ref& stderr_text) {
  // The scan goes from the last line upwards, because a Python traceback names its exception at
  // the end. A stderr ending in "ValueError: bad" gives that line, not an earlier one that also
  // mentions an error.
  Ref lines = call_method(call_method(stderr_text, "strip"), "split", str("\n"));
  Ref error_word = str("Error"), exception_word = str("Exception");
  for (Py_ssize_t i = len(lines) - 1; i >= 0; --i) {
    Ref line = lines[i];
    if (contains(line, error_word) || contains(line, exception_word)) return call_method(line, "strip");
  }
  return str("");
}

Co<Ref> parse_execution_response(Args& a, Ref&, Ref& response) {
  Ref& stdout_text = a.keep(str(""));
  Ref& stderr_text = a.keep(str(""));
  Ref& error = a.keep(str(""));
  bool result_seen = false;
  auto read = co_await capture([&]() -> Co<void> {
    Ref& events = co_await keep(aiter(response[key(a, "STREAM")]));
    while (Ref event = co_await anext(events)) {
      Ref result = mapping_get(event, key(a, "RESULT"));
      if (result.is_none() || !truthy(result)) continue;
      result_seen = true;
      Ref structured = mapping_get(result, key(a, "STRUCTURED_CONTENT"));
      bool has_structured = !structured.is_none() && truthy(structured);
      if (has_structured) {
        stdout_text = call_method(structured, "get", key(a, "STDOUT"), str(""));
        stderr_text = call_method(structured, "get", key(a, "STDERR"), str(""));
      }
      // A failed run is an error whatever the event carries besides the flag.
      if (!truthy(mapping_get(result, key(a, "IS_ERROR")))) continue;
      if (has_structured && truthy(stderr_text))
        if (Ref line = error_line(stderr_text); truthy(line)) error = line;
      if (!truthy(error)) error = message(a, "EXECUTION_FAILED");
    }
  });
  Ref failure;
  if (read.caught()) {
    // An error without a text of its own is named by its class, so that the run is no success.
    failure = py_str(read.error());
    if (!truthy(failure)) failure = type_of(read.error()).attr("__name__");
  } else if (!result_seen)
    // A stream cut off mid-message ends like a finished one, with no event.
    failure = str("Response stream ended without a result");
  if (failure) {
    log(a, "error", format("Error parsing execution response: {}", failure));
    error = failure;
  }
  co_return tuple(stdout_text, stderr_text, error);
}

Co<Ref> execute_code(Args& a, Ref& self, Ref& code, Ref& timeout, Ref& files, Ref& upload_dir, Ref&, Ref&, Ref&) {
  vorn::check_code_call(a, code, timeout, files);
  // The limit is checked before a session is started for it.
  Ref& limit = a.keep(call(a.global("resolve_timeout"), timeout));
  co_await py_await(call_method(self, "_ensure_started"));
  span_attributes(a, {{"SANDBOX_ID", self.attr("sandbox_id")}});
  Ref& start = a.keep(call(a.global("time").attr("time")));

  // The uploads, then the call and the reading of its stream, under one time limit.
  auto run = co_await capture([&]() -> Co<Ref> {
    Ref& arguments = a.keep(dict_of({{key(a, "LANGUAGE"), a.global("Language").attr("PYTHON").attr("value")},
                                     {key(a, "CODE"), code}}));
    Ref parsed = co_await async_with(call(a.global("asyncio").attr("timeout"), limit), [&](Ref) -> Co<Ref> {
      if (truthy(files)) co_await py_await(call_method(self, "_upload_files", files, upload_dir));
      co_return co_await invoke_and_read(a, self, "EXECUTE_CODE", arguments, [&](const Ref& response) {
        return py_await(call_method(self, "_parse_execution_response", response));
      });
    });
    // Any triple: the parser may be overridden.
    Ref out = parsed[0], err = parsed[1], error = parsed[2];
    Ref duration = vorn::duration_since(a, start);
    co_return vorn::execution_result(a, truthy(error) ? Name("ERROR") : Name("SUCCESS"), code, out, err, error,
                                     duration);
  });
  std::optional<vorn::Failure> failure =
      vorn::failure_of(run, [&](const Ref& error) { return classify(a, error, limit); });
  if (!failure) co_return run.take();
  if (failure->timed_out)
    log(a, "warning", format("Code execution exceeded timeout of {}s", limit));
  else
    log(a, "error", format("Code execution failed: {}", failure->error));
  co_return vorn::failure_result(a, *failure, code, start);
}

// ---- shell commands --------------------------------------------------------------------------

Ref command_program(const Ref& cmd, const Ref& env) {
  Ref program = str("");
  if (!env.is_none() && truthy(env)) {
    Ref lines = new_list();
    Ref items = iter(call_method(env, "items"));
    while (Ref item = next(items)) list_append(lines, format("os.environ[{!r}] = {!r}", item[0], item[1]));
    // An env of {"A": "1"} puts "import os" and "os.environ['A'] = '1'" ahead of the subprocess
    // call, so the shell it starts inherits the variable.
    program = format("import os\n{}\n", call_method(str("\n"), "join", lines));
  }
  // The command is written as a Python string literal, so quotes, backslashes and line breaks in
  // it do not break the generated source. The output is captured and written out after the command
  // has ended, and its return code is passed to sys.exit.
  return program + format("import subprocess\n_r = subprocess.run({!r}, shell=True, capture_output=True, text=True)\n"
                          "print(_r.stdout, end='')\nimport sys; sys.stderr.write(_r.stderr); sys.exit(_r.returncode)\n",
                          cmd);
}

Co<Ref> execute_command(Args& a, Ref& self, Ref& cmd, Ref& env, Ref& timeout) {
  vorn::check_command_call(cmd, env, timeout);
  Ref result = co_await py_await(call_method(self, "execute_code", command_program(cmd, env), kw("timeout", timeout)));
  span_attributes(a, {{"SANDBOX_ID", self.attr("sandbox_id")}, {"STATUS", result.attr("status").attr("value")}});
  co_return result;
}

// Walks the "result" of each event of a response's stream (an event without
// one counts as an empty result) and gives the first value `on_result`
// returns; None when it returns none or there is no stream.
template <class F>
Co<Ref> first_result(Args& a, const Ref& response, F on_result) {
  Ref stream = mapping_get(response, key(a, "STREAM"));
  if (stream.is_none()) co_return none();
  Ref& events = co_await keep(aiter(stream));
  stream.reset();
  while (Ref event = co_await anext(events))
    if (Ref found = on_result(call_method(event, "get", key(a, "RESULT"), new_dict()))) co_return found;
  co_return none();
}

// ---- file upload --------------------------------------------------------------------------

Co<void> upload_files(Args& a, Ref& self, Ref& files, Ref& upload_dir) {
  span_attributes(a, {{"SANDBOX_ID", self.attr("sandbox_id")}});
  Ref& content = a.keep(new_list());
  Ref all = iter(files);
  while (Ref file = next(all)) {
    Ref path = call(a.global("build_upload_path"), file.attr("filename"), upload_dir, none());
    list_append(content, dict_of({{key(a, "PATH"), path}, {key(a, "BLOB"), file.attr("data")}}));
  }
  all.reset();
  Ref& arguments = a.keep(dict_of({{key(a, "CONTENT"), content}}));

  auto sent = co_await capture(invoke_and_read(a, self, "WRITE_FILES", arguments, [&](const Ref& response) {
    return first_result(a, response, [&](const Ref& result) {
      if (truthy(mapping_get(result, key(a, "IS_ERROR")))) log(a, "warning", format("File upload error: {}", result));
      return Ref();
    });
  }));
  if (sent.caught()) log(a, "warning", format("Failed to upload files: {}", sent.error()));
}

// ---- file download --------------------------------------------------------------------------

Co<Ref> download_file(Args& a, Ref& self, Ref& file_path, Ref& timeout) {
  vorn::check_timeout(timeout, "timeout");
  vorn::require_live(a, self, {"_is_started"}, message(a, "SESSION_NOT_STARTED"));
  span_attributes(a, {{"SANDBOX_ID", self.attr("sandbox_id")}, {"FILE_PATH", file_path}});
  Ref& limit = a.keep(call(a.global("resolve_timeout"), timeout, a.global("DEFAULT_DOWNLOAD_TIMEOUT")));
  Ref reading = call(a.global("asyncio").attr("wait_for"), call_method(self, "_read_file", file_path),
                     kw("timeout", limit));
  auto read = co_await capture(py_await(std::move(reading)));
  co_return vorn::download_result(a, read, file_path, limit, [&](const Ref& error) { return classify(a, error, limit); });
}

Co<Ref> read_file(Args& a, Ref& self, Ref& file_path) {
  Ref& arguments = a.keep(dict_of({{key(a, "PATHS"), list_of({file_path})}}));
  co_return co_await invoke_and_read(a, self, "READ_FILES", arguments, [&](const Ref& response) {
    return py_await(call_method(self, "_parse_file_response", response));
  });
}

Ref extract_image_data(Args& a, Ref&, Ref& content_item) {
  if (mapping_get(content_item, key(a, "TYPE")) != a.global("ContentType").attr("IMAGE")) return none();
  return mapping_get(content_item, key(a, "DATA"));
}

Ref extract_resource_data(Args& a, Ref&, Ref& content_item) {
  if (mapping_get(content_item, key(a, "TYPE")) != a.global("ContentType").attr("RESOURCE")) return none();
  Ref resource = call_method(content_item, "get", key(a, "RESOURCE"), new_dict());
  Ref text = mapping_get(resource, key(a, "TEXT"));
  if (truthy(text)) return PyUnicode_Check(text.get()) ? call_method(text, "encode", str("utf-8")) : text;
  Ref blob = mapping_get(resource, key(a, "BLOB"));
  if (!truthy(blob)) return none();
  if (PyBytes_Check(blob.get())) return blob;
  if (PyUnicode_Check(blob.get())) return call_method(blob, "encode", str("utf-8"));
  return none();
}

Co<Ref> parse_file_response(Args& a, Ref& self, Ref& response_stream) {
  auto found = co_await capture(first_result(a, response_stream, [&](const Ref& result) -> Ref {
    Ref content_key = key(a, "CONTENT");
    if (!contains(result, content_key)) return Ref();
    Ref items = iter(result[content_key]);
    while (Ref item = next(items)) {
      if (Ref data = call_method(self, "_extract_image_data", item); truthy(data)) return data;
      if (Ref data = call_method(self, "_extract_resource_data", item); truthy(data)) return data;
    }
    return Ref();
  }));
  if (!found.caught()) co_return found.take();
  log(a, "error", format("Error parsing file response: {}", found.error()));
  co_return none();
}

}  // namespace

GLUE_MODULE(bedrock) {
  m.doc("Bedrock AgentCore Code Interpreter backend: Python in a lazily started session, through aioboto3.");
  m.import("asyncio");
  m.import("inspect");
  m.import("time");
  m.from_import("typing", {"Any", "Callable"});
  guarded_imports("The aioboto3 package is required. Install it with: pip install 'vorn-sandbox[bedrock]'", [&] {
    m.import("aioboto3");
    m.import("botocore.config");
    m.import("botocore.exceptions");
  });
  m.from_import("vorn_sandbox.code_interpreter.base", {"CodeInterpreterSandbox", "_ProvisioningTask"});
  m.from_import("vorn_sandbox.constants",
                {"DEFAULT_DOWNLOAD_TIMEOUT", "DEFAULT_INSTALL_TIMEOUT", "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS",
                 "DEFAULT_SANDBOX_TIMEOUT", "DOWNLOAD_TIMEOUT_MESSAGE", "Language",
                 "BedrockAgentCoreSandboxContentType as ContentType",
                 "BedrockAgentCoreSandboxErrorMessage as ErrorMessage", "BedrockAgentCoreSandboxField as Field",
                 "BedrockAgentCoreSandboxOperation as Operation", "BedrockClientConfig as ClientConfig"});
  m.from_import("vorn_sandbox.errors", {"SandboxNotInitializedError", "SandboxStartError", "Stage"});
  m.from_import("vorn_sandbox.models", {"ExecutionResult", "ExecutionStatus", "SandboxFile"});
  m.from_import("vorn_sandbox.observability", {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"});
  m.from_import("vorn_sandbox.utils",
                {"build_upload_path", "calculate_duration_ms", "resolve_sandbox_timeout", "resolve_timeout"});
  vorn::module_logger(m);
  // The bound of a session start request: a default botocore client's read
  // timeout, which this backend's client raises to the session's lifetime for
  // the code stream.
  m.set("SESSION_START_TIMEOUT", to_py(60));
  // What the instances' aioboto3 sessions share: botocore's builtin handlers
  // registered on an emitter ("emitter", made from the list "handlers"), and
  // the data loaders by their search paths ("loaders").
  m.set("_shared_session_parts", dict_of({{"loaders", new_dict()}}));

  m.def("_is_transient_start_error", {"exc"}, is_transient_start_error,
        "Whether a session-start failure is transient: connection errors, timeouts, throttling and service "
        "unavailable or internal errors.");

  const Ref str_type = type_ref(PyUnicode_Type);
  const Ref any = m.get("Any");
  m.cls("BedrockAgentCoreSandbox", tuple(m.get("CodeInterpreterSandbox")))
      .doc("Code-interpreter backend on a Bedrock AgentCore Code Interpreter session, started lazily by the first "
           "execution and stopped by ``terminate``.")
      .field("region", str_type)
      .field("aioboto3_session", m.get("aioboto3").attr("Session"))
      .field("session_timeout", type_ref(PyLong_Type))
      .field("_client", any)
      .field("_client_context", any)
      .field("_session_id", str_type | none())
      .field("_is_started", type_ref(PyBool_Type))
      .def("__init__",
           {"self", Param("region", m.get("ClientConfig").attr("DEFAULT_REGION")), Param("aws_access_key_id", none()),
            Param("aws_secret_access_key", none()), Param("aws_session_token", none()),
            Param("language", m.get("Language").attr("PYTHON")), Param("session_timeout", none()),
            Param("sandbox_timeout", none()), Param("aioboto3_session_kwargs", none()),
            Param("additional_packages", none())},
           init)
      .def("_warn_if_session_outlived_by_install", {"self"}, warn_if_session_outlived_by_install,
           "Warn when the session lifetime is shorter than the package-install budget.")
      .def("_ensure_started", {"self"}, ensure_started,
           "Start the session unless it is running; a call that arrives during a start waits for that start.")
      .def("_start_session", {"self"}, start_session,
           "Open the client, start a session and install ``additional_packages``; roll back on failure.",
           {vorn::tracer(m, "CREATE", "bedrock")})
      .def("_roll_back_start", {"self", "start"}, roll_back_start,
           "Tear down what a start made: end its calls in flight, stop its session and close its client.",
           {vorn::tracer(m, "TERMINATE", "bedrock")})
      .def("execute_code",
           {"self", "code", Param("timeout", none()), Param("files", none()), Param("upload_dir", none()),
            Param("on_stdout", none()), Param("on_stderr", none()), varkw("kwargs")},
           execute_code, "Run Python code in the session (started on first use); output is not streamed.",
           {vorn::tracer(m, "EXECUTE_CODE", "bedrock")})
      .def("execute_command", {"self", "cmd", kwonly("env", none()), kwonly("timeout", none())}, execute_command,
           "Run a shell command through a generated Python program in the session.",
           {vorn::tracer(m, "EXECUTE_COMMAND", "bedrock")})
      .def("set_timeout", {"self", "seconds"}, set_timeout,
           "No effect: a session's lifetime is fixed when it starts (``session_timeout``).")
      .def("sandbox_id", {"self"}, sandbox_id, "Id of the running session, or None.", {property})
      .def("_parse_execution_response", {"self", "response"}, parse_execution_response,
           "Standard output, standard error and the error text of an executeCode response.")
      .def("_upload_files", {"self", "files", Param("upload_dir", none())}, upload_files,
           "Write the files into the session with one writeFiles call; failures are logged.",
           {vorn::tracer(m, "UPLOAD", "bedrock")})
      .def("download_file", {"self", "file_path", kwonly("timeout", m.get("DEFAULT_DOWNLOAD_TIMEOUT"))},
           download_file, "The bytes of a file in the running session, or None when the read fails or times out.",
           {vorn::tracer(m, "DOWNLOAD", "bedrock")})
      .def("_read_file", {"self", "file_path"}, read_file, "Read one file with readFiles; the stream is always closed.")
      .def("_close_stream", {"response"}, close_stream, "Close a response's event stream, best-effort.",
           {staticmethod})
      .def("_extract_image_data", {"self", "content_item"}, extract_image_data, "The data of an image item.")
      .def("_extract_resource_data", {"self", "content_item"}, extract_resource_data,
           "The bytes of a resource item's text or blob.")
      .def("_parse_file_response", {"self", "response_stream"}, parse_file_response,
           "The first payload of a readFiles response, or None.")
      .def("terminate", {"self", kwonly("timeout", m.get("DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS"))}, terminate,
           "Wait within ``timeout`` seconds for a start in flight in another task, end the calls in flight, stop the "
           "session within ``timeout`` seconds and close the client; a failed stop is logged.",
           {vorn::tracer(m, "TERMINATE", "bedrock")})
      .make();
}

// vorn_sandbox.code_interpreter.e2b: E2BSandbox, the code-interpreter backend
// for E2B cloud sandboxes.
#include "vorn_sandbox/code_interpreter/backend.hpp"

using namespace glue;

namespace {

// Used only as the message for the third-party imports at module load; the imports of the
// package's own modules run outside that guard.
const char kImportMessage[] =
    "e2b-code-interpreter and httpx packages are required. Install them with: pip install 'vorn-sandbox[e2b]'";

// The three handles are cleared together, at construction and after a successful kill. Code
// elsewhere takes a None sandbox to mean that no session exists, so clearing only some of them
// would leave an instance that passes some checks and not others.
void set_handles(const Ref& self, const Ref& sandbox, const Ref& files, const Ref& commands) {
  self.set_attr("sandbox", sandbox);
  self.set_attr("files", files);
  self.set_attr("commands", commands);
}

// ---- construction and creation -------------------------------------------------------------------

void init(Args& a, Ref& self, Ref& language, Ref& additional_packages) {
  // An instance constructed directly, without create, stays in this state: its sandbox_id is None,
  // and set_timeout and terminate return at once.
  call(super_attr(a, self.get(), "__init__"), kw("language", language), kw("additional_packages", additional_packages));
  set_handles(self, none(), none(), none());
}

Ref is_transient_create_error(Args& a, Ref&, Ref& exc) {
  Ref httpx = a.global("httpx");
  // A connection dropped before the answer is httpx's RemoteProtocolError.
  Ref kinds = tuple(a.global("TimeoutException"), a.global("RateLimitException"), httpx.attr("TimeoutException"),
                    httpx.attr("ConnectError"), httpx.attr("RemoteProtocolError"));
  return py_bool(isinstance(exc, kinds));
}

using vorn::call_with_options;

// The default template's ensure, started on a worker thread of the loop's default executor in a copy
// of the caller's context, so that the build's span nests under the caller's.
Ref start_default_template_ensure(Args& a, const Ref& api_key, const Ref& domain) {
  // The builder's module is imported only when this function runs, so callers that never ask for
  // the default template do not load it through this module.
  Ref builder = call(import_attr("vorn_sandbox.template.e2b", "E2BTemplateBuilder"), kw("api_key", api_key),
                     kw("domain", domain));
  Ref context = call(a.global("contextvars").attr("copy_context"));
  Ref loop = call(a.global("asyncio").attr("get_running_loop"));
  // The executor calls context.run with ensure_default as its argument. run_in_executor does not
  // carry context variables to the worker thread by itself, so passing ensure_default directly
  // would lose the caller's span. The future returned here is awaited by create, and its result
  // becomes the template id.
  return call_method(loop, "run_in_executor", none(), context.attr("run"), builder.attr("ensure_default"));
}

Co<Ref> create(Args& a, Ref& cls, Ref& api_key, Ref& domain, Ref& template_, Ref& language,
               Ref& additional_packages, Ref& sandbox_timeout, Ref& create_retries, Ref& create_backoff,
               Ref& ensure_default_template, Ref& kwargs) {
  vorn::refuse_text(additional_packages, "additional_packages", vorn::kPackages);
  Ref& session_timeout = a.keep(call(a.global("resolve_sandbox_timeout"), sandbox_timeout, kw("kwargs", kwargs)));
  if (truthy(ensure_default_template) && template_.is_none())
    template_ = co_await py_await(start_default_template_ensure(a, api_key, domain));
  vorn::span_attributes(a, {{"TEMPLATE_ID", template_}});

  Ref& keywords = a.keep(dict_of({{"api_key", api_key}, {"domain", domain}, {"template", template_},
                                  {"language", language}, {"additional_packages", additional_packages},
                                  {"session_timeout", session_timeout}}));
  co_return co_await vorn::create_retried(a, cls, keywords, kwargs, create_retries, create_backoff, "attempt");
}

Co<Ref> create_once(Args& a, Ref& cls, Ref& api_key, Ref& domain, Ref& template_, Ref& language,
                    Ref& additional_packages, Ref& session_timeout, Ref& kwargs) {
  Ref& keywords = a.keep(dict_of({{"api_key", api_key}, {"domain", domain}, {"template", template_},
                                  {"timeout", session_timeout}}));
  // In a task of its own: a caller that gives up leaves the sandbox on its way to _kill_abandoned.
  auto started = co_await capture([&]() -> Co<Ref> {
    Ref& creating = a.keep(call_with_options(a.global("AsyncSandbox").attr("create"), keywords, kwargs));
    co_return co_await vorn::made_in_own_task(a, cls, creating, a.global("_kill_abandoned"));
  });
  if (started.caught())
    started.raise_from(call(a.global("SandboxStartError"), format("Failed to start E2B sandbox: {}", started.error()),
                            kw("stage", a.global("Stage").attr("CREATE")),
                            kw("classifier", cls.attr("_is_transient_create_error"))));
  Ref& handle = a.keep(started.take());
  // The instance around the started sandbox, with its packages installed.
  auto built = co_await capture([&]() -> Co<Ref> {
    Ref& instance = a.keep(call(cls, kw("language", language), kw("additional_packages", additional_packages)));
    // Each handle is read after the one before it is set (a call's arguments have no order).
    instance.set_attr("sandbox", handle);
    instance.set_attr("files", handle.attr("files"));
    instance.set_attr("commands", handle.attr("commands"));
    co_await await_method(instance, "_setup_python_channels");
    co_return instance;
  });
  // An interpreter exit or a keyboard interrupt leaves without a rollback.
  if (built.failed() && (built.is_error() || built.cancelled()))
    co_await await_call(cls.attr("_shielded_rollback"), call(cls.attr("_rollback"), handle));
  co_return built.take();
}

Co<void> rollback(Args& a, Ref& sandbox) {
  auto killed = co_await capture(await_method(sandbox, "kill"));
  if (killed.caught())
    vorn::log(a, "warning", format("Failed to kill E2B sandbox after a failed create: {}", killed.error()));
}

// Kills a sandbox whose creation's caller gave up, with the bounded kill retry; a failure is one
// warning that names the sandbox.
Co<void> kill_abandoned(Args& a, Ref& sandbox) {
  auto killed = co_await capture(await_call(a.global("terminate_with_retry"), sandbox.attr("kill"),
                                            kw("timeout", a.global("DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS")),
                                            kw("error_message", a.global("_TERMINATE_FAILED"))));
  if (killed.caught()) vorn::warn_abandoned_kill(a, "E2B sandbox", sandbox.attr("sandbox_id"), killed.error());
}

Ref sandbox_id(Args&, Ref& self) {
  Ref sandbox = self.attr("sandbox");
  if (sandbox.is_none()) return none();
  // attr_opt yields an empty Ref when the attribute is missing. That is turned into None, so
  // reading the property does not fail on a handle without an id.
  Ref id = sandbox.attr_opt("sandbox_id");
  return id ? id : none();
}

// ---- code and commands ---------------------------------------------------------------------------

// The streamed message's line, without its trailing line feeds, to the caller's callback (cell 0).
Ref forward_line(Args& a, Ref& message) {
  Ref line = message.attr_opt("line");
  // The callback's result is returned to the caller of forward, so an awaitable produced by an
  // asynchronous callback is not dropped here.
  return call(a.cell(0), vorn::without_line_feeds(line ? line : none()));
}

Ref stream_wrapper(Args& a, const Ref& callback) {
  return closure(a, "forward", {"message"}, forward_line, {callback});
}

// What the code wrote to logs.<stream>: its chunks concatenated (they are pieces of the stream, not
// lines); "" without logs or chunks.
Ref joined_output(const Ref& logs, Name stream) {
  if (!truthy(logs)) return str("");
  Ref chunks = logs.attr(stream);
  return truthy(chunks) ? call_method(str(""), "join", chunks) : str("");
}

// Whether a provider error means that the sandbox has ended (killed, or its lifetime ran out): e2b's
// "not running" and "not found" errors, and the code interpreter's time-out errors for a sandbox the
// proxy no longer finds or that was killed while the request was in progress. Most of them derive
// from TimeoutException.
bool sandbox_ended(Args& a, const Ref& error) {
  if (isinstance(error, a.global("SandboxNotRunningException")) ||
      isinstance(error, a.global("SandboxNotFoundException")))
    return true;
  if (!isinstance(error, a.global("TimeoutException"))) return false;
  Ref text = py_str(error);
  return truthy(call(a.global("is_sandbox_not_found_message"), text)) ||
         text == py_str(call(a.global("format_sandbox_killed_error")));
}

// What a failed provider call means; the one place where this backend decides it. ERROR saying so
// when the sandbox has ended; TIMEOUT for the provider's time-out error and, for a download, for the
// download's own bound and the HTTP client's time-out as well; ERROR for any other error.
enum class Call { Run, Download };
vorn::Failure classify(Args& a, const Ref& error, Call call) {
  if (sandbox_ended(a, error)) return {false, format(a.global("_SANDBOX_ENDED"), error)};
  bool timed_out = isinstance(error, a.global("TimeoutException")) ||
                   (call == Call::Download && (isinstance(error, PyExc_TimeoutError) ||
                                               isinstance(error, a.global("httpx").attr("TimeoutException"))));
  return {timed_out, py_str(error)};
}

// The record of a run from its outcome.
Ref run_record(Args& a, Outcome<Ref>& ran, const Ref& code, const Ref& start) {
  return vorn::run_result(a, ran, code, start, [&](const Ref& error) { return classify(a, error, Call::Run); });
}

Co<Ref> execute_code(Args& a, Ref& self, Ref& code, Ref& timeout, Ref& files, Ref& upload_dir, Ref& env,
                     Ref& on_stdout, Ref& on_stderr, Ref&) {
  vorn::check_code_call(a, code, timeout, files, env);
  vorn::require_live(a, self, {"sandbox", "files", "commands"});
  Ref& start = a.keep(call(a.global("time").attr("time")));
  vorn::span_attributes(a, {{"SANDBOX_ID", self.attr("sandbox_id")}});
  auto ran = co_await capture([&]() -> Co<Ref> {
    if (truthy(files)) co_await await_call(self.attr("_upload_files"), files, upload_dir);
    Ref options = dict_of({{"language", self.attr("language")}, {"timeout", vorn::provider_timeout(a, timeout)}});
    if (!env.is_none()) dict_set(options, "envs", env);
    if (!on_stdout.is_none()) dict_set(options, "on_stdout", stream_wrapper(a, on_stdout));
    if (!on_stderr.is_none()) dict_set(options, "on_stderr", stream_wrapper(a, on_stderr));
    Ref execution = co_await await_call_star(self.attr("sandbox").attr("run_code"), tuple(code), options);
    Ref kernel_error = execution.attr("error");
    Ref logs = execution.attr("logs");
    co_return vorn::execution_result(a, truthy(kernel_error) ? Name("ERROR") : Name("SUCCESS"), code,
                                     joined_output(logs, "stdout"), joined_output(logs, "stderr"),
                                     call(self.attr("_format_execution_error"), kernel_error),
                                     vorn::duration_since(a, start));
  });
  co_return run_record(a, ran, code, start);
}

// The text of attribute `name`; "" when it is missing or false.
Ref text_attr(const Ref& obj, Name name) {
  Ref value = obj.attr_opt(name);
  // The empty Ref of a missing attribute must be ruled out before truthy looks at the value, so
  // the order of this test matters.
  return value && truthy(value) ? py_str(value) : str("");
}

Ref format_execution_error(Args&, Ref& error) {
  if (!truthy(error)) return str("");
  // With name "ValueError" and value "bad" this gives "ValueError: bad". With the name alone it
  // gives "ValueError: ", and with neither just ": "; the next line removes such leftovers.
  Ref head = text_attr(error, "name") + ": " + text_attr(error, "value");
  // The first strip removes any colons and spaces at both ends, so "ValueError: " becomes
  // "ValueError" and ": " becomes "". The second removes other whitespace, such as a line feed at
  // the end of the value.
  head = call_method(call_method(head, "strip", str(": ")), "strip");
  Ref traceback = text_attr(error, "traceback");
  if (truthy(traceback))
    return call_method(truthy(head) ? traceback + "\n" + head : traceback, "strip");
  // An error object without a usable name, value or traceback still yields some text, its own
  // string form.
  return truthy(head) ? head : py_str(error);
}

Co<Ref> execute_command(Args& a, Ref& self, Ref& cmd, Ref& env, Ref& timeout) {
  vorn::check_command_call(cmd, env, timeout);
  vorn::require_live(a, self, {"sandbox", "commands"});
  Ref& start = a.keep(call(a.global("time").attr("time")));
  vorn::span_attributes(a, {{"SANDBOX_ID", self.attr("sandbox_id")}});
  auto ran = co_await capture([&]() -> Co<Ref> {
    Ref options = dict_of({{"timeout", vorn::provider_timeout(a, timeout)}});
    if (!env.is_none()) dict_set(options, "envs", env);
    auto exited = co_await capture(await_call_star(self.attr("commands").attr("run"), tuple(cmd), options));
    // A non-zero exit is raised as CommandExitException, which is the command's result.
    if (exited.failed() && !exited.is(a.global("CommandExitException"))) exited.raise();
    Ref result = exited.failed() ? exited.error() : exited.take();
    bool exited_cleanly = result.attr("exit_code") == 0;
    Ref out = result.attr("stdout"), err = result.attr("stderr");
    if (!truthy(out)) out = str("");
    if (!truthy(err)) err = str("");
    co_return vorn::execution_result(a, exited_cleanly ? Name("SUCCESS") : Name("ERROR"), cmd, out, err,
                                     exited_cleanly ? str("") : err, vorn::duration_since(a, start));
  });
  co_return run_record(a, ran, cmd, start);
}

// ---- lease, transport and teardown ---------------------------------------------------------------

Co<void> set_timeout(Args& a, Ref& self, Ref& seconds) {
  vorn::check_lease(seconds);
  Ref sandbox = self.attr("sandbox");
  if (sandbox.is_none()) co_return;
  Ref& refresh = a.keep(sandbox.attr_opt("set_timeout"));
  if (!refresh || refresh.is_none()) co_return;
  // refresh(seconds), awaited when it gives an awaitable.
  auto refreshed = co_await capture([&]() -> Co<void> {
    Ref result = call(refresh, seconds);
    if (result.has_attr("__await__")) co_await py_await(result);
  });
  if (refreshed.caught())
    vorn::warn_set_timeout_failed(a, seconds, refreshed.error());
}

void reset_transport_singleton(Args&) {
  try {
    // The import and the assignment share one try block, so a missing module, a missing class and
    // a refused assignment are all ignored alike.
    import_attr("e2b.api.client_async", "AsyncTransportWithLogger").set_attr("singleton", none());
  } catch (Error&) {
    // Libraries without a process-wide transport have nothing to reset.
  }
}

// Goes through self instead of calling the C++ function, so a subclass's own
// reset_transport_singleton is used.
void reset_transport(Args&, Ref& self) { call_method(self, "reset_transport_singleton"); }

Co<void> terminate(Args& a, Ref& self, Ref& timeout) {
  vorn::refuse_nan_budget(timeout);
  Ref& sandbox = a.keep(self.attr("sandbox"));
  if (sandbox.is_none() || !truthy(sandbox)) co_return;
  vorn::span_attributes(a, {{"SANDBOX_ID", self.attr("sandbox_id")}});
  co_await await_call(a.global("terminate_with_retry"), sandbox.attr("kill"), kw("timeout", timeout),
                      kw("error_message", a.global("_TERMINATE_FAILED")));
  set_handles(self, none(), none(), none());
}

// ---- file transfer -------------------------------------------------------------------------------

Co<Ref> download_file(Args& a, Ref& self, Ref& file_path, Ref& timeout) {
  vorn::check_timeout(timeout, "timeout");
  if (!truthy(self.attr("files"))) raise(call(a.global("SandboxNotInitializedError")));
  Ref& budget = a.keep(call(a.global("resolve_timeout"), timeout, a.global("DEFAULT_DOWNLOAD_TIMEOUT")));
  vorn::span_attributes(a, {{"SANDBOX_ID", self.attr("sandbox_id")}, {"FILE_PATH", file_path}});
  // The file's bytes within the budget. None from the read means that the budget ran out before the
  // filesystem read could start: that is the download's time-out.
  auto read = co_await capture([&]() -> Co<Ref> {
    Ref reading = call_method(self, "_read_file", file_path, budget);
    Ref data = co_await py_await(call(a.global("asyncio").attr("wait_for"), reading, kw("timeout", budget)));
    if (data.is_none()) raise(PyExc_TimeoutError);
    co_return data;
  });
  co_return vorn::download_result(a, read, file_path, budget,
                                  [&](const Ref& error) { return classify(a, error, Call::Download); });
}

Co<Ref> read_file(Args& a, Ref& self, Ref& file_path, Ref& effective_timeout) {
  if (effective_timeout.is_none()) {
    Ref data = co_await await_call(self.attr("_download_via_url"), file_path, none());
    if (!data.is_none()) co_return data;
    co_return co_await await_call(self.attr("_read_via_filesystem"), file_path, to_py(0));
  }
  Ref& deadline = a.keep(call(a.global("time").attr("monotonic")) + effective_timeout);
  Ref data = co_await await_call(self.attr("_download_via_url"), file_path,
                                 effective_timeout * a.global("_URL_ATTEMPT_SHARE"));
  if (!data.is_none()) co_return data;
  // A spent budget is never passed on: 0 means no limit to the filesystem read.
  Ref remaining = deadline - call(a.global("time").attr("monotonic"));
  if (remaining <= 0) co_return none();
  co_return co_await await_call(self.attr("_read_via_filesystem"), file_path, remaining);
}

Co<Ref> read_via_filesystem(Args&, Ref& self, Ref& file_path, Ref& request_timeout) {
  Ref data = co_await py_await(call_method(self.attr("files"), "read", file_path, kw("format", "bytes"),
                                           kw("request_timeout", request_timeout)));
  // Copies another bytes-like object, such as a bytearray, into immutable bytes, so the caller
  // gets the same type as from the signed address. The call returns a new reference, which own
  // takes over.
  co_return own(PyBytes_FromObject(data.get()));
}

// ---- signed addresses: short-lived, and kept out of the logs ----

// How long a signed address stays valid: the attempt's limit in whole seconds, rounded up, at least
// 1; without a (finite) limit, the default download budget.
Ref signature_lifetime(Args& a, const Ref& limit) {
  bool bounded = !limit.is_none() && truthy(call(a.global("math").attr("isfinite"), limit));
  Ref seconds = call(a.global("math").attr("ceil"), bounded ? limit : a.global("DEFAULT_DOWNLOAD_TIMEOUT"));
  return seconds < 1 ? to_py(1) : seconds;
}

// The forms in which the signature of `url` can stand in a text: as written in the address, and
// decoded; none for an address without a signature.
Ref signature_forms(Args& a, const Ref& url) {
  Ref forms = new_list();
  Ref parse = a.global("urllib").attr("parse");
  Ref parts = iter(call_method(call(parse.attr("urlsplit"), url).attr("query"), "split", str("&")));
  while (Ref part = next(parts)) {
    Ref pieces = call_method(part, "partition", str("="));
    Ref value = pieces[Py_ssize_t(2)];
    if (!(pieces[Py_ssize_t(0)] == "signature") || !truthy(value)) continue;
    list_append(forms, value);
    Ref decoded = call(parse.attr("unquote"), value);
    if (!(decoded == value)) list_append(forms, decoded);
  }
  return forms;
}

// `text` with each of the signature forms replaced.
Ref hidden(const Ref& text, const Ref& forms) {
  Ref result = text;
  Ref each = iter(forms);
  while (Ref form = next(each)) result = call_method(result, "replace", form, str("[redacted]"));
  return result;
}

// Filter of the HTTP client's logger, which logs the full address of every request at INFO: the
// signatures of the addresses being fetched are replaced in its records.
Ref hide_signatures(Args& a, Ref& record) {
  Ref forms = list_to_tuple(a.global("_signatures"));
  if (PyTuple_GET_SIZE(forms.get()) == 0) return py_bool(true);
  Ref message = call_method(record, "getMessage");
  Ref redacted = hidden(message, forms);
  if (!(redacted == message)) {
    record.set_attr("msg", redacted);
    record.set_attr("args", tuple());
  }
  return py_bool(true);
}

// Hides the signature of `url` from the HTTP client's records until forget_signatures(mine).
void hide_signature(Args& a, const Ref& url, const Ref& mine) {
  Ref forms = signature_forms(a, url);
  call_method(mine, "extend", forms);
  call_method(a.global("_signatures"), "extend", forms);
  Ref http_logger = call(a.global("logging").attr("getLogger"), str("httpx"));
  call_method(http_logger, "addFilter", a.global("_hide_signatures"));
}

void forget_signatures(Args& a, const Ref& mine) {
  Ref registered = a.global("_signatures");
  Ref each = iter(mine);
  while (Ref form = next(each))
    if (contains(registered, form)) call_method(registered, "remove", form);
}

// The download address of the file, valid for the attempt's limit. A sandbox created without an
// access token refuses an expiration (InvalidArgumentException): its address is unsigned, and is
// asked for without one.
Ref download_address(Args& a, const Ref& sandbox, const Ref& file_path, const Ref& limit) {
  try {
    return call_method(sandbox, "download_url", file_path, kw("use_signature_expiration", signature_lifetime(a, limit)));
  } catch (Error& e) {
    if (!e.is(a.global("InvalidArgumentException"))) throw;
  }
  return call_method(sandbox, "download_url", file_path);
}

Co<Ref> download_via_url(Args& a, Ref& self, Ref& file_path, Ref& effective_timeout) {
  Ref& sandbox = a.keep(self.attr("sandbox"));
  if (sandbox.is_none() || !sandbox.has_attr("download_url")) co_return none();
  Ref& signatures = a.keep(new_list());
  // GET of the download address, redirects not followed (the client's default); its signature, if it
  // has one, is registered in `signatures` once the address is known.
  auto fetched = co_await capture([&]() -> Co<Ref> {
    Ref& url = a.keep(download_address(a, sandbox, file_path, effective_timeout));
    if (!PyUnicode_Check(url.get())) url = co_await py_await(url);
    hide_signature(a, url, signatures);
    Ref client = call(a.global("httpx").attr("AsyncClient"), kw("timeout", effective_timeout),
                      kw("verify", vorn::shared_ssl_context(a, "_ssl_context")));
    co_return co_await async_with(
        client, [&](const Ref& opened) -> Co<Ref> { co_return co_await py_await(call_method(opened, "get", url)); });
  });
  // The HTTP stack's error texts may hold the address.
  Ref failure = fetched.is_error() ? hidden(py_str(fetched.error()), signatures) : none();
  forget_signatures(a, signatures);
  if (fetched.caught()) {
    vorn::log(a, "warning", format("URL download failed for {}: {}", file_path, failure));
    co_return none();
  }
  Ref response = fetched.take();
  Ref status = response.attr("status_code");
  if (status == a.global("httpx").attr("codes").attr("OK")) co_return response.attr("content");
  vorn::log(a, "warning", format("URL download for {} returned status {}", file_path, status));
  co_return none();
}

Co<void> upload_files(Args& a, Ref& self, Ref& files, Ref& upload_dir) {
  vorn::span_attributes(a, {{"SANDBOX_ID", self.attr("sandbox_id")}});
  Ref& each = a.keep(iter(files));
  Ref& file = a.keep();
  while ((file = next(each))) {
    auto written = co_await capture([&]() -> Co<void> {
      Ref destination =
          call(a.global("build_upload_path"), file.attr("filename"), upload_dir, a.global("DEFAULT_UPLOAD_DIR"));
      co_await py_await(call_method(self.attr("files"), "write", destination, file.attr("data")));
    });
    if (written.caught())
      vorn::log(a, "warning", format("Failed to upload file {}: {}", file.attr("filename"), written.error()));
  }
}

}  // namespace

GLUE_MODULE(e2b) {
  m.doc("E2B code-interpreter backend: E2BSandbox runs code and shell commands in E2B cloud sandboxes.");
  m.import("asyncio");
  m.import("contextvars");
  m.import("logging");
  m.import("math");
  m.import("time");
  m.import("urllib.parse");
  guarded_imports(kImportMessage, [&] {
    m.import("httpx");
    m.from_import("e2b.exceptions", {"InvalidArgumentException", "RateLimitException", "SandboxNotFoundException",
                                     "SandboxNotRunningException", "TimeoutException", "is_sandbox_not_found_message"});
    m.from_import("e2b.sandbox.commands.command_handle", {"CommandExitException"});
    m.from_import("e2b.sandbox_async.commands.command", {"Commands"});
    m.from_import("e2b.sandbox_async.filesystem.filesystem", {"Filesystem"});
    m.from_import("e2b_code_interpreter", {"AsyncSandbox"});
    m.from_import("e2b_code_interpreter.exceptions", {"format_sandbox_killed_error"});
  });
  m.from_import("vorn_sandbox.code_interpreter.base", {"CodeInterpreterSandbox", "_ProvisioningTask"});
  m.from_import("vorn_sandbox.constants", {"DEFAULT_DOWNLOAD_TIMEOUT", "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS",
                                           "DEFAULT_UPLOAD_DIR", "DOWNLOAD_TIMEOUT_MESSAGE", "Language"});
  m.from_import("vorn_sandbox.errors", {"SandboxNotInitializedError", "SandboxStartError", "Stage"});
  m.from_import("vorn_sandbox.models", {"ExecutionResult", "ExecutionStatus", "SandboxFile"});
  m.from_import("vorn_sandbox.observability", {"SpanAttr", "SpanName", "set_current_span_attributes", "traced"});
  m.from_import("vorn_sandbox.utils", {"build_upload_path", "calculate_duration_ms", "create_with_retry",
                                       "resolve_sandbox_timeout", "resolve_timeout", "terminate_with_retry"});
  vorn::module_logger(m);
  m.set("_TERMINATE_FAILED", str("Failed to terminate E2B sandbox: {}"));
  m.set("_SANDBOX_ENDED", str("E2B sandbox is no longer running: {}"));
  m.set("_URL_ATTEMPT_SHARE", to_py(0.5));
  m.set("_signatures", new_list());  // of the signed addresses being fetched, in each form
  m.set("_ssl_context", none());  // (key, context) of the TLS context that download clients share
  m.def("_hide_signatures", {"record"}, hide_signatures,
        "Logging filter: the signatures of the signed addresses being fetched are replaced in the record.");

  m.def("_kill_abandoned", {"sandbox"}, kill_abandoned,
        "Kill a sandbox whose creation's caller gave up, with bounded retries; a failure is a warning.");

  auto traced = [&](Name span) { return vorn::tracer(m, span, "e2b"); };
  Ref python = m.get("Language").attr("PYTHON");
  m.cls("E2BSandbox", tuple(m.get("CodeInterpreterSandbox")))
      .doc("Code-interpreter sandbox backed by an E2B cloud sandbox; obtain a running one with ``await "
           "E2BSandbox.create(api_key=...)``.")
      .def("__init__", {"self", Param("language", python), Param("additional_packages", none())}, init)
      .def("_is_transient_create_error", {"cls", "exc"}, is_transient_create_error,
           "Whether a creation failure is one of E2B's cold-start failures: a provider or HTTP time-out, rate "
           "limiting, a refused or dropped connection.",
           {classmethod})
      .def("create",
           {"cls", "api_key", Param("domain", none()), Param("template", none()), Param("language", python),
            Param("additional_packages", none()), Param("sandbox_timeout", none()), Param("create_retries", to_py(3)),
            Param("create_backoff", to_py(2.0)), Param("ensure_default_template", py_bool(false)), varkw("kwargs")},
           create,
           "Start an E2B sandbox with bounded retries of transient failures and install ``additional_packages``; "
           "extra options go to every provider create call.",
           {classmethod, traced("CREATE")})
      .def("_create_once",
           {"cls", kwonly("api_key"), kwonly("domain"), kwonly("template"), kwonly("language"),
            kwonly("additional_packages"), kwonly("session_timeout"), varkw("kwargs")},
           create_once, "One creation attempt; a sandbox that started but did not finish initializing is killed.",
           {classmethod})
      .def("_rollback", {"sandbox"}, rollback, "Best-effort kill of a sandbox whose creation failed.", {staticmethod})
      .def("execute_code",
           {"self", "code", Param("timeout", none()), Param("files", none()), Param("upload_dir", none()),
            Param("env", none()), Param("on_stdout", none()), Param("on_stderr", none()), varkw("kwargs")},
           execute_code,
           "Run code in the sandbox's kernel, streaming output lines to the callbacks; failures and time-outs come "
           "back as results.",
           {traced("EXECUTE_CODE")})
      .def("_format_execution_error", {"error"}, format_execution_error,
           "The kernel error as text: its traceback, then its name and value.", {staticmethod})
      .def("execute_command", {"self", "cmd", kwonly("env", none()), kwonly("timeout", none())}, execute_command,
           "Run a shell command in the sandbox; a non-zero exit and a time-out come back as results.",
           {traced("EXECUTE_COMMAND")})
      .def("set_timeout", {"self", "seconds"}, set_timeout,
           "Extend the sandbox's session lifetime; a failure is logged, not raised.")
      .def("sandbox_id", {"self"}, sandbox_id, "E2B's identifier of the sandbox, or None without one.", {property})
      .def("reset_transport_singleton", {}, reset_transport_singleton,
           "Drop the E2B library's process-wide asynchronous transport, where it keeps one.", {staticmethod})
      .def("reset_transport", {"self"}, reset_transport, "Same as ``reset_transport_singleton``.")
      .def("terminate", {"self", kwonly("timeout", m.get("DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS"))}, terminate,
           "Kill the sandbox within the budget ``timeout``; the handles are dropped once the kill succeeded.",
           {traced("TERMINATE")})
      .def("download_file", {"self", "file_path", kwonly("timeout", m.get("DEFAULT_DOWNLOAD_TIMEOUT"))},
           download_file,
           "The file's bytes within the budget ``timeout``: the signed download address first, then the "
           "filesystem; None when both fail or time runs out.",
           {traced("DOWNLOAD")})
      .def("_read_file", {"self", "file_path", "effective_timeout"}, read_file,
           "Split the budget between the signed-address attempt and the filesystem read.")
      .def("_read_via_filesystem", {"self", "file_path", "request_timeout"}, read_via_filesystem,
           "The file's bytes through the sandbox filesystem interface.")
      .def("_download_via_url", {"self", "file_path", Param("effective_timeout", none())}, download_via_url,
           "The file's bytes from its signed download address, or None.")
      .def("_upload_files", {"self", "files", Param("upload_dir", none())}, upload_files,
           "Write each file into the upload directory; a failed file is logged and skipped.", {traced("UPLOAD")})
      .make();
}

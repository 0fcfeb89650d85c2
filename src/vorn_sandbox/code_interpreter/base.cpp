// vorn_sandbox.code_interpreter.base: CodeInterpreterSandbox, the contract of every
// code-interpreter backend, with the shared package-install flow.
#include "vorn_sandbox/code_interpreter/backend.hpp"

using namespace glue;

namespace {

// Validation comes first, then the base initializer, then the two fields the install flow reads.
// Only kwargs go up to the base class; language and additional_packages stay here.
void init(Args& a, Ref& self, Ref& language, Ref& additional_packages, Ref& kwargs) {
  // A string is itself a sequence, so "numpy" taken as a list would be five one-letter entries.
  // Checking ahead of the assignments means a refused value is never stored.
  vorn::refuse_text(additional_packages, "additional_packages", vorn::kPackages);
  call_star(super_attr(a, self.get(), "__init__"), tuple(), kwargs);
  self.set_attr("language", language);
  // None and an empty collection both become a new list for this instance, so later code needs
  // only a truthiness test. A non-empty value is stored as the object the caller gave.
  self.set_attr("additional_packages", truthy(additional_packages) ? additional_packages : new_list());
}

Ref result_detail(Args&, Ref&, Ref& result) {
  // The order is the preference: error wins over stderr, and an empty or None text is passed over.
  for (Ref text : {result.attr("error"), result.attr("stderr")})
    if (truthy(text)) return text;
  // Reached when both texts are empty. A status value of "error" with exit code 1 gives "error
  // (exit code 1)", so the install error still has some detail.
  return format("{} (exit code {})", result.attr("status").attr("value"), result.attr("exit_code"));
}

Ref message_template(Args& a, Name name) { return a.global("PackageInstallErrorMessage").attr(name); }

// An unsupported language is not an error: the sandbox stays usable without the packages. A failed
// install does raise, and the exception passes through to the awaiting backend.
Co<void> setup_python_channels(Args& a, Ref& self) {
  if (!truthy(call(a.global("supports_automatic_install"), self.attr("language")))) {
    // Logged even when no packages were requested; the message then leaves out the part about
    // dropped packages.
    vorn::log(a, "warning", call_method(self, "_non_python_skip_message"));
    co_return;
  }
  co_await await_method(self, "_install_additional_packages");
}

Ref non_python_skip_message(Args& a, Ref& self) {
  Ref language = self.attr("language");
  Ref packages = self.attr("additional_packages");
  Ref dropped = truthy(packages) ? format(message_template(a, "PACKAGES_DROPPED"), packages) : str("");
  // The template is filled by position: language, dropped-packages text, language again. The
  // middle argument is passed even when empty, so the second language keeps its place.
  return format(message_template(a, "NON_PYTHON_SKIPPED"), language, dropped, language);
}

// Does not check the language itself. BedrockAgentCoreSandbox awaits it directly, without
// _setup_python_channels, because its constructor has already rejected anything but Python.
Co<void> install_additional_packages(Args& a, Ref& self) {
  Ref packages = self.attr("additional_packages");
  // With nothing to install, no code is run in the sandbox at all.
  if (!truthy(packages)) co_return;
  Ref code = call(a.global("get_install_code"), self.attr("language"), packages);
  // Must be awaited in the task that runs the start. Bedrock's execute_code calls _ensure_started,
  // which lets the start's own task straight through but makes any other task wait; an install
  // moved to another task would wait for a start that is waiting for the install. The explicit
  // timeout replaces the shorter default for ordinary runs.
  Ref result = co_await await_method(self, "execute_code", code, kw("timeout", a.global("DEFAULT_INSTALL_TIMEOUT")));
  // execute_code reports a failed run in its result instead of raising, so without this check a
  // failed install would look like a success.
  call_method(self, "_raise_if_failed", result);
}

void raise_if_failed(Args& a, Ref& self, Ref& result) {
  // Compares by identity with the enum member, so ERROR and TIMEOUT both fall through to the
  // raise, and so would a plain string equal to the member's value.
  if (result.attr("status").is(a.global("ExecutionStatus").attr("SUCCESS"))) return;
  Ref message = format(message_template(a, "INSTALL_FAILED"), self.attr("additional_packages"),
                       call_method(self, "_detail", result));
  // The stage tells a caller that the package install failed, not the creation of the sandbox.
  raise(call(a.global("SandboxExecutionError"), message, kw("stage", a.global("Stage").attr("PACKAGE_INSTALL"))));
}

void reset_transport(Args&, Ref&) {}

// _ProvisioningTask.cancel(msg=None)
Ref provisioning_cancel(Args& a, Ref& self, Ref& msg) {
  bool guarded = truthy(self.attr("_guarded")) && !truthy(self.attr("_forced"));
  // With the loop running, or the task unguarded or already forced, this is an ordinary
  // cancellation. Only a guarded task on a stopped loop is deferred.
  if (!guarded || truthy(call_method(call_method(self, "get_loop"), "is_running"))) return vorn::task_cancel(self, msg);
  if (truthy(call_method(self, "done"))) return py_bool(false);
  // Arms one timer however often cancel is called, so a repeated call does not extend the wait.
  // The timer can fire only once the loop runs again, as it does while asyncio.run gathers the
  // cancelled tasks. Bedrock's start reads _deferred after its rollback and then ends as
  // cancelled.
  if (!truthy(self.attr("_deferred"))) {
    self.set_attr("_deferred", py_bool(true));
    call_method(call_method(self, "get_loop"), "call_later", a.global("DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS"),
                self.attr("_force_cancel"), msg);
  }
  // True means the request was accepted, as with Task.cancel; nothing has been thrown into the
  // task yet.
  return py_bool(true);
}

// _ProvisioningTask._force_cancel(msg): the wait of a deferred cancellation ran out.
void provisioning_force_cancel(Args&, Ref& self, Ref& msg) {
  // The timer is not withdrawn when the task finishes in time, so it may find the task done.
  if (truthy(call_method(self, "done"))) return;
  // Set before cancelling, so that a later cancel is no longer held back by _guarded, even on a
  // stopped loop.
  self.set_attr("_forced", py_bool(true));
  vorn::task_cancel(self, msg);
}

}  // namespace

// Order matters: the imports bind the names that the logger and class definitions below read at
// once through m.get.
GLUE_MODULE(base) {
  m.doc("Extended sandbox interface for backends supporting shell commands and lifecycle control.");
  m.import("asyncio");
  m.from_import("abc", {"abstractmethod"});
  m.from_import("collections.abc", {"Callable"});
  m.from_import("pemlo_core.logging", {"LoggerManager"});
  m.from_import("vorn_sandbox.base", {"BaseSandbox"});
  // The functions above look such names up when they run, so a missing one shows only on its own
  // path, such as DEFAULT_INSTALL_TIMEOUT at the first install.
  m.from_import("vorn_sandbox.constants", {"DEFAULT_INSTALL_TIMEOUT", "DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS", "Language",
                                           "PackageInstallErrorMessage"});
  m.from_import("vorn_sandbox.errors", {"SandboxExecutionError", "Stage"});
  m.from_import("vorn_sandbox.models", {"ExecutionResult", "ExecutionStatus", "SandboxFile"});
  m.from_import("vorn_sandbox.utils", {"get_install_code", "supports_automatic_install"});
  m.set("logger", call_method(call(m.get("LoggerManager")), "get_logger", m.name));

  // The flags are class-level defaults, so a new task reads false until one is set on the
  // instance. _running is a single set shared through the class. Bedrock's start clears _guarded
  // around its package install, where a cancellation may act at once, and sets it again for the
  // rollback.
  m.cls("_ProvisioningTask", tuple(m.get("asyncio").attr("Task")))
      .doc("The task of a provider call that makes a sandbox or a session, and owns it until its caller takes "
           "it. A caller that gives up leaves it to finish and dispose of what it made; while it is guarded, a "
           "cancellation sent from outside the running loop (the shutdown of asyncio.run) waits for the guarded "
           "work, at most the kill budget.")
      .attr("_guarded", py_bool(false))
      .attr("_unwanted", py_bool(false))
      .attr("_deferred", py_bool(false))
      .attr("_forced", py_bool(false))
      .attr("_running", own(PySet_New(nullptr)))
      .def("cancel", {"self", Param("msg", none())}, provisioning_cancel,
           "Cancel the task, or, while it is guarded and the loop is not running, once its guarded work is done.")
      .def("_force_cancel", {"self", "msg"}, provisioning_force_cancel,
           "Cancel a task whose deferred cancellation waited the whole kill budget.")
      .make();

  // The install steps call each other through self, so a backend can override one and keep the
  // rest.
  m.cls("CodeInterpreterSandbox", tuple(m.get("BaseSandbox")))
      .doc("Sandbox contract for code-interpreter backends: code and shell execution, session lifetime and the "
           "shared package installation.\n\n"
           "A backend implements execute_code, execute_command, set_timeout, sandbox_id, terminate and "
           "download_file. Failed or timed-out executions are returned as an ExecutionResult with status ERROR or "
           "TIMEOUT, never raised; only a missing sandbox raises (SandboxNotInitializedError). Timeouts are "
           "seconds: None means the default (30 s), zero or less means no limit. Once a new sandbox is ready the "
           "backend awaits _setup_python_channels() to install additional_packages through its own execute_code, "
           "and tears the sandbox down if that raises.\n\n"
           "language: the sandbox's language as given (default Language.PYTHON).\n"
           "additional_packages: pip requirement strings installed when the sandbox is ready (a list, never a "
           "single string).")
      .def("__init__",
           {"self", Param("language", m.get("Language").attr("PYTHON")), Param("additional_packages", none()),
            varkw("kwargs")},
           init)
      .def("_detail", {"self", "result"}, result_detail, "The most informative failure text of an execution result.")
      .def("_setup_python_channels", {"self"}, setup_python_channels,
           "Install ``additional_packages``, or warn once for a language without an automatic installer.")
      .def("_non_python_skip_message", {"self"}, non_python_skip_message,
           "The warning logged when the language has no automatic installer.")
      .def("_install_additional_packages", {"self"}, install_additional_packages,
           "Install ``additional_packages`` through this sandbox's own ``execute_code``.")
      .def("_raise_if_failed", {"self", "result"}, raise_if_failed,
           "Raise ``SandboxExecutionError`` when the install did not succeed.")
      .abstract("execute_code",
                {"self", "code", Param("timeout", none()), Param("files", none()), Param("upload_dir", none()),
                 Param("on_stdout", none()), Param("on_stderr", none()), varkw("kwargs")},
                FnKind::Async,
                "Execute code in the sandbox's code-execution session and return an ExecutionResult.\n\n"
                "timeout: seconds; None for the default of 30 s, zero or less for no limit. files: SandboxFile "
                "records uploaded first, into upload_dir or the backend's default directory; a file that fails to "
                "upload is skipped. on_stdout / on_stderr: called with each line of output as it streams (a "
                "backend that cannot stream never calls them). Extra keyword options are accepted and ignored.\n"
                "A kernel error, a failure of the call and a timeout are returned as ERROR or TIMEOUT results; "
                "SandboxNotInitializedError is raised when there is no live sandbox.")
      .abstract("execute_command", {"self", "cmd", kwonly("env", none()), kwonly("timeout", none())}, FnKind::Async,
                "Execute the shell command cmd in the sandbox and return an ExecutionResult.\n\n"
                "env: variables set for this command only. timeout: seconds; None for the default of 30 s, zero "
                "or less for no limit. A non-zero exit, a failure of the call and a timeout are returned as ERROR "
                "or TIMEOUT results; SandboxNotInitializedError is raised when there is no live sandbox.")
      .abstract("set_timeout", {"self", "seconds"}, FnKind::Async,
                "Renew or adjust the sandbox's session lifetime to `seconds` (whole seconds). Best-effort: it never "
                "raises, and a backend that cannot change the lifetime does nothing.")
      .abstract("sandbox_id", {"self"}, FnKind::Sync,
                "Provider identifier of the running sandbox or session, or None before it started.", {property})
      .def("reset_transport", {"self"}, reset_transport,
           "Clear transport state a provider library keeps across sandboxes; no effect unless overridden.")
      .make();
}

// vorn_sandbox.code_interpreter.base: CodeInterpreterSandbox, the contract of every
// code-interpreter backend, with the shared package-install flow.
#include "glue/glue.hpp"

using namespace glue;

namespace {

Ref init(Args& a) {
  Ref self = a["self"];
  call_star(super_attr(a, self.get(), "__init__"), tuple(), a["kwargs"]);
  self.set_attr(GLUE_ID("language"), a["language"]);
  Ref packages = a["additional_packages"];
  self.set_attr(GLUE_ID("additional_packages"), truthy(packages) ? packages : new_list());
  return none();
}

Ref result_detail(Args& a) {
  Ref result = a["result"];
  for (PyObject* field : {GLUE_ID("error"), GLUE_ID("stderr")})
    if (Ref text = result.attr(field); truthy(text)) return text;
  Ref status = result.attr(GLUE_ID("status")).attr(GLUE_ID("value"));
  return own(PyUnicode_FromFormat("%S (exit code %S)", status.get(), result.attr(GLUE_ID("exit_code")).get()));
}

Ref message_template(Args& a, Name name) { return GLOBAL(a, "PackageInstallErrorMessage").attr(name); }

Co<Ref> setup_python_channels(Args& a) {
  Ref self = a["self"];
  if (!truthy(call(GLOBAL(a, "supports_automatic_install"), self.attr(GLUE_ID("language"))))) {
    Ref message = call_method(self, GLUE_ID("_non_python_skip_message"));
    call_method(GLOBAL(a, "logger"), GLUE_ID("warning"), message);
    co_return none();
  }
  co_await py_await(call_method(self, GLUE_ID("_install_additional_packages")));
  co_return none();
}

Ref non_python_skip_message(Args& a) {
  Ref self = a["self"];
  Ref language = self.attr(GLUE_ID("language"));
  Ref packages = self.attr(GLUE_ID("additional_packages"));
  Ref dropped = truthy(packages) ? call_method(message_template(a, "PACKAGES_DROPPED"), GLUE_ID("format"), packages)
                                 : str("");
  return call_method(message_template(a, "NON_PYTHON_SKIPPED"), GLUE_ID("format"), language, dropped, language);
}

Co<Ref> install_additional_packages(Args& a) {
  Ref self = a["self"];
  Ref packages = self.attr(GLUE_ID("additional_packages"));
  if (!truthy(packages)) co_return none();
  Ref code = call(GLOBAL(a, "get_install_code"), self.attr(GLUE_ID("language")), packages);
  Ref result = co_await py_await(
      call_method(self, GLUE_ID("execute_code"), code, KW("timeout", GLOBAL(a, "DEFAULT_INSTALL_TIMEOUT"))));
  call_method(self, GLUE_ID("_raise_if_failed"), result);
  co_return none();
}

Ref raise_if_failed(Args& a) {
  Ref self = a["self"];
  Ref result = a["result"];
  if (result.attr(GLUE_ID("status")).is(GLOBAL(a, "ExecutionStatus").attr(GLUE_ID("SUCCESS")))) return none();
  Ref message = call_method(message_template(a, "INSTALL_FAILED"), GLUE_ID("format"),
                            self.attr(GLUE_ID("additional_packages")), call_method(self, GLUE_ID("_detail"), result));
  raise(call(GLOBAL(a, "SandboxExecutionError"), message,
             KW("stage", GLOBAL(a, "Stage").attr(GLUE_ID("PACKAGE_INSTALL")))));
}

Co<Ref> not_implemented_async(Args&) {
  raise(PyExc_NotImplementedError);
  co_return none();
}

Ref not_implemented(Args&) { raise(PyExc_NotImplementedError); }

Ref reset_transport(Args&) { return none(); }

}  // namespace

GLUE_MODULE(base) {
  m.doc("Extended sandbox interface for backends supporting shell commands and lifecycle control.");
  m.from_import("abc", {"abstractmethod"});
  m.from_import("collections.abc", {"Callable"});
  m.from_import("pemlo_core.logging", {"LoggerManager"});
  m.from_import("vorn_sandbox.base", {"BaseSandbox"});
  m.from_import("vorn_sandbox.constants", {"DEFAULT_INSTALL_TIMEOUT", "Language", "PackageInstallErrorMessage"});
  m.from_import("vorn_sandbox.errors", {"SandboxExecutionError", "Stage"});
  m.from_import("vorn_sandbox.models", {"ExecutionResult", "ExecutionStatus", "SandboxFile"});
  m.from_import("vorn_sandbox.utils", {"get_install_code", "supports_automatic_install"});
  m.set("logger", call_method(call(m.get("LoggerManager")), "get_logger", m.name));

  m.cls("CodeInterpreterSandbox", tuple(m.get("BaseSandbox")))
      .doc("Sandbox contract for code-interpreter backends: code and shell execution, session lifetime and the "
           "shared package installation.")
      .def("__init__",
           {"self", Param("language", m.get("Language").attr("PYTHON")), Param("additional_packages", none()),
            varkw("kwargs")},
           init)
      .def("_detail", {"self", "result"}, result_detail, "The most informative failure text of an execution result.")
      .def_async("_setup_python_channels", {"self"}, setup_python_channels,
                 "Install ``additional_packages``, or warn once for a language without an automatic installer.")
      .def("_non_python_skip_message", {"self"}, non_python_skip_message,
           "The warning logged when the language has no automatic installer.")
      .def_async("_install_additional_packages", {"self"}, install_additional_packages,
                 "Install ``additional_packages`` through this sandbox's own ``execute_code``.")
      .def("_raise_if_failed", {"self", "result"}, raise_if_failed,
           "Raise ``SandboxExecutionError`` when the install did not succeed.")
      .abstract_async("execute_code",
                      {"self", "code", Param("timeout", none()), Param("files", none()), Param("upload_dir", none()),
                       Param("on_stdout", none()), Param("on_stderr", none()), varkw("kwargs")},
                      not_implemented_async, "Execute code in the sandbox's code-execution session.")
      .abstract_async("execute_command", {"self", "cmd", kwonly("env", none()), kwonly("timeout", none())},
                      not_implemented_async, "Execute a shell command in the sandbox.")
      .abstract_async("set_timeout", {"self", "seconds"}, not_implemented_async,
                      "Renew or adjust the sandbox's session lifetime.")
      .property("sandbox_id", not_implemented, "Provider identifier of the running sandbox, or None before start.",
                true)
      .def("reset_transport", {"self"}, reset_transport,
           "Clear transport state a provider library keeps across sandboxes; no effect unless overridden.")
      .make();
}

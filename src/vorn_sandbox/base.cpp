// vorn_sandbox.base: BaseSandbox, the abstract root of every sandbox backend.
#include "vorn_sandbox/common.hpp"

using namespace glue;

namespace {

// Extra keyword options are accepted and ignored.
void init(Args& a, Ref& self, Ref&) { call(super_attr(a, self.get(), "__init__")); }

Ref is_transient_create_error(Args&, Ref&, Ref& exc) {
  return py_bool(isinstance(exc, PyExc_TimeoutError) || isinstance(exc, PyExc_ConnectionError));
}

// Starts the teardown shielded and waits for it at most `timeout` seconds;
// its errors, the expiry of the wait and a cancellation of the waiting task
// are swallowed so that the caller can re-raise its own failure.
Co<void> shielded_rollback(Args& a, Ref& teardown, Ref& timeout) {
  Ref asyncio = a.global("asyncio");
  Ref waiting;
  try {
    waiting = call(asyncio.attr("wait_for"), call(asyncio.attr("shield"), teardown), kw("timeout", timeout));
  } catch (Error&) {
    co_return;
  }
  auto waited = co_await capture(py_await(std::move(waiting)));
  if (!waited.ok() && !waited.is_error() && !waited.cancelled()) waited.raise();
}

}  // namespace

GLUE_MODULE(base) {
  m.doc("Base class defining the generic Sandbox interface for sandbox environments.");
  // Needed only by the rollback, which runs on an event loop: asyncio is
  // bound when first used, keeping the package root cheap to import.
  m.lazy_import("asyncio");
  m.import("contextlib");
  m.from_import("abc", {"ABC", "abstractmethod"});
  m.from_import("collections.abc", {"Coroutine"});
  m.from_import("typing", {"Any"});
  m.from_import("pemlo_core.logging", {"LoggerManager"});
  m.from_import("vorn_sandbox.constants", {"DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS", "DEFAULT_DOWNLOAD_TIMEOUT"});
  m.set("logger", call_method(call(m.get("LoggerManager")), "get_logger", m.name));

  const Ref kill_timeout = m.get("DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS");
  m.cls("BaseSandbox", tuple(m.get("ABC")))
      .doc("Abstract root of every sandbox backend: creation-retry classification, termination and file transfer.")
      .def("__init__", {"self", varkw("kwargs")}, init)
      .def("_is_transient_create_error", {"cls", "exc"}, is_transient_create_error,
           "Whether a sandbox-creation failure is transient and worth retrying.", {classmethod})
      .def("_shielded_rollback", {"teardown", kwonly("timeout", kill_timeout)}, shielded_rollback,
           "Run a provider's teardown coroutine so re-cancellation cannot leak the sandbox.", {staticmethod})
      .abstract("terminate", {"self", kwonly("timeout", kill_timeout)}, FnKind::Async,
                "Terminate the sandbox environment and clean up resources.\n\n"
                "timeout: the teardown budget in seconds (10 by default), which must be positive. Without a live "
                "sandbox it returns at once. A kill that fails within the budget raises SandboxTerminateError (stage "
                "\"terminate\", the provider's error as its cause) and the backend keeps its handle, so that "
                "terminate can be called again.")
      .abstract("download_file", {"self", "file_path", kwonly("timeout", m.get("DEFAULT_DOWNLOAD_TIMEOUT"))},
                FnKind::Async,
                "Download file content from the sandbox: the file's bytes, or None when the transfer failed or ran "
                "out of time (30 s by default). SandboxNotInitializedError is raised when there is no live sandbox.")
      .make();
}

// The package root: the provider-neutral import surface.
#include "glue/glue.hpp"

// Binds the base class and the error types at once and registers the model records for lookup on
// first use, so that callers can import them from one place. No backend module is imported by this
// code, so a provider library is not needed for it.
GLUE_MODULE(vorn_sandbox) {
  m.doc("Vorn Sandbox — provider-agnostic sandbox lifecycle, code execution and template building.");
  m.from_import("vorn_sandbox.base", {"BaseSandbox"});
  m.from_import("vorn_sandbox.errors",
                {"CodeInterpreterError", "SandboxExecutionError", "SandboxNotInitializedError", "SandboxStartError",
                 "SandboxTerminateError", "Stage", "TemplateBuildError"});
  // The records are made when first used (see vorn_sandbox.models).
  glue::import("vorn_sandbox.models");
  m.lazy_from_import("vorn_sandbox.models", {"CommandResult", "ExecutionResult", "ExecutionStatus", "SandboxFile",
                                             "WorkspaceFileWriteRequest", "WorkspaceFileWriteResult"});
  // These names match the ones bound above one for one, so a new export has to be added in both
  // places.
  m.all({"BaseSandbox", "CommandResult", "CodeInterpreterError", "ExecutionResult", "ExecutionStatus",
         "SandboxExecutionError", "SandboxFile", "SandboxNotInitializedError", "SandboxStartError",
         "SandboxTerminateError", "Stage", "TemplateBuildError", "WorkspaceFileWriteRequest",
         "WorkspaceFileWriteResult"});
}

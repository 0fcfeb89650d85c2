// The code-interpreter capability package: the contract, the workspace
// primitives and the error types. Backends are imported from their own modules.
#include "glue/glue.hpp"

GLUE_MODULE(code_interpreter) {
  m.doc("Code-interpreter sandboxes: the backend contract and the provider-neutral workspace primitives.");
  m.from_import("vorn_sandbox.base", {"BaseSandbox"});
  m.from_import("vorn_sandbox.code_interpreter.base", {"CodeInterpreterSandbox"});
  m.from_import("vorn_sandbox.code_interpreter.primitives", {"run_workspace_command", "write_workspace_file"});
  m.from_import("vorn_sandbox.errors",
                {"CodeInterpreterError", "SandboxExecutionError", "SandboxNotInitializedError", "SandboxStartError",
                 "SandboxTerminateError", "Stage", "TemplateBuildError"});
  m.all({"BaseSandbox", "CodeInterpreterError", "CodeInterpreterSandbox", "SandboxExecutionError",
         "SandboxNotInitializedError", "SandboxStartError", "SandboxTerminateError", "Stage", "TemplateBuildError",
         "run_workspace_command", "write_workspace_file"});
}

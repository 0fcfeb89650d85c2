from vorn_sandbox.base import BaseSandbox as BaseSandbox
from vorn_sandbox.code_interpreter.base import CodeInterpreterSandbox as CodeInterpreterSandbox
from vorn_sandbox.code_interpreter.primitives import (
    run_workspace_command as run_workspace_command,
    write_workspace_file as write_workspace_file,
)
from vorn_sandbox.errors import (
    CodeInterpreterError as CodeInterpreterError,
    SandboxExecutionError as SandboxExecutionError,
    SandboxNotInitializedError as SandboxNotInitializedError,
    SandboxStartError as SandboxStartError,
    SandboxTerminateError as SandboxTerminateError,
    Stage as Stage,
    TemplateBuildError as TemplateBuildError,
)

__all__ = [
    "BaseSandbox",
    "CodeInterpreterError",
    "CodeInterpreterSandbox",
    "SandboxExecutionError",
    "SandboxNotInitializedError",
    "SandboxStartError",
    "SandboxTerminateError",
    "Stage",
    "TemplateBuildError",
    "run_workspace_command",
    "write_workspace_file",
]

from vorn_sandbox.base import BaseSandbox as BaseSandbox
from vorn_sandbox.errors import (
    CodeInterpreterError as CodeInterpreterError,
    SandboxExecutionError as SandboxExecutionError,
    SandboxNotInitializedError as SandboxNotInitializedError,
    SandboxStartError as SandboxStartError,
    SandboxTerminateError as SandboxTerminateError,
    Stage as Stage,
    TemplateBuildError as TemplateBuildError,
)
from vorn_sandbox.models import (
    CommandResult as CommandResult,
    ExecutionResult as ExecutionResult,
    ExecutionStatus as ExecutionStatus,
    SandboxFile as SandboxFile,
    WorkspaceFileWriteRequest as WorkspaceFileWriteRequest,
    WorkspaceFileWriteResult as WorkspaceFileWriteResult,
)

__all__ = [
    "BaseSandbox",
    "CommandResult",
    "CodeInterpreterError",
    "ExecutionResult",
    "ExecutionStatus",
    "SandboxExecutionError",
    "SandboxFile",
    "SandboxNotInitializedError",
    "SandboxStartError",
    "SandboxTerminateError",
    "Stage",
    "TemplateBuildError",
    "WorkspaceFileWriteRequest",
    "WorkspaceFileWriteResult",
]

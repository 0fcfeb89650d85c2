from enum import Enum
from typing import Self

from pydantic import BaseModel, PositiveInt

__all__ = [
    "CommandResult",
    "ExecutionResult",
    "ExecutionStatus",
    "SandboxFile",
    "WorkspaceFileWriteRequest",
    "WorkspaceFileWriteResult",
]

class ExecutionStatus(Enum):
    SUCCESS = "success"
    ERROR = "error"
    TIMEOUT = "timeout"

class SandboxFile(BaseModel):
    filename: str
    data: bytes
    @classmethod
    def from_bytes(cls, data: bytes, filename: str) -> Self: ...

class ExecutionResult(BaseModel):
    status: ExecutionStatus
    code: str = ""
    stdout: str = ""
    stderr: str = ""
    text: str = ""
    error: str = ""
    exit_code: int = 0
    duration_ms: int | None = None
    @classmethod
    def create(
        cls,
        status: ExecutionStatus,
        code: str,
        stdout: str = "",
        stderr: str = "",
        error: str = "",
        duration_ms: int | None = None,
    ) -> Self: ...

class WorkspaceFileWriteRequest(BaseModel, frozen=True):
    data: bytes
    max_bytes: PositiveInt
    overwrite: bool = False
    relative_path: str

class WorkspaceFileWriteResult(BaseModel, frozen=True):
    bytes_written: int
    duration_ms: int | None = None
    overwritten: bool
    path: str

class CommandResult(BaseModel, frozen=True):
    argv: tuple[str, ...]
    duration_ms: int | None = None
    error: str = ""
    exit_code: int | None = None
    status: ExecutionStatus
    stderr: str = ""
    stderr_byte_count: int
    stderr_captured_byte_count: int
    stderr_truncated: bool
    stderr_byte_count_complete: bool = True
    stdout: str = ""
    stdout_byte_count: int
    stdout_captured_byte_count: int
    stdout_truncated: bool
    stdout_byte_count_complete: bool = True
    timed_out: bool = False

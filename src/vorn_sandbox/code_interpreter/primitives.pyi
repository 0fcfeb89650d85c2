from vorn_sandbox.code_interpreter.base import CodeInterpreterSandbox
from vorn_sandbox.models import CommandResult, WorkspaceFileWriteRequest, WorkspaceFileWriteResult

__all__ = ["run_workspace_command", "write_workspace_file"]

# A cancellation of either call (an asyncio.timeout around it included) terminates the sandbox.
async def run_workspace_command(
    sandbox: CodeInterpreterSandbox,
    argv: list[str] | tuple[str, ...],
    *,
    cwd_components: tuple[str, ...] | list[str] | None = None,
    env: dict[str, str] | None = None,
    env_allowlist: list[str] | tuple[str, ...] = (),
    timeout: float | None = 30.0,
    max_output_bytes: int = 1048576,
    workspace_root: str | None = None,
) -> CommandResult: ...
async def write_workspace_file(
    sandbox: CodeInterpreterSandbox, request: WorkspaceFileWriteRequest, *, workspace_root: str | None = None
) -> WorkspaceFileWriteResult: ...

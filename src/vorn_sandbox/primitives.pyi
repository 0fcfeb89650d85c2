from typing import Any

from vorn_sandbox.models import CommandResult, WorkspaceFileWriteResult

def build_command_payload(
    argv: list[str],
    *,
    cwd_components: tuple[str, ...] | list[str] | None,
    env: dict[str, str] | None,
    env_allowlist: list[str],
    max_output_bytes: int,
    timeout: float | None,
    workspace_root: str | None,
) -> dict[str, Any]: ...
def build_file_write_payload(
    relative_path: str, data: bytes, *, max_bytes: int, overwrite: bool, workspace_root: str | None
) -> dict[str, Any]: ...
def runner_bootstrap(request: dict[str, Any]) -> str: ...
def parse_command_response(argv: tuple[str, ...], response: dict[str, Any]) -> CommandResult: ...
def parse_write_response(path: str, response: dict[str, Any]) -> WorkspaceFileWriteResult: ...

from collections.abc import Callable
from datetime import timedelta
from typing import Any, Self

from e2b import AsyncSandbox
from e2b.sandbox_async.commands.command import Commands
from e2b.sandbox_async.filesystem.filesystem import Filesystem

from vorn_sandbox.code_interpreter.base import CodeInterpreterSandbox
from vorn_sandbox.constants import (
    DEFAULT_DOWNLOAD_TIMEOUT,
    DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS,
    DEFAULT_UPLOAD_DIR,
    DOWNLOAD_TIMEOUT_MESSAGE,
)
from vorn_sandbox.models import ExecutionResult, SandboxFile

class E2BSandbox(CodeInterpreterSandbox):
    # The handle is an e2b_code_interpreter.AsyncSandbox, a subclass of e2b's.
    sandbox: AsyncSandbox | None
    files: Filesystem | None
    commands: Commands | None
    def __init__(self, language: str = ..., additional_packages: list[str] | None = None) -> None: ...
    @classmethod
    def _is_transient_create_error(cls, exc: BaseException) -> bool: ...
    @classmethod
    async def create(
        cls,
        api_key: str,
        domain: str | None = None,
        template: str | None = None,
        language: str = ...,
        additional_packages: list[str] | None = None,
        sandbox_timeout: float | timedelta | None = None,
        create_retries: int = 3,
        create_backoff: float = 2.0,
        ensure_default_template: bool = False,
        **kwargs: Any,
    ) -> Self: ...
    @classmethod
    async def _create_once(
        cls,
        *,
        api_key: str,
        domain: str | None,
        template: str | None,
        language: str,
        additional_packages: list[str] | None,
        session_timeout: int,
        **kwargs: Any,
    ) -> Self: ...
    @staticmethod
    async def _rollback(sandbox: Any) -> None: ...
    async def execute_code(  # type: ignore[override]  # env stands fifth, before the callbacks
        self,
        code: str,
        timeout: float | None = None,
        files: list[SandboxFile] | None = None,
        upload_dir: str | None = None,
        env: dict[str, str] | None = None,
        on_stdout: Callable[[str], Any] | None = None,
        on_stderr: Callable[[str], Any] | None = None,
        **kwargs: Any,
    ) -> ExecutionResult: ...
    @staticmethod
    def _format_execution_error(error: Any) -> str: ...
    async def execute_command(
        self, cmd: str, *, env: dict[str, str] | None = None, timeout: float | None = None
    ) -> ExecutionResult: ...
    async def set_timeout(self, seconds: int) -> None: ...
    @property
    def sandbox_id(self) -> str | None: ...
    @staticmethod
    def reset_transport_singleton() -> None: ...
    def reset_transport(self) -> None: ...
    async def terminate(self, *, timeout: float = 10) -> None: ...
    async def download_file(self, file_path: str, *, timeout: float = 30) -> bytes | None: ...
    async def _read_file(self, file_path: str, effective_timeout: float | None) -> bytes | None: ...
    async def _read_via_filesystem(self, file_path: str, request_timeout: float) -> bytes: ...
    async def _download_via_url(self, file_path: str, effective_timeout: float | None = None) -> bytes | None: ...
    async def _upload_files(self, files: list[SandboxFile], upload_dir: str | None = None) -> None: ...

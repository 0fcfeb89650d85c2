from collections.abc import Callable, Mapping
from datetime import timedelta
from typing import Any

from vorn_sandbox.code_interpreter.base import CodeInterpreterSandbox
from vorn_sandbox.constants import (
    DEFAULT_DOWNLOAD_TIMEOUT,
    DEFAULT_INSTALL_TIMEOUT,
    DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS,
    DEFAULT_SANDBOX_TIMEOUT,
    DOWNLOAD_TIMEOUT_MESSAGE,
)
from vorn_sandbox.constants import BedrockAgentCoreSandboxContentType as ContentType
from vorn_sandbox.constants import BedrockAgentCoreSandboxErrorMessage as ErrorMessage
from vorn_sandbox.constants import BedrockAgentCoreSandboxField as Field
from vorn_sandbox.constants import BedrockAgentCoreSandboxOperation as Operation
from vorn_sandbox.constants import BedrockClientConfig as ClientConfig
from vorn_sandbox.models import ExecutionResult, SandboxFile

SESSION_START_TIMEOUT: float
_shared_session_parts: dict[str, Any]

def _is_transient_start_error(exc: BaseException) -> bool: ...

class BedrockAgentCoreSandbox(CodeInterpreterSandbox):
    region: str
    # An aioboto3.Session; aioboto3 ships no type information.
    aioboto3_session: Any
    session_timeout: int
    _client: Any
    _client_context: Any
    _session_id: str | None
    _is_started: bool
    def __init__(
        self,
        region: str = "us-east-1",
        aws_access_key_id: str | None = None,
        aws_secret_access_key: str | None = None,
        aws_session_token: str | None = None,
        language: str = ...,
        session_timeout: float | timedelta | None = None,
        sandbox_timeout: float | timedelta | None = None,
        aioboto3_session_kwargs: Mapping[str, Any] | None = None,
        additional_packages: list[str] | None = None,
    ) -> None: ...
    def _warn_if_session_outlived_by_install(self) -> None: ...
    async def _ensure_started(self) -> None: ...
    async def _start_session(self) -> None: ...
    async def execute_code(
        self,
        code: str,
        timeout: float | None = None,
        files: list[SandboxFile] | None = None,
        upload_dir: str | None = None,
        on_stdout: Callable[[str], Any] | None = None,
        on_stderr: Callable[[str], Any] | None = None,
        **kwargs: Any,
    ) -> ExecutionResult: ...
    async def execute_command(
        self, cmd: str, *, env: dict[str, str] | None = None, timeout: float | None = None
    ) -> ExecutionResult: ...
    async def set_timeout(self, seconds: int) -> None: ...
    @property
    def sandbox_id(self) -> str | None: ...
    async def _parse_execution_response(self, response: Mapping[str, Any]) -> tuple[str, str, str]: ...
    async def _upload_files(self, files: list[SandboxFile], upload_dir: str | None = None) -> None: ...
    async def download_file(self, file_path: str, *, timeout: float | None = 30) -> bytes | None: ...
    async def _read_file(self, file_path: str) -> bytes | None: ...
    @staticmethod
    async def _close_stream(response: Mapping[str, Any]) -> None: ...
    def _extract_image_data(self, content_item: Mapping[str, Any]) -> bytes | None: ...
    def _extract_resource_data(self, content_item: Mapping[str, Any]) -> bytes | None: ...
    async def _parse_file_response(self, response_stream: Mapping[str, Any]) -> bytes | None: ...
    async def terminate(self, *, timeout: float = 10) -> None: ...

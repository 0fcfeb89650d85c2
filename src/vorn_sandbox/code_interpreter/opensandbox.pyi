import ssl
from collections.abc import Awaitable, Callable
from typing import Any

from code_interpreter import CodeInterpreter
from opensandbox import Sandbox

from vorn_sandbox.code_interpreter.base import CodeInterpreterSandbox
from vorn_sandbox.constants import DEFAULT_DOWNLOAD_TIMEOUT, DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS, DOWNLOAD_TIMEOUT_MESSAGE
from vorn_sandbox.models import ExecutionResult, SandboxFile

_SSL_CONTEXT: tuple[tuple[Any, ...], ssl.SSLContext] | None

def _new_jupyter_token() -> str: ...
def _to_async_handler(callback: Callable[[str], Any] | None) -> Callable[[Any], Awaitable[None]] | None: ...
async def _teardown_sandbox(sandbox: Sandbox, *, interpreter: CodeInterpreter | None = None) -> None: ...

class OpenSandbox(CodeInterpreterSandbox):
    _sandbox: Sandbox | None
    _interpreter: CodeInterpreter | None
    def __init__(self, language: str = ..., additional_packages: list[str] | None = None) -> None: ...
    @classmethod
    async def _probe_jupyter(cls, sandbox: Sandbox, timeout: float) -> None: ...
    @staticmethod
    def _startup_kwargs(entrypoint: list[str] | None, kwargs: dict[str, Any]) -> dict[str, Any]: ...
    @classmethod
    def _is_transient_create_error(cls, exc: BaseException) -> bool: ...
    @classmethod
    async def create(
        cls,
        api_key: str | None = None,
        domain: str = ...,
        protocol: str = ...,
        image: str = ...,
        use_server_proxy: bool = True,
        ready_timeout: int = ...,
        language: str = ...,
        snapshot_id: str | None = None,
        snapshot_name: str | None = None,
        entrypoint: list[str] | None = None,
        additional_packages: list[str] | None = None,
        sandbox_timeout: int | None = None,
        create_retries: int = 3,
        create_backoff: float = 2.0,
        **kwargs: Any,
    ) -> OpenSandbox: ...
    @classmethod
    async def _create_once(
        cls,
        *,
        snapshot_id: str | None,
        image: str,
        language: str,
        entrypoint: list[str] | None,
        domain: str,
        protocol: str,
        api_key: str | None,
        use_server_proxy: bool,
        ready_timeout: int,
        additional_packages: list[str] | None,
        session_timeout: int,
        **kwargs: Any,
    ) -> OpenSandbox: ...
    @staticmethod
    async def _effective_snapshot_id(
        snapshot_id: str | None,
        snapshot_name: str | None,
        *,
        domain: str,
        protocol: str,
        api_key: str | None,
        use_server_proxy: bool,
        ready_timeout: int,
    ) -> str | None: ...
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
    async def _interrupt_kernel(self, execution_id: str | None) -> None: ...
    async def set_timeout(self, seconds: int) -> None:
        """Renew the sandbox to expire ``seconds`` from now; a failure is logged, not raised. Without a live
        sandbox it only logs."""
    @property
    def sandbox_id(self) -> str | None: ...
    async def terminate(self, *, timeout: float = 10) -> None: ...
    async def download_file(self, file_path: str, *, timeout: float = 30) -> bytes | None: ...
    async def _upload_files(self, files: list[SandboxFile], upload_dir: str | None = None) -> None: ...

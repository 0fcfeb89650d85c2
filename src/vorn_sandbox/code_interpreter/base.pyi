from abc import abstractmethod
from collections.abc import Callable
from typing import Any

from vorn_sandbox.base import BaseSandbox
from vorn_sandbox.constants import DEFAULT_INSTALL_TIMEOUT, DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS
from vorn_sandbox.models import ExecutionResult, SandboxFile

class CodeInterpreterSandbox(BaseSandbox):
    language: str
    additional_packages: list[str]
    def __init__(self, language: str = ..., additional_packages: list[str] | None = None, **kwargs: Any) -> None: ...
    def _detail(self, result: ExecutionResult) -> str: ...
    async def _setup_python_channels(self) -> None: ...
    def _non_python_skip_message(self) -> str: ...
    async def _install_additional_packages(self) -> None: ...
    def _raise_if_failed(self, result: ExecutionResult) -> None: ...
    @abstractmethod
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
    @abstractmethod
    async def execute_command(
        self, cmd: str, *, env: dict[str, str] | None = None, timeout: float | None = None
    ) -> ExecutionResult: ...
    @abstractmethod
    async def set_timeout(self, seconds: int) -> None: ...
    @property
    @abstractmethod
    def sandbox_id(self) -> str | None: ...
    def reset_transport(self) -> None: ...

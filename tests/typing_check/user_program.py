"""A user's program over the public API: a local backend, the primitives, the records, the retry
helpers and the template builders. `mypy --strict` checks it; run, it prints what it did.

Each `# type: ignore[...]` marks a misuse that the type information must refuse (strict mode
reports an ignore that is no longer needed).
"""

from __future__ import annotations

import asyncio
import sys
import tempfile
from collections.abc import Callable
from typing import Any, assert_type

from pydantic import SecretStr

from vorn_sandbox import (
    CodeInterpreterError,
    CommandResult,
    ExecutionResult,
    ExecutionStatus,
    SandboxFile,
    SandboxNotInitializedError,
    SandboxStartError,
    Stage,
    WorkspaceFileWriteRequest,
    WorkspaceFileWriteResult,
)
from vorn_sandbox.code_interpreter import CodeInterpreterSandbox, run_workspace_command, write_workspace_file
from vorn_sandbox.constants import DEFAULT_EXECUTION_TIMEOUT, Language
from vorn_sandbox.template import (
    AwsAuth,
    BaseTemplateBuilder,
    BasicAuth,
    GcpAuth,
    SandboxProvider,
    TemplateBuildResult,
    TemplateBuildStatus,
    TemplateRef,
    TemplateSpec,
)
from vorn_sandbox.template.bedrock import BedrockTemplateBuilder
from vorn_sandbox.template.e2b import E2BTemplateBuilder
from vorn_sandbox.template.opensandbox import OpenSandboxTemplateBuilder
from vorn_sandbox.utils import (
    build_upload_path,
    create_with_retry,
    resolve_sandbox_timeout,
    resolve_timeout,
    terminate_with_retry,
)

# The code session: a fresh interpreter per execution that reads the program from its input.
SESSION = "import sys; exec(compile(sys.stdin.read(), '<cell>', 'exec'), {'__name__': '__main__'})"


class LocalSandbox(CodeInterpreterSandbox):
    """Runs code and commands as local processes in one directory."""

    def __init__(self, workdir: str, **kwargs: Any) -> None:
        super().__init__(**kwargs)
        self.workdir: str | None = workdir

    @classmethod
    async def create(cls, workdir: str, *, packages: list[str] | None = None) -> LocalSandbox:
        async def attempt() -> LocalSandbox:
            sandbox = cls(workdir, additional_packages=packages)
            try:
                await sandbox._setup_python_channels()
            except BaseException:
                await cls._shielded_rollback(sandbox.terminate())
                raise
            return sandbox

        sandbox = await create_with_retry(attempt, is_transient=cls._is_transient_create_error, attempts=2)
        assert_type(sandbox, LocalSandbox)
        return sandbox

    def _cwd(self) -> str:
        if self.workdir is None:
            raise SandboxNotInitializedError()
        return self.workdir

    async def execute_code(
        self,
        code: str,
        timeout: float | None = None,
        files: list[SandboxFile] | None = None,
        upload_dir: str | None = None,
        on_stdout: Callable[[str], Any] | None = None,
        on_stderr: Callable[[str], Any] | None = None,
        **kwargs: Any,
    ) -> ExecutionResult:
        for file in files or []:
            print("would upload", build_upload_path(file.filename, upload_dir, "/files"))
        process = await asyncio.create_subprocess_exec(
            sys.executable, "-I", "-c", SESSION, cwd=self._cwd(),
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
        )
        try:
            out, err = await asyncio.wait_for(process.communicate(code.encode()), resolve_timeout(timeout))
        except TimeoutError:
            process.kill()
            return ExecutionResult.create(ExecutionStatus.TIMEOUT, code, error="timed out")
        if on_stdout is not None:
            for line in out.decode().splitlines():
                on_stdout(line)
        status = ExecutionStatus.SUCCESS if process.returncode == 0 else ExecutionStatus.ERROR
        lines = err.decode().strip().splitlines()
        error = lines[-1] if status is ExecutionStatus.ERROR and lines else ""
        return ExecutionResult.create(status, code, out.decode(), err.decode(), error=error)

    async def execute_command(
        self, cmd: str, *, env: dict[str, str] | None = None, timeout: float | None = None
    ) -> ExecutionResult:
        process = await asyncio.create_subprocess_shell(
            cmd, cwd=self._cwd(), env=env, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE
        )
        out, err = await asyncio.wait_for(process.communicate(), resolve_timeout(timeout))
        status = ExecutionStatus.SUCCESS if process.returncode == 0 else ExecutionStatus.ERROR
        return ExecutionResult.create(status, cmd, out.decode(), err.decode())

    async def set_timeout(self, seconds: int) -> None:
        resolve_sandbox_timeout(seconds)

    @property
    def sandbox_id(self) -> str | None:
        return self.workdir

    async def terminate(self, *, timeout: float = 10) -> None:
        async def kill() -> None:
            self.workdir = None

        if self.workdir is not None:
            await terminate_with_retry(kill, timeout=timeout, error_message="Failed to stop the local sandbox: {}")

    async def download_file(self, file_path: str, *, timeout: float = 30) -> bytes | None:
        try:
            with open(f"{self._cwd()}/{file_path}", "rb") as f:
                return f.read()
        except OSError:
            return None


class NoTemplates(BaseTemplateBuilder):
    @property
    def provider(self) -> SandboxProvider:
        return SandboxProvider.BEDROCK

    @property
    def supports_build(self) -> bool:
        return False

    def is_usable(self, template_id: str) -> bool:
        return False

    def build(self, spec: TemplateSpec) -> TemplateBuildResult:
        return TemplateBuildResult(status=TemplateBuildStatus.UNSUPPORTED, detail="no templates here")


def describe(error: CodeInterpreterError) -> str:
    stage: Stage = error.stage
    return f"{type(error).__name__} at {stage}, transient={error.transient}"


async def primitives(sandbox: LocalSandbox) -> None:
    request = WorkspaceFileWriteRequest(relative_path="src/hello.py", data=b"print('hi')\n", max_bytes=1024)
    written = await write_workspace_file(sandbox, request)
    assert_type(written, WorkspaceFileWriteResult)
    print("wrote", written.path, written.bytes_written, written.overwritten)

    result = await run_workspace_command(
        sandbox, [sys.executable, "src/hello.py"], env_allowlist=("PATH",), timeout=10, max_output_bytes=4096
    )
    assert_type(result, CommandResult)
    argv: tuple[str, ...] = result.argv
    exit_code: int | None = result.exit_code
    if result.status is ExecutionStatus.SUCCESS:
        print("ran", len(argv), exit_code, result.stdout.strip(), result.stdout_byte_count)


async def misuses(sandbox: LocalSandbox, result: CommandResult) -> None:
    """Never run: each line must be refused by the type checker."""
    await run_workspace_command(sandbox, "ls -la")  # type: ignore[arg-type]
    await run_workspace_command(sandbox, ["ls"], env_allowlist="HOME")  # type: ignore[arg-type]
    CodeInterpreterSandbox.__init__(sandbox, additional_packages="numpy")  # type: ignore[arg-type]
    result.stdout = ""  # type: ignore[misc]
    await sandbox.execute_command(["ls"])  # type: ignore[arg-type]
    # ExecutionStatus is a plain enumeration: a member never equals its value text.
    assert result.status != "success"  # type: ignore[comparison-overlap]


async def main() -> None:
    with tempfile.TemporaryDirectory() as workdir:
        sandbox = await LocalSandbox.create(workdir)
        assert_type(sandbox, LocalSandbox)
        assert sandbox.language == Language.PYTHON and sandbox.additional_packages == []

        code = await sandbox.execute_code("print(6 * 7)", timeout=DEFAULT_EXECUTION_TIMEOUT, on_stdout=print)
        print("code", code.status.value, code.exit_code, code.duration_ms)
        files = [SandboxFile.from_bytes(b"x", "tools/x.py")]
        await sandbox.execute_code("pass", files=files, upload_dir="/data")

        await primitives(sandbox)
        assert await sandbox.download_file("src/hello.py") == b"print('hi')\n"

        await sandbox.terminate(timeout=5)
        try:
            await sandbox.execute_command("true")
        except SandboxNotInitializedError as error:
            print(describe(error))
    print(describe(SandboxStartError("no capacity", stage=Stage.CREATE, classifier=lambda e: True)))

    spec = TemplateSpec(
        template_id="tpl",
        image="registry.example/app:1",
        registry_auth=BasicAuth(username="ci", password="token"),
        packages=["numpy"],
    )
    for builder in (BedrockTemplateBuilder(), NoTemplates()):
        built = builder.ensure(spec)
        ref: TemplateRef | None = built.template_ref
        print("ensure", builder.provider, builder.supports_build, built.status.value, ref)
    AwsAuth(access_key_id="id", secret_access_key="secret", region="eu-west-1").reveal_secret_key()
    GcpAuth(service_account_json=SecretStr("{}")).resolved_service_account_json()
    E2BTemplateBuilder(api_key="key")
    OpenSandboxTemplateBuilder(domain="sandbox.internal:8080", ready_timeout=30, pool_ref="builds")


if __name__ == "__main__":
    asyncio.run(main())

from enum import StrEnum
from typing import Final

DEFAULT_EXECUTION_TIMEOUT: Final = 30
DEFAULT_INSTALL_TIMEOUT: Final = 300
DEFAULT_DOWNLOAD_TIMEOUT: Final = 30
DEFAULT_SANDBOX_TIMEOUT: Final = 600
DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS: Final = 10
DEFAULT_UPLOAD_DIR: Final = "/files"
# Set when the package is built (VORN_SANDBOX_DEFAULT_SANDBOX_IMAGE).
DEFAULT_SANDBOX_IMAGE: Final[str]
DOWNLOAD_TIMEOUT_MESSAGE: Final = "Download of {} exceeded timeout of {} seconds"

class Language(StrEnum):
    PYTHON = "python"

class PackageInstallErrorMessage:
    UNSUPPORTED_LANGUAGE: Final = (
        "`additional_packages` cannot install packages for language '{}': automatic installs cover Python (pip) "
        "only. The sandbox still executes '{}' normally — install packages yourself via `execute_command(...)`."
    )
    PIP_UNAVAILABLE: Final = (
        "pip is not available in the sandbox interpreter '{}'. Automatic installs of `additional_packages` require "
        "pip — use a sandbox image that ships pip, or install packages yourself via `execute_command(...)`."
    )
    INSTALL_FAILED: Final = "Failed to install additional packages {}: {}"
    NON_PYTHON_SKIPPED: Final = (
        "Skipping automatic Python setup for language '{}': `additional_packages` installs cover Python (pip) only. "
        "{}The sandbox still executes '{}' normally — install packages yourself via `execute_command(...)`."
    )
    PACKAGES_DROPPED: Final = "{} was NOT installed. "

class E2BConfig:
    DEFAULT_TEMPLATE_ALIAS: Final = "vornsandbox-base"

class BedrockClientConfig:
    AWS_SERVICE_NAME: Final = "bedrock-agentcore"
    CODE_INTERPRETER_ID: Final = "aws.codeinterpreter.v1"
    DEFAULT_REGION: Final = "us-east-1"
    SESSION_NAME_PREFIX: Final = "bedrock-sandbox-"

class BedrockAgentCoreSandboxOperation:
    EXECUTE_CODE: Final = "executeCode"
    WRITE_FILES: Final = "writeFiles"
    READ_FILES: Final = "readFiles"

class BedrockAgentCoreSandboxField:
    STREAM: Final = "stream"
    RESULT: Final = "result"
    SESSION_ID: Final = "sessionId"
    IS_ERROR: Final = "isError"
    CONTENT: Final = "content"
    TYPE: Final = "type"
    TEXT: Final = "text"
    DATA: Final = "data"
    BLOB: Final = "blob"
    RESOURCE: Final = "resource"
    PATHS: Final = "paths"
    PATH: Final = "path"
    LANGUAGE: Final = "language"
    CODE: Final = "code"
    STRUCTURED_CONTENT: Final = "structuredContent"
    STDOUT: Final = "stdout"
    STDERR: Final = "stderr"

class BedrockAgentCoreSandboxContentType(StrEnum):
    TEXT = "text"
    IMAGE = "image"
    RESOURCE = "resource"
    BLOB = "blob"

class OpenSandboxConfig:
    # DEFAULT_IMAGE and DEFAULT_DOMAIN are set when the package is built.
    DEFAULT_IMAGE: Final[str]
    DEFAULT_DOMAIN: Final[str]
    DEFAULT_PROTOCOL: Final = "http"
    DEFAULT_READY_TIMEOUT: Final = 60
    UPLOAD_DIR: Final = "/files"
    DEFAULT_CI_ENTRYPOINT: Final[list[str]]
    @staticmethod
    def pool_extension(pool_ref: str) -> dict[str, str]: ...

class OpenSandboxErrorMessage:
    SANDBOX_NOT_INITIALIZED: Final = "Sandbox is not initialized"
    SANDBOX_START_FAILED: Final = "Failed to start OpenSandbox: {}"
    SANDBOX_TERMINATE_FAILED: Final = "Failed to terminate OpenSandbox: {}"
    EXECUTION_TIMEOUT: Final = "Execution exceeded timeout of {} seconds"
    EXECD_NOT_REACHABLE: Final = (
        "Image '{}' does not appear to have the OpenSandbox execd daemon. Use an image that includes the "
        "opensandbox runtime (e.g. opensandbox/code-interpreter:v1.0.2)."
    )

class BedrockAgentCoreSandboxErrorMessage:
    EXECUTION_FAILED: Final = "Execution failed"
    UNSUPPORTED_LANGUAGE: Final = "Bedrock AgentCore only supports Python, got: {}"
    SESSION_START_FAILED: Final = "Failed to start Bedrock session: {}"
    SESSION_NOT_STARTED: Final = "Sandbox is not started"
    SESSION_STOP_FAILED: Final = "Error stopping session: {}"
    EXECUTION_TIMEOUT: Final = "Execution exceeded timeout of {} seconds"

"""Defaults, provider wire keys and message templates."""

import enum

import pytest

from vorn_sandbox import constants as c

MODULE_CONSTANTS = [
    ("DEFAULT_UPLOAD_DIR", "/files"),
    ("DEFAULT_EXECUTION_TIMEOUT", 30),
    ("DEFAULT_INSTALL_TIMEOUT", 300),
    ("DEFAULT_SANDBOX_TIMEOUT", 600),
    ("DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS", 10),
    ("DEFAULT_DOWNLOAD_TIMEOUT", 30),
    ("DOWNLOAD_TIMEOUT_MESSAGE", "Download of {} exceeded timeout of {} seconds"),
]

# Plain constant classes, each member in order.
GROUPS = {
    "PackageInstallErrorMessage": [
        ("UNSUPPORTED_LANGUAGE",
         "`additional_packages` cannot install packages for language '{}': automatic installs cover Python (pip) "
         "only. The sandbox still executes '{}' normally — install packages yourself via `execute_command(...)`."),
        ("INSTALL_FAILED", "Failed to install additional packages {}: {}"),
        ("NON_PYTHON_SKIPPED",
         "Skipping automatic Python setup for language '{}': `additional_packages` installs cover Python (pip) "
         "only. {}The sandbox still executes '{}' normally — install packages yourself via `execute_command(...)`."),
        ("PACKAGES_DROPPED", "{} was NOT installed. "),
        ("PIP_UNAVAILABLE",
         "pip is not available in the sandbox interpreter '{}'. Automatic installs of `additional_packages` require "
         "pip — use a sandbox image that ships pip, or install packages yourself via `execute_command(...)`."),
    ],
    "E2BConfig": [("DEFAULT_TEMPLATE_ALIAS", "vornsandbox-base")],
    "BedrockClientConfig": [
        ("AWS_SERVICE_NAME", "bedrock-agentcore"),
        ("CODE_INTERPRETER_ID", "aws.codeinterpreter.v1"),
        ("DEFAULT_REGION", "us-east-1"),
        ("SESSION_NAME_PREFIX", "bedrock-sandbox-"),
    ],
    "BedrockAgentCoreSandboxOperation": [
        ("EXECUTE_CODE", "executeCode"),
        ("WRITE_FILES", "writeFiles"),
        ("READ_FILES", "readFiles"),
    ],
    "BedrockAgentCoreSandboxField": [
        ("STREAM", "stream"), ("RESULT", "result"), ("SESSION_ID", "sessionId"), ("IS_ERROR", "isError"),
        ("CONTENT", "content"), ("TYPE", "type"), ("TEXT", "text"), ("DATA", "data"), ("BLOB", "blob"),
        ("RESOURCE", "resource"), ("PATHS", "paths"), ("PATH", "path"), ("LANGUAGE", "language"),
        ("CODE", "code"), ("STRUCTURED_CONTENT", "structuredContent"), ("STDOUT", "stdout"), ("STDERR", "stderr"),
    ],
    "OpenSandboxErrorMessage": [
        ("SANDBOX_NOT_INITIALIZED", "Sandbox is not initialized"),
        ("SANDBOX_START_FAILED", "Failed to start OpenSandbox: {}"),
        ("SANDBOX_TERMINATE_FAILED", "Failed to terminate OpenSandbox: {}"),
        ("EXECUTION_TIMEOUT", "Execution exceeded timeout of {} seconds"),
        ("EXECD_NOT_REACHABLE",
         "Image '{}' does not appear to have the OpenSandbox execd daemon. Use an image that includes the "
         "opensandbox runtime (e.g. opensandbox/code-interpreter:v1.0.2)."),
    ],
    "BedrockAgentCoreSandboxErrorMessage": [
        ("EXECUTION_FAILED", "Execution failed"),
        ("UNSUPPORTED_LANGUAGE", "Bedrock AgentCore only supports Python, got: {}"),
        ("SESSION_START_FAILED", "Failed to start Bedrock session: {}"),
        ("SESSION_NOT_STARTED", "Sandbox is not started"),
        ("SESSION_STOP_FAILED", "Error stopping session: {}"),
        ("EXECUTION_TIMEOUT", "Execution exceeded timeout of {} seconds"),
    ],
}


def public_members(cls):
    return [(k, v) for k, v in vars(cls).items() if not k.startswith("_")]


def test_module_constants():
    for name, value in MODULE_CONSTANTS:
        assert getattr(c, name) == value and type(getattr(c, name)) is type(value), name
    assert isinstance(c.DEFAULT_SANDBOX_IMAGE, str) and c.DEFAULT_SANDBOX_IMAGE
    assert c.DOWNLOAD_TIMEOUT_MESSAGE.format("/tmp/out.csv", 30) == (
        "Download of /tmp/out.csv exceeded timeout of 30 seconds"
    )


@pytest.mark.parametrize("group", GROUPS)
def test_plain_constant_groups(group):
    cls = getattr(c, group)
    assert cls.__bases__ == (object,) and type(cls) is type
    assert public_members(cls) == GROUPS[group]
    assert all(type(v) is str for _, v in public_members(cls))


@pytest.mark.parametrize(
    ("enum_cls", "members"),
    [
        (c.Language, [("PYTHON", "python")]),
        (c.BedrockAgentCoreSandboxContentType,
         [("TEXT", "text"), ("IMAGE", "image"), ("RESOURCE", "resource"), ("BLOB", "blob")]),
    ],
)
def test_text_enumerations(enum_cls, members):
    assert issubclass(enum_cls, enum.StrEnum)
    assert [(m.name, m.value) for m in enum_cls] == members
    for name, value in members:
        assert enum_cls[name] == value and enum_cls(value) is enum_cls[name]


def test_open_sandbox_config():
    cfg = c.OpenSandboxConfig
    assert [k for k, _ in public_members(cfg)] == [
        "DEFAULT_IMAGE", "DEFAULT_DOMAIN", "DEFAULT_PROTOCOL", "DEFAULT_READY_TIMEOUT", "UPLOAD_DIR",
        "DEFAULT_CI_ENTRYPOINT", "pool_extension",
    ]
    assert cfg.DEFAULT_IMAGE == c.DEFAULT_SANDBOX_IMAGE
    assert cfg.UPLOAD_DIR == "/files"
    assert "://" not in cfg.DEFAULT_DOMAIN and cfg.DEFAULT_DOMAIN.endswith(":8080")
    assert (cfg.DEFAULT_PROTOCOL, cfg.DEFAULT_READY_TIMEOUT) == ("http", 60)
    assert cfg.DEFAULT_CI_ENTRYPOINT == ["bash", "/opt/opensandbox/code-interpreter.sh"]


def test_pool_extension_gives_a_fresh_mapping_each_call():
    first = c.OpenSandboxConfig.pool_extension("pool-a")
    second = c.OpenSandboxConfig.pool_extension("pool-a")
    assert first == second == {"poolRef": "pool-a"}
    assert first is not second
    first["extra"] = 1
    assert c.OpenSandboxConfig.pool_extension("pool-a") == {"poolRef": "pool-a"}
    assert c.OpenSandboxConfig().pool_extension("p") == {"poolRef": "p"}


@pytest.mark.parametrize(
    ("dropped", "expected_middle"),
    [
        ("", "only. The sandbox"),
        (c.PackageInstallErrorMessage.PACKAGES_DROPPED.format(["numpy"]), "only. ['numpy'] was NOT installed. The sandbox"),
    ],
    ids=["no packages", "packages dropped"],
)
def test_non_python_skip_message_spacing(dropped, expected_middle):
    text = c.PackageInstallErrorMessage.NON_PYTHON_SKIPPED.format("ruby", dropped, "ruby")
    assert text.startswith("Skipping automatic Python setup for language 'ruby': ")
    assert expected_middle in text
    assert text.endswith("The sandbox still executes 'ruby' normally — install packages yourself via "
                         "`execute_command(...)`.")

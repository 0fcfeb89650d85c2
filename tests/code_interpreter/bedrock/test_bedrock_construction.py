"""BedrockAgentCoreSandbox's module and construction: names, arguments, the aioboto3 session, no network."""

import datetime
import inspect
import subprocess
import sys
import textwrap

import pytest

import vorn_sandbox.code_interpreter.bedrock as bedrock
from vorn_sandbox import constants
from vorn_sandbox.code_interpreter import CodeInterpreterSandbox
from vorn_sandbox.code_interpreter.bedrock import BedrockAgentCoreSandbox
from vorn_sandbox.constants import Language

CREDENTIALS_ERROR = ("aws_access_key_id and aws_secret_access_key must be supplied together; aws_session_token is "
                     "valid only with that pair")
LIFETIME_ERROR = "sandbox timeout must be a positive number of seconds, got "


def test_the_module_binds_the_constant_groups_under_their_short_names():
    assert (bedrock.ContentType, bedrock.ErrorMessage, bedrock.Field, bedrock.Operation, bedrock.ClientConfig) == (
        constants.BedrockAgentCoreSandboxContentType, constants.BedrockAgentCoreSandboxErrorMessage,
        constants.BedrockAgentCoreSandboxField, constants.BedrockAgentCoreSandboxOperation,
        constants.BedrockClientConfig)
    assert bedrock.logger.name == "vorn_sandbox.code_interpreter.bedrock"
    assert not hasattr(bedrock, "__all__")
    assert issubclass(BedrockAgentCoreSandbox, CodeInterpreterSandbox)
    assert not inspect.isabstract(BedrockAgentCoreSandbox)


def test_without_aioboto3_the_import_names_the_extra_and_keeps_the_cause():
    script = textwrap.dedent("""
        import sys
        sys.modules["aioboto3"] = None
        try:
            import vorn_sandbox.code_interpreter.bedrock
        except ImportError as error:
            print(str(error))
            print(type(error.__cause__).__name__, error.__cause__.name)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert out.splitlines() == [
        "The aioboto3 package is required. Install it with: pip install 'vorn-sandbox[bedrock]'", "ModuleNotFoundError aioboto3"]


def test_the_class_declares_each_operation_with_its_kind_and_defaults():
    cls = BedrockAgentCoreSandbox
    init = inspect.signature(cls.__init__)
    assert [(p.name, p.default) for p in list(init.parameters.values())[1:]] == [
        ("region", "us-east-1"), ("aws_access_key_id", None), ("aws_secret_access_key", None),
        ("aws_session_token", None), ("language", Language.PYTHON), ("session_timeout", None),
        ("sandbox_timeout", None), ("aioboto3_session_kwargs", None), ("additional_packages", None)]
    coroutines = ["_ensure_started", "_start_session", "execute_code", "execute_command", "set_timeout",
                  "_parse_execution_response", "_upload_files", "download_file", "_read_file", "_close_stream",
                  "_parse_file_response", "terminate"]
    assert all(inspect.iscoroutinefunction(getattr(cls, name)) for name in coroutines)
    assert not any(inspect.iscoroutinefunction(getattr(cls, name)) for name in (
        "_warn_if_session_outlived_by_install", "_extract_image_data", "_extract_resource_data"))
    assert isinstance(inspect.getattr_static(cls, "_close_stream"), staticmethod)
    assert isinstance(inspect.getattr_static(cls, "sandbox_id"), property)
    assert str(inspect.signature(cls.download_file)) == "(self, file_path, *, timeout=30)"
    assert str(inspect.signature(cls.terminate)) == "(self, *, timeout=10)"
    assert str(inspect.signature(cls.execute_command)) == "(self, cmd, *, env=None, timeout=None)"
    assert cls.__annotations__.keys() == {"region", "aioboto3_session", "session_timeout", "_client",
                                          "_client_context", "_session_id", "_is_started"}


def test_construction_is_local_and_leaves_the_instance_not_started(agentcore, logged):
    sandbox = BedrockAgentCoreSandbox()
    assert (agentcore.calls, agentcore.contexts) == ([], [])
    assert (sandbox._client, sandbox._client_context, sandbox._session_id, sandbox._is_started) == (
        None, None, None, False)
    assert (sandbox.sandbox_id, sandbox.region, sandbox.session_timeout, sandbox.additional_packages) == (
        None, "us-east-1", 600, [])
    [session] = agentcore.sessions
    assert sandbox.aioboto3_session is session and session.kwargs == {"region_name": "us-east-1"}
    assert logged() == [("INFO", "BedrockAgentCoreSandbox initialized in region us-east-1 (lazy start)")]


@pytest.mark.parametrize("language", ["python", "Python", "PYTHON", Language.PYTHON])
def test_any_casing_of_python_is_accepted_and_kept(agentcore, language):
    assert BedrockAgentCoreSandbox(language=language).language is language


@pytest.mark.parametrize("language, error, text", [
    ("py", ValueError, "Bedrock AgentCore only supports Python, got: py"),
    ("javascript", ValueError, "Bedrock AgentCore only supports Python, got: javascript"),
    (None, AttributeError, "'NoneType' object has no attribute 'lower'"),
])
def test_other_languages_are_refused(agentcore, language, error, text):
    with pytest.raises(error) as caught:
        BedrockAgentCoreSandbox(language=language)
    assert str(caught.value) == text
    assert agentcore.sessions == []


@pytest.mark.parametrize("key_id, secret, token, accepted", [
    (None, None, None, True),
    ("AKIA", "secret", None, True),
    ("AKIA", "secret", "token", True),
    ("", "", None, True),
    ("AKIA", None, None, False),
    ("AKIA", None, "token", False),
    (None, "secret", None, False),
    (None, "secret", "token", False),
    (None, None, "token", False),
])
def test_credentials_come_as_a_pair_with_an_optional_token(agentcore, key_id, secret, token, accepted):
    arguments = dict(aws_access_key_id=key_id, aws_secret_access_key=secret, aws_session_token=token)
    if not accepted:
        with pytest.raises(ValueError) as caught:
            BedrockAgentCoreSandbox(**arguments)
        assert str(caught.value) == CREDENTIALS_ERROR and agentcore.sessions == []
        return
    sandbox = BedrockAgentCoreSandbox(**arguments)
    given = {name: value for name, value in arguments.items() if value is not None}
    assert sandbox.aioboto3_session.kwargs == {"region_name": "us-east-1", **given}


def test_session_options_are_copied_with_the_region_and_explicit_keys_winning(agentcore):
    options = {"region_name": "eu-west-1", "profile_name": "dev", "aws_access_key_id": "K1",
               "aws_secret_access_key": "S1"}
    before = dict(options)
    from_options = BedrockAgentCoreSandbox(aioboto3_session_kwargs=options).aioboto3_session
    explicit = BedrockAgentCoreSandbox(region="ap-south-1", aws_access_key_id="K2", aws_secret_access_key="S2",
                                       aioboto3_session_kwargs=options).aioboto3_session
    assert from_options.kwargs == {"region_name": "us-east-1", "profile_name": "dev", "aws_access_key_id": "K1",
                                   "aws_secret_access_key": "S1"}
    assert explicit.kwargs == {"region_name": "ap-south-1", "profile_name": "dev", "aws_access_key_id": "K2",
                               "aws_secret_access_key": "S2"}
    assert options == before


@pytest.mark.parametrize("arguments, lifetime", [
    ({"sandbox_timeout": 120, "session_timeout": 30}, 120),
    ({"session_timeout": 30}, 30),
    ({}, 600),
    ({"sandbox_timeout": 90.9}, 90),
    ({"sandbox_timeout": datetime.timedelta(minutes=2)}, 120),
])
def test_the_session_lifetime_is_resolved_once(agentcore, arguments, lifetime):
    assert BedrockAgentCoreSandbox(**arguments).session_timeout == lifetime


def test_a_bad_lifetime_is_refused_before_the_credentials_are_judged(agentcore):
    with pytest.raises(ValueError) as caught:
        BedrockAgentCoreSandbox(sandbox_timeout=0, aws_access_key_id="AKIA")
    assert str(caught.value) == LIFETIME_ERROR + "0"


@pytest.mark.parametrize("lifetime, packages, warned", [(299, ["pandas"], True), (300, ["pandas"], False),
                                                         (60, None, False)])
def test_a_session_shorter_than_the_install_budget_warns(agentcore, logged, lifetime, packages, warned):
    BedrockAgentCoreSandbox(sandbox_timeout=lifetime, additional_packages=packages)
    warnings = [text for level, text in logged() if level == "WARNING"]
    assert warnings == ([f"sandbox_timeout={lifetime}s is below the 300s install budget, so installing ['pandas'] "
                         "may outlive the session. Pass sandbox_timeout=600 or higher when using "
                         "additional_packages."] if warned else [])


def test_the_short_session_warning_comes_before_the_credential_error(agentcore, logged):
    with pytest.raises(ValueError, match="must be supplied together"):
        BedrockAgentCoreSandbox(session_timeout=60, additional_packages=["six"], aws_access_key_id="AKIA")
    assert logged() == [("WARNING", "sandbox_timeout=60s is below the 300s install budget, so installing ['six'] "
                                    "may outlive the session. Pass sandbox_timeout=600 or higher when using "
                                    "additional_packages.")]


def test_an_unknown_keyword_is_refused_by_the_signature(agentcore):
    with pytest.raises(TypeError, match="timeout"):
        BedrockAgentCoreSandbox(timeout=60)


async def test_set_timeout_changes_nothing_and_says_so(agentcore, logged):
    sandbox = BedrockAgentCoreSandbox()
    assert await sandbox.set_timeout(3600) is None
    assert sandbox.session_timeout == 600 and agentcore.calls == []
    assert logged()[-1] == ("WARNING", "set_timeout(3600) has no effect on BedrockAgentCoreSandbox. Pass "
                                       "session_timeout to __init__ instead.")


def test_a_single_package_string_is_refused_at_construction():
    from vorn_sandbox.code_interpreter.bedrock import BedrockAgentCoreSandbox

    with pytest.raises(TypeError, match=r"^additional_packages must be a list of requirement strings"):
        BedrockAgentCoreSandbox(additional_packages="numpy")

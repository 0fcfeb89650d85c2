"""BedrockAgentCoreSandbox's module and construction: names, arguments, the aioboto3 session, no network."""

import datetime
import inspect
import re

import aioboto3
import aiobotocore.session
import botocore.handlers
import botocore.loaders
import pytest
from aiobotocore.hooks import AioHierarchicalEmitter

from agentcore_wire import DUMMY_ACCESS_KEY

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


# ---- the real aioboto3 session ------------------------------------------------------------------------------


def registrations(session):
    """Every handler on the session's emitter by event, and its unique ids; boto3's lazily imported handlers by
    the name they import (each session makes its own, bound to its own emitter)."""
    events = session._session._events

    def named(handler):
        if getattr(handler, "__qualname__", "") == "lazy_call.<locals>._handler":
            full_name, options = (cell.cell_contents for cell in handler.__closure__)
            assert all(value is events for value in options.values())
            return full_name, sorted(options)
        return handler

    by_event = []

    def walk(node, path):
        if node.get("values") is not None:
            by_event.append((path, [[named(h) for h in part] for part in node["values"]]))
        for name, child in sorted(node.get("children", {}).items()):
            walk(child, path + (name,))

    walk(events._emitter._handlers._root, ())
    unique = {uid: {**entry, "handler": named(entry["handler"])} for uid, entry in
              events._emitter._unique_id_handlers.items()}
    return by_event, unique


def data_loader(sandbox):
    return sandbox.aioboto3_session._session.get_component("data_loader")


async def test_each_instance_gets_a_session_of_its_own_as_aioboto3_builds_one():
    keyed = BedrockAgentCoreSandbox(region="eu-west-1", aws_access_key_id="AKIA1", aws_secret_access_key="s1")
    plain = BedrockAgentCoreSandbox()
    default = aioboto3.Session(region_name="eu-west-1")
    assert keyed.aioboto3_session is not plain.aioboto3_session
    assert keyed.aioboto3_session._session is not plain.aioboto3_session._session
    assert registrations(keyed.aioboto3_session) == registrations(plain.aioboto3_session) == registrations(default)
    assert keyed.aioboto3_session._loader is data_loader(keyed)  # boto3's reference and botocore's agree
    assert (keyed.aioboto3_session.region_name, plain.aioboto3_session.region_name) == ("eu-west-1", "us-east-1")
    assert (await keyed.aioboto3_session.get_credentials()).access_key == "AKIA1"


async def test_a_new_instance_registers_no_builtin_handler_and_reads_no_service_model_again(agentcore_endpoint,
                                                                                           monkeypatch):
    first = BedrockAgentCoreSandbox()
    assert (await first.execute_code("print(1)")).stdout == "1\n"
    registered, read = [], []
    register, load = AioHierarchicalEmitter._verify_and_register, botocore.loaders.JSONFileLoader.load_file
    monkeypatch.setattr(AioHierarchicalEmitter, "_verify_and_register",
                        lambda self, event, handler, *rest, **options: registered.append(handler) or register(
                            self, event, handler, *rest, **options))
    monkeypatch.setattr(botocore.loaders.JSONFileLoader, "load_file",
                        lambda self, path: read.append(path) or load(self, path))
    second = BedrockAgentCoreSandbox()
    assert (await second.execute_code("print(2)")).stdout == "2\n"
    builtin = {spec[1] for spec in botocore.handlers.BUILTIN_HANDLERS}
    assert [h for h in registered if h in builtin] == [] and read == []
    assert data_loader(second) is data_loader(first)
    await first.terminate()
    await second.terminate()


def test_sessions_share_a_loader_only_when_it_searches_the_same_paths(monkeypatch, tmp_path):
    default = [BedrockAgentCoreSandbox(), BedrockAgentCoreSandbox()]
    assert data_loader(default[0]) is data_loader(default[1])
    assert data_loader(default[0]).search_paths == aioboto3.Session()._loader.search_paths  # not one more each time
    monkeypatch.setenv("AWS_DATA_PATH", str(tmp_path))
    extra = [BedrockAgentCoreSandbox(), BedrockAgentCoreSandbox()]
    assert data_loader(extra[0]) is data_loader(extra[1]) is not data_loader(default[0])
    assert data_loader(extra[0]).search_paths == [str(tmp_path), *data_loader(default[0]).search_paths]


def signer(request):
    return re.search(r"Credential=([^/]+)/", request.headers["Authorization"]).group(1)


async def test_credentials_are_each_sessions_own_read_from_the_environment_when_it_is_built(agentcore_endpoint,
                                                                                          monkeypatch):
    from_environment = BedrockAgentCoreSandbox()
    await from_environment.execute_code("pass")
    explicit = BedrockAgentCoreSandbox(aws_access_key_id="AKIAEXPLICIT", aws_secret_access_key="s")
    await explicit.execute_code("pass")
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "AKIACHANGED")
    changed = BedrockAgentCoreSandbox()
    await changed.execute_code("pass")
    await from_environment.execute_code("pass")  # a session keeps what it resolved
    assert [signer(r) for r in agentcore_endpoint.requests_to("start")] == [
        DUMMY_ACCESS_KEY, "AKIAEXPLICIT", "AKIACHANGED"]
    assert [signer(r) for r in agentcore_endpoint.requests_to("invoke")] == [
        DUMMY_ACCESS_KEY, "AKIAEXPLICIT", "AKIACHANGED", DUMMY_ACCESS_KEY]
    for sandbox in (from_environment, explicit, changed):
        await sandbox.terminate()


def test_a_callers_own_botocore_session_is_used_as_given():
    shared = data_loader(BedrockAgentCoreSandbox())
    given = aiobotocore.session.AioSession()
    events = given._events
    sandbox = BedrockAgentCoreSandbox(aioboto3_session_kwargs={"botocore_session": given})
    assert sandbox.aioboto3_session._session is given and given._events is events
    assert data_loader(sandbox) is not shared
    assert registrations(sandbox.aioboto3_session) == registrations(aioboto3.Session())


async def test_a_handler_added_to_botocores_builtin_list_reaches_the_instances_made_after(agentcore_endpoint,
                                                                                        monkeypatch):
    BedrockAgentCoreSandbox()
    sent = []

    def before_send(request, **kwargs):
        sent.append(request.url)

    monkeypatch.setattr(botocore.handlers, "BUILTIN_HANDLERS",
                        [*botocore.handlers.BUILTIN_HANDLERS, ("before-send.bedrock-agentcore", before_send)])
    sandbox = BedrockAgentCoreSandbox()
    await sandbox.execute_code("pass")
    assert [url.rsplit("/", 2)[-2:] for url in sent] == [["sessions", "start"], ["tools", "invoke"]]
    await sandbox.terminate()

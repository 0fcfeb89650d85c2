"""The E2B client operations that template building and the E2B backend call, checked against the
installed client libraries: every class at its module, every call bound to its real signature, and the
real behaviour where it differs from what a caller would assume."""

import inspect
import json

import pytest
from e2b import Template, default_build_logger, wait_for_port
from e2b.connection_config import ConnectionConfig
from e2b.exceptions import RateLimitException, SandboxException, TimeoutException
from e2b.sandbox.commands.command_handle import CommandExitException, CommandResult
from e2b.sandbox_async.commands.command import Commands
from e2b.sandbox_async.commands.command_handle import AsyncCommandHandle
from e2b.sandbox_async.filesystem.filesystem import Filesystem
from e2b.template.main import TemplateBuilder, TemplateFinal
from e2b_code_interpreter import AsyncSandbox
from e2b_code_interpreter.models import Execution, ExecutionError, Logs, OutputMessage

from vorn_sandbox.template import GcpAuth, TemplateSpec
from vorn_sandbox.template import e2b as builder_module
from vorn_sandbox.template.e2b import E2BTemplateBuilder


def bind(function, *args, **kwargs):
    return inspect.signature(function).bind(*args, **kwargs)


# ---- the sandbox client of the E2B backend --------------------------------------------------------------------


def test_backend_classes_are_where_the_backend_imports_them():
    assert issubclass(TimeoutException, SandboxException) and issubclass(RateLimitException, SandboxException)
    assert inspect.isclass(Commands) and inspect.isclass(Filesystem)
    for name in ("files", "commands", "sandbox_id"):
        assert isinstance(inspect.getattr_static(AsyncSandbox, name), property)


def test_sandbox_create():
    assert isinstance(inspect.getattr_static(AsyncSandbox, "create"), classmethod)
    assert inspect.iscoroutinefunction(AsyncSandbox.create)
    bind(AsyncSandbox.create, api_key="k", domain=None, template=None, timeout=600, metadata={"a": "b"})


def test_run_code_and_its_results():
    assert inspect.iscoroutinefunction(AsyncSandbox.run_code)
    bind(AsyncSandbox.run_code, object(), "print(1)", language="python", timeout=0, envs={"A": "1"},
         on_stdout=print, on_stderr=print)
    assert OutputMessage(line="out", timestamp=0, error=False).line == "out"
    result = Execution(logs=Logs(stdout=["a\n"], stderr=["b\n"]),
                       error=ExecutionError(name="ValueError", value="bad", traceback="tb"))
    assert (result.logs.stdout, result.logs.stderr) == (["a\n"], ["b\n"])
    assert (result.error.name, result.error.value, result.error.traceback) == ("ValueError", "bad", "tb")
    assert not Execution().error


def test_commands_run_binds_and_reports_a_failed_command_by_raising():
    assert inspect.iscoroutinefunction(Commands.run)
    bind(Commands.run, object(), "ls", timeout=0, envs={"A": "1"})
    assert [f for f in ("exit_code", "stdout", "stderr") if f in inspect.signature(CommandResult).parameters] == [
        "exit_code", "stdout", "stderr"]


async def test_a_non_zero_exit_raises_an_error_that_is_itself_the_result():
    """``commands.run`` returns a result only for exit code 0; any other exit raises
    CommandExitException, which carries the exit code and both outputs."""
    from e2b.envd.process import process_pb as pb
    from protobuf import Oneof

    async def events():
        yield pb.StartResponse(event=pb.ProcessEvent(
            event=Oneof("data", pb.ProcessEvent.DataEvent(output=Oneof("stdout", b"partial\n")))))
        yield pb.StartResponse(event=pb.ProcessEvent(event=Oneof("end", pb.ProcessEvent.EndEvent(exit_code=3))))

    async def kill():
        return True

    commands = Commands.__new__(Commands)
    commands._envd_version = None

    async def start(*args, **kwargs):
        return AsyncCommandHandle(1, kill, events())

    commands._start = start
    with pytest.raises(CommandExitException) as info:
        await commands.run("false", timeout=0)
    assert isinstance(info.value, CommandResult)
    assert (info.value.exit_code, info.value.stdout, info.value.stderr) == (3, "partial\n", "")


def test_lease_transfer_and_kill_operations():
    bind(AsyncSandbox.set_timeout, object(), 600)
    bind(AsyncSandbox.download_url, object(), "/files/a.txt")
    assert not inspect.iscoroutinefunction(AsyncSandbox.download_url)  # a plain address
    bind(Filesystem.read, object(), "/files/a.txt", format="bytes", request_timeout=0)
    bind(Filesystem.write, object(), "/files/a.txt", b"data")
    assert inspect.iscoroutinefunction(Filesystem.read) and inspect.iscoroutinefunction(Filesystem.write)
    bind(AsyncSandbox.kill, object())
    # A request time-out of 0 means no limit.
    assert ConnectionConfig._get_request_timeout(60.0, 0) is None


def test_the_shared_transport_has_no_resettable_singleton():
    """The async API client keeps process-wide, loop-independent transports in module caches; the
    ``AsyncTransportWithLogger.singleton`` that a transport reset would clear does not exist."""
    import e2b.api.client_async as client_async

    assert not hasattr(client_async, "AsyncTransportWithLogger")
    assert isinstance(client_async._transports, dict) and isinstance(client_async._httpx_transports, dict)


# ---- the template client of the E2B template builder ---------------------------------------------------------


def test_builder_imports_the_template_api():
    assert builder_module.Template is Template and builder_module.TemplateBuilder is TemplateBuilder
    assert builder_module.default_build_logger is default_build_logger
    assert builder_module.wait_for_port is wait_for_port


def test_template_queries_and_build_bind_with_the_options():
    for name in ("exists", "get_tags", "build"):
        assert isinstance(inspect.getattr_static(Template, name), classmethod)
    opts = {"api_key": "", "domain": "e2b.example"}
    bind(Template.exists, "alias", **opts)
    bind(Template.get_tags, "alias", **opts)
    bind(Template.build, Template().from_image("img"), alias="alias", on_build_logs=default_build_logger(), **opts)
    assert callable(default_build_logger())


def test_definition_methods_bind_and_chain():
    template = Template()
    bind(template.from_image, "img", username="u", password="p")
    bind(template.from_aws_registry, "img", access_key_id="a", secret_access_key="s", region="r")
    bind(template.from_gcp_registry, "img", service_account_json={})
    for start in (lambda t: t.from_image("img"), lambda t: t.from_dockerfile("FROM python:3.12"),
                  lambda t: t.from_template("base")):
        definition = start(Template())
        assert isinstance(definition, TemplateBuilder)
        assert isinstance(definition.run_cmd("pip install -q x"), TemplateBuilder)
        assert isinstance(definition.set_start_cmd("run.sh", wait_for_port(49999)), TemplateFinal)


def test_the_builder_makes_a_real_definition_offline():
    spec = TemplateSpec(template_id="alias", image="python:3.12", packages=["numpy", "a b"])
    definition = E2BTemplateBuilder()._create_template(spec)
    assert isinstance(definition, TemplateFinal)


def test_gcp_json_text_is_read_as_a_path_by_the_client_so_the_builder_passes_the_object(tmp_path):
    content = json.dumps({"type": "service_account", "private_key": "PRIVATE"})
    with pytest.raises(OSError) as info:
        Template().from_gcp_registry("gcr.io/p/img", service_account_json=content)
    assert "PRIVATE" in str(info.value)  # the client's error would carry the secret
    definition = E2BTemplateBuilder()._from_registry("gcr.io/p/img", GcpAuth(service_account_json=content))
    assert isinstance(definition, TemplateBuilder)
    key_file = tmp_path / "sa.json"
    key_file.write_text(content, encoding="utf-8")
    assert isinstance(E2BTemplateBuilder()._from_registry("img", GcpAuth(service_account_json=str(key_file))),
                      TemplateBuilder)

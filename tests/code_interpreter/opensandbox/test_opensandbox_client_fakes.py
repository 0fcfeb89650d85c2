"""The client-object fakes against the installed libraries: every name the backend imports, every
faked operation with the real one's signature and async-ness, and what creation refuses. What the fakes
return and raise is held to the library over the wire in test_opensandbox_wire.py."""

import inspect
from datetime import timedelta

import opensandbox.exceptions as exceptions
import pytest
from code_interpreter import CodeInterpreter
from code_interpreter.services.code import Codes
from opensandbox import Sandbox
from opensandbox.config import ConnectionConfig
from opensandbox.config.connection_sync import ConnectionConfigSync
from opensandbox.models.execd import Execution, ExecutionHandlers, RunCommandOpts
from opensandbox.models.sandboxes import SandboxInfo
from opensandbox.services import Commands, Filesystem
from opensandbox_client_fakes import (
    FakeClients,
    FakeCodeInterpreter,
    FakeCodes,
    FakeCommands,
    FakeFiles,
    FakeSandbox,
)

TRANSIENT = ("SandboxReadyTimeoutException", "SandboxUnhealthyException", "PoolEmptyException",
             "PoolAcquireFailedException", "PoolStateStoreUnavailableException")


def shape(function):
    """Parameter names, kinds and defaults (annotations aside), and whether it is a coroutine function."""
    parameters = [(p.name, p.kind, p.default) for p in inspect.signature(function).parameters.values()]
    return parameters, inspect.iscoroutinefunction(function)


@pytest.mark.parametrize(
    ("fake", "real"),
    [(FakeSandbox.get_info, Sandbox.get_info), (FakeSandbox.renew, Sandbox.renew), (FakeSandbox.kill, Sandbox.kill),
     (FakeSandbox.close, Sandbox.close), (FakeCommands.run, Commands.run),
     (FakeFiles.write_file, Filesystem.write_file), (FakeFiles.read_bytes, Filesystem.read_bytes),
     (FakeCodes.run, Codes.run), (FakeCodes.interrupt, Codes.interrupt),
     (FakeCodeInterpreter.aclose, CodeInterpreter.aclose)],
    ids=lambda f: f.__qualname__)
def test_every_faked_operation_has_the_real_signature(fake, real):
    assert shape(fake) == shape(real)


def test_the_class_operations_bind_like_the_real_ones():
    assert inspect.iscoroutinefunction(Sandbox.create) and inspect.iscoroutinefunction(CodeInterpreter.create)
    assert isinstance(inspect.getattr_static(Sandbox, "create"), classmethod)
    assert isinstance(inspect.getattr_static(CodeInterpreter, "create"), classmethod)
    clients = FakeClients()
    assert inspect.iscoroutinefunction(clients.Sandbox.create)
    assert inspect.iscoroutinefunction(clients.CodeInterpreter.create)


def test_the_attributes_read_from_the_real_objects_exist():
    for name in ("commands", "files"):
        assert isinstance(inspect.getattr_static(Sandbox, name), property)
    services = [object()] * 6
    real = Sandbox("sbx-9", *services, connection_config=ConnectionConfig(), diagnostics_service=object())
    assert real.id == "sbx-9" and not hasattr(real, "sandbox_id")  # the id is `id` alone
    assert real.commands is services[2] and real.files is services[1]
    for name in ("codes", "sandbox", "id"):
        assert isinstance(inspect.getattr_static(CodeInterpreter, name), property)
    assert {"logs", "error", "exit_code", "id", "result"} <= set(Execution.model_fields)
    assert isinstance(inspect.getattr_static(Execution, "text"), property)
    assert {"image", "snapshot_id"} <= set(SandboxInfo.model_fields)


def test_the_names_the_backend_imports_are_where_it_looks_for_them():
    import code_interpreter
    import opensandbox

    assert code_interpreter.CodeInterpreter is CodeInterpreter and opensandbox.Sandbox is Sandbox
    for name in TRANSIENT:
        error_type = getattr(exceptions, name)
        assert issubclass(error_type, exceptions.SandboxException)
        # an HTTP error, a connection or request failure is none of them
        for other in (exceptions.SandboxApiException, exceptions.SandboxConnectionException,
                      exceptions.SandboxTimeoutException):
            assert not issubclass(other, error_type) and not issubclass(error_type, other)
    assert issubclass(exceptions.SandboxRateLimitException, exceptions.SandboxApiException)
    assert not issubclass(exceptions.SandboxTimeoutException, TimeoutError)  # the library's, not the host's
    assert not issubclass(exceptions.SandboxConnectionException, ConnectionError)


def test_the_option_records_take_the_keywords_the_backend_passes():
    async def handler(message):
        pass

    handlers = ExecutionHandlers(on_init=handler, on_stdout=None, on_stderr=handler)
    assert (handlers.on_init, handlers.on_stdout, handlers.on_stderr) == (handler, None, handler)
    assert RunCommandOpts(envs={}).envs == {} and RunCommandOpts(envs={"A": "1"}).envs == {"A": "1"}
    fields = dict(domain="h:1", protocol="http", api_key=None, request_timeout=timedelta(seconds=60),
                  use_server_proxy=False)
    for config_type in (ConnectionConfig, ConnectionConfigSync):
        config = config_type(**fields)
        assert (config.domain, config.request_timeout, config.use_server_proxy) == (
            "h:1", timedelta(seconds=60), False)
        assert config.get_base_url() == "http://h:1/v1"


# --- what the fakes refuse -----------------------------------------------------------------------


@pytest.mark.parametrize(("args", "kwargs"), [
    (("img",), {"no_such_option": 1}),
    (("img",), {"snapshot_id": "s1"}),
    ((), {}),
], ids=["unknown-option", "image-and-snapshot", "neither"])
async def test_create_refuses_what_the_library_refuses_before_any_request(args, kwargs):
    config = ConnectionConfig(domain="127.0.0.1:9", protocol="http")  # nothing listens there
    refusals = []
    for create in (Sandbox.create, FakeClients().Sandbox.create):
        with pytest.raises((TypeError, exceptions.InvalidArgumentException)) as refused:
            await create(*args, connection_config=config, **kwargs)
        refusals.append((type(refused.value), str(refused.value)))
    assert refusals[0] == refusals[1]

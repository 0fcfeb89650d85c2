"""The client-object fakes against the installed aioboto3 / aiobotocore: same shapes, same errors."""

import asyncio
import inspect
import time

import aioboto3
import aiobotocore.eventstream
import aiobotocore.session
import pytest
from botocore.config import Config
from botocore.exceptions import ClientError, ConnectionClosedError, EventStreamError, ParamValidationError

from agentcore_fakes import (
    HANG,
    Delayed,
    FakeAgentCore,
    FakeAioboto3Session,
    FakeClientContext,
    FakeEventStream,
    Pause,
    Stream,
    payload_cut,
    result,
    stream_error,
    transport_error,
)
from agentcore_model import CODE_INTERPRETER_ID, ServiceFault, validate_request

ID = CODE_INTERPRETER_ID
NO_RETRIES = Config(retries={"total_max_attempts": 1})
REAL_SESSION = aioboto3.Session  # taken before a fixture puts the fake in its place


@pytest.fixture
async def client(fake_agentcore):
    async with aioboto3.Session(region_name="us-east-1").client("bedrock-agentcore", config=NO_RETRIES) as client:
        yield client


@pytest.fixture
async def real_client(agentcore_endpoint):
    async with REAL_SESSION(region_name="us-east-1").client("bedrock-agentcore", config=NO_RETRIES) as client:
        assert type(client).__module__ == "aiobotocore.client"
        yield client


async def start(client):
    return (await client.start_code_interpreter_session(codeInterpreterIdentifier=ID))["sessionId"]


def execute(client, session_id, code, language="python"):
    return client.invoke_code_interpreter(codeInterpreterIdentifier=ID, sessionId=session_id, name="executeCode",
                                          arguments={"language": language, "code": code})


# ---- shapes -------------------------------------------------------------------------------------------------


def parameters(function):
    return [(p.name, p.kind, p.default) for p in inspect.signature(function).parameters.values()]


def test_session_and_client_factory_take_what_the_real_ones_take():
    assert parameters(FakeAioboto3Session.__init__) == parameters(REAL_SESSION.__init__)
    assert parameters(FakeAioboto3Session.client) == parameters(REAL_SESSION.client)


def test_context_client_and_stream_have_the_real_async_ness():
    real_context = aiobotocore.session.ClientCreatorContext
    for name in ("__aenter__", "__aexit__"):
        assert inspect.iscoroutinefunction(getattr(FakeClientContext, name)) is \
            inspect.iscoroutinefunction(getattr(real_context, name)) is True
        assert parameters(getattr(FakeClientContext, name)) == parameters(getattr(real_context, name))
    real_stream = aiobotocore.eventstream.AioEventStream
    for name in ("__aiter__", "close"):
        assert not inspect.iscoroutinefunction(getattr(real_stream, name))
        assert not inspect.iscoroutinefunction(getattr(FakeEventStream, name))


async def test_client_methods_are_plain_functions_returning_coroutines_like_the_real_ones(agentcore_endpoint,
                                                                                          fake_agentcore):
    async with aiobotocore.session.get_session().create_client("bedrock-agentcore", region_name="us-east-1") as real:
        fake = await fake_agentcore.Session().client("bedrock-agentcore").__aenter__()
        for name in ("start_code_interpreter_session", "stop_code_interpreter_session", "invoke_code_interpreter"):
            assert not inspect.iscoroutinefunction(getattr(real, name))
            assert not inspect.iscoroutinefunction(getattr(fake, name))
            with pytest.raises(TypeError) as real_error:
                getattr(real, name)("positional")
            with pytest.raises(TypeError) as fake_error:
                getattr(fake, name)("positional")
            assert str(fake_error.value) == str(real_error.value)
        for name in ("close", "__aenter__", "__aexit__"):
            assert inspect.iscoroutinefunction(getattr(real, name)) and inspect.iscoroutinefunction(getattr(fake, name))
        assert sorted(n for n in dir(real.exceptions) if n[0].isupper()) == \
            sorted(n for n in dir(fake.exceptions) if n[0].isupper())


async def test_each_session_has_its_own_exception_classes_as_real_sessions_do(fake_agentcore):
    first = await fake_agentcore.Session().client("bedrock-agentcore").__aenter__()
    second = await fake_agentcore.Session().client("bedrock-agentcore").__aenter__()
    assert first.exceptions.ThrottlingException is not second.exceptions.ThrottlingException
    assert issubclass(first.exceptions.ThrottlingException, ClientError)
    assert not hasattr(first.exceptions, "ServiceUnavailableException")  # not in the service's model


# ---- validation ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("route, params, problem", [
    ("invoke", {"codeInterpreterIdentifier": ID, "name": "executeCode", "arguments": {"code": 1}},
     "Invalid type for parameter arguments.code"),
    ("invoke", {"codeInterpreterIdentifier": ID, "name": "writeFiles", "arguments": {"content": [{"blob": b"x"}]}},
     'Missing required parameter in arguments.content[0]: "path"'),
    ("start", {"codeInterpreterIdentifier": ID, "timeout": 5}, 'Unknown parameter in input: "timeout"'),
    ("stop", {"codeInterpreterIdentifier": ID}, 'Missing required parameter in input: "sessionId"'),
])
def test_what_botocore_refuses_raises_its_param_validation_error(route, params, problem):
    with pytest.raises(ParamValidationError) as caught:
        validate_request(route, params)
    assert problem in str(caught.value)


@pytest.mark.parametrize("route, params, violation", [
    ("invoke", {"codeInterpreterIdentifier": ID, "name": "executeCode", "arguments": {"language": "PYTHON"}},
     "Value 'PYTHON' at 'arguments.language' failed to satisfy constraint: Member must satisfy enum value set: "
     "[python, javascript, typescript]"),
    ("invoke", {"codeInterpreterIdentifier": ID, "name": "runCode"},
     "Value 'runCode' at 'name' failed to satisfy constraint: Member must satisfy enum value set: [executeCode, "
     "executeCommand, readFiles, listFiles, removeFiles, writeFiles, startCommandExecution, getTask, stopTask]"),
    ("start", {"codeInterpreterIdentifier": ID, "sessionTimeoutSeconds": 28801},
     "Value '28801' at 'sessionTimeoutSeconds' failed to satisfy constraint: Member must have value less than or "
     "equal to 28800"),
    ("start", {"codeInterpreterIdentifier": ID, "name": "n" * 101},
     f"Value '{'n' * 101}' at 'name' failed to satisfy constraint: Member must have length less than or equal to "
     "100"),
])
def test_what_the_service_refuses_and_botocore_lets_through(route, params, violation):
    assert validate_request(route, params) == [violation]


def test_a_valid_request_has_no_violations():
    assert validate_request("invoke", {"codeInterpreterIdentifier": ID, "sessionId": "S1", "name": "writeFiles",
                                       "arguments": {"content": [{"path": "a", "blob": b"\x00"}]}}) == []


# ---- the fakes answer as the real client does against the endpoint -------------------------------------------


@pytest.mark.parametrize("code, message", [
    ("ThrottlingException", "Rate exceeded"),
    ("ServiceUnavailableException", "down"),
    ("InternalServerException", "boom"),
    ("ValidationException", "refused"),
    ("ResourceNotFoundException", "gone"),
])
async def test_a_scripted_service_error_matches_the_real_clients(agentcore_endpoint, real_client, fake_agentcore,
                                                                client, code, message):
    agentcore_endpoint.fail("start", code, message)
    with pytest.raises(ClientError) as real:
        await start(real_client)
    fake_agentcore.on("start", ServiceFault(code, message))
    with pytest.raises(ClientError) as fake:
        await start(client)
    assert type(fake.value).__name__ == type(real.value).__name__
    assert isinstance(fake.value, client.exceptions.from_code(code))
    assert (str(fake.value), fake.value.operation_name) == (str(real.value), real.value.operation_name)
    assert fake.value.response["Error"] == real.value.response["Error"]
    for key in ("HTTPStatusCode", "RetryAttempts", "MaxAttemptsReached"):
        assert fake.value.response["ResponseMetadata"].get(key) == real.value.response["ResponseMetadata"].get(key)


async def test_an_enum_violation_is_refused_with_the_real_validation_error(real_client, client, fake_agentcore):
    with pytest.raises(real_client.exceptions.ValidationException) as real:
        await execute(real_client, await start(real_client), "1", language="Python")
    with pytest.raises(ParamValidationError):
        await client.start_code_interpreter_session(codeInterpreterIdentifier=ID, sessionTimeoutSeconds=0)
    assert fake_agentcore.violations[0][0] == "start" and "valid min value: 1" in fake_agentcore.violations[0][1]
    fake_agentcore.rejected.clear()
    with pytest.raises(client.exceptions.ValidationException) as fake:
        await execute(client, await start(client), "1", language="Python")
    assert str(fake.value) == str(real.value)
    assert fake_agentcore.violations == [("invoke", str(fake.value).split("detected: ")[1])]


async def test_unscripted_calls_run_in_the_local_service(fake_agentcore, client, agentcore_service):
    session_id = await start(client)
    response = await execute(client, session_id, "print(6 * 7)")
    assert [event async for event in response["stream"]][0]["result"]["structuredContent"]["stdout"] == "42\n"
    await client.stop_code_interpreter_session(codeInterpreterIdentifier=ID, sessionId=session_id)
    assert (fake_agentcore.started, fake_agentcore.stopped, fake_agentcore.live) == ([session_id], [session_id], [])
    assert agentcore_service.live == []


async def test_an_unscripted_call_returns_at_once_and_its_result_follows_as_on_the_wire(client, agentcore_service):
    session_id = await start(client)
    began = time.monotonic()
    response = await execute(client, session_id, "import time; time.sleep(0.3); print('late')")
    assert time.monotonic() - began < 0.2
    [event] = [event async for event in response["stream"]]
    assert event["result"]["structuredContent"]["stdout"] == "late\n"

    response = await execute(client, session_id, "import time; time.sleep(30)")
    while not agentcore_service.session(session_id).processes:
        await asyncio.sleep(0.01)
    response["stream"].close()  # closing the stream ends the run, as a closed connection does
    async with asyncio.timeout(2):
        while agentcore_service.session(session_id).processes:
            await asyncio.sleep(0.01)


async def test_the_session_and_client_record_how_they_were_made(fake_agentcore):
    session = aioboto3.Session(region_name="eu-west-1", aws_access_key_id="", aws_secret_access_key="")
    config = Config(retries={"total_max_attempts": 1}, read_timeout=600)
    context = session.client("bedrock-agentcore", config=config)
    client = await context.__aenter__()
    assert fake_agentcore.sessions == [session] and session.kwargs == {
        "region_name": "eu-west-1", "aws_access_key_id": "", "aws_secret_access_key": ""}
    assert (context.options, client.config, fake_agentcore.open_clients) == ({"config": config}, config, [context])
    await context.__aexit__(None, None, None)
    assert (context.exits, fake_agentcore.open_clients, client.closed) == ([(None, None, None)], [], True)


# ---- scripting ----------------------------------------------------------------------------------------------


async def test_scripted_streams_yield_events_raise_and_record_their_close(fake_agentcore, client):
    fake_agentcore.on("invoke", Stream(result("one\n"), Pause(0.01), result("two\n", "Traceback\nValueError: x",
                                                                             is_error=True), stream_error()))
    response = await execute(client, "S1", "1")
    seen = []
    with pytest.raises(EventStreamError, match=r"\(internalServerException\)"):
        async for event in response["stream"]:
            seen.append(event["result"].get("structuredContent", {}).get("stdout"))
    assert seen == ["one\n", "two\n"]
    response["stream"].close()
    assert response["stream"].close_calls == 1
    assert fake_agentcore.calls_to("invoke", "executeCode")[0].params["arguments"] == {"language": "python",
                                                                                          "code": "1"}


async def test_a_second_read_of_a_stream_goes_on_where_the_first_stopped(agentcore_endpoint, real_client,
                                                                        fake_agentcore, client):
    agentcore_endpoint.stream_exception(after_result=True)
    fake_agentcore.on("invoke", Stream(result("1\n"), stream_error()))
    for each in (real_client, client):
        stream = (await execute(each, await start(each), "print(1)"))["stream"]
        async for event in stream:
            assert event["result"]["content"] == [{"type": "text", "text": "1\n"}]
            break
        with pytest.raises(EventStreamError):
            [event async for event in stream]


async def test_a_read_cut_short_by_a_limit_leaves_a_stream_that_yields_nothing(agentcore_endpoint, real_client,
                                                                              fake_agentcore, client):
    agentcore_endpoint.slow_stream(0.5)
    fake_agentcore.on("invoke", Stream(Pause(0.5), result("1\n")))
    for each in (real_client, client):
        stream = (await execute(each, await start(each), "print(1)"))["stream"]
        with pytest.raises(TimeoutError):
            async with asyncio.timeout(0.1):
                [event async for event in stream]
        assert [event async for event in stream] == []  # silently, though the result was still to come
        stream.close()


async def test_a_stream_cut_by_a_lost_connection_and_one_that_ends_early(fake_agentcore, client):
    fake_agentcore.on("invoke", Stream(result("x"), payload_cut()), Stream())
    first = await execute(client, "S1", "1")
    with pytest.raises(Exception, match="Response payload is not completed") as caught:
        [event async for event in first["stream"]]
    assert type(caught.value).__module__ == "aiohttp.client_exceptions"
    assert [event async for event in (await execute(client, "S1", "1"))["stream"]] == []


@pytest.mark.parametrize("outcome", [HANG, Delayed(30, {}), Stream(HANG)])
async def test_a_call_or_stream_that_never_ends_is_cancellable(fake_agentcore, client, outcome):
    fake_agentcore.on("invoke", outcome)
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(0.1):
            response = await execute(client, "S1", "1")
            [event async for event in response["stream"]]


async def test_a_scripted_answer_may_be_any_mapping_or_computed(fake_agentcore, client):
    async def answer(params):
        return {"sessionId": params["name"].upper()}

    fake_agentcore.on("start", {}, answer)
    assert await client.start_code_interpreter_session(codeInterpreterIdentifier=ID) == {}
    assert await client.start_code_interpreter_session(codeInterpreterIdentifier=ID, name="abc") == {"sessionId": "ABC"}
    assert fake_agentcore.started == ["ABC"]


@pytest.mark.parametrize("route, call", [
    ("client", lambda session: session.client("bedrock-agentcore")),
    ("enter", lambda session: session.client("bedrock-agentcore").__aenter__()),
])
async def test_client_creation_and_entry_can_fail(fake_agentcore, route, call):
    fake_agentcore.on(route, RuntimeError("no client"))
    with pytest.raises(RuntimeError, match="no client"):
        await call(aioboto3.Session())
    assert await aioboto3.Session().client("bedrock-agentcore").__aenter__()


async def test_closing_the_client_can_fail(fake_agentcore):
    fake_agentcore.on("exit", OSError("close failed"))
    context = aioboto3.Session().client("bedrock-agentcore")
    await context.__aenter__()
    with pytest.raises(OSError, match="close failed"):
        await context.__aexit__(None, None, None)
    assert len(context.exits) == 1


# ---- retries as the client's Config makes them ----------------------------------------------------------------


@pytest.mark.parametrize("config, calls, raised", [
    (NO_RETRIES, 1, "(reached max retries: 0)"),
    (Config(retries={"max_attempts": 1}), 2, "(reached max retries: 1)"),
    (None, 5, "(reached max retries: 4)"),
])
async def test_retryable_errors_are_resent_as_botocores_legacy_retries_do(fake_agentcore, config, calls, raised):
    fake_agentcore.on("invoke", ServiceFault("ThrottlingException", "slow down"), times=None)
    async with aioboto3.Session().client("bedrock-agentcore", config=config) as client:
        with pytest.raises(client.exceptions.ThrottlingException, match=rf"{raised[1:-1]}\): slow down$"):
            await execute(client, "S1", "1")
    assert [call.attempt for call in fake_agentcore.calls_to("invoke")] == list(range(1, calls + 1))


async def test_transport_errors_are_resent_under_default_retries(fake_agentcore, agentcore_service):
    async with aioboto3.Session().client("bedrock-agentcore") as client:  # default retries
        session_id = await start(client)
        fake_agentcore.on("invoke", transport_error("closed"), transport_error("read_timeout"))
        response = await execute(client, session_id, "open('runs', 'a').write('x')")
        [event async for event in response["stream"]]
    assert agentcore_service.session(session_id).host_path("runs").read_text() == "x"  # the third reached it
    assert [call.attempt for call in fake_agentcore.calls_to("invoke")] == [1, 2, 3]


async def test_errors_that_are_not_retryable_are_raised_at_once(fake_agentcore):
    fake_agentcore.on("invoke", ServiceFault("ValidationException", "no"), transport_error("closed"))
    async with aioboto3.Session().client("bedrock-agentcore") as client:
        with pytest.raises(client.exceptions.ValidationException, match=r"operation: no$"):
            await execute(client, "S1", "1")
    async with aioboto3.Session().client("bedrock-agentcore", config=NO_RETRIES) as client:
        with pytest.raises(ConnectionClosedError):
            await execute(client, "S1", "1")
    assert len(fake_agentcore.calls_to("invoke")) == 2


def test_a_world_without_a_service_refuses_unscripted_calls():
    world = FakeAgentCore()

    async def run():
        client = await world.Session().client("bedrock-agentcore").__aenter__()
        with pytest.raises(AssertionError, match="unscripted start call"):
            await client.start_code_interpreter_session(codeInterpreterIdentifier=ID)

    asyncio.run(run())

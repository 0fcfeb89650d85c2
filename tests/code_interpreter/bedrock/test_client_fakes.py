"""The client-object fakes held to the installed aioboto3 / aiobotocore, side by side with the real client
against the loopback endpoint where there is something to answer: same shapes, errors, streams and resends."""

import asyncio
import inspect
import time

import aioboto3
import aiobotocore.eventstream
import aiobotocore.session
import aiohttp
import pytest
from botocore.config import Config
from botocore.exceptions import ClientError, EventStreamError, InvalidRegionError, ParamValidationError

from agentcore_fakes import (
    FAKE_ENDPOINT,
    HANG,
    Delayed,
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
from agentcore_model import CODE_INTERPRETER_ID, ROUTES, ServiceFault, validate_request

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


async def test_each_session_has_its_own_exception_classes_as_real_sessions_do(agentcore_endpoint, fake_agentcore):
    for session_type in (REAL_SESSION, fake_agentcore.Session):
        first = await session_type(region_name="us-east-1").client("bedrock-agentcore").__aenter__()
        second = await session_type(region_name="us-east-1").client("bedrock-agentcore").__aenter__()
        assert first.exceptions.ThrottlingException is not second.exceptions.ThrottlingException
        assert issubclass(first.exceptions.ThrottlingException, ClientError)
        assert not hasattr(first.exceptions, "ServiceUnavailableException")  # not in the service's model
        await first.close()
        await second.close()


# ---- validation ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("route, params, problem", [
    ("invoke", {"codeInterpreterIdentifier": ID, "name": "executeCode", "arguments": {"code": 1}},
     "Invalid type for parameter arguments.code"),
    ("invoke", {"codeInterpreterIdentifier": ID, "name": "writeFiles", "arguments": {"content": [{"blob": b"x"}]}},
     'Missing required parameter in arguments.content[0]: "path"'),
    ("start", {"codeInterpreterIdentifier": ID, "timeout": 5}, 'Unknown parameter in input: "timeout"'),
    ("stop", {"codeInterpreterIdentifier": ID}, 'Missing required parameter in input: "sessionId"'),
])
async def test_what_botocore_refuses_the_fake_refuses_with_the_same_error(real_client, client, route, params,
                                                                         problem):
    texts = []
    for each in (real_client, client):
        with pytest.raises(ParamValidationError) as caught:
            await getattr(each, ROUTES[route][0])(**params)
        texts.append(str(caught.value))
    assert texts[0] == texts[1] and problem in texts[0]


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


async def test_an_unscripted_call_returns_at_once_and_its_result_follows_as_on_the_wire(real_client, client,
                                                                                     agentcore_service):
    for each in (real_client, client):
        session_id = await start(each)
        began = time.monotonic()
        response = await execute(each, session_id, "import time; time.sleep(0.3); print('late')")
        assert time.monotonic() - began < 0.2
        [event] = [event async for event in response["stream"]]
        assert event["result"]["structuredContent"]["stdout"] == "late\n"

        response = await execute(each, session_id, "import time; time.sleep(30)")
        while not agentcore_service.session(session_id).processes:
            await asyncio.sleep(0.01)
        response["stream"].close()  # closing the stream ends the run
        async with asyncio.timeout(2):
            while agentcore_service.session(session_id).processes:
                await asyncio.sleep(0.01)


@pytest.mark.parametrize("route", ["start", "stop", "invoke"])
async def test_closing_the_client_fails_a_call_waiting_for_its_answer_as_the_real_client_does(
        agentcore_endpoint, fake_agentcore, route):
    holds = {"start": lambda: agentcore_endpoint.slow_answer("start", 30),
             "stop": lambda: agentcore_endpoint.slow_answer("stop", 30),
             "invoke": lambda: agentcore_endpoint.hang("invoke")}
    seen = []
    for session_type, hold, endpoint in (
            (REAL_SESSION, holds[route], agentcore_endpoint.url),
            (fake_agentcore.Session, lambda: fake_agentcore.on(route, HANG), FAKE_ENDPOINT)):
        context = session_type(region_name="us-east-1").client("bedrock-agentcore", config=NO_RETRIES)
        each = await context.__aenter__()
        session_id = await start(each)
        hold()
        calls = {"start": lambda: start(each),
                 "stop": lambda: each.stop_code_interpreter_session(codeInterpreterIdentifier=ID,
                                                                    sessionId=session_id),
                 "invoke": lambda: execute(each, session_id, "1")}
        waiting = asyncio.create_task(calls[route]())
        await asyncio.sleep(0.2)
        assert not waiting.done()
        await context.__aexit__(None, None, None)
        async with asyncio.timeout(2):
            [error] = await asyncio.gather(waiting, return_exceptions=True)
        text = str(error).replace(endpoint, "<endpoint>").replace(session_id, "<session>")
        seen.append((type(error), text, repr(error.kwargs["error"])))
    assert seen[0] == seen[1]


async def test_exiting_a_context_whose_enter_failed_raises_as_the_real_one_does(agentcore_endpoint, fake_agentcore):
    fake_agentcore.on("enter", InvalidRegionError(region_name="not a region"))
    texts = []
    for session_type in (REAL_SESSION, fake_agentcore.Session):
        context = session_type(region_name="not a region").client("bedrock-agentcore")
        with pytest.raises(InvalidRegionError):
            await context.__aenter__()
        with pytest.raises(AttributeError) as caught:
            await context.__aexit__(None, None, None)
        texts.append(str(caught.value))
    assert texts[0] == texts[1]


# ---- scripted streams ---------------------------------------------------------------------------------------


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


@pytest.mark.parametrize("reset", [True, False], ids=["connection-lost", "body-ended"])
async def test_a_stream_cut_short_reads_as_on_the_wire(agentcore_endpoint, real_client, fake_agentcore, client, reset):
    agentcore_endpoint.cut_stream(keep=0.5, reset=reset)
    fake_agentcore.on("invoke", Stream(payload_cut()) if reset else Stream())
    outcomes = []
    for each in (real_client, client):
        stream = (await execute(each, await start(each), "print(1)"))["stream"]
        try:
            outcomes.append([event async for event in stream])
        except aiohttp.ClientPayloadError as error:
            outcomes.append((type(error), str(error)))
        stream.close()
    assert outcomes[0] == outcomes[1] and (outcomes[0] == []) is not reset


@pytest.mark.parametrize("fault, outcome", [
    (lambda endpoint: endpoint.hang("invoke"), HANG),
    (lambda endpoint: endpoint.hang("invoke"), Delayed(30, {})),
    (lambda endpoint: endpoint.slow_stream(30), Stream(HANG)),
], ids=["no-answer", "late-answer", "no-event"])
async def test_a_call_or_stream_that_never_ends_is_given_up_by_a_host_limit(agentcore_endpoint, real_client,
                                                                            fake_agentcore, client, fault, outcome):
    fault(agentcore_endpoint)
    fake_agentcore.on("invoke", outcome)
    for each in (real_client, client):
        session_id = await start(each)
        with pytest.raises(TimeoutError):
            async with asyncio.timeout(0.1):
                response = await execute(each, session_id, "1")
                [event async for event in response["stream"]]


# ---- resends as the client's Config makes them ----------------------------------------------------------------


THROTTLED = (lambda endpoint, times: endpoint.fail("invoke", "ThrottlingException", "slow down", times=times),
             ServiceFault("ThrottlingException", "slow down"))
REFUSED = (lambda endpoint, times: endpoint.fail("invoke", "ValidationException", "no", times=times),
           ServiceFault("ValidationException", "no"))
DROPPED = (lambda endpoint, times: endpoint.drop("invoke", times=times), transport_error("closed"))


# (the client's Config, the fault on the wire and the fake's outcome for it, how often it comes: None, always)
@pytest.mark.parametrize("config, fault, times", [
    (NO_RETRIES, THROTTLED, None),
    (Config(retries={"max_attempts": 1}), THROTTLED, None),
    (None, THROTTLED, None),
    (None, REFUSED, None),
    (None, DROPPED, 2),
    (NO_RETRIES, DROPPED, None),
], ids=["throttled-no-retries", "throttled-one-retry", "throttled-default", "refused-default", "dropped-twice-default",
        "dropped-no-retries"])
async def test_a_call_is_resent_as_often_as_the_real_client_resends_it(agentcore_endpoint, agentcore_service,
                                                                       fake_agentcore, no_retry_pauses, config,
                                                                       fault, times):
    on_the_wire, outcome_of_the_fake = fault
    seen = []
    for session_type, sent, inject in (
            (REAL_SESSION, lambda: agentcore_endpoint.requests_to("invoke"),
             lambda: on_the_wire(agentcore_endpoint, times)),
            (fake_agentcore.Session, lambda: fake_agentcore.calls_to("invoke"),
             lambda: fake_agentcore.on("invoke", outcome_of_the_fake, times=times))):
        async with session_type(region_name="us-east-1").client("bedrock-agentcore", config=config) as each:
            session_id = await start(each)
            inject()
            before = len(sent())
            try:
                response = await execute(each, session_id, "open('runs', 'a').write('x')")
                [event async for event in response["stream"]]
                outcome = "answered"
            except Exception as error:
                outcome = type(error).__name__, str(error) if isinstance(error, ClientError) else None
        runs = agentcore_service.session(session_id).host_path("runs")
        seen.append((len(sent()) - before, outcome, runs.read_text() if runs.exists() else ""))
    assert seen[0] == seen[1]

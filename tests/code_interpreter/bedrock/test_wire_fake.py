"""The real aioboto3 client against the loopback endpoint: every route, every injected failure.

These tests pin down what the installed client returns and raises, so that the
backend's tests can rely on the endpoint behaving as the service does.
"""

import asyncio
import base64
import json
import re
import sys
import time

import aioboto3
import aiohttp
import pytest
from botocore.config import Config
from botocore.exceptions import (
    ClientError,
    ConnectionClosedError,
    EndpointConnectionError,
    EventStreamError,
    ParamValidationError,
    ReadTimeoutError,
)

from agentcore_model import CODE_INTERPRETER_ID, assert_valid_request
from agentcore_wire import DUMMY_ACCESS_KEY

NO_RETRIES = Config(retries={"total_max_attempts": 1})
ID = CODE_INTERPRETER_ID


def client_of(config=NO_RETRIES):
    return aioboto3.Session(region_name="us-east-1").client("bedrock-agentcore", config=config)


@pytest.fixture
async def client(agentcore_endpoint):
    async with client_of() as client:
        yield client


@pytest.fixture
async def session_id(client):
    answer = await client.start_code_interpreter_session(codeInterpreterIdentifier=ID, name="bedrock-sandbox-1",
                                                         sessionTimeoutSeconds=600)
    return answer["sessionId"]


async def invoke(client, session_id, name, **arguments):
    return await client.invoke_code_interpreter(codeInterpreterIdentifier=ID, sessionId=session_id, name=name,
                                                arguments=arguments)


def call(client, session_id, route):
    """One call of `route`: a session start or stop, or a readFiles invocation."""
    if route == "start":
        return client.start_code_interpreter_session(codeInterpreterIdentifier=ID)
    if route == "stop":
        return client.stop_code_interpreter_session(codeInterpreterIdentifier=ID, sessionId=session_id)
    return invoke(client, session_id, "readFiles", paths=["x"])


def attempt_of(request):
    return int(re.search(r"attempt=(\d+)", request.headers["amz-sdk-request"]).group(1))


async def events_of(response):
    """The events of a response's stream, read to its end; the stream is closed in any case."""
    try:
        return [event async for event in response["stream"]]
    finally:
        response["stream"].close()


async def execute(client, session_id, code):
    [event] = await events_of(await invoke(client, session_id, "executeCode", language="python", code=code))
    return event["result"]


# ---- the routes ---------------------------------------------------------------------------------------------


async def test_a_session_starts_and_stops_through_the_environment_alone(agentcore_endpoint, agentcore_service, client):
    answer = await client.start_code_interpreter_session(codeInterpreterIdentifier=ID, name="bedrock-sandbox-7",
                                                         sessionTimeoutSeconds=600)
    session_id = answer["sessionId"]
    assert answer["codeInterpreterIdentifier"] == ID and answer["createdAt"].year >= 2024
    assert agentcore_service.live == [session_id]

    response = await invoke(client, session_id, "executeCode", language="python", code="print('hi')")
    assert response["sessionId"] == session_id
    assert (await events_of(response))[0]["result"]["structuredContent"]["stdout"] == "hi\n"

    await client.stop_code_interpreter_session(codeInterpreterIdentifier=ID, sessionId=session_id)
    assert (agentcore_service.live, agentcore_service.stopped) == ([], [session_id])

    start, run, stop = agentcore_endpoint.requests
    assert [r.route for r in (start, run, stop)] == ["start", "invoke", "stop"]
    for request in (start, run, stop):
        assert_valid_request(request.route, request.params)
        assert request.headers["Authorization"].startswith(f"AWS4-HMAC-SHA256 Credential={DUMMY_ACCESS_KEY}/")
        assert "/us-east-1/bedrock-agentcore/" in request.headers["Authorization"]
    assert len(start.params["clientToken"]) == 36  # botocore fills the idempotency token
    assert start.params["name"] == "bedrock-sandbox-7" and start.params["sessionTimeoutSeconds"] == 600
    assert run.headers["x-amzn-code-interpreter-session-id"] == session_id
    assert run.params["arguments"] == {"language": "python", "code": "print('hi')"}
    assert stop.params["sessionId"] == session_id


async def test_code_runs_in_the_session_working_directory(agentcore_service, client, session_id):
    result = await execute(client, session_id, "import os, sys\nprint(os.getcwd())\nprint(sys.version_info[:2])\n"
                                               "open('made.txt', 'w').write('x')\nsys.stderr.write('warn\\n')")
    workdir = agentcore_service.session(session_id).host_path("/workspace")
    assert result["structuredContent"]["stdout"] == f"{workdir}\n(3, 13)\n"
    assert result["structuredContent"]["stderr"] == "warn\n"
    assert (result["structuredContent"]["exitCode"], result["isError"]) == (0, False)
    assert (workdir / "made.txt").read_text() == "x"


async def test_a_failing_cell_reports_its_traceback_and_exit_code(client, session_id):
    result = await execute(client, session_id, "print('before')\nraise ValueError('bad value')")
    structured = result["structuredContent"]
    assert (result["isError"], structured["exitCode"], structured["stdout"]) == (True, 1, "before\n")
    assert structured["stderr"].startswith("Traceback (most recent call last):")
    assert structured["stderr"].endswith("ValueError: bad value\n")


async def test_sessions_do_not_share_a_root(client, session_id):
    other = (await client.start_code_interpreter_session(codeInterpreterIdentifier=ID))["sessionId"]
    await execute(client, session_id, "open('mine.txt', 'w').write('1')")
    result = await execute(client, other, "import os; print(os.listdir('.'))")
    assert result["structuredContent"]["stdout"] == "[]\n"


async def test_a_generated_shell_program_passes_env_output_and_exit_status(client, session_id):
    program = ("import os\nos.environ['GREETING'] = 'hi there'\nimport subprocess\n"
               "_r = subprocess.run('echo $GREETING; echo oops >&2; exit 3', shell=True, capture_output=True, "
               "text=True)\nprint(_r.stdout, end='')\nimport sys; sys.stderr.write(_r.stderr); "
               "sys.exit(_r.returncode)\n")
    result = await execute(client, session_id, program)
    structured = result["structuredContent"]
    assert (structured["stdout"], structured["stderr"], structured["exitCode"]) == ("hi there\n", "oops\n", 3)
    assert result["isError"] is True

    quiet = await execute(client, session_id, "import sys; sys.exit(0)")
    assert (quiet["isError"], quiet["structuredContent"]["exitCode"]) == (False, 0)


async def test_files_go_in_with_write_files_and_come_back_with_read_files(agentcore_service, client, session_id):
    response = await invoke(client, session_id, "writeFiles", content=[
        {"path": "tools/x.py", "blob": b"print('tool')\n"},
        {"path": "/data/raw.bin", "blob": b"\x00\x01\xff"},
        {"path": "notes.txt", "text": "caf\u00e9"},
    ])
    [event] = await events_of(response)
    assert event["result"]["isError"] is False
    session = agentcore_service.session(session_id)
    assert session.host_path("/workspace/tools/x.py").read_bytes() == b"print('tool')\n"
    assert (await execute(client, session_id, "exec(open('tools/x.py').read())"))["structuredContent"]["stdout"] \
        == "tool\n"

    [event] = await events_of(await invoke(client, session_id, "readFiles",
                                           paths=["/data/raw.bin", "notes.txt", "missing.txt"]))
    binary, text, missing = event["result"]["content"]
    assert binary["resource"]["type"] == "blob" and binary["resource"]["blob"] == b"\x00\x01\xff"  # bytes, decoded
    assert text["resource"] == {"type": "text", "uri": "file:///workspace/notes.txt", "mimeType": "text/plain",
                                "text": "caf\u00e9"}
    assert missing == {"type": "text", "text": "Failed to read missing.txt: No such file or directory"}
    assert event["result"]["isError"] is True


async def test_paths_cannot_leave_the_session_root(agentcore_service, client, session_id, tmp_path):
    outside = tmp_path / "outside.txt"
    outside.write_text("secret")
    await execute(client, session_id, f"import os; os.symlink({str(outside)!r}, 'link')")
    [event] = await events_of(await invoke(client, session_id, "readFiles", paths=["link", "../../../outside.txt"]))
    assert [item["type"] for item in event["result"]["content"]] == ["text", "text"]
    assert event["result"]["content"][0]["text"] == "Failed to read link: path leaves the sandbox: link"
    assert event["result"]["isError"] is True

    [event] = await events_of(await invoke(client, session_id, "writeFiles", content=[{"path": "link", "text": "x"}]))
    assert event["result"]["isError"] is True and outside.read_text() == "secret"


@pytest.mark.parametrize("packages, installed", [(["six"], True), (["vorn-no-such-package-x"], False)])
async def test_the_install_program_finds_what_is_installed_and_never_downloads(client, session_id, packages,
                                                                                 installed):
    from vorn_sandbox.utils import get_install_code

    result = await execute(client, session_id, get_install_code("python", packages))
    assert result["isError"] is not installed
    if not installed:
        assert "No matching distribution found for vorn-no-such-package-x" in result["structuredContent"]["stderr"]


async def test_the_workspace_runner_works_inside_a_session(agentcore_service, client, session_id):
    from vorn_sandbox.code_interpreter.primitives import (
        build_command_payload,
        build_file_write_payload,
        runner_bootstrap,
    )

    def response_of(result):
        [line] = [line for line in result["structuredContent"]["stdout"].splitlines() if line.startswith("{")]
        return json.loads(line)

    command = build_command_payload([sys.executable, "-c", "import os; print(os.getcwd())"], cwd_components=("sub",),
                                    env=None, env_allowlist=[], max_output_bytes=4096, timeout=10,
                                    workspace_root=None)
    await execute(client, session_id, "import os; os.mkdir('sub')")
    answer = response_of(await execute(client, session_id, runner_bootstrap(command)))
    workdir = agentcore_service.session(session_id).host_path("/workspace")
    assert (answer["status"], answer["exit_code"]) == ("success", 0)
    assert base64.b64decode(answer["stdout_b64"]).decode() == f"{workdir / 'sub'}\n"

    write = build_file_write_payload("notes/a.txt", b"hello", max_bytes=16, overwrite=False, workspace_root=None)
    answer = response_of(await execute(client, session_id, runner_bootstrap(write)))
    assert (answer["ok"], answer["bytes_written"]) == (True, 5)
    [event] = await events_of(await invoke(client, session_id, "readFiles", paths=["notes/a.txt"]))
    assert event["result"]["content"][0]["resource"]["text"] == "hello"


async def test_stopping_a_session_kills_its_running_code_and_ends_it(agentcore_service, client, session_id):
    running = asyncio.create_task(execute(client, session_id, "import time; time.sleep(30)"))
    while not agentcore_service.session(session_id).processes:
        await asyncio.sleep(0.01)
    started = time.monotonic()
    await client.stop_code_interpreter_session(codeInterpreterIdentifier=ID, sessionId=session_id)
    result = await running
    assert time.monotonic() - started < 5
    assert (result["isError"], result["structuredContent"]["exitCode"]) == (True, -9)

    with pytest.raises(client.exceptions.ResourceNotFoundException):
        await invoke(client, session_id, "executeCode", language="python", code="1")
    with pytest.raises(client.exceptions.ResourceNotFoundException, match="already terminated"):
        await client.stop_code_interpreter_session(codeInterpreterIdentifier=ID, sessionId=session_id)


async def test_a_session_the_service_ended_refuses_further_work(agentcore_service, client, session_id):
    agentcore_service.expire(session_id)
    with pytest.raises(client.exceptions.ResourceNotFoundException, match=f"Session {session_id} is terminated"):
        await invoke(client, session_id, "readFiles", paths=["x"])
    assert agentcore_service.live == []


async def test_the_client_still_works_after_its_context_was_exited(agentcore_endpoint):
    context = client_of()
    client = await context.__aenter__()
    await context.__aexit__(None, None, None)
    answer = await client.start_code_interpreter_session(codeInterpreterIdentifier=ID)  # reopens its HTTP session
    assert answer["sessionId"]
    await context.__aexit__(None, None, None)  # and exits again without complaint


# ---- what the service refuses -------------------------------------------------------------------------------


async def test_an_enum_value_botocore_lets_through_is_refused_by_the_service(agentcore_endpoint, client, session_id):
    with pytest.raises(client.exceptions.ValidationException) as caught:
        await invoke(client, session_id, "executeCode", language="Python", code="1")
    assert str(caught.value) == (
        "An error occurred (ValidationException) when calling the InvokeCodeInterpreter operation: 1 validation "
        "error detected: Value 'Python' at 'arguments.language' failed to satisfy constraint: Member must satisfy "
        "enum value set: [python, javascript, typescript]")
    assert caught.value.response["reason"] == "FieldValidationFailed"
    assert agentcore_endpoint.violations == [("invoke", str(caught.value).split("detected: ")[1])]  # it travelled


async def test_what_botocore_refuses_is_never_sent(agentcore_endpoint, client, session_id):
    before = len(agentcore_endpoint.requests)
    with pytest.raises(ParamValidationError, match='Unknown parameter in arguments: "bogus"'):
        await invoke(client, session_id, "executeCode", language="python", code="1", bogus=True)
    with pytest.raises(ParamValidationError, match="valid min value: 1"):
        await client.start_code_interpreter_session(codeInterpreterIdentifier=ID, sessionTimeoutSeconds=0)
    assert len(agentcore_endpoint.requests) == before


async def test_unknown_identifiers_and_sessions(client, session_id):
    with pytest.raises(client.exceptions.ResourceNotFoundException, match="Code interpreter custom.x not found"):
        await client.start_code_interpreter_session(codeInterpreterIdentifier="custom.x")
    with pytest.raises(client.exceptions.ResourceNotFoundException, match="Session NOSUCHSESSION not found"):
        await invoke(client, "NOSUCHSESSION", "readFiles", paths=["x"])


# ---- injected HTTP errors -----------------------------------------------------------------------------------


@pytest.mark.parametrize("route, code, status, modelled, suffix", [
    ("start", "ThrottlingException", 429, True, " (reached max retries: 0)"),
    ("start", "ServiceUnavailableException", 503, False, " (reached max retries: 0)"),
    ("start", "AccessDeniedException", 403, True, ""),
    ("invoke", "InternalServerException", 500, True, " (reached max retries: 0)"),
    ("invoke", "ValidationException", 400, True, ""),
    ("stop", "ConflictException", 409, True, ""),
])
async def test_an_http_error_raises_the_modelled_error_at_the_call(agentcore_endpoint, client, session_id, route,
                                                                   code, status, modelled, suffix):
    agentcore_endpoint.fail(route, code, "it went wrong", reason="FieldValidationFailed")
    before = len(agentcore_endpoint.requests_to(route))
    with pytest.raises(ClientError) as caught:
        await call(client, session_id, route)
    error = caught.value
    # ServiceUnavailableException is no class of this service's model: a plain ClientError.
    assert (type(error).__name__, type(error) is ClientError) == ((code, False) if modelled else ("ClientError", True))
    assert str(error) == f"An error occurred ({code}) when calling the {error.operation_name} operation{suffix}: " \
                         "it went wrong"
    assert (error.response["Error"], error.response["ResponseMetadata"]["HTTPStatusCode"]) == (
        {"Code": code, "Message": "it went wrong"}, status)
    assert len(agentcore_endpoint.requests_to(route)) == before + 1
    answer = await call(client, session_id, route)  # the fault was used up
    if route == "invoke":
        await events_of(answer)


@pytest.mark.parametrize("route, code", [("start", "ThrottlingException"), ("invoke", "InternalServerException")])
async def test_default_retries_resend_every_call_even_an_invocation(agentcore_endpoint, no_retry_pauses, route, code):
    async with client_of(None) as client:
        session_id = (await client.start_code_interpreter_session(codeInterpreterIdentifier=ID))["sessionId"]
        agentcore_endpoint.fail(route, code, times=2)
        if route == "start":
            await client.start_code_interpreter_session(codeInterpreterIdentifier=ID)
        else:
            await events_of(await invoke(client, session_id, "executeCode", language="python", code="print(1)"))
        requests = agentcore_endpoint.requests_to(route)[-3:]
        assert [r.fault for r in requests] == ["error", "error", None]
        assert [attempt_of(r) for r in requests] == [1, 2, 3]


# ---- dropped connections and hangs -------------------------------------------------------------------------


async def test_a_lost_start_answer_is_resent_once_and_the_token_keeps_one_session(agentcore_endpoint,
                                                                                 agentcore_service, client):
    agentcore_endpoint.drop("start", after_work=True)
    answer = await client.start_code_interpreter_session(codeInterpreterIdentifier=ID)
    first, second = agentcore_endpoint.requests_to("start")
    assert first.params["clientToken"] == second.params["clientToken"]
    assert attempt_of(second) == 1  # aiohttp's resend, not botocore's retry
    assert agentcore_service.live == [answer["sessionId"]]


async def test_two_lost_start_answers_leave_a_session_the_caller_never_heard_of(agentcore_endpoint,
                                                                               agentcore_service, client):
    agentcore_endpoint.drop("start", after_work=True, times=2)
    with pytest.raises(ConnectionClosedError) as caught:
        await client.start_code_interpreter_session(codeInterpreterIdentifier=ID)
    assert str(caught.value).startswith("Connection was closed before we received a valid response from endpoint URL")
    assert len(agentcore_service.live) == 1


async def test_a_slow_start_answer_comes_after_the_session_exists(agentcore_endpoint, agentcore_service, client):
    agentcore_endpoint.slow_answer("start", 0.4)
    starting = asyncio.create_task(client.start_code_interpreter_session(codeInterpreterIdentifier=ID))
    async with asyncio.timeout(5):
        while not agentcore_service.live:
            await asyncio.sleep(0.01)
    assert not starting.done()
    assert (await starting)["sessionId"] == agentcore_service.live[0]


async def test_closing_the_client_loses_a_start_answer_on_its_way(agentcore_endpoint, agentcore_service):
    agentcore_endpoint.slow_answer("start", 30)
    context = client_of()
    client = await context.__aenter__()
    starting = asyncio.create_task(client.start_code_interpreter_session(codeInterpreterIdentifier=ID))
    async with asyncio.timeout(5):
        while not agentcore_service.live:
            await asyncio.sleep(0.01)
    await context.__aexit__(None, None, None)
    with pytest.raises(EndpointConnectionError, match="^Could not connect to the endpoint URL: "):
        await starting
    assert len(agentcore_service.live) == 1  # a session the caller never heard of


async def test_a_dropped_stop_is_resent(agentcore_endpoint, agentcore_service, client, session_id):
    agentcore_endpoint.drop("stop")
    await client.stop_code_interpreter_session(codeInterpreterIdentifier=ID, sessionId=session_id)
    assert len(agentcore_endpoint.requests_to("stop")) == 2 and agentcore_service.live == []


@pytest.mark.parametrize("config, sent", [(NO_RETRIES, 1), (None, 5)])
async def test_a_dropped_invocation_is_resent_only_by_botocore_retries(agentcore_endpoint, agentcore_service,
                                                                      no_retry_pauses, config, sent):
    async with client_of(config) as client:
        session_id = (await client.start_code_interpreter_session(codeInterpreterIdentifier=ID))["sessionId"]
        agentcore_endpoint.drop("invoke", after_work=True, times=None)
        with pytest.raises(ConnectionClosedError):
            await invoke(client, session_id, "executeCode", language="python", code="open('runs', 'a').write('x')")
    assert len(agentcore_endpoint.requests_to("invoke")) == sent
    assert agentcore_service.session(session_id).host_path("runs").read_text() == "x" * sent  # code ran every time


async def test_an_endpoint_that_is_gone_refuses_the_connection(agentcore_endpoint, client):
    await agentcore_endpoint.close()
    with pytest.raises(EndpointConnectionError, match="^Could not connect to the endpoint URL: "):
        await client.start_code_interpreter_session(codeInterpreterIdentifier=ID)


@pytest.mark.parametrize("route", ["start", "invoke", "stop"])
async def test_a_hanging_call_is_given_up_by_a_host_limit(agentcore_endpoint, client, session_id, route):
    agentcore_endpoint.hang(route)
    started = time.monotonic()
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(0.2):
            await call(client, session_id, route)
    assert time.monotonic() - started < 1


async def test_a_hanging_call_meets_the_client_read_timeout(agentcore_endpoint):
    async with client_of(Config(retries={"total_max_attempts": 1}, read_timeout=0.2)) as client:
        agentcore_endpoint.hang("start")
        with pytest.raises(ReadTimeoutError) as caught:
            await client.start_code_interpreter_session(codeInterpreterIdentifier=ID)
    # botocore's read timeout is an OSError, neither a TimeoutError nor a ConnectionError.
    assert not isinstance(caught.value, (TimeoutError, ConnectionError))


# ---- the event stream ---------------------------------------------------------------------------------------


async def test_the_call_returns_at_the_headers_and_the_result_follows_later(agentcore_endpoint, client, session_id):
    agentcore_endpoint.slow_stream(0.4)
    started = time.monotonic()
    response = await invoke(client, session_id, "executeCode", language="python", code="print(1)")
    returned = time.monotonic() - started
    events = await events_of(response)
    assert returned < 0.3 <= time.monotonic() - started
    assert events[0]["result"]["structuredContent"]["stdout"] == "1\n"


async def test_a_stream_slower_than_a_limit_and_closed_ends_the_run(agentcore_endpoint, agentcore_service, client,
                                                                   session_id):
    agentcore_endpoint.slow_stream(30)
    response = await invoke(client, session_id, "executeCode", language="python", code="print(1)")
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(0.2):
            [event async for event in response["stream"]]
    assert agentcore_endpoint.active == 1  # nothing ends the answer but closing the stream
    response["stream"].close()
    await agentcore_endpoint.settled()
    assert agentcore_endpoint.active == 0


async def test_a_stream_slower_than_the_read_timeout_raises_a_timeout_error(agentcore_endpoint):
    async with client_of(Config(retries={"total_max_attempts": 1}, read_timeout=0.2)) as client:
        session_id = (await client.start_code_interpreter_session(codeInterpreterIdentifier=ID))["sessionId"]
        agentcore_endpoint.slow_stream(30)
        response = await invoke(client, session_id, "executeCode", language="python", code="1")
        with pytest.raises(aiohttp.SocketTimeoutError) as caught:
            await events_of(response)
    # aiohttp's own error, and a TimeoutError: a read timeout while streaming looks like a host limit.
    assert isinstance(caught.value, TimeoutError)


@pytest.mark.parametrize("after_result", [False, True])
async def test_an_exception_inside_the_stream_raises_while_reading(agentcore_endpoint, client, session_id,
                                                                   after_result):
    agentcore_endpoint.stream_exception("validationException", "the code was refused", after_result=after_result,
                                        reason="FieldValidationFailed")
    response = await invoke(client, session_id, "executeCode", language="python", code="print(1)")
    seen = []
    with pytest.raises(EventStreamError) as caught:
        async for event in response["stream"]:
            seen.append(event)
    response["stream"].close()
    assert len(seen) == (1 if after_result else 0)
    assert str(caught.value) == ("An error occurred (validationException) when calling the InvokeCodeInterpreter "
                                 "operation: the code was refused")
    assert caught.value.response == {"Error": {"Code": "validationException", "Message": "the code was refused"}}


async def test_a_stream_cut_off_mid_message_ends_like_an_empty_one(agentcore_endpoint, client, session_id):
    agentcore_endpoint.cut_stream(keep=0.5)
    response = await invoke(client, session_id, "executeCode", language="python", code="print(1)")
    assert await events_of(response) == []


async def test_a_connection_lost_mid_stream_raises_aiohttps_payload_error(agentcore_endpoint, client, session_id):
    agentcore_endpoint.cut_stream(keep=0.5, reset=True)
    response = await invoke(client, session_id, "executeCode", language="python", code="print(1)")
    with pytest.raises(aiohttp.ClientPayloadError, match="Response payload is not completed"):
        await events_of(response)

"""The loopback E2B fake, driven through the public API of the real ``e2b`` and
``e2b_code_interpreter``: what the libraries send, return and raise on each route and each fault."""

import asyncio
import json
import sys

import httpx
import pytest
from e2b.exceptions import (
    AuthenticationException,
    FileNotFoundException,
    RateLimitException,
    SandboxException,
    SandboxNotFoundException,
    SandboxNotRunningException,
    SandboxUnreachableException,
    ServiceBusyException,
    TimeoutException,
)
from e2b.sandbox.commands.command_handle import CommandExitException, CommandResult
from e2b_code_interpreter import AsyncSandbox
from e2b_wire_fake import (
    API_KEY,
    ENVD_PORT,
    JUPYTER_PORT,
    command_end,
    command_output,
    command_start,
    error_event,
    is_install_cell,
    stdout_event,
)


@pytest.fixture
async def sandbox(e2b_fake):
    handle = await AsyncSandbox.create(api_key=API_KEY, retries=0)
    yield handle
    if handle.sandbox_id in e2b_fake.live:
        await handle.kill()


def processes_of(fake, handle):
    return fake.sandbox(handle.sandbox_id).processes


# ---- create, lease and kill ----------------------------------------------------------------------------------


async def test_create_sends_the_options_and_kill_ends_the_sandbox_once(e2b_fake):
    handle = await AsyncSandbox.create(api_key=API_KEY, template="my-template", timeout=300, retries=0,
                                       metadata={"purpose": "test"}, envs={"SANDBOX_LEVEL": "1"})
    [create] = e2b_fake.seen("create")
    assert create.headers["X-API-KEY"] == API_KEY
    assert create.body["templateID"] == "my-template" and create.body["timeout"] == 300
    assert create.body["metadata"] == {"purpose": "test"} and create.body["envVars"] == {"SANDBOX_LEVEL": "1"}
    assert e2b_fake.created == e2b_fake.live == [handle.sandbox_id]

    # The sandbox-wide variables reach commands and code alike.
    result = await handle.commands.run("echo $SANDBOX_LEVEL")
    execution = await handle.run_code("import os; print(os.environ['SANDBOX_LEVEL'])")
    assert result.stdout == "1\n" and execution.logs.stdout == ["1\n"]

    await handle.set_timeout(900)
    assert e2b_fake.sandbox(handle.sandbox_id).timeout == 900

    assert await handle.kill() is True
    assert await handle.kill() is False  # 404 from the service
    assert e2b_fake.killed == [handle.sandbox_id] and e2b_fake.kill_requests == [handle.sandbox_id] * 2
    assert e2b_fake.live == []
    with pytest.raises(SandboxNotFoundException):
        await handle.set_timeout(900)


async def test_without_a_template_the_interpreter_template_is_asked_for(e2b_fake):
    await AsyncSandbox.create(api_key=API_KEY, retries=0)
    assert e2b_fake.seen("create")[0].body["templateID"] == "code-interpreter-v1"
    assert "timeout" not in e2b_fake.seen("create")[0].body  # the service's default lifetime


async def test_every_sandbox_request_names_its_sandbox_port_and_token(e2b_fake, sandbox):
    await sandbox.run_code("1")
    await sandbox.commands.run("true")
    await sandbox.files.write("a.txt", b"a")
    token = e2b_fake.sandbox(sandbox.sandbox_id).access_token
    for route, port in (("execute", JUPYTER_PORT), ("command", ENVD_PORT), ("files.write", ENVD_PORT)):
        [seen] = e2b_fake.seen(route)
        assert (seen.headers["E2b-Sandbox-Id"], seen.headers["E2b-Sandbox-Port"], seen.headers["X-Access-Token"]) \
            == (sandbox.sandbox_id, str(port), token)


async def test_the_service_address_can_be_given_as_create_options(e2b_fake, monkeypatch):
    """Forwarded extra options of a create reach every later call on the handle."""
    monkeypatch.delenv("E2B_API_URL")
    monkeypatch.delenv("E2B_SANDBOX_URL")
    handle = await AsyncSandbox.create(api_key=API_KEY, api_url=e2b_fake.url, sandbox_url=e2b_fake.url, retries=0)
    assert (await handle.commands.run("echo ok")).stdout == "ok\n"
    assert handle.download_url("/a").startswith(e2b_fake.url + "/files?")
    assert await handle.kill() is True and e2b_fake.live == []


async def test_an_unknown_option_is_refused_before_any_request(e2b_fake):
    with pytest.raises(TypeError):
        await AsyncSandbox.create(api_key=API_KEY, session_timeout=5)
    assert e2b_fake.requests == []


def create_fault_cases():
    def refused(fake, monkeypatch):
        monkeypatch.setenv("E2B_API_URL", "http://127.0.0.1:9")

    return [
        pytest.param({"status": 429}, RateLimitException, 1, id="429"),
        pytest.param({"status": 500}, SandboxException, 1, id="500"),
        pytest.param({"status": 503}, ServiceBusyException, 1, id="503"),
        pytest.param({"status": 401}, AuthenticationException, 1, id="401"),
        pytest.param({"status": 500, "body": b"<html>proxy</html>"}, json.JSONDecodeError, 1, id="500-not-json"),
        pytest.param({"status": 502, "body": b"bad gateway"}, SandboxException, 1, id="502-not-json"),
        pytest.param({"hang": True}, httpx.ReadTimeout, 1, id="never-answers"),
        pytest.param({"drop": True}, httpx.RemoteProtocolError, 1, id="dropped"),
        pytest.param(refused, httpx.ConnectError, 0, id="refused"),
    ]


@pytest.mark.parametrize(("fault", "raised", "requests"), create_fault_cases())
async def test_create_failures_raise_the_library_classes(e2b_fake, monkeypatch, fault, raised, requests):
    if callable(fault):
        fault(e2b_fake, monkeypatch)
    else:
        e2b_fake.fail("create", **fault)
    with pytest.raises(raised) as info:
        await AsyncSandbox.create(api_key=API_KEY, retries=0, request_timeout=0.2)
    assert type(info.value) is raised
    assert len(e2b_fake.seen("create")) == requests and e2b_fake.live == []


async def test_create_error_details(e2b_fake):
    """The status and the service's message reach the caller, on exceptions of three families."""
    e2b_fake.fail("create", status=500, message="no capacity")
    with pytest.raises(SandboxException) as server_error:
        await AsyncSandbox.create(api_key=API_KEY, retries=0)
    assert (str(server_error.value), server_error.value.status_code) == ("500: no capacity", 500)

    e2b_fake.fail("create", status=429, message="slow down")
    with pytest.raises(RateLimitException) as rate_limited:
        await AsyncSandbox.create(api_key=API_KEY, retries=0)
    assert str(rate_limited.value) == "429: Rate limit exceeded, please try again later. - slow down"
    assert rate_limited.value.status_code == 429

    # Neither of these is a SandboxException.
    assert not issubclass(ServiceBusyException, SandboxException)
    assert not issubclass(AuthenticationException, SandboxException)
    with pytest.raises(AuthenticationException):
        await AsyncSandbox.create(api_key="wrong", retries=0)


async def test_the_library_retries_rate_limits_itself_unless_told_not_to(e2b_fake):
    e2b_fake.fail("create", status=429, headers={"Retry-After": "0"})
    handle = await AsyncSandbox.create(api_key=API_KEY)  # default retries=3
    assert [seen.status for seen in e2b_fake.seen("create")] == [429, 201]
    assert e2b_fake.live == [handle.sandbox_id]

    e2b_fake.fail("create", status=429, headers={"Should-Retry": "false"})
    with pytest.raises(RateLimitException):
        await AsyncSandbox.create(api_key=API_KEY)
    e2b_fake.fail("create", status=500)
    with pytest.raises(SandboxException):
        await AsyncSandbox.create(api_key=API_KEY)  # a 500 is never retried by the library
    assert [seen.status for seen in e2b_fake.seen("create")][2:] == [429, 500]


async def test_kill_and_lease_failures(e2b_fake, sandbox):
    e2b_fake.fail("kill", status=500)
    with pytest.raises(SandboxException, match="^500: "):
        await sandbox.kill()
    e2b_fake.fail("kill", drop=True)
    with pytest.raises(httpx.RemoteProtocolError):
        await sandbox.kill()
    e2b_fake.fail("set_timeout", status=500)
    with pytest.raises(SandboxException):
        await sandbox.set_timeout(60)
    assert e2b_fake.live == [sandbox.sandbox_id]
    assert await sandbox.kill() is True
    assert e2b_fake.killed == [sandbox.sandbox_id] and len(e2b_fake.kill_requests) == 3


# ---- code ----------------------------------------------------------------------------------------------------


async def test_code_output_streams_to_the_callbacks_in_the_chunks_the_kernel_flushes(sandbox):
    seen = []

    async def on_stderr(message):
        seen.append(("stderr", message.line, message.error))

    execution = await sandbox.run_code(
        "import sys\nprint('one')\nprint('two', file=sys.stderr)\nprint('three\\nfour')\n6 * 7",
        on_stdout=lambda message: seen.append(("stdout", message.line, message.error)), on_stderr=on_stderr)
    # In order within each stream; the two pipes are read side by side. A chunk is what was written
    # within one flush interval, several lines at once here.
    stdout = [line for stream, line, error in seen if stream == "stdout" and not error]
    stderr = [line for stream, line, error in seen if stream == "stderr" and error]
    assert "".join(stdout) == "one\nthree\nfour\n" and stdout == execution.logs.stdout
    assert stderr == execution.logs.stderr == ["two\n"] and len(seen) == len(stdout) + len(stderr)
    assert execution.error is None and execution.text == "42"

    # A pause longer than the flush interval ends a chunk, within a line too.
    execution = await sandbox.run_code(
        "import sys, time\nsys.stdout.write('hel')\nsys.stdout.flush()\ntime.sleep(0.3)\nsys.stdout.write('lo\\n')")
    assert execution.logs.stdout == ["hel", "lo\n"]
    # but never within a character.
    execution = await sandbox.run_code(
        "import sys, time\nout = sys.stdout.buffer\nout.write('\u00e9'.encode()[:1])\nout.flush()\ntime.sleep(0.3)\n"
        "out.write('\u00e9'.encode()[1:] + b'!\\n')")
    assert execution.logs.stdout == ["\u00e9!\n"]


async def test_code_errors_environment_and_working_directory(e2b_fake, sandbox):
    execution = await sandbox.run_code("print('before')\nraise ValueError('bad value')")
    assert execution.logs.stdout == ["before\n"]
    assert (execution.error.name, execution.error.value) == ("ValueError", "bad value")
    assert execution.error.traceback.startswith("Traceback") and 'File "<cell>", line 2' in execution.error.traceback

    syntax = await sandbox.run_code("def (")
    assert syntax.error.name == "SyntaxError"

    execution = await sandbox.run_code(
        "import os, sys; print(os.environ['ONLY_HERE'], os.getcwd(), sys.version_info[:2])", envs={"ONLY_HERE": "yes"})
    home = e2b_fake.sandbox(sandbox.sandbox_id).home
    assert execution.logs.stdout == [f"yes {home} {sys.version_info[:2]}\n"]
    assert e2b_fake.seen("execute")[-1].body["env_vars"] == {"ONLY_HERE": "yes"}


async def test_code_time_limit_raises_and_stops_the_cell(e2b_fake, sandbox):
    with pytest.raises(TimeoutException, match="^Execution timed out"):
        await sandbox.run_code("import time\nprint('started', flush=True)\ntime.sleep(30)", timeout=0.3)
    await asyncio.sleep(0.05)
    assert processes_of(e2b_fake, sandbox) == set()
    # 0 is no limit.
    assert (await sandbox.run_code("import time; time.sleep(0.05); print('done')", timeout=0)).logs.stdout == ["done\n"]


async def test_a_raising_callback_leaves_run_code(sandbox):
    def on_stdout(message):
        raise RuntimeError("callback failed")

    with pytest.raises(RuntimeError, match="callback failed"):
        await sandbox.run_code("print('x')", on_stdout=on_stdout)


async def test_scripted_and_slow_code_streams(e2b_fake, sandbox):
    utils = pytest.importorskip("vorn_sandbox.utils")
    e2b_fake.fail("execute", match=is_install_cell,
                  events=[stdout_event("Collecting x\n"), error_event("RuntimeError", "pip failed", "tb")])
    assert (await sandbox.run_code("print('not an install')")).logs.stdout == ["not an install\n"]
    execution = await sandbox.run_code(utils.get_install_code("python", ["x"]))
    assert execution.logs.stdout == ["Collecting x\n"] and execution.error.value == "pip failed"
    assert processes_of(e2b_fake, sandbox) == set()  # nothing was started for a scripted answer

    # The limit bounds the whole stream, not the wait between two events.
    e2b_fake.fail("execute", event_delay=0.15, events=[stdout_event(f"{i}\n") for i in range(5)])
    lines = []
    with pytest.raises(TimeoutException):
        await sandbox.run_code("for i in range(5): print(i)", timeout=0.4,
                               on_stdout=lambda message: lines.append(message.line))
    assert lines and len(lines) < 5


@pytest.mark.parametrize(("fault", "raised"), [
    pytest.param({"cut_after": 1, "events": [stdout_event("1\n"), stdout_event("2\n")]}, httpx.RemoteProtocolError,
                 id="cut-off"),
    pytest.param({"drop": True}, httpx.RemoteProtocolError, id="dropped"),
    pytest.param({"status": 502}, TimeoutException, id="502"),
    pytest.param({"status": 500}, SandboxException, id="500"),
])
async def test_code_transport_failures(e2b_fake, sandbox, fault, raised):
    """A broken stream surfaces as httpx's own error once the health probe found the sandbox up."""
    e2b_fake.fail("execute", **fault)
    lines = []
    with pytest.raises(raised) as info:
        await sandbox.run_code("print(1)\nprint(2)", on_stdout=lambda message: lines.append(message.line))
    assert type(info.value) is raised
    assert lines == (["1\n"] if "cut_after" in fault else [])
    probed = bool(fault.get("cut_after") or fault.get("drop"))
    assert [seen.status for seen in e2b_fake.seen("health")] == ([204] if probed else [])


# ---- commands ------------------------------------------------------------------------------------------------


async def test_commands_succeed_fail_with_their_output_and_take_env_and_cwd(e2b_fake, sandbox):
    streamed = []
    result = await sandbox.commands.run("echo out; echo err >&2; echo $GREETING", envs={"GREETING": "hi"},
                                        on_stdout=streamed.append, timeout=5)
    assert isinstance(result, CommandResult) and not isinstance(result, CommandExitException)
    assert (result.exit_code, result.stdout, result.stderr) == (0, "out\nhi\n", "err\n")
    assert "".join(streamed) == "out\nhi\n"
    [start] = e2b_fake.seen("command")
    assert start.body["process"]["cmd"] == "/bin/bash" and start.body["process"]["args"][:2] == ["-l", "-c"]
    assert start.headers["connect-timeout-ms"] == "5000"

    with pytest.raises(CommandExitException) as info:
        await sandbox.commands.run("echo partial; echo broken >&2; exit 3")
    assert isinstance(info.value, CommandResult) and isinstance(info.value, SandboxException)
    assert (info.value.exit_code, info.value.stdout, info.value.stderr) == (3, "partial\n", "broken\n")
    assert str(info.value) == "Command exited with code 3 and error:\nbroken\n"

    await sandbox.files.write("/home/user/sub/marker", b"")
    assert (await sandbox.commands.run("ls", cwd="/home/user/sub")).stdout == "marker\n"


async def test_command_time_limit_raises_and_kills_the_process(e2b_fake, sandbox):
    with pytest.raises(TimeoutException, match="^Request timed out: This error is likely due to exceeding 'timeout'"):
        await sandbox.commands.run("sleep 30", timeout=0.3)
    await asyncio.sleep(0.05)
    assert processes_of(e2b_fake, sandbox) == set()
    assert (await sandbox.commands.run("sleep 0.05; echo late", timeout=0)).stdout == "late\n"


@pytest.mark.parametrize("fault", [
    pytest.param({"cut_after": 2}, id="cut-off"),
    pytest.param({"drop": True}, id="dropped"),
])
async def test_a_broken_command_stream_is_reported_as_unreachable(e2b_fake, sandbox, fault):
    """Not httpx's error, as for code: the library calls it an unreachable sandbox, a kind of
    TimeoutException, although the health probe found the sandbox up."""
    e2b_fake.fail("command", **fault)
    with pytest.raises(SandboxUnreachableException) as info:
        await sandbox.commands.run("echo 1; sleep 0.2; echo 2")
    assert isinstance(info.value, TimeoutException)
    assert [seen.status for seen in e2b_fake.seen("health")] == [204]


async def test_scripted_command_and_plain_http_errors(e2b_fake, sandbox):
    e2b_fake.fail("command", events=[command_start(7), command_output(stderr=b"no such file\n"), command_end(2), {}])
    with pytest.raises(CommandExitException) as info:
        await sandbox.commands.run("cat missing")
    assert (info.value.exit_code, info.value.stderr) == (2, "no such file\n")
    e2b_fake.fail("command", status=500, message="envd broke")
    with pytest.raises(SandboxException, match="envd broke"):
        await sandbox.commands.run("true")
    e2b_fake.fail("command", status=429)
    with pytest.raises(RateLimitException):
        await sandbox.commands.run("true")


# ---- files ---------------------------------------------------------------------------------------------------


async def test_files_round_trip_and_map_into_the_sandbox_root(e2b_fake, sandbox):
    root = e2b_fake.sandbox(sandbox.sandbox_id).root
    data = bytes(range(256))
    info = await sandbox.files.write("/files/tools/blob.bin", data)
    assert (info.path, info.name) == ("/files/tools/blob.bin", "blob.bin")
    assert (root / "files/tools/blob.bin").read_bytes() == data
    read = await sandbox.files.read("/files/tools/blob.bin", format="bytes", request_timeout=5)
    assert type(read) is bytearray and read == data

    await sandbox.files.write("notes.txt", "relative to home")
    assert (root / "home/user/notes.txt").read_text() == "relative to home"
    assert await sandbox.files.read("/home/user/notes.txt") == "relative to home"
    assert (await sandbox.commands.run("cat notes.txt")).stdout == "relative to home"

    with pytest.raises(FileNotFoundException):
        await sandbox.files.read("/files/missing", format="bytes")


async def test_the_signed_download_address_is_a_plain_get_of_the_bytes(e2b_fake, sandbox):
    await sandbox.files.write("/files/report.bin", b"\x00\xffbinary")
    before = len(e2b_fake.requests)
    url = sandbox.download_url("/files/report.bin")
    assert isinstance(url, str) and len(e2b_fake.requests) == before  # no request to make the address
    assert url.startswith(e2b_fake.url + "/files?path=%2Ffiles%2Freport.bin&signature=v1_")
    async with httpx.AsyncClient(timeout=5) as client:
        response = await client.get(url)
        assert (response.status_code, response.content) == (200, b"\x00\xffbinary")
        assert e2b_fake.seen("download")[0].sandbox_id == sandbox.sandbox_id
        forged = await client.get(url.replace("signature=v1_", "signature=v1_x"))
        assert forged.status_code == 401
        e2b_fake.fail("download", status=302, headers={"Location": "/elsewhere"})
        assert (await client.get(url)).status_code == 302  # not followed
        e2b_fake.fail("download", status=206, body=b"\x00")
        assert (await client.get(url)).status_code == 206
        e2b_fake.fail("download", hang=True)
    async with httpx.AsyncClient(timeout=0.2) as client:
        with pytest.raises(httpx.ReadTimeout):
            await client.get(url)


@pytest.mark.parametrize(("fault", "raised"), [
    pytest.param({"hang": True}, httpx.ReadTimeout, id="time-limit"),
    pytest.param({"drop": True}, httpx.RemoteProtocolError, id="dropped"),
    pytest.param({"status": 500}, SandboxException, id="500"),
    pytest.param({"status": 502, "message": "The sandbox x was not found"}, SandboxNotRunningException, id="502"),
])
async def test_filesystem_read_failures(e2b_fake, sandbox, fault, raised):
    """The read's own time limit is httpx's ReadTimeout; the e2b TimeoutException family comes from
    the proxy's 502 for a sandbox that is gone or unreachable."""
    await sandbox.files.write("/files/a", b"a")
    e2b_fake.fail("files.read", **fault)
    with pytest.raises(raised) as info:
        await sandbox.files.read("/files/a", format="bytes", request_timeout=0.2)
    assert type(info.value) is raised


async def test_a_killed_sandbox_answers_not_running_everywhere(e2b_fake, sandbox):
    await sandbox.files.write("/files/a", b"a")
    url = sandbox.download_url("/files/a")
    await sandbox.kill()
    for attempt in (sandbox.run_code("1"), sandbox.commands.run("true"), sandbox.files.read("/files/a")):
        with pytest.raises(TimeoutException):
            await attempt
    async with httpx.AsyncClient(timeout=5) as client:
        assert (await client.get(url)).status_code == 502


async def test_a_sandbox_that_ends_drops_its_requests_in_flight(e2b_fake, sandbox):
    """The library probes the sandbox's health after a dropped connection and, finding it gone, says so:
    envd's calls with SandboxNotRunningException, the code interpreter with a plain TimeoutException."""
    await sandbox.files.write("/files/a", b"a")
    e2b_fake.fail("files.read", hang=True)
    attempts = [asyncio.ensure_future(attempt) for attempt in (
        sandbox.run_code("import time; time.sleep(30)"), sandbox.commands.run("sleep 30"),
        sandbox.files.read("/files/a"))]
    while len(processes_of(e2b_fake, sandbox)) < 2 or not e2b_fake.seen("files.read"):
        await asyncio.sleep(0.01)
    await e2b_fake.end(sandbox.sandbox_id)
    code, command, read = await asyncio.gather(*attempts, return_exceptions=True)
    assert type(code) is TimeoutException and str(code).startswith("The sandbox was killed while the request")
    assert type(command) is type(read) is SandboxNotRunningException
    assert e2b_fake.live == [] and processes_of(e2b_fake, sandbox) == set()


# ---- the workspace runner in the fake's code cells -----------------------------------------------------------


async def test_the_runner_writes_and_runs_confined_in_the_sandbox_home(e2b_fake, sandbox):
    primitives = pytest.importorskip("vorn_sandbox.primitives")
    home = e2b_fake.sandbox(sandbox.sandbox_id).home

    async def run(request):
        execution = await sandbox.run_code(primitives.runner_bootstrap(request), timeout=0)
        assert execution.error is None, execution.error
        [line] = [line for line in "".join(execution.logs.stdout).splitlines() if line.startswith("{")]
        return json.loads(line)

    write = primitives.build_file_write_payload("out/result.txt", b"written", max_bytes=1024, overwrite=False,
                                                workspace_root=None)
    written = primitives.parse_write_response("out/result.txt", await run(write))
    assert written.bytes_written == 7 and (home / "out/result.txt").read_bytes() == b"written"

    argv = ["cat", "out/result.txt"]
    command = primitives.build_command_payload(argv, cwd_components=None, env=None, env_allowlist=["PATH"],
                                               max_output_bytes=4096, timeout=10, workspace_root=None)
    result = primitives.parse_command_response(argv, await run(command))
    assert (result.exit_code, result.stdout) == (0, "written")

    escape = primitives.build_file_write_payload("../outside.txt", b"x", max_bytes=16, overwrite=False,
                                                 workspace_root=None)
    response = await run(escape)
    assert response["ok"] is False and not (home.parent / "outside.txt").exists()

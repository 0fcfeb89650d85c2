"""Code execution, shell commands and uploads of BedrockAgentCoreSandbox, with the client-object fakes."""

import asyncio
import collections.abc
import time

import pytest

from agentcore_fakes import HANG, Pause, Stream, payload_cut, result, stream_error, stream_read_timeout
from agentcore_model import CODE_INTERPRETER_ID, ServiceFault
from vorn_sandbox.code_interpreter.bedrock import BedrockAgentCoreSandbox
from vorn_sandbox.models import ExecutionStatus, SandboxFile

SUCCESS, ERROR, TIMEOUT = ExecutionStatus.SUCCESS, ExecutionStatus.ERROR, ExecutionStatus.TIMEOUT
TRACEBACK = 'Traceback (most recent call last):\n  File "<cell>", line 1, in <module>\nValueError: bad value\n'
NO_RESULT = "Response stream ended without a result"


@pytest.fixture
async def sandbox(agentcore):
    sandbox = BedrockAgentCoreSandbox()
    yield sandbox
    await sandbox.terminate()


@pytest.fixture
def limits(monkeypatch):
    """The delays of every asyncio.timeout the code under test entered."""
    seen, real = [], asyncio.timeout

    def spy(delay):
        seen.append(delay)
        return real(delay)

    monkeypatch.setattr(asyncio, "timeout", spy)
    return seen


def scripted(agentcore, *items):
    agentcore.on("invoke", Stream(*items), tool="executeCode")


# ---- reading the event stream -------------------------------------------------------------------------------


@pytest.mark.parametrize("events, status, stdout, stderr, error", [
    ([result("out\n", "warn\n")], SUCCESS, "out\n", "warn\n", ""),
    ([result("before\n", TRACEBACK, is_error=True)], ERROR, "before\n", TRACEBACK, "ValueError: bad value"),
    # The last line naming an error, not the last line.
    ([result("", "KeyError: 'x'\nDuring handling\nRuntimeError: wrapped\nwarning: done\n", is_error=True)],
     ERROR, "", "KeyError: 'x'\nDuring handling\nRuntimeError: wrapped\nwarning: done\n", "RuntimeError: wrapped"),
    ([result("", "MyException happened\nbye\n", is_error=True)], ERROR, "", "MyException happened\nbye\n",
     "MyException happened"),
    ([result("", "it broke\n", is_error=True)], ERROR, "", "it broke\n", "Execution failed"),
    ([result("", "an error, in lower case\n", is_error=True)], ERROR, "", "an error, in lower case\n",
     "Execution failed"),
    # A failed run is an error whatever else the event carries: a failed install must not pass unseen.
    ([result("out\n", "", is_error=True)], ERROR, "out\n", "", "Execution failed"),
    ([result(is_error=True)], ERROR, "", "", "Execution failed"),
    ([{"result": {"isError": True}}], ERROR, "", "", "Execution failed"),
    # Events without a result or without structured content change nothing.
    ([{}, {"other": {}}, result("kept\n"), {"result": {"content": []}}], SUCCESS, "kept\n", "", ""),
    # The last structured result decides the output; an error once found stays.
    ([result("one\n", "ValueError: first\n", is_error=True), result("two\n")], ERROR, "two\n", "",
     "ValueError: first"),
    ([result("one\n", "ValueError: first\n", is_error=True), result("", "no match\n", is_error=True)], ERROR, "",
     "no match\n", "ValueError: first"),
    ([result("one\n", "ValueError: first\n", is_error=True), result("", "TypeError: second\n", is_error=True)],
     ERROR, "", "TypeError: second\n", "TypeError: second"),
    # A stream that ends without a result (a body cut off mid-message reads like this) is no success.
    ([], ERROR, "", "", NO_RESULT),
    ([{}], ERROR, "", "", NO_RESULT),
    # A stream that breaks off keeps what it gave.
    ([result("partial\n"), payload_cut()], ERROR, "partial\n", "", str(payload_cut())),
    ([stream_error("validationException", "refused")], ERROR, "", "",
     "An error occurred (validationException) when calling the InvokeCodeInterpreter operation: refused"),
    ([stream_read_timeout()], ERROR, "", "", "Timeout on reading data from socket"),
    # A failure without a text of its own is still no success: its class names it.
    ([result("partial\n"), ConnectionResetError()], ERROR, "partial\n", "", "ConnectionResetError"),
])
async def test_the_result_comes_from_the_event_stream(agentcore, sandbox, logged, events, status, stdout, stderr,
                                                      error):
    scripted(agentcore, *events)
    outcome = await sandbox.execute_code("code()")
    assert (outcome.status, outcome.stdout, outcome.stderr, outcome.error) == (status, stdout, stderr, error)
    assert (outcome.code, outcome.text, outcome.exit_code) == ("code()", error or stdout, 0 if status is SUCCESS else 1)
    failures = [text for level, text in logged() if level == "ERROR"]
    read_failed = error and not any(e.get("result", {}).get("isError") for e in events if isinstance(e, dict))
    assert failures == ([f"Error parsing execution response: {error}"] if read_failed else [])
    [call] = agentcore.calls_to("invoke", "executeCode")
    assert call.params["sessionId"] == sandbox.sandbox_id


async def test_a_response_without_a_stream_is_an_error(agentcore, sandbox, logged):
    agentcore.on("invoke", {"sessionId": "S"}, tool="executeCode")
    outcome = await sandbox.execute_code("1")
    assert (outcome.status, outcome.error) == (ERROR, "'stream'")
    assert ("ERROR", "Error parsing execution response: 'stream'") in logged()


@pytest.mark.parametrize("language", ["python", "Python", "PYTHON"])
async def test_the_wire_always_gets_the_service_language(agentcore, language):
    sandbox = BedrockAgentCoreSandbox(language=language)
    scripted(agentcore, result("1\n"))
    await sandbox.execute_code("print(1)")
    [call] = agentcore.calls_to("invoke")
    assert call.params == {"codeInterpreterIdentifier": CODE_INTERPRETER_ID, "sessionId": sandbox.sandbox_id,
                           "name": "executeCode", "arguments": {"language": "python", "code": "print(1)"}}
    assert type(call.params["arguments"]["language"]) is str and sandbox.language is language
    await sandbox.terminate()


async def test_every_stream_is_closed_after_it_was_read(agentcore, sandbox):
    scripted(agentcore, result("1\n"))
    scripted(agentcore, payload_cut())
    await sandbox.execute_code("1")
    await sandbox.execute_code("2")
    assert [call.response["stream"].close_calls for call in agentcore.calls_to("invoke")] == [1, 1]


async def test_a_parser_override_may_return_any_triple(agentcore):
    class Listing(BedrockAgentCoreSandbox):
        async def _parse_execution_response(self, response):
            return ["out\n", "err\n", ""]

    sandbox = Listing()
    scripted(agentcore, result("ignored\n"))
    outcome = await sandbox.execute_code("1")
    assert (outcome.status, outcome.stdout, outcome.stderr) == (SUCCESS, "out\n", "err\n")
    await sandbox.terminate()


async def test_callbacks_are_never_called_and_extra_options_are_ignored(agentcore, sandbox):
    scripted(agentcore, result("printed\n", "warned\n"))
    lines = []
    outcome = await sandbox.execute_code("1", on_stdout=lines.append, on_stderr=lines.append, kernel="ignored")
    assert (outcome.status, lines) == (SUCCESS, [])


# ---- the time limit ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("timeout, limit", [(None, 30), (0, None), (-5, None), (2.5, 2.5), (7, 7)])
async def test_the_limit_follows_the_timeout_rule(agentcore, sandbox, limits, timeout, limit):
    scripted(agentcore, result("1\n"))
    await sandbox.execute_code("1", timeout=timeout)
    assert limits == [limit]


@pytest.mark.parametrize("answer", [
    Stream(Pause(5), result("late\n")),  # the call answers at once, the result would come late
    Stream(HANG),
    HANG,  # the call itself never answers
])
async def test_the_limit_bounds_the_call_and_the_reading_of_its_stream(agentcore, sandbox, logged, answer):
    await sandbox.execute_code("warm_up = 1")
    agentcore.on("invoke", answer, tool="executeCode")
    started = time.monotonic()
    outcome = await sandbox.execute_code("slow()", timeout=0.2)
    assert 0.2 <= time.monotonic() - started < 1
    assert (outcome.status, outcome.stdout, outcome.stderr, outcome.error) == (
        TIMEOUT, "", "", "Execution exceeded timeout of 0.2 seconds")
    assert outcome.duration_ms >= 200
    assert logged()[-1] == ("WARNING", "Code execution exceeded timeout of 0.2s")
    call = agentcore.calls_to("invoke")[-1]
    if isinstance(answer, Stream):
        assert call.response["stream"].close_calls == 1


async def test_a_timeout_error_of_the_call_without_a_limit_is_a_timeout(agentcore, sandbox, logged):
    agentcore.on("invoke", TimeoutError(), tool="executeCode")
    outcome = await sandbox.execute_code("1", timeout=0)
    assert (outcome.status, outcome.error) == (TIMEOUT, "Execution exceeded timeout of None seconds")
    assert logged()[-1] == ("WARNING", "Code execution exceeded timeout of Nones")


async def test_a_failed_call_is_an_error_result(agentcore, sandbox, logged):
    agentcore.on("invoke", ServiceFault("ThrottlingException", "Rate exceeded"), tool="executeCode")
    outcome = await sandbox.execute_code("1")
    text = ("An error occurred (ThrottlingException) when calling the InvokeCodeInterpreter operation (reached max "
            "retries: 0): Rate exceeded")
    assert (outcome.status, outcome.error, outcome.stdout) == (ERROR, text, "")
    assert logged()[-1] == ("ERROR", f"Code execution failed: {text}")
    assert len(agentcore.calls_to("invoke")) == 1  # sent once: the code did not run twice


@pytest.mark.parametrize("timeout", ["soon", [1]])
async def test_a_bad_limit_is_refused_before_a_session_starts(agentcore, sandbox, timeout):
    with pytest.raises(TypeError):
        await sandbox.execute_code("1", timeout=timeout)
    assert agentcore.contexts == [] and agentcore.calls == [] and sandbox.sandbox_id is None


async def test_a_cancelled_execution_closes_its_stream_and_logs_nothing(agentcore, sandbox, logged):
    await sandbox.execute_code("warm_up = 1")
    scripted(agentcore, HANG)
    task = asyncio.create_task(sandbox.execute_code("1"))
    await asyncio.sleep(0.1)
    before = logged()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert logged() == before
    assert agentcore.calls_to("invoke")[-1].response["stream"].close_calls == 1
    assert sandbox._is_started  # nothing but terminate ends the session


# ---- shell commands ---------------------------------------------------------------------------------------------


async def test_a_command_runs_as_the_generated_program(agentcore, sandbox):
    outcome = await sandbox.execute_command("echo $GREETING", env={"GREETING": "hi"})
    assert outcome.code == ("import os\nos.environ['GREETING'] = 'hi'\nimport subprocess\n"
                            "_r = subprocess.run('echo $GREETING', shell=True, capture_output=True, text=True)\n"
                            "print(_r.stdout, end='')\nimport sys; sys.stderr.write(_r.stderr); "
                            "sys.exit(_r.returncode)\n")
    assert (outcome.status, outcome.stdout) == (SUCCESS, "hi\n")
    [call] = agentcore.calls_to("invoke")
    assert call.params["arguments"]["code"] == outcome.code


@pytest.mark.parametrize("env", [None, {}])
async def test_without_an_environment_the_program_sets_none(agentcore, sandbox, env):
    outcome = await sandbox.execute_command("true", env=env)
    assert outcome.code.startswith("import subprocess\n_r = subprocess.run(") and "import os\n" not in outcome.code


@pytest.mark.parametrize("cmd, env, stdout", [
    ("printf %s \"$A$B\"", {"A": "1", "B": "2"}, "12"),
    ("echo 'single'", None, "single\n"),
    ("printf 'a\\nb'", None, "a\nb"),
    ("echo one\necho two", None, "one\ntwo\n"),
    ("printf %s \"$V\"", {"V": "quote ' double \" back \\ line\nend \u00e9"}, "quote ' double \" back \\ line\nend \u00e9"),
])
async def test_commands_and_values_reach_the_shell_unchanged(agentcore, sandbox, cmd, env, stdout):
    outcome = await sandbox.execute_command(cmd, env=env)
    assert (outcome.status, outcome.stdout, outcome.stderr) == (SUCCESS, stdout, "")


async def test_an_environment_is_read_as_its_items_whatever_their_sequence_type(agentcore, sandbox):
    class Pairs(collections.abc.Mapping):
        """A mapping whose items() gives lists, not tuples."""

        def __getitem__(self, key):
            return {"A": "1", "B": "2"}[key]

        def __iter__(self):
            return iter(["A", "B"])

        def __len__(self):
            return 2

        def items(self):
            return [["A", "1"], ["B", "2"]]

    outcome = await sandbox.execute_command('printf %s "$A$B"', env=Pairs())
    assert outcome.code.startswith("import os\nos.environ['A'] = '1'\nos.environ['B'] = '2'\nimport subprocess\n")
    assert (outcome.status, outcome.stdout) == (SUCCESS, "12")


async def test_a_failing_command_is_an_error_with_its_output(agentcore, sandbox, spans):
    outcome = await sandbox.execute_command("echo out; echo oops >&2; exit 3")
    assert (outcome.status, outcome.stdout, outcome.stderr, outcome.exit_code) == (ERROR, "out\n", "oops\n", 1)
    assert outcome.error == "Execution failed"  # no line names an error; the exit status alone failed it
    [command_span] = [attributes for name, attributes in spans() if name == "vorn_sandbox.execute_command"]
    assert command_span == {"vorn_sandbox.backend": "bedrock", "vorn_sandbox.sandbox_id": sandbox.sandbox_id,
                            "vorn_sandbox.status": "error"}


async def test_a_command_passes_its_limit_on(agentcore, sandbox, limits):
    agentcore.on("invoke", Stream(HANG), tool="executeCode")
    outcome = await sandbox.execute_command("sleep 60", timeout=0.2)
    assert (outcome.status, limits) == (TIMEOUT, [0.2])


# ---- uploads --------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("upload_dir, paths", [
    (None, ["tools/x.py", "b.bin"]),
    ("", ["tools/x.py", "b.bin"]),
    ("/data/", ["/data/tools/x.py", "/data/b.bin"]),
    ("/", ["/tools/x.py", "/b.bin"]),
])
async def test_files_travel_in_one_write_before_the_code(agentcore, sandbox, upload_dir, paths):
    files = [SandboxFile(filename="tools/x.py", data=b"print('tool')\n"), SandboxFile(filename="b.bin", data=b"\0")]
    await sandbox.execute_code("1", files=files, upload_dir=upload_dir)
    write, run = agentcore.calls_to("invoke")
    assert (write.tool, run.tool) == ("writeFiles", "executeCode")
    assert write.params["arguments"] == {"content": [{"path": paths[0], "blob": b"print('tool')\n"},
                                                     {"path": paths[1], "blob": b"\0"}]}
    session = agentcore.service.session(sandbox.sandbox_id)
    assert session.host_path(paths[0]).read_bytes() == b"print('tool')\n"


@pytest.mark.parametrize("files", [None, []])
async def test_no_files_no_write(agentcore, sandbox, files):
    scripted(agentcore, result("1\n"))
    await sandbox.execute_code("1", files=files)
    assert agentcore.calls_to("invoke", "writeFiles") == []


@pytest.mark.parametrize("answer, warnings", [
    (Stream(result(is_error=True, content=[{"type": "text", "text": "Failed to write a"}]), result(is_error=True)),
     ["File upload error: {'content': [{'type': 'text', 'text': 'Failed to write a'}], 'isError': True}",
      "File upload error: {'content': [{'type': 'text', 'text': ''}], 'isError': True}"]),
    ({"sessionId": "S"}, []),
    (ServiceFault("ValidationException", "too big"),
     ["Failed to upload files: An error occurred (ValidationException) when calling the InvokeCodeInterpreter "
      "operation: too big"]),
    (Stream(payload_cut()), [f"Failed to upload files: {payload_cut()}"]),
])
async def test_a_failed_upload_is_logged_and_the_code_runs_all_the_same(agentcore, sandbox, logged, answer,
                                                                        warnings):
    agentcore.on("invoke", answer, tool="writeFiles")
    scripted(agentcore, result("ran\n"))
    outcome = await sandbox.execute_code("1", files=[SandboxFile(filename="a", data=b"x")])
    assert (outcome.status, outcome.stdout) == (SUCCESS, "ran\n")
    assert [text for level, text in logged() if level == "WARNING"] == warnings


async def test_a_file_that_is_not_a_sandbox_file_is_refused_before_anything_is_sent(agentcore, sandbox):
    await sandbox.execute_code("warm_up = 1")
    sent = len(agentcore.calls)

    class Nameless:
        data = b"x"

    with pytest.raises(TypeError, match="^files must be a list of SandboxFile; item 0 is Nameless$"):
        await sandbox.execute_code("1", files=[Nameless()])
    assert len(agentcore.calls) == sent


# ---- spans -------------------------------------------------------------------------------------------------------


async def test_each_operation_runs_in_its_span(agentcore, spans):
    sandbox = BedrockAgentCoreSandbox(additional_packages=["six"])
    agentcore.on("invoke", Stream(result("")), tool="executeCode")  # the install
    await sandbox.execute_code("print(1)", files=[SandboxFile(filename="a.txt", data=b"a")])
    await sandbox.download_file("a.txt")
    session_id = sandbox.sandbox_id
    await sandbox.terminate()
    backend = {"vorn_sandbox.backend": "bedrock"}
    sandbox_id = {**backend, "vorn_sandbox.sandbox_id": session_id}
    assert spans() == [
        ("vorn_sandbox.execute_code", {**sandbox_id, "vorn_sandbox.status": "success"}),  # the install
        ("vorn_sandbox.sandbox.create", sandbox_id),
        ("vorn_sandbox.file.upload", sandbox_id),
        ("vorn_sandbox.execute_code", {**sandbox_id, "vorn_sandbox.status": "success"}),
        ("vorn_sandbox.file.download", {**sandbox_id, "vorn_sandbox.file_path": "a.txt",
                                        "vorn_sandbox.status": "success"}),
        ("vorn_sandbox.sandbox.terminate", sandbox_id),
    ]


async def test_a_failed_start_rolls_back_inside_its_span_and_sets_no_status(agentcore, finished_spans):
    agentcore.on("start", ServiceFault("AccessDeniedException", "denied"))
    with pytest.raises(Exception):
        await BedrockAgentCoreSandbox().execute_code("1")
    terminate, create, execute = finished_spans()
    assert [s.name for s in (terminate, create, execute)] == [
        "vorn_sandbox.sandbox.terminate", "vorn_sandbox.sandbox.create", "vorn_sandbox.execute_code"]
    assert (terminate.parent.span_id, create.parent.span_id) == (create.context.span_id, execute.context.span_id)
    assert all(dict(s.attributes) == {"vorn_sandbox.backend": "bedrock"} for s in (terminate, create, execute))

"""download_file of BedrockAgentCoreSandbox: the running session's files read back under a time limit."""

import asyncio
import time

import pytest

from agentcore_fakes import HANG, Pause, Stream, payload_cut, result
from agentcore_model import CODE_INTERPRETER_ID, ServiceFault
from vorn_sandbox.code_interpreter.bedrock import BedrockAgentCoreSandbox


@pytest.fixture
async def sandbox(agentcore):
    sandbox = BedrockAgentCoreSandbox()
    agentcore.on("invoke", Stream(result("")), tool="executeCode")
    await sandbox.execute_code("start = 1")
    yield sandbox
    await sandbox.terminate()


def items(*content):
    return Stream(result(content=list(content)))


def resource(**fields):
    return {"type": "resource", "resource": {"uri": "file:///workspace/f", **fields}}


class Events:
    """A stream of the given events whose `close` is given (None: it has none)."""

    def __init__(self, events, close):
        self._events = list(events)
        if close is not None:
            self.close = close

    def __aiter__(self):
        return self

    async def __anext__(self):
        if not self._events:
            raise StopAsyncIteration
        return self._events.pop(0)


async def test_a_file_of_the_session_comes_back_whole(agentcore, sandbox, spans):
    agentcore.service.session(sandbox.sandbox_id).host_path("/data/raw.bin").parent.mkdir(parents=True)
    agentcore.service.session(sandbox.sandbox_id).host_path("/data/raw.bin").write_bytes(b"\x00\x01\xff")
    assert await sandbox.download_file("/data/raw.bin") == b"\x00\x01\xff"
    [call] = agentcore.calls_to("invoke", "readFiles")
    assert call.params == {"codeInterpreterIdentifier": CODE_INTERPRETER_ID, "sessionId": sandbox.sandbox_id,
                           "name": "readFiles", "arguments": {"paths": ["/data/raw.bin"]}}
    assert call.response["stream"].close_calls == 1
    assert spans()[-1] == ("vorn_sandbox.file.download", {
        "vorn_sandbox.backend": "bedrock", "vorn_sandbox.sandbox_id": sandbox.sandbox_id,
        "vorn_sandbox.file_path": "/data/raw.bin", "vorn_sandbox.status": "success"})


@pytest.mark.parametrize("answer, data", [
    (items(resource(text="h\u00e9llo")), "h\u00e9llo".encode()),
    (items(resource(text="", blob=b"\x00\x01")), b"\x00\x01"),
    (items(resource(blob="abc")), b"abc"),  # a blob given as text is not Base64-decoded
    (items(resource(blob=42)), None),
    (items({"type": "image", "data": b"PNG"}, resource(text="later")), b"PNG"),
    (items({"type": "image"}, resource(text="after")), b"after"),
    (items({"type": "text", "text": "Failed to read f: No such file or directory"}), None),
    (items(resource(text="")), None),  # an empty file
    (Stream({}, {"result": {}}, result(content=[resource(text="third")])), b"third"),
    (Stream(result(content=[resource(text="first")]), result(content=[resource(text="second")])), b"first"),
    ({"sessionId": "S"}, None),  # no stream at all
])
async def test_the_first_payload_of_the_stream_is_the_file(agentcore, sandbox, logged, answer, data):
    agentcore.on("invoke", answer, tool="readFiles")
    assert await sandbox.download_file("f") == data
    assert [level for level, _ in logged()].count("WARNING") == 0


@pytest.mark.parametrize("answer, failure", [
    (Stream({"result": {"content": None}}), "'NoneType' object is not iterable"),
    (Stream(result(content=[]), payload_cut()), str(payload_cut())),
])
async def test_a_stream_that_cannot_be_read_gives_nothing_and_logs_an_error(agentcore, sandbox, logged, spans,
                                                                            answer, failure):
    agentcore.on("invoke", answer, tool="readFiles")
    assert await sandbox.download_file("f") is None
    assert logged()[-1] == ("ERROR", f"Error parsing file response: {failure}")
    assert spans()[-1][1]["vorn_sandbox.status"] == "success"


async def test_a_failed_request_gives_nothing_and_warns(agentcore, sandbox, logged, spans):
    agentcore.on("invoke", ServiceFault("ResourceNotFoundException", "gone"), tool="readFiles")
    assert await sandbox.download_file("f") is None
    assert logged()[-1] == ("WARNING", "Failed to download file f: An error occurred (ResourceNotFoundException) "
                                       "when calling the InvokeCodeInterpreter operation: gone")
    assert spans()[-1][1]["vorn_sandbox.status"] == "error"


@pytest.mark.parametrize("answer", [HANG, Stream(HANG), Stream(Pause(5), result(content=[resource(text="x")]))])
async def test_the_limit_covers_request_and_stream_and_the_stream_is_closed(agentcore, sandbox, log_records, spans,
                                                                            answer):
    agentcore.on("invoke", answer, tool="readFiles")
    started = time.monotonic()
    assert await sandbox.download_file("big.bin", timeout=0.2) is None
    assert time.monotonic() - started < 1
    [record] = [r for r in log_records() if r.levelname == "WARNING"]
    assert (record.getMessage(), record.error_code) == ("Download of big.bin exceeded timeout of 0.2 seconds",
                                                        "download")
    assert spans()[-1][1]["vorn_sandbox.status"] == "timeout"
    [call] = agentcore.calls_to("invoke", "readFiles")
    if call.response is not None:
        assert call.response["stream"].close_calls == 1


@pytest.mark.parametrize("timeout, limit", [(None, 30), (5, 5), (0, None), (-1, None)])
async def test_the_download_limit_follows_the_timeout_rule(agentcore, sandbox, monkeypatch, timeout, limit):
    seen, real = [], asyncio.wait_for

    def spy(awaitable, timeout):
        seen.append(timeout)
        return real(awaitable, timeout)

    monkeypatch.setattr(asyncio, "wait_for", spy)
    agentcore.on("invoke", items(resource(text="x")), tool="readFiles")
    arguments = {} if timeout is None else {"timeout": timeout}
    assert await sandbox.download_file("f", **arguments) == b"x"
    assert seen == [limit]


@pytest.mark.parametrize("how, warning", [
    (None, None),
    ("async", None),
    ("raises", "Failed to close response stream: cannot close"),
])
async def test_closing_the_stream_is_best_effort_and_keeps_the_payload(agentcore, sandbox, logged, how, warning):
    closed = []

    async def close_later():
        closed.append("awaited")

    def close_raising():
        raise OSError("cannot close")

    close = {None: None, "async": lambda: close_later(), "raises": close_raising}[how]
    stream = Events([result(content=[resource(text="kept")])], close)
    agentcore.on("invoke", {"stream": stream}, tool="readFiles")
    assert await sandbox.download_file("f") == b"kept"
    assert [text for level, text in logged() if level == "WARNING"] == ([warning] if warning else [])
    assert closed == (["awaited"] if how == "async" else [])


async def test_a_cancelled_download_closes_its_stream_and_is_cancelled(agentcore, sandbox, logged):
    agentcore.on("invoke", Stream(HANG), tool="readFiles")
    task = asyncio.create_task(sandbox.download_file("f"))
    await asyncio.sleep(0.1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert agentcore.calls_to("invoke", "readFiles")[0].response["stream"].close_calls == 1
    assert [level for level, _ in logged()].count("WARNING") == 0

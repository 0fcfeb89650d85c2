"""Cost of the Bedrock AgentCore backend over the raw client, both against the loopback endpoint.

    PYTHONPATH=build/<dir>/package python benchmarks/bench_bedrock.py [--rounds N] [--calls N] [--mode M]

In --mode canned (default) the loopback service answers every code run at once with a fixed output
("hello"), so the client side is what is measured; in --mode process it runs each code as a real
local interpreter, so the ratio says what the library adds to a realistic call. The operations:

- execute code, execute command: the raw half is the aioboto3 client's invoke_code_interpreter call
  of "executeCode" with its event stream read the way the backend reads it (stdout, stderr and the
  error flag of the last structured result), of a code cell and of the shell-command program the
  backend generates; the backend half is execute_code and execute_command of BedrockAgentCoreSandbox.
- download: "readFiles" of a small file with the first resource taken from its stream, against
  download_file.
- first call: a new BedrockAgentCoreSandbox, constructed in the timing, and its first execute_code,
  against a new client from one aioboto3 session reused throughout: the client entered, a session
  started and the code run. The clean-up of each (terminate; the stop and the client's close) is
  left out of the timing.

The service's own work for a call (no client, no wire) is timed as the floor under the raw calls.
The backend half is skipped while the backend module does not import. The halves alternate call by
call, so that both meet the same load on the machine, and the ratio (backend / raw) is taken of the
medians of the single calls, with the best calls beside it. Each operation ends with a line
"<operation> backend/raw: <ratio>", the form benchmarks/before_after.py collects.
"""

import argparse
import asyncio
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "code_interpreter" / "bedrock"))

import aioboto3  # noqa: E402
from botocore.config import Config  # noqa: E402

from agentcore_service import CodeInterpreterService  # noqa: E402
from agentcore_wire import AgentCoreEndpoint, aws_environment  # noqa: E402

ID = "aws.codeinterpreter.v1"
SERVICE = "bedrock-agentcore"
REGION = "us-east-1"
CODE = "print('hello')"
COMMAND = "echo hello"
FILE, FILE_DATA = "bench.txt", b"hello"


class CannedService(CodeInterpreterService):
    """The local service answering every code run at once, as if the code had printed hello."""

    async def _execute_code(self, session, arguments):
        return [{"content": [{"type": "text", "text": "hello\n"}],
                 "structuredContent": {"stdout": "hello\n", "stderr": "", "exitCode": 0, "executionTime": 0.0},
                 "isError": False}]


def command_program(cmd):
    return ("import subprocess\n_r = subprocess.run(" + repr(cmd) + ", shell=True, capture_output=True, text=True)\n"
            "print(_r.stdout, end='')\nimport sys; sys.stderr.write(_r.stderr); sys.exit(_r.returncode)\n")


def new_client(session):
    # As the backend configures its client: no automatic retries, a read timeout of the session's lifetime.
    return session.client(SERVICE, config=Config(retries={"total_max_attempts": 1}, read_timeout=600))


async def start_session(client):
    started = await client.start_code_interpreter_session(codeInterpreterIdentifier=ID, name="bench",
                                                          sessionTimeoutSeconds=600)
    return started["sessionId"]


async def raw_execute(client, session_id, code):
    response = await client.invoke_code_interpreter(codeInterpreterIdentifier=ID, sessionId=session_id,
                                                    name="executeCode", arguments={"language": "python", "code": code})
    stdout = stderr = ""
    failed = False
    async for event in response["stream"]:
        structured = (event.get("result") or {}).get("structuredContent")
        if structured:
            stdout, stderr = structured.get("stdout", ""), structured.get("stderr", "")
            failed = failed or bool(event["result"].get("isError"))
    return stdout, stderr, failed


async def raw_download(client, session_id, path):
    response = await client.invoke_code_interpreter(codeInterpreterIdentifier=ID, sessionId=session_id,
                                                    name="readFiles", arguments={"paths": [path]})
    try:
        async for event in response["stream"]:
            for item in (event.get("result") or {}).get("content", []):
                resource = item.get("resource") or {}
                if item.get("type") == "resource" and (resource.get("text") or resource.get("blob")):
                    text = resource.get("text")
                    return text.encode() if text else resource["blob"]
        return None
    finally:
        response["stream"].close()


async def direct_call(service, session_id, name, arguments):
    _, run = service.tool({"codeInterpreterIdentifier": ID, "sessionId": session_id, "name": name,
                           "arguments": arguments})
    return await run()


def backend_class():
    try:
        from vorn_sandbox.code_interpreter.bedrock import BedrockAgentCoreSandbox
    except ImportError as error:
        print(f"backend half skipped: {error}")
        return None
    return BedrockAgentCoreSandbox


def check(outcome, expected):
    assert outcome == expected, outcome


async def timed(call):
    start = time.perf_counter()
    await call()
    return time.perf_counter() - start


class FirstCall:
    """The first call of a fresh instance and of a fresh raw client; `after` cleans each up untimed."""

    def __init__(self, session, backend):
        self.session, self.backend = session, backend
        self.opened = []

    async def raw(self):
        context = new_client(self.session)
        client = await context.__aenter__()
        session_id = await start_session(client)
        self.opened.append((context, client, session_id))
        check(await raw_execute(client, session_id, CODE), ("hello\n", "", False))

    async def library(self):
        sandbox = self.backend(region=REGION)
        self.opened.append(sandbox)
        check((await sandbox.execute_code(CODE)).stdout, "hello\n")

    async def after(self):
        while self.opened:
            opened = self.opened.pop()
            if isinstance(opened, tuple):
                context, client, session_id = opened
                await client.stop_code_interpreter_session(codeInterpreterIdentifier=ID, sessionId=session_id)
                await context.__aexit__(None, None, None)
            else:
                await opened.terminate()


def report(name, floors, raws, libraries):
    raw = statistics.median(raws)
    line = f"{name:16s} median: raw client {raw * 1e3:7.3f} ms"
    if floors:
        floor = statistics.median(floors)
        line += f" (floor {floor * 1e3:7.3f} ms, raw / floor {raw / floor:5.3f})"
    if libraries:
        backend = statistics.median(libraries)
        line += (f", backend {backend * 1e3:7.3f} ms (best calls {min(libraries) * 1e3:.3f} / {min(raws) * 1e3:.3f} "
                 f"ms = {min(libraries) / min(raws):5.3f})")
    print(line)
    if libraries:
        print(f"{name} backend/raw: {statistics.median(libraries) / raw:.3f}")


async def main(rounds, calls, mode):
    with tempfile.TemporaryDirectory() as base:
        service = (CannedService if mode == "canned" else CodeInterpreterService)(base)
        endpoint = await AgentCoreEndpoint(service).start()
        for name in [name for name in os.environ if name.startswith("AWS_")]:
            del os.environ[name]
        os.environ.update(aws_environment(endpoint.url))
        backend = backend_class()
        try:
            session = aioboto3.Session(region_name=REGION)
            async with new_client(session) as client:
                session_id = await start_session(client)
                service.session(session_id).host_path(FILE).write_bytes(FILE_DATA)
                check(await raw_execute(client, session_id, CODE), ("hello\n", "", False))
                sandbox = None
                if backend is not None:
                    sandbox = backend(region=REGION)
                    check((await sandbox.execute_code(CODE)).stdout, "hello\n")
                    service.session(sandbox.sandbox_id).host_path(FILE).write_bytes(FILE_DATA)
                first = FirstCall(session, backend)

                async def download():
                    check(await sandbox.download_file(FILE), FILE_DATA)

                # name: (floor, raw, backend, clean-up after each call)
                cases = {
                    "execute code": (lambda: direct_call(service, session_id, "executeCode",
                                                         {"language": "python", "code": CODE}),
                                     lambda: raw_execute(client, session_id, CODE),
                                     sandbox and (lambda: sandbox.execute_code(CODE)), None),
                    "execute command": (lambda: direct_call(service, session_id, "executeCode",
                                                            {"language": "python", "code": command_program(COMMAND)}),
                                        lambda: raw_execute(client, session_id, command_program(COMMAND)),
                                        sandbox and (lambda: sandbox.execute_command(COMMAND)), None),
                    "download": (lambda: direct_call(service, session_id, "readFiles", {"paths": [FILE]}),
                                 lambda: raw_download(client, session_id, FILE), sandbox and download, None),
                    "first call": (None, first.raw, sandbox and first.library, first.after),
                }
                print(f"mode {mode}, medians of {rounds * calls} calls of each half")
                for name, (floor_call, raw_call, library, after) in cases.items():
                    floors, raws, libraries = [], [], []
                    for _ in range(rounds * calls):
                        if floor_call:
                            floors.append(await timed(floor_call))
                        raws.append(await timed(raw_call))
                        if library:
                            libraries.append(await timed(library))
                        if after:
                            await after()
                    report(name, floors, raws, libraries)
                if sandbox is not None:
                    await sandbox.terminate()
                await client.stop_code_interpreter_session(codeInterpreterIdentifier=ID, sessionId=session_id)
        finally:
            await endpoint.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=10)
    parser.add_argument("--mode", choices=("canned", "process"), default="canned")
    arguments = parser.parse_args()
    asyncio.run(main(arguments.rounds, arguments.calls, arguments.mode))

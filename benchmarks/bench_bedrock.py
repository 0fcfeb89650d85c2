"""Cost of the Bedrock AgentCore backend over the raw client, both against the loopback endpoint.

    PYTHONPATH=build/<dir>/package python benchmarks/bench_bedrock.py [--rounds N] [--calls N]

The raw half is the aioboto3 client's invoke_code_interpreter call of
"executeCode" with its event stream read the way the backend reads it (stdout,
stderr and the error flag of the last structured result), once for a code cell
and once for the shell-command program the backend generates. The backend half
runs execute_code and execute_command of BedrockAgentCoreSandbox on the same
endpoint; it is skipped while the backend module does not import. Every call
runs a real local interpreter, so the ratio (backend / raw) says what the
library adds to a realistic call. The halves alternate call by call, so that
both meet the same load on the machine, and the ratio is taken of the medians of
the single calls (the best call of each half is shown beside it), because a
process start now and then is much slower than the others.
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
CODE = "print('hello')"
COMMAND = "echo hello"


def command_program(cmd):
    return ("import subprocess\n_r = subprocess.run(" + repr(cmd) + ", shell=True, capture_output=True, text=True)\n"
            "print(_r.stdout, end='')\nimport sys; sys.stderr.write(_r.stderr); sys.exit(_r.returncode)\n")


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


async def direct_execute(service, session_id, code):
    _, run = service.tool({"codeInterpreterIdentifier": ID, "sessionId": session_id, "name": "executeCode",
                           "arguments": {"language": "python", "code": code}})
    return await run()


async def timed(call):
    start = time.perf_counter()
    await call()
    return time.perf_counter() - start


def backend_class():
    try:
        from vorn_sandbox.code_interpreter.bedrock import BedrockAgentCoreSandbox
    except ImportError as error:
        print(f"backend half skipped: {error}")
        return None
    return BedrockAgentCoreSandbox


async def main(rounds, calls):
    with tempfile.TemporaryDirectory() as base:
        service = CodeInterpreterService(base)
        endpoint = await AgentCoreEndpoint(service).start()
        for name in [name for name in os.environ if name.startswith("AWS_")]:
            del os.environ[name]
        os.environ.update(aws_environment(endpoint.url))
        config = Config(retries={"total_max_attempts": 1}, read_timeout=600)
        backend = backend_class()
        try:
            async with aioboto3.Session(region_name="us-east-1").client("bedrock-agentcore", config=config) as client:
                session_id = (await client.start_code_interpreter_session(
                    codeInterpreterIdentifier=ID, name="bench", sessionTimeoutSeconds=600))["sessionId"]
                assert await raw_execute(client, session_id, CODE) == ("hello\n", "", False)
                sandbox = None
                if backend is not None:
                    sandbox = backend(region="us-east-1")
                    assert (await sandbox.execute_code(CODE)).stdout == "hello\n"
                cases = {
                    "execute code": (CODE, sandbox and (lambda: sandbox.execute_code(CODE))),
                    "execute command": (command_program(COMMAND),
                                        sandbox and (lambda: sandbox.execute_command(COMMAND))),
                }
                for name, (program, library) in cases.items():
                    floors, raws, libraries = [], [], []
                    for _ in range(rounds * calls):
                        floors.append(await timed(lambda: direct_execute(service, session_id, program)))
                        raws.append(await timed(lambda: raw_execute(client, session_id, program)))
                        if library:
                            libraries.append(await timed(library))
                    floor, raw = statistics.median(floors), statistics.median(raws)
                    line = (f"{name:16s} median: floor {floor * 1e3:6.2f} ms, raw client {raw * 1e3:6.2f} ms "
                            f"(raw / floor {raw / floor:5.3f})")
                    if library:
                        backend = statistics.median(libraries)
                        line += (f", backend {backend * 1e3:6.2f} ms (backend / raw {backend / raw:5.3f}; best "
                                 f"calls {min(libraries) * 1e3:.2f} / {min(raws) * 1e3:.2f} ms = "
                                 f"{min(libraries) / min(raws):5.3f})")
                    print(line)
                if sandbox is not None:
                    await sandbox.terminate()
                await client.stop_code_interpreter_session(codeInterpreterIdentifier=ID, sessionId=session_id)
        finally:
            await endpoint.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=10)
    arguments = parser.parse_args()
    asyncio.run(main(arguments.rounds, arguments.calls))

"""Fake code-interpreter sandboxes: every member but the code channel, and a scripted channel."""

import ast
import asyncio
import json

from vorn_sandbox.code_interpreter import CodeInterpreterSandbox
from vorn_sandbox.models import ExecutionResult, ExecutionStatus


class ChannelOnlySandbox(CodeInterpreterSandbox):
    """Every member but the code channel; the primitives use nothing else but `terminate`."""

    async def execute_command(self, cmd, *, env=None, timeout=None):
        raise AssertionError("not used")

    async def set_timeout(self, seconds):
        raise AssertionError("not used")

    @property
    def sandbox_id(self):
        return "fake"

    async def terminate(self, *, timeout=10):
        pass

    async def download_file(self, file_path, *, timeout=30):
        raise AssertionError("not used")


class ScriptedSandbox(ChannelOnlySandbox):
    """Records every call; `execute_code` answers from `script`.

    Each script entry is an ExecutionResult to return, an exception to raise,
    or a coroutine function called with the code (to block, mutate or raise).
    """

    def __init__(self, *args, script=(), terminate=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.script = list(script)
        self.calls = []
        self.terminate_calls = []
        self.terminate_behaviour = terminate

    async def execute_code(self, code, timeout=None, files=None, upload_dir=None, on_stdout=None, on_stderr=None,
                           **kwargs):
        self.calls.append(((code,), {"timeout": timeout, **kwargs}))
        step = self.script.pop(0)
        if isinstance(step, BaseException):
            raise step
        if callable(step):
            return await step(code)
        return step

    async def terminate(self, *args, **kwargs):
        self.terminate_calls.append((args, kwargs))
        if self.terminate_behaviour is not None:
            await self.terminate_behaviour()


def success(stdout="", error=""):
    return ExecutionResult.create(ExecutionStatus.SUCCESS, "code", stdout=stdout, error=error)


def responding(response):
    """A successful execution that printed `response` as the runner does."""
    return success(json.dumps(response) + "\n")


def request_of(code):
    """The request embedded in a bootstrap program."""
    for node in ast.walk(ast.parse(code)):
        if (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == "loads"
                and node.func.value.id == "json"):
            return json.loads(ast.literal_eval(node.args[0]))
    raise AssertionError("no request in bootstrap")


async def blocked(code):
    await asyncio.Event().wait()

"""The bedrock-agentcore wire protocol on 127.0.0.1, in front of a local code interpreter service.

rest-json as botocore speaks it: PUT .../sessions/start and .../sessions/stop,
POST .../tools/invoke answered with an application/vnd.amazon.eventstream body.
Every request is recorded and checked against botocore's model; faults are
injected per route (and per tool for invocations) and used up in order.
"""

import asyncio
import base64
import binascii
import datetime
import json
import struct
import uuid
from dataclasses import dataclass, field

from aiohttp import web
from botocore.exceptions import ParamValidationError

from agentcore_model import (
    ServiceFault,
    decode_blobs,
    operation_model,
    validate_request,
    validation_fault,
)

EVENT_STREAM = "application/vnd.amazon.eventstream"
SESSION_HEADER = "x-amzn-code-interpreter-session-id"
DUMMY_ACCESS_KEY = "AKIAAGENTCOREFAKE000"
DUMMY_SECRET_KEY = "agentcore-fake-secret"


def aws_environment(url):
    """The environment that points the real client at `url` and keeps every local AWS setting out."""
    return {
        "AWS_ENDPOINT_URL_BEDROCK_AGENTCORE": url,
        "AWS_ACCESS_KEY_ID": DUMMY_ACCESS_KEY,
        "AWS_SECRET_ACCESS_KEY": DUMMY_SECRET_KEY,
        "AWS_CONFIG_FILE": "/dev/null",
        "AWS_SHARED_CREDENTIALS_FILE": "/dev/null",
        "AWS_EC2_METADATA_DISABLED": "true",
    }


# ---- event stream encoding --------------------------------------------------------------------------------


def _header(name, value):
    name, value = name.encode("utf-8"), value.encode("utf-8")
    return struct.pack(">B", len(name)) + name + b"\x07" + struct.pack(">H", len(value)) + value


def encode_message(headers, payload):
    """One event-stream message: prelude with its CRC, string headers, payload, message CRC."""
    encoded = b"".join(_header(name, value) for name, value in headers.items())
    prelude = struct.pack(">II", 12 + len(encoded) + len(payload) + 4, len(encoded))
    message = prelude + struct.pack(">I", binascii.crc32(prelude)) + encoded + payload
    return message + struct.pack(">I", binascii.crc32(message))


def _json_default(value):
    if isinstance(value, (bytes, bytearray)):
        return base64.b64encode(value).decode("ascii")
    if isinstance(value, datetime.datetime):
        return value.isoformat().replace("+00:00", "Z")
    raise TypeError(f"not JSON: {value!r}")


def to_json(value):
    return json.dumps(value, default=_json_default).encode("utf-8")


def result_message(result):
    return encode_message({":message-type": "event", ":event-type": "result", ":content-type": "application/json"},
                          to_json(result))


def exception_message(exception_type, message, **fields):
    return encode_message({":message-type": "exception", ":exception-type": exception_type,
                           ":content-type": "application/json"}, to_json({"message": message, **fields}))


# ---- faults and records -------------------------------------------------------------------------------------


@dataclass
class Fault:
    route: str
    kind: str
    tool: str | None = None
    times: int | None = 1
    options: dict = field(default_factory=dict)

    def matches(self, route, tool):
        return self.route == route and (self.tool is None or self.tool == tool) and self.times != 0


@dataclass
class WireRequest:
    route: str
    tool: str | None
    params: dict
    headers: dict
    violations: list = field(default_factory=list)
    fault: str | None = None


_STREAM_EXCEPTIONS = frozenset(
    name for name, shape in operation_model("invoke").output_shape.members["stream"].members.items()
    if shape.metadata.get("exception"))


class AgentCoreEndpoint:
    """The aiohttp application and its server; `url` once started."""

    def __init__(self, service):
        self.service = service
        self.requests = []
        self.faults = []
        self.active = 0
        self.url = None
        self._released = asyncio.Event()
        self._runner = None
        app = web.Application(client_max_size=256 * 1024 * 1024)
        app.router.add_put("/code-interpreters/{identifier}/sessions/start", self._start)
        app.router.add_put("/code-interpreters/{identifier}/sessions/stop", self._stop)
        app.router.add_post("/code-interpreters/{identifier}/tools/invoke", self._invoke)
        self.app = app

    async def start(self):
        self._runner = web.AppRunner(self.app, handler_cancellation=True, shutdown_timeout=0.5, access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        await site.start()
        host, port = site._server.sockets[0].getsockname()[:2]
        self.url = f"http://{host}:{port}"
        return self

    async def close(self):
        """Release every hanging answer, kill the sessions' processes and stop listening (again: no effect)."""
        self._released.set()
        await self.service.close()
        if self._runner is not None:
            runner, self._runner = self._runner, None
            await runner.cleanup()

    async def settled(self, timeout=2.0):
        """Wait until no invocation is being answered (a dropped stream is noticed by the server)."""
        async with asyncio.timeout(timeout):
            while self.active:
                await asyncio.sleep(0.01)

    @property
    def violations(self):
        """Every request the service refused as invalid, with why: empty when all were valid."""
        return [(r.route, v) for r in self.requests for v in r.violations]

    def requests_to(self, route, tool=None):
        return [r for r in self.requests if r.route == route and (tool is None or r.tool == tool)]

    # ---- fault injection --------------------------------------------------------------------------------------

    def _add(self, route, kind, tool, times, **options):
        if route not in ("start", "stop", "invoke"):
            raise ValueError(f"unknown route {route!r}")
        self.faults.append(Fault(route, kind, tool, times, options))

    def fail(self, route, code="InternalServerException", message=None, *, status=None, tool=None, times=1,
             **fields):
        """Answer with an HTTP error carrying the service's error header and body."""
        fault = ServiceFault(code, message or f"{code} injected by the test", status=status, **fields)
        self._add(route, "error", tool, times, fault=fault)

    def hang(self, route, *, tool=None, times=1):
        """Never answer: the request waits until the client gives up or the endpoint closes."""
        self._add(route, "hang", tool, times)

    def drop(self, route, *, after_work=False, tool=None, times=1):
        """Close the connection instead of answering; `after_work`: do the work first, then lose the answer."""
        self._add(route, "drop", tool, times, after_work=after_work)

    def stream_exception(self, exception_type="internalServerException", message="injected", *, after_result=False,
                         tool=None, times=1, **fields):
        """An exception message inside the event stream (after the result when `after_result`)."""
        if exception_type not in _STREAM_EXCEPTIONS:
            raise ValueError(f"{exception_type!r} is not an exception of the stream: {sorted(_STREAM_EXCEPTIONS)}")
        self._add("invoke", "stream_exception", tool, times, exception_type=exception_type, message=message,
                  after_result=after_result, fields=fields)

    def cut_stream(self, *, keep=0.5, reset=False, tool=None, times=1):
        """Send only the first `keep` share of the result message; then end the body (or reset the connection)."""
        self._add("invoke", "cut", tool, times, keep=keep, reset=reset)

    def slow_stream(self, delay, *, tool=None, times=1):
        """Send the headers at once and the result `delay` seconds after the tool finished."""
        self._add("invoke", "slow", tool, times, delay=delay)

    def slow_answer(self, route, delay, *, times=1):
        """Do the work of a session start or stop at once and send its answer `delay` seconds later."""
        if route not in ("start", "stop"):
            raise ValueError(f"{route!r} is not a session call; slow_stream delays an invocation's result")
        self._add(route, "slow", None, times, delay=delay)

    async def _pause(self, delay):
        """`delay` seconds, or less when the endpoint closes."""
        try:
            await asyncio.wait_for(self._released.wait(), delay)
        except TimeoutError:
            pass

    def _take(self, route, tool):
        for fault in self.faults:
            if fault.matches(route, tool):
                if fault.times is not None:
                    fault.times -= 1
                return fault
        return None

    # ---- requests ---------------------------------------------------------------------------------------------

    async def _params(self, request, route):
        raw = await request.read()
        try:
            body = json.loads(raw) if raw else {}
        except ValueError:
            raise ServiceFault("SerializationException", "request body is not JSON", status=400)
        params = {"codeInterpreterIdentifier": request.match_info["identifier"]}
        shape = operation_model(route).input_shape
        for name, member in shape.members.items():
            location, wire_name = member.serialization.get("location"), member.serialization.get("name", name)
            if location == "header" and wire_name in request.headers:
                params[name] = request.headers[wire_name]
            elif location == "querystring" and wire_name in request.query:
                params[name] = request.query[wire_name]
        params.update(decode_blobs(shape, body))
        return params

    def _record(self, request, route, params):
        tool = params.get("name") if route == "invoke" else None
        record = WireRequest(route, tool, params, dict(request.headers))
        self.requests.append(record)
        return record

    @staticmethod
    def _error(fault):
        return web.json_response(fault.body, status=fault.status,
                                 headers={"x-amzn-ErrorType": fault.code, "x-amzn-RequestId": str(uuid.uuid4())})

    async def _admitted(self, request, route):
        """The request's record and its fault, or the response that takes the answer's place
        (the service's refusal, or a fault that replaces the answer)."""
        try:
            params = await self._params(request, route)
        except (ServiceFault, ValueError) as error:
            fault = error if isinstance(error, ServiceFault) else ServiceFault("SerializationException", str(error),
                                                                                status=400)
            self.requests.append(WireRequest(route, None, {}, dict(request.headers), [fault.message]))
            return None, None, self._error(fault)
        record = self._record(request, route, params)
        try:
            record.violations = validate_request(route, params)
        except ParamValidationError as error:
            record.violations = [str(error)]
            return record, None, self._error(ServiceFault("ValidationException", str(error), reason="CannotParse"))
        if record.violations:
            return record, None, self._error(validation_fault(record.violations))
        fault = self._take(route, record.tool)
        record.fault = fault and fault.kind
        if fault is None:
            return record, None, None
        if fault.kind == "error":
            return record, fault, self._error(fault.options["fault"])
        if fault.kind == "hang":
            await self._released.wait()
            return record, fault, self._lose_answer(request)
        if fault.kind == "drop" and not fault.options["after_work"]:
            return record, fault, self._lose_answer(request)
        return record, fault, None

    @staticmethod
    def _lose_answer(request):
        request.transport.close()
        return web.Response(status=500)

    async def _session_call(self, request, route, work):
        record, fault, replaced = await self._admitted(request, route)
        if replaced is not None:
            return replaced
        try:
            answer = work(record.params)
        except ServiceFault as error:
            return self._error(error)
        if fault is not None and fault.kind == "drop":
            return self._lose_answer(request)
        if fault is not None and fault.kind == "slow":
            await self._pause(fault.options["delay"])
        return web.Response(body=to_json(answer), content_type="application/json",
                            headers={"x-amzn-RequestId": str(uuid.uuid4())})

    async def _start(self, request):
        return await self._session_call(request, "start", self.service.start)

    async def _stop(self, request):
        return await self._session_call(request, "stop", self.service.stop)

    async def _invoke(self, request):
        record, fault, replaced = await self._admitted(request, "invoke")
        if replaced is not None:
            return replaced
        try:
            session, run = self.service.tool(record.params)
        except ServiceFault as error:
            return self._error(error)
        self.active += 1
        try:
            if fault is not None and fault.kind == "drop":
                await run()
                return self._lose_answer(request)
            response = web.StreamResponse(headers={"Content-Type": EVENT_STREAM, SESSION_HEADER: session.session_id,
                                                   "x-amzn-RequestId": str(uuid.uuid4())})
            await response.prepare(request)
            messages = [result_message(result) for result in await run()]
            await self._stream(request, response, messages, fault)
            return response
        finally:
            self.active -= 1

    async def _stream(self, request, response, messages, fault):
        kind = fault.kind if fault is not None else None
        options = fault.options if fault is not None else {}
        if kind == "slow":
            await self._pause(options["delay"])
        if kind == "stream_exception":
            messages = messages if options["after_result"] else []
            messages = messages + [exception_message(options["exception_type"], options["message"],
                                                     **options["fields"])]
        if kind == "cut":
            cut = messages[0][:int(len(messages[0]) * options["keep"])]
            await response.write(cut)
            if options["reset"]:
                await asyncio.sleep(0.01)
                request.transport.close()
                return
            await response.write_eof()
            return
        for message in messages:
            await response.write(message)
        await response.write_eof()


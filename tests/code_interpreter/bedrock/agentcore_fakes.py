"""Client-object fakes of aioboto3 for the bedrock-agentcore service, without a network.

`FakeAgentCore` is the world a test scripts and inspects: the aioboto3 sessions
made from it, their client contexts and clients, and every request the clients
sent. The objects have the names, call forms and async-ness of the real ones
(aioboto3.Session, aiobotocore's ClientCreatorContext, the service client and its
AioEventStream) and raise the real library's exception classes.

Every request is checked with botocore's validator on the operation's input
shape (a failure raises botocore's ParamValidationError before anything is
"sent", as the real client does) and then against the enum and maximum
constraints the validator leaves to the service, which the fake answers with
the service's ValidationException. Retries follow botocore's legacy rules for
the client's Config, so a resent request shows up as a second recorded call.

Unscripted calls are answered by a local `CodeInterpreterService`, which runs
code for real; `on(route, outcome, ...)` scripts an answer instead:

- a `ServiceFault`: the service's error answer, raised as the modelled class;
- any exception instance: raised by the call (transport errors are retried as
  botocore would);
- `HANG`: the call never returns (until cancelled);
- `Delayed(seconds, outcome)`: the outcome after a pause;
- `Stream(*items)` (invoke only): a response whose stream yields the items:
  event mappings, exceptions raised while reading, `Pause(seconds)` and `HANG`;
- a mapping: the response itself;
- a callable taking the request parameters (sync or async): its result is the
  outcome.

Routes: "start", "stop", "invoke" for the three calls, and "client", "enter",
"exit" for `session.client(...)`, the context's `__aenter__` and `__aexit__`
(an exception there is raised; any other outcome lets the step succeed).

As with the real client, closing it (the context's `__aexit__`, or the
client's `close()`) fails the calls still waiting for their answer, and
exiting a context whose enter never returned a client raises.
"""

import asyncio
import collections
import inspect
import uuid
from dataclasses import dataclass, field

import aiohttp
import aioboto3
from botocore.exceptions import (
    ConnectionClosedError,
    ConnectTimeoutError,
    EndpointConnectionError,
    EventStreamError,
    ReadTimeoutError,
    UnknownServiceError,
)

from agentcore_model import (
    ROUTES,
    SERVICE_NAME,
    ServiceFault,
    client_error,
    error_response,
    max_attempts,
    new_exceptions,
    retry_mode,
    should_retry,
    validate_request,
    validation_fault,
)

FAKE_ENDPOINT = "https://bedrock-agentcore.us-east-1.amazonaws.com"


class _Hang:
    def __repr__(self):
        return "HANG"


HANG = _Hang()


@dataclass
class Pause:
    seconds: float


@dataclass
class Delayed:
    seconds: float
    outcome: object


@dataclass
class _Running:
    """The local service's tool, started when the call returned; its results are the events."""
    task: asyncio.Task


class Stream:
    """A scripted invoke answer: the items its event stream yields, in order."""

    def __init__(self, *items):
        self.items = items


@dataclass
class Call:
    route: str
    params: dict
    client: object
    attempt: int = 1
    violations: list = field(default_factory=list)
    response: object = None  # what the call returned (for an invocation, the mapping with its stream)

    @property
    def tool(self):
        return self.params.get("name") if self.route == "invoke" else None


@dataclass
class _Step:
    route: str
    outcome: object
    tool: str | None
    times: int | None


# ---- what the real client raises -----------------------------------------------------------------------------


def result(stdout="", stderr="", *, is_error=None, content=None, **structured):
    """A result event as the client parses it: {"result": {...}}; `is_error` None leaves the flag out."""
    body = {"content": content if content is not None else [{"type": "text", "text": stdout}]}
    if stdout or stderr or structured:
        body["structuredContent"] = {"stdout": stdout, "stderr": stderr, **structured}
    if is_error is not None:
        body["isError"] = is_error
    return {"result": body}


def stream_error(exception_type="internalServerException", message="injected"):
    """The error the client raises while reading an exception message of the stream."""
    return EventStreamError({"Error": {"Code": exception_type, "Message": message}}, "InvokeCodeInterpreter")


def payload_cut():
    """What reading raises when the connection is lost in the middle of the streamed body."""
    return aiohttp.ClientPayloadError(
        "Response payload is not completed: <TransferEncodingError: 400, message='Not enough data to satisfy "
        "transfer length header.'>")


def stream_read_timeout():
    """What reading raises when no data arrives within the client's read timeout."""
    return aiohttp.SocketTimeoutError("Timeout on reading data from socket")


def transport_error(kind, route="invoke", endpoint=FAKE_ENDPOINT, *, session_id="", error=None):
    """A connection-level error as the client raises it for a call: "closed", "read_timeout",
    "connect_timeout" or "refused"; a stop's URL carries its `session_id`, `error` is the one underneath."""
    url = endpoint + {"start": "/code-interpreters/aws.codeinterpreter.v1/sessions/start",
                      "stop": f"/code-interpreters/aws.codeinterpreter.v1/sessions/stop?sessionId={session_id}",
                      "invoke": "/code-interpreters/aws.codeinterpreter.v1/tools/invoke"}[route]
    cls = {"closed": ConnectionClosedError, "read_timeout": ReadTimeoutError,
           "connect_timeout": ConnectTimeoutError, "refused": EndpointConnectionError}[kind]
    return cls(endpoint_url=url, error=error if error is not None else OSError("injected"))


def lost_by_close(route, params, endpoint=FAKE_ENDPOINT):
    """What a call waiting for its answer raises when its client is closed: a session call loses the
    connector, an invocation its connection."""
    if route == "invoke":
        return transport_error("closed", route, endpoint, error=aiohttp.ServerDisconnectedError())
    return transport_error("refused", route, endpoint, session_id=params.get("sessionId", ""),
                           error=aiohttp.ClientConnectionError("Connector is closed."))


class _InFlight:
    """A call waiting for its answer, in the task that made it."""

    def __init__(self):
        self.task = asyncio.current_task()
        self.cut = False


# ---- the objects -------------------------------------------------------------------------------------------


class FakeEventStream:
    """Shaped like aiobotocore's AioEventStream: `async for`, and a plain `close()`.

    As with the real stream: a second `async for` goes on where the first one
    stopped at an event (or at an exception event), a read cut short while it
    waited (a time limit, a lost connection) leaves a stream that yields
    nothing more, and reading what is left after `close()` raises.
    """

    def __init__(self, items):
        self._items = collections.deque(items)
        self._finished = False
        self.closed = False
        self.close_calls = 0
        self.yielded = 0

    def __iter__(self):
        raise NotImplementedError("Use async-for instead")

    def __aiter__(self):
        return self._events()

    async def _events(self):
        while self._items and not self._finished:
            if self.closed:
                raise aiohttp.ClientConnectionError("Connection closed")
            item = self._items.popleft()
            try:
                if isinstance(item, Pause):
                    await asyncio.sleep(item.seconds)
                    continue
                if item is HANG:
                    await asyncio.Event().wait()
                if isinstance(item, _Running):
                    self._items.extendleft({"result": r} for r in reversed(await asyncio.shield(item.task)))
                    continue
            except BaseException:
                self._finished = True
                raise
            if isinstance(item, BaseException):
                self._finished = not isinstance(item, EventStreamError)
                raise item
            self.yielded += 1
            yield item

    def close(self):
        self.close_calls += 1
        self.closed = True
        for item in self._items:
            if isinstance(item, _Running):
                item.task.cancel()


class FakeAgentCoreClient:
    """The bedrock-agentcore client as the context manager's enter returns it."""

    def __init__(self, world, context, config):
        self._world = world
        self._context = context
        self.config = config
        self.exceptions = context.session.exceptions
        self.closed = False
        self._in_flight = set()

    def start_code_interpreter_session(self, *args, **kwargs):
        return self._api_call("start", args, kwargs)

    def stop_code_interpreter_session(self, *args, **kwargs):
        return self._api_call("stop", args, kwargs)

    def invoke_code_interpreter(self, *args, **kwargs):
        return self._api_call("invoke", args, kwargs)

    def _api_call(self, route, args, kwargs):
        # Like botocore's generated methods: plain functions returning a coroutine.
        if args:
            raise TypeError(f"{ROUTES[route][0]}() only accepts keyword arguments.")
        return self._world._call(self, route, kwargs)

    async def _answer_unless_closed(self, route, params, answering):
        """The answer `answering` comes to, unless the client is closed first: then `lost_by_close`."""
        call = _InFlight()
        self._in_flight.add(call)
        try:
            return await answering
        except asyncio.CancelledError:
            if call.cut and call.task.uncancel() == 0:
                raise lost_by_close(route, params) from None
            raise
        finally:
            self._in_flight.discard(call)

    def _close(self):
        self.closed = True
        for call in self._in_flight:
            if not call.cut:
                call.cut = True
                call.task.cancel()

    async def close(self):
        self._close()

    async def __aenter__(self):
        return self

    async def __aexit__(self, exc_type, exc_val, exc_tb):
        self._close()


class FakeClientContext:
    """What `session.client(...)` returns: an async context manager whose enter yields the client."""

    def __init__(self, world, session, service_name, options):
        self._world = world
        self.session = session
        self.service_name = service_name
        self.options = options
        self.client = None
        self.enters = 0
        self.exits = []

    async def __aenter__(self):
        self.enters += 1
        if self.service_name != SERVICE_NAME:
            raise UnknownServiceError(service_name=self.service_name, known_service_names=SERVICE_NAME)
        await self._world._hook("enter")
        self.client = FakeAgentCoreClient(self._world, self, self.options.get("config"))
        return self.client

    async def __aexit__(self, exc_type, exc_val, exc_tb):
        self.exits.append((exc_type, exc_val, exc_tb))
        if self.client is None:
            raise AttributeError("'NoneType' object has no attribute '__aexit__'")
        self.client._close()
        await self._world._hook("exit")


class FakeAioboto3Session:
    """Shaped like aioboto3.Session: keyword options only, and `client(service_name, ...)`."""

    world = None

    def __init__(self, aws_access_key_id=None, aws_secret_access_key=None, aws_session_token=None, region_name=None,
                 botocore_session=None, profile_name=None, aws_account_id=None):
        self.kwargs = {name: value for name, value in dict(
            aws_access_key_id=aws_access_key_id, aws_secret_access_key=aws_secret_access_key,
            aws_session_token=aws_session_token, region_name=region_name, botocore_session=botocore_session,
            profile_name=profile_name, aws_account_id=aws_account_id).items() if value is not None}
        self.region_name = region_name
        self.exceptions = new_exceptions()
        self.contexts = []
        self.world.sessions.append(self)

    def client(self, service_name, region_name=None, api_version=None, use_ssl=True, verify=None, endpoint_url=None,
               aws_access_key_id=None, aws_secret_access_key=None, aws_session_token=None, config=None,
               aws_account_id=None):
        self.world._hook_now("client")
        options = {name: value for name, value in dict(
            region_name=region_name, api_version=api_version, verify=verify, endpoint_url=endpoint_url,
            aws_access_key_id=aws_access_key_id, aws_secret_access_key=aws_secret_access_key,
            aws_session_token=aws_session_token, config=config, aws_account_id=aws_account_id).items()
            if value is not None}
        if not use_ssl:
            options["use_ssl"] = False
        context = FakeClientContext(self.world, self, service_name, options)
        self.contexts.append(context)
        self.world.contexts.append(context)
        return context


class FakeAgentCore:
    """The scripted service behind the fake sessions, with everything they were asked."""

    def __init__(self, service=None):
        self.service = service
        self.sessions = []
        self.contexts = []
        self.calls = []
        self.rejected = []
        self.started = []
        self.stopped = []
        self._steps = []
        self.Session = type("Session", (FakeAioboto3Session,), {"world": self})

    # ---- scripting --------------------------------------------------------------------------------------------

    def on(self, route, *outcomes, tool=None, times=1):
        """Answer the next matching requests with `outcomes`, each `times` times (None: always)."""
        if route not in (*ROUTES, "client", "enter", "exit"):
            raise ValueError(f"unknown route {route!r}")
        for outcome in outcomes:
            self._steps.append(_Step(route, outcome, tool, times))
        return self

    def _next(self, route, tool=None):
        for step in self._steps:
            if step.route == route and (step.tool is None or step.tool == tool) and step.times != 0:
                if step.times is not None:
                    step.times -= 1
                return step.outcome
        return None

    def _hook_now(self, route):
        outcome = self._next(route)
        if isinstance(outcome, BaseException):
            raise outcome

    async def _hook(self, route):
        await self._resolve(self._next(route), None)

    @staticmethod
    async def _resolve(outcome, params):
        """Wait out delays and hangs, compute callables, raise exceptions; the outcome that is left."""
        while True:
            if isinstance(outcome, Delayed):
                await asyncio.sleep(outcome.seconds)
                outcome = outcome.outcome
            elif callable(outcome) and not isinstance(outcome, (BaseException, Stream, _Hang)):
                outcome = outcome(params)
                if inspect.isawaitable(outcome):
                    outcome = await outcome
            else:
                break
        if outcome is HANG:
            await asyncio.Event().wait()
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome

    # ---- what was asked ---------------------------------------------------------------------------------------

    def calls_to(self, route, tool=None):
        return [c for c in self.calls if c.route == route and (tool is None or c.tool == tool)]

    @property
    def violations(self):
        """Every request the client refused or the service would refuse, with why: empty when all were valid."""
        refused = [(route, str(error)) for route, _, error in self.rejected]
        return refused + [(c.route, v) for c in self.calls for v in c.violations]

    @property
    def live(self):
        """Session ids started and not (successfully) stopped."""
        return [s for s in self.started if s not in self.stopped]

    @property
    def open_clients(self):
        """Client contexts entered and not exited."""
        return [c for c in self.contexts if c.client is not None and not c.exits]

    # ---- answering --------------------------------------------------------------------------------------------

    async def _call(self, client, route, params):
        try:
            violations = validate_request(route, params)
        except Exception as error:
            self.rejected.append((route, params, error))
            raise
        attempts = max_attempts(client.config)
        if attempts > 1 and retry_mode(client.config) != "legacy":
            raise NotImplementedError("the fake follows botocore's legacy retry mode only")
        for attempt in range(1, attempts + 1):
            call = Call(route, params, client, attempt, violations)
            self.calls.append(call)
            try:
                answer = await client._answer_unless_closed(route, params, self._answer(call))
            except ServiceFault as fault:
                response = error_response(fault)
                if should_retry(route, attempt, attempts, response=response):
                    continue
                raise client_error(route, response, exceptions=client.exceptions) from None
            except (ConnectionClosedError, ReadTimeoutError, ConnectTimeoutError, EndpointConnectionError) as error:
                if should_retry(route, attempt, attempts, error=error):
                    continue
                raise
            call.response = answer
            self._note(route, params, answer)
            return answer
        raise AssertionError("unreachable")

    def _note(self, route, params, answer):
        if route == "start" and isinstance(answer, dict) and "sessionId" in answer:
            self.started.append(answer["sessionId"])
        elif route == "stop":
            self.stopped.append(params.get("sessionId"))

    async def _answer(self, call):
        if call.violations:
            raise validation_fault(call.violations)
        outcome = await self._resolve(self._next(call.route, call.tool), call.params)
        if outcome is None:
            return await self._serve(call)
        if isinstance(outcome, Stream):
            if call.route != "invoke":
                raise AssertionError("a Stream answers invoke only")
            return self._stream_response(call.params, outcome.items)
        return outcome

    async def _serve(self, call):
        if self.service is None:
            raise AssertionError(f"unscripted {call.route} call and no service: {call.params}")
        metadata = {"ResponseMetadata": {"RequestId": str(uuid.uuid4()), "HTTPStatusCode": 200, "RetryAttempts": 0}}
        if call.route == "start":
            return {**metadata, **self.service.start(call.params)}
        if call.route == "stop":
            return {**metadata, **self.service.stop(call.params)}
        _, run = self.service.tool(call.params)
        # As on the wire: the call returns at once, the results follow when the tool is done.
        return self._stream_response(call.params, [_Running(asyncio.ensure_future(run()))])

    @staticmethod
    def _stream_response(params, items):
        return {"ResponseMetadata": {"RequestId": str(uuid.uuid4()), "HTTPStatusCode": 200, "RetryAttempts": 0},
                "sessionId": params.get("sessionId"), "stream": FakeEventStream(items)}


def install(world, monkeypatch):
    """Make `aioboto3.Session` build the world's fake sessions."""
    monkeypatch.setattr(aioboto3, "Session", world.Session)
    return world


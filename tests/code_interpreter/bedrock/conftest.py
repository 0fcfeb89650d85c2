"""Fixtures of the Bedrock AgentCore tests.

- `agentcore_service`: the local code interpreter service. Each session gets a
  temporary root standing for its "/" (working directory "/workspace");
  `session(id).host_path(path)` says where a sandbox path lives on this machine.
- `agentcore_endpoint`: the wire endpoint on 127.0.0.1 in front of that service,
  with the environment set so that the real aioboto3 client, created with no
  endpoint argument, talks to it with dummy keys and no local AWS settings.
  Faults: `fail`, `hang`, `drop`, `stream_exception`, `cut_stream`, `slow_stream`, `slow_answer`.
- `no_retry_pauses`: botocore's retries resend at once.
- `fake_agentcore`: the client-object fakes; `aioboto3.Session` builds them for
  the test, and `on(route, outcome, ...)` scripts answers (unscripted calls go
  to the same local service).
"""

import logging
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from agentcore_fakes import FakeAgentCore, install  # noqa: E402
from agentcore_service import CodeInterpreterService  # noqa: E402
from agentcore_wire import AgentCoreEndpoint, aws_environment  # noqa: E402


@pytest.fixture
async def agentcore_service(tmp_path):
    service = CodeInterpreterService(tmp_path / "agentcore")
    yield service
    await service.close()


@pytest.fixture
async def agentcore_endpoint(agentcore_service, monkeypatch):
    endpoint = await AgentCoreEndpoint(agentcore_service).start()
    for name in [name for name in os.environ if name.startswith("AWS_")]:
        monkeypatch.delenv(name)
    for name, value in aws_environment(endpoint.url).items():
        monkeypatch.setenv(name, value)
    yield endpoint
    await endpoint.close()


@pytest.fixture
def no_retry_pauses(monkeypatch):
    """botocore's retries without their random exponential pauses (set before a client is made)."""
    import botocore.retryhandler

    monkeypatch.setattr(botocore.retryhandler, "create_exponential_delay_function",
                        lambda base, growth_factor: lambda attempts: 0)


@pytest.fixture
def fake_agentcore(agentcore_service, monkeypatch):
    return install(FakeAgentCore(agentcore_service), monkeypatch)


@pytest.fixture
def agentcore(fake_agentcore):
    yield fake_agentcore
    # Every request checked with botocore's validator and the model's enums and maxima.
    assert fake_agentcore.violations == []


BACKEND_LOGGER = "vorn_sandbox.code_interpreter.bedrock"


@pytest.fixture
def log_records(caplog):
    """``log_records()``: the records the backend's module logger wrote."""
    caplog.set_level(logging.DEBUG)
    return lambda: [r for r in caplog.records if r.name == BACKEND_LOGGER]


@pytest.fixture
def logged(log_records):
    """``logged()``: (level, message) of each record the backend's module logger wrote."""
    return lambda: [(r.levelname, r.getMessage()) for r in log_records()]


@pytest.fixture
def spans(finished_spans):
    """``spans()``: (name, attributes) of each span the library's tracer finished, in finishing order."""
    return lambda: [(s.name, dict(s.attributes)) for s in finished_spans()]

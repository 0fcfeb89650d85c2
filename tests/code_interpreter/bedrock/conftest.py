"""Fixtures of the Bedrock AgentCore tests: the loopback endpoint and the client-object fakes."""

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
    """The local code interpreter service; its sessions live in temporary roots under tmp_path."""
    service = CodeInterpreterService(tmp_path / "agentcore")
    yield service
    await service.close()


@pytest.fixture
async def agentcore_endpoint(agentcore_service, monkeypatch):
    """The wire endpoint on 127.0.0.1, with the environment pointing the real client at it."""
    endpoint = await AgentCoreEndpoint(agentcore_service).start()
    for name in [name for name in os.environ if name.startswith("AWS_")]:
        monkeypatch.delenv(name)
    for name, value in aws_environment(endpoint.url).items():
        monkeypatch.setenv(name, value)
    yield endpoint
    await endpoint.close()


@pytest.fixture
def fake_agentcore(agentcore_service, monkeypatch):
    """The client-object fakes, answered by the local service unless scripted; `aioboto3.Session` builds them."""
    return install(FakeAgentCore(agentcore_service), monkeypatch)

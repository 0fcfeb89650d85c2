"""The OpenSandbox fakes: on the import path, the loopback server, and the backend on the client fakes."""

import asyncio
import os
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from opensandbox_client_fakes import FakeClients, FakeCodeInterpreter, FakeSandbox  # noqa: E402
from opensandbox_wire_fake import FakeOpenSandbox  # noqa: E402


@pytest.fixture
async def osb_server(tmp_path, monkeypatch):
    """A started loopback OpenSandbox server on the test's loop; closed (every process killed) after it."""
    if os.geteuid() != 0 or not hasattr(os, "unshare"):
        pytest.skip("the fake's sandboxes need mount namespaces and chroot (root)")
    # The library reports create latencies to the server in tasks of its own; keep them out. It
    # also falls back to these two for a missing api_key or domain.
    monkeypatch.setenv("OPENSANDBOX_DISABLE_METRICS", "1")
    monkeypatch.delenv("OPEN_SANDBOX_API_KEY", raising=False)
    monkeypatch.delenv("OPEN_SANDBOX_DOMAIN", raising=False)
    server = await FakeOpenSandbox(tmp_path / "sandboxes").start()
    try:
        yield server
    finally:
        await server.close()


# --- the backend under test, on the client-object fakes -----------------------------------------


class Waits:
    """Stands in for the backend's ``asyncio``: records the timeout of every ``wait_for`` and waits
    ``scale`` times as long (everything else is asyncio's own)."""

    def __init__(self, scale: float = 1.0):
        self.scale = scale
        self.timeouts: list = []

    def __getattr__(self, name):
        return getattr(asyncio, name)

    def wait_for(self, awaitable, timeout):
        self.timeouts.append(timeout)
        return asyncio.wait_for(awaitable, None if timeout is None else timeout * self.scale)


@pytest.fixture
def backend():
    import vorn_sandbox.code_interpreter.opensandbox as module

    return module


@pytest.fixture
def clients(monkeypatch, backend):
    """The fakes bound where the backend looks its client classes up."""
    return FakeClients().install(monkeypatch, backend)


@pytest.fixture
def waits(monkeypatch, backend):
    recorder = Waits()
    monkeypatch.setattr(backend, "asyncio", recorder)
    return recorder


@pytest.fixture
def quick_probe(monkeypatch, backend):
    """Probes of 0.3 s at most: the command daemon's, and Jupyter's polling every 0.05 s."""
    monkeypatch.setattr(backend, "_EXECD_PROBE_TIMEOUT", 0.3)
    monkeypatch.setattr(backend, "_JUPYTER_PROBE_TIMEOUT", 0.3)
    monkeypatch.setattr(backend, "_JUPYTER_POLL_INTERVAL", 0.05)


@dataclass
class Live:
    instance: object
    sandbox: FakeSandbox
    interpreter: FakeCodeInterpreter


@pytest.fixture
def live(clients, backend):
    """An instance holding a fake sandbox and interpreter, as a finished creation leaves it."""
    sandbox = clients.new_sandbox(image="img")
    interpreter = FakeCodeInterpreter(clients, sandbox)
    instance = backend.OpenSandbox()
    instance._sandbox, instance._interpreter = sandbox, interpreter
    return Live(instance, sandbox, interpreter)

"""The OpenSandbox fakes: on the import path, the loopback server, and the backend on the client fakes."""

import asyncio
import contextlib
import os
import shutil
import ssl
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from opensandbox_client_fakes import FakeClients, FakeCodeInterpreter, FakeSandbox  # noqa: E402
from opensandbox_wire_fake import FakeOpenSandbox  # noqa: E402


@contextlib.asynccontextmanager
async def serving(tmp_path, monkeypatch, **start_options):
    if os.geteuid() != 0 or not hasattr(os, "unshare"):
        pytest.skip("the fake's sandboxes need mount namespaces and chroot (root)")
    # The library reports create latencies to the server in tasks of its own; keep them out. It
    # also falls back to these two for a missing api_key or domain.
    monkeypatch.setenv("OPENSANDBOX_DISABLE_METRICS", "1")
    monkeypatch.delenv("OPEN_SANDBOX_API_KEY", raising=False)
    monkeypatch.delenv("OPEN_SANDBOX_DOMAIN", raising=False)
    server = await FakeOpenSandbox(tmp_path / "sandboxes").start(**start_options)
    try:
        yield server
    finally:
        await server.close()


@pytest.fixture
async def osb_server(tmp_path, monkeypatch):
    """A started loopback OpenSandbox server on the test's loop; closed (every process killed) after it."""
    async with serving(tmp_path, monkeypatch) as server:
        yield server


def self_signed(directory: Path) -> tuple[Path, Path]:
    """A new certificate for 127.0.0.1 and its key, made by the openssl command."""
    directory.mkdir(parents=True)
    cert, key = directory / "cert.pem", directory / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return cert, key


@dataclass
class Tls:
    """The certificate the HTTPS server presents, trusted through ``bundle`` (SSL_CERT_FILE)."""

    server_context: ssl.SSLContext
    bundle: Path

    def renew(self, directory: Path) -> Path:
        """A new certificate, presented from the next connection on; returns it."""
        cert, key = self_signed(directory)
        self.server_context.load_cert_chain(cert, key)
        return cert


@pytest.fixture
def tls(tmp_path, monkeypatch):
    if shutil.which("openssl") is None:
        pytest.skip("needs the openssl command")
    cert, key = self_signed(tmp_path / "first")
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    bundle = tmp_path / "bundle.pem"
    shutil.copy(cert, bundle)
    monkeypatch.setenv("SSL_CERT_FILE", str(bundle))
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    return Tls(context, bundle)


@pytest.fixture
async def osb_tls_server(tmp_path, monkeypatch, tls):
    """The loopback server over HTTPS, with a certificate that only ``tls.bundle`` trusts."""
    async with serving(tmp_path, monkeypatch, ssl_context=tls.server_context) as server:
        yield server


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

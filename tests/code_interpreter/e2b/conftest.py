"""Fixtures of the E2B tests: the loopback service fake, with the client libraries pointed at it."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from e2b_wire_fake import FakeE2B  # noqa: E402


@pytest.fixture
def e2b_transports(monkeypatch):
    """Fresh process-wide transports of the e2b library, without connection retries.

    The library reads ``E2B_CONNECTION_RETRIES`` once, when it is imported, and caches its
    transports for the whole process; a refused or dropped connection would otherwise be retried
    with half-second pauses by whichever transport an earlier test created.
    """
    import e2b.api.client_async as client_async

    monkeypatch.setattr(client_async, "connection_retries", 0)
    monkeypatch.setattr(client_async, "_transports", {})
    monkeypatch.setattr(client_async, "_pools", {})
    monkeypatch.setattr(client_async, "_httpx_transports", {})


@pytest.fixture
async def e2b_fake(tmp_path, monkeypatch, e2b_transports):
    """A running ``FakeE2B``; ``E2B_API_URL`` and ``E2B_SANDBOX_URL`` point every client at it."""
    fake = await FakeE2B(tmp_path / "e2b").start()
    monkeypatch.setenv("E2B_API_URL", fake.url)
    monkeypatch.setenv("E2B_SANDBOX_URL", fake.url)
    for name in ("E2B_DEBUG", "E2B_API_KEY", "E2B_DOMAIN", "E2B_HTTP_VERSION"):
        monkeypatch.delenv(name, raising=False)
    try:
        yield fake
    finally:
        await fake.close()


@pytest.fixture
def library(monkeypatch):
    """A ``FakeE2BLibrary`` standing in for ``AsyncSandbox`` in the backend module."""
    from e2b_client_fakes import FakeE2BLibrary

    return FakeE2BLibrary().install(monkeypatch)


@pytest.fixture
async def e2b_sandbox(library):
    """An ``E2BSandbox`` created through the client fakes; its handle is ``e2b_sandbox.sandbox``."""
    from vorn_sandbox.code_interpreter.e2b import E2BSandbox

    return await E2BSandbox.create(api_key="test-key")


@pytest.fixture
def logged(caplog):
    """``logged(name)``: (level, message, error_code) of each record of logger ``name``."""
    import logging

    caplog.set_level(logging.INFO)

    def records(name="vorn_sandbox.code_interpreter.e2b"):
        return [(r.levelname, r.getMessage(), getattr(r, "error_code", None)) for r in caplog.records
                if r.name == name]

    return records

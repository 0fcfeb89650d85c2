"""The OpenSandbox fakes: on the import path, and the loopback server as a fixture."""

import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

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

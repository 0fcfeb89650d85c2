"""Makes the shared fakes of these tests importable, and each backend's fakes for the tables that
run on every backend."""

import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
for directory in (HERE, HERE / "e2b", HERE / "opensandbox", HERE / "bedrock"):
    sys.path.insert(0, str(directory))


import asyncio  # noqa: E402

import pytest  # noqa: E402


def _provisioning_left():
    try:
        tasks = asyncio.all_tasks()
    except RuntimeError:  # no running loop: a test without one leaves nothing behind
        return []
    return [task for task in tasks if type(task).__name__ == "_ProvisioningTask" and not task.done()]


@pytest.fixture(autouse=True)
async def nothing_left_provisioning():
    """A creation that a test gave up on finishes within the test: its answer is on its way, not held."""
    yield
    async with asyncio.timeout(2):
        while _provisioning_left():
            await asyncio.sleep(0.01)

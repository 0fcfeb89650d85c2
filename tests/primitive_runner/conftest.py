"""Fixtures of the runner tests."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from primitive_runner_harness import Runner, runner_source  # noqa: E402


@pytest.fixture
def runner() -> Runner:
    return Runner(runner_source())


@pytest.fixture
def workspace(tmp_path: Path) -> Path:
    root = tmp_path / "workspace"
    root.mkdir()
    return root


@pytest.fixture
def outside(tmp_path: Path) -> Path:
    """A directory beside the workspace that confined code must not change."""
    directory = tmp_path / "outside"
    directory.mkdir()
    (directory / "canary").write_bytes(b"canary")
    return directory

"""Fixtures of the runner tests."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from primitive_runner_harness import Runner, runner_source, settle_launches  # noqa: E402


@pytest.fixture(autouse=True)
def launches_settle():
    """A test that abandons a launch ends only once its setup thread has cleaned up."""
    yield
    assert settle_launches(), "a launch's setup thread outlived its test"


@pytest.fixture
def runner() -> Runner:
    return Runner(runner_source())


@pytest.fixture
def command_runner(runner) -> Runner:
    """The runner with the code of its command path defined, as a command defines it."""
    runner._load_section("command")
    runner._load_section("command outcome")
    return runner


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

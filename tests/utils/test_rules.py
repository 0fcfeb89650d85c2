"""Upload-path, timeout, session-lifetime and duration rules."""

import math
import types
from collections import UserDict
from datetime import timedelta

import pytest

from vorn_sandbox import utils
from vorn_sandbox.utils import build_upload_path, calculate_duration_ms, resolve_sandbox_timeout, resolve_timeout

LIFETIME_MESSAGE = "sandbox timeout must be a positive number of seconds, got "


@pytest.mark.parametrize(
    ("upload_dir", "default_dir", "filename", "expected"),
    [
        (None, "/files", "a.txt", "/files/a.txt"),
        ("/data/", "/files", "a.txt", "/data/a.txt"),
        ("/data///", None, "a.txt", "/data/a.txt"),
        ("/", "/files", "a.txt", "/a.txt"),
        ("", "/files", "a.txt", "a.txt"),
        (None, None, "a.txt", "a.txt"),
        (None, "", "a.txt", "a.txt"),
        (None, "/files", "tools/x.py", "/files/tools/x.py"),
        ("/data", "/files", "/abs.txt", "/data//abs.txt"),
    ],
)
def test_build_upload_path(upload_dir, default_dir, filename, expected):
    assert build_upload_path(filename, upload_dir, default_dir) == expected


@pytest.mark.parametrize(
    ("args", "expected"),
    [
        ((None,), 30),
        ((None, 300), 300),
        ((0,), None),
        ((-5,), None),
        ((0.0, 300), None),
        ((0.5,), 0.5),
        ((7,), 7),
    ],
)
def test_resolve_timeout(args, expected):
    result = resolve_timeout(*args)
    assert result == expected and type(result) is type(expected)


def test_resolve_timeout_leaves_comparison_errors_alone():
    with pytest.raises(TypeError):
        resolve_timeout("30")


@pytest.mark.parametrize(
    ("args", "expected"),
    [
        ({}, 600),
        ({"sandbox_timeout": 1.9}, 1),
        ({"sandbox_timeout": 60}, 60),
        ({"sandbox_timeout": timedelta(minutes=5)}, 300),
        ({"legacy_timeout": timedelta(seconds=90.7)}, 90),
        ({"legacy_timeout": 120, "kwargs": {"timeout": 50}}, 120),
        ({"kwargs": {"timeout": 50}, "default": 900}, 50),
        ({"kwargs": {}, "default": 900}, 900),
        ({"kwargs": {"lifetime": 45}, "legacy_key": "lifetime"}, 45),
    ],
)
def test_resolve_sandbox_timeout(args, expected):
    result = resolve_sandbox_timeout(**args)
    assert result == expected and type(result) is int


@pytest.mark.parametrize(
    ("value", "shown"),
    [
        (0, "0"),
        (0.9, "0.9"),
        (-3, "-3"),
        (timedelta(milliseconds=500), "0.5"),
        (True, "True"),
        ("600", "'600'"),
        ([600], "[600]"),
        (math.inf, "inf"),
        (-math.inf, "-inf"),
        (math.nan, "nan"),
    ],
)
def test_resolve_sandbox_timeout_rejects(value, shown):
    with pytest.raises(ValueError) as raised:
        resolve_sandbox_timeout(value)
    assert str(raised.value) == LIFETIME_MESSAGE + shown


@pytest.mark.parametrize("kwargs", [{"timeout": 120, "image": "x"}, UserDict({"timeout": 120, "image": "x"})],
                         ids=["dict", "mapping"])
def test_legacy_option_is_removed_in_every_case(kwargs):
    assert resolve_sandbox_timeout(kwargs=kwargs) == 120
    assert dict(kwargs) == {"image": "x"}
    kwargs["timeout"] = 120
    assert resolve_sandbox_timeout(60, kwargs=kwargs) == 60
    assert dict(kwargs) == {"image": "x"}
    kwargs["timeout"] = 0
    with pytest.raises(ValueError):
        resolve_sandbox_timeout(kwargs=kwargs)
    assert dict(kwargs) == {"image": "x"}


@pytest.mark.parametrize(
    ("start", "now", "expected"),
    [
        (1000.0, 1001.2345, 1234),
        (1000.0, 1000.0019999, 1),
        (1000.0, 1000.0, 0),
        (1000.0, 999.9985, -1),
    ],
    ids=["truncates", "never rounds up", "zero", "backwards clock not clamped"],
)
def test_calculate_duration_ms(monkeypatch, start, now, expected):
    monkeypatch.setattr(utils, "time", types.SimpleNamespace(time=lambda: now))
    result = calculate_duration_ms(start)
    assert result == expected and type(result) is int


def test_calculate_duration_ms_uses_the_wall_clock():
    import time

    assert 1234 <= calculate_duration_ms(time.time() - 1.2345) < 1500

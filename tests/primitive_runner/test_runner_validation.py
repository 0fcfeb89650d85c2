"""Loading the runner text, request validators and the error response."""

import math

import pytest

from primitive_runner_harness import FILE_NAME, MODULE_NAME, runner_source


def test_loading_from_text_prints_nothing_and_resets_the_source(capsys):
    source = runner_source()
    namespace = {"__name__": MODULE_NAME, "__file__": FILE_NAME, "_RUNNER_SOURCE": source}

    exec(compile(source, FILE_NAME, "exec"), namespace)

    assert namespace["_RUNNER_SOURCE"] is None
    assert callable(namespace["run_primitive"])
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize(
    "exc, expected",
    [
        (ValueError("bad path"), "ValueError: bad path"),
        (KeyError("argv"), "KeyError: 'argv'"),
        (RuntimeError(), "RuntimeError: "),
        (FileNotFoundError(2, "No such file"), "FileNotFoundError: [Errno 2] No such file"),
    ],
)
def test_error_response(runner, exc, expected):
    response = runner._error(exc)

    assert list(response.items()) == [("ok", False), ("status", "error"), ("error", expected)]


@pytest.fixture
def runner(runner):
    """The runner with the sections that hold the validators defined."""
    runner._load_section("file write")
    runner._load_section("command")
    return runner


@pytest.mark.parametrize(
    "path, components",
    [
        ("a//b/./c/", ("a", "b", "c")),
        ("./name", ("name",)),
        ("a\\b", ("a\\b",)),
        ("...", ("...",)),
        (" x ", (" x ",)),
    ],
)
def test_relative_path_components(runner, path, components):
    assert runner._validate_relative_path(path) == components


@pytest.mark.parametrize(
    "components, expected",
    [([], ()), (["a", "b"], ("a", "b")), (("a",), ("a",)), (["..."], ("...",))],
)
def test_relative_components(runner, components, expected):
    assert runner._validate_relative_components(components) == expected


@pytest.mark.parametrize("value", [1, 16777216])
def test_positive_int_passes_unchanged(runner, value):
    assert runner._validate_positive_int(value, "max_bytes") is value


@pytest.mark.parametrize(
    "value, expected",
    [(None, 30.0), (0, None), (-5, None), (2, 2.0), (" 2.5 ", 2.5), (1e300, 1e300)],
)
def test_timeout(runner, value, expected):
    assert runner._validate_timeout(value) == expected


BELOW = "path must remain below the workspace root: "
NO_FILE = "path must name a file below the workspace root: "
NON_EMPTY = "workspace path must be a non-empty string"
NOT_SEQUENCE = "cwd_components must be a sequence of strings"
NOT_NAMES = "cwd_components must be validated workspace-relative names"
NOT_POSITIVE = "max_bytes must be a positive integer"


@pytest.mark.parametrize(
    "validator, value, error, message",
    [
        ("_validate_relative_path", "a/../b", ValueError, BELOW + "a/../b"),
        ("_validate_relative_path", "/etc/passwd", ValueError, BELOW + "/etc/passwd"),
        ("_validate_relative_path", "//etc/passwd", ValueError, BELOW + "//etc/passwd"),
        ("_validate_relative_path", "..", ValueError, BELOW + ".."),
        ("_validate_relative_path", "./.", ValueError, NO_FILE + "./."),
        ("_validate_relative_path", "./", ValueError, NO_FILE + "./"),
        ("_validate_relative_path", "a\0b", ValueError, "workspace path must not contain NUL"),
        ("_validate_relative_path", "", ValueError, NON_EMPTY),
        ("_validate_relative_path", "  \t", ValueError, NON_EMPTY),
        ("_validate_relative_path", None, ValueError, NON_EMPTY),
        ("_validate_relative_path", ["a"], ValueError, NON_EMPTY),
        ("_validate_relative_components", "a", ValueError, NOT_SEQUENCE),
        ("_validate_relative_components", ["a", 1], ValueError, NOT_SEQUENCE),
        ("_validate_relative_components", [""], ValueError, NOT_NAMES),
        ("_validate_relative_components", ["."], ValueError, NOT_NAMES),
        ("_validate_relative_components", ["a", ".."], ValueError, NOT_NAMES),
        ("_validate_relative_components", ["a/b"], ValueError, NOT_NAMES),
        ("_validate_relative_components", ["/a"], ValueError, NOT_NAMES),
        ("_validate_relative_components", ["a\0"], ValueError, NOT_NAMES),
        ("_validate_positive_int", True, ValueError, NOT_POSITIVE),
        ("_validate_positive_int", 0, ValueError, NOT_POSITIVE),
        ("_validate_positive_int", -1, ValueError, NOT_POSITIVE),
        ("_validate_positive_int", 5.0, ValueError, NOT_POSITIVE),
        ("_validate_positive_int", "5", ValueError, NOT_POSITIVE),
        ("_validate_positive_int", None, ValueError, NOT_POSITIVE),
        ("_validate_timeout", True, ValueError, "timeout must be a number"),
        ("_validate_timeout", False, ValueError, "timeout must be a number"),
        ("_validate_timeout", math.inf, ValueError, "timeout must be finite"),
        ("_validate_timeout", "inf", ValueError, "timeout must be finite"),
        ("_validate_timeout", math.nan, ValueError, "timeout must be finite"),
        ("_validate_timeout", [1], TypeError, None),
        ("_validate_timeout", "soon", ValueError, None),
    ],
)
def test_validator_refusals(runner, validator, value, error, message):
    arguments = (value, "max_bytes") if validator == "_validate_positive_int" else (value,)

    with pytest.raises(error) as caught:
        getattr(runner, validator)(*arguments)

    if message is not None:
        assert str(caught.value) == message

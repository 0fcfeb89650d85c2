"""Python exceptions raised, caught and chained by C++."""

import traceback

import pytest

import glue_testmod as g


def _python_raise_from():
    try:
        raise KeyError("context")
    except KeyError:
        raise RuntimeError("outer") from ValueError("inner")


def _python_raise_from_none():
    try:
        raise KeyError("context")
    except KeyError:
        raise RuntimeError("outer") from None


def _python_raise_in_handler():
    try:
        raise KeyError("context")
    except KeyError:
        raise RuntimeError("outer")


def _chain(exc):
    cause, ctx = exc.__cause__, exc.__context__
    return (
        type(exc), str(exc),
        None if cause is None else (type(cause), str(cause)),
        None if ctx is None else (type(ctx), str(ctx)),
        exc.__suppress_context__,
    )


@pytest.mark.parametrize(
    "cpp, python",
    [
        (g.raise_from_test, _python_raise_from),
        (g.raise_from_none, _python_raise_from_none),
        (g.raise_in_handler, _python_raise_in_handler),
    ],
    ids=["from-cause", "from-none", "implicit-context"],
)
def test_chaining_matches_python(cpp, python):
    with pytest.raises(BaseException) as ours:
        cpp()
    with pytest.raises(BaseException) as theirs:
        python()
    assert _chain(ours.value) == _chain(theirs.value)


def test_error_of_python_code_called_from_cpp_handler_gets_context():
    def fail():
        raise ValueError("python")

    with pytest.raises(ValueError) as info:
        g.call_in_handler(fail)
    assert isinstance(info.value.__context__, KeyError)
    assert info.value.__cause__ is None and not info.value.__suppress_context__


def test_traceback_names_the_cpp_raise_site():
    with pytest.raises(ValueError, match="from C\\+\\+") as info:
        g.raise_here()
    last = traceback.extract_tb(info.value.__traceback__)[-1]
    assert last.filename == "tests/glue/glue_testmod.cpp"  # relative to the source tree, not the build machine
    assert last.name == "raise_here"
    assert last.lineno > 0


def test_package_frames_name_their_source_relative_to_the_tree():
    from vorn_sandbox.utils import resolve_sandbox_timeout

    with pytest.raises(ValueError) as info:
        resolve_sandbox_timeout(0)
    assert traceback.extract_tb(info.value.__traceback__)[-1].filename == "src/vorn_sandbox/utils.cpp"


@pytest.mark.parametrize(
    "exc, caught",
    [
        (ValueError("v"), True),
        (OSError("o"), True),
        (KeyboardInterrupt(), False),
        (SystemExit(3), False),
        (GeneratorExit(), False),
    ],
)
def test_exception_family_handler_catches_only_exceptions(exc, caught):
    def fail():
        raise exc

    if caught:
        assert g.catch_family(fail) == f"Exception: {exc}"
    else:
        with pytest.raises(type(exc)):
            g.catch_family(fail)


def test_cancellation_is_not_an_exception_for_cpp_handlers():
    import asyncio

    def fail():
        raise asyncio.CancelledError()

    with pytest.raises(asyncio.CancelledError):
        g.catch_family(fail)


class NotReally(Exception):
    def __new__(cls):
        return 5


def _python_raise(x, *cause):
    if cause:
        raise x from cause[0]
    raise x


# What `raise x` and `raise x from y` give, for C++ as for Python: a class is instantiated, anything that is
# not an exception is a TypeError.
RAISED = [
    ("instance", (KeyError("k"),)),
    ("class", (KeyError,)),
    ("cancellation class", (__import__("asyncio").CancelledError,)),
    ("not an exception", (5,)),
    ("a class that is not one", (int,)),
    ("a class that makes no exception", (NotReally,)),
    ("cause class", (KeyError("k"), ValueError)),
    ("cause None", (KeyError("k"), None)),
    ("cause not an exception", (KeyError("k"), "why")),
]


@pytest.mark.parametrize("given", [row[1] for row in RAISED], ids=[row[0] for row in RAISED])
def test_raising_an_object_is_pythons_raise(given):
    cpp = g.raise_given_from if len(given) == 2 else g.raise_given
    with pytest.raises(BaseException) as ours:
        cpp(*given)
    with pytest.raises(BaseException) as theirs:
        _python_raise(*given)
    assert _chain(ours.value) == _chain(theirs.value)

"""An error leaving a C++ body gets the traceback entry of the Python-visible function."""

import re
import traceback
from pathlib import Path

import pytest

import glue_testmod as g

SOURCE = "tests/glue/glue_testmod.cpp"
_TEXT = (Path(__file__).resolve().parents[2] / SOURCE).read_text().splitlines()


def defined_at(pattern):
    """The line of the test module's source that matches `pattern` (its definition)."""
    lines = [n for n, line in enumerate(_TEXT, 1) if re.search(pattern, line)]
    assert len(lines) == 1, (pattern, lines)
    return lines[0]


def entries(exc):
    """(name, line) of each traceback entry from the test module's source, outermost first."""
    return [(f.name, f.lineno) for f in traceback.extract_tb(exc.__traceback__) if f.filename == SOURCE]


def names(exc):
    return [f.name for f in traceback.extract_tb(exc.__traceback__)]


def fail():
    raise ValueError("python")


async def fail_async():
    raise ValueError("python")


def test_an_error_raised_by_python_code_a_body_called_names_the_function():
    with pytest.raises(ValueError) as info:
        g.call_through(fail)
    assert names(info.value)[-2:] == ["call_through", "fail"]
    assert entries(info.value) == [("call_through", defined_at(r'm\.def\("call_through"'))]


def test_an_operator_error_names_the_method_with_its_class():
    with pytest.raises(TypeError) as info:
        g.Adder().add(1, "x")
    assert entries(info.value) == [("Adder.add", defined_at(r'\.def\("add"'))]


def test_a_raise_in_the_body_keeps_its_own_entry_below_the_function_s():
    with pytest.raises(ValueError) as info:
        g.raise_here()
    (outer, outer_line), (inner, inner_line) = entries(info.value)
    assert (outer, outer_line) == ("raise_here", defined_at(r'm\.def\("raise_here"'))
    assert inner == "raise_here" and inner_line == defined_at(r'^Ref raise_here\(')


async def test_a_coroutine_body_names_the_function_and_a_child_it_awaited_directly():
    with pytest.raises(ValueError, match="propagated") as info:
        await g.propagate()
    assert [name for name, _ in entries(info.value)] == ["propagate", "fail_with"]

    with pytest.raises(ValueError, match="python") as info:
        await g.await_through(fail_async)  # pass_through runs as a direct child of await_through
    assert names(info.value)[-3:] == ["await_through", "pass_through", "fail_async"]
    assert entries(info.value) == [("await_through", defined_at(r'm\.def\("await_through"')),
                                   ("pass_through", defined_at(r'm\.def\("pass_through"'))]


def test_each_function_an_error_passes_through_adds_one_entry():
    with pytest.raises(ValueError) as info:
        g.call_through(lambda: g.call_through(fail))
    assert names(info.value)[-4:] == ["call_through", "<lambda>", "call_through", "fail"]


def test_a_generator_body_and_a_closure_name_themselves():
    with pytest.raises(TypeError) as info:
        next(g.count_gen("three"))
    assert [name for name, _ in entries(info.value)] == ["count_gen"]

    with pytest.raises(TypeError) as info:
        g.make_scaler(None)(2)
    assert entries(info.value) == [("make_scaler.<locals>.scale", defined_at(r'closure\(a, "scale"'))]


async def test_a_multi_line_definition_is_found_at_its_first_line():
    with pytest.raises(TypeError) as info:
        await g.sleep_loop("many")
    assert entries(info.value) == [("sleep_loop", defined_at(r'm\.def\("sleep_loop"'))]


def test_a_binding_error_happens_before_the_body_and_adds_no_entry():
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        g.call_through()
    with pytest.raises(TypeError) as info:
        g.call_through()
    assert entries(info.value) == []


def test_a_module_s_missing_attribute_adds_no_entry():
    import vorn_sandbox

    with pytest.raises(AttributeError) as info:
        vorn_sandbox.no_such_name  # noqa: B018 - the lookup is what is tested
    assert not [f for f in traceback.extract_tb(info.value.__traceback__) if f.filename.endswith(".cpp")]


def test_a_renamed_function_keeps_the_name_it_was_made_with_as_python_code_does():
    import glue_testmod_debug as gd

    def python():
        fail()

    gd.call_through.__qualname__ = python.__qualname__ = "Renamed"  # as functools.wraps does
    try:
        with pytest.raises(ValueError) as ours:
            gd.call_through(fail)
        with pytest.raises(ValueError) as theirs:
            python()
    finally:
        gd.call_through.__qualname__ = "call_through"
    assert names(ours.value)[-2:] == ["call_through", "fail"]
    assert names(theirs.value)[-2:] == ["python", "fail"]

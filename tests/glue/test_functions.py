"""The toolkit's function type against Python's own functions."""

import copy
import functools
import inspect
import pickle
from decimal import Decimal, InvalidOperation
from fractions import Fraction

import pytest

import glue_testmod as g


def py_bind_all(a, b=2, *args, c, d=4, **kw):
    return dict(a=a, b=b, args=args, c=c, d=d, kw=kw)


def py_positional_only(x, y=1, /, z=2):
    return (x, y, z)


CALLS = [
    ((1,), {"c": 3}),
    ((1, 5, 6, 7), {"c": 3, "d": 0, "z": 9}),
    ((), {"a": 1, "b": 2, "c": 3}),
    ((), {}),
    ((1,), {}),
    ((1, 2), {"a": 1, "c": 3}),
]


@pytest.mark.parametrize("args, kwargs", CALLS)
def test_binding_matches_python(args, kwargs):
    def run(f):
        try:
            return ("ok", f(*args, **kwargs))
        except TypeError as e:
            return ("error", str(e).replace("py_", ""))

    assert run(g.bind_all) == run(py_bind_all)


@pytest.mark.parametrize(
    "args, kwargs",
    [((1,), {}), ((1, 2, 3), {}), ((), {"x": 1}), ((1,), {"y": 2}), ((1, 2, 3, 4), {}), ((1,), {"q": 1})],
)
def test_positional_only_binding_matches_python(args, kwargs):
    def run(f):
        try:
            return ("ok", f(*args, **kwargs))
        except TypeError as e:
            return ("error", str(e).replace("py_", "").split(". Did you mean")[0])

    assert run(g.positional_only) == run(py_positional_only)


def test_declared_signature():
    assert str(inspect.signature(g.bind_all)) == "(a, b=2, *args, c, d=4, **kw)"
    assert str(inspect.signature(g.sleep_loop)) == "(n, delay=0.0, result=None)"
    assert str(inspect.signature(g.Pinger().ping)) == "()"


def test_function_attributes():
    f = g.sleep_loop
    assert (f.__name__, f.__qualname__, f.__module__) == ("sleep_loop", "sleep_loop", "glue_testmod")
    assert f.__doc__.startswith("Await asyncio.sleep")
    assert g.Pinger.ping.__qualname__ == "Pinger.ping"
    f.custom = 1
    assert f.__dict__["custom"] == 1
    del f.custom


@pytest.mark.parametrize("f", [g.bind_all, g.sleep_loop, g.Pinger.ping], ids=["function", "async", "method"])
def test_functions_pickle_and_copy_by_reference(f):
    assert pickle.loads(pickle.dumps(f)) is f
    assert pickle.loads(pickle.dumps(f, protocol=0)) is f
    assert copy.copy(f) is f and copy.deepcopy(f) is f
    bound = pickle.loads(pickle.dumps(g.Pinger().ping))
    assert bound.__func__ is g.Pinger.ping and type(bound.__self__) is g.Pinger


def test_a_function_its_name_does_not_lead_to_is_not_pickled(monkeypatch):
    monkeypatch.setattr(g.bind_all, "__qualname__", "<lambda>")
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(g.bind_all)
    monkeypatch.setattr(py_bind_all, "__qualname__", "<lambda>")
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(py_bind_all)


def test_coroutine_detection_plain_and_bound():
    assert inspect.iscoroutinefunction(g.sleep_loop)
    assert inspect.iscoroutinefunction(g.Pinger.ping)
    assert inspect.iscoroutinefunction(g.Pinger().ping)
    assert not inspect.iscoroutinefunction(g.bind_all)


async def test_method_binding():
    p = g.Pinger()
    bound = p.ping
    assert inspect.ismethod(bound) and bound.__self__ is p
    assert await bound() == ("pong", p)
    assert await g.Pinger.ping(p) == ("pong", p)


async def test_functools_wraps_copies_identity():
    @functools.wraps(g.sleep_loop)
    async def wrapper(*args, **kwargs):
        return await g.sleep_loop(*args, **kwargs)

    assert wrapper.__name__ == "sleep_loop" and wrapper.__wrapped__ is g.sleep_loop
    assert str(inspect.signature(wrapper)) == "(n, delay=0.0, result=None)"
    assert await wrapper(1, 0, "w") == "w"


def test_typed_parameters_receive_the_bound_slots():
    assert g.typed(1) == (1, 2, ())
    assert g.typed(1, 3, 4, 5) == (1, 3, (4, 5))
    assert g.typed(y=0, x=9) == (9, 0, ())


def test_a_body_that_does_not_match_its_signature_fails_when_made():
    with pytest.raises(SystemError, match="mismatched: the body takes 1 parameters but the signature declares 2"):
        g.mismatched()


def test_expressions_follow_python():
    x, y = 7, 3
    assert g.arithmetic(x, y) == (
        x + y, 1000 * (x - y) / 4, {"a": x + y, "b": y},
        (x < y, x == 3, 2 <= x, x != y, x >= 3.5), "{} and {!r}".format(x, "y"))
    with pytest.raises(TypeError):
        g.arithmetic(1, "b")


class Recorder:
    """Notes which of its comparison methods is asked, and with what; each answers a value of its own."""

    def __init__(self):
        self.asked = []

    def _note(name, answer):
        def method(self, other):
            self.asked.append((name, other))
            return answer

        return method

    __lt__, __le__, __gt__ = _note("lt", [1]), _note("le", True), _note("gt", ())
    __ge__, __eq__, __ne__ = _note("ge", 0), _note("eq", "yes"), _note("ne", "")
    __hash__ = object.__hash__


class LyingInt(int):
    def __lt__(self, other):
        return "lt"

    def __gt__(self, other):
        return ""


def python_compare_with_zero(x):
    return tuple(bool(r) for r in (x < 0, x <= 0, x == 0, x != 0, x > 0, x >= 0,
                                   0 < x, 0 <= x, 0 == x, 0 != x, 0 > x, 0 >= x))


@pytest.mark.parametrize("x", [
    0, 1, -1, 2**63, -2**63 - 1, 2**200, -2**200,
    0.0, -0.0, 0.5, -1e-300, 5e-324, float("inf"), float("-inf"), float("nan"),
    True, False, LyingInt(0), LyingInt(-3), Fraction(-1, 2), Decimal("0.000"),
], ids=repr)
def test_comparisons_with_a_literal_follow_python(x):
    assert g.compare_with_zero(x) == python_compare_with_zero(x)


def test_comparisons_with_a_literal_ask_the_object_as_python_does():
    by_python, by_cpp = Recorder(), Recorder()
    assert g.compare_with_zero(by_cpp) == python_compare_with_zero(by_python)
    assert sorted(by_cpp.asked) == sorted(by_python.asked) and len(by_cpp.asked) == 12


@pytest.mark.parametrize(("x", "error"), [(1j, TypeError), ("0", TypeError), (Decimal("NaN"), InvalidOperation)],
                         ids=repr)
def test_a_comparison_python_refuses_raises_the_same_error(x, error):
    with pytest.raises(error):
        python_compare_with_zero(x)
    with pytest.raises(error):
        g.compare_with_zero(x)


def test_keyword_names_from_literals_and_at_run_time_and_globals_looked_up_at_call_time(monkeypatch):
    def record(**kwargs):
        return kwargs

    assert g.keywords(record, "dynamic") == {"fixed": 1, "dynamic": 2, "looked_up": "original"}
    monkeypatch.setattr(g, "LOOKED_UP", "patched")
    assert g.keywords(record, "other")["looked_up"] == "patched"

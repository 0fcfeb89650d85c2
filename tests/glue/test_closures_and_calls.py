"""Nested functions made in a body, and calls that spread mappings as `f(*args, **m1, **m2)` does."""

import collections

import pytest

import glue_testmod as g


def test_a_closure_is_named_inside_the_function_that_made_it():
    scale = g.make_scaler(3)
    assert scale(2) == 6 and scale("ab") == "ababab"
    assert (scale.__name__, scale.__qualname__, scale.__module__) == ("scale", "make_scaler.<locals>.scale", "glue_testmod")
    assert repr(scale).startswith("<function make_scaler.<locals>.scale at ")
    with pytest.raises(TypeError, match=r"^make_scaler\.<locals>\.scale\(\) missing 1 required positional argument: 'x'$"):
        scale()


def test_a_closure_may_be_given_its_qualified_name_and_doc():
    scale = g.make_named_scaler(2)
    assert (scale.__qualname__, scale.__doc__, scale(4)) == ("Named.scale", "Scale x.", 8)


class Mapping(collections.abc.Mapping):
    """A mapping that is not a dict, answering `keys()` in its own order."""

    def __init__(self, **items):
        self._items = items

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


class Missing(Mapping):
    """keys() names a key that __getitem__ then refuses."""

    def keys(self):
        return ["ghost"]


class NoKeys:
    def __getitem__(self, key):
        return 1


def target(*args, **kwargs):
    return args, kwargs


class Owner:
    def method(self, **kwargs):
        return kwargs


@pytest.mark.parametrize(
    "f, args, first, second",
    [
        (target, (1, 2), {"a": 1}, {"b": 2}),
        (target, (), {"a": 1}, {"a": 2}),
        (target, (), Mapping(a=1, b=2), {"b": 3}),
        (target, (), {"a": 1}, Mapping(c=1, a=2)),
        (target, (), {}, 5),
        (target, (), NoKeys(), {}),
        (target, (), Missing(), {}),
        (target, (), {1: "x"}, {}),
        (target, (), {1: "x"}, {1: "y"}),
        (Owner().method, (), {"k": 1}, {"k": 2}),
        (len, (), {"k": 1}, {"k": 2}),
        (collections.OrderedDict, (), {"k": 1}, {"k": 2}),
    ],
    ids=["plain", "twice", "mapping-first", "mapping-second", "not-a-mapping", "no-keys", "mapping-refuses-a-key",
         "not-a-name", "not-a-name-twice", "bound-method", "builtin", "class"],
)
def test_a_spread_call_is_python_s_call(f, args, first, second):
    def outcome(call):
        try:
            return "returned", call()
        except Exception as e:  # noqa: BLE001 - the error itself is compared
            return type(e), str(e)

    assert outcome(lambda: g.spread(f, args, first, second)) == outcome(lambda: f(*args, **first, **second))


def test_a_spread_call_leaves_its_mappings_alone():
    first, second = {"a": 1}, {"b": 2}
    assert g.spread(target, (), first, second) == ((), {"a": 1, "b": 2})
    assert first == {"a": 1} and second == {"b": 2}


def test_a_closure_is_named_after_its_enclosing_function_as_made_not_as_renamed():
    import glue_testmod_debug as gd

    def outer():
        def inner():
            pass

        return inner

    gd.make_scaler.__qualname__ = outer.__qualname__ = "Renamed"  # as functools.wraps does
    try:
        assert gd.make_scaler(1).__qualname__ == "make_scaler.<locals>.scale"
        assert outer().__qualname__.endswith("outer.<locals>.inner")
    finally:
        gd.make_scaler.__qualname__ = "make_scaler"

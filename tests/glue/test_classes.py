"""Classes made by calling their metaclass from C++."""

import pydantic
import pytest

import glue_testmod as g


def test_abc_refuses_instantiation_until_every_abstract_method_exists():
    with pytest.raises(TypeError, match="abstract methods 'area', 'grow'"):
        g.Shape()

    class Half(g.Shape):
        name = "half"

        def area(self):
            return 1

    with pytest.raises(TypeError, match="abstract method 'grow'"):
        Half()

    class Full(Half):
        async def grow(self, by):
            return by

    assert Full().area() == 1


def test_base_body_of_an_abstract_method_raises_not_implemented():
    class Full(g.Shape):
        name = "full"

        def area(self):
            return g.Shape.area(self)

        async def grow(self, by):
            return by

    with pytest.raises(NotImplementedError):
        Full().area()


def test_pydantic_model_validates_and_carries_cpp_methods():
    p = g.Point(x="3")
    assert (p.x, p.y) == (3, 0)
    with pytest.raises(pydantic.ValidationError):
        g.Point(x="not a number")
    origin = g.Point.origin()
    assert isinstance(origin, g.Point) and origin.model_dump() == {"x": 0, "y": 0}
    assert g.Point(x=2, y=5).norm1() == 7
    assert list(g.Point.model_fields) == ["x", "y"]


def test_subclass_error_with_cpp_init_calling_super():
    e = g.DerivedError("boom", extra=5)
    assert isinstance(e, RuntimeError)
    assert str(e) == "derived: boom" and e.args == ("derived: boom",) and e.extra == 5
    with pytest.raises(TypeError, match="unexpected keyword argument 'nope'"):
        g.DerivedError("x", nope=1)


async def test_abstract_members_keep_their_kind_and_raise_a_bare_not_implemented_error():
    import inspect

    assert inspect.iscoroutinefunction(g.Shape.grow) and not inspect.iscoroutinefunction(g.Shape.area)
    assert str(inspect.signature(g.Shape.grow)) == "(self, by)" and g.Shape.grow.__doc__ == "Grow by a factor."
    assert isinstance(g.Shape.__dict__["name"], property)
    assert g.Shape.__abstractmethods__ == {"area", "grow", "name"}

    class Square(g.Shape):
        def area(self):
            return super().area()

        async def grow(self, by):
            return await super().grow(by)

        @property
        def name(self):
            return super().name

    square = Square()
    for call in (square.area, lambda: square.name):
        with pytest.raises(NotImplementedError) as info:
            call()
        assert info.value.args == ()
    with pytest.raises(NotImplementedError) as info:
        await square.grow(2)
    assert info.value.args == ()


def test_decorators_apply_as_stacked_python_decorators():
    described = g.Decorated.__dict__["describe"]
    assert isinstance(described, classmethod)
    assert g.decorated == [described.__func__]  # tag saw the plain function, classmethod wrapped tag's result
    assert g.Decorated.describe(5) == (g.Decorated, 5)

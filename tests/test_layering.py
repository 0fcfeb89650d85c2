"""The import layers of the package, read from each module's namespace at run time.

The C++ sources cannot show the Python-level import graph, so this test is its guard: every
module-level `import x` binds a module object and every `from x import y` a value whose
`__module__` names where it was defined.
"""

import importlib
import inspect
import pkgutil

import pytest

import vorn_sandbox

BOTTOM = {"vorn_sandbox.errors", "vorn_sandbox.constants", "vorn_sandbox.models"}
BACKENDS = {f"vorn_sandbox.code_interpreter.{name}" for name in ("e2b", "opensandbox", "bedrock")}


def modules():
    names = {"vorn_sandbox"}
    for info in pkgutil.walk_packages(vorn_sandbox.__path__, "vorn_sandbox."):
        if info.name != "vorn_sandbox.primitive_runner":  # program text for the sandbox, never imported
            names.add(info.name)
    return sorted(names)


def imports_of(name):
    """The vorn_sandbox modules whose objects `name` binds at module level, itself left out."""
    module = importlib.import_module(name)
    found = set()
    for key, value in vars(module).items():
        if inspect.ismodule(value) and value.__name__ == f"{name}.{key}":
            continue  # a submodule the import system bound on its package once something imported it
        source = value.__name__ if inspect.ismodule(value) else getattr(value, "__module__", None)
        if isinstance(source, str) and source.startswith("vorn_sandbox") and source != name:
            found.add(source)
    return found


NAMES = modules()
for _name in NAMES:  # every module loaded first, so no result depends on the order of reading
    importlib.import_module(_name)
GRAPH = {name: imports_of(name) for name in NAMES}


def test_every_module_is_read():
    assert BOTTOM | BACKENDS | {"vorn_sandbox.utils", "vorn_sandbox.template.e2b"} <= GRAPH.keys()
    assert GRAPH["vorn_sandbox.code_interpreter.opensandbox"] >= {"vorn_sandbox.providers.opensandbox.snapshot"}


@pytest.mark.parametrize("name", sorted(BOTTOM))
def test_errors_constants_and_models_import_nothing_above_them(name):
    assert GRAPH[name] <= BOTTOM


@pytest.mark.parametrize("name", sorted(GRAPH))
def test_no_module_imports_a_backend_and_templates_stay_apart_from_them(name):
    assert not GRAPH[name] & BACKENDS
    if name.startswith("vorn_sandbox.template"):
        assert not {m for m in GRAPH[name] if m.startswith("vorn_sandbox.code_interpreter")}

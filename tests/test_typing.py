"""The type information: the stubs against the built modules, and a user's program under mypy --strict."""

import ast
import enum
import importlib
import os
import site
import subprocess
import sys
import typing
from pathlib import Path

import pytest
from pydantic import BaseModel

import vorn_sandbox

pytest.importorskip("mypy", reason="mypy comes with the test extra: pip install '.[test]'")

HERE = Path(__file__).parent / "typing_check"
USER_PROGRAM = HERE / "user_program.py"
# mypy's cache for the user program; stubtest always runs without one.
CACHE = Path(__file__).parents[1] / "build" / "mypy-cache"
PACKAGE = Path(vorn_sandbox.__file__).parent


def module_name(path):
    """The module that a file of the package (a stub or an extension module) stands for."""
    parts = path.relative_to(PACKAGE.parent).parts
    return ".".join(parts[:-1] + (parts[-1].split(".")[0],)).removesuffix(".__init__")


def stubs():
    """(module name, parsed stub) of every stub of the package under test."""
    for path in sorted(PACKAGE.rglob("*.pyi")):
        yield module_name(path), ast.parse(path.read_text(), str(path))


def run_python(args, cwd):
    """Run a fresh interpreter that imports the package under test."""
    env = dict(os.environ)
    root = str(PACKAGE.parent)
    if root not in site.getsitepackages():
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, env.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=300)


def test_every_module_has_its_stub_and_the_package_is_marked_typed():
    modules = {module_name(p) for p in PACKAGE.rglob("*.so")}
    assert modules and modules == {module_name(p) for p in PACKAGE.rglob("*.pyi")}
    assert (PACKAGE / "py.typed").is_file()


def test_stubs_match_the_built_modules(tmp_path):
    result = run_python(
        ["-m", "mypy.stubtest", "vorn_sandbox", "--mypy-config-file", str(HERE / "stubtest.ini"),
         "--allowlist", str(HERE / "stubtest_allowlist.txt")],
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def stub_imports(tree):
    """The names a stub imports, bound to the runtime objects."""
    names = {}
    for node in tree.body:
        if isinstance(node, ast.ImportFrom):
            module = importlib.import_module(node.module)
            names.update({a.asname or a.name: getattr(module, a.name) for a in node.names})
    return names


def stub_classes():
    for name, tree in stubs():
        module = importlib.import_module(name)
        namespace = {**vars(module), **stub_imports(tree)}
        for node in tree.body:
            if isinstance(node, ast.ClassDef):
                yield f"{name}.{node.name}", node, getattr(module, node.name), namespace


def literal(node):
    return ast.literal_eval(node) if node is not None else "<required>"


def stub_fields(node, namespace):
    """(name, type, default) of each annotated field of a stub class, in order."""
    return [
        (f.target.id, eval(ast.unparse(f.annotation), namespace), literal(f.value))
        for f in node.body
        if isinstance(f, ast.AnnAssign)
    ]


def runtime_fields(model):
    fields = []
    for name, info in model.model_fields.items():
        annotation = info.annotation
        if info.metadata:  # constraints such as PositiveInt come back as metadata
            annotation = typing.Annotated[annotation, *info.metadata]
        fields.append((name, annotation, "<required>" if info.is_required() else info.default))
    return fields


def init_parameters(node):
    """(name, default) of the keyword-only parameters of a stub class's own __init__, if it has one."""
    for f in node.body:
        if isinstance(f, ast.FunctionDef) and f.name == "__init__":
            args = f.args
            return [(a.arg, literal(d)) for a, d in zip(args.kwonlyargs, args.kw_defaults, strict=True)]
    return None


def test_records_and_enums_match_the_built_modules():
    # stubtest sees neither pydantic fields nor enum values.
    checked = []
    for path, node, runtime, namespace in stub_classes():
        if issubclass(runtime, enum.Enum):
            stub_members = [(t.targets[0].id, literal(t.value)) for t in node.body if isinstance(t, ast.Assign)]
            assert stub_members == [(m.name, m.value) for m in runtime], path
        elif issubclass(runtime, BaseModel):
            fields = runtime_fields(runtime)
            assert stub_fields(node, namespace) == fields, path
            frozen = any(k.arg == "frozen" and literal(k.value) for k in node.keywords)
            assert frozen == bool(runtime.model_config.get("frozen")), path
            # A stub's own __init__ (the records whose secrets are given as text) takes exactly the fields.
            init = init_parameters(node)
            assert init is None or init == [(name, default) for name, _, default in fields], path
        else:
            continue
        checked.append(path)
    assert "vorn_sandbox.models.CommandResult" in checked and "vorn_sandbox.errors.Stage" in checked


@pytest.mark.parametrize("plugin", [None, "pydantic.mypy"], ids=["plain", "pydantic-plugin"])
def test_a_user_program_passes_mypy_strict(plugin, tmp_path):
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\n" + (f"plugins = {plugin}\n" if plugin else ""))
    result = run_python(
        ["-m", "mypy", "--strict", "--config-file", str(config), "--cache-dir", str(CACHE / (plugin or "plain")),
         str(USER_PROGRAM)],
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_user_program_runs(tmp_path):
    result = run_python([str(USER_PROGRAM)], cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert "wrote src/hello.py 12 False" in lines and "ran 2 0 hi 3" in lines
    assert "SandboxNotInitializedError at not_initialized, transient=False" in lines

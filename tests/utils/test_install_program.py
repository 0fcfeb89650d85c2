"""The package-install program: the language rule, the generator, and the program run for real
in offline virtual environments."""

import ast
import ensurepip
import json
import os
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from vorn_sandbox.constants import PackageInstallErrorMessage
from vorn_sandbox.utils import _normalize_language, get_install_code, supports_automatic_install

INSTALLABLE = ["python", "Python", "PYTHON", "python3", "python3.11", "py", "Py"]
NOT_INSTALLABLE = ["py3", "ipython", "javascript", " python", ""]


@pytest.mark.parametrize(
    ("language", "key"),
    [("PYTHON", "python"), ("python3.9", "python"), ("Py", "py"), (" Python", " python"), ("R", "r")],
)
def test_normalize_language(language, key):
    assert _normalize_language(language) == key


@pytest.mark.parametrize("language", INSTALLABLE)
def test_installable_languages(language):
    assert supports_automatic_install(language) is True
    assert "packages = ['numpy']" in get_install_code(language, ["numpy"])


@pytest.mark.parametrize("language", NOT_INSTALLABLE)
def test_other_languages_have_no_installer(language):
    assert supports_automatic_install(language) is False
    with pytest.raises(ValueError) as raised:
        get_install_code(language, ["numpy"])
    assert str(raised.value) == PackageInstallErrorMessage.UNSUPPORTED_LANGUAGE.format(language, language)


def top_level(code):
    tree = ast.parse(code)
    packages = [n.value for n in tree.body if isinstance(n, ast.Assign) and ast.unparse(n.targets[0]) == "packages"]
    return [type(n).__name__ for n in tree.body], packages


@pytest.mark.parametrize(
    "packages",
    [
        ['pkg"quoted', "it's", "back\\slash\\", "line\nbreak"],
        ["'] + __import__('os').system('touch pwned') + ['"],
        ['"""', "'''", "{packages}", "{{braces}}"],
    ],
    ids=["quotes and escapes", "code injection", "braces and triple quotes"],
)
def test_requirement_strings_stay_literals(packages):
    shape, values = top_level(get_install_code("python", packages))
    assert shape == top_level(get_install_code("python", ["x"]))[0]
    assert len(values) == 1 and ast.literal_eval(values[0]) == packages


# ---- the program, run for real -------------------------------------------------------

# Runs the program as a session would, then optionally imports a module in the
# same interpreter; records how it ended in the file named by argv[1].
HARNESS = r"""
import json, sys
outcome = None
try:
    exec(compile(sys.stdin.read(), "<install>", "exec"), {"__name__": "__main__"})
    if len(sys.argv) > 2:
        __import__(sys.argv[2])
except BaseException as exc:
    outcome = [type(exc).__name__, str(exc)]
with open(sys.argv[1], "w") as f:
    json.dump(outcome, f)
"""

STUB_PIP = """
import os, sys
if sys.argv[1:] == ["--version"]:
    sys.exit(0)
sys.stdout.write(os.environ.get("STUB_PIP_STDOUT", ""))
sys.stderr.write(os.environ.get("STUB_PIP_STDERR", ""))
sys.exit(int(os.environ.get("STUB_PIP_EXIT", "0")))
"""


def make_venv(path):
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(path)], check=True)
    python = path / "bin" / "python"
    purelib = subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                             capture_output=True, text=True, check=True).stdout.strip()
    return python, Path(purelib)


def make_wheel(directory, name, version="1.0"):
    info = f"{name}-{version}.dist-info"
    files = {
        f"{name}/__init__.py": "VALUE = 1\n",
        f"{info}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n",
        f"{info}/WHEEL": "Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    files[f"{info}/RECORD"] = "".join(f"{p},,\n" for p in [*files, f"{info}/RECORD"])
    with zipfile.ZipFile(directory / f"{name}-{version}-py3-none-any.whl", "w") as wheel:
        for p, text in files.items():
            wheel.writestr(p, text)


@pytest.fixture(scope="session")
def wheelhouse(tmp_path_factory):
    directory = tmp_path_factory.mktemp("wheels")
    for name in ("tinypkg", "ghostpkg"):
        make_wheel(directory, name)
    return directory


@pytest.fixture(scope="session")
def pip_python(tmp_path_factory):
    """A virtual environment with the interpreter's bundled pip, unpacked (quicker than ensurepip)."""
    python, purelib = make_venv(tmp_path_factory.mktemp("venv") / "pip")
    bundled = sorted((Path(ensurepip.__file__).parent / "_bundled").glob("pip-*.whl"))
    if bundled:
        with zipfile.ZipFile(bundled[-1]) as wheel:
            wheel.extractall(purelib)
    else:
        subprocess.run([str(python), "-m", "ensurepip"], check=True, capture_output=True)
    return python


@pytest.fixture(scope="session")
def bare_python(tmp_path_factory):
    return make_venv(tmp_path_factory.mktemp("venv") / "bare")[0]


@pytest.fixture(scope="session")
def stub_python(tmp_path_factory):
    """An environment whose `pip` only reports what STUB_PIP_* say."""
    python, purelib = make_venv(tmp_path_factory.mktemp("venv") / "stub")
    (purelib / "pip").mkdir()
    (purelib / "pip" / "__init__.py").write_text("")
    (purelib / "pip" / "__main__.py").write_text(STUB_PIP)
    return python


@pytest.fixture
def run(tmp_path, wheelhouse):
    """Runs the program for `packages` under `python`, offline; returns how it ended."""

    def run(python, packages, *, then_import=None, **env):
        environment = {k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "PYTHON"))}
        environment.update(
            PIP_CONFIG_FILE=os.devnull, PIP_NO_INDEX="1", PIP_FIND_LINKS=str(wheelhouse),
            PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1", PIP_NO_CACHE_DIR="1", **env,
        )
        result_file = tmp_path / "outcome.json"
        argv = [str(python), "-c", HARNESS, str(result_file), *([then_import] if then_import else [])]
        done = subprocess.run(argv, input=get_install_code("python", packages), capture_output=True, text=True,
                              env=environment, timeout=120)
        assert done.stdout == "", "the program printed"
        outcome = json.loads(result_file.read_text())
        return None if outcome is None else tuple(outcome)

    return run


def test_installs_and_the_session_imports_at_once(run, pip_python):
    assert run(pip_python, ["tinypkg==1.0", 'absentpkg; sys_platform == "win32"'], then_import="tinypkg") is None


def test_installer_missing(run, bare_python):
    assert run(bare_python, ["tinypkg"]) == (
        "RuntimeError", PackageInstallErrorMessage.PIP_UNAVAILABLE.format(str(bare_python)),
    )


def test_installer_failure_reports_its_error_output(run, pip_python):
    kind, text = run(pip_python, ["tinypkg", "doesnotexistpkg"])
    assert kind == "RuntimeError"
    assert text.startswith("ERROR:") and text == text.strip()
    assert text.endswith("No matching distribution found for doesnotexistpkg")


def test_requirement_cannot_act_as_an_installer_option(run, pip_python, tmp_path):
    target = tmp_path / "elsewhere"
    kind, text = run(pip_python, [f"--target={target}", "tinypkg"])
    assert kind == "RuntimeError" and "Invalid requirement" in text and f"--target={target}" in text
    assert not target.exists()


def test_package_missing_after_reported_success(run, pip_python, tmp_path):
    # pip installs into a directory the interpreter does not import from.
    outcome = run(pip_python, ["ghostpkg>=1.0"], PIP_TARGET=str(tmp_path / "target"))
    assert outcome == (
        "RuntimeError", f"pip reported success but ['ghostpkg'] is not installed for {pip_python}",
    )
    assert (tmp_path / "target" / "ghostpkg").is_dir()


LONG = "x" * 100 + "y" * 2500


@pytest.mark.parametrize(
    ("stdout", "stderr", "text"),
    [
        ("resolver said no\n", "", "resolver said no"),
        ("ignored\n", "  real error\n", "real error"),
        ("", "\n" + LONG + "\n", LONG[-2000:]),
        (LONG, "", LONG[-2000:]),
    ],
    ids=["stdout when stderr empty", "stderr first", "long stderr cut", "long stdout cut"],
)
def test_installer_failure_text(run, stub_python, stdout, stderr, text):
    outcome = run(stub_python, ["anything"], STUB_PIP_EXIT="1", STUB_PIP_STDOUT=stdout, STUB_PIP_STDERR=stderr)
    assert outcome == ("RuntimeError", text)


def test_verification_reads_bare_names(run, stub_python):
    packages = [
        "numpy[extra]",
        "pandas>=2.0",
        "requests;sys_platform==linux",
        "scipy ~= 1.0",
        "https://example.invalid/pkg-1.0.whl",
        "./local/project",
        ">=1.0",
        # pip's marker evaluator is missing here, so the marker cannot exclude it.
        'pywin32; sys_platform == "win32"',
    ]
    assert run(stub_python, packages) == (
        "RuntimeError",
        f"pip reported success but ['numpy', 'pandas', 'requests', 'scipy', 'pywin32'] is not installed for "
        f"{stub_python}",
    )

"""Bad arguments are refused at the call, the same way on every backend, before anything is sent."""

import fractions
import importlib
import math
import types

import pytest

from vorn_sandbox.models import SandboxFile


class Untouchable:
    """A provider handle: any call through it (``handle.files.write(...)``) is recorded, and fails."""

    def __init__(self, uses, name="handle"):
        self._uses, self._name = uses, name

    def __getattr__(self, name):
        return Untouchable(self._uses, self._name + "." + name)

    def __call__(self, *args, **kwargs):
        self._uses.append(self._name)
        raise AssertionError("the provider was used: " + self._name)


def e2b(uses):
    from vorn_sandbox.code_interpreter.e2b import E2BSandbox

    sandbox = E2BSandbox()
    for name in ("sandbox", "files", "commands"):
        setattr(sandbox, name, Untouchable(uses))
    return sandbox


def opensandbox(uses):
    from vorn_sandbox.code_interpreter.opensandbox import OpenSandbox

    sandbox = OpenSandbox()
    sandbox._sandbox = Untouchable(uses)
    sandbox._interpreter = Untouchable(uses)
    return sandbox


def bedrock(uses):
    from vorn_sandbox.code_interpreter.bedrock import BedrockAgentCoreSandbox

    sandbox = BedrockAgentCoreSandbox(region="us-east-1")

    async def start():
        uses.append("_ensure_started")
        raise AssertionError("a session was started")

    sandbox._ensure_started = start
    sandbox._is_started = True
    sandbox._client = Untouchable(uses)
    return sandbox


BACKENDS = [e2b, opensandbox, bedrock]
NAN = float("nan")
FILE = SandboxFile.from_bytes("a.txt", b"a")


CASES = [
    # (call, error type, message)
    (lambda s: s.execute_code(["print(1)"]), TypeError, "code must be a str, not list"),
    (lambda s: s.execute_code(b"print(1)"), TypeError, "code must be a str, not bytes"),
    (lambda s: s.execute_code("1", timeout="10"), TypeError, "timeout must be a real number or None, not str"),
    (lambda s: s.execute_code("1", timeout=True), TypeError, "timeout must be a real number or None, not bool"),
    (lambda s: s.execute_code("1", timeout=NAN), ValueError, "timeout must not be NaN"),
    (lambda s: s.execute_code("1", files=FILE), TypeError, "files must be a list of SandboxFile, not SandboxFile"),
    (lambda s: s.execute_code("1", files=[FILE, {"filename": "b"}]), TypeError,
     "files must be a list of SandboxFile; item 1 is dict"),
    (lambda s: s.execute_command(["ls", "-l"]), TypeError, "cmd must be a str, not list"),
    (lambda s: s.execute_command("ls", env={"A": 1}), TypeError,
     "env must be a mapping of str to str; the value of 'A' is int"),
    (lambda s: s.execute_command("ls", env={1: "a"}), TypeError, "env must be a mapping of str to str; a key is int"),
    (lambda s: s.execute_command("ls", env=[("A", "a")]), TypeError, "env must be a mapping of str to str, not list"),
    (lambda s: s.execute_command("ls", timeout="10"), TypeError, "timeout must be a real number or None, not str"),
    (lambda s: s.execute_command("ls", timeout=NAN), ValueError, "timeout must not be NaN"),
    (lambda s: s.download_file("a.txt", timeout=NAN), ValueError, "timeout must not be NaN"),
    (lambda s: s.download_file("a.txt", timeout="10"), TypeError, "timeout must be a real number or None, not str"),
    (lambda s: s.set_timeout(NAN), ValueError, "seconds must not be NaN"),
    (lambda s: s.set_timeout("60"), TypeError, "seconds must be a real number, not str"),
    (lambda s: s.set_timeout(None), TypeError, "seconds must be a real number, not NoneType"),
    (lambda s: s.terminate(timeout=NAN), ValueError, "`timeout` must be positive"),
]


@pytest.mark.parametrize("make", BACKENDS)
@pytest.mark.parametrize("call, kind, message", CASES)
async def test_a_bad_argument_is_refused_before_anything_is_sent(make, call, kind, message):
    uses = []
    sandbox = make(uses)

    with pytest.raises(kind) as raised:
        await call(sandbox)

    assert str(raised.value) == message
    assert uses == []


@pytest.mark.parametrize("make", BACKENDS)
@pytest.mark.parametrize("call, kind, message", [
    (lambda s: s.set_timeout("60"), TypeError, "seconds must be a real number, not str"),
    (lambda s: s.set_timeout(None), TypeError, "seconds must be a real number, not NoneType"),
    (lambda s: s.set_timeout(NAN), ValueError, "seconds must not be NaN"),
    (lambda s: s.terminate(timeout=NAN), ValueError, "`timeout` must be positive"),
])
async def test_a_bad_lease_or_budget_is_refused_before_a_sandbox_exists_too(make, call, kind, message, caplog):
    sandbox = type(make([]))()  # as constructed: no sandbox yet
    with pytest.raises(kind) as raised:
        await call(sandbox)
    assert str(raised.value) == message
    assert [r for r in caplog.records if r.name.startswith("vorn_sandbox") and r.levelname != "INFO"] == []


@pytest.mark.parametrize("make", BACKENDS)
@pytest.mark.parametrize(
    "timeout", [None, 0, -1, 2, 2.5, math.inf, fractions.Fraction(1, 2)], ids=repr
)
@pytest.mark.parametrize("env", [None, {}, {"A": "a"}, types.MappingProxyType({"A": "a"})], ids=repr)
async def test_good_arguments_pass_the_checks(make, timeout, env):
    uses = []
    sandbox = make(uses)

    # The provider is reached: the checks let the calls through.
    for call in (lambda: sandbox.execute_command("ls", env=env, timeout=timeout),
                 lambda: sandbox.execute_code("1", timeout=timeout, files=[FILE])):
        uses.clear()
        try:
            await call()
        except AssertionError:
            pass
        assert uses


# ---- one string where a list of package requirements belongs --------------------------------------------------

# (backend module, its class, the names in the module through which a sandbox would start, the options of its
# creation; None: the class has no creation of its own, its first execution starts the session)
PACKAGE_TAKERS = [
    ("e2b", "E2BSandbox", ["AsyncSandbox"], {"api_key": "k"}),
    ("opensandbox", "OpenSandbox", ["Sandbox", "_OSCiInterpreter"], {}),
    ("bedrock", "BedrockAgentCoreSandbox", ["aioboto3"], None),
]
PACKAGE_CALLS = [pytest.param(module, name, providers, options, when, id=f"{module}-{when}")
                 for module, name, providers, creation in PACKAGE_TAKERS
                 for when, options in (("construction", None), ("creation", creation))
                 if when == "construction" or creation is not None]


@pytest.mark.parametrize("value", ["numpy", b"numpy", bytearray(b"numpy")], ids=lambda value: type(value).__name__)
@pytest.mark.parametrize("module, name, providers, options, when", PACKAGE_CALLS)
async def test_one_string_for_the_packages_is_refused_before_any_sandbox_starts(monkeypatch, module, name, providers,
                                                                                options, when, value):
    backend = importlib.import_module("vorn_sandbox.code_interpreter." + module)
    uses = []
    for provider in providers:
        monkeypatch.setattr(backend, provider, Untouchable(uses, provider))
    cls = getattr(backend, name)

    with pytest.raises(TypeError) as raised:
        if when == "construction":
            cls(additional_packages=value)
        else:
            await cls.create(additional_packages=value, **options)

    assert str(raised.value) == ("additional_packages must be a list of requirement strings (for example ['numpy', "
                                 f"'pandas>=2']), not {type(value).__name__}")
    assert uses == []

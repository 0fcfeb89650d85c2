"""Lifecycle stages, the error classes and their transient verdict."""

import copy
import pickle
from collections.abc import Callable

import pytest

from vorn_sandbox import errors
from vorn_sandbox.errors import (
    CodeInterpreterError,
    SandboxExecutionError,
    SandboxNotInitializedError,
    SandboxStartError,
    SandboxTerminateError,
    Stage,
    TemplateBuildError,
    _cause_chain,
)

STAGES = [
    ("SNAPSHOT_RESOLVE", "snapshot_resolve"),
    ("CREATE", "create"),
    ("GET_INFO", "get_info"),
    ("EXECD_PROBE", "execd_probe"),
    ("JUPYTER_PROBE", "jupyter_probe"),
    ("INTERPRETER_INIT", "interpreter_init"),
    ("SESSION_START", "session_start"),
    ("PROCESS_START", "process_start"),
    ("TEMPLATE_BUILD", "template_build"),
    ("PACKAGE_INSTALL", "package_install"),
    ("EXECUTION", "execution"),
    ("TERMINATE", "terminate"),
    ("DOWNLOAD", "download"),
    ("NOT_INITIALIZED", "not_initialized"),
]

SUBCLASSES = [TemplateBuildError, SandboxStartError, SandboxExecutionError, SandboxTerminateError]


def test_stage_members_in_order_are_their_value_texts():
    assert [(s.name, s.value) for s in Stage] == STAGES
    assert Stage.DOWNLOAD == "download"
    assert str(Stage.DOWNLOAD) == "download" and f"{Stage.DOWNLOAD}" == "download"
    assert Stage("download") is Stage.DOWNLOAD
    assert isinstance(Stage.CREATE, str)


def test_transient_classifier_is_a_predicate_type():
    assert errors.TransientClassifier == Callable[[BaseException], bool]


@pytest.mark.parametrize("cls", [CodeInterpreterError, *SUBCLASSES])
def test_error_carries_message_and_stage_and_is_a_runtime_error(cls):
    err = cls("boom — failed ", stage=Stage.CREATE)
    assert str(err) == "boom — failed " and err.args == ("boom — failed ",)
    assert err.stage is Stage.CREATE and err.stage == "create"
    assert err._classifier is None
    assert cls.__bases__ == ((RuntimeError,) if cls is CodeInterpreterError else (CodeInterpreterError,))
    with pytest.raises(RuntimeError):
        raise err
    by_keyword = cls(message="m", stage="not a stage")
    assert str(by_keyword) == "m" and by_keyword.stage == "not a stage"


@pytest.mark.parametrize(
    "call",
    [
        lambda: CodeInterpreterError(stage=Stage.CREATE),
        lambda: CodeInterpreterError("m"),
        lambda: CodeInterpreterError("m", Stage.CREATE),
        lambda: SandboxStartError("m", stage=Stage.CREATE, retry=True),
    ],
    ids=["no message", "no stage", "positional stage", "unknown keyword"],
)
def test_bad_construction_is_a_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_not_initialized_error_forces_its_stage():
    default = SandboxNotInitializedError()
    assert str(default) == "Sandbox is not initialized" and default.args == ("Sandbox is not initialized",)
    assert default.stage is Stage.NOT_INITIALIZED
    own = SandboxNotInitializedError("no sandbox yet", stage=Stage.CREATE)
    assert str(own) == "no sandbox yet" and own.stage is Stage.NOT_INITIALIZED
    assert SandboxNotInitializedError(message="kw").args == ("kw",)

    def classifier(exc):
        return True

    kept = SandboxNotInitializedError(classifier=classifier)
    assert kept._classifier is classifier and kept.transient is True
    with pytest.raises(TypeError):
        SandboxNotInitializedError("m", retry=True)


def chain(*excs):
    """Links each exception to the next as its explicit cause."""
    for exc, cause in zip(excs, excs[1:]):
        exc.__cause__ = cause
    return excs[0]


class Recorder:
    """A classifier that accepts the exceptions it is given and logs each call."""

    def __init__(self, *accepted):
        self.accepted = accepted
        self.seen = []

    def __call__(self, exc):
        self.seen.append(exc)
        return any(exc is a for a in self.accepted)


class AlwaysEqual(Exception):
    def __eq__(self, other):
        return True

    def __hash__(self):
        return 0


def test_cause_chain_follows_explicit_causes_by_identity():
    a, b, c = AlwaysEqual("a"), AlwaysEqual("b"), AlwaysEqual("c")
    assert list(_cause_chain(chain(a, b, c, a))) == [a, b, c]  # compared by identity, cycle ends
    lone = ValueError()
    lone.__cause__ = lone
    assert list(_cause_chain(lone)) == [lone]
    with_context = ValueError()
    with_context.__context__ = TimeoutError()
    assert list(_cause_chain(with_context)) == [with_context]


def test_cause_chain_is_lazy():
    class Tripwire(Exception):
        @property
        def __cause__(self):
            raise AssertionError("read past the consumer")

    head = ValueError()
    head.__cause__ = Tripwire()
    walk = _cause_chain(head)
    assert next(walk) is head
    assert isinstance(next(walk), Tripwire)  # its own __cause__ is read only if asked for more


def deep():
    e0, e1, e2, e3 = SandboxStartError("top", stage=Stage.CREATE), ValueError(1), ValueError(2), KeyError(3)
    return chain(e0, e1, e2, e3), [e0, e1, e2, e3]


def self_cycle():
    e = SandboxStartError("self", stage=Stage.CREATE)
    e.__cause__ = e
    return e, [e]


def two_cycle():
    e = SandboxStartError("a", stage=Stage.CREATE)
    other = ValueError("b")
    chain(e, other, e)
    return e, [e, other]


@pytest.mark.parametrize("make", [deep, self_cycle, two_cycle], ids=["three causes deep", "own cause", "two-cycle"])
def test_transient_tests_every_distinct_exception_once(make):
    err, walk = make()
    rejecting = Recorder()
    err._classifier = rejecting
    assert err.transient is False
    assert rejecting.seen == walk

    accepting_last = Recorder(walk[-1])
    err._classifier = accepting_last
    assert err.transient is True
    assert accepting_last.seen == walk


def test_transient_stops_at_first_accepted_and_is_never_cached():
    err, walk = deep()
    first = Recorder(walk[1])
    err._classifier = first
    assert err.transient is True
    assert first.seen == walk[:2]
    walk[0].__cause__ = None
    assert err.transient is False


def test_default_classifier_walks_causes_not_context():
    with pytest.raises(SandboxStartError) as explicit:
        try:
            raise ConnectionResetError("reset")
        except ConnectionResetError as exc:
            raise SandboxStartError("start failed", stage=Stage.CREATE) from exc
    assert explicit.value.transient is True

    with pytest.raises(SandboxStartError) as implicit:
        try:
            raise ConnectionResetError("reset")
        except ConnectionResetError:
            raise SandboxStartError("start failed", stage=Stage.CREATE)
    assert isinstance(implicit.value.__context__, ConnectionResetError)
    assert implicit.value.transient is False


@pytest.mark.parametrize(
    ("err", "expected"),
    [
        (CodeInterpreterError("m", stage=Stage.CREATE), False),
        (chain(SandboxTerminateError("t", stage=Stage.TERMINATE), TimeoutError()), True),
        (chain(SandboxExecutionError("e", stage=Stage.PACKAGE_INSTALL), RuntimeError("x"), BrokenPipeError()), True),
        (chain(SandboxStartError("s", stage=Stage.CREATE), SandboxStartError("inner", stage=Stage.CREATE)), False),
    ],
    ids=["no cause", "timeout cause", "broken pipe two deep", "library error cause"],
)
def test_default_classifier_verdicts(err, expected):
    assert err.transient is expected


def test_default_classifier_is_the_base_predicate_even_when_a_backend_overrides_it():
    from vorn_sandbox.base import BaseSandbox

    class Backend(BaseSandbox):
        @classmethod
        def _is_transient_create_error(cls, exc):
            return True

        async def terminate(self, *, timeout=10):
            pass

        async def download_file(self, file_path, *, timeout=30):
            return None

    assert Backend._is_transient_create_error(ValueError())
    assert errors._default_classifier(ValueError()) is False
    assert SandboxStartError("m", stage=Stage.CREATE).transient is False
    assert SandboxStartError("m", stage=Stage.CREATE, classifier=Backend._is_transient_create_error).transient


def test_classifier_error_reaches_the_reader():
    failure = LookupError("classifier broke")

    def broken(exc):
        raise failure

    err = SandboxStartError("m", stage=Stage.CREATE, classifier=broken)
    with pytest.raises(LookupError) as raised:
        err.transient
    assert raised.value is failure


class UnreachableHost(SandboxStartError):
    """A caller's own error class, with a constructor of its own and an attribute."""

    def __init__(self, host):
        super().__init__(f"cannot reach {host}", stage=Stage.CREATE)
        self.host = host


def classifiers():
    from vorn_sandbox.code_interpreter.bedrock import _is_transient_start_error
    from vorn_sandbox.code_interpreter.e2b import E2BSandbox
    from vorn_sandbox.code_interpreter.opensandbox import OpenSandbox

    return {
        "default": (None, True),
        "e2b-method": (E2BSandbox._is_transient_create_error, True),
        "opensandbox-method": (OpenSandbox._is_transient_create_error, True),
        "bedrock-function": (_is_transient_start_error, True),
        "lambda-accepting": (lambda exc: isinstance(exc, ConnectionError), False),
        "lambda-rejecting": (lambda exc: False, False),
    }


ERRORS = [
    lambda classifier: CodeInterpreterError("boom — failed ", stage=Stage.EXECUTION, classifier=classifier),
    *[lambda classifier, cls=cls: cls(f"{cls.__name__} failed", stage=Stage.CREATE, classifier=classifier)
      for cls in SUBCLASSES],
    lambda classifier: SandboxNotInitializedError(classifier=classifier),
    lambda classifier: UnreachableHost("10.0.0.1"),
]


def raised_from_reset(make):
    """The error, raised from a connection reset as its cause."""
    try:
        try:
            raise ConnectionResetError("reset by peer")
        except ConnectionResetError as exc:
            raise make() from exc
    except CodeInterpreterError as err:
        return err


@pytest.mark.parametrize("round_trip", [
    pytest.param(lambda e: pickle.loads(pickle.dumps(e)), id="pickle"),
    pytest.param(lambda e: pickle.loads(pickle.dumps(e, protocol=0)), id="pickle-0"),
    pytest.param(copy.copy, id="copy"),
    pytest.param(copy.deepcopy, id="deepcopy"),
])
@pytest.mark.parametrize("classifier", list(classifiers()))
@pytest.mark.parametrize("make", ERRORS, ids=["base", *[c.__name__ for c in SUBCLASSES], "not-initialized", "own"])
def test_an_error_survives_a_round_trip(make, classifier, round_trip):
    predicate, travels = classifiers()[classifier]
    err = raised_from_reset(lambda: make(predicate))
    err.add_note("while starting")
    verdict = err.transient

    back = round_trip(err)
    assert type(back) is type(err) and back is not err
    assert str(back) == str(err) and back.args == err.args
    assert back.stage is err.stage and isinstance(back.stage, Stage)
    assert back.__notes__ == ["while starting"]
    assert back.transient is verdict
    if type(err) is UnreachableHost:
        assert back.host == "10.0.0.1"
    else:
        assert back._classifier == (predicate if travels else None)
    # The original still judges its chain afresh at every read.
    err.__cause__ = None
    assert err.transient is False


@pytest.mark.parametrize("verdict", [True, False])
def test_a_copy_keeps_the_verdict_its_cause_chain_gave(verdict):
    err = SandboxTerminateError("teardown failed", stage=Stage.TERMINATE)
    err.__cause__ = TimeoutError() if verdict else ValueError()
    back = pickle.loads(pickle.dumps(err))
    assert back.__cause__ is None and back.transient is verdict
    assert pickle.loads(pickle.dumps(back)).transient is verdict


def test_a_copy_of_an_error_whose_classifier_fails_asks_again():
    def broken(exc):
        raise LookupError("classifier broke")

    err = SandboxStartError("m", stage=Stage.CREATE, classifier=broken)
    back = pickle.loads(pickle.dumps(err))
    assert back._classifier is None and back.transient is False

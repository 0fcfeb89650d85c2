"""The builder contract and its never-raising, idempotent ensure."""

import inspect
import logging

import pytest

from vorn_sandbox import SandboxStartError, Stage
from vorn_sandbox.template import (
    BaseTemplateBuilder,
    SandboxProvider,
    TemplateBuildResult,
    TemplateBuildStatus,
    TemplateSpec,
)

LOGGER = "vorn_sandbox.template.base"
SUCCESS = TemplateBuildResult(status=TemplateBuildStatus.SUCCESS, detail="built")
FAILED = TemplateBuildResult(status=TemplateBuildStatus.FAILED, detail="broke", logs="pip output")
UNSUPPORTED = TemplateBuildResult(status=TemplateBuildStatus.UNSUPPORTED, detail="no")


class Scripted(BaseTemplateBuilder):
    """A builder whose usability answers and build outcome are scripted."""

    def __init__(self, usable=(), build=SUCCESS):
        self.usable = list(usable)
        self.outcome = build
        self.calls = []

    @property
    def provider(self):
        return SandboxProvider.E2B

    @property
    def supports_build(self):
        return True

    def is_usable(self, template_id):
        self.calls.append(("is_usable", template_id))
        answer = self.usable.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def build(self, spec):
        self.calls.append(("build", spec.template_id))
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        return self.outcome


def spec(force=False):
    return TemplateSpec(template_id="my-tpl", force_rebuild=force)


@pytest.mark.parametrize(
    ("usable", "outcome", "status", "detail", "calls"),
    [
        ([True], SUCCESS, TemplateBuildStatus.SKIPPED, "already usable", ["is_usable"]),
        ([False], SUCCESS, TemplateBuildStatus.SUCCESS, "built", ["is_usable", "build"]),
        ([False], UNSUPPORTED, TemplateBuildStatus.UNSUPPORTED, "no", ["is_usable", "build"]),
        ([False, True], FAILED, TemplateBuildStatus.SKIPPED, "usable after failed build (concurrent build?)",
         ["is_usable", "build", "is_usable"]),
        ([False, False], FAILED, TemplateBuildStatus.FAILED, "broke", ["is_usable", "build", "is_usable"]),
    ],
    ids=["usable", "built", "unsupported", "failed-then-usable", "failed"],
)
def test_ensure_outcomes(usable, outcome, status, detail, calls, logged):
    builder = Scripted(usable, outcome)
    result = builder.ensure(spec())
    assert result.status is status and result.detail == detail
    assert [c[0] for c in builder.calls] == calls
    if status is TemplateBuildStatus.SKIPPED:
        assert result.template_ref.model_dump(mode="json") == {"provider": "e2b", "value": "my-tpl"}
        assert result.stage is None and result.logs == ""
    else:
        assert result is outcome
    assert logged(LOGGER) == []


@pytest.mark.parametrize("outcome", [SUCCESS, FAILED])
def test_forced_rebuild_never_checks_usability(outcome):
    builder = Scripted([], outcome)
    assert builder.ensure(spec(force=True)) is outcome
    assert builder.calls == [("build", "my-tpl")]


def test_a_replaced_resolve_ref_supplies_the_skipped_reference():
    class Renamed(Scripted):
        def _resolve_ref(self, template_id):
            return ""  # an empty reference still counts

    result = Renamed().ensure(spec())
    assert result.status is TemplateBuildStatus.SKIPPED and result.template_ref.value == ""


@pytest.mark.parametrize(
    ("error", "stage"),
    [
        (RuntimeError("boom"), Stage.TEMPLATE_BUILD),
        (SandboxStartError("boom", stage=Stage.CREATE), Stage.CREATE),
    ],
)
def test_an_error_in_build_becomes_a_failed_result_and_one_warning(error, stage, caplog):
    caplog.set_level(logging.DEBUG)
    result = Scripted([False], error).ensure(spec())
    assert result.status is TemplateBuildStatus.FAILED
    assert (result.template_ref, result.detail, result.stage, result.logs) == (None, "boom", stage, "")
    [record] = [r for r in caplog.records if r.name == LOGGER]
    assert (record.levelname, record.getMessage()) == ("WARNING", "ensure failed for template 'my-tpl': boom")
    assert record.error_code == stage.value and record.exc_info[1] is error


def test_an_error_in_the_usability_check_fails_without_building(logged):
    builder = Scripted([ValueError()])
    result = builder.ensure(spec())
    assert (result.status, result.detail, result.stage) == (TemplateBuildStatus.FAILED, "", Stage.TEMPLATE_BUILD)
    assert builder.calls == [("is_usable", "my-tpl")]
    assert logged(LOGGER) == [("WARNING", "ensure failed for template 'my-tpl': ")]


def test_an_interrupt_passes_through_without_result_or_log(logged):
    with pytest.raises(KeyboardInterrupt):
        Scripted([False], KeyboardInterrupt()).ensure(spec())
    assert logged(LOGGER) == []


def test_incomplete_subclasses_cannot_be_instantiated_and_base_members_raise():
    class Partial(BaseTemplateBuilder):
        def is_usable(self, template_id):
            return False

    with pytest.raises(TypeError):
        Partial()
    builder = Scripted()
    for call in (
        lambda: BaseTemplateBuilder.provider.fget(builder),
        lambda: BaseTemplateBuilder.supports_build.fget(builder),
        lambda: BaseTemplateBuilder.is_usable(builder, "t"),
        lambda: BaseTemplateBuilder.build(builder, spec()),
    ):
        with pytest.raises(NotImplementedError) as info:
            call()
        assert info.value.args == ()


def test_contract_members_and_signatures():
    assert BaseTemplateBuilder.__abstractmethods__ == {"provider", "supports_build", "is_usable", "build"}
    assert str(inspect.signature(BaseTemplateBuilder.ensure)) == "(self, spec)"
    assert str(inspect.signature(BaseTemplateBuilder._skipped)) == "(self, value, detail)"
    ref = Scripted()._make_ref("v")
    assert (ref.provider, ref.value) == (SandboxProvider.E2B, "v")

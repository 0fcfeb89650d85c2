"""The Bedrock builder answers every question with a typed refusal."""

import pytest

from vorn_sandbox.template import BasicAuth, SandboxProvider, TemplateBuildStatus, TemplateSpec
from vorn_sandbox.template.bedrock import _UNSUPPORTED_DETAIL, BedrockTemplateBuilder

DETAIL = (
    "Bedrock AgentCore has no template mechanism; install packages per session via "
    "BedrockAgentCoreSandbox.execute_command('pip install ...')."
)


@pytest.mark.parametrize(
    "template",
    [
        TemplateSpec(template_id="t"),
        TemplateSpec(template_id="t", force_rebuild=True),
        TemplateSpec(template_id="t", image="img", packages=["numpy"],
                     registry_auth=BasicAuth(username="u", password="p")),
    ],
    ids=["id-only", "forced", "image-packages-credentials"],
)
def test_build_and_ensure_are_unsupported_for_any_template(template, logged):
    builder = BedrockTemplateBuilder()
    for result in (builder.build(template), builder.ensure(template)):
        assert result.status is TemplateBuildStatus.UNSUPPORTED
        assert (result.template_ref, result.detail, result.stage, result.logs) == (None, DETAIL, None, "")
    assert _UNSUPPORTED_DETAIL == DETAIL
    assert logged("vorn_sandbox.template.base") == []


@pytest.mark.parametrize("template_id", ["", "t", "anything"])
def test_nothing_is_ever_usable_or_buildable(template_id):
    builder = BedrockTemplateBuilder()
    assert builder.is_usable(template_id) is False and builder.supports_build is False
    assert builder.provider is SandboxProvider.BEDROCK

from vorn_sandbox.template.base import BaseTemplateBuilder as BaseTemplateBuilder
from vorn_sandbox.template.models import (
    AwsAuth as AwsAuth,
    BasicAuth as BasicAuth,
    GcpAuth as GcpAuth,
    RegistryAuth as RegistryAuth,
    SandboxProvider as SandboxProvider,
    TemplateBuildResult as TemplateBuildResult,
    TemplateBuildStatus as TemplateBuildStatus,
    TemplateRef as TemplateRef,
    TemplateSpec as TemplateSpec,
)

__all__ = [
    "AwsAuth",
    "BaseTemplateBuilder",
    "BasicAuth",
    "GcpAuth",
    "RegistryAuth",
    "SandboxProvider",
    "TemplateBuildResult",
    "TemplateBuildStatus",
    "TemplateRef",
    "TemplateSpec",
]

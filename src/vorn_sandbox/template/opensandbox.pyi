from vorn_sandbox.providers.opensandbox.snapshot import SNAPSHOT_FAILED_STATE, SNAPSHOT_READY_STATE
from vorn_sandbox.template.base import BaseTemplateBuilder
from vorn_sandbox.template.models import SandboxProvider, TemplateBuildResult, TemplateSpec

class OpenSandboxTemplateBuilder(BaseTemplateBuilder):
    def __init__(
        self,
        *,
        api_key: str | None = None,
        domain: str = ...,
        protocol: str = "http",
        use_server_proxy: bool = True,
        ready_timeout: int = 60,
        snapshot_ready_timeout: int = 180,
        snapshot_poll_interval: float = 2.0,
        pool_ref: str | None = None,
    ) -> None: ...
    @property
    def provider(self) -> SandboxProvider: ...
    @property
    def supports_build(self) -> bool: ...
    def is_usable(self, template_id: str) -> bool: ...
    def build(self, spec: TemplateSpec) -> TemplateBuildResult: ...

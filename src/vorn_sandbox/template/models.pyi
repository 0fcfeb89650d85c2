from enum import Enum, StrEnum
from typing import Annotated, Literal, TypeAlias

from pydantic import BaseModel, Field, SecretStr

from vorn_sandbox.errors import Stage

__all__ = [
    "AwsAuth",
    "BasicAuth",
    "GcpAuth",
    "RegistryAuth",
    "SandboxProvider",
    "TemplateBuildResult",
    "TemplateBuildStatus",
    "TemplateRef",
    "TemplateSpec",
]

class TemplateBuildStatus(Enum):
    SUCCESS = "success"
    SKIPPED = "skipped"
    UNSUPPORTED = "unsupported"
    FAILED = "failed"

class SandboxProvider(StrEnum):
    E2B = "e2b"
    OPENSANDBOX = "opensandbox"
    BEDROCK = "bedrock"

# The secret fields take plain text and hold it as a SecretStr.
class BasicAuth(BaseModel):
    type: Literal["basic"] = "basic"
    username: str
    password: SecretStr
    def __init__(self, *, type: Literal["basic"] = "basic", username: str, password: str | SecretStr) -> None: ...
    def reveal_password(self) -> str: ...

class AwsAuth(BaseModel):
    type: Literal["aws"] = "aws"
    access_key_id: str
    secret_access_key: SecretStr
    region: str
    def __init__(
        self, *, type: Literal["aws"] = "aws", access_key_id: str, secret_access_key: str | SecretStr, region: str
    ) -> None: ...
    def reveal_secret_key(self) -> str: ...

class GcpAuth(BaseModel):
    type: Literal["gcp"] = "gcp"
    service_account_json: SecretStr
    def __init__(self, *, type: Literal["gcp"] = "gcp", service_account_json: str | SecretStr) -> None: ...
    def resolved_service_account_json(self) -> str: ...

RegistryAuth: TypeAlias = Annotated[BasicAuth | AwsAuth | GcpAuth, Field(discriminator="type")]

class TemplateSpec(BaseModel):
    template_id: str
    image: str | None = None
    registry_auth: RegistryAuth | None = None
    packages: list[str] | None = None
    start_cmd: str | None = None
    ready_cmd: str | None = None
    # Deprecated: use image.
    base_template: str | None = None
    # Deprecated: use image.
    dockerfile: str | None = None
    force_rebuild: bool = False

class TemplateRef(BaseModel):
    provider: SandboxProvider
    value: str

class TemplateBuildResult(BaseModel):
    status: TemplateBuildStatus
    template_ref: TemplateRef | None = None
    detail: str = ""
    stage: Stage | None = None
    logs: str = ""

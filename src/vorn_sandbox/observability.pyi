from collections.abc import Callable
from typing import Any, Final, TypeVar

_F = TypeVar("_F", bound=Callable[..., Any])

class SpanName:
    TEMPLATE_BUILD: Final = "vorn_sandbox.template.build"
    CREATE: Final = "vorn_sandbox.sandbox.create"
    EXECUTE_CODE: Final = "vorn_sandbox.execute_code"
    EXECUTE_COMMAND: Final = "vorn_sandbox.execute_command"
    UPLOAD: Final = "vorn_sandbox.file.upload"
    DOWNLOAD: Final = "vorn_sandbox.file.download"
    TERMINATE: Final = "vorn_sandbox.sandbox.terminate"

class SpanAttr:
    BACKEND: Final = "vorn_sandbox.backend"
    SANDBOX_ID: Final = "vorn_sandbox.sandbox_id"
    TEMPLATE_ID: Final = "vorn_sandbox.template_id"
    FILE_PATH: Final = "vorn_sandbox.file_path"
    STATUS: Final = "vorn_sandbox.status"

def traced(name: str, **static_attrs: Any) -> Callable[[_F], _F]: ...
def set_current_span_attributes(**attrs: Any) -> None: ...

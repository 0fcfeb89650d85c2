from collections.abc import Callable
from enum import StrEnum
from typing import TypeAlias

class Stage(StrEnum):
    SNAPSHOT_RESOLVE = "snapshot_resolve"
    CREATE = "create"
    GET_INFO = "get_info"
    EXECD_PROBE = "execd_probe"
    JUPYTER_PROBE = "jupyter_probe"
    INTERPRETER_INIT = "interpreter_init"
    SESSION_START = "session_start"
    PROCESS_START = "process_start"
    TEMPLATE_BUILD = "template_build"
    PACKAGE_INSTALL = "package_install"
    EXECUTION = "execution"
    TERMINATE = "terminate"
    DOWNLOAD = "download"
    NOT_INITIALIZED = "not_initialized"

TransientClassifier: TypeAlias = Callable[[BaseException], bool]

class CodeInterpreterError(RuntimeError):
    stage: Stage
    def __init__(self, message: str, *, stage: Stage, classifier: TransientClassifier | None = None) -> None: ...
    @property
    def transient(self) -> bool: ...

class TemplateBuildError(CodeInterpreterError): ...
class SandboxStartError(CodeInterpreterError): ...
class SandboxExecutionError(CodeInterpreterError): ...
class SandboxTerminateError(CodeInterpreterError): ...

class SandboxNotInitializedError(CodeInterpreterError):
    # A given stage is ignored: the stage is always NOT_INITIALIZED.
    def __init__(
        self,
        message: str = "Sandbox is not initialized",
        *,
        stage: Stage | None = None,
        classifier: TransientClassifier | None = None,
    ) -> None: ...

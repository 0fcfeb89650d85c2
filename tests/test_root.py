"""The package root as a fresh interpreter imports it."""

import json
import subprocess
import sys

PROVIDERS = ["e2b", "e2b_code_interpreter", "opensandbox", "code_interpreter", "aioboto3", "boto3", "httpx",
             "opentelemetry"]

EXPORTS = [
    "BaseSandbox", "CommandResult", "CodeInterpreterError", "ExecutionResult", "ExecutionStatus",
    "SandboxExecutionError", "SandboxFile", "SandboxNotInitializedError", "SandboxStartError",
    "SandboxTerminateError", "Stage", "TemplateBuildError", "WorkspaceFileWriteRequest", "WorkspaceFileWriteResult",
]

# Provider libraries are made unimportable (as when none is installed), and every
# attempt to import one is recorded.
PROBE = """
import importlib, json, sys

PROVIDERS = set(json.loads(sys.argv[1]))
attempts = []

class NoProviders:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in PROVIDERS:
            attempts.append(name)
            raise ImportError(f"No module named {name!r}")
        return None

sys.meta_path.insert(0, NoProviders())
before = set(sys.modules)
import vorn_sandbox
loaded = sorted(set(sys.modules) - before)
same = all(getattr(vorn_sandbox, n) is getattr(importlib.import_module(getattr(vorn_sandbox, n).__module__), n)
           for n in vorn_sandbox.__all__)
print(json.dumps({"all": vorn_sandbox.__all__, "loaded": loaded, "attempts": attempts, "same": same,
                  "doc": vorn_sandbox.__doc__}))
"""


def test_fresh_import_exports_the_core_and_loads_no_provider():
    out = subprocess.run([sys.executable, "-c", PROBE, json.dumps(PROVIDERS)], capture_output=True, text=True,
                         check=True).stdout
    seen = json.loads(out)
    assert seen["all"] == EXPORTS
    assert seen["same"], "a root name is not the object of the module that defines it"
    assert seen["attempts"] == []
    loaded = set(seen["loaded"])
    assert {"vorn_sandbox.base", "vorn_sandbox.constants", "vorn_sandbox.errors", "vorn_sandbox.models",
            "pydantic", "pemlo_core.logging"} <= loaded
    package_modules = {m for m in loaded if m.startswith("vorn_sandbox.")}
    assert package_modules == {"vorn_sandbox.base", "vorn_sandbox.constants", "vorn_sandbox.errors",
                               "vorn_sandbox.models"}
    assert not {m for m in loaded if m.split(".")[0] in PROVIDERS}
    assert seen["doc"].startswith(
        "Vorn Sandbox — provider-agnostic sandbox lifecycle, code execution and template building."
    )

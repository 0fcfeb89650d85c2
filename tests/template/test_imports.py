"""What the template and provider modules import, in a fresh interpreter without the provider libraries."""

import json
import subprocess
import sys
import textwrap

HIDE_PROVIDERS = textwrap.dedent(
    """
    import sys

    PROVIDERS = {"e2b", "e2b_code_interpreter", "opensandbox", "code_interpreter", "boto3", "botocore",
                 "aioboto3", "aiobotocore"}

    class Hidden:
        def find_spec(self, name, path=None, target=None):
            if name.partition(".")[0] in PROVIDERS:
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)
            return None

    sys.meta_path.insert(0, Hidden())
    """
)


def run(code, hide=True):
    script = (HIDE_PROVIDERS if hide else "") + textwrap.dedent(code)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    return [json.loads(line) for line in out.splitlines()]


def test_the_template_package_imports_only_its_contract_and_records():
    [exports, loaded] = run(
        """
        import json, sys
        import vorn_sandbox.template as template
        print(json.dumps(template.__all__))
        print(json.dumps(sorted(m for m in sys.modules if m.startswith("vorn_sandbox"))))
        """
    )
    assert exports == ["AwsAuth", "BaseTemplateBuilder", "BasicAuth", "GcpAuth", "RegistryAuth", "SandboxProvider",
                       "TemplateBuildResult", "TemplateBuildStatus", "TemplateRef", "TemplateSpec"]
    assert loaded == ["vorn_sandbox", "vorn_sandbox.base", "vorn_sandbox.constants", "vorn_sandbox.errors",
                      "vorn_sandbox.models", "vorn_sandbox.template", "vorn_sandbox.template.base",
                      "vorn_sandbox.template.models"]


def test_builders_and_packages_that_need_no_provider_library_import_without_one():
    [docs, providers_loaded] = run(
        """
        import json, sys
        import vorn_sandbox.providers, vorn_sandbox.providers.opensandbox, vorn_sandbox.template.bedrock
        from vorn_sandbox.template.bedrock import BedrockTemplateBuilder
        from vorn_sandbox.template import TemplateSpec
        BedrockTemplateBuilder().ensure(TemplateSpec(template_id="t"))
        print(json.dumps([vorn_sandbox.providers.__doc__, vorn_sandbox.providers.opensandbox.__doc__,
                          sorted(k for k in vars(vorn_sandbox.providers.opensandbox) if not k.startswith("__"))]))
        print(json.dumps(sorted(m for m in sys.modules if m.partition(".")[0] in PROVIDERS)))
        """
    )
    assert docs == [
        "Provider-scoped helpers shared across capabilities. Import-free: each submodule needs its extra.",
        "OpenSandbox helpers shared by every capability. Import-free: submodules need the [opensandbox] extra.",
        [],
    ]
    assert providers_loaded == []


def test_modules_that_need_a_provider_library_name_it_and_keep_the_cause():
    results = run(
        """
        import importlib, json
        for name in ("vorn_sandbox.template.e2b", "vorn_sandbox.template.opensandbox",
                     "vorn_sandbox.providers.opensandbox.snapshot"):
            try:
                importlib.import_module(name)
            except ImportError as e:
                print(json.dumps([name, type(e).__name__, str(e), type(e.__cause__).__name__, e.__cause__.name]))
        """
    )
    assert results == [
        ["vorn_sandbox.template.e2b", "ImportError",
         "The 'e2b' package is required for E2BTemplateBuilder. Install it with: pip install 'vorn-sandbox[e2b]'",
         "ModuleNotFoundError", "e2b"],
        ["vorn_sandbox.template.opensandbox", "ImportError",
         "opensandbox is required for OpenSandboxTemplateBuilder. Install it with: pip install "
         "'vorn-sandbox[opensandbox]'",
         "ModuleNotFoundError", "opensandbox"],
        ["vorn_sandbox.providers.opensandbox.snapshot", "ImportError",
         "opensandbox is required for OpenSandbox snapshot lookup. Install it with: pip install "
         "'vorn-sandbox[opensandbox]'",
         "ModuleNotFoundError", "opensandbox"],
    ]


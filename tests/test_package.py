"""The package skeleton, as a fresh interpreter sees it."""

import subprocess
import sys


def run(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout


def test_computer_use_is_an_empty_documented_package():
    out = run(
        "import vorn_sandbox.computer_use as m; "
        "print(m.__doc__); print(hasattr(m, '__path__')); "
        "print(sorted(k for k in vars(m) if not k.startswith('__')))"
    )
    assert out.splitlines() == [
        "Reserved for the computer-use axis (E2B Desktop etc). Empty — nothing to import yet.",
        "True",
        "[]",
    ]


def test_root_is_a_real_package_directory():
    out = run(
        "import vorn_sandbox, os, importlib.resources as r; "
        "print(vorn_sandbox.__doc__.split(' — ')[0]); "
        "print(os.path.isdir(vorn_sandbox.__path__[0]))"
    )
    assert out.splitlines() == ["Vorn Sandbox", "True"]

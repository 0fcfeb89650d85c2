"""The README's runnable example keeps running."""

import os
import subprocess
import sys
from pathlib import Path

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "local_backend.py"


def test_the_local_backend_example_runs_the_primitives():
    done = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "wrote src/hello.py 15 bytes",
        "success hello",
        "refused: ValueError: path must remain below the workspace root: ../escape.txt",
    ]

"""Makes the shared fakes of these tests importable, and each backend's fakes for the tables that
run on every backend."""

import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
for directory in (HERE, HERE / "e2b", HERE / "opensandbox", HERE / "bedrock"):
    sys.path.insert(0, str(directory))

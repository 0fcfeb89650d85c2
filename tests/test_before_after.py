"""benchmarks/before_after.py: the ratios it collects from what each benchmark prints."""

import importlib.util
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[1] / "benchmarks" / "before_after.py"


@pytest.fixture(scope="module")
def ratio_lines():
    spec = importlib.util.spec_from_file_location("before_after", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.ratio_lines


# benchmark -> (what it prints, the ratios in it)
OUTPUTS = {
    "glue": ("""\
py_cpp               82.6 ns per await
Python->C++ / Python->Python: 1.51  (target <= 2.5)
C++->C++    / Python->Python: 0.10  (target well below 1)
""", {"Python->C++ / Python->Python": 1.51, "C++->C++ / Python->Python": 0.10}),
    "core": ("""\
import vorn_sandbox        73.9 ms
import ratio: 1.05  (target < 1.1)
create_with_retry, first attempt succeeds    2.22 us
retry ratio: 1.37  (target <= 1.25)
""", {"import ratio": 1.05, "retry ratio": 1.37}),
    "e2b": ("""\
mode canned, best of 5 rounds of 50 calls
execute_code     wire   0.786 ms   raw   0.638 ms   raw/wire  0.81   backend   0.667 ms   backend/raw 1.046
execute_command  wire   0.754 ms   raw   0.598 ms   raw/wire  0.79   backend   0.653 ms   backend/raw 1.091
""", {"execute_code raw/wire": 0.81, "execute_code backend/raw": 1.046,
      "execute_command raw/wire": 0.79, "execute_command backend/raw": 1.091}),
    "opensandbox": ("""\
execute_code     raw    24.59 ms =    42.2 x HTTP round trip | backend    24.34 ms | backend / raw 0.990
HTTP round trip (baseline) 582 us
""", {"execute_code x HTTP round trip": 42.2, "execute_code backend / raw": 0.990}),
    "bedrock": ("""\
execute code     median: floor  10.62 ms, raw client  11.89 ms (raw / floor 1.120), backend  11.88 ms \
(backend / raw 0.999; best calls 10.90 / 10.78 ms = 1.011)
""", {"execute code raw / floor": 1.120, "execute code backend / raw": 0.999, "execute code best calls": 1.011}),
    "primitive runner": ("""\
interpreter            /work/main/.venv/bin/python (3.13.0)
trivial command        runner 9.7 ms   subprocess.run 0.7 ms   ratio 13.5
capture   128 MiB       runner 0.06 s (2308 MiB/s)   cat 0.10 s (1255 MiB/s)   ratio 0.54   peak RSS 19.7 MiB
capture  1024 MiB       runner 0.28 s (3650 MiB/s)   cat 0.84 s (1217 MiB/s)   ratio 0.33   peak RSS 19.7 MiB
target: trivial command within 14x      met
""", {"trivial command ratio": 13.5, "capture 128 MiB ratio": 0.54, "capture 1024 MiB ratio": 0.33}),
    "primitive runner, stated lines": ("""\
trivial command / subprocess.run: 12.8  (target 18)
capture   1 MiB in  1M blocks   runner 0.01 s (100 MiB/s)   cat 0.01 s (100 MiB/s)   peak RSS 19.7 MiB
capture 1 MiB 1M blocks runner / cat: 0.54
""", {"trivial command / subprocess.run": 12.8, "capture 1 MiB 1M blocks runner / cat": 0.54}),
    "primitives": ("""\
command:
  json.dumps + json.loads of the request       4.16 us
  ratio primitive / json round trip             4.0
file_write:
  ratio primitive / json round trip             3.3
""", {"command ratio primitive / json round trip": 4.0, "file_write ratio primitive / json round trip": 3.3}),
    "a name printed twice": ("a / b: 1.5\na / b: 2.5\n", {"a / b": 1.5, "a / b #2": 2.5}),
}


@pytest.mark.parametrize(("printed", "expected"), OUTPUTS.values(), ids=OUTPUTS.keys())
def test_every_ratio_a_benchmark_prints_is_collected_under_its_name(ratio_lines, printed, expected):
    assert ratio_lines(printed) == expected

#!/usr/bin/env bash
# Sets everything up on a fresh machine: a Python 3.13 virtual environment in
# .venv with the logging stand-in and the package (all extras, test tools and
# the toolkit's test modules), built from source.
set -euo pipefail
cd "$(dirname "$0")/.."
python=$(bash scripts/find-python.sh)
"$python" -m venv .venv
.venv/bin/python -m pip install --quiet --upgrade pip
.venv/bin/python -m pip install --quiet ./stand-ins/pemlo-core
.venv/bin/python -m pip install --quiet \
  -C build-dir=build/{wheel_tag} \
  -C cmake.define.VORN_SANDBOX_TEST_MODULES=ON \
  ".[all,test]"

#!/usr/bin/env bash
# Runs the tests: the whole suite, or the test ids given (other arguments go to
# pytest as they are; without a test id pytest runs the suite under tests/).
set -euo pipefail
cd "$(dirname "$0")/.."
exec .venv/bin/python -m pytest "$@"

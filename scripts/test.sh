#!/usr/bin/env bash
# scripts/test.sh: sets up what is missing (see setup.sh), then runs the test
# suite on the free-threaded interpreter of .venv. Arguments go to pytest.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
cd "$ROOT"
exec "$ROOT/.venv/bin/python" -m pytest "$@"

#!/usr/bin/env bash
# scripts/bench.sh: sets up what is missing (see setup.sh), then runs the
# benchmarks, each measured side by side with its baseline in one run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
exec "$ROOT/.venv/bin/python" "$ROOT/bench/run.py" "$@"

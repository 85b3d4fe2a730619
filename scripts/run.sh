#!/usr/bin/env bash
# scripts/run.sh: sets up what is missing (see setup.sh), then runs veltra's
# main job on the free-threaded interpreter of .venv.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
exec "$ROOT/.venv/bin/python" -m veltra "$@"

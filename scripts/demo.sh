#!/usr/bin/env bash
# Sets up the package in a virtual environment and runs the main job. Installs Graphviz (for the
# SVG of the score's computation graph) when it is missing, and builds the package only when its
# sources changed since the last build.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
PYTHON=${PYTHON:-python3}
VENV=${VENV:-.venv}

install_debs graphviz || echo "== continuing without Graphviz: the demo writes the DOT text only"

if [ ! -x "$VENV/bin/python" ]; then
  "$PYTHON" -m venv "$VENV"
  "$VENV/bin/python" -m pip install -q --upgrade pip
fi
VENV_PYTHON="$(cd "$VENV" && pwd)/bin/python"
STAMP="$VENV/.tallyra-source-stamp"
CURRENT=$(source_stamp)
# (imported from / so that the source tree cannot stand in for the installed package)
if [ "$(cat "$STAMP" 2>/dev/null)" != "$CURRENT" ] \
    || ! (cd / && "$VENV_PYTHON" -c "import tallyra._korval32") 2>/dev/null; then
  echo "== building and installing the package"
  "$VENV/bin/python" -m pip install -q .
  echo "$CURRENT" > "$STAMP"
fi
"$VENV/bin/python" examples/credit_scoring.py "$@"

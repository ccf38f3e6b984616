#!/usr/bin/env bash
# Sets up the package in a virtual environment and runs the main job against the reference
# service: starts the service on a free loopback port over a fresh SQLite file in build/demo,
# runs examples/credit_scoring.py with its DAG-tracked run going to the service live and its
# model validated there, prints the dashboard's address and one applicant's decision page, and
# stops the service at the end.
#
#   bash scripts/demo.sh [--serve | --offline] [options of examples/credit_scoring.py]
#
#   --serve    keep the service running after the job, until Ctrl-C
#   --offline  no service: the job writes its evidence to files only (build/demo/provenance.db)
#
# Installs Graphviz (for the SVG pictures) when it is missing, and builds the package only when
# its sources changed since the last build.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
PYTHON=${PYTHON:-python3}
VENV=${VENV:-.venv}
OUT=${DEMO_OUT:-build/demo}  # the service's database and the job's files

MODE=service
SERVE=0
ARGS=()
for arg in "$@"; do
  case "$arg" in
    --offline) MODE=offline ;;
    --serve) SERVE=1 ;;
    *) ARGS+=("$arg") ;;
  esac
done
if [ "$MODE" = offline ] && [ "$SERVE" = 1 ]; then
  echo "--serve and --offline exclude each other" >&2
  exit 2
fi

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
    || ! (cd / && "$VENV_PYTHON" -c "import tallyra._korval32, tallyra.service.app") 2>/dev/null; then
  echo "== building and installing the package, with the service"
  "$VENV/bin/python" -m pip install -q ".[service]"
  echo "$CURRENT" > "$STAMP"
fi

if [ "$MODE" = offline ]; then
  exec "$VENV_PYTHON" examples/credit_scoring.py --out "$OUT" ${ARGS[@]+"${ARGS[@]}"}
fi

# A fresh database and keys file for each run, and a key for tenant "demo".
mkdir -p "$OUT"
DB="$OUT/service.db"
KEYS="$OUT/service.keys"
rm -f "$DB" "$DB-wal" "$DB-shm" "$KEYS"
KEY=$("$VENV_PYTHON" -m tallyra.service add-key --keys "$KEYS" --tenant demo)

SERVICE_PID=""
stop_service() {
  if [ -n "$SERVICE_PID" ] && kill -0 "$SERVICE_PID" 2>/dev/null; then
    kill "$SERVICE_PID" 2>/dev/null || true
    wait "$SERVICE_PID" 2>/dev/null || true
  fi
}
trap stop_service EXIT
trap 'exit 130' INT TERM

# A free port on 127.0.0.1; another program may take it before the service binds it, so the
# start is tried a few times.
for attempt in 1 2 3; do
  PORT=$("$VENV_PYTHON" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  URL="http://127.0.0.1:$PORT"
  "$VENV_PYTHON" -m tallyra.service --db "$DB" --keys "$KEYS" --host 127.0.0.1 --port "$PORT" \
    >"$OUT/service.log" 2>&1 &
  SERVICE_PID=$!
  if "$VENV_PYTHON" - "$URL" "$SERVICE_PID" <<'EOF'
import os, sys, time, urllib.request
url, pid = sys.argv[1], int(sys.argv[2])
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    try:
        urllib.request.urlopen(url + "/sign-in", timeout=5).read()
        sys.exit(0)
    except OSError:
        try:
            os.kill(pid, 0)
        except OSError:
            sys.exit(1)  # the service ended
        time.sleep(0.2)
sys.exit(1)
EOF
  then
    break
  fi
  stop_service
  SERVICE_PID=""
  if [ "$attempt" = 3 ]; then
    echo "== the service did not start; its log ($OUT/service.log):" >&2
    cat "$OUT/service.log" >&2
    exit 1
  fi
done
echo "== the service runs at $URL over $DB (its log: $OUT/service.log)"

"$VENV_PYTHON" examples/credit_scoring.py --out "$OUT" --service "$URL" --api-key "$KEY" \
  ${ARGS[@]+"${ARGS[@]}"}

if [ "$SERVE" = 1 ]; then
  echo
  echo "== the service keeps running at $URL (sign in with the key $KEY); Ctrl-C stops it"
  wait "$SERVICE_PID" || true
else
  echo "== stopping the service (bash scripts/demo.sh --serve keeps it running)"
fi

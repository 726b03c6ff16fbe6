#!/usr/bin/env bash
# One command for every test: installs what is missing, builds, starts a
# throw-away PostgreSQL 17 server, runs the C++ and Python suites against it
# and stops the server again.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh

if [[ -z "${KELTO_TEST_PG_URL:-}" && -f scripts/pg-test-server.sh ]]; then
  pg_dir=$(mktemp -d /tmp/kelto-pg-test.XXXXXX)
  trap 'bash scripts/pg-test-server.sh stop "$pg_dir"' EXIT
  KELTO_TEST_PG_URL=$(bash scripts/pg-test-server.sh start "$pg_dir")
  export KELTO_TEST_PG_URL
  echo "test PostgreSQL: $KELTO_TEST_PG_URL"
fi

ctest --test-dir build --output-on-failure --parallel "$(nproc)" --timeout 600

if [[ -f build/python/keltolib.abi3.so && -d tests/python ]]; then
  PYTHONPATH="$PWD/build/python" /usr/bin/python3 -m pytest -q tests/python
fi

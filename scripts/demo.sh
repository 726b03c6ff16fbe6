#!/usr/bin/env bash
# The main job: sets up what is needed and runs the example program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
if [[ -f build/python/keltolib.abi3.so && -f examples/quickstart.py ]]; then
  cd examples && PYTHONPATH="$OLDPWD/build/python" /usr/bin/python3 quickstart.py
else
  echo "not available yet: the Python module cannot start a client so far"
fi

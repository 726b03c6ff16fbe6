#!/usr/bin/env bash
# The main job: sets up what a fresh machine needs (packages, the PostgreSQL
# 17 server build, the module) and runs the quick-start example on the
# embedded server.
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '\n== %s\n' "$*"; }

step "Debian packages"
bash scripts/install-deps.sh

step "PostgreSQL 17 server build"
bash scripts/install-pg17.sh >/dev/null

step "Build the module"
# What ships only: no C++ tests, no test twin of the module.
KELTO_BUILD_TESTS=OFF bash scripts/build.sh keltolib
module_dir="$PWD/build/python"

example_dir="$PWD/examples"
if [[ $(id -u) -eq 0 ]] && ! runuser -u nobody -- test -x "$example_dir"; then
  # PostgreSQL refuses to run as root, so keltolib runs it as 'nobody', who
  # cannot reach this checkout (a 0700 home, say). Run the example from a
  # directory 'nobody' can reach, kept across runs so its data lasts.
  run_dir=/var/lib/keltolib/example
  mkdir -p "$run_dir"
  chmod 0755 /var/lib/keltolib "$run_dir"
  cp "$example_dir"/kelto.toml "$example_dir"/quickstart.py "$run_dir"/
  echo "The example's data lives in $run_dir/.kelto: the server runs as 'nobody', which cannot reach $example_dir."
  example_dir="$run_dir"
fi

step "Run examples/quickstart.py"
cd "$example_dir"
PYTHONPATH="$module_dir" /usr/bin/python3 quickstart.py

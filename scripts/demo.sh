#!/usr/bin/env bash
# The main job: sets up everything a fresh machine needs (packages, the
# PostgreSQL 17 server build, the module) and runs the quick-start example on
# the embedded server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/install-pg17.sh >/dev/null
bash scripts/build.sh
module_dir="$PWD/build/python"

example_dir="$PWD/examples"
cleanup=""
if [[ $(id -u) -eq 0 ]] && ! runuser -u nobody -- test -x "$example_dir"; then
  # PostgreSQL refuses to run as root, so keltolib runs it as 'nobody', who
  # cannot reach this checkout (a 0700 home or temp dir). Run the example from
  # a reachable copy instead; the copy and its data go when it ends.
  cleanup=$(mktemp -d /tmp/keltolib-example.XXXXXX)
  chmod 755 "$cleanup"
  cp -r "$example_dir"/kelto.toml "$example_dir"/quickstart.py "$cleanup"/
  example_dir="$cleanup"
  trap 'rm -rf "$cleanup"' EXIT
fi
cd "$example_dir"
PYTHONPATH="$module_dir" /usr/bin/python3 quickstart.py

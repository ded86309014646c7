#!/usr/bin/env bash
# Installs what is missing, builds, creates the state directory with the
# embedded default configuration (first run only), starts the password
# service with the demo user "backup" and runs the service in the foreground.
#   KL_PORT           control port (default 5021; the data port is KL_PORT + 1)
#   KL_STATE_DIR      configuration, registry, logs and data (default ./state)
#   KL_DEMO_PASSWORD  password of the demo user (default: a random one, printed once)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/install-deps.sh
scripts/build.sh release
port=${KL_PORT:-5021}
state=${KL_STATE_DIR:-$root/state}
bin=$root/build/release
"$bin/tools/setup/kl_setup" --state "$state" --port "$port" --auth passd >/dev/null
state=$(cd "$state" && pwd)
export KL_REGISTRY_ROOT="$state/registry"

# Password service with the demo user "backup".
users="$state/passd.users"
if [ -n "${KL_DEMO_PASSWORD:-}" ]; then
  "$bin/tools/passd/kl_passd" --passwd-file "$users" --set-user backup --password-env KL_DEMO_PASSWORD
else
  "$bin/tools/passd/kl_passd" --passwd-file "$users" --set-user backup --random-password --if-missing
fi
"$bin/tools/passd/kl_passd" --passwd-file "$users" --config "$state/vuza.ini" >/dev/null &
passd_pid=$!
trap 'kill "$passd_pid" 2>/dev/null || true' EXIT
until [ -S "$state/run/PIPE_PASS" ]; do kill -0 "$passd_pid"; sleep 0.1; done

echo "STP Service: state in $state (logs in $state/log, backups in $state/write)"
echo "Try:  curl -v --ftp-port 127.0.0.1 -u backup:PASSWORD ftp://127.0.0.1:$port/"
# Not exec'd, so that the trap stops kl_passd when the service stops.
"$bin/service/kl_vuza_main" --config "$state/vuza.ini" --port "$port"

#!/usr/bin/env bash
# Installs what is missing, builds, creates the state directory with the
# embedded default configuration (first run only) and starts the service in
# the foreground.
#   KL_PORT       control port (default 5021; the data port is KL_PORT + 1)
#   KL_STATE_DIR  configuration, registry, logs and data (default ./state)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/install-deps.sh
scripts/build.sh release
port=${KL_PORT:-5021}
state=${KL_STATE_DIR:-$root/state}
bin=$root/build/release
"$bin/tools/setup/kl_setup" --state "$state" --port "$port" >/dev/null
state=$(cd "$state" && pwd)
export KL_REGISTRY_ROOT="$state/registry"
echo "STP Service: state in $state (logs in $state/log, backups in $state/write)"
echo "Try:  curl -v --ftp-port 127.0.0.1 -u backup:any ftp://127.0.0.1:$port/"
exec "$bin/service/kl_vuza_main" --config "$state/vuza.ini" --port "$port"

#!/usr/bin/env bash
# Installs what is missing, builds, creates the state directory with the
# embedded default configuration (first run only), starts the password
# service with the demo user "backup" and the stand-ins a demonstration needs
# (the virtual tape library with drives Tape0 and Tape1 and ten tapes, its
# operator answering tape changes, the dedup server of the data store
# demo-dedup, the object store demo-objects of demo-catalyst), and runs the
# service in the foreground. The stand-ins stop with the service.
#   KL_PORT           control port (default 5021; the data port is KL_PORT + 1,
#                     the dedup server's KL_PORT + 2 on the first run)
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
# kl_setup prints the environment of the service (KL_REGISTRY_ROOT, the tape
# library's and the object store's directories).
while IFS='=' read -r key value; do
  export "$key=$value"
done < <("$bin/tools/setup/kl_setup" --state "$state" --port "$port" --auth passd)
state=$KL_STATE_DIR

pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_all EXIT

# The virtual tape library: two drives and ten tapes (first run only).
simctl="$bin/tools/kms_sim/kms_simctl"
if [ ! -d "$KL_KMS_SIM_DIR/drives/Tape0" ]; then
  "$simctl" add-drive Tape0
  "$simctl" add-drive Tape1
  for n in 01 02 03 04 05 06 07 08 09 10; do "$simctl" add-tape "VT0000$n"; done
  "$simctl" load Tape0 VT000001
  "$simctl" load Tape1 VT000002
fi
# Its operator, answering every tape change of both drives.
"$bin/tools/kms_operator/kl_kms_operator" --auto Tape0 Tape1 >"$state/log/kms_operator.log" 2>&1 &
pids+=($!)

# The directory object store of demo-catalyst, with its store "demo".
if [ ! -d "$state/objects/stores/demo" ]; then
  "$bin/tools/osclt_admin/kl_osclt_admin" demo-objects create-store demo 2 >/dev/null
fi

# The dedup server of demo-dedup, on the port its ini file names.
dedup_port=$(sed -n 's/^port=//p' "$state/datastores/demo-dedup.ini" | head -n 1)
"$bin/tools/dedup_server/kl_dedup_server" --repo "$state/dedup" --port "$dedup_port" \
  >"$state/run/dedup_server.out" 2>"$state/log/dedup_server.log" &
pids+=($!)
until grep -q listening "$state/run/dedup_server.out" 2>/dev/null; do kill -0 "${pids[-1]}"; sleep 0.1; done

# Password service with the demo user "backup".
users="$state/passd.users"
if [ -n "${KL_DEMO_PASSWORD:-}" ]; then
  "$bin/tools/passd/kl_passd" --passwd-file "$users" --set-user backup --password-env KL_DEMO_PASSWORD
else
  "$bin/tools/passd/kl_passd" --passwd-file "$users" --set-user backup --random-password --if-missing
fi
"$bin/tools/passd/kl_passd" --passwd-file "$users" --config "$state/vuza.ini" >/dev/null &
pids+=($!)
until [ -S "$state/run/PIPE_PASS" ]; do kill -0 "${pids[-1]}"; sleep 0.1; done

echo "STP Service: state in $state (logs in $state/log, backups in $state/write)"
echo "Tape library: drives Tape0, Tape1 in $KL_KMS_SIM_DIR; data stores demo-path, demo-dedup, demo-catalyst"
echo "Try:  curl -v --ftp-port 127.0.0.1 -u backup:PASSWORD ftp://127.0.0.1:$port/"
# Not exec'd, so that the trap stops the stand-ins when the service stops.
"$bin/service/kl_vuza_main" --config "$state/vuza.ini" --port "$port"

#!/usr/bin/env bash
# Runs bench-scheduler (release build) on the embedded RocksDB store, then with the application
# database on a one-member etcd on loopback, and prints both figures.
# Usage: bench/scheduler/run.sh [build folder, default build/release] [bench-scheduler arguments]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/release}"
shift || true
tmp="$(mktemp -d)"
ETCD_PID=
cleanup() {
  if [[ -n $ETCD_PID ]]; then kill "$ETCD_PID" 2>/dev/null || true; wait "$ETCD_PID" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
source "$root/bench/common/etcd.sh"
echo "== RocksDB"
"$build/bench/scheduler/bench-scheduler" "$@"
start_etcd "$tmp" || { echo "etcd is not installed (scripts/setup installs it) or does not answer" >&2; exit 1; }
echo "== etcd"
BENCH_SCHEDULER_APP_DB="etcd://127.0.0.1:$ETCD_PORT" "$build/bench/scheduler/bench-scheduler" "$@"

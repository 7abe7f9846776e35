#!/usr/bin/env bash
# A region of three kelv-runtime nodes on a three-member etcd cluster (loopback, triggers
# refreshed every second) grows to 10, 100 and 500 applications, each deployed through node 0 with
# a route of its own. At each size it prints:
#   - deploys per second over the last ten deploys of that size;
#   - store reads per second of the idle region (Range and Txn requests the three members served
#     over 10 s with nothing deployed), so polling that grows with the applications shows;
#   - the route pick-up delay: from the last deploy's answer until nodes 1 and 2 both serve it.
# Then one line per target, ending "met" or "NOT met": deploys/s at 500 >= 0.7 x at 10; idle
# reads/s at 500 <= 2 x at 10; pick-up at 500 <= refresh interval + 1 s.
# Usage: bench/region/run.sh [build folder, default build/release] [largest size, default 500]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build/release}" && pwd)"
largest=${2:-500}
source "$root/tests/e2e/lib.sh"
RUNTIME=$build/bin/kelv-runtime
STORE=$build/tests/kelv-e2e-store
C=$build/tests/e2e-fixtures/c-http.wasm
MODULES=$root/tests/tools/node_modules
for f in "$RUNTIME" "$STORE" "$C"; do [ -e "$f" ] || fail "$f is missing (build the kelv-runtime-bin, kelv-e2e-store and kelv-e2e-c-http targets)"; done
e2e_setup
start_etcd_cluster
org=00000000-0000-0000-0000-000000000000
refresh=1
export JWT_DECODING_KEY=bench-region-key KELV_RUNTIME_TRIGGER_REFRESH_EVERY_X_SECOND=$refresh KELV_LOG=warn
token=$(deploy_token "$MODULES" "$org") || fail "minting the token"
pids=()
ports=()
for n in 0 1 2; do start_node "$n"; done
wait_nodes 0 1 2
url() { echo "http://127.0.0.1:${ports[$1]}${2:-}"; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }

# Range and Txn requests served by the three members so far.
store_requests() {
  local i total=0 n
  for i in 0 1 2; do
    n=$(curl -s "http://127.0.0.1:${member_ports[$i]}/metrics" |
      awk '/^grpc_server_started_total\{.*grpc_method="(Range|Txn)"/ { s += $NF } END { printf "%d", s }')
    total=$((total + n))
  done
  echo "$total"
}

deployed=0
declare -A rate idle pickup
for size in 10 100 500; do
  [ "$size" -le "$largest" ] || break
  window_start=
  while [ "$deployed" -lt "$size" ]; do
    deployed=$((deployed + 1))
    body="$E2E_DIR/app.json"
    "$STORE" deploy-body "$body" "app$deployed" 1.0.0 "/app$deployed" "$C" > /dev/null || fail "writing deploy $deployed"
    [ $((size - deployed)) -eq 9 ] && window_start=$(now)
    answer=$(deploy_to "$(url 0)" "app$deployed" "$body")
    [ "$answer" = "200 Ok" ] || fail "deploy $deployed answered: $answer"
    answered=$(now)
  done
  rate[$size]=$(awk -v s="$window_start" -v e="$answered" 'BEGIN { printf "%.2f", 10 / (e - s) }')
  # The last deploy's route on the other nodes.
  for n in 1 2; do
    for ((i = 0; i < 600; i++)); do
      [ "$(curl -s -o /dev/null -w '%{http_code}' "$(url "$n" "/app$deployed")")" = 200 ] && break
      sleep 0.02
    done
  done
  pickup[$size]=$(since "$answered")
  sleep 3
  before=$(store_requests)
  sleep 10
  idle[$size]=$(awk -v a="$before" -v b="$(store_requests)" 'BEGIN { printf "%.1f", (b - a) / 10 }')
  echo "$size applications: ${rate[$size]} deploys/s, ${idle[$size]} idle store reads/s, pick-up ${pickup[$size]} s"
done

target() {  # target TEXT HOLDS(0/1)
  if [ "$2" = 1 ]; then echo "$1: met"; else echo "$1: NOT met"; fi
}
top=500
[ -n "${rate[$top]:-}" ] || top=100
[ -n "${rate[$top]:-}" ] || exit 0
target "deploys/s at $top (${rate[$top]}) >= 0.7 x at 10 (${rate[10]})" \
  "$(awk -v a="${rate[$top]}" -v b="${rate[10]}" 'BEGIN { print (a >= 0.7 * b) ? 1 : 0 }')"
target "idle store reads/s at $top (${idle[$top]}) <= 2 x at 10 (${idle[10]})" \
  "$(awk -v a="${idle[$top]}" -v b="${idle[10]}" 'BEGIN { print (a <= 2 * b) ? 1 : 0 }')"
target "pick-up at $top (${pickup[$top]} s) <= refresh interval + 1 s ($((refresh + 1)) s)" \
  "$(awk -v a="${pickup[$top]}" -v b="$((refresh + 1))" 'BEGIN { print (a <= b) ? 1 : 0 }')"

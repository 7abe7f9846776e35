#!/usr/bin/env bash
# Three real kelv-runtime processes started together on a fresh application database in etcd
# (their migrations race; each node comes up and the migrations are applied once), one shared
# package folder, triggers refreshed every second. The C handler deployed through node 0's deploy
# endpoint answers on nodes 1 and 2 (the time each took is printed; the bound is the refresh
# interval plus a second, a generous ceiling stops a hung test). Then requests run against nodes
# 1 and 2 without pause while a new version is deployed through node 0, until both nodes answer
# from the new build: every answer is a 200, none a 404.
# Usage: three_nodes_deploy.sh <kelv-runtime> <kelv-e2e-store> <node_modules> <c.wasm>
source "$(dirname "$0")/lib.sh"
RUNTIME=$1
STORE=$2
MODULES=$3
C=$4
e2e_setup
start_etcd
org=00000000-0000-0000-0000-000000000000
export JWT_DECODING_KEY=e2e-three-nodes-deploy-key KELV_RUNTIME_TRIGGER_REFRESH_EVERY_X_SECOND=1
token=$(deploy_token "$MODULES" "$org") || fail "minting the token"
"$STORE" deploy-body "$E2E_DIR/c-1.json" c 1.0.0 /c "$C" || fail "writing the deploy"
"$STORE" deploy-body "$E2E_DIR/c-2.json" c 1.0.1 /c "$C" || fail "writing the new version"
pids=()
ports=()
for n in 0 1 2; do start_node "$n"; done
wait_nodes 0 1 2
url() { echo "http://127.0.0.1:${ports[$1]}${2:-}"; }

deployed_at=$(date +%s.%N)
answer=$(deploy_to "$(url 0)" c "$E2E_DIR/c-1.json")
[ "$answer" = "200 Ok" ] || fail "the deploy through node 0 answered: $answer
$(tail -n 30 "$E2E_DIR/runtime0.out")"
for n in 1 2; do
  for ((i = 0; i < 600; i++)); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$(url "$n" /c)")" = 200 ] && break
    sleep 0.05
  done
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$(url "$n" /c)")" = 200 ] || fail "node $n does not serve /c; its output:
$(tail -n 30 "$E2E_DIR/runtime$n.out")"
  expect_contains "node $n's /c" "$(curl -sS "$(url "$n" /c)")" "Hello from C"
  echo "node $n answers /c $(awk -v a="$deployed_at" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }') s after the deploy through node 0 (refresh every 1 s)"
done

# Requests without pause on nodes 1 and 2 through the redeploy; each status on a line.
for n in 1 2; do
  (
    while [ ! -e "$E2E_DIR/stop-loop" ]; do
      curl -s -o /dev/null -w '%{http_code}\n' "$(url "$n" /c)" >> "$E2E_DIR/statuses$n"
    done
  ) &
  E2E_PIDS+=("$!")
done
answer=$(deploy_to "$(url 0)" c "$E2E_DIR/c-2.json")
[ "$answer" = "200 Ok" ] || fail "the new version through node 0 answered: $answer"
# A node logs the application id of every request it serves: both answer from 1.0.1 at last.
for n in 1 2; do
  for ((i = 0; i < 600; i++)); do
    grep -q "app_id=[^ ]*:c:1\.0\.1:" "$E2E_DIR/runtime$n.out" && break
    sleep 0.05
  done
  grep -q "app_id=[^ ]*:c:1\.0\.1:" "$E2E_DIR/runtime$n.out" || fail "node $n never served the new version"
done
touch "$E2E_DIR/stop-loop"
wait_for_loops=0
while [ "$(jobs -rp | wc -l)" -gt 0 ] && [ "$wait_for_loops" -lt 100 ]; do
  sleep 0.1
  wait_for_loops=$((wait_for_loops + 1))
done
for n in 1 2; do
  total=$(wc -l < "$E2E_DIR/statuses$n")
  other=$(grep -vc '^200$' "$E2E_DIR/statuses$n" || true)
  [ "$total" -gt 0 ] || fail "no request reached node $n during the redeploy"
  [ "$other" = 0 ] || fail "node $n answered $other of $total requests during the redeploy otherwise than 200: $(sort "$E2E_DIR/statuses$n" | uniq -c | tr '\n' ' ')"
  echo "node $n: $total requests during the redeploy, all 200"
done
echo "PASS: deployed through node 0, served by nodes 1 and 2, redeployed without a 404"

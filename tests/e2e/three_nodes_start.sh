#!/usr/bin/env bash
# Three real kelv-runtime processes started at the same moment on a fresh application database in
# etcd, ten times (each round on a store of its own): their migrations and set-up queries race,
# and a set-up step that loses to another node's commit is run again, so every node of every
# round comes up and answers its health check. Each round ends with SIGTERM and status 0.
# Usage: three_nodes_start.sh <kelv-runtime>
source "$(dirname "$0")/lib.sh"
RUNTIME=$1
e2e_setup
start_etcd
base_conn=$conn
pids=()
ports=()
# Health of node N, or its early end: false (with its output) when it ended or never answered.
healthy_or_ended() {
  local n=$1 i
  for ((i = 0; i < 1200; i++)); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:${ports[$n]}/kelv/health" 2>/dev/null)" = 200 ] && return 0
    kill -0 "${pids[$n]}" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
for round in 1 2 3 4 5 6 7 8 9 10; do
  conn="$base_conn-$round"
  # Fresh node databases too: nothing is carried over but the package folder.
  rm -rf "$E2E_DIR"/node0 "$E2E_DIR"/node1 "$E2E_DIR"/node2
  for n in 0 1 2; do start_node "$n"; done
  for n in 0 1 2; do
    healthy_or_ended "$n" || fail "round $round: node $n did not come up; its output:
$(tail -n 40 "$E2E_DIR/runtime$n.out")
its threads (if it still runs):
$(stacks_of "${pids[$n]}")"
  done
  for n in 0 1 2; do kill -TERM "${pids[$n]}"; done
  for n in 0 1 2; do
    status=0
    wait "${pids[$n]}" || status=$?
    [ "$status" = 0 ] || fail "round $round: node $n ended with status $status; its output:
$(tail -n 40 "$E2E_DIR/runtime$n.out")"
  done
  note "round $round: three nodes came up together on a fresh store"
done
echo "PASS: ten rounds of three nodes starting together on a fresh store"

#!/usr/bin/env bash
# Every served run is counted exactly once across nodes: three real kelv-runtime processes on a
# three-member etcd cluster serve the C handler under parallel load on all three at once (h2load
# over HTTP/1.1), twice: once with the cluster whole, once with one etcd member killed and
# restarted while the load runs. After SIGTERM to each node the stored HTTP counters hold exactly
# the runs served (the successful answers h2load counted) and exactly the bytes it received for
# them (its traffic figure: everything the nodes wrote for the answers), and each node's
# application state is its last run (one request per node after the load, at a known time).
# Usage: three_nodes_counts.sh <kelv-runtime> <kelv-e2e-store> <c-http.wasm> [requests per node and round]
# Prints the runs served and the counts stored.
source "$(dirname "$0")/lib.sh"
RUNTIME=$1
STORE=$2
PER_NODE=${4:-7000}
e2e_setup
start_etcd_cluster
seed_http_app chttp "$3" '/c/*' ALL
pids=()
ports=()
for n in 0 1 2; do start_node "$n"; done
wait_nodes 0 1 2
# The first request of each node compiles the component (slow in the sanitizer build); these
# count too, as h2load's.
for n in 0 1 2; do
  h2load -n 1 -c 1 --h1 "http://127.0.0.1:${ports[$n]}/c/" > "$E2E_DIR/load.warm$n" 2>&1 || fail "warming node $n"
done
note "three nodes answer"

# load ROUND: h2load on the three nodes at once, 8 connections each. HTTP/1.1, so that what h2load
# received is exactly what the nodes wrote for the answers (under HTTP/2 the connection's own
# frames would be in its figure too; the server's tests count HTTP/2 answers frame by frame).
load() {
  local round=$1 n
  for n in 0 1 2; do
    h2load -n "$PER_NODE" -c 8 -t 2 --h1 "http://127.0.0.1:${ports[$n]}/c/" > "$E2E_DIR/load.$round.$n" 2>&1 &
    load_pids+=("$!")
  done
}
# Waits for the load of the round started last.
wait_load() {
  local p
  for p in "${load_pids[@]}"; do wait "$p" || fail "h2load failed: $(cat "$E2E_DIR"/load.*)"; done
  load_pids=()
}

load_pids=()
load whole
wait_load
note "round 1 served"

# The member that leads the cluster is killed a second into the load and restarted two seconds
# later: the nodes' flushes meet an election and a member out of reach.
load outage
sleep 1
endpoints=${conn#etcd://}
endpoints=${endpoints%/kelv}
leader=$(ETCDCTL_API=3 etcdctl --endpoints="$endpoints" endpoint status 2>/dev/null | awk -F', ' '$5 == "true" {print $1}')
victim=1
for m in 0 1 2; do [ "$leader" = "127.0.0.1:${member_ports[$m]}" ] && victim=$m; done
kill_member "$victim"
note "etcd member m$victim (leader: $leader) killed"
sleep 2
launch_member "$victim" existing
note "etcd member m$victim restarted"
wait_load
note "round 2 served"

# One request per node at a known time: each node's state must be this run.
last_at=$(date -u +%s)
for n in 0 1 2; do
  h2load -n 1 -c 1 --h1 "http://127.0.0.1:${ports[$n]}/c/" > "$E2E_DIR/load.last$n" 2>&1 || fail "the last request of node $n"
done
for n in 0 1 2; do kill -TERM "${pids[$n]}"; done
for n in 0 1 2; do wait_gone "${pids[$n]}" 120 || fail "node $n did not stop"; done
for n in 0 1 2; do
  grep -q "Kelv runtime is shutdown" "$E2E_DIR/runtime$n.out" || fail "node $n did not shut down in order: $(tail -n 30 "$E2E_DIR/runtime$n.out")"
done

# What h2load saw: "requests: N total, N started, N done, S succeeded, F failed, E errored, T timeout"
# and "traffic: X (B) total, ...". Every request must have succeeded.
served=0
bytes=0
declare -A round_served=([whole]=0 [outage]=0)
for f in "$E2E_DIR"/load.*; do
  line=$(grep '^requests:' "$f") || fail "no request line in $f: $(cat "$f")"
  read -r total succeeded failed errored < <(sed -E 's/^requests: ([0-9]+) total, [0-9]+ started, [0-9]+ done, ([0-9]+) succeeded, ([0-9]+) failed, ([0-9]+) errored.*/\1 \2 \3 \4/' <<<"$line")
  [ "$succeeded" = "$total" ] && [ "$failed" = 0 ] && [ "$errored" = 0 ] || fail "$f: $line"
  b=$(sed -nE 's/^traffic: [^ ]+ \(([0-9]+)\) total.*/\1/p' "$f")
  [ -n "$b" ] || fail "no traffic line in $f: $(cat "$f")"
  served=$((served + succeeded))
  bytes=$((bytes + b))
  round=$(basename "$f" | cut -d. -f2)
  [ -z "${round_served[$round]+set}" ] || round_served[$round]=$((round_served[$round] + succeeded))
done
for round in whole outage; do
  [ "${round_served[$round]}" -ge 20000 ] || [ "$PER_NODE" -lt 7000 ] ||
    fail "only ${round_served[$round]} requests were served in round $round"
done

sum() { awk '{ s += $1 } END { print s + 0 }'; }
invocations=$("$STORE" values app "$conn" "SELECT VALUE invocations FROM application_counter;" | sum) || fail "reading the counters"
egress=$("$STORE" values app "$conn" "SELECT VALUE egress_b FROM application_counter;" | sum) || fail "reading the counters"
[ "$invocations" = "$served" ] || fail "the counters hold $invocations invocations, $served runs were served; outputs:
$(grep -h "ERROR" "$E2E_DIR"/runtime*.out | head -20)"
[ "$egress" = "$bytes" ] || fail "the counters hold $egress bytes, the nodes wrote $bytes for the answers"

states=$("$STORE" values app "$conn" "SELECT VALUE [node_id, last_execution.status, time::unix(last_execution.details.started)] FROM application_state;")
[ "$(wc -l <<<"$states")" = 3 ] || fail "not one state per node: $states"
while read -r state; do
  expect_contains "state" "$state" "'Success'"
  started=$(sed -E 's/.*, ([0-9]+)\]$/\1/' <<<"$state")
  [ "$started" -ge "$last_at" ] || fail "a node's state is not its last run (started $started, the last runs at $last_at): $state"
done <<<"$states"
echo "PASS: $served runs served over three nodes (${round_served[whole]} with the cluster whole, ${round_served[outage]} with member m$victim killed and restarted), $invocations counted, $egress bytes of $bytes"

#!/usr/bin/env bash
# Three real kelv-runtime processes on one application database in etcd, 1-s intervals, and a
# cron job due every second whose runs last twenty seconds. The node running a tick is stopped
# (SIGSTOP) mid-run: its record stops being refreshed, turns 'Inactive' (60 s after its last
# refresh, at the next ageing pass of another node), another node's release pass puts the row
# back and another node claims it. Then the stopped node continues (SIGCONT): its run ends late,
# and its finish writes nothing (no history row of that node after the stop, no execution counted
# beyond the history rows) and logs the WARN that its claim was released; the tick taken over
# ends on the other node with its history row.
# Usage: three_nodes_pause.sh <kelv-runtime> <kelv-e2e-store> <slowtick.wasm>
source "$(dirname "$0")/lib.sh"
RUNTIME=$1
STORE=$2
e2e_setup
start_etcd
export KELV_RUNTIME_LOAD_BACKGROUND_WORK_EVERY_X_SECOND=1 KELV_RUNTIME_CLEAN_UP_BACKGROUND_WORK_EVERY_X_SECOND=1
"$STORE" seed-cron "$conn" slow "$3" "* * * * * *" 600 || fail "seeding the cron job"
pids=()
ports=()
# Each node in a process group of its own: a stopped process in a group that loses its last
# parent in the session (ctest's may) gets SIGHUP and SIGCONT from the kernel.
set -m
for n in 0 1 2; do start_node "$n"; done
set +m
wait_nodes 0 1 2
note "three nodes answer"

uuid='[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}'
# The node id holding the cron job's claim (nothing when it is not claimed).
claimer() {
  "$STORE" values app "$conn" "SELECT VALUE claimed_by FROM cronjob:slow WHERE status = 'Claimed';" \
    2>> "$E2E_DIR/store.err" | grep -oE "$uuid" || true
}
# A claim less than 15 s old: its run (20 s) is not about to end.
claimed() {
  holder_id=$("$STORE" values app "$conn" "SELECT VALUE claimed_by FROM cronjob:slow WHERE status = 'Claimed' AND \
claimed_at > time::now() - 15s;" 2>> "$E2E_DIR/store.err" | grep -oE "$uuid" || true)
  [ -n "$holder_id" ]
}
# Each node's index, found through the port its record carries.
node_of() {
  local n
  for n in 0 1 2; do if [ "${ports[$n]}" = "$1" ]; then echo "$n"; fi; done
}
registered() {
  nodes=$("$STORE" values app "$conn" "SELECT VALUE [node_id, configuration.server.port.value] FROM node;" \
    2>> "$E2E_DIR/store.err") || return 1
  [ "$(grep -cE "$uuid" <<<"$nodes")" -eq 3 ]
}
nodes=
poll 90 registered || fail "the three nodes did not register: [$nodes]"
declare -A index_of
while read -r line; do
  id=$(grep -oE "$uuid" <<<"$line")
  port=$(grep -oE "[0-9]+ *\]$" <<<"$line" | grep -oE "[0-9]+")
  index_of[$id]=$(node_of "$port")
  [ -n "${index_of[$id]}" ] || fail "no node listens on port $port of node $id"
done <<<"$nodes"

# The node running a tick is stopped. The claim is read again once it is stopped: when the run
# had ended in between (the next tick went elsewhere), that node goes on and another try follows.
holder=
for ((attempt = 0; attempt < 10; attempt++)); do
  holder_id=
  poll 90 claimed || fail "the cron job was not claimed; outputs:
$(outputs)"
  n=${index_of[$holder_id]:-}
  [ -n "$n" ] || fail "the cron job is claimed by $holder_id, none of the three nodes"
  kill -STOP "${pids[$n]}"
  if [ "$(claimer)" = "$holder_id" ]; then
    holder=$n
    break
  fi
  kill -CONT "${pids[$n]}"
done
[ -n "$holder" ] || fail "no node was found running a tick in ten tries"
stopped=$SECONDS
note "node $holder stopped"
# The stopped node writes nothing while stopped: its history rows so far.
own_history=$("$STORE" count app "$conn" "cronjob_history WHERE node_id = '$holder_id'") || fail "reading the history"
others_history=$("$STORE" count app "$conn" "cronjob_history WHERE node_id != '$holder_id'") || fail "reading the history"

# 60 s without a refresh, up to 30 s for an ageing pass, then one release and one claim pass
# (1 s each); the ceiling adds room for a loaded machine.
claimed_elsewhere() {
  local c
  c=$(claimer)
  [ -n "$c" ] && [ "$c" != "$holder_id" ]
}
poll 150 claimed_elsewhere || fail "$((SECONDS - stopped)) s after node $holder was stopped the claim is [$(claimer)]"
taken_after=$((SECONDS - stopped))
note "the claim is taken over"
status=$("$STORE" values app "$conn" "SELECT VALUE status FROM node:\`$holder_id\`;") || fail "reading the node record"
[ "$status" = Inactive ] || fail "the stopped node's record is $status when its claim was taken over"

kill -CONT "${pids[$holder]}"
note "node $holder continues"
warn="The run of cronjob:slow ended after its claim was released; nothing was written"
warned() { grep -q "WARN.*$warn" "$E2E_DIR/runtime$holder.out"; }
poll 60 warned || fail "node $holder did not log the late finish; its output:
$(tail -n 30 "$E2E_DIR/runtime$holder.out")"
late=$("$STORE" count app "$conn" "cronjob_history WHERE node_id = '$holder_id'") || fail "reading the history"
[ "$late" = "$own_history" ] || fail "node $holder had $own_history history rows when stopped and $late after its late finish"

# The tick taken over ends on the other node with its history row.
ran_elsewhere() {
  [ "$("$STORE" count app "$conn" "cronjob_history WHERE node_id != '$holder_id'" 2>> "$E2E_DIR/store.err")" -gt "$others_history" ]
}
poll 90 ran_elsewhere || fail "the tick taken over from node $holder did not finish elsewhere"

for n in 0 1 2; do kill -TERM "${pids[$n]}"; done
for n in 0 1 2; do wait_gone "${pids[$n]}" 60 || fail "node $n did not stop"; done
no_claim_errors
# The late run counted no execution: the counter (written at the stop at the latest) equals the
# history rows.
history=$("$STORE" count app "$conn" "cronjob_history") || fail "reading the history"
counted=$("$STORE" values app "$conn" "SELECT VALUE invocations FROM application_cronjob_counter;") ||
  fail "reading the execution counter"
[ "$counted" = "$history" ] || fail "the execution counter is [$counted], the history has $history runs"
[ "$(grep -c "WARN.*$warn" "$E2E_DIR/runtime$holder.out")" = 1 ] || fail "the late finish's WARN is not there once"
echo "PASS: node $holder stopped mid-run, its claim taken over after ${taken_after} s; its late finish wrote nothing ($history runs recorded and counted)"

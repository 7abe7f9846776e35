#!/usr/bin/env bash
# Three real kelv-runtime processes on a three-member etcd cluster, intervals of one second, a
# cron job claimed every second. Two members are killed (no quorum) and a deploy is sent through
# node 0 at once: it is answered within the store's bound with one of the answers of a
# failed database request, and node 0's log names the store's failure. With the members back, the
# same deploy succeeds and nodes 1 and 2 serve it. Then the quorum is taken again and every node
# gets SIGTERM: each ends within the drain's bound, with status 0 and its shutdown lines, without a
# time-out of its tasks, whatever the store does.
# Usage: three_nodes_outage.sh <kelv-runtime> <kelv-e2e-store> <node_modules> <c.wasm> <ticker.wasm>
source "$(dirname "$0")/lib.sh"
RUNTIME=$1
STORE=$2
MODULES=$3
C=$4
TICKER=$5
e2e_setup
start_etcd_cluster
org=00000000-0000-0000-0000-000000000000
export JWT_DECODING_KEY=e2e-three-nodes-outage-key KELV_RUNTIME_TRIGGER_REFRESH_EVERY_X_SECOND=1
export KELV_RUNTIME_LOAD_BACKGROUND_WORK_EVERY_X_SECOND=1 KELV_RUNTIME_CLEAN_UP_BACKGROUND_WORK_EVERY_X_SECOND=1
token=$(deploy_token "$MODULES" "$org") || fail "minting the token"
"$STORE" deploy-body "$E2E_DIR/c.json" c 1.0.0 /c "$C" || fail "writing the deploy"
"$STORE" seed-cron "$conn" ticker "$TICKER" "* * * * * *" 60 || fail "seeding ticker"
RUNTIME_ARGS=(--verbose)
pids=()
ports=()
for n in 0 1 2; do start_node "$n"; done
wait_nodes 0 1 2
url() { echo "http://127.0.0.1:${ports[$1]}${2:-}"; }
poll 120 grep -q "application_log: tick start" "$E2E_DIR"/runtime*.out || fail "ticker never ran; outputs:
$(outputs)"

# The quorum goes and the deploy is sent at once: none of its reads or writes can complete (a
# deploy is quicker than the election's end, so one sent before could still land whole).
kill_member 1
kill_member 2
note "members 1 and 2 killed"
began=$(date +%s.%N)
answer=$(deploy_to "$(url 0)" c "$E2E_DIR/c.json")
took=$(awk -v a="$began" -v b="$(date +%s.%N)" 'BEGIN { printf "%d", b - a + 0.999 }')
note "the deploy during the outage answered after ${took} s: $answer"
# The failed check ends by the store's request deadline (5 s) and the refusal's audit record
# within its 5-s bound (about 11 s on a quiet machine, 16 s seen under a load of 40): 25 s is a
# ceiling that only stops an answer that waits for the outage, which lasts until the members return.
[ "$took" -le 25 ] || fail "the deploy during the outage took $took s"
case "$answer" in
  "406 Failure to verify maximum number of applications." | "500 Failed to parse the supplied application." | \
    "500 Failed to verify if version exists." | "500 Failed to verify application routes." | \
    "406 Failure to register the application "*) ;;
  *) fail "the deploy during the outage answered: $answer
$(tail -n 30 "$E2E_DIR/runtime0.out")" ;;
esac
grep -E "ERROR.*(Failure to verify maximum|Failed to parse the supplied|Failed to verify|Failure to register).*etcd" \
  "$E2E_DIR/runtime0.out" > /dev/null || fail "node 0's log does not name the store's failure:
$(tail -n 30 "$E2E_DIR/runtime0.out")"

launch_member 1 existing
launch_member 2 existing
wait_cluster
note "quorum back"
answer=$(deploy_to "$(url 0)" c "$E2E_DIR/c.json")
[ "$answer" = "200 Ok" ] || fail "the same deploy with the quorum back answered: $answer
$(tail -n 30 "$E2E_DIR/runtime0.out")"
for n in 1 2; do
  answers "$(url "$n" /c)" "Hello from C" || fail "node $n does not serve /c; its output:
$(tail -n 30 "$E2E_DIR/runtime$n.out")"
done
note "deployed with the quorum back, served by nodes 1 and 2"

# No quorum, then the stop: the passes waiting on the store are abandoned there.
kill_member 1
kill_member 2
sleep 2  # passes are now waiting on the store
for n in 0 1 2; do kill -TERM "${pids[$n]}"; done
signalled=$SECONDS
for n in 0 1 2; do
  status=0
  wait "${pids[$n]}" || status=$?
  took=$((SECONDS - signalled))
  text=$(cat "$E2E_DIR/runtime$n.out")
  note "node $n ended $took s after SIGTERM with status $status"
  [ "$status" = 0 ] || fail "node $n ended with status $status; output:
$(tail -n 40 "$E2E_DIR/runtime$n.out")"
  # The scheduler's and the trigger synchronisation's 5 s, the background tasks' 10 s, the
  # telemetry's 2 s pause; nothing is left to wait for the store.
  [ "$took" -le 20 ] || fail "node $n took $took s to stop"
  for line in "Received CTRL-Shutdown, starting shutdown..." \
    "Shutdown signal received, trigger-sync-task is shutting down" "Trigger-sync-task is shutdown" \
    "Shutdown signal received, server-background-tasks is shutting down" "server-background-tasks is shutdown" \
    "Shutdown signal received, starting shutdown of Process-runtime." "Kelv runtime is shutdown"; do
    expect_contains "node $n's output" "$text" "$line"
  done
  for line in "timed out during shutdown" "failed during shutdown"; do
    case "$text" in *"$line"*) fail "node $n: \"$line\" in:
$(tail -n 40 "$E2E_DIR/runtime$n.out")" ;; esac
  done
done
echo "PASS: a deploy during the outage answered in time and succeeded once the quorum was back; every node stopped in time without a quorum"

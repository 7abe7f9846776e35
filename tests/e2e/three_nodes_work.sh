#!/usr/bin/env bash
# Three real kelv-runtime processes on one application database in etcd, 1-s claim and release
# intervals, with 200 queued jobs (four applications of 50) and one long-running application:
#   - every job runs once: 200 "job ran" lines across the three outputs, 200 finished jobs, and
#     one history row for each job;
#   - the long-running application is claimed by one node, and its claim stays while the jobs run;
#   - the node holding it is SIGKILLed: within the scheduler's bound (the record goes stale 60 s
#     after its last refresh, refreshed every 30 s, and an ageing pass of another node runs every
#     30 s; then a release and a claim pass) its record is 'Inactive' and one of the other nodes
#     claims the application and runs it;
#   - no node logs a claim lost to another node as an ERROR, and no job ran again later.
# Usage: three_nodes_work.sh <kelv-runtime> <kelv-e2e-store> <job.wasm> <stuck.wasm>
source "$(dirname "$0")/lib.sh"
RUNTIME=$1
STORE=$2
JOB=$3
STUCK=$4
e2e_setup
start_etcd
export KELV_RUNTIME_LOAD_BACKGROUND_WORK_EVERY_X_SECOND=1 KELV_RUNTIME_CLEAN_UP_BACKGROUND_WORK_EVERY_X_SECOND=1
for a in 0 1 2 3; do "$STORE" seed-jobs "$conn" "jobs$a" "$JOB" 50 60 || fail "seeding the jobs of jobs$a"; done
"$STORE" seed-long-running "$conn" longrun "$STUCK" || fail "seeding the long-running application"
pids=()
ports=()
for n in 0 1 2; do start_node "$n"; done
wait_nodes 0 1 2
note "three nodes answer"

lines() { cat "$E2E_DIR"/runtime*.out | grep -c "application_log: $1" || true; }
store_count() { "$STORE" count app "$conn" "$1" 2>> "$E2E_DIR/store.err" || echo -1; }

claim() {
  "$STORE" values app "$conn" "SELECT VALUE [claimed_by, claimed_at] FROM long_running WHERE status = 'Claimed';" \
    2>> "$E2E_DIR/store.err"
}
claimed_once() {
  first_claim=$(claim) || return 1
  [ "$(wc -l <<<"$first_claim")" -eq 1 ] && [ -n "$first_claim" ]
}
poll 60 claimed_once || fail "the long-running application was not claimed: [$first_claim]"
note "the long-running application is claimed"

all_jobs_ran() { [ "$(lines "job ran")" -ge 200 ]; }
poll 300 all_jobs_ran || fail "$(lines "job ran") of 200 jobs ran; outputs:
$(outputs)"
note "200 jobs ran"
all_jobs_finished() { [ "$(store_count "job WHERE status = 'Finished'")" -eq 200 ]; }
poll 60 all_jobs_finished || fail "$(store_count "job WHERE status = 'Finished'") of 200 jobs are 'Finished'"

# The long-running application was claimed in the first passes, by one node, and stayed with it
# while the jobs ran (a run that ended or failed would have put it back, and a new claim would
# have a later claimed_at). Its output reaches the log only when a run ends, so the node that
# holds it is found through the store: the claiming node's record carries its port.
[ "$(claim)" = "$first_claim" ] || fail "the long-running claim changed from [$first_claim] to [$(claim)]"
uuid='[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}'
holder_id=$(grep -oE "$uuid" <<<"$first_claim")
[ -n "$holder_id" ] || fail "the long-running row is claimed by: $first_claim"
holder_port=$("$STORE" values app "$conn" "SELECT VALUE configuration.server.port.value FROM node:\`$holder_id\`;") ||
  fail "reading the record of node $holder_id"
holder=
for n in 0 1 2; do if [ "${ports[$n]}" = "$holder_port" ]; then holder=$n; fi; done
[ -n "$holder" ] || fail "no node listens on $holder_port, the port of the claiming node $holder_id"
# Each run reports a failure to start; none did.
no_fatal() {
  local found
  found=$(grep -h "Fatal error while executing application" "$E2E_DIR"/runtime*.out || true)
  [ -z "$found" ] || fail "a run failed: $found"
}
no_fatal

kill -KILL "${pids[$holder]}"
killed=$SECONDS
note "node $holder killed"
others=()
for n in 0 1 2; do [ "$n" = "$holder" ] || others+=("$n"); done
# 60 s of silence, up to 30 s until an ageing pass of another node, two 1-s intervals; the
# ceiling adds room for a loaded machine (the passes' own length and this script's store reads).
bound=92
inactive() {
  [ "$("$STORE" values app "$conn" "SELECT VALUE status FROM node:\`$holder_id\`;" 2>> "$E2E_DIR/store.err")" = Inactive ]
}
poll $((bound + 60)) inactive || fail "node $holder ($holder_id) is not 'Inactive' $((SECONDS - killed)) s after it was killed"
inactive_after=$((SECONDS - killed))
note "node $holder is 'Inactive'"
claimed_elsewhere() {
  local c
  c=$(claim) || return 1
  [ "$(wc -l <<<"$c")" -eq 1 ] && [ -n "$c" ] && ! grep -q "$holder_id" <<<"$c"
}
poll 60 claimed_elsewhere || fail "the long-running application was not claimed again $((SECONDS - killed)) s after node $holder was killed: [$(claim)]"
again_after=$((SECONDS - killed))
[ "$again_after" -le $((bound + 60)) ] || fail "the long-running application was claimed again only $again_after s after the kill"
# The new claim holds: the run goes on (a run that ended would have put the row back).
claim_after=$(claim)
sleep_until=$((SECONDS + 3))
while [ "$SECONDS" -lt "$sleep_until" ]; do sleep 0.5; done
[ "$(claim)" = "$claim_after" ] || fail "the long-running claim changed from [$claim_after] to [$(claim)]"
no_fatal

for n in "${others[@]}"; do kill -TERM "${pids[$n]}"; done
for n in "${others[@]}"; do wait_gone "${pids[$n]}" 60 || fail "node $n did not stop"; done

no_claim_errors
# Over a minute later no job ran twice: 200 runs, 200 history rows, one for each job.
[ "$(lines "job ran")" -eq 200 ] || fail "$(lines "job ran") job runs for 200 jobs"
[ "$(store_count "job WHERE status = 'Finished'")" -eq 200 ] || fail "not every job is 'Finished'"
history=$("$STORE" values app "$conn" "SELECT VALUE id FROM job_history;") || fail "reading the job history"
per_job=$(grep -oE "job:[^,]*" <<<"$history" | sort | uniq -c | awk '{print $1}' | sort -u | tr '\n' ' ')
[ "$(wc -l <<<"$history")" -eq 200 ] && [ "$per_job" = "1 " ] || fail "$(wc -l <<<"$history") history rows, rows per job: $per_job"
echo "PASS: 200 jobs ran once each across three nodes on one etcd store; node $holder killed, 'Inactive' after ${inactive_after} s, the long-running application ran again after ${again_after} s"

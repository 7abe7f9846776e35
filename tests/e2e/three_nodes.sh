#!/usr/bin/env bash
# Three real kelv-runtime processes on one application database in etcd (one member on loopback),
# each with its own HTTP port and node database, one shared package folder, 1-s intervals. A
# cron job every second whose runs take two seconds is claimed by one node per tick: across the
# three nodes' outputs there are as many "tick start" lines as history rows (the run of the
# killed node excepted), so no tick ran twice, and no node logs a claim lost to another node as an
# ERROR. The node that started the newest run is SIGKILLed during it: the others release its
# claim and the job runs on elsewhere.
# Usage: three_nodes.sh <kelv-runtime> <kelv-e2e-store> <ticker.wasm>
source "$(dirname "$0")/lib.sh"
RUNTIME=$1
STORE=$2
e2e_setup
start_etcd
export KELV_RUNTIME_LOAD_BACKGROUND_WORK_EVERY_X_SECOND=1 KELV_RUNTIME_CLEAN_UP_BACKGROUND_WORK_EVERY_X_SECOND=1
"$STORE" seed-cron "$conn" ticker "$3" "* * * * * *" 60 || fail "seeding ticker"
pids=()
ports=()
for n in 0 1 2; do start_node "$n"; done
wait_nodes 0 1 2
starts() { cat "$E2E_DIR"/runtime*.out | grep -c "application_log: tick start" || true; }
for ((i = 0; i < 600 && $(starts) < 4; i++)); do sleep 0.1; done
[ "$(starts)" -ge 4 ] || fail "ticker did not run four times; outputs:
$(tail -n 20 "$E2E_DIR"/runtime*.out)"

# The node that started the newest run holds the claim while the run lasts (two seconds): right
# after a start appears, that node is killed mid-run.
newest() { grep -H "application_log: tick start" "$E2E_DIR"/runtime*.out | sed -E 's#^.*runtime([0-9])\.out:([^ ]+).*#\2 \1#' | sort | tail -n 1; }
seen=$(newest)
for ((i = 0; i < 400; i++)); do
  [ "$(newest)" != "$seen" ] && break
  sleep 0.05
done
holder=$(newest | awk '{print $2}')
[ -n "$holder" ] && [ "$(newest)" != "$seen" ] || fail "no node was seen starting a run"
kill -KILL "${pids[$holder]}"
killed_at=$(date -u +%Y-%m-%dT%H:%M:%S.%NZ)
others=()
for n in 0 1 2; do [ "$n" = "$holder" ] || others+=("$n"); done
ran_after() { cat "$E2E_DIR/runtime${others[0]}.out" "$E2E_DIR/runtime${others[1]}.out" | grep -c "application_log: tick start" || true; }
before=$(ran_after)
# The dead node's claim is released by the others (within the node timeout and two intervals).
for ((i = 0; i < 1500 && $(ran_after) < before + 2; i++)); do sleep 0.1; done
[ "$(ran_after)" -ge $((before + 2)) ] || fail "the job did not run on after node $holder was killed; outputs:
$(tail -n 30 "$E2E_DIR"/runtime*.out)"
for n in "${others[@]}"; do kill -TERM "${pids[$n]}"; done
for n in "${others[@]}"; do wait_gone "${pids[$n]}" 60 || fail "node $n did not stop"; done

no_claim_errors
history=$("$STORE" count app "$conn" "cronjob_history") || fail "reading the history"
all_starts=$(starts)
# A run of the killed node that had started has no history row (it never finished).
[ "$all_starts" -ge "$history" ] && [ "$all_starts" -le $((history + 1)) ] ||
  fail "$all_starts runs started on the three nodes, the history has $history rows"
echo "PASS: ticker ran $history times across three nodes on one etcd store; node $holder killed at $killed_at, the job ran on"

#!/usr/bin/env bash
# Three real kelv-runtime processes on one application database in etcd (one member on loopback),
# each with its own HTTP port and node database, one shared package folder, 1-s intervals. A
# cron job every second whose runs take two seconds is claimed by one node per tick: across the
# three nodes' outputs there are as many "tick start" lines as history rows (the run of the
# killed node excepted), so no tick ran twice. The node that started the newest run is SIGKILLed
# during it: the others release its claim and the job runs on elsewhere.
# Usage: three_nodes.sh <kelv-runtime> <kelv-e2e-store> <ticker.wasm>
source "$(dirname "$0")/lib.sh"
RUNTIME=$1
STORE=$2
e2e_setup
command -v etcd > /dev/null || fail "etcd is not installed (scripts/setup installs it)"
etcd_port=$(free_port)
peer_port=$(free_port)
etcd --name e2e --data-dir "$E2E_DIR/etcd" --listen-client-urls "http://127.0.0.1:$etcd_port" \
  --advertise-client-urls "http://127.0.0.1:$etcd_port" --listen-peer-urls "http://127.0.0.1:$peer_port" \
  --initial-advertise-peer-urls "http://127.0.0.1:$peer_port" --initial-cluster "e2e=http://127.0.0.1:$peer_port" \
  --max-txn-ops 10000 --max-request-bytes 10485760 > "$E2E_DIR/etcd.log" 2>&1 &
E2E_PIDS+=("$!")
for ((i = 0; i < 100; i++)); do
  ETCDCTL_API=3 etcdctl --endpoints="127.0.0.1:$etcd_port" endpoint health > /dev/null 2>&1 && break
  sleep 0.1
done
conn="etcd://127.0.0.1:$etcd_port/kelv"
export KELV_RUNTIME_DB_APP_CONN="$conn"
export KELV_RUNTIME_LOAD_BACKGROUND_WORK_EVERY_X_SECOND=1 KELV_RUNTIME_CLEAN_UP_BACKGROUND_WORK_EVERY_X_SECOND=1
"$STORE" seed-cron "$conn" ticker "$3" "* * * * * *" 60 || fail "seeding ticker"
pids=()
for n in 0 1 2; do
  runtime_env
  export KELV_RUNTIME_DB_NODE_CONN="rocksdb://$E2E_DIR/node$n"
  (cd "$KELV_HOME" && exec "$RUNTIME") > "$E2E_DIR/runtime$n.out" 2>&1 &
  pids+=("$!")
  E2E_PIDS+=("$!")
  ports[$n]=$RUNTIME_PORT
done
for n in 0 1 2; do
  wait_http "http://127.0.0.1:${ports[$n]}/kelv/health" || fail "node $n gave no health answer; output:
$(cat "$E2E_DIR/runtime$n.out")"
done
starts() { cat "$E2E_DIR"/runtime*.out | grep -c "application_log: tick start" || true; }
for ((i = 0; i < 600 && $(starts) < 4; i++)); do sleep 0.1; done
[ "$(starts)" -ge 4 ] || fail "ticker did not run four times; outputs:
$(tail -n 20 "$E2E_DIR"/runtime*.out)"

# The node that started the newest run holds the claim while the run lasts (two seconds): right
# after a start appears, that node is killed mid-run.
newest() { grep -H "application_log: tick start" "$E2E_DIR"/runtime*.out | sed -E 's#^.*runtime([0-9])\.out:([^ ]+).*#\2 \1#' | sort | tail -n 1; }
seen=$(newest)
for ((i = 0; i < 100; i++)); do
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

history=$("$STORE" count app "$conn" "cronjob_history") || fail "reading the history"
all_starts=$(starts)
# A run of the killed node that had started has no history row (it never finished).
[ "$all_starts" -ge "$history" ] && [ "$all_starts" -le $((history + 1)) ] ||
  fail "$all_starts runs started on the three nodes, the history has $history rows"
echo "PASS: ticker ran $history times across three nodes on one etcd store; node $holder killed at $killed_at, the job ran on"

#!/usr/bin/env bash
# The real kelv-runtime with two cron jobs on its store, stopped by SIGTERM while both run:
#   - `ticker` (every second, two seconds long) is in the middle of a run; the 5-second drain lets
#     it finish, so every run it started has its history row, its counter and its output lines;
#   - `stuck` (ten minutes long) is interrupted after the drain with the one ERROR line, records
#     nothing, and its row stays claimed for another node's release.
# The program ends with status 0 after its shutdown lines. Afterwards the store holds, for
# ticker, as many "tick start" and "tick end" lines in the node database's logs as history rows,
# and its execution counter equals them too: nothing made before the signal was lost.
# Usage: cron_shutdown.sh <kelv-runtime> <kelv-e2e-store> <ticker.wasm> <stuck.wasm>
source "$(dirname "$0")/lib.sh"
RUNTIME=$1
STORE=$2
TICKER=$3
STUCK=$4
e2e_setup
# The signal is meant to find a ticker run in progress. Under a loaded machine the next run can
# start later than the pause below allows; a stop that found nothing running (nothing drained,
# ticker's row back to Pending, so nothing was lost either) proves nothing and is tried again on
# a fresh store.
attempt() {
  NOTHING_RUNNING=0
  export HOME="$E2E_DIR/home-$1" KELV_CUSTOM_USER_HOME="$E2E_DIR/home-$1" KELV_HOME="$E2E_DIR/home-$1/.kelv"
  mkdir -p "$KELV_HOME/bin"
  runtime_env
  conn="rocksdb://$KELV_HOME/db-v2"
  export KELV_RUNTIME_LOAD_BACKGROUND_WORK_EVERY_X_SECOND=1 KELV_RUNTIME_CLEAN_UP_BACKGROUND_WORK_EVERY_X_SECOND=1
  "$STORE" seed-cron "$conn" ticker "$TICKER" "* * * * * *" 60 || fail "seeding ticker"
  "$STORE" seed-cron "$conn" stuck "$STUCK" "* * * * * *" 900 || fail "seeding stuck"
  out="$E2E_DIR/runtime-$1.out"
  (cd "$KELV_HOME" && exec "$RUNTIME") > "$out" 2>&1 &
  pid=$!
  E2E_PIDS+=("$pid")
  wait_http "http://127.0.0.1:$RUNTIME_PORT/kelv/health" || fail "no health answer; output:
  $(cat "$out")"

  # A run's output reaches the log when the run ends, both commands were claimed in the first pass:
  # once ticker's second run has ended, stuck is running and ticker's next run begins within about
  # a second (ticks during a run are skipped) and lasts two.
  for ((i = 0; i < 1200; i++)); do
    [ "$(grep -c "application_log: tick start" "$out" || true)" -ge 2 ] && break
    sleep 0.1
  done
  [ "$(grep -c "application_log: tick start" "$out" || true)" -ge 2 ] || fail "ticker did not run twice; output:
  $(cat "$out")"
  sleep 1.8
  signal_at=$(date -u +%Y-%m-%dT%H:%M:%S.%NZ)
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  text=$(cat "$out")
  [ "$status" = 0 ] || fail "kelv-runtime ended with status $status; output:
  $text"
  expect_contains "runtime output" "$text" "Received CTRL-Shutdown, starting shutdown..."
  expect_contains "runtime output" "$text" "Timeout reached! Some processes did not finish in time."
  expect_contains "runtime output" "$text" "Kelv runtime is shutdown"
  [ "$(grep -c "Timeout reached!" "$out")" = 1 ] || fail "the drain's ERROR line is not there exactly once"

  history=$("$STORE" count app "$conn" "cronjob_history") || fail "reading the history"
  good=$("$STORE" count app "$conn" "cronjob_history WHERE success = true AND exit_code = 0") || fail "reading the history"
  [ "$history" -ge 1 ] || fail "no cron run was recorded"
  [ "$good" = "$history" ] || fail "$good of $history runs succeeded"
  drained=$("$STORE" count app "$conn" "cronjob_history WHERE finished > d'$signal_at'")
  ticker_state=$("$STORE" values app "$conn" "SELECT VALUE status FROM cronjob:ticker;")
  if [ "$drained" = 0 ] && [ "$ticker_state" = Pending ]; then
    echo "attempt $1: no ticker run was in progress at the signal" >&2
    NOTHING_RUNNING=1
    return 0
  fi
  [ "$drained" = 1 ] || fail "$drained runs finished after the signal; the run in progress should have been drained"
  stuck_state=$("$STORE" values app "$conn" "SELECT VALUE status FROM cronjob:stuck;")
  [ "$ticker_state" = Pending ] || fail "ticker's row is $ticker_state after its last run finished"
  [ "$stuck_state" = Claimed ] || fail "stuck's row is $stuck_state; an interrupted run leaves it claimed"
  stuck_history=$("$STORE" count app "$conn" "cronjob_has_history WHERE in = cronjob:stuck")
  [ "$stuck_history" = 0 ] || fail "the interrupted run wrote $stuck_history history rows"

  counters=$("$STORE" values app "$conn" "SELECT VALUE invocations FROM application_cronjob_counter;")
  [ "$counters" = "$history" ] || fail "the execution counters are [$counters], the history has $history runs"
  bodies=$("$STORE" values node "$conn" "SELECT VALUE body FROM log WHERE app_id_short = 'o:p:ticker';")
  starts=$(grep -o "tick start" <<<"$bodies" | wc -l)
  ends=$(grep -o "tick end" <<<"$bodies" | wc -l)
  [ "$starts" = "$history" ] && [ "$ends" = "$history" ] ||
    fail "the node database holds $starts \"tick start\" and $ends \"tick end\" lines for $history runs"
  return 0
}

for n in 1 2 3; do
  attempt "$n"
  [ "$NOTHING_RUNNING" = 1 ] || break
done
[ "$NOTHING_RUNNING" = 0 ] || fail "three stops in a row found no ticker run in progress"
echo "PASS: $history ticker runs recorded with their lines and counter; stuck interrupted and left claimed"

#!/usr/bin/env bash
# `kelv start -d` starts the real kelv-runtime detached and `kelv stop` stops it: the status texts
# of both, the printed process id being the runtime serving on its port, the runtime's own
# shutdown lines in the log file, the process gone, and a second stop finding nothing.
# Usage: start_stop.sh <kelv> <kelv-runtime>
source "$(dirname "$0")/lib.sh"
KELV=$1
RUNTIME=$2
e2e_setup
runtime_env
ln -s "$RUNTIME" "$KELV_HOME/bin/kelv-runtime"
log="$E2E_DIR/runtime.log"
e2e_own
export KELV_STOP_TIMEOUT=120  # the sanitizer build drains slowly

out=$("${AS_USER[@]}" "$KELV" start -d -l "$log") || fail "kelv start -d: status $? with: $out"
pid=$(sed -n 's/^Started kelv-runtime with process id: \([0-9][0-9]*\)$/\1/p' <<<"$out")
[ -n "$pid" ] || fail "kelv start -d printed: $out"
E2E_PIDS+=("$pid")
wait_http "http://127.0.0.1:$RUNTIME_PORT/kelv/health" || fail "no health answer on port $RUNTIME_PORT; log:
$(cat "$log")"
[ "$(cat "/proc/$pid/comm")" = kelv-runtime ] || fail "process $pid is $(cat "/proc/$pid/comm")"
[ "$(awk '/^Uid:/ {print $2}' "/proc/$pid/status")" = "$E2E_UID" ] || fail "process $pid runs as another uid"

out=$("${AS_USER[@]}" "$KELV" stop 2>&1) || fail "kelv stop: status $? with: $out"
expected="Found kelv-runtime (PID: $pid), sending stop signal...
Sent SIGINT to process $pid
Waiting for process to exit...
Successfully stopped kelv-runtime"
[ "$out" = "$expected" ] || fail "kelv stop printed:
$out
expected:
$expected"
wait_gone "$pid" 5 || fail "process $pid still runs after kelv stop"
[ "$(stat -c %a "$log")" = 600 ] || fail "the log file's mode is $(stat -c %a "$log")"
text=$(cat "$log")
expect_contains "runtime log" "$text" "Received CTRL-C, starting shutdown..."
expect_contains "runtime log" "$text" "Kelv runtime is shutdown"
curl -s -o /dev/null "http://127.0.0.1:$RUNTIME_PORT/kelv/health" && fail "the port still answers after the stop"

status=0
out=$("${AS_USER[@]}" "$KELV" stop 2>&1) || status=$?
[ "$status" = 1 ] || fail "a second kelv stop ended with status $status: $out"
expect_contains "second stop" "$out" "We couldn't find the process kelv-runtime"
echo "PASS: started detached as process $pid, served on port $RUNTIME_PORT, stopped"

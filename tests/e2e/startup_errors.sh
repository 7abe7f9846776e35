#!/usr/bin/env bash
# The runtime's start-up failures: a port that is taken and a missing KELV_HOME each end the run
# with their sentence written a single time; a second `kelv start -d` on the same home, whose
# runtime ends on the locked store, fails with the runtime's exit status and its last log lines
# while the first runtime keeps serving.
# Usage: startup_errors.sh KELV_RUNTIME KELV
source "$(dirname "$0")/lib.sh"
RUNTIME=$(realpath "$1") KELV=$(realpath "$2")
e2e_setup
runtime_env
python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); time.sleep(600)' "$RUNTIME_PORT" &
E2E_PIDS+=("$!")
disown "$!"
sleep 0.5

# run_case LABEL SENTENCE ENV...: the runtime's output holds "Unhandled error in Kelv-runtime: "
# and SENTENCE, ending the line, and SENTENCE nowhere else.
run_case() {
  local label=$1 sentence=$2 out
  shift 2
  out=$(cd "$E2E_DIR" && env "$@" timeout 300 "$RUNTIME" 2>&1) || true
  [ "$(sed -n 's/.*Unhandled error in Kelv-runtime: //p' <<<"$out")" = "$sentence" ] ||
    fail "$label: the error line is not the sentence once:
$out"
  [ "$(grep -oF -- "$sentence" <<<"$out" | wc -l)" = 1 ] || fail "$label: the sentence is written more than once:
$out"
}
run_case "a taken port" "cannot bind 127.0.0.1:$RUNTIME_PORT: Address already in use" KELV_HOME="$KELV_HOME"
run_case "no KELV_HOME" "Missing KELV_HOME env" -u KELV_HOME KELV_RUNTIME_PORT="$(free_port)"

# The second start (as the private uid, so that `kelv stop` sees only this test's runtimes).
ln -s "$RUNTIME" "$KELV_HOME/bin/kelv-runtime"
e2e_own
RUNTIME_PORT=$(free_port)
export KELV_RUNTIME_PORT=$RUNTIME_PORT KELV_STOP_TIMEOUT=120
said=$("${AS_USER[@]}" "$KELV" start -d -l "$E2E_DIR/first.log" 2>&1) || fail "the first kelv start -d: $said"
pid=$(sed -n 's/^Started kelv-runtime with process id: \([0-9][0-9]*\)$/\1/p' <<<"$said")
[ -n "$pid" ] || fail "the first kelv start -d printed: $said"
E2E_PIDS+=("$pid")
status=0
said=$("${AS_USER[@]}" "$KELV" start -d -l "$E2E_DIR/second.log" 2>&1) || status=$?
[ "$status" = 1 ] || fail "a second kelv start -d ended with status $status:
$said"
expect_contains "the second start" "$said" "ended before it answered http://127.0.0.1:$RUNTIME_PORT/kelv/health: exit status: 1"
expect_contains "the second start" "$said" "The last lines it wrote to $E2E_DIR/second.log:"
expect_contains "the second start" "$said" "the store is in use by another process"
grep -q "Started kelv-runtime" <<<"$said" && fail "the failed start printed a process id:
$said"
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$RUNTIME_PORT/kelv/health")" = 200 ] ||
  fail "the first runtime no longer answers"
said=$("${AS_USER[@]}" "$KELV" stop 2>&1) || fail "kelv stop: $said"
expect_contains "kelv stop" "$said" "Found kelv-runtime (PID: $pid)"
wait_gone "$pid" 60 || fail "kelv-runtime $pid still runs after kelv stop"
echo "PASS: each start-up failure says its cause once, and a second start fails with the runtime's end"

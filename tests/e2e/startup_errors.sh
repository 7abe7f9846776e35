#!/usr/bin/env bash
# The runtime's start-up and serving error chains say each cause once: a port that is taken and a
# missing KELV_HOME each end the run with their sentence written a single time.
# Usage: startup_errors.sh KELV_RUNTIME
source "$(dirname "$0")/lib.sh"
RUNTIME=$(realpath "$1")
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
echo "PASS: each start-up failure says its cause once"

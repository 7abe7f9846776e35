#!/usr/bin/env bash
# The C HTTP handler fixture (tests/fixtures/c-http) served by the real kelv-runtime: its greeting,
# a 1 MiB echo over HTTP/1.1 and HTTP/2, a chosen status, and a trap that ends only its own
# connection.
# Usage: c_http.sh <kelv-runtime> <kelv-e2e-store> <c-http.wasm>
source "$(dirname "$0")/lib.sh"
RUNTIME=$1
STORE=$2
e2e_setup
runtime_env
conn="rocksdb://$KELV_HOME/db-v2"
seed_http_app chttp "$3" '/c/*' ALL
start_runtime
wait_http "$base/c/" 300 || fail "/c/ does not answer; output:
$(tail -50 "$out")"

[ "$(curl -sS "$base/c/")" = "Hello from C" ] || fail "the greeting is [$(curl -sS "$base/c/")]"
head -c $((1024 * 1024)) /dev/urandom > "$E2E_DIR/body"
for proto in --http1.1 --http2-prior-knowledge; do
  got=$(curl -sS "$proto" --data-binary @"$E2E_DIR/body" -o "$E2E_DIR/echoed" -w '%{http_code}' "$base/c/echo") ||
    fail "$proto: /c/echo failed"
  [ "$got" = 200 ] || fail "$proto: /c/echo answered $got"
  cmp -s "$E2E_DIR/echoed" "$E2E_DIR/body" || fail "$proto: the echo differs ($(stat -c %s "$E2E_DIR/echoed") bytes)"
done
got=$(curl -sS -o /dev/null -w '%{http_code}' "$base/c/status/201")
[ "$got" = 201 ] || fail "/c/status/201 answered $got"
# A trap is the handler's failure: the HTTP/1.1 connection ends without an answer (curl: 52).
trap_status=0
curl -sS -o /dev/null "$base/c/trap" 2>/dev/null || trap_status=$?
[ "$trap_status" = 52 ] || fail "/c/trap: curl ended with $trap_status, not 52 (no answer)"
[ "$(curl -sS "$base/c/")" = "Hello from C" ] || fail "no greeting after the trap"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" = 0 ] || fail "kelv-runtime ended with status $status; output:
$(tail -50 "$out")"
echo "PASS: the C handler greets, echoes over both protocols, sets its status and traps alone"

#!/usr/bin/env bash
# Nothing acknowledged is lost at a stop: the real kelv-runtime serves a JavaScript component that
# prints "numbered line N" for /print?n=N, four clients send numbered requests, and SIGTERM
# arrives in the middle of the load. Afterwards the node database holds the line of every request
# that was answered, and the application's HTTP counter equals the number of answers.
# Usage: http_no_loss.sh <kelv-runtime> <kelv-e2e-store> <printer.wasm>
source "$(dirname "$0")/lib.sh"
RUNTIME=$1
STORE=$2
e2e_setup
runtime_env
conn="rocksdb://$KELV_HOME/db-v2"
# The application and its module as seed-cron leaves them; its cron row is then exchanged for an
# HTTP trigger on /print, and the region lists it, as a deploy of an HTTP application would.
seed_http_app printer "$3" '/print' GET
start_runtime
# The first request compiles the component (slow in the sanitizer build).
wait_http "$base/print?n=0" 300 || fail "/print does not answer; output:
$(tail -50 "$out")"

# Clients w = 1..4 send n = w, w+4, w+8, ... one after another and note each answer.
for w in 1 2 3 4; do
  (
    n=$w
    while :; do
      body=$(curl -s --max-time 30 "$base/print?n=$n" 2>/dev/null) || body=""
      [ "$body" = "ok $n" ] && echo "$n" >> "$E2E_DIR/answered.$w"
      n=$((n + 4))
    done
  ) &
  E2E_PIDS+=("$!")
done
# The stop comes under load: once the clients have had a dozen answers (a loaded machine answers
# a fresh instance of this component slowly, so a fixed time gave too few), with a ceiling that
# only stops a hung test.
for ((i = 0; i < 1200; i++)); do
  [ "$(cat "$E2E_DIR"/answered.* 2>/dev/null | wc -l)" -ge 12 ] && break
  sleep 0.1
done
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
for p in "${E2E_PIDS[@]:1}"; do kill "$p" 2>/dev/null || true; done
wait 2>/dev/null || true
[ "$status" = 0 ] || fail "kelv-runtime ended with status $status; output:
$(tail -50 "$out")"
expect_contains "runtime output" "$(cat "$out")" "Kelv runtime is shutdown"

cat "$E2E_DIR"/answered.* | sort -u > "$E2E_DIR/answered"
answered=$(($(wc -l < "$E2E_DIR/answered") + 1))  # with the first request, n=0
[ "$answered" -ge 10 ] || fail "only $answered requests were answered before the stop"
"$STORE" values node "$conn" "SELECT VALUE body FROM log WHERE app_id_short = 'o:p:printer';" 2>/dev/null |
  grep -o "numbered line [0-9]*" | awk '{print $3}' | sort -u > "$E2E_DIR/stored"
missing=$( (echo 0; cat "$E2E_DIR/answered") | sort -u | comm -23 - "$E2E_DIR/stored" | head -20)
[ -z "$missing" ] || fail "answered requests without their line in the node database: $missing"
counter=$("$STORE" values app "$conn" "SELECT VALUE invocations FROM application_counter;" 2>/dev/null)
[ "$counter" = "$answered" ] || fail "the HTTP counter is [$counter], $answered requests were answered"
echo "PASS: $answered requests answered, each line stored, the counter equal"

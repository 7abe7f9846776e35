#!/usr/bin/env bash
# Streamed answers through the real kelv-runtime, over curl's HTTP/1.1 and HTTP/2 (prior
# knowledge): a JavaScript component sends 4 MiB as it writes them and echoes 10 MiB as it reads
# them; requests on one kept-alive connection are counted one by one, over both protocols. After
# the stop the application's HTTP counter equals the number of requests it answered, and its
# egress holds at least the bytes of the large bodies.
# Usage: http_stream.sh <kelv-runtime> <kelv-e2e-store> <streamer.wasm>
source "$(dirname "$0")/lib.sh"
RUNTIME=$1
STORE=$2
e2e_setup
runtime_env
conn="rocksdb://$KELV_HOME/db-v2"
# The application as a deploy of an HTTP application leaves it (see http_no_loss.sh).
seed_http_app streamer "$3" '/stream/*' ALL
start_runtime
# The first request compiles the component (slow in the sanitizer build).
wait_http "$base/stream/warm" 300 || fail "/stream/warm does not answer; output:
$(tail -50 "$out")"
requests=1

python3 -c 'import sys; sys.stdout.buffer.write(bytes(97 + i % 26 for i in range(4096)) * 1024)' > "$E2E_DIR/four"
head -c $((10 * 1024 * 1024)) /dev/urandom > "$E2E_DIR/ten"
keep_alive=5
for proto in --http1.1 --http2-prior-knowledge; do
  got=$(curl -sS "$proto" -D "$E2E_DIR/head" -o "$E2E_DIR/got" -w '%{http_code} %{http_version}' "$base/stream/bytes") ||
    fail "$proto: /stream/bytes failed"
  requests=$((requests + 1))
  case "$proto" in
    --http1.1) [ "$got" = "200 1.1" ] || fail "$proto: /stream/bytes answered $got"
      # No length was declared: the body went chunked as it was written.
      grep -qi '^transfer-encoding: chunked' "$E2E_DIR/head" || fail "$proto: not chunked: $(cat "$E2E_DIR/head")" ;;
    *) [ "$got" = "200 2" ] || fail "$proto: /stream/bytes answered $got" ;;
  esac
  cmp -s "$E2E_DIR/got" "$E2E_DIR/four" || fail "$proto: the 4 MiB body differs ($(stat -c %s "$E2E_DIR/got") bytes)"

  got=$(curl -sS "$proto" --data-binary @"$E2E_DIR/ten" -H 'content-type: application/octet-stream' \
    -o "$E2E_DIR/echoed" -w '%{http_code}' "$base/stream/echo") || fail "$proto: /stream/echo failed"
  requests=$((requests + 1))
  [ "$got" = 200 ] || fail "$proto: /stream/echo answered $got"
  cmp -s "$E2E_DIR/echoed" "$E2E_DIR/ten" || fail "$proto: the 10 MiB echo differs ($(stat -c %s "$E2E_DIR/echoed") bytes)"

  # Several requests on one connection: each is counted. curl 7.88 gives up on a reused HTTP/2
  # prior-knowledge connection before it sends the second request (its own fault), so nghttp2's
  # client, which sends every request of its command line on one connection, asks over HTTP/2.
  if [ "$proto" = --http1.1 ]; then
    args=()
    for ((i = 1; i <= keep_alive; i++)); do args+=(-o "$E2E_DIR/k$i" "$base/stream/k$i"); done
    connects=$(curl -sS "$proto" -w '%{num_connects} ' "${args[@]}") || fail "$proto: the kept-alive requests failed"
    [ "$(echo $connects | awk '{s = 0; for (i = 1; i <= NF; i++) s += $i; print s}')" = 1 ] || fail "$proto: connections opened per request: $connects"
    for ((i = 1; i <= keep_alive; i++)); do
      [ "$(cat "$E2E_DIR/k$i")" = "ok /stream/k$i" ] || fail "$proto: request $i answered $(cat "$E2E_DIR/k$i")"
    done
  else
    args=()
    for ((i = 1; i <= keep_alive; i++)); do args+=("$base/stream/h$i"); done
    nghttp -v "${args[@]}" > "$E2E_DIR/h2" 2>&1 || fail "$proto: the requests on one connection failed: $(tail -20 "$E2E_DIR/h2")"
    # -v shows each connection it opens once.
    [ "$(grep -c 'Connected' "$E2E_DIR/h2")" = 1 ] || fail "$proto: not one connection: $(grep Connected "$E2E_DIR/h2")"
    for ((i = 1; i <= keep_alive; i++)); do
      grep -q "ok /stream/h$i" "$E2E_DIR/h2" || fail "$proto: request $i was not answered: $(tail -20 "$E2E_DIR/h2")"
    done
  fi
  requests=$((requests + keep_alive))
done

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" = 0 ] || fail "kelv-runtime ended with status $status; output:
$(tail -50 "$out")"
counter=$("$STORE" values app "$conn" "SELECT VALUE invocations FROM application_counter;" 2>/dev/null)
[ "$counter" = "$requests" ] || fail "the HTTP counter is [$counter], $requests requests were answered"
egress=$("$STORE" values app "$conn" "SELECT VALUE egress_b FROM application_counter;" 2>/dev/null)
large=$((2 * (4 * 1024 * 1024 + 10 * 1024 * 1024)))
[ -n "$egress" ] && [ "$egress" -ge "$large" ] || fail "the egress is [$egress], below the $large bytes of the large bodies"
echo "PASS: streamed 4 MiB and echoed 10 MiB over both protocols; $requests requests counted"

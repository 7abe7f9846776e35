#!/usr/bin/env bash
# The whole road a user takes, through the real programs:
#   1. `kelv new` makes a project from the repository's JavaScript HTTP template, its questions
#      answered on a terminal of its own;
#   2. `kelv deploy` builds it (componentize-js through jco) and sends it to a kelv-runtime started
#      here with a home of its own; the runtime answers on the new route;
#   3. a cron project (a WASI command built by clang, made a component by jco) is deployed the same way and runs every
#      ten seconds (the shortest delay the local organisation's plan allows);
#   4. after a SIGTERM the stores hold what happened: the job's output lines in the node database,
#      its runs and counters, and the HTTP counter, in the application database.
# Usage: road.sh KELV KELV_RUNTIME KELV_E2E_STORE SOURCE_DIR NPM_BIN_DIR CLANG
source "$(dirname "$0")/lib.sh"
KELV=$(realpath "$1") RUNTIME=$(realpath "$2") STORE=$(realpath "$3") SRC=$(realpath "$4") NPM_BIN=$(realpath "$5") CLANG=$6
e2e_setup
runtime_env
export PATH="$NPM_BIN:$PATH" NO_COLOR=1
export KELV_RUNTIME_LOAD_BACKGROUND_WORK_EVERY_X_SECOND=1 KELV_RUNTIME_CLEAN_UP_BACKGROUND_WORK_EVERY_X_SECOND=1
conn="rocksdb://$KELV_HOME/db-v2"
# The repository's templates are the default templates of this home.
mkdir -p "$KELV_HOME/templates"
cp -r "$SRC/templates/http-js" "$KELV_HOME/templates/"

out="$E2E_DIR/runtime.out"
(cd "$KELV_HOME" && exec "$RUNTIME") > "$out" 2>&1 &
pid=$!
E2E_PIDS+=("$pid")
wait_http "http://127.0.0.1:$RUNTIME_PORT/kelv/health" || fail "no health answer; output:
$(cat "$out")"

# 1. kelv new, on a private tmux server that inherits this environment.
sock="kelv-road-$$"
tmux_() { tmux -L "$sock" "$@"; }
trap 'tmux_ kill-server 2>/dev/null || true; e2e_cleanup' EXIT
pane="$E2E_DIR/new.pane"
tmux_ new-session -d -x 200 -y 50 -c "$E2E_DIR" \
  "read _go; '$KELV' new http-js -n hello -p '$E2E_DIR'; echo \"__status=\$?\" > '$E2E_DIR/new.status'; sleep 60"
tmux_ pipe-pane -o "cat >> '$pane'"
tmux_ send-keys Enter
answer() {  # answer PROMPT-TEXT KEYS...
  local text=$1 i
  shift
  for ((i = 0; i < 1200; i++)); do
    grep -qF "$text" "$pane" 2>/dev/null && { tmux_ send-keys "$@"; return 0; }
    sleep 0.1
  done
  fail "kelv new never asked \"$text\"; terminal:
$(cat "$pane" 2>/dev/null)"
}
answer "Organization that owns the component" Enter
answer "Organization that owns the component" Enter
answer "Text the component answers with" Enter
answer "Package name" hello Enter
answer "HTTP path the component serves" Enter
answer "OPTIONS" 1 Enter
for ((i = 0; i < 1200; i++)); do [ -s "$E2E_DIR/new.status" ] && break; sleep 0.1; done
[ "$(cat "$E2E_DIR/new.status" 2>/dev/null)" = "__status=0" ] || fail "kelv new did not succeed; terminal:
$(cat "$pane")"
proj="$E2E_DIR/hello"
for f in component.toml application.toml src/index.js; do
  [ -f "$proj/$f" ] || fail "kelv new left no $f; terminal:
$(cat "$pane")"
done
method=$(sed -n 's/^method = "\(.*\)"/\1/p' "$proj/application.toml")
[ -n "$method" ] || fail "no method in the rendered application.toml:
$(cat "$proj/application.toml")"

# 2. kelv deploy of the new project, then its route answers. The runtime's host variable is also
#    the command line's --host (which would mean a remote runtime and a sign-in): not given to kelv.
(cd "$proj" && env -u KELV_RUNTIME_HOST "$KELV" deploy) > "$E2E_DIR/deploy.out" 2>&1 || fail "kelv deploy failed:
$(cat "$E2E_DIR/deploy.out")
--- runtime:
$(tail -40 "$out")"
url=$(grep -o "HTTP \[$method\] http://127.0.0.1:$RUNTIME_PORT/[^ ]*" "$E2E_DIR/deploy.out" | head -1 | cut -d' ' -f3)
[ -n "$url" ] || fail "no HTTP line with the runtime's address:
$(cat "$E2E_DIR/deploy.out")"
answered=0 body=""
for ((i = 0; i < 600 && answered < 5; i++)); do
  body=$(curl -sS -X "$method" "$url" 2>/dev/null || true)
  if [ "$body" = "Hello, world!" ]; then answered=$((answered + 1)); else sleep 0.1; fi
done
[ "$answered" = 5 ] || fail "the new route answered '$body'; runtime:
$(tail -40 "$out")"

# 3. A cron project deployed by kelv deploy.
cron="$E2E_DIR/ticker"
mkdir -p "$cron"
cp "$SRC/tests/e2e/fixtures/ticker.c" "$cron/"
cat > "$cron/component.toml" <<TOML
name = "ticker"
version = "0.1.0"

[build.dev]
build = "mkdir -p target && $CLANG --target=wasm32-wasi --sysroot=/usr -O1 -o target/core.wasm ticker.c && jco new target/core.wasm --wasi-command -o target/ticker.wasm"
wasm_path = "target/ticker.wasm"
TOML
cat > "$cron/application.toml" <<TOML
name = "ticker"
component_target = "ticker:0.1.0"

[[trigger]]
type = "cron"
schedule = "*/10 * * * * *"
timeout = 60
TOML
(cd "$cron" && env -u KELV_RUNTIME_HOST "$KELV" deploy) > "$E2E_DIR/cron-deploy.out" 2>&1 || fail "kelv deploy of the cron project failed:
$(cat "$E2E_DIR/cron-deploy.out")
--- runtime:
$(tail -40 "$out")"
for ((i = 0; i < 1200; i++)); do
  [ "$(grep -c "tick end" "$out" || true)" -ge 1 ] && break
  sleep 0.1
done
[ "$(grep -c "tick end" "$out" || true)" -ge 1 ] || fail "the cron job did not run; runtime:
$(tail -60 "$out")"

# 4. Stop, then read the stores.
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" = 0 ] || fail "kelv-runtime ended with status $status; output:
$(tail -50 "$out")"
expect_contains "runtime output" "$(cat "$out")" "Kelv runtime is shutdown"

runs=$("$STORE" count app "$conn" "cronjob_history WHERE success = true AND exit_code = 0") || fail "reading the history"
[ "$runs" -ge 1 ] || fail "$runs successful cron runs recorded"
bodies=$("$STORE" values node "$conn" "SELECT VALUE body FROM log;") || fail "reading the logs"
ends=$(grep -o "tick end" <<<"$bodies" | wc -l)
[ "$ends" -ge "$runs" ] || fail "the node database holds $ends \"tick end\" lines for $runs runs"
cron_counter=$("$STORE" values app "$conn" "SELECT VALUE invocations FROM application_cronjob_counter;")
[ "$cron_counter" = "$runs" ] || fail "the cron counter is [$cron_counter] for $runs runs"
http_counter=$("$STORE" values app "$conn" "SELECT VALUE invocations FROM application_counter;")
[ "$http_counter" -ge "$answered" ] || fail "the HTTP counter is [$http_counter] after $answered answers"
echo "PASS: new project deployed and answering ($answered answers, counter $http_counter); $runs cron runs with their lines and counter"

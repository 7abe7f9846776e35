#!/usr/bin/env bash
# The README's "Getting started", command by command and in order, in a fresh home: the commands
# are read from the README itself, so the section and this test cannot drift apart. It runs in a
# private network and process namespace, so the README's fixed addresses (127.0.0.1:3000) are
# free and `kelv stop` sees no runtime of another test. A second runtime started by another
# program (this script) must still run after `kelv stop`.
#
# Usage: getting_started.sh KELV KELV_RUNTIME SOURCE_DIR
if [ -z "${KELV_E2E_NAMESPACED:-}" ]; then
  export KELV_E2E_NAMESPACED=1
  command -v unshare > /dev/null || { echo "FAIL: unshare (util-linux) is missing" >&2; exit 1; }
  user=()
  [ "$(id -u)" -eq 0 ] || user=(--user --map-root-user)
  exec unshare "${user[@]}" --net --pid --fork --mount-proc bash "$0" "$@"
fi
source "$(dirname "$0")/lib.sh"
KELV=$(realpath "$1") RUNTIME=$(realpath "$2") SRC=$(realpath "$3")
for tool in curl tmux ip; do
  command -v "$tool" > /dev/null || fail "missing tool: $tool (scripts/setup installs it)"
done
ip link set lo up || fail "cannot bring up the loopback of the private network"
e2e_setup
server="kelv-getting-started-$$"
t() { tmux -L "$server" -f /dev/null "$@"; }
trap 't kill-server 2>/dev/null || true; e2e_cleanup' EXIT

# A fresh home: nothing of the runtime's or the tool's settings comes from outside.
unset KELV_HOME KELV_CUSTOM_USER_HOME NOTIFY_SOCKET JWT_DECODING_KEY
for v in $(env | sed -n 's/^\(KELV_RUNTIME_[A-Z_]*\)=.*/\1/p'); do unset "$v"; done
rm -rf "$HOME" && mkdir -p "$HOME"
export NO_COLOR=1

# The checkout as the README sees it: the built programs in build/release/bin, the templates and
# the npm tools of scripts/setup.
checkout=$E2E_DIR/checkout
mkdir -p "$checkout/build/release/bin" "$checkout/tests/tools"
ln -s "$KELV" "$checkout/build/release/bin/kelv"
ln -s "$RUNTIME" "$checkout/build/release/bin/kelv-runtime"
ln -s "$SRC/templates" "$checkout/templates"
ln -s "$SRC/tests/tools/node_modules" "$checkout/tests/tools/node_modules"
cd "$checkout"

# The commands of the section's sh block, in order.
mapfile -t commands < <(awk '/^## Getting started/ {in_section = 1; next} /^## / {in_section = 0}
  in_section && /^```sh/ {in_block = 1; next} in_block && /^```/ {in_block = 0} in_block && NF' "$SRC/README.md")
expected=("export KELV_HOME=" "mkdir -p" "kelv template install" "kelv new" "kelv start -d -l" "cd hello && kelv deploy"
  "curl " "kelv watch" "kelv stop" "tail ")
[ "${#commands[@]}" = "${#expected[@]}" ] || fail "the README's Getting started has ${#commands[@]} commands, this test knows ${#expected[@]}:
$(printf '%s\n' "${commands[@]}")"
step=0
# next_command: the next README command in $cmd, checked to be the one this step expects.
next_command() {
  cmd=${commands[$step]}
  case "$cmd" in
    "${expected[$step]}"*) ;;
    *) fail "README command $((step + 1)) is '$cmd', expected one beginning with '${expected[$step]}'" ;;
  esac
  step=$((step + 1))
  note "$cmd"
}
# run: the command in this shell (its cd and exports stay, as in the user's shell); its standard
# output in $said (standard error apart: curl's progress meter is shown only off a terminal); it
# must exit 0.
run() {
  local status=0
  eval "$cmd" > "$E2E_DIR/said" 2> "$E2E_DIR/said.err" || status=$?
  said=$(cat "$E2E_DIR/said")
  [ "$status" = 0 ] || fail "'$cmd' ended with status $status:
$said
$(cat "$E2E_DIR/said.err")"
}
# on_terminal NAME: the command on a terminal of its own (it asks questions, or runs until Ctrl+C),
# from the current folder with the current environment; its output in $E2E_DIR/NAME.pane.
on_terminal() {
  local name=$1
  t new-session -d -s "$name" -x 200 -y 50 -c "$PWD" \
    "read _go; trap true INT; $cmd; echo \"__status=\$?\" > '$E2E_DIR/$name.status'; sleep 300"
  t pipe-pane -t "$name" -o "cat >> '$E2E_DIR/$name.pane'"
  t send-keys -t "$name" Enter
}
pane() { tr -d '\r' < "$E2E_DIR/$1.pane" 2>/dev/null || true; }
# answer NAME PROMPT KEYS...: once the terminal shows PROMPT, types KEYS.
answer() {
  local name=$1 text=$2 i
  shift 2
  for ((i = 0; i < 1200; i++)); do
    pane "$name" | grep -qF "$text" && { t send-keys -t "$name" "$@"; return 0; }
    sleep 0.1
  done
  fail "'$cmd' never asked \"$text\"; terminal:
$(pane "$name")"
}
# ended NAME: the status of the command on terminal NAME once it has ended.
ended() {
  local i
  for ((i = 0; i < 3000; i++)); do
    [ -s "$E2E_DIR/$1.status" ] && { sed 's/^__status=//' "$E2E_DIR/$1.status"; return 0; }
    sleep 0.1
  done
  fail "'$cmd' did not end; terminal:
$(pane "$1")"
}

# 1, 2. The programs on PATH through KELV_HOME.
next_command
run
[ "$KELV_HOME" = "$HOME/.kelv" ] || fail "KELV_HOME is '$KELV_HOME'"
next_command
run
[ "$(command -v kelv)" = "$HOME/.kelv/bin/kelv" ] || fail "kelv on PATH is '$(command -v kelv)'"
[ -x "$KELV_HOME/bin/kelv-runtime" ] || fail "no kelv-runtime in $KELV_HOME/bin"

# 3. The bundled template.
next_command
run
list=$(kelv template list 2>&1) || fail "kelv template list: $list"
expect_contains "kelv template list" "$list" "http-js"

# 4. kelv new, its questions answered on the terminal as the README says.
next_command
on_terminal new
answer new "Organization that owns the component" Enter
answer new "Organization that owns the component" Enter
answer new "Text the component answers with" Enter
answer new "Package name" hello Enter
answer new "HTTP path the component serves" /hello Enter
answer new "OPTIONS" 1 Enter
[ "$(ended new)" = 0 ] || fail "'$cmd' failed; terminal:
$(pane new)"
for f in component.toml application.toml src/index.js; do
  [ -f "hello/$f" ] || fail "kelv new left no hello/$f; terminal:
$(pane new)"
done
grep -q '^method = "GET"' hello/application.toml || fail "the answer 1 is not GET:
$(cat hello/application.toml)"

# 5. The runtime, detached, its console in the log file; the command returns once it answers.
next_command
run
pid=$(sed -n 's/^Started kelv-runtime with process id: \([0-9][0-9]*\)$/\1/p' <<<"$said")
[ -n "$pid" ] || fail "'$cmd' printed: $said"
E2E_PIDS+=("$pid")
log=$HOME/kelv-runtime.log
[ "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:3000/kelv/health)" = 200 ] ||
  fail "no health answer right after '$cmd'; log:
$(tail -30 "$log")"

# 6. The deploy, from the project's folder.
next_command
run
expect_contains "kelv deploy" "$said" "Kelv deploy pipeline was successful"
expect_contains "kelv deploy" "$said" "HTTP [GET] http://127.0.0.1:3000/hello"
[ "$(basename "$PWD")" = hello ] || fail "the deploy's cd left the shell in $PWD"

# 7. The route answers (it is picked up shortly after the deploy).
next_command
answers http://127.0.0.1:3000/hello "Hello, world!" || fail "the route never answered; it said '$(eval "$cmd" 2>&1)'"
run
[ "$said" = "Hello, world!" ] || fail "'$cmd' printed '$said'"

# 8. kelv watch deploys once, then Ctrl+C ends it with status 0.
next_command
on_terminal watch
for ((i = 0; i < 3000; i++)); do
  pane watch | grep -q "Kelv deploy pipeline was successful" && break
  sleep 0.1
done
pane watch | grep -q "Kelv deploy pipeline was successful" || fail "kelv watch did not deploy; terminal:
$(pane watch)"
t send-keys -t watch C-c
[ "$(ended watch)" = 0 ] || fail "kelv watch did not end with 0 after Ctrl+C; terminal:
$(pane watch)"

# 9. A runtime another program started (its own home and ports) must outlive `kelv stop`.
other_home=$E2E_DIR/other-home
mkdir -p "$other_home/.kelv"
(cd "$other_home/.kelv" && exec env HOME="$other_home" KELV_HOME="$other_home/.kelv" KELV_RUNTIME_PORT=3001 \
  KELV_RUNTIME_TELEMETRY_TRACES_ENDPOINT=http://127.0.0.1:4417 KELV_RUNTIME_TELEMETRY_LOGS_ENDPOINT=http://127.0.0.1:4417 \
  KELV_RUNTIME_TELEMETRY_METRICS_ENDPOINT=http://127.0.0.1:4417 "$RUNTIME") > "$E2E_DIR/other.out" 2>&1 &
other=$!
E2E_PIDS+=("$other")
wait_http http://127.0.0.1:3001/kelv/health || fail "the other runtime gave no health answer:
$(cat "$E2E_DIR/other.out")"
next_command
export KELV_STOP_TIMEOUT=120  # the sanitizer build drains slowly
run
stopped="Found kelv-runtime (PID: $pid), sending stop signal...
Sent SIGINT to process $pid
Waiting for process to exit...
Successfully stopped kelv-runtime"
[ "$said" = "Left kelv-runtime (PID: $other) running: \`kelv start\` did not start it
$stopped" ] || fail "'$cmd' printed:
$said"
wait_gone "$pid" 30 || fail "kelv-runtime $pid still runs after kelv stop"
kill -0 "$other" 2>/dev/null || fail "kelv stop ended the runtime another program started:
$(tail -20 "$E2E_DIR/other.out")"
[ "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:3001/kelv/health)" = 200 ] ||
  fail "the other runtime no longer answers after kelv stop"

# 10. The log file holds the runtime's console to its end.
next_command
run
text=$(cat "$log")
for line in "Http server listening on: http://127.0.0.1:3000" "Kelv runtime is shutdown"; do
  expect_contains "the runtime's log" "$text" "$line"
done
expect_contains "'$cmd'" "$said" "Kelv runtime is shutdown"
kill -INT "$other"
wait_gone "$other" 60 || fail "the other runtime did not end on SIGINT"
echo "PASS: the ${#commands[@]} Getting started commands, in order, in a fresh home"

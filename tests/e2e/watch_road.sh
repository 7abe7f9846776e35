#!/usr/bin/env bash
# `kelv watch` through the real programs: on a terminal of its own (a private tmux server) it
# deploys an HTTP component project to a kelv-runtime started here, then each save of the source
# (a temporary file renamed over it, `sed -i`) prints one "Updated"/"Execute" pair and redeploys,
# and the route gives the new answer. Ctrl+C ends it with status 0.
#
# Usage: watch_road.sh KELV KELV_RUNTIME SOURCE_DIR JCO (absolute paths). Not registered with CTest
# yet: under the whole suite a save was once not redeployed within the ceiling, not yet explained.
set -euo pipefail
kelv=$1 runtime=$2 src=$3 jco=$4
for tool in curl python3 tmux "$jco"; do
  command -v "$tool" > /dev/null || { echo "missing tool: $tool (scripts/setup installs it)"; exit 1; }
done

work=$(mktemp -d)
server="kelv-watch-e2e-$$"
runtime_pid=
cleanup() {
  tmux -L "$server" kill-server 2> /dev/null || true
  if [ -n "$runtime_pid" ]; then kill -INT "$runtime_pid" 2> /dev/null || true; wait "$runtime_pid" 2> /dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export HOME=$work/user KELV_HOME=$work/home KELV_RUNTIME_PORT=$port NO_COLOR=1 KELV_E2E_JCO=$jco
mkdir -p "$HOME" "$KELV_HOME"

# The project: the minimal HTTP handler, made a component by its build command.
proj=$work/hello
source "$src/tests/e2e/lib.sh"
hello_project "$proj" "$src"

"$runtime" > "$work/runtime.log" 2>&1 &
runtime_pid=$!
for _ in $(seq 1 300); do
  if curl -fsS "http://127.0.0.1:$port/kelv/health" > /dev/null 2>&1; then break; fi
  if ! kill -0 "$runtime_pid" 2> /dev/null; then echo "kelv-runtime ended:"; cat "$work/runtime.log"; exit 1; fi
  sleep 0.2
done

# The watcher on its own terminal; the shell catches SIGINT so that it records the status.
script="cd '$proj' && trap true INT && '$kelv' watch; echo \"__status=\$?\" > '$work/status'; sleep 120"
tmux -L "$server" -f /dev/null new-session -d -s w -x 200 -y 50 sh -c "$script"
pane() { tmux -L "$server" capture-pane -p -S -2000 -t w; }
fail() { echo "$1"; cat "$work/status" 2>/dev/null || true; echo "--- terminal:"; pane; echo "--- runtime:"; tail -30 "$work/runtime.log"; exit 1; }

url="http://127.0.0.1:$port/hello"
answer_is() {
  for _ in $(seq 1 ${E2E_TRIES:-600}); do
    [ "$(curl -sS "$url" 2> /dev/null || true)" = "$1" ] && return 0
    sleep 0.2
  done
  return 1
}
answer_is "Hello, world!" || fail "the first deploy never answered"
pane | grep -qF "Kelv watcher for: \"$proj\"" || fail "no watcher line"

# Save 1: a temporary file renamed over the source, as editors do.
sed 's/Hello, world!/Howdy, world!/' "$proj/minimal.wat" > "$proj/.minimal.wat.tmp"
mv "$proj/.minimal.wat.tmp" "$proj/minimal.wat"
answer_is "Howdy, world!" || fail "the rename was not redeployed"
# Save 2: sed -i (its own temporary file, then a rename), to a text not deployed before.
sed -i 's/Howdy, world!/Salut, world!/' "$proj/minimal.wat"
answer_is "Salut, world!" || fail "sed -i was not redeployed"
sleep 2
updated=$(pane | grep -c "^Updated \"$proj/minimal.wat\"" || true)
[ "$updated" = 2 ] || fail "expected one Updated line per save, saw $updated"
[ "$(pane | grep -c '^Execute ' || true)" = 2 ] || fail "expected one Execute line per save"

tmux -L "$server" send-keys -t w C-c
for _ in $(seq 1 150); do [ -f "$work/status" ] && break; sleep 0.2; done
[ "$(cat "$work/status" 2> /dev/null)" = "__status=0" ] || fail "Ctrl+C did not end the watcher with status 0"
echo "PASS: deployed once, redeployed once per save, ended by Ctrl+C"

#!/usr/bin/env bash
# `kelv watch` through the real programs, to a kelv-runtime started by `kelv start -d` on free ports
# with a home of its own. On terminals of a private tmux server:
#   1. in the C HTTP project (a git repository), the watcher deploys it; then each kind of save of
#      main.c — a temporary file renamed over it, `sed -i`, `git checkout -- main.c` — prints one
#      "Updated"/"Execute" pair per changed path (main.c once; git's rewrite of .git/index is a
#      changed path of its own, as only the final name decides what is hidden) and redeploys once,
#      and the route gives the new answer;
#   2. in the JavaScript project, one edit of the handler does the same;
#   3. Ctrl+C ends each watcher with status 0, and no run is left behind.
#
# Usage: watch_road.sh KELV KELV_RUNTIME SOURCE_DIR JCO (the tools of scripts/setup on PATH)
source "$(dirname "$0")/lib.sh"
KELV=$(realpath "$1") RUNTIME=$(realpath "$2") SRC=$(realpath "$3") JCO=$(realpath "$4")
for tool in curl git python3 tmux clang-19; do
  command -v "$tool" > /dev/null || fail "missing tool: $tool (scripts/setup installs it)"
done
e2e_setup
runtime_env
export NO_COLOR=1 KELV_E2E_JCO=$JCO PATH="$(dirname "$JCO"):$PATH"
server="kelv-watch-e2e-$$"
t() { tmux -L "$server" -f /dev/null "$@"; }
trap 't kill-server 2>/dev/null || true; e2e_cleanup' EXIT

c=$E2E_DIR/c js=$E2E_DIR/js
c_http_project "$c" "$SRC"
js_http_project "$js" "$SRC"
# The folder changes hands below (e2e_own): git is told that it may work in it.
g() { git -C "$c" -c safe.directory="$c" -c user.name=e2e -c user.email=e2e@localhost "$@"; }
g init -q
g add main.c
g commit -qm "the handler"
e2e_own
start_detached

# watch NAME DIR: `kelv watch` in DIR on session NAME; its raw output in $E2E_DIR/NAME.pane, its
# status in $E2E_DIR/NAME.status. The shell catches SIGINT so that it records the status.
watch() {
  local name=$1 dir=$2
  t new-session -d -s "$name" -x 200 -y 50 -c "$dir" \
    "read _go; trap true INT; env -u KELV_RUNTIME_HOST '$KELV' watch; echo \"__status=\$?\" > '$E2E_DIR/$name.status'; cd /; sleep 120"
  t pipe-pane -t "$name" -o "cat >> '$E2E_DIR/$name.pane'"
  t send-keys -t "$name" Enter
}
pane() { tr -d '\r' < "$E2E_DIR/$1.pane" 2>/dev/null || true; }
count() { pane "$1" | grep -c "$2" || true; }  # count NAME REGEX
evidence() {
  echo "--- terminal $1:"
  pane "$1"
  echo "--- runtime:"
  tail -30 "$log"
}
# saved NAME URL TEXT N: the route answers TEXT and the watcher has finished N deploys.
saved() {
  local name=$1 url=$2 text=$3 n=$4 i
  answers "$url" "$text" || fail "$url never answered '$text'; $(evidence "$name")"
  for ((i = 0; i < 600; i++)); do
    [ "$(count "$name" 'Kelv deploy pipeline was successful')" -ge "$n" ] && return 0
    sleep 0.1
  done
  fail "deploy $n never finished; $(evidence "$name")"
}
# pairs NAME FILE N: N "Updated" lines for FILE, each followed by its "Execute" line, N+1 deploys
# in all (the first when the watcher starts), none failed.
pairs() {
  local name=$1 file=$2 n=$3 text
  text=$(pane "$name")
  [ "$(grep -c "^Updated \"$file\"$" <<<"$text" || true)" = "$n" ] || fail "expected $n Updated lines for $file; $(evidence "$name")"
  python3 - "$text" <<'PY' || fail "an Updated line without its Execute line; $(evidence "$name")"
import sys
lines = sys.argv[1].split("\n")
ok = all(i + 1 < len(lines) and lines[i + 1].startswith("Execute ") for i, l in enumerate(lines) if l.startswith("Updated "))
ok = ok and sum(l.startswith("Updated ") for l in lines) == sum(l.startswith("Execute ") for l in lines)
sys.exit(0 if ok else 1)
PY
  [ "$(grep -c 'Kelv deploy pipeline was successful' <<<"$text" || true)" = "$((n + 1))" ] ||
    fail "expected $((n + 1)) deploys; $(evidence "$name")"
  ! grep -q "Failure execution of command" <<<"$text" || fail "a run failed; $(evidence "$name")"
}
# stopped NAME DIR: Ctrl+C ends the watcher with status 0, and none of its runs is left.
stopped() {
  local name=$1 i
  t send-keys -t "$name" C-c
  for ((i = 0; i < 300; i++)); do [ -s "$E2E_DIR/$name.status" ] && break; sleep 0.1; done
  [ "$(cat "$E2E_DIR/$name.status" 2>/dev/null)" = "__status=0" ] || fail "Ctrl+C did not end the watcher with status 0; $(evidence "$name")"
  # The runs work in the project folder: none may be left there.
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/cwd" 2>/dev/null)" != "$2" ] || fail "run $(basename "$p") outlived its watcher: $(tr '\0' ' ' < "$p/cmdline")"
  done
}

# 1. The C project: three kinds of save.
watch c "$c"
saved c "$base/c" "Hello from C" 1
expect_contains "the C watcher" "$(pane c)" "Kelv watcher for: \"$c\""
sed 's/Hello from C/Howdy from C/' "$c/main.c" > "$c/.main.c.swp"
mv "$c/.main.c.swp" "$c/main.c"
saved c "$base/c" "Howdy from C" 2
sed -i 's/Howdy from C/Salut from C/' "$c/main.c"
saved c "$base/c" "Salut from C" 3
g checkout -- main.c
saved c "$base/c" "Hello from C" 4

# 2. The JavaScript project: one edit of its handler.
watch js "$js"
saved js "$base/js" "Hello, world!" 1
sed -i 's/Hello, world!/Hello from JS!/' "$js/src/index.js"
saved js "$base/js" "Hello from JS!" 2

# Counted after the last save of both, so that a run retriggered by a build's own writes shows.
pairs c "$c/main.c" 3
pairs js "$js/src/index.js" 1
stopped c "$c"
stopped js "$js"
stop_detached
echo "PASS: C project redeployed once per save (rename, sed -i, git checkout), JavaScript project once per edit, both ended by Ctrl+C"

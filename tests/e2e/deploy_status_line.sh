#!/usr/bin/env bash
# The deploy pipeline's status line on a real terminal. Under tmux (a private server of its own),
# `kelv deploy --target-folder` draws "[k/N] Step 0.1s" under its log lines and clears it at the
# end; with NO_COLOR the line carries no colour; without a terminal nothing of it is written.
# The target-folder road needs neither an account nor a runtime.
#
# Usage: deploy_status_line.sh KELV SOURCE_DIR JCO
set -euo pipefail
kelv=$1 src=$2 jco=$3
for tool in tmux python3 "$jco"; do
  command -v "$tool" > /dev/null || { echo "missing tool: $tool (scripts/setup installs it)"; exit 1; }
done

work=$(mktemp -d)
server=kelv-status-line-$$
t() { tmux -L "$server" -f /dev/null "$@"; }
cleanup() {
  t kill-server 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work/user KELV_HOME=$work/home KELV_E2E_JCO=$jco
unset NO_COLOR CLICOLOR CLICOLOR_FORCE KELV_LOG
mkdir -p "$HOME" "$KELV_HOME"

# The project: the minimal HTTP handler, made a component by the build command itself.
proj=$work/hello
source "$src/tests/e2e/lib.sh"
hello_project "$proj" "$src"

# Runs the deploy in a tmux pane of 200x50; the pane's raw output goes to $work/NAME.pane, the
# screen at the end to $work/NAME.screen. $2 is put in front of the command (environment).
run_in_tmux() {
  local name=$1 prefix=$2 base=$work/$1
  mkdir -p "$base.out"
  # The command waits for a first key so that the pipe is in place before any output.
  t new-session -d -s "$name" -x 200 -y 50 sh -c \
    "read _go; $prefix '$kelv' deploy --target-folder '$base.out' --target-region kelv-localhost '$proj'; echo \"__status=\$?\" > '$base.status'; sleep 60"
  t pipe-pane -t "$name" -o "cat >> '$base.pane'"
  t send-keys -t "$name" Enter
  for _ in $(seq 1 900); do
    [ -s "$base.status" ] && break
    sleep 0.2
  done
  sleep 0.3  # the pipe's last bytes
  t capture-pane -p -t "$name" > "$base.screen"
  if ! grep -q "__status=0" "$base.status" 2> /dev/null; then
    echo "$name: kelv deploy did not succeed"; cat "$base.screen"; exit 1
  fi
  [ -f "$base.out/kelv.json" ] || { echo "$name: nothing written to the target folder"; cat "$base.screen"; exit 1; }
}

run_in_tmux colour ""
run_in_tmux plain "NO_COLOR=1"

python3 - "$work" <<'PY'
import re, sys
work = sys.argv[1]
failed = False
def check(ok, what, data=b""):
    global failed
    if not ok:
        failed = True
        print("FAILED:", what)
        if data:
            print(data[-3000:].decode("utf-8", "replace"))

step = rb"\[(\d+)/(\d+)\] [^\s\x1b]+ \d+\.\ds"
for name, coloured in (("colour", True), ("plain", False)):
    pane = open(f"{work}/{name}.pane", "rb").read()
    screen = open(f"{work}/{name}.screen", "rb").read()
    # Every drawing starts by clearing the line; a coloured one paints the text.
    drawn = re.findall(rb"\r\x1b\[2K(\x1b\[[0-9;]*m)?" + step, pane)
    check(len(drawn) > 0, f"{name}: no status line drawn", pane)
    if drawn:
        painted = [d for d in drawn if d[0]]
        check(bool(painted) == coloured, f"{name}: status line colour {'missing' if coloured else 'despite NO_COLOR'}", pane)
        total = int(drawn[0][2])
        check(all(int(d[2]) == total for d in drawn), f"{name}: step count changes", pane)
        check(int(drawn[0][1]) == 1 and max(int(d[1]) for d in drawn) == total, f"{name}: steps 1..{total} not all shown", pane)
    if not coloured:
        check(re.search(rb"\x1b\[[0-9;]*m", pane) is None, f"{name}: colour codes despite NO_COLOR", pane)
    # Log lines go above the line: the pipeline's lines reach the screen whole.
    check(b"Kelv deploy pipeline was successful" in screen or b"is deploy to" in screen, f"{name}: the log lines are not on the screen", screen)
    # Cleared at the end: the last drawing is followed by a clearing, and the screen keeps no status.
    last = max((m.end() for m in re.finditer(step, pane)), default=0)
    check(b"\r\x1b[2K" in pane[last:], f"{name}: the status line is not cleared at the end", pane)
    check(re.search(step, screen) is None, f"{name}: a status line is left on the screen", screen)
sys.exit(1 if failed else 0)
PY

# Without a terminal on standard error nothing of the line is written.
mkdir -p "$work/piped.out"
"$kelv" deploy --target-folder "$work/piped.out" --target-region kelv-localhost "$proj" > "$work/piped.log" 2>&1
if grep -qP '\x1b\[2K|\[\d+/\d+\] ' "$work/piped.log"; then
  echo "a status line was written without a terminal:"; cat -v "$work/piped.log"; exit 1
fi
echo "status line drawn, coloured only without NO_COLOR, cleared at the end, absent without a terminal"

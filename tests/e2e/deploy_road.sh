#!/usr/bin/env bash
# The deploy road through the real programs, to a kelv-runtime started by `kelv start -d` on free
# ports with a home of its own:
#   1. the minimal HTTP handler (its build command makes the component with jco): the deploy's
#      lines, the registry entry, the route's answer;
#   2. the JavaScript handler built by componentize-js: `kelv deploy` exits 0, prints the HTTP
#      line, and the route answers;
#   3. the C handler (clang-19 wasm32-wasi, jco embed + jco new) the same way, then again with
#      `--release`: OptimizeModule prints its size line and the rebuilt component still answers;
#   4. `--release --target-folder out --target-region kelv-localhost` writes kelv.json and the
#      package beside the folder's other entries, and a second runtime started with KELV_HOME=out
#      serves the route from it.
#
# Usage: deploy_road.sh KELV KELV_RUNTIME SOURCE_DIR JCO (the tools of scripts/setup on PATH)
source "$(dirname "$0")/lib.sh"
KELV=$(realpath "$1") RUNTIME=$(realpath "$2") SRC=$(realpath "$3") JCO=$(realpath "$4")
for tool in curl python3 clang-19; do
  command -v "$tool" > /dev/null || fail "missing tool: $tool (scripts/setup installs it)"
done
e2e_setup
runtime_env
export NO_COLOR=1 KELV_E2E_JCO=$JCO PATH="$(dirname "$JCO"):$PATH"

hello_project "$E2E_DIR/hello" "$SRC"
js_http_project "$E2E_DIR/js" "$SRC"
c_http_project "$E2E_DIR/c" "$SRC"
folder=$E2E_DIR/out
mkdir -p "$folder" && echo keep > "$folder/other.txt"
e2e_own
start_detached

# deploy NAME DIR ARGS...: `kelv deploy`, its output in $E2E_DIR/NAME.out and $said; fails unless
# it exits 0. It runs as the caller (componentize-js needs a user the system knows); only start
# and stop take the private uid. The runtime's host variable is also the command line's --host (a
# remote runtime and a sign-in), so it is not given to kelv.
deploy() {
  local name=$1 dir=$2
  shift 2
  if ! (cd "$dir" && env -u KELV_RUNTIME_HOST "$KELV" deploy "$@") > "$E2E_DIR/$name.out" 2>&1; then
    fail "kelv deploy of $name failed:
$(cat "$E2E_DIR/$name.out")
--- runtime:
$(tail -40 "$log")"
  fi
  said=$(cat "$E2E_DIR/$name.out")
}
# http_line NAME ROUTE: the printed HTTP line of the last deploy names the runtime's route.
http_line() {
  grep -qF "HTTP [GET] $base$2" <<<"$said" || fail "no HTTP line for $2 after deploying $1:
$said"
}
route_answers() {  # route_answers WHAT URL TEXT
  answers "$2" "$3" || fail "$1: $2 answered '$(curl -sS "$2" 2>&1)' instead of '$3'; runtime:
$(tail -40 "$log")"
}

# 1. The minimal handler.
deploy hello "$E2E_DIR/hello"
for line in "Building Component: hello" "Kelv application \`hello\` is now built and written to registry." \
            "Starting pipeline 'Deploy application'" "Kelv deploy pipeline was successful"; do
  expect_contains "the deploy output" "$said" "$line"
done
http_line hello /hello
ls -R "$KELV_HOME" | grep -q "hello" || fail "the component is not in the registry"
route_answers "the minimal handler" "$base/hello" "Hello, world!"

# 2. The JavaScript handler.
deploy js "$E2E_DIR/js"
http_line hello-js /js
route_answers "the JavaScript handler" "$base/js" "Hello, world!"

# 3. The C handler, then its release build through OptimizeModule.
deploy c "$E2E_DIR/c"
http_line hello-c /c
route_answers "the C handler" "$base/c" "Hello from C"
deploy c-release "$E2E_DIR/c" --release
http_line hello-c /c
sizes=$(sed -n 's/.*Optimized base component, size before optimization: \([0-9]*\) bytes, size after optimization: \([0-9]*\) bytes.*/\1 \2/p' <<<"$said")
[ -n "$sizes" ] || fail "no OptimizeModule size line in the release deploy:
$said"
read -r before after <<<"$sizes"
[ "$after" -gt 0 ] && [ "$after" -le "$before" ] || fail "the optimised component has $after bytes (before: $before)"
# The runtime takes the new build only after decoding and validating it; then it serves it.
grep -qF "Kelv deploy pipeline was successful" <<<"$said" || fail "the release deploy did not succeed"
route_answers "the optimised C handler" "$base/c" "Hello from C"

# 4. The release build into a target folder, served by a runtime whose home is that folder.
deploy folder "$E2E_DIR/c" --release --target-folder "$folder" --target-region kelv-localhost
for f in kelv.json wasm/hello-c.kelvapplication other.txt; do
  [ -f "$folder/$f" ] || fail "missing in the target folder: $f
$said
$(ls -R "$folder")"
done
expect_contains "the target-folder line" "$said" "Application \`hello-c\` is deploy to: $folder"
stop_detached
runtime_env
KELV_HOME=$folder start_runtime
route_answers "the runtime started with KELV_HOME=out" "$base/c" "Hello from C"
echo "PASS: minimal, JavaScript and C handlers deployed and answering; release build optimised ($before -> $after bytes) and answering; target folder served"
